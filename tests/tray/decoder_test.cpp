/*
 * Tests parse_incoming, which turns one JSON text from the page into one of the message types or
 * refuses it. The decoder is strict. It needs exactly one known tag "t", only the members that
 * message has (each once), the required fields with their exact types and well-formed UTF-8
 * strings. Ids are 64-bit numbers or plain digit strings. Nesting is bounded, and decode_page_text
 * drops texts above kMaxPageMessageBytes before parsing.
 */
#include "tray/page/decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wendrel::page {
namespace {

// Maps a result to its tag name through the variant index, so each row compares a single string.
std::string tag_of(const std::optional<Incoming>& message) {
  return message ? std::string(incoming_tag(message->index())) : std::string("refused");
}

struct Case {
  std::string text;
  std::string expected;  // the tag, or "refused"
};

TEST(PageDecoder, AcceptsExactlyThePageMessages) {
  // The first rows show every message as the page sends it. Refused rows cover non-objects,
  // trailing text, duplicate or unknown members, missing required fields and null in any field.
  // They also cover wrong types, unknown fix actions, raw tabs and invalid UTF-8, lone surrogates
  // and bad escapes. Id strings are refused unless they are plain digits without a leading zero
  // that fit in 64 bits.
  const std::vector<Case> cases = {
      // Every message in the form the page writes it.
      {R"({"t":"ready"})", "ready"},
      {R"({"t":"enrolCode","code":"abcde-fghij-klmno-pqrst-uvwxy-z","force":false})", "enrolCode"},
      {R"({"t":"enrolLogin","email":"a@b","password":"pw","name":"pc","mode":"gateway","networks":["10.0.0.0/8"],"force":false})",
       "enrolLogin"},
      {R"({"t":"enrolProvider","provider":"github","name":"","mode":"self","networks":[],"force":true})",
       "enrolProvider"},
      {R"({"t":"tab","tab":"service"})", "tab"},
      {R"({"t":"answerSecondFactor","code":"123456"})", "answerSecondFactor"},
      {R"({"t":"answerDatabase","id":12})", "answerDatabase"},
      {R"({"t":"cancelEnrol"})", "cancelEnrol"},
      {R"({"t":"fix","action":"install"})", "fix"},
      {R"({"t":"setAutostart","on":true})", "setAutostart"},
      {R"({"t":"setLogging","on":false})", "setLogging"},
      {R"({"t":"openPortal"})", "openPortal"},
      {R"({"t":"openLogs"})", "openLogs"},
      {R"({"t":"modalAnswer","id":"quit","ok":true})", "modalAnswer"},
      {R"({"t":"painted"})", "painted"},
      {R"({"t":"removeLink","agent":"x"})", "removeLink"},
      {R"({"t":"removeAdmin","agent":"x"})", "removeAdmin"},
      {R"({"t":"removeLogin","agent":"x","email":"a@b","password":"pw"})", "removeLogin"},
      {R"({"t":"removeProvider","agent":"x","provider":"apple"})", "removeProvider"},
      // The tag may stand anywhere; white space around the object and inside it is fine.
      {R"({"tab":"link","t":"tab"})", "tab"},
      {" \t\r\n{ \"t\" : \"ready\" } \n\r\t ", "ready"},
      // Content is not judged here.
      {R"({"t":"tab","tab":"nowhere"})", "tab"},
      {R"({"t":"enrolProvider","provider":"myspace","name":"n","force":false})", "enrolProvider"},
      {R"({"t":"enrolLogin","email":"","password":"","name":"","force":false})", "enrolLogin"},
      // Numbers at the edges of 64 bits.
      {R"({"t":"answerDatabase","id":0})", "answerDatabase"},
      {R"({"t":"answerDatabase","id":18446744073709551615})", "answerDatabase"},

      // Not a message object.
      {"", "refused"},
      {"   ", "refused"},
      {"null", "refused"},
      {R"(["ready"])", "refused"},
      {R"("ready")", "refused"},
      {R"({"t":"ready")", "refused"},
      {R"({"t":"ready",})", "refused"},
      {R"({'t':'ready'})", "refused"},
      {R"({"t":"ready"} // note)", "refused"},
      {R"({"t":"ready"}{"t":"ready"})", "refused"},
      {R"({"t":"ready"}x)", "refused"},
      {"{\"t\":\"ready\"}\f", "refused"},
      // The tag: missing, repeated, not a text, unknown, wrong case.
      {R"({"tab":"link"})", "refused"},
      {R"({})", "refused"},
      {R"({"t":"tab","t":"tab","tab":"link"})", "refused"},
      {R"({"t":1})", "refused"},
      {R"({"t":null})", "refused"},
      {R"({"t":["ready"]})", "refused"},
      {R"({"t":"Ready"})", "refused"},
      {R"({"t":"ready ","x":1})", "refused"},
      {R"({"T":"ready"})", "refused"},
      // Members a message does not have, or has twice.
      {R"({"t":"ready","x":1})", "refused"},
      {R"({"t":"painted","id":"a"})", "refused"},
      {R"({"t":"tab","tab":"link","tab":"status"})", "refused"},
      {R"({"t":"tab","Tab":"link"})", "refused"},
      {R"({"t":"enrolCode","code":"c","force":false,"extra":null})", "refused"},
      // Required fields.
      {R"({"t":"enrolCode","code":"c"})", "refused"},
      {R"({"t":"tab"})", "refused"},
      {R"({"t":"removeLogin","agent":"x","email":"a@b"})", "refused"},
      {R"({"t":"modalAnswer","id":"quit"})", "refused"},
      // Types: booleans, texts, numbers, lists, actions; null nowhere.
      {R"({"t":"enrolCode","code":"c","force":"false"})", "refused"},
      {R"({"t":"enrolCode","code":"c","force":0})", "refused"},
      {R"({"t":"enrolCode","code":7,"force":false})", "refused"},
      // Ids also come as texts of digits, as the program writes numbers.
      {R"({"t":"answerDatabase","id":""})", "refused"},
      {R"({"t":"answerDatabase","id":"012"})", "refused"},
      {R"({"t":"answerDatabase","id":"-1"})", "refused"},
      {R"({"t":"answerDatabase","id":"+1"})", "refused"},
      {R"({"t":"answerDatabase","id":" 12"})", "refused"},
      {R"({"t":"answerDatabase","id":"12 "})", "refused"},
      {R"({"t":"answerDatabase","id":"1e3"})", "refused"},
      {R"({"t":"answerDatabase","id":"0x1"})", "refused"},
      {R"({"t":"answerDatabase","id":"18446744073709551616"})", "refused"},
      {R"({"t":"answerDatabase","id":-1})", "refused"},
      {R"({"t":"answerDatabase","id":-0})", "refused"},
      {R"({"t":"answerDatabase","id":1.0})", "refused"},
      {R"({"t":"answerDatabase","id":1e3})", "refused"},
      {R"({"t":"answerDatabase","id":18446744073709551616})", "refused"},
      {R"({"t":"answerDatabase","id":012})", "refused"},
      {R"({"t":"answerDatabase","id":null})", "refused"},
      {R"({"t":"enrolLogin","email":"a","password":"p","name":"n","networks":null,"force":false})",
       "refused"},
      {R"({"t":"enrolLogin","email":"a","password":"p","name":"n","mode":null,"force":false})",
       "refused"},
      {R"({"t":"enrolLogin","email":"a","password":null,"name":"n","force":false})", "refused"},
      {R"({"t":"enrolProvider","provider":"p","name":"n","networks":["a",1],"force":false})",
       "refused"},
      {R"({"t":"enrolProvider","provider":"p","name":"n","networks":"a","force":false})",
       "refused"},
      {R"({"t":"fix","action":"restart"})", "refused"},
      {R"({"t":"fix","action":"Start"})", "refused"},
      {R"({"t":"fix","action":{"start":null}})", "refused"},
      {R"({"t":"setLogging","on":1})", "refused"},
      // Texts must be proper JSON strings of UTF-8.
      {"{\"t\":\"tab\",\"tab\":\"a\tb\"}", "refused"},
      {"{\"t\":\"tab\",\"tab\":\"\xff\"}", "refused"},
      {"{\"t\":\"tab\",\"tab\":\"\xc0\xaf\"}", "refused"},
      {R"({"t":"tab","tab":"\ud800"})", "refused"},
      {R"({"t":"tab","tab":"\udc00\ud800"})", "refused"},
      {R"({"t":"tab","tab":"\x41"})", "refused"},
      {R"({"t":"tab","tab":"\u12"})", "refused"},
      {R"({"t":"tab","tab":"\"})", "refused"},
  };
  // Only the tag is compared, not the field values.
  for (const auto& c : cases) {
    EXPECT_EQ(tag_of(parse_incoming(c.text)), c.expected) << c.text;
  }
}

TEST(PageDecoder, KeepsTheFieldsExactlyAsSent) {
  auto login = parse_incoming(
      R"({"force":true,"networks":["10.0.0.0/8","192.168.1.0/24"],"mode":"gateway",)"
      R"("name":" Desk \u00e9 ","password":" p\"w\\ ","email":" a@b ","t":"enrolLogin"})");
  ASSERT_TRUE(login && std::holds_alternative<EnrolLogin>(*login));
  const auto& l = std::get<EnrolLogin>(*login);
  EXPECT_EQ(l.email, " a@b ");
  // The password is read through expose(), and its escaped quote and backslash come out as single
  // characters.
  EXPECT_EQ(l.password.expose(), " p\"w\\ ");
  EXPECT_EQ(l.name, " Desk \xc3\xa9 ");
  EXPECT_EQ(l.mode, "gateway");
  EXPECT_EQ(l.networks, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.0/24"}));
  EXPECT_TRUE(l.force);

  auto bare =
      parse_incoming(R"({"t":"enrolLogin","email":"e","password":"p","name":"n","force":false})");
  ASSERT_TRUE(bare && std::holds_alternative<EnrolLogin>(*bare));
  // mode and networks are optional and default to empty.
  EXPECT_EQ(std::get<EnrolLogin>(*bare).mode, "");
  EXPECT_TRUE(std::get<EnrolLogin>(*bare).networks.empty());

  auto provider =
      parse_incoming(R"({"t":"enrolProvider","provider":"google","name":"n","force":false})");
  ASSERT_TRUE(provider && std::holds_alternative<EnrolProvider>(*provider));
  EXPECT_EQ(std::get<EnrolProvider>(*provider).provider, "google");
  EXPECT_EQ(std::get<EnrolProvider>(*provider).mode, "");

  // Ids beyond 2^53 come back exactly, as numbers and as texts.
  const std::pair<std::string, std::uint64_t> ids[] = {
      {"18446744073709551615", UINT64_MAX},
      {R"("18446744073709551615")", UINT64_MAX},
      {R"("9007199254740993")", 9007199254740993u},
      {R"("0")", 0},
      {R"("12")", 12},
  };
  // 9007199254740993 is 2^53+1, which a double cannot hold, so an exact result shows that ids are
  // not read through floating point.
  for (const auto& [id, value] : ids) {
    auto db = parse_incoming(R"({"t":"answerDatabase","id":)" + id + "}");
    ASSERT_TRUE(db) << id;
    EXPECT_EQ(std::get<AnswerDatabase>(*db).id, value) << id;
  }

  // Escapes, surrogate pairs and the line separators come out as UTF-8.
  auto tab = parse_incoming(R"({"t":"tab","tab":"\ud83d\ude00\u2028\/"})");
  ASSERT_TRUE(tab);
  EXPECT_EQ(std::get<Tab>(*tab).tab, "\xf0\x9f\x98\x80\xe2\x80\xa8/");

  // The three lowercase action words map to their FixAction values.
  const std::vector<std::pair<std::string, FixAction>> actions = {
      {"install", FixAction::Install}, {"start", FixAction::Start}, {"stop", FixAction::Stop}};
  for (const auto& [text, action] : actions) {
    auto fix = parse_incoming(R"({"t":"fix","action":")" + text + "\"}");
    ASSERT_TRUE(fix) << text;
    EXPECT_EQ(std::get<Fix>(*fix).action, action);
  }

  auto remove = parse_incoming(R"({"t":"removeLogin","password":"pw","email":"e","agent":"a"})");
  ASSERT_TRUE(remove);
  EXPECT_EQ(std::get<RemoveLogin>(*remove).password.expose(), "pw");
  EXPECT_EQ(std::get<RemoveLogin>(*remove).agent, "a");
}

// No message has a field deeper than a list of texts, so deep nesting always refuses; the reader
// must get there without exhausting its stack.
TEST(PageDecoder, RefusesDeepNestingWithoutRunningOutOfStack) {
  const std::string head =
      R"({"t":"enrolProvider","provider":"p","name":"n","force":false,"networks":)";
  // A flat list of texts is the deepest field any message has, so a list inside a list is refused.
  EXPECT_TRUE(parse_incoming(head + "[]}"));
  EXPECT_FALSE(parse_incoming(head + "[[]]}"));
  EXPECT_FALSE(parse_incoming(head + std::string(126, '[') + std::string(126, ']') + "}"));
  // A hundred thousand open brackets must be refused without the reader running out of stack.
  EXPECT_FALSE(parse_incoming(std::string(100000, '[')));
  EXPECT_FALSE(parse_incoming(head + std::string(100000, '[')));
  EXPECT_FALSE(parse_incoming(R"({"t":"ready","x":)" + std::string(5000, '{')));
}

TEST(PageDecoder, DropsTextsAboveTheLimitBeforeDecoding) {
  const std::string head = R"({"t":"tab","tab":")";
  const std::string tail = "\"}";
  // The message is padded to exactly the limit, which the assertion fixes at 16384 bytes.
  const std::string at_limit =
      head + std::string(kMaxPageMessageBytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(at_limit.size(), 16384u);
  EXPECT_TRUE(decode_page_text(at_limit));
  const std::string spaced = at_limit + " ";
  EXPECT_TRUE(parse_incoming(spaced));
  // One trailing space, which parse_incoming accepts, pushes the text past the limit, and
  // decode_page_text refuses it before any parsing.
  EXPECT_FALSE(decode_page_text(spaced));
}

}  // namespace
}  // namespace wendrel::page
