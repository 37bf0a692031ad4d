// The service's answers to the page: every line the service writes in a conversation becomes one
// "enrol" page message in the window's language, and so do the failures of the window's own
// workers.
#pragma once

#include <string>
#include <string_view>

#include "support/json.hpp"

namespace wendrel::tray {

// The page text of `key` in `language` with its placeholders filled.
std::string page_text_args(int language, std::string_view key, std::string_view a0,
                           std::string_view a1);

// {"message": "Linking…" in the language, "phase": "busy", "type": "enrol"}.
Json busy_message(int language);

// A finished, failed enrolment for a failure `code` and its `message`: the page text "err."
// followed by the code when the table has it, else "err.generic" with the message (or the code
// when the message is blank). A text found by the code that has placeholders of its own is filled
// the same way as the generic one, so no placeholder reaches the page.
Json enrol_error_message(int language, std::string_view code, std::string_view message);

// A finished, failed removal with `text` as its message.
Json removal_failed_message(std::string text);

// The service's list of databases as the page's items: each element with an unsigned integer
// "id" (others are dropped), given to the page as a text of decimal digits so that it comes back
// exactly, its "label" text (else "?") and its "owner" text when it has one.
Json database_items(const Json& list);

// One line of the service (a parsed JSON value) as a page message: a question (second factor,
// database choice), a finished removal or enrolment, or a failure.
Json service_message_to_page(int language, const Json& line);

}  // namespace wendrel::tray
