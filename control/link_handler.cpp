/*
 * Serves one request from the window over the link pipe. The visitor in `handle_link_request`
 * sends each request kind to its handler, which returns a single JSON line; that line is written
 * to the connection and also returned. Enrolment handlers build the flow's details, run the flow
 * with a `WindowPrompt` over the same connection, and on success hand the new binding to the
 * service through `hooks.hand_link`. Removal first checks the client's authority, either as an
 * elevated administrator or through a portal sign-in whose account can see and delete the agent,
 * and then asks the service to drop the binding.
 */
#include "control/link_handler.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "control/enroll.hpp"
#include "control/enroll_login.hpp"
#include "control/enroll_provider.hpp"
#include "control/link_reply.hpp"
#include "control/window_prompt.hpp"
#include "core/paseto.hpp"
#include "runtime/atomic_write.hpp"
#include "runtime/bindings.hpp"
#include "runtime/log.hpp"
#include "support/clock.hpp"
#include "support/hex.hpp"
#include "support/log.hpp"

namespace wendrel {
namespace {

// Built once on first use; the function-local static makes its initialisation thread-safe.
const std::shared_ptr<spdlog::logger>& session_log() {
  static const auto logger = log::logger(kSessionLogTarget);
  return logger;
}

bool success(const PortalAnswer& answer) {
  return answer.status >= 200 && answer.status <= 299;
}

Json done_line() {
  Json line = Json::object();
  line["ok"] = true;
  line["type"] = "done";
  return line;
}

// ---- enrolment -----------------------------------------------------------------------------

Json enrolment_ending(const Result<State>& enrolled, const LinkHooks& hooks) {
  // A failed enrolment becomes an error line and the service is not told. A success reports the
  // new binding first and then hands it to the service.
  if (!enrolled) return error_reply(enrolled.error());
  const State& state = *enrolled;
  Json line = done_line();
  line["agent_id"] = state.agent_id;
  line["database_id"] = state.database_id;
  line["mode"] = state.mode;
  line["name"] = state.name;
  auto handed = hooks.hand_link(state.agent_id);
  // A failed hand-over does not turn the reply into an error. The line still reports the
  // enrolment, with service "restart_failed" and the reason.
  if (handed) {
    line["service"] = "restarted";
  } else {
    line["service"] = "restart_failed";
    line["service_error"] = handed.error().display();
  }
  return line;
}

Json enrol_by_code(const CodeRequest& request, const PortalClient& client,
                   const StateDir& state_dir, const HostFacts& host, const LinkHooks& hooks) {
  // Code enrolment asks no questions, so no prompt is made. Like the other enrolment handlers
  // here, it passes force false.
  return enrolment_ending(
      enroll_with_code(client, state_dir, request.code, false, host, confirm_always), hooks);
}

Json enrol_by_login(WindowConnection& connection, LoginRequest& request, const PortalClient& client,
                    const StateDir& state_dir, const HostFacts& host, const LinkHooks& hooks) {
  LoginDetails details;
  details.database_id = request.database_id;
  details.allow = request.allow;
  details.email = request.email;
  // Name and mode defaults are filled here, so the login flow always receives both.
  details.name = request.name.value_or(host.hostname);
  details.mode = request.mode.value_or("self");
  // The prompt lives only inside the lambda, so it and the password moved into it are destroyed
  // before the reply line is built and the service is told.
  Result<State> enrolled = [&] {
    WindowPrompt prompt(connection, std::move(request.password));
    return enroll_with_login(client, state_dir, prompt, details, false, host, confirm_always);
  }();
  return enrolment_ending(enrolled, hooks);
}

Json enrol_by_provider(WindowConnection& connection, ProviderRequest& request,
                       const PortalClient& client, const StateDir& state_dir, const HostFacts& host,
                       const LinkHooks& hooks) {
  ProviderDetails details;
  details.code = std::move(request.code);
  details.verifier = std::move(request.verifier);
  details.name = request.name;
  details.mode = request.mode;
  details.allow = request.allow;
  details.database_id = request.database_id;
  // No password is handed to the prompt, since this flow signs in with the code and verifier. Name
  // and mode defaults are left to `enroll_with_provider`.
  WindowPrompt prompt(connection, std::nullopt);
  return enrolment_ending(
      enroll_with_provider(client, state_dir, prompt, details, host, confirm_always), hooks);
}

// ---- list and logging ----------------------------------------------------------------------

Json list_links(const StateDir& state_dir) {
  // A failure to load the bindings makes the whole reply an error. Otherwise each binding adds its
  // identifiers, with a null label when none is stored.
  auto bindings = load_bindings(state_dir);
  if (!bindings) return error_reply(bindings.error());
  Json links = Json::array();
  for (const LoadedBinding& binding : *bindings) {
    const State& state = binding.state;
    Json link = Json::object();
    link["agent_id"] = state.agent_id;
    link["database_id"] = state.database_id;
    link["database_label"] = state.database_label ? Json(*state.database_label) : Json(nullptr);
    link["mode"] = state.mode;
    link["name"] = state.name;
    links.push_back(std::move(link));
  }
  Json line = done_line();
  line["links"] = std::move(links);
  return line;
}

// The marker file records the switch. Switching on writes the marker before enabling file logging,
// so a failed write leaves logging as it was. Switching off disables logging first, so a removal
// error is reported while logging is already off. A marker already absent is no error, because
// `remove` with an error code reports none for a missing file.
Json switch_logging(const StateDir& state_dir, bool on) {
  const std::filesystem::path marker = state_dir.path / "logging-on";
  if (on) {
    auto written = write_file_atomic(marker, {}, FileKind::Status);
    if (!written) return error_reply(std::move(written).error().context("logging flag"));
    log::set_file_logging(true);
  } else {
    log::set_file_logging(false);
    std::error_code ec;
    std::filesystem::remove(marker, ec);
    if (ec) return error_reply(Error::from_code(ec).context("logging flag"));
  }
  Json line = done_line();
  line["logging"] = on;
  return line;
}

// ---- removal -------------------------------------------------------------------------------

// The signed notice of an administrator's removal; its outcome is only logged.
void notify_portal_of_removal(const PortalClient& client, const std::string& agent_id,
                              const SigningKeyPair& key) {
  // The signed text joins a fixed prefix, the agent id and the time. For agent "a1" at time 100 it
  // is "wendrel-unlink|a1|100", and the time is also sent so the portal can rebuild that text.
  const std::uint64_t ts = unix_now();
  const std::string text = "wendrel-unlink|" + agent_id + "|" + std::to_string(ts);
  Json body = Json::object();
  body["agent_id"] = agent_id;
  body["sig"] = to_hex(key.sign(text_bytes(text)));
  body["ts"] = ts;
  auto answer = portal_post(client, kUnlinkPath, body);
  if (!answer) {
    log::warn(session_log(),
              "the portal was not reached with the removal notice: " + answer.error().display(),
              {{"binding", agent_id}});
  } else if (success(*answer)) {
    // The portal's "removed" member is logged as JSON text, or null when the body is not an object
    // or lacks it.
    const Json removed =
        answer->body.is_object() ? answer->body.value("removed", Json(nullptr)) : Json(nullptr);
    log::info(session_log(), "the portal was told this agent was removed",
              {{"binding", agent_id}, {"removed", removed.dump()}});
  } else {
    log::warn(session_log(), "the portal refused the removal notice; it keeps the agent as offline",
              {{"binding", agent_id}, {"status", answer->status}});
  }
}

// Signs in with e-mail and password, asking the window for second-factor codes.
Result<SecretString> portal_sign_in(WindowConnection& connection, const PortalClient& client,
                                    const RemoveByLogin& login) {
  // A first two_factor_required asks for a code. The same answer after a code was sent ends with a
  // rejected second factor. invalid_two_factor_code after a code asks for a new one, and any other
  // answer is a refusal. At most 6 requests are sent.
  WindowPrompt prompt(connection, std::nullopt);
  std::optional<SecretString> second_factor;
  for (int sent = 0;; ++sent) {
    if (sent >= kSignInAttempts) return fail(kept_asking_error());
    Json body = Json::object();
    body["client"] = kSignInClient;
    if (second_factor) body["code"] = std::string(second_factor->expose());
    body["email"] = login.email;
    body["password"] = std::string(login.password.expose());
    auto answer = portal_post(client, kLoginPath, body);
    // Password and code are wiped from the body right after posting, before any return.
    wipe_members(body, {"password", "code"});
    if (!answer) return fail(as_error(EnrollError::unreachable(answer.error().display())));
    if (success(*answer)) return sign_in_token(answer->body);
    const std::optional<std::string> code = portal_error_code(*answer);
    if (code == "two_factor_required" && !second_factor) {
      auto typed = prompt.two_factor_code(false);
      if (!typed) return std::move(typed).failure();
      second_factor = std::move(*typed);
    } else if (code == "two_factor_required") {
      return fail(as_error(EnrollError::second_factor_rejected()));
    } else if (code == "invalid_two_factor_code" && second_factor) {
      auto typed = prompt.two_factor_code(true);
      if (!typed) return std::move(typed).failure();
      second_factor = std::move(*typed);
    } else {
      return fail(as_error(portal_refusal(*answer, kDuringSignIn)));
    }
  }
}

// Deletes the agent at the portal with the signed-in account's token.
Result<void> delete_with_token(const PortalClient& client, const SecretString& token,
                               std::uint64_t database_id, const std::string& agent_id) {
  const std::string agents_path = "/api/databases/" + std::to_string(database_id) + "/agents";
  auto listed = portal_get(client, agents_path, token);
  if (!listed) return fail(as_error(EnrollError::unreachable(listed.error().display())));
  // 401, 403 and 404 on the agent list mean this account cannot act on that database, so they are
  // reported as a forbidden removal rather than as a refusal.
  if (listed->status == 401 || listed->status == 403 || listed->status == 404) {
    return fail(as_error(remove_forbidden_error(portal_error_text(*listed))));
  }
  if (!success(*listed)) return fail(as_error(portal_refusal(*listed, kDuringRemoval)));
  // The delete is sent only when some entry's string "id" equals the agent id. A missing or
  // malformed list counts as not containing it.
  bool among = false;
  if (listed->body.is_object()) {
    const auto agents = listed->body.find("agents");
    if (agents != listed->body.end() && agents->is_array()) {
      for (const Json& agent : *agents) {
        if (!agent.is_object()) continue;
        const auto id = agent.find("id");
        if (id != agent.end() && id->is_string() && id->get<std::string>() == agent_id) {
          among = true;
        }
      }
    }
  }
  if (!among) {
    return fail(as_error(
        remove_forbidden_error("this computer's agent is not among that database's agents")));
  }
  auto deleted =
      portal_post_authed(client, agents_path + "/" + agent_id + "/delete", token, Json::object());
  if (!deleted) return fail(as_error(EnrollError::unreachable(deleted.error().display())));
  // A 404 on the delete counts as success, because the agent is already gone at the portal.
  if (!success(*deleted) && deleted->status != 404) {
    return fail(as_error(portal_refusal(*deleted, kDuringRemoval)));
  }
  return {};
}

Json remove_link(WindowConnection& connection, RemoveRequest& request, const PortalClient& client,
                 const StateDir& state_dir, const LinkHooks& hooks) {
  const std::string& agent_id = request.agent_id;
  auto dir = binding_dir(state_dir, agent_id);
  if (!dir) return error_reply(dir.error());
  auto state = read_state(dir->path);
  if (!state) return error_reply(state.error());

  // When no state is read for the binding, the authority steps are skipped and only the service is
  // asked.
  if (*state) {
    const std::uint64_t database_id = (*state)->database_id;
    // An elevated administrator needs no portal account. The portal is only sent a notice signed
    // with the agent key, and an unreadable or absent key just skips that notice.
    if (std::holds_alternative<RemoveByAdmin>(request.authority)) {
      if (!hooks.client_is_admin) return error_reply(as_error(EnrollError::sign_in_required()));
      log::info(session_log(), "removal asked by an elevated administrator of this computer",
                {{"binding", agent_id}, {"database", database_id}});
      auto key = read_agent_key(dir->path);
      if (!key) {
        log::warn(session_log(), "removal not sent to the portal: " + key.error().display(),
                  {{"binding", agent_id}});
      } else if (*key) {
        notify_portal_of_removal(client, agent_id, **key);
      }
    } else {
      // The other authorities sign in to the portal. Their secrets in the request are cleared
      // right after use, whether or not the sign-in worked.
      Result<SecretString> token = fail(Error("no sign-in"));
      if (auto* login = std::get_if<RemoveByLogin>(&request.authority)) {
        token = portal_sign_in(connection, client, *login);
        login->password = SecretString();
      } else {
        auto& provider = std::get<RemoveByProvider>(request.authority);
        token = exchange_sign_in_code(client, provider.code, provider.verifier);
        provider = RemoveByProvider{};
      }
      if (!token) return error_reply(token.error());
      auto deleted = delete_with_token(client, *token, database_id, agent_id);
      // The session is logged out before the delete result is checked, so a failed delete still
      // signs out.
      portal_logout(client, *token);
      if (!deleted) return error_reply(deleted.error());
      log::info(session_log(), "removal confirmed by an owner or administrator of the database",
                {{"binding", agent_id}, {"database", database_id}});
    }
  }

  // The service is asked only after the authority steps pass. False means it serves no binding of
  // that id; this is answered as not_found with ok false.
  auto removed = hooks.hand_removal(agent_id);
  if (!removed) return error_reply(removed.error());
  if (!*removed) {
    Json line = Json::object();
    line["error"] = "not_found";
    line["message"] = "this computer has no such link";
    line["ok"] = false;
    line["type"] = "done";
    return line;
  }
  Json line = done_line();
  line["removed"] = agent_id;
  return line;
}

}  // namespace

Json handle_link_request(WindowConnection& connection, LinkRequest request,
                         const PortalClient& client, const StateDir& state_dir,
                         const HostFacts& host, const LinkHooks& hooks) {
  // Each request kind is taken by non-const reference so that handlers can move secrets out of it
  // or clear them.
  struct Visitor {
    WindowConnection& connection;
    const PortalClient& client;
    const StateDir& state_dir;
    const HostFacts& host;
    const LinkHooks& hooks;
    Json operator()(CodeRequest& r) const {
      return enrol_by_code(r, client, state_dir, host, hooks);
    }
    Json operator()(LoginRequest& r) const {
      return enrol_by_login(connection, r, client, state_dir, host, hooks);
    }
    Json operator()(ProviderRequest& r) const {
      return enrol_by_provider(connection, r, client, state_dir, host, hooks);
    }
    Json operator()(ListRequest&) const { return list_links(state_dir); }
    Json operator()(LoggingRequest& r) const { return switch_logging(state_dir, r.on); }
    Json operator()(RemoveRequest& r) const {
      return remove_link(connection, r, client, state_dir, hooks);
    }
  };
  // The line is written here and returned even when the write fails, so the caller can still log
  // its outcome.
  Json line = std::visit(Visitor{connection, client, state_dir, host, hooks}, request);
  (void)write_reply(connection, line);
  return line;
}

}  // namespace wendrel
