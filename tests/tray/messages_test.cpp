/*
 * Checks how page messages become the one-line JavaScript call the page runs, how `PageChannel`
 * holds and then delivers those calls, and how `push_view_if_changed` decides when to send a view.
 * Each message builder yields a `Json` object, and `page_script` writes it as
 * `window.Zelm&&window.Zelm.receive(...)`. Because of the `&&` guard, the call does nothing if the
 * page has not yet defined `window.Zelm`. `PageChannel` queues scripts until `mark_ready` and then
 * hands each one, once, to the callback given at construction.
 */
#include "tray/page/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tray/page/texts.hpp"

namespace wendrel::page {
namespace {

// Every expected script lists its members in alphabetical order, whatever order the builder or the
// parsed input used. For example, the view input `state, links, can_add` comes out as `can_add,
// links, state`. A `std::nullopt` field is left out entirely rather than written as null; see the
// second database and the "failed" case. Database ids are written as decimal strings, so
// 18446744073709551615, the largest 64-bit unsigned value, stays exact.
TEST(PageScript, WritesEachMessageInItsExactForm) {
  struct Case {
    const char* what;
    Json message;
    std::string script;
  };
  const std::vector<Case> cases = {
      {"view", view_message(Json::parse(R"({"state":"connected","links":[],"can_add":true})")),
       R"(window.Zelm&&window.Zelm.receive({"type":"view","view":{"can_add":true,"links":[],"state":"connected"}});)"},
      {"notice", notice_modal("Wendrel", "The service could not be stopped: denied", "OK"),
       R"(window.Zelm&&window.Zelm.receive({"id":"notice","ok":"OK","text":"The service could not be stopped: denied","title":"Wendrel","type":"modal"});)"},
      {"busy", enrol_busy("Linking…"),
       R"(window.Zelm&&window.Zelm.receive({"message":"Linking…","phase":"busy","type":"enrol"});)"},
      {"busy, cancellable", enrol_busy("Continue in your browser…", true),
       R"(window.Zelm&&window.Zelm.receive({"cancellable":true,"message":"Continue in your browser…","phase":"busy","type":"enrol"});)"},
      {"first second-factor question", enrol_ask_second_factor(""),
       R"(window.Zelm&&window.Zelm.receive({"message":"","phase":"ask2fa","type":"enrol"});)"},
      {"databases",
       enrol_ask_database({{7, "Lab", std::string("a@example.test")},
                           {18446744073709551615ULL, "Lab", std::nullopt}}),
       R"(window.Zelm&&window.Zelm.receive({"databases":[{"id":"7","label":"Lab","owner":"a@example.test"},{"id":"18446744073709551615","label":"Lab"}],"phase":"askDb","type":"enrol"});)"},
      {"no databases", enrol_ask_database({}),
       R"(window.Zelm&&window.Zelm.receive({"databases":[],"phase":"askDb","type":"enrol"});)"},
      {"done",
       enrol_done({true, "Linked as “pc”.",
                   std::string("The service was restarted and is connecting now."), false}),
       R"(window.Zelm&&window.Zelm.receive({"detail":"The service was restarted and is connecting now.","message":"Linked as “pc”.","ok":true,"phase":"done","type":"enrol"});)"},
      {"failed",
       enrol_done(
           {false, "A code has 26 characters: letters a–z and digits 2–7.", std::nullopt, false}),
       R"(window.Zelm&&window.Zelm.receive({"message":"A code has 26 characters: letters a–z and digits 2–7.","ok":false,"phase":"done","type":"enrol"});)"},
      {"removed",
       enrol_done({true, "The link was removed from this computer.", std::nullopt, true}),
       R"(window.Zelm&&window.Zelm.receive({"message":"The link was removed from this computer.","ok":true,"phase":"done","removed":true,"type":"enrol"});)"},
      {"fix busy", fix_message(FixPhase::Busy, true, "Starting the service…"),
       R"(window.Zelm&&window.Zelm.receive({"message":"Starting the service…","ok":true,"phase":"busy","type":"fix"});)"},
      {"fix done", fix_message(FixPhase::Done, false, "The fix did not complete: 5"),
       R"(window.Zelm&&window.Zelm.receive({"message":"The fix did not complete: 5","ok":false,"phase":"done","type":"fix"});)"},
  };
  for (const Case& c : cases) {
    // Labels any failure inside this iteration with the case name, so a mismatch shows which
    // builder produced it.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(page_script(c.message), c.script);
  }
}

// With `danger` true the modal gets id "stop" and takes its title and OK label from the menu
// texts, and the passed label "Quit tray" does not appear. With `danger` false the passed label
// becomes both title and OK label, and the id is "quit".
TEST(ConfirmModal, AsksToStopDangerouslyAndToQuitPlainly) {
  // The window's page texts in English.
  const PageTextLookup english = [](std::string_view key) {
    // Language 0 is English. The lookup returns a `std::string` copy of the table text.
    return std::string(page_text(0, key));
  };
  EXPECT_EQ(
      page_script(confirm_modal(english, "Quit tray", true)),
      R"(window.Zelm&&window.Zelm.receive({"cancel":"Cancel","danger":true,"id":"stop","ok":"Stop service and quit","text":"Stop the Wendrel service? This computer will not be reachable through Wendrel until the service is started again or Windows restarts.","title":"Stop service and quit","type":"modal"});)");
  EXPECT_EQ(
      page_script(confirm_modal(english, "Quit tray", false)),
      R"(window.Zelm&&window.Zelm.receive({"cancel":"Cancel","danger":false,"id":"quit","ok":"Quit tray","text":"Close the Wendrel icon? The service keeps running and this computer stays reachable; only the tray icon closes.","title":"Quit tray","type":"modal"});)");
}

TEST(PageScript, KeepsTextsThatWouldEndALineOrTheScript) {
  struct Case {
    std::string text;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       R"(a\u2028b\u2029c)"},
      {"\xE2\x80\xA8\xE2\x80\xA8", R"(\u2028\u2028)"},
      {"</script><img src=x onerror=alert(1)>", "</script><img src=x onerror=alert(1)>"},
      {"\");alert(1);(\"", R"(\");alert(1);(\")"},
      {"line\nbreak\ttab\\", R"(line\nbreak\ttab\\)"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(page_script(enrol_busy(c.text)), "window.Zelm&&window.Zelm.receive({\"message\":\"" +
                                                   c.written +
                                                   "\",\"phase\":\"busy\",\"type\":\"enrol\"});");
  }
}

// Before `mark_ready`, `send` only queues, and `pending` counts the queue. `mark_ready` runs the
// queued scripts in the order they were sent and empties the queue. After that, each `send` runs
// its script immediately.
TEST(PageChannel, HoldsMessagesUntilReadyThenDeliversEachOnceInOrder) {
  std::vector<std::string> scripts;
  // The callback records each script it is given and returns true, as a web view would when it
  // starts the script.
  PageChannel channel([&scripts](const std::string& script) {
    scripts.push_back(script);
    return true;
  });
  channel.send(enrol_busy("one"));
  channel.send(enrol_busy("two"));
  channel.send(enrol_busy("three"));
  EXPECT_TRUE(scripts.empty());
  EXPECT_EQ(channel.pending(), 3U);

  channel.mark_ready();
  EXPECT_TRUE(channel.ready());
  EXPECT_EQ(channel.pending(), 0U);
  ASSERT_EQ(scripts.size(), 3U);
  EXPECT_EQ(scripts[0], page_script(enrol_busy("one")));
  EXPECT_EQ(scripts[1], page_script(enrol_busy("two")));
  EXPECT_EQ(scripts[2], page_script(enrol_busy("three")));

  channel.mark_ready();  // a second "ready" delivers nothing again
  EXPECT_EQ(scripts.size(), 3U);
  channel.send(enrol_busy("four"));  // after ready: at once
  ASSERT_EQ(scripts.size(), 4U);
  EXPECT_EQ(scripts[3], page_script(enrol_busy("four")));
}

// `send` queues a copy of the message, so changing it afterwards does not change what is
// delivered. A script the callback reports as not started is dropped rather than kept for a retry,
// both when the queue is flushed and after the channel is ready, so `pending` ends at 0.
TEST(PageChannel, QueuesACopyAndDropsWhatCannotBeRun) {
  std::vector<std::string> scripts;
  PageChannel channel([&scripts](const std::string& script) {
    scripts.push_back(script);
    return false;  // the web view could not start the script
  });
  Json message = enrol_busy("before");
  channel.send(message);
  // Changes the sent object after sending; the check on `scripts[0]` proves the queued copy still
  // says "before".
  message["message"] = "changed after sending";
  channel.mark_ready();
  channel.send(enrol_busy("after"));
  ASSERT_EQ(scripts.size(), 2U);
  EXPECT_EQ(scripts[0], page_script(enrol_busy("before")));
  EXPECT_EQ(scripts[1], page_script(enrol_busy("after")));
  EXPECT_EQ(channel.pending(), 0U);
}

// Unlike `send`, `push_view_if_changed` neither queues nor records anything while the channel is
// not ready, and it returns false. Once the channel is ready, it compares the new view with
// `last_view` as JSON values, so member order does not matter. It sends and stores the view only
// when the two differ, returning true; sending the same view again returns false and sends
// nothing.
TEST(PushView, SendsAViewOnlyToAReadyPageAndOnlyWhenItChanged) {
  std::vector<std::string> scripts;
  PageChannel channel([&scripts](const std::string& script) {
    scripts.push_back(script);
    return true;
  });
  const Json boot_view = Json::parse(R"({"last_contact":"Just now","state":"connected"})");
  std::optional<Json> last_view = boot_view;  // the view of the boot data

  // The view differs from the boot view, but the channel is not ready yet.
  EXPECT_FALSE(push_view_if_changed(channel, last_view, Json::parse(R"({"state":"offline"})")));
  EXPECT_EQ(last_view, boot_view);  // not ready: nothing sent, nothing kept
  EXPECT_EQ(channel.pending(), 0U);

  channel.mark_ready();
  // Equal to the boot view, members in another order: nothing.
  EXPECT_FALSE(push_view_if_changed(
      channel, last_view, Json::parse(R"({"state":"connected","last_contact":"Just now"})")));
  const Json later = Json::parse(R"({"last_contact":"1 min ago","state":"connected"})");
  // "1 min ago" differs from "Just now", so this view is sent and becomes `last_view`.
  EXPECT_TRUE(push_view_if_changed(channel, last_view, later));
  // Same value as the view just stored, so nothing is sent.
  EXPECT_FALSE(push_view_if_changed(channel, last_view, later));
  ASSERT_EQ(scripts.size(), 1U);
  EXPECT_EQ(scripts[0], page_script(view_message(later)));
  EXPECT_EQ(last_view, later);
}

}  // namespace
}  // namespace wendrel::page
