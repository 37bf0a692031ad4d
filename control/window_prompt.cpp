/*
 * Carries the interactive questions of a login flow over an open window connection. `ask_window`
 * writes one JSON question line and reads one answer line, treating a closed stream or {"cancel":
 * true} as cancellation. WindowPrompt refuses free-text questions and item choices outright and
 * hands out the password it was built with exactly once. It turns the second factor and the
 * database choice into "ask" questions whose answers it validates.
 */
#include "control/window_prompt.hpp"

#include <utility>

#include "control/enroll_error.hpp"
#include "control/link_reply.hpp"
#include "support/text.hpp"

namespace wendrel {

Result<Json> ask_window(WindowConnection& connection, const Json& question) {
  if (auto written = write_reply(connection, question); !written) return written.failure();
  auto line = read_window_line(connection);
  if (!line) return std::move(line).failure();
  // The window closing the pipe before answering counts as cancelling, not as a read error.
  if (!*line) return fail(as_error(EnrollError::cancelled()));
  auto answer = parse_json((*line)->expose());
  if (!answer)
    return fail(Error("the Wendrel window's answer is not JSON", ErrorKind::InvalidData));
  if (answer->is_object()) {
    const auto cancel = answer->find("cancel");
    if (cancel != answer->end() && cancel->is_boolean() && cancel->get<bool>()) {
      return fail(as_error(EnrollError::cancelled()));
    }
  }
  return std::move(*answer);
}

WindowPrompt::WindowPrompt(WindowConnection& connection, std::optional<SecretString> password)
    : connection_(connection), password_(std::move(password)) {}

Result<std::string> WindowPrompt::prompt(std::string_view text) {
  return fail(Error("the window cannot answer \"" + std::string(trim_white_space(text)) + "\""));
}

Result<std::size_t> WindowPrompt::choose(std::string_view text,
                                         const std::vector<std::string>& /*items*/) {
  return fail(Error("the window cannot answer \"" + std::string(trim_white_space(text)) + "\""));
}

Result<SecretString> WindowPrompt::prompt_password(std::string_view /*text*/) {
  if (!password_) return fail(Error("the password was already used"));
  // Moving and then resetting empties the optional, so a second call gets the already-used error.
  SecretString password = std::move(*password_);
  password_.reset();
  return password;
}

Result<SecretString> WindowPrompt::two_factor_code(bool again) {
  Json question = Json::object();
  question["type"] = "ask";
  question["what"] = again ? "two_factor_again" : "two_factor";
  auto answer = ask_window(connection_, question);
  if (!answer) return std::move(answer).failure();
  std::optional<SecretString> usable;
  if (answer->is_object()) {
    const auto code = answer->find("code");
    if (code != answer->end() && code->is_string()) {
      auto& text = code->get_ref<std::string&>();
      const std::string_view trimmed = trim_white_space(text);
      // Trimming comes first, so "  123456 \n" yields "123456"; an all-space code or one over 64
      // bytes leaves usable empty.
      if (!trimmed.empty() && trimmed.size() <= 64) usable = SecretString(std::string(trimmed));
      // The raw answer text may hold the code, so it is wiped whether or not it was usable.
      wipe_memory(text.data(), text.size());
    }
  }
  if (!usable) return fail(Error("the window sent no usable two-factor code"));
  return std::move(*usable);
}

Result<std::size_t> WindowPrompt::choose_database(const std::vector<DatabaseOffer>& offers) {
  Json list = Json::array();
  for (const DatabaseOffer& offer : offers) {
    Json item = Json::object();
    item["id"] = offer.id;
    item["label"] = offer.label;
    if (offer.owner) item["owner"] = *offer.owner;
    list.push_back(std::move(item));
  }
  Json question = Json::object();
  question["databases"] = std::move(list);
  question["type"] = "ask";
  question["what"] = "database";
  auto answer = ask_window(connection_, question);
  if (!answer) return std::move(answer).failure();
  std::optional<std::uint64_t> chosen;
  if (answer->is_object()) {
    const auto id = answer->find("database_id");
    if (id != answer->end()) {
      // Either JSON number form is accepted: 7 as unsigned or as a non-negative signed integer;
      // -1, 7.5 or "7" leave chosen empty.
      if (id->is_number_unsigned()) chosen = id->get<std::uint64_t>();
      if (id->is_number_integer() && id->get<std::int64_t>() >= 0) {
        chosen = static_cast<std::uint64_t>(id->get<std::int64_t>());
      }
    }
  }
  if (!chosen) return fail(Error("the window chose no database"));
  // With repeated ids the first matching offer's index wins; with no offers every id is reported
  // as not offered.
  for (std::size_t i = 0; i < offers.size(); ++i) {
    if (offers[i].id == *chosen) return i;
  }
  return fail(Error("the window chose a database that was not offered"));
}

}  // namespace wendrel
