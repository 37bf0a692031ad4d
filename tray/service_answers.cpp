/*
 * Translates the service's JSON lines, and the workers' own failures, into "enrol" page messages.
 * Members are read through `text_member`, so a missing or mistyped member falls back to a default.
 * Every unrecognised shape ends as a failed enrolment with the unexpected-answer text.
 */
#include "tray/service_answers.hpp"

#include <string>

#include "support/text.hpp"
#include "tray/page/texts.hpp"

namespace wendrel::tray {
namespace {

constexpr std::string_view kUnexpected = "unexpected answer from wendrel-agent";

// The member's text, or none when it is absent or not a text.
const std::string* text_member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  // The pointer refers into `object` and stays valid only as long as that value lives.
  return &it->get_ref<const std::string&>();
}

std::string text_or(const Json& object, const char* name, std::string_view otherwise) {
  const std::string* text = text_member(object, name);
  return text != nullptr ? *text : std::string(otherwise);
}

Json enrol(std::string_view phase) {
  return Json{{"type", "enrol"}, {"phase", phase}};
}

// "restarted" and "not_installed" each have a text of their own. Any other value, or no value, is
// reported as a failed restart naming "service_error", which is empty when absent.
std::string restart_detail(int language, const Json& line) {
  const std::string* service = text_member(line, "service");
  if (service != nullptr && *service == "restarted") {
    return std::string(page::page_text(language, "enrol.done.restarted"));
  }
  if (service != nullptr && *service == "not_installed") {
    return std::string(page::page_text(language, "enrol.done.noservice"));
  }
  return page_text_args(language, "enrol.done.restartFailed", text_or(line, "service_error", ""),
                        "");
}

}  // namespace

std::string page_text_args(int language, std::string_view key, std::string_view a0,
                           std::string_view a1) {
  return page::fill_args(page::page_text(language, key), a0, a1);
}

Json busy_message(int language) {
  Json message = enrol("busy");
  message["message"] = page::page_text(language, "enrol.working");
  return message;
}

Json enrol_error_message(int language, std::string_view code, std::string_view message) {
  const std::string key = "err." + std::string(code);
  // For example, code "timeout" with message "  " trims to nothing, so the code itself becomes the
  // argument.
  const std::string_view trimmed = trim_white_space(message);
  const std::string_view argument = trimmed.empty() ? code : trimmed;
  const std::string_view found = page::page_text(language, key);
  // page_text hands back the key's own characters when the table has no such key.
  const bool in_table = found.data() != key.data();
  std::string text;
  // For example, an unknown code "x" with message "boom" gives the generic text filled with
  // "boom".
  if (!in_table) {
    text = page_text_args(language, "err.generic", argument, "");
  } else if (found.find("{0}") != std::string_view::npos ||
             found.find("{1}") != std::string_view::npos) {
    text = page::fill_args(found, argument, "");
  } else {
    text = std::string(found);
  }
  Json result = enrol("done");
  result["ok"] = false;
  result["message"] = std::move(text);
  return result;
}

Json removal_failed_message(std::string text) {
  Json message = enrol("done");
  message["ok"] = false;
  message["message"] = std::move(text);
  message["removed"] = true;
  return message;
}

Json database_items(const Json& list) {
  Json items = Json::array();
  // Anything but an array, including the null passed for a missing list, yields no items.
  if (!list.is_array()) return items;
  for (const auto& element : list) {
    if (!element.is_object()) continue;
    const auto id = element.find("id");
    // Negative, fractional and text ids are dropped, not converted.
    if (id == element.end() || !id->is_number_unsigned()) continue;
    // As a text: the page's numbers hold integers exactly only up to 2^53.
    Json item{{"id", std::to_string(id->get<std::uint64_t>())},
              {"label", text_or(element, "label", "?")}};
    if (const std::string* owner = text_member(element, "owner")) item["owner"] = *owner;
    items.push_back(std::move(item));
  }
  return items;
}

Json service_message_to_page(int language, const Json& line) {
  const std::string* type = text_member(line, "type");
  const std::string* what = text_member(line, "what");
  if (type != nullptr && *type == "ask") {
    // The first second-factor question carries an empty message, and a repeated one carries the
    // try-again text.
    if (what != nullptr && *what == "two_factor") {
      Json message = enrol("ask2fa");
      message["message"] = "";
      return message;
    }
    if (what != nullptr && *what == "two_factor_again") {
      Json message = enrol("ask2fa");
      message["message"] = page::page_text(language, "enrol.2fa.again");
      return message;
    }
    if (what != nullptr && *what == "database") {
      Json message = enrol("askDb");
      const auto databases = line.find("databases");
      // A line without "databases" passes null, which gives an empty item list.
      message["databases"] = database_items(databases == line.end() ? Json() : *databases);
      return message;
    }
    // An ask of any other kind, or one without "what", is reported as an unexpected answer.
    return enrol_error_message(language, "failed", kUnexpected);
  }
  if (type != nullptr && *type == "done") {
    const auto ok = line.find("ok");
    // Only a boolean true counts as success; "ok": 1 or a missing "ok" goes to the failure branch.
    if (ok != line.end() && ok->is_boolean() && ok->get<bool>()) {
      Json message = enrol("done");
      message["ok"] = true;
      // The mere presence of "removed", whatever its value, makes the message a removal.
      if (line.contains("removed")) {
        message["message"] = page::page_text(language, "link.removed");
        message["detail"] = "";
        message["removed"] = true;
      } else {
        message["message"] = page_text_args(language, "enrol.done",
                                            page::name_in_text(text_or(line, "name", "")), "");
        message["detail"] = restart_detail(language, line);
      }
      return message;
    }
    // A failure without "error" is looked up as "err.failed".
    return enrol_error_message(language, text_or(line, "error", "failed"),
                               text_or(line, "message", ""));
  }
  // A line with no "type" text, or with any other type, is treated as unexpected.
  return enrol_error_message(language, "failed", kUnexpected);
}

}  // namespace wendrel::tray
