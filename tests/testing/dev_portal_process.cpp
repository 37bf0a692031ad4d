/*
 * Runs the dev portal through ChildProcess and talks to it over HTTP. start builds the command
 * line from DevPortalOptions, reads the first standard-output line as JSON and keeps the URLs and
 * signing key from it; every later command opens its own httplib client to admin_url_ with
 * 10-second timeouts. answer_of turns a missing answer into an error but keeps any HTTP status,
 * while json_of and mint_pass also require 200. stop sends SIGTERM and then waits for the exit.
 */
#include "tests/testing/dev_portal_process.hpp"

#include <httplib.h>

#include <csignal>
#include <utility>

namespace wendrel::testing {
namespace {

// Applied separately to connecting, reading and writing.
constexpr auto kAdminTimeout = std::chrono::seconds(10);

std::unique_ptr<httplib::Client> admin_client(const std::string& admin_url) {
  auto client = std::make_unique<httplib::Client>(admin_url);
  client->set_connection_timeout(kAdminTimeout);
  client->set_read_timeout(kAdminTimeout);
  client->set_write_timeout(kAdminTimeout);
  return client;
}

// A falsy result means no HTTP answer at all (refused connection, timeout); any status, 404 or 500
// included, is passed through as success.
Result<AdminAnswer> answer_of(const httplib::Result& result, std::string_view method,
                              std::string_view target) {
  if (!result) {
    return fail(Error(std::string(method) + " " + std::string(target) +
                      ": no answer from the dev portal: " + httplib::to_string(result.error())));
  }
  return AdminAnswer{result->status, result->body};
}

// A failure is passed on unchanged; a non-200 answer shows its status and body; a body that is not
// JSON gets the target as context.
Result<Json> json_of(Result<AdminAnswer> answer, std::string_view target) {
  if (!answer) return std::move(answer).failure();
  if (answer->status != 200) {
    return fail(Error(std::string(target) + ": HTTP " + std::to_string(answer->status) + " " +
                      answer->body));
  }
  auto body = parse_json(answer->body);
  if (!body) return fail(std::move(body).error().context(std::string(target) + ": the answer"));
  return std::move(*body);
}

}  // namespace

std::filesystem::path dev_portal_program() {
  // A macro the build must define as the program's path string; it is not defined in these files.
  return WENDREL_DEV_PORTAL_PROGRAM;
}

Result<std::unique_ptr<DevPortalProcess>> DevPortalProcess::start(DevPortalOptions options) {
  ChildOptions child;
  child.program = dev_portal_program();
  child.args = {"--data", options.data.string(), "--listen", options.listen};
  // One of the two without the other is refused as invalid input before any process starts.
  if (options.tls_cert || options.tls_key) {
    if (!options.tls_cert || !options.tls_key) {
      return fail(Error("the dev portal wants both a TLS certificate and its key",
                        ErrorKind::InvalidInput));
    }
    child.args.insert(child.args.end(), {"--tls-cert", options.tls_cert->string(), "--tls-key",
                                         options.tls_key->string()});
  }
  if (options.quiet) child.args.emplace_back("--quiet");
  // Only additions: inherit_env keeps its default, so the rest of the test's environment is
  // inherited.
  child.set_env = options.set_env;
  auto process = ChildProcess::start(std::move(child));
  if (!process) return std::move(process).failure();

  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<DevPortalProcess> portal(new DevPortalProcess());
  // Stored before waiting, so every failure return below destroys the ChildProcess and kills the
  // portal with it.
  portal->process_ = std::move(*process);
  // None both when the bound passes and when the portal closes its output without a line, usually
  // by exiting; its standard error then says why.
  const auto line = portal->process_->wait_for_line(Stream::Out, options.start_bound);
  if (!line) {
    return fail(Error("the dev portal gave no start line; its standard error: " +
                      portal->process_->output(Stream::Err)));
  }
  auto parsed = parse_json(*line);
  // A value that is JSON but not an object is refused here, before it is opened as a record.
  if (!parsed || !parsed->is_object()) {
    return fail(Error("the dev portal's start line does not read: " + *line));
  }
  // Static, so the shapes are built once for all starts.
  static const RecordShape kStart{{"url", "admin_url", "signing_key"}};
  static const RecordShape kKey{{"kid", "public_key_hex"}};
  auto start = Record::open(*parsed, kStart, "start line");
  if (!start) return std::move(start).failure();
  auto url = start->text("url");
  auto admin_url = start->text("admin_url");
  auto key_value = start->required("signing_key");
  // Any one of the three missing fails with the whole start line in the message.
  if (!url || !admin_url || !key_value) {
    return fail(Error("the dev portal's start line lacks a member: " + *line));
  }
  auto key = Record::open(**key_value, kKey, "signing_key");
  if (!key) return std::move(key).failure();
  auto kid = key->text("kid");
  auto key_hex = key->text("public_key_hex");
  if (!kid || !key_hex) return fail(Error("the dev portal's signing key does not read: " + *line));
  // The fields are filled only after everything has read, so a failed start never hands back a
  // half-set portal.
  portal->url_ = std::move(*url);
  portal->admin_url_ = std::move(*admin_url);
  portal->signing_kid_ = std::move(*kid);
  portal->signing_public_key_hex_ = std::move(*key_hex);
  return portal;
}

Result<AdminAnswer> DevPortalProcess::admin_get(std::string_view target) {
  auto client = admin_client(admin_url_);
  return answer_of(client->Get(std::string(target)), "GET", target);
}

Result<AdminAnswer> DevPortalProcess::admin_post(std::string_view target, std::string_view body,
                                                 std::string_view content_type) {
  auto client = admin_client(admin_url_);
  return answer_of(client->Post(std::string(target), std::string(body), std::string(content_type)),
                   "POST", target);
}

Result<Json> DevPortalProcess::command(std::string_view target, std::string_view body) {
  return json_of(admin_post(target, body), target);
}

Result<Json> DevPortalProcess::put_agent(const Json& agent) {
  return command("/dev/agents", agent.dump());
}

Result<Json> DevPortalProcess::add_agent(std::string_view agent_id) {
  Json agent = Json::object();
  agent["agent_id"] = std::string(agent_id);
  return put_agent(agent);
}

Result<Json> DevPortalProcess::revoke(std::string_view agent_id) {
  // The id is percent-encoded so it can sit in the query string whatever it holds.
  return command("/dev/revoke?agent=" + httplib::detail::encode_query_param(std::string(agent_id)));
}

Result<Json> DevPortalProcess::heartbeats(std::string_view agent_id) {
  std::string target = "/dev/heartbeats";
  // An empty id asks for the heartbeats of all agents.
  if (!agent_id.empty()) {
    target += "?agent=" + httplib::detail::encode_query_param(std::string(agent_id));
  }
  return json_of(admin_get(target), target);
}

Result<void> DevPortalProcess::reset() {
  // Only success matters; the JSON the portal answers with is dropped.
  auto answer = command("/dev/reset");
  if (!answer) return std::move(answer).failure();
  return {};
}

Result<Json> DevPortalProcess::issue_code(const Json& order) {
  return command("/dev/codes", order.dump());
}

Result<std::string> DevPortalProcess::mint_pass(std::string_view agent_id, std::string_view node,
                                                std::string_view host, std::uint16_t port,
                                                std::string_view proto) {
  const httplib::Params params{{"agent", std::string(agent_id)},
                               {"node", std::string(node)},
                               {"host", std::string(host)},
                               {"port", std::to_string(port)},
                               {"proto", std::string(proto)}};
  auto client = admin_client(admin_url_);
  // httplib puts the params in the query string; the error label is the bare path.
  auto answer = answer_of(client->Get("/dev/pass", params, httplib::Headers{}), "GET", "/dev/pass");
  if (!answer) return std::move(answer).failure();
  if (answer->status != 200) {
    return fail(Error("/dev/pass: HTTP " + std::to_string(answer->status) + " " + answer->body));
  }
  std::string token = std::move(answer->body);
  // Trailing CR and LF are stripped so the pass can be used as it is: "abc\r\n" becomes "abc".
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r'))
    token.pop_back();
  return token;
}

std::optional<ExitStatus> DevPortalProcess::stop(std::chrono::milliseconds bound) {
  // The result of signal is ignored: a portal already reaped still has its status given by
  // wait_exit.
  process_->signal(SIGTERM);
  return process_->wait_exit(bound);
}

}  // namespace wendrel::testing
