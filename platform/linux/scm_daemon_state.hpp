// The service manager daemon's own state: its connections, the services and their processes,
// and the daemon that ties them together. Shared by the daemon's source files only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/linux/scm_accounts.hpp"
#include "platform/linux/scm_daemon.hpp"
#include "platform/linux/scm_descriptor.hpp"
#include "platform/linux/scm_line_socket.hpp"
#include "platform/linux/scm_store.hpp"
#include "support/json.hpp"

namespace wendrel::platform::scm::scmd {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

constexpr std::size_t kMaxClients = 1024;
constexpr std::size_t kMaxPendingControls = 16;
constexpr std::size_t kMaxStartArguments = 256;
constexpr std::size_t kMaxStartArgumentBytes = 32768;  // as JSON
constexpr std::size_t kMaxFailureActions = 64;
// Texts of a registration, bounded so that every answer stays well below the line bound.
constexpr std::size_t kMaxShortText = 256;  // display name, account
constexpr std::size_t kMaxLongText = 8192;  // command line, description, descriptor
constexpr std::uint32_t kNeverReset = 0xFFFFFFFF;
// The most chunks read from an ended service's channel: far more than its socket can hold.
constexpr std::size_t kMaxDrainChunks = 64;
constexpr std::uint32_t kStartWaitHint = 2000;
// After the shutdown's own bound and a last SIGKILL, how long the manager still waits for ends.
constexpr std::chrono::seconds kLastWait{5};

const std::shared_ptr<spdlog::logger>& logger();
std::string errno_text(int code);

// What a connection was granted on one service, at the service's generation.
struct Grant {
  std::uint64_t generation = 0;
  std::uint32_t access = 0;
};

struct Client {
  std::uint64_t id = 0;
  LineSocket socket;
  Caller caller;
  bool opened = false;
  std::uint32_t manager_access = 0;
  std::map<std::string, Grant> grants;   // by folded service name
  bool waiting = false;                  // a start or control answer is outstanding
  bool closed = false;                   // no more requests; dropped once answered
  std::optional<std::string> held_line;  // a request read while an answer was outstanding
};

struct PendingControl {
  std::uint64_t id = 0;
  std::uint64_t client = 0;  // 0: the manager's own (shutdown)
  std::uint32_t control = 0;
  TimePoint deadline{};
};

// One process of a service.
struct Run {
  pid_t pid = -1;
  LineSocket channel;
  std::vector<std::string> args;
  bool connected = false;         // the dispatcher has connected
  bool reported = false;          // a status report has arrived
  bool reported_stopped = false;  // it reported STOPPED
  bool stop_requested = false;    // a stop or shutdown was sent: its end is no failure
  bool killed = false;            // killed because it did not report in time
  TimePoint start_deadline{};
  std::uint64_t start_waiter = 0;  // the client waiting for the start's answer; 0: none
  std::vector<PendingControl> controls;
  std::uint64_t next_control = 1;
  std::optional<TimePoint> kill_at;  // its end is forced then
};

struct QueuedStart {
  std::uint64_t client = 0;
  std::vector<std::string> args;
};

struct Service {
  ServiceRecord record;
  std::uint64_t generation = 0;
  std::vector<AccessEntry> access;
  ServiceStatus status;
  std::optional<Run> run;
  // A start that waits for the previous process, which reported STOPPED, to end.
  std::optional<QueuedStart> queued_start;
  std::uint32_t failures = 0;
  std::optional<TimePoint> last_failure;
  std::optional<TimePoint> restart_at;
};

// The answer {"code": code}, and a successful one with the service's status.
Json code_answer(std::uint32_t code);
Json status_answer(const ServiceStatus& status);
// The status of a service without a process.
ServiceStatus stopped_status(std::uint32_t exit_code);
// The access list of a record (its stored one, else the default).
std::vector<AccessEntry> access_of(const ServiceRecord& record);
// Kills a service's process with everything in its process group.
void kill_process(pid_t pid);

// The manager: the store's services, the connected programs, and one poll loop over the
// socket, the programs' connections, the services' control channels and the signals.
class Daemon {
 public:
  explicit Daemon(DaemonOptions options) : options_(std::move(options)), store_(options_.root) {}
  ~Daemon();

  int run();

 private:
  bool set_up();
  bool open_socket();
  // Serves until the shutdown has ended; false when polling failed.
  bool loop();

  // Clients.
  void accept_clients();
  std::size_t connections_of(std::uint32_t uid) const;
  void read_client(Client& client);
  void serve_held_requests();
  void serve_line(Client& client, const std::string& line);
  std::optional<Json> serve(Client& client, const Json& request);
  void answer(std::uint64_t client_id, const Json& value);

  // Requests.
  std::optional<Json> open_manager(Client& client, const Json& request);
  Json create_service(Client& client, const Json& request);
  Json open_service(Client& client, const Json& request);
  std::optional<Json> service_request(Client& client, const Json& request, const std::string& op);
  std::optional<Json> start_request(Client& client, Service& service, const Json& request);
  std::optional<Json> control_request(Client& client, Service& service, std::uint32_t control);
  Json remove_request(Service& service);

  // Services.
  Service* find(const std::string& name);
  std::uint32_t save(Service& service);
  std::uint32_t start(Service& service, std::vector<std::string> args, std::uint64_t waiter);
  std::vector<std::string> environment_for(const UnixAccount& account) const;
  void read_channel(Service& service, bool to_end = false);
  void channel_line(Service& service, const std::string& line);
  void reported_stopped(Service& service);
  void channel_closed(Service& service);
  void settle_controls(Run& run, const ServiceStatus& status);
  void reap();
  void process_ended(const std::string& key, int wait_status);
  void count_failure(Service& service);
  void orphan_process(Service& service);
  void retire(Service& service);
  void delete_service(const std::string& key);
  void finish_deletions();
  void fire_timers();
  std::optional<TimePoint> next_deadline() const;
  void begin_shutdown();

  DaemonOptions options_;
  ServiceStore store_;
  UnixAccount service_account_;
  UnixAccount root_account_;
  int output_fd_ = -1;
  int listen_fd_ = -1;
  int signal_fd_ = -1;
  std::map<std::uint64_t, Client> clients_;
  std::map<std::string, Service> services_;  // by folded name
  std::map<pid_t, TimePoint> orphans_;       // ended services' processes still alive; kill time
  std::vector<std::string> doomed_;          // services to delete once the current event is done
  std::uint64_t next_client_ = 1;
  std::uint64_t next_generation_ = 1;
  bool shutting_down_ = false;
  TimePoint shutdown_deadline_{};
  bool killed_all_ = false;
};

}  // namespace wendrel::platform::scm::scmd
