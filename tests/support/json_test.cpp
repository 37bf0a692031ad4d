/*
 * Tests the strict JSON reader, the Record view over parsed values, and the ordered writer.
 * parse_json must refuse duplicate members at any depth, text after the value, bad UTF-8, lone
 * surrogates, comments and raw NUL bytes, each as InvalidData. It must also stop at kJsonMaxDepth
 * levels of nesting. Record::open maps a shape's field names onto object members or array
 * positions, and its typed getters refuse numbers that are out of range or not whole. write_json
 * keeps insertion order and refuses invalid UTF-8 as InvalidInput.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace wendrel {
namespace {

TEST(ParseJson, AcceptsOrdinaryValues) {
  // White space before and after the value is allowed.
  auto v = parse_json(" {\"a\": [1, -2, 3.5, \"x\", null, true], \"b\": {}} \n\t");
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ((*v)["a"].size(), 6u);
  EXPECT_TRUE((*v)["b"].is_object());
  EXPECT_TRUE(parse_json("\"caf\xc3\xa9\"").ok());
  // An escaped surrogate pair is accepted, unlike the lone surrogate refused below.
  EXPECT_TRUE(parse_json("\"\\ud83d\\ude00\"").ok());
}

TEST(ParseJson, RefusesWhatTheStrictRulesRefuse) {
  using namespace std::string_view_literals;
  const std::string_view refused[] = {
      "",
      "   ",
      "{\"a\":1,\"a\":2}",          // duplicate member
      "{\"o\":{\"k\":1,\"k\":1}}",  // duplicate member deeper down
      "[{\"k\":1,\"k\":null}]",     // and inside an array
      "{\"a\":1} x",                // text after the value
      "{\"a\":1}{\"a\":1}",         // a second value
      "[1,]",                       // trailing comma
      "{'a':1}",                    // not JSON quotes
      "\"\xff\"",                   // not UTF-8
      "\"\xc0\xaf\"",               // overlong encoding
      "\"\\ud800\"",                // lone surrogate
      "01",                         // leading zero
      "NaN",
      "// c\n1",               // comments
      "{\"a\":1}\0garbage"sv,  // a NUL byte does not end the text
      "{\"a\":1}\0"sv,
      "{\"a\":\"x\0y\"}"sv,  // nor stands raw in a string
  };
  // The sv literals keep their NUL bytes and full length; the plain literals become string_views
  // through strlen and end at their first NUL.
  for (const std::string_view text : refused) {
    auto v = parse_json(text);
    EXPECT_FALSE(v) << text;
    if (!v) {
      // Every refusal must be reported as invalid data, not as some other kind of error.
      EXPECT_EQ(v.error().kind(), ErrorKind::InvalidData) << text;
    }
  }
  auto dup = parse_json("{\"pass\":\"x\",\"pass\":\"y\"}");
  ASSERT_FALSE(dup);
  // The error names the member that was repeated.
  EXPECT_EQ(dup.error().message(), "duplicate field `pass`");
}

TEST(ParseJson, BoundsNestingDepth) {
  // Exactly kJsonMaxDepth nested arrays parse; one level more is refused.
  const std::string ok = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  EXPECT_TRUE(parse_json(ok).ok());
  const std::string deep =
      std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']');
  EXPECT_FALSE(parse_json(deep).ok());
  // Hostile input far beyond the bound is refused without walking it.
  std::string hostile;
  for (int i = 0; i < 200000; ++i)
    hostile += "{\"a\":";
  // Neither input is ever closed, so both are invalid in any case.
  EXPECT_FALSE(parse_json(hostile).ok());
  EXPECT_FALSE(parse_json(std::string(1000000, '[')).ok());
}

// Going by the tests below, arrays of four or five elements open against this shape, while three
// or six elements do not.
const RecordShape kShape{{"name", "count", "port", "flag", "note"}, 4, 5};

TEST(Record, ReadsObjectAndArrayForms) {
  auto object = parse_json(
      R"({"extra":{"deep":[1,2]},"name":"n","count":18446744073709551615,"port":65535,"flag":true})");
  ASSERT_TRUE(object);
  auto rec = Record::open(*object, kShape, "struct Thing");
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec->text("name"), "n");
  EXPECT_EQ(*rec->u64("count"), 18446744073709551615u);
  EXPECT_EQ(*rec->u16("port"), 65535);
  EXPECT_TRUE(*rec->boolean("flag"));
  // "note" is absent, so optional_text succeeds with an empty optional.
  EXPECT_FALSE(rec->optional_text("note")->has_value());

  auto array = parse_json(R"(["n", 0, 1, false, "hi"])");
  ASSERT_TRUE(array);
  // In array form, fields are taken by their position in the shape's list of names.
  auto arec = Record::open(*array, kShape, "struct Thing");
  ASSERT_TRUE(arec);
  EXPECT_EQ(*arec->text("name"), "n");
  EXPECT_EQ(*arec->u64("count"), 0u);
  EXPECT_EQ(**arec->optional_text("note"), "hi");

  auto four = parse_json(R"(["n", 0, 1, false])");
  ASSERT_TRUE(Record::open(*four, kShape, "struct Thing").ok());
  // The fifth, optional element may be left off, and then "note" reads as empty.
  EXPECT_FALSE(Record::open(*four, kShape, "struct Thing")->optional_text("note")->has_value());

  // Too few or too many elements, or a value that is neither an object nor an array, fails at
  // open.
  for (const char* bad : {R"(["n", 0, 1])", R"(["n", 0, 1, false, null, 6])", "5", "\"s\""}) {
    auto v = parse_json(bad);
    ASSERT_TRUE(v);
    EXPECT_FALSE(Record::open(*v, kShape, "struct Thing")) << bad;
  }
  const RecordShape object_only{{"a"}, 0, 0};
  // A shape with zero for both numbers accepts no array form at all.
  EXPECT_FALSE(Record::open(*parse_json("[1]"), object_only, "struct A"));
}

TEST(Record, RefusesWrongTypesAndNumberForms) {
  struct Case {
    const char* json;
    const char* field;
  };
  const Case refused[] = {
      {R"({"count":-1})", "count"},
      {R"({"count":1.5})", "count"},
      {R"({"count":1.0})", "count"},
      {R"({"count":1e2})", "count"},
      {R"({"count":18446744073709551616})", "count"},
      {R"({"count":"5"})", "count"},
      {R"({"count":null})", "count"},
      {R"({"port":70000})", "port"},
      {R"({"port":65536})", "port"},
      {R"({"name":5})", "name"},
      {R"({"name":null})", "name"},
      {R"({"flag":1})", "flag"},
      {R"({"note":5})", "note"},
      {R"({})", "name"},
  };
  for (const auto& c : refused) {
    auto v = parse_json(c.json);
    ASSERT_TRUE(v) << c.json;
    // Opening succeeds for every case; the fault shows only when the named field is read.
    auto rec = Record::open(*v, kShape, "struct Thing");
    ASSERT_TRUE(rec);
    const std::string field = c.field;
    bool ok = true;
    if (field == "count") ok = rec->u64("count").ok();
    if (field == "port") ok = rec->u16("port").ok();
    if (field == "name") ok = rec->text("name").ok();
    if (field == "flag") ok = rec->boolean("flag").ok();
    if (field == "note") ok = rec->optional_text("note").ok();
    EXPECT_FALSE(ok) << c.json;
  }
  auto missing = Record::open(*parse_json("{}"), kShape, "struct Thing")->text("name");
  // A required field that is absent is reported by its name.
  EXPECT_EQ(missing.error().message(), "missing field `name`");
  // Minus zero is an integer zero, as a JSON number it is not negative.
  EXPECT_EQ(*Record::open(*parse_json(R"({"count":-0})"), kShape, "t")->u64("count"), 0u);
}

TEST(WriteJson, KeepsMemberOrderAndEscapes) {
  OrderedJson v;
  v["ok"] = false;
  v["error"] = "a \"b\" \\ \n\x01 caf\xc3\xa9";
  EXPECT_EQ(*write_json(v), R"({"ok":false,"error":"a \"b\" \\ \n\u0001 café"})");

  OrderedJson state;
  state["b"] = 1;
  state["a"] = OrderedJson::array();
  state["c"] = OrderedJson::array({"x"});
  // Pretty style indents by two spaces per level and keeps an empty array on one line as [].
  EXPECT_EQ(*write_json(state, JsonStyle::Pretty),
            "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": [\n    \"x\"\n  ]\n}");

  // Invalid UTF-8 is caught when writing and reported as invalid input, not as invalid data.
  OrderedJson bad = std::string("\xff");
  auto r = write_json(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace wendrel
