// The program's side of the service manager: requests over the manager's socket.
#include "platform/service_manager.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "platform/linux/scm_protocol.hpp"

namespace wendrel::platform {

// One connection to the manager, shared by the manager handle and the service handles opened
// through it. Requests are answered in turn, one at a time.
struct ServiceManagerHandle::Connection {
  // Takes ownership of the socket; the destructor closes it.
  explicit Connection(int socket) : fd(socket) {}
  // Copying is deleted because the object owns the descriptor alone; handles share it through
  // shared_ptr instead.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { ::close(fd); }

  // Sends the request and returns the answer when its code is 0, else that code as the error.
  ScResult<Json> call(const Json& request) {
    // A request that cannot be encoded or is too long fails before the lock is taken, without
    // touching the socket or marking it broken.
    const auto line = scm::to_line(request);
    if (!line || line->size() > scm::kMaxLine) return fail(SystemError{kErrorInvalidParameter});
    // The lock spans both the send and the read, so each answer pairs with its own request even
    // when several handles share the connection.
    std::lock_guard lock(mutex);
    // Once broken, a connection stays broken. The position in the stream is unknown, so every
    // later call fails at once.
    if (broken) return fail(SystemError{kErrorServerUnavailable});
    if (!scm::send_all(fd, *line)) {
      broken = true;
      return fail(SystemError{kErrorServerUnavailable});
    }
    // The answer is a line read through the shared buffer.
    const auto answer_line = scm::read_line(fd, buffer);
    auto answer = answer_line ? scm::parse_object(*answer_line) : std::nullopt;
    // An answer that is not an object or lacks a numeric "code" counts as a broken exchange, just
    // like a lost socket.
    const auto code = answer ? scm::member_u32(*answer, "code") : std::nullopt;
    if (!code) {
      broken = true;
      return fail(SystemError{kErrorServerUnavailable});
    }
    // A refusal from the manager leaves the connection usable; only its code is passed back.
    if (*code != kNoError) return fail(SystemError{*code});
    return std::move(*answer);
  }

  int fd;
  std::mutex mutex;
  // Holds bytes read past the current answer for the next call's read_line.
  scm::LineBuffer buffer;
  bool broken = false;
};

namespace {

using Connection = ServiceManagerHandle::Connection;

// Connects to the manager's socket; the server must be root or this process's own account.
std::shared_ptr<Connection> connect_manager() {
  // sun_path must also fit the terminating zero, so a path of exactly sizeof sun_path bytes is
  // refused.
  const std::string path = scm::socket_path();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return nullptr;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // The Connection is made before connect, so its destructor closes fd on every early return
  // below.
  auto connection = std::make_shared<Connection>(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return nullptr;
  }
  // SO_PEERCRED gives the credentials of the process that set up the listening socket. A server
  // under any account other than root or this process's own is refused.
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      (credentials.uid != 0 && credentials.uid != ::geteuid())) {
    return nullptr;
  }
  return connection;
}

// The manager handle and service handles keep no server-side token, so every per-service request
// carries the name and the access asked for.
Json service_request(std::string_view op, const std::string& name, std::uint32_t access) {
  return Json{{"op", op}, {"name", name}, {"access", access}};
}

// Keeps the failure code and drops the body of a successful answer.
ScResult<void> done(ScResult<Json> answer) {
  if (!answer) return std::move(answer).failure();
  return {};
}

}  // namespace

ServiceManagerHandle::ServiceManagerHandle(std::shared_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

ScResult<ServiceManagerHandle> ServiceManagerHandle::open(std::uint32_t access) {
  auto connection = connect_manager();
  if (!connection) return fail(SystemError{kErrorServerUnavailable});
  // The manager may refuse the requested access, and then the connection is dropped along with its
  // failure.
  auto answer = connection->call(Json{{"op", "open_manager"}, {"access", access}});
  if (!answer) return std::move(answer).failure();
  return ServiceManagerHandle(std::move(connection));
}

ScResult<ServiceHandle> ServiceManagerHandle::create_service(std::string_view name,
                                                             const ServiceConfig& config,
                                                             std::uint32_t access) const {
  auto answer = connection_->call(Json{{"op", "create"},
                                       {"name", name},
                                       {"config", scm::config_to_json(config)},
                                       {"access", access}});
  if (!answer) return std::move(answer).failure();
  // The handle is built from the caller's name and access; the answer's body is not used.
  return ServiceHandle(connection_, std::string(name), access);
}

ScResult<ServiceHandle> ServiceManagerHandle::open_service(std::string_view name,
                                                           std::uint32_t access) const {
  // A handle exists only after the manager has accepted this open.
  auto answer = connection_->call(Json{{"op", "open"}, {"name", name}, {"access", access}});
  if (!answer) return std::move(answer).failure();
  return ServiceHandle(connection_, std::string(name), access);
}

ScResult<Account> ServiceManagerHandle::local_service_account() const {
  auto answer = connection_->call(Json{{"op", "local_service_account"}});
  if (!answer) return std::move(answer).failure();
  const auto uid = scm::member_u32(*answer, "uid");
  const auto gid = scm::member_u32(*answer, "gid");
  // An answer lacking uid or gid is treated as a failed exchange, with kErrorServerUnavailable.
  if (!uid || !gid) return fail(SystemError{kErrorServerUnavailable});
  return Account{*uid, *gid};
}

ServiceHandle::ServiceHandle(std::shared_ptr<ServiceManagerHandle::Connection> connection,
                             std::string name, std::uint32_t access)
    : connection_(std::move(connection)), name_(std::move(name)), access_(access) {}

ScResult<void> ServiceHandle::change_config(const ServiceConfig& config) const {
  Json request = service_request("change_config", name_, access_);
  request["config"] = scm::config_to_json(config);
  return done(connection_->call(request));
}

ScResult<void> ServiceHandle::set_binary_path(std::string_view binary_path) const {
  Json request = service_request("set_binary_path", name_, access_);
  request["binary_path"] = binary_path;
  return done(connection_->call(request));
}

ScResult<ServiceConfig> ServiceHandle::query_config() const {
  auto answer = connection_->call(service_request("query_config", name_, access_));
  if (!answer) return std::move(answer).failure();
  const auto it = answer->find("config");
  // A missing or unreadable "config" is reported as kErrorServerUnavailable, like any malformed
  // answer.
  auto config = it == answer->end() ? std::nullopt : scm::config_from_json(*it);
  if (!config) return fail(SystemError{kErrorServerUnavailable});
  return std::move(*config);
}

ScResult<void> ServiceHandle::set_description(std::string_view description) const {
  Json request = service_request("set_description", name_, access_);
  request["description"] = description;
  return done(connection_->call(request));
}

ScResult<std::string> ServiceHandle::query_description() const {
  auto answer = connection_->call(service_request("query_description", name_, access_));
  if (!answer) return std::move(answer).failure();
  // The description must be present as a string, even when it is empty.
  auto description = scm::member_text(*answer, "description");
  if (!description) return fail(SystemError{kErrorServerUnavailable});
  return std::move(*description);
}

ScResult<void> ServiceHandle::set_failure_actions(const FailureActions& actions) const {
  Json request = service_request("set_failure_actions", name_, access_);
  request["failure_actions"] = scm::failure_actions_to_json(actions);
  return done(connection_->call(request));
}

ScResult<FailureActions> ServiceHandle::query_failure_actions() const {
  auto answer = connection_->call(service_request("query_failure_actions", name_, access_));
  if (!answer) return std::move(answer).failure();
  const auto it = answer->find("failure_actions");
  // A missing or unreadable "failure_actions" is reported as kErrorServerUnavailable.
  auto actions = it == answer->end() ? std::nullopt : scm::failure_actions_from_json(*it);
  if (!actions) return fail(SystemError{kErrorServerUnavailable});
  return std::move(*actions);
}

ScResult<void> ServiceHandle::set_failure_actions_on_non_crash(bool on) const {
  Json request = service_request("set_non_crash", name_, access_);
  request["on"] = on;
  return done(connection_->call(request));
}

ScResult<bool> ServiceHandle::query_failure_actions_on_non_crash() const {
  auto answer = connection_->call(service_request("query_non_crash", name_, access_));
  if (!answer) return std::move(answer).failure();
  // The answer must carry "on" as a boolean.
  const auto on = scm::member_bool(*answer, "on");
  if (!on) return fail(SystemError{kErrorServerUnavailable});
  return *on;
}

ScResult<void> ServiceHandle::set_security(std::string_view sddl) const {
  Json request = service_request("set_security", name_, access_);
  request["sddl"] = sddl;
  return done(connection_->call(request));
}

ScResult<std::string> ServiceHandle::query_security() const {
  auto answer = connection_->call(service_request("query_security", name_, access_));
  if (!answer) return std::move(answer).failure();
  // The manager's answer must carry the access list's text as "sddl".
  auto sddl = scm::member_text(*answer, "sddl");
  if (!sddl) return fail(SystemError{kErrorServerUnavailable});
  return std::move(*sddl);
}

ScResult<void> ServiceHandle::start(const std::vector<std::string>& arguments) const {
  Json request = service_request("start", name_, access_);
  // The arguments are sent as a JSON array of strings.
  request["args"] = arguments;
  return done(connection_->call(request));
}

ScResult<ServiceStatus> ServiceHandle::control(std::uint32_t control) const {
  Json request = service_request("control", name_, access_);
  request["control"] = control;
  // A successful control answers with the service's status under "status".
  auto answer = connection_->call(request);
  if (!answer) return std::move(answer).failure();
  const auto it = answer->find("status");
  const auto status = it == answer->end() ? std::nullopt : scm::status_from_json(*it);
  if (!status) return fail(SystemError{kErrorServerUnavailable});
  return *status;
}

ScResult<ServiceStatus> ServiceHandle::query_status() const {
  auto answer = connection_->call(service_request("query_status", name_, access_));
  if (!answer) return std::move(answer).failure();
  const auto it = answer->find("status");
  const auto status = it == answer->end() ? std::nullopt : scm::status_from_json(*it);
  if (!status) return fail(SystemError{kErrorServerUnavailable});
  return *status;
}

ScResult<ServiceStatusProcess> ServiceHandle::query_status_process() const {
  auto answer = connection_->call(service_request("query_status_process", name_, access_));
  if (!answer) return std::move(answer).failure();
  const auto it = answer->find("status");
  const auto status = it == answer->end() ? std::nullopt : scm::status_from_json(*it);
  // Both the status and the process number must be present, or the whole answer is rejected.
  const auto process_id = scm::member_u32(*answer, "process_id");
  if (!status || !process_id) return fail(SystemError{kErrorServerUnavailable});
  return ServiceStatusProcess{*status, *process_id};
}

ScResult<void> ServiceHandle::remove() const {
  // Only a success or failure code is returned; the answer's body is not read.
  return done(connection_->call(service_request("remove", name_, access_)));
}

}  // namespace wendrel::platform
