/*
 * Tests how the service's answers become messages for the page. page::fill_args fills "{0}" and
 * "{1}" placeholders, and enrol_error_message picks a localised text for an error code.
 * service_message_to_page turns each JSON line from the service into an "enrol" message, and
 * busy_message builds the working notice. The expected strings are the texts for language index 0.
 * One test walks every "err." key in every language to make sure no placeholder survives.
 */
#include "tray/service_answers.hpp"

#include <gtest/gtest.h>

#include "tray/page/texts.hpp"

namespace wendrel::tray {
namespace {

// The shape of every failed "done" message: unlike successful ones, it has no "detail" member.
Json enrol_done(bool ok, std::string message) {
  return Json{{"type", "enrol"}, {"phase", "done"}, {"ok", ok}, {"message", std::move(message)}};
}

TEST(FillArgs, FillsBothPlaceholdersInOnePass) {
  struct Case {
    std::string text, a0, a1, filled;
  };
  // Arguments are inserted exactly as given, in one pass: "<{0}>" with "a{1}b" gives "<a{1}b>",
  // not a second substitution. Only "{0}" and "{1}" are recognised, so "{2}" and "{01}" are left
  // as they are.
  const Case cases[] = {
      {"no placeholder", "x", "y", "no placeholder"},
      {"{0} and {0}", "x", "y", "x and x"},
      {"{1}{0}{1}", "x", "y", "yxy"},
      // Arguments go in as they are: a placeholder inside one is not filled again.
      {"<{0}>", "a{1}b", "!", "<a{1}b>"},
      {"{1}", "x", "{0}", "{0}"},
      {"{2} {01}", "x", "y", "{2} {01}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(page::fill_args(c.text, c.a0, c.a1), c.filled) << c.text;
}

TEST(EnrolErrorMessage, CodesWithTextsShowThemOthersTheGenericText) {
  struct Case {
    std::string code, message, shown;
  };
  // Codes with their own texts (already_enrolled, service_missing) show that text and drop the
  // service's words. Other codes show "It did not work: " plus the trimmed message, or the code
  // itself when the message is blank: " \t" with bad_request gives "It did not work: bad_request".
  // Codes whose texts carry a placeholder, such as generic and browser, are filled the same way.
  const Case cases[] = {
      {"already_enrolled", "this machine is already enrolled",
       "This computer is already linked. Use “Link again” to replace it."},
      {"service_missing", "", "The Wendrel service is not installed."},
      {"bad_request", "  the request is bad \n", "It did not work: the request is bad"},
      {"bad_request", " \t", "It did not work: bad_request"},
      {"failed", "", "It did not work: failed"},
      {"http_502", "HTTP 502", "It did not work: HTTP 502"},
      // Codes that name a text with a placeholder are filled like the generic text.
      {"generic", "the portal refused", "It did not work: the portal refused"},
      {"generic", "", "It did not work: generic"},
      {"browser", "no handler for https", "The browser could not be opened: no handler for https"},
      {"", "", "It did not work: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enrol_error_message(0, c.code, c.message), enrol_done(false, c.shown))
        << c.code << " / " << c.message;
  }
}

TEST(EnrolErrorMessage, NoPlaceholderReachesThePageInAnyLanguage) {
  for (int language = 0; language < page::kLanguageCount; ++language) {
    for (const auto& record : page::page_text_table()) {
      // The code is the key without its "err." prefix, so "err.generic" is tried as "generic",
      // with and without a message.
      if (!record.key.starts_with("err.")) continue;
      const std::string code(record.key.substr(4));
      for (const std::string_view message : {"the portal's words", ""}) {
        const std::string shown = enrol_error_message(language, code, message)["message"];
        EXPECT_EQ(shown.find("{0}"), std::string::npos) << language << " " << code;
        EXPECT_EQ(shown.find("{1}"), std::string::npos) << language << " " << code;
        EXPECT_FALSE(shown.empty()) << language << " " << code;
      }
    }
  }
}

TEST(ServiceMessageToPage, TranslatesEveryKindOfLine) {
  const Json removed_page{
      {"type", "enrol"}, {"phase", "done"},
      {"ok", true},      {"message", "The link was removed from this computer."},
      {"detail", ""},    {"removed", true}};
  const std::string unexpected = "It did not work: unexpected answer from wendrel-agent";
  struct Case {
    Json line;
    Json page;
  };
  // In the database list, ids must be non-negative JSON integers up to 2^64 - 1 and are written
  // back as strings, so 9007199254740993, past 2^53, survives unchanged. String ids, negative ids
  // and non-objects are dropped. A missing or non-string label becomes "?", and "owner" appears
  // only when it is a string. A missing or non-array list gives an empty array. A "done" with ok
  // counts as a removal when "removed" is true or a string. The name sits between the isolates
  // U+2068 and U+2069, and is empty when absent. "ok" must be the boolean true, or the line is a
  // failure.
  const Case cases[] = {
      {{{"type", "ask"}, {"what", "two_factor"}},
       {{"type", "enrol"}, {"phase", "ask2fa"}, {"message", ""}}},
      {{{"type", "ask"}, {"what", "two_factor_again"}},
       {{"type", "enrol"},
        {"phase", "ask2fa"},
        {"message", "That code was not accepted. Enter the current one."}}},
      {Json::parse(R"({"type":"ask","what":"database","databases":[
           {"id":7,"label":"Main","owner":"ann@example.com"},
           {"id":"8","label":"text id"},
           {"id":-1,"label":"negative"},
           {"id":9},
           {"id":10,"label":5,"owner":null},
           {"id":9007199254740993,"label":"past 2^53"},
           {"id":18446744073709551615,"label":"largest"},
           "not an object"]})"),
       Json::parse(R"({"type":"enrol","phase":"askDb","databases":[
           {"id":"7","label":"Main","owner":"ann@example.com"},
           {"id":"9","label":"?"},
           {"id":"10","label":"?"},
           {"id":"9007199254740993","label":"past 2^53"},
           {"id":"18446744073709551615","label":"largest"}]})")},
      {{{"type", "ask"}, {"what", "database"}},
       {{"type", "enrol"}, {"phase", "askDb"}, {"databases", Json::array()}}},
      {{{"type", "ask"}, {"what", "database"}, {"databases", "many"}},
       {{"type", "enrol"}, {"phase", "askDb"}, {"databases", Json::array()}}},
      {{{"type", "ask"}, {"what", "colour"}}, enrol_done(false, unexpected)},
      {{{"type", "ask"}}, enrol_done(false, unexpected)},
      {{{"type", "done"}, {"ok", true}, {"removed", true}}, removed_page},
      {{{"type", "done"}, {"ok", true}, {"removed", std::string(64, 'a')}}, removed_page},
      {{{"type", "done"}, {"ok", true}, {"name", "Box"}, {"service", "restarted"}},
       {{"type", "enrol"},
        {"phase", "done"},
        {"ok", true},
        {"message", "Linked as “\u2068Box\u2069”."},
        {"detail", "The service was restarted and is connecting now."}}},
      {{{"type", "done"}, {"ok", true}, {"service", "not_installed"}},
       {{"type", "enrol"},
        {"phase", "done"},
        {"ok", true},
        {"message", "Linked as “\u2068\u2069”."},
        {"detail", "The service is not installed yet: use Fix below."}}},
      {{{"type", "done"}, {"ok", true}, {"name", "Box"}, {"service", "restart_failed"}},
       {{"type", "enrol"},
        {"phase", "done"},
        {"ok", true},
        {"message", "Linked as “\u2068Box\u2069”."},
        {"detail", "The service could not be restarted: "}}},
      {{{"type", "done"},
        {"ok", true},
        {"name", "Box"},
        {"service", "restart_failed"},
        {"service_error", "the service is stopping"}},
       {{"type", "enrol"},
        {"phase", "done"},
        {"ok", true},
        {"message", "Linked as “\u2068Box\u2069”."},
        {"detail", "The service could not be restarted: the service is stopping"}}},
      {{{"type", "done"}, {"ok", false}, {"error", "bad_request"}, {"message", "bad line"}},
       enrol_done(false, "It did not work: bad line")},
      {{{"type", "done"}, {"ok", false}, {"error", "bad_request"}},
       enrol_done(false, "It did not work: bad_request")},
      {{{"type", "done"},
        {"ok", false},
        {"error", "cancelled"},
        {"message", "enrolment cancelled"}},
       enrol_done(false, "Linking was cancelled.")},
      {{{"type", "done"}, {"ok", false}}, enrol_done(false, "It did not work: failed")},
      // "ok" must be the boolean true.
      {{{"type", "done"}, {"ok", "true"}, {"removed", true}},
       enrol_done(false, "It did not work: failed")},
      {{{"type", "hello"}}, enrol_done(false, unexpected)},
      {{{"ok", true}}, enrol_done(false, unexpected)},
      {Json(5), enrol_done(false, unexpected)},
      {Json::array({"type", "done"}), enrol_done(false, unexpected)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(service_message_to_page(0, c.line), c.page) << c.line;
}

TEST(ServiceMessageToPage, SpeaksTheWindowsLanguage) {
  const Json line{{"type", "done"}, {"ok", true}, {"removed", true}};
  // The language index passes straight through: index 1 for the removed text and 5 for the busy
  // text must match page_text for the same index.
  EXPECT_EQ(service_message_to_page(1, line)["message"], page::page_text(1, "link.removed"));
  EXPECT_EQ(busy_message(5), (Json{{"type", "enrol"},
                                   {"phase", "busy"},
                                   {"message", page::page_text(5, "enrol.working")}}));
}

}  // namespace
}  // namespace wendrel::tray
