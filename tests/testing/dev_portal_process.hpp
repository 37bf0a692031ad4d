// The dev portal (wendrel-dev-portal, built with the tests) run as a child process: started on a
// free port with a data folder, its start line read, and its loopback commands sent over HTTP.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"
#include "tests/testing/child_process.hpp"

namespace wendrel::testing {

// The path of the built wendrel-dev-portal.
std::filesystem::path dev_portal_program();

struct DevPortalOptions {
  // The data folder (made by the portal when missing): portal.key and agents.json.
  std::filesystem::path data;
  // Address and port of the portal ("127.0.0.1:0": a free port on loopback).
  std::string listen = "127.0.0.1:0";
  // Both set: the portal speaks HTTPS with this PEM certificate chain and key, and takes its
  // commands on a second, plain HTTP port on loopback (`admin_url`).
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  // No line per heartbeat on standard error.
  bool quiet = false;
  // Changes to the portal's environment (the rest is inherited).
  std::map<std::string, std::string> set_env;
  // How long to wait for the start line.
  std::chrono::milliseconds start_bound{10'000};
};

// An answer to a command: the HTTP status and the body as it came.
struct AdminAnswer {
  int status = 0;
  std::string body;
};

class DevPortalProcess {
 public:
  // Starts the portal and reads its start line. Fails when it cannot be started, ends or stays
  // silent for `start_bound`, or prints a start line that does not read (the error carries
  // what it wrote to standard error).
  static Result<std::unique_ptr<DevPortalProcess>> start(DevPortalOptions options);

  // The portal's base URL ("http://127.0.0.1:PORT", or "https://..." with TLS): the URL the
  // agent is given.
  const std::string& url() const { return url_; }
  // Where the commands go: `url()`, or the plain HTTP loopback port with TLS.
  const std::string& admin_url() const { return admin_url_; }
  // The portal's pass-signing key from the start line.
  const std::string& signing_kid() const { return signing_kid_; }
  const std::string& signing_public_key_hex() const { return signing_public_key_hex_; }

  ChildProcess& process() { return *process_; }

  // A command as it is: GET or POST of `target` (a path with its query, "/dev/fail?status=500")
  // to `admin_url()`. Fails only when no answer came (bound: 10 s). Never goes through a proxy.
  Result<AdminAnswer> admin_get(std::string_view target);
  Result<AdminAnswer> admin_post(std::string_view target, std::string_view body = {},
                                 std::string_view content_type = "application/json");

  // A POST command whose answer must be 200 with a JSON body, which it gives; any other answer
  // is an error that shows it. E.g. command("/dev/fail?status=503&count=2&when=any").
  Result<Json> command(std::string_view target, std::string_view body = {});

  // Adds or updates an agent (POST /dev/agents): `agent` is a JSON object with "agent_id" and
  // any of the agent's members. Gives the agent as the portal holds it.
  Result<Json> put_agent(const Json& agent);
  // Adds the agent with just its id (the hexadecimal text of its public key) and the portal's
  // defaults for the rest.
  Result<Json> add_agent(std::string_view agent_id);
  Result<Json> revoke(std::string_view agent_id);
  // The heartbeats received (of one agent, when given), oldest first: an array of
  // {"seq","received_at","agent_id","ts","relay","sessions_json","signature_ok","status"}.
  Result<Json> heartbeats(std::string_view agent_id = {});
  // Forgets scripted answers, delays and the heartbeats received.
  Result<void> reset();
  // Issues a one-time enrolment code (POST /dev/codes): `order` is a JSON object with any of
  // "database_id", "database_name", "name", "mode", "allow", "relay_urls", "ttl". Gives
  // {"code","expires_at"}.
  Result<Json> issue_code(const Json& order = Json::object());
  // A connection pass for `agent_id`, the client `node` and the target (GET /dev/pass).
  Result<std::string> mint_pass(std::string_view agent_id, std::string_view node,
                                std::string_view host, std::uint16_t port,
                                std::string_view proto = "tcp");

  // SIGTERM and waits for the exit (at most `bound`); none when it did not end. The object
  // kills the process anyway when it goes away.
  std::optional<ExitStatus> stop(std::chrono::milliseconds bound = std::chrono::seconds(10));

 private:
  DevPortalProcess() = default;

  std::unique_ptr<ChildProcess> process_;
  std::string url_;
  std::string admin_url_;
  std::string signing_kid_;
  std::string signing_public_key_hex_;
};

}  // namespace wendrel::testing
