// The service manager: its building blocks (command lines, access lists, records, messages), and
// the daemon with real service processes.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/identity.hpp"
#include "platform/linux/scm_command_line.hpp"
#include "platform/linux/scm_daemon.hpp"
#include "platform/linux/scm_descriptor.hpp"
#include "platform/linux/scm_protocol.hpp"
#include "platform/linux/scm_store.hpp"
#include "platform/service_manager.hpp"
#include "tests/platform/temp_dir.hpp"
#include "tests/testing/scoped_env.hpp"
#include "tests/testing/service_account.hpp"

// environ is handed to posix_spawn so that the daemon starts with this process's environment,
// including the socket variable SetUp places there.
extern char** environ;

namespace wendrel::platform {
namespace {

using namespace std::chrono_literals;
using wendrel::testing::TempDir;

// The descriptor the installer gives the agent's service.
constexpr std::string_view kInstallSddl =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWRPWPLOCRRC;;;IU)"
    "(A;;CCLCSWLOCRRC;;;SU)";

// The uid, and the gid of the same number, of an ordinary user that is neither root nor the
// service account; child processes switch to it.
constexpr std::uint32_t kNobody = 65534;
// These two numbers must match the control codes the test service's handler switches on.
constexpr std::uint32_t kControlFail = 129;   // the test service stops itself with its exit code
constexpr std::uint32_t kControlCrash = 200;  // the test service aborts

// Waits (bounded) until `condition` holds.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 30s) {
  // Polls every 10 ms until the deadline. The last check after the loop gives a condition that
  // turned true during the final sleep one more chance.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  // The file's whole text is split on newlines; getline also returns a last line that has no
  // newline after it.
  std::istringstream in(wendrel::testing::read_text(path));
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::size_t count_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& line : lines)
    n += line.starts_with(prefix) ? 1u : 0u;
  return n;
}

// A connection to the manager's socket, or -1.
int connect_to(const std::string& socket) {
  // If socket() fails, fd stays -1, which skips the connect and is returned as is.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the request lines on a connection of their own and reads an answer line for each; stops
// early when the manager closes the connection or does not answer within `limit`.
std::vector<std::string> ask(const std::string& socket, const std::vector<std::string>& requests,
                             std::chrono::seconds limit = 10s) {
  std::vector<std::string> answers;
  const int fd = connect_to(socket);
  if (fd < 0) return answers;
  // SO_RCVTIMEO bounds each blocking read on the connection. A manager that never answers then
  // makes read_line fail, so the loop ends instead of hanging the test.
  const timeval timeout{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // One buffer serves all the requests because it keeps any bytes read past one answer line for
  // the next read_line.
  scm::LineBuffer buffer;
  for (const auto& request : requests) {
    if (!scm::send_all(fd, request + "\n")) break;
    auto answer = scm::read_line(fd, buffer);
    if (!answer) break;
    answers.push_back(std::move(*answer));
  }
  ::close(fd);
  return answers;
}

// ---- Building blocks ----------------------------------------------------------------------------

TEST(ScmCommandLine, SplitsLikeWindows) {
  // Worked case: the text /p a\\\"b c\\"d e" f\g splits as follows. Three backslashes before a
  // quote give one backslash and a literal quote (a\"b). Two before a quote give one backslash,
  // and the quote then opens a quoted part (c\d e). A backslash not before a quote stays (f\g).
  // Inside quotes a doubled quote gives one literal quote, and "" alone is an empty word. In the
  // first word backslashes stay literal, so a quoted program path may end in a backslash.
  struct Case {
    std::string_view line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"\"/opt/Wendrel/wendrel\" service", {"/opt/Wendrel/wendrel", "service"}},
      {"\"/opt/My Programs/w\" service", {"/opt/My Programs/w", "service"}},
      {"/usr/bin/prog a  b\tc", {"/usr/bin/prog", "a", "b", "c"}},
      {"  /p \"two words\" x\"y z\"", {"/p", "two words", "xy z"}},
      {"/p a\\\\\\\"b c\\\\\"d e\" f\\g", {"/p", "a\\\"b", "c\\d e", "f\\g"}},
      {"/p \"say \"\"hi\"\"\" \"\"", {"/p", "say \"hi\"", ""}},
      {"\"C:\\dir\\\" x", {"C:\\dir\\", "x"}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scm::split_command_line(c.line), c.words) << c.line;
  }
}

TEST(ScmDescriptor, InstallDescriptorGrantsWhatItSays) {
  const auto entries = scm::parse_descriptor(kInstallSddl);
  ASSERT_TRUE(entries);
  // The true flag marks the caller as the service account. Here it gets the ordinary user's query
  // rights but neither start nor stop.
  const scm::Caller root{0, false};
  const scm::Caller user{1000, false};
  const scm::Caller service{1, true};
  EXPECT_EQ(scm::granted_rights(*entries, root), kServiceAllAccess);
  EXPECT_EQ(scm::granted_rights(*entries, user),
            kServiceQueryConfig | kServiceQueryStatus | kServiceEnumerateDependents |
                kServiceStart | kServiceStop | kServiceInterrogate | kServiceUserDefinedControl |
                kServiceReadControl);
  EXPECT_EQ(scm::granted_rights(*entries, service),
            kServiceQueryConfig | kServiceQueryStatus | kServiceEnumerateDependents |
                kServiceInterrogate | kServiceUserDefinedControl | kServiceReadControl);
}

TEST(ScmDescriptor, EntriesApplyInOrderAndRootKeepsTheAccessList) {
  const scm::Caller user{1000, false};
  const scm::Caller root{0, false};
  // A deny before an allow takes the right away; after it, it comes too late.
  auto deny_first = scm::parse_descriptor("D:(D;;RP;;;WD)(A;;RPWPLC;;;IU)");
  ASSERT_TRUE(deny_first);
  // RP is the start right here. Denied before the allow it is gone, leaving stop and query status;
  // denied after the allow it comes too late and start stays.
  EXPECT_EQ(scm::granted_rights(*deny_first, user), kServiceStop | kServiceQueryStatus);
  auto allow_first = scm::parse_descriptor("D:(A;;RPWPLC;;;IU)(D;;RP;;;WD)");
  ASSERT_TRUE(allow_first);
  EXPECT_EQ(scm::granted_rights(*allow_first, user),
            kServiceStart | kServiceStop | kServiceQueryStatus);
  // Generic rights map to service rights; an empty list still lets root repair it.
  auto generic = scm::parse_descriptor("D:P(A;;GR;;;S-1-5-4)(A;;0x10;;;BU)");
  ASSERT_TRUE(generic);
  EXPECT_EQ(scm::granted_rights(*generic, user), kServiceReadControl | kServiceQueryConfig |
                                                     kServiceQueryStatus | kServiceInterrogate |
                                                     kServiceEnumerateDependents | kServiceStart);
  auto empty = scm::parse_descriptor("D:");
  ASSERT_TRUE(empty);
  EXPECT_EQ(scm::granted_rights(*empty, user), 0u);
  // With no entries an ordinary user gets nothing, but root still gets read-control and write-DAC,
  // so root can read and replace an empty list.
  EXPECT_EQ(scm::granted_rights(*empty, root), kServiceReadControl | kServiceWriteDac);
}

TEST(ScmDescriptor, RefusesWhatDoesNotRead) {
  // Each string breaks one rule of the accepted form. Among them are the empty string, an owner
  // part before the list, an unknown trustee, right or entry type, a missing or extra field, an
  // object GUID, flags, a partial right or bad hex, and a trailing space.
  const std::string_view bad[] = {
      "",
      "O:BAD:(A;;RP;;;SY)",
      "D:(A;;RP;;;XX)",
      "D:(A;;QQ;;;SY)",
      "D:(X;;RP;;;SY)",
      "D:(A;;RP;;;SY",
      "D:(A;;RP;;SY)",
      "D:(A;;RP;;;;SY)",
      "D:(A;;RP;guid;;SY)",
      "D:(A;ZZ;RP;;;SY)",
      "D:(A;;RPW;;;SY)",
      "D:(A;;0xZZ;;;SY)",
      "D:(A;;RP;;;SY) ",
  };
  for (const auto text : bad) {
    EXPECT_FALSE(scm::parse_descriptor(text)) << text;
  }
}

TEST(ScmStore, RecordTextRoundTripsAndNamesFoldCase) {
  scm::ServiceRecord record;
  record.name = "Wendrel";
  record.config.start_type = kServiceAutoStart;
  record.config.binary_path = "\"/opt/Wendrel/wendrel\" service";
  record.config.account = "NT AUTHORITY\\LocalService";
  record.config.display_name = "Wendrel agent";
  record.description = "tunnels ✓";
  record.failure_actions = {86400,
                            {{FailureActionType::Restart, 5000}, {FailureActionType::None, 0}}};
  record.failure_actions_on_non_crash = true;
  record.security = std::string(kInstallSddl);
  // record_text can fail, so its result is checked. Parsing it back must give an equal record,
  // including the non-ASCII description, the failure actions and the descriptor.
  const auto text = scm::record_text(record);
  ASSERT_TRUE(text);
  EXPECT_EQ(scm::record_from_text(*text), record);
  // An object holding only a name is refused, so a record's other fields must be present for it to
  // load.
  EXPECT_FALSE(scm::record_from_text("{\"name\":\"x\"}"));

  EXPECT_EQ(scm::fold_name("WenDrel"), "wendrel");
  // Names that are empty or hold a slash, backslash or tab are refused, as is a 257-character
  // name, while spaces, hyphens and dots are allowed.
  for (const auto name : {"", "a/b", "a\\b", "tab\there"}) {
    EXPECT_FALSE(scm::valid_service_name(name)) << name;
  }
  EXPECT_FALSE(scm::valid_service_name(std::string(257, 'a')));
  EXPECT_TRUE(scm::valid_service_name("Wendrel agent-2.0"));
}

TEST(ScmStore, SavesAtomicallyAndSkipsWhatDoesNotRead) {
  TempDir dir;
  const scm::ServiceStore store(dir / "store");
  ASSERT_TRUE(store.prepare());
  // prepare creates the store folder with mode 0700, so only its owner can list or write the
  // records.
  EXPECT_EQ(wendrel::testing::owner_of(dir / "store").mode, 0700u);
  scm::ServiceRecord record;
  record.name = "Alpha";
  record.config.binary_path = "/bin/true";
  record.config.display_name = "Alpha";
  ASSERT_TRUE(store.save(record));
  // A record that does not parse is skipped with one warning instead of failing the whole load. A
  // leftover .tmp file from an unfinished save is deleted and adds no warning, which is why one
  // record and one warning are expected.
  wendrel::testing::write_text(dir / "store" / "broken.json", "{\"name\":");
  wendrel::testing::write_text(dir / "store" / "beta.json.tmp", "left over");
  std::vector<std::string> warnings;
  auto loaded = store.load(warnings);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->front(), record);
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "store" / "beta.json.tmp"));
  // erase folds the name first, so "ALPHA" removes the file that save wrote as alpha.json.
  ASSERT_TRUE(store.erase("ALPHA"));
  EXPECT_FALSE(std::filesystem::exists(dir / "store" / "alpha.json"));
}

TEST(ScmProtocol, RefusesOverLongLines) {
  scm::LineBuffer buffer;
  const std::string chunk(4096, 'x');
  bool accepted = true;
  // Appends 4096-byte chunks with no newline until append refuses. The bound lets the total run
  // one chunk past kMaxLine, so if append still accepted at that point the test fails.
  for (std::size_t sent = 0; accepted && sent <= scm::kMaxLine + chunk.size(); sent += chunk.size())
    accepted = buffer.append(chunk.data(), chunk.size());
  EXPECT_FALSE(accepted);

  scm::LineBuffer lines;
  // next_line returns only complete lines. "d" has no newline after it and stays in the buffer, so
  // the third call gives nullopt.
  ASSERT_TRUE(lines.append("a\nbc\nd", 6));
  EXPECT_EQ(lines.next_line(), "a");
  EXPECT_EQ(lines.next_line(), "bc");
  EXPECT_EQ(lines.next_line(), std::nullopt);
}

TEST(ScmErrors, DisplayLikeTheSystem) {
  // message gives the system text for a code, and display adds " (os error N)" after it.
  EXPECT_EQ(SystemError{5}.display(), "Access is denied. (os error 5)");
  EXPECT_EQ(SystemError{1060}.message(),
            "The specified service does not exist as an installed service.");
  EXPECT_EQ(SystemError{1062}.message(), "The service has not been started.");
  EXPECT_EQ(SystemError{1056}.message(), "An instance of the service is already running.");
  EXPECT_EQ(SystemError{1073}.message(), "The specified service already exists.");
  EXPECT_EQ(SystemError{1063}.message(),
            "The service process could not connect to the service controller.");
  EXPECT_EQ(SystemError{1722}.message(), "The RPC server is unavailable.");
}

TEST(ScmDispatcher, WithoutTheManagerFails) {
  // With the channel variable unset, this process was not started by the manager. So dispatching
  // fails with the connect error before the service main ever runs, and registering a handler
  // outside a dispatched service fails with its own code.
  ASSERT_EQ(std::getenv(std::string(scm::kChannelVariable).c_str()), nullptr);
  bool ran = false;
  auto result = run_service_dispatcher("ScmTest", [&](std::vector<std::string>) { ran = true; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, kErrorFailedServiceControllerConnect);
  EXPECT_FALSE(ran);
  auto handler = register_service_control_handler("ScmTest", [](std::uint32_t) { return 0u; });
  ASSERT_FALSE(handler);
  EXPECT_EQ(handler.error().code, kErrorServiceNotInExe);
}

// ---- The daemon ---------------------------------------------------------------------------------

// A wendrel-scmd child process on a store and socket of its own, whose services run the test
// service. The daemon's service account is the test process's own, made by the daemon and removed
// after the test, so that "nobody" is an ordinary user.
class ScmDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service manager runs services as root";
    // The test folder is opened to 0755 and the markers folder to 0777 because services running
    // under the non-root service account must reach and write their marker files there.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    std::filesystem::create_directory(dir_ / "markers");
    ASSERT_EQ(::chmod((dir_ / "markers").c_str(), 0777), 0);
    socket_ = (dir_ / "scm.sock").string();
    // Puts the socket path in the environment the daemon is spawned with; the ScopedEnv member
    // restores the variable when the fixture is destroyed.
    socket_env_.emplace(std::string(kServiceManagerSocketVariable), socket_);
  }

  void TearDown() override {
    // SIGTERM comes first so the daemon can stop its services. If it has not ended by the end of
    // the wait, SIGKILL and a blocking waitpid reap it. On any failure both logs are printed to
    // help diagnose it.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!wait_daemon_exit()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (HasFailure()) {
      std::cerr << "--- daemon log ---\n" << wendrel::testing::read_text(dir_ / "scmd.log");
      std::cerr << "--- services' log ---\n" << wendrel::testing::read_text(dir_ / "services.log");
    }
  }

  // Starts the daemon with `user` as its service account.
  void spawn_daemon(const std::string& user, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{WENDREL_SCMD_PATH,
                                  "--root",
                                  (dir_ / "store").string(),
                                  "--socket",
                                  socket_,
                                  "--service-user",
                                  user,
                                  "--service-log",
                                  (dir_ / "services.log").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The daemon's stderr goes to scmd.log, whose text tests search for its startup errors and
    // TearDown prints on failure.
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "scmd.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    // A descriptor the daemon inherits from whoever started it (a root-only file), which no
    // service may get.
    posix_spawn_file_actions_addopen(&actions, kInheritedDescriptor, (dir_ / "inherited").c_str(),
                                     O_RDONLY | O_CREAT, 0600);
    // The program path serves both as the file to run and as argv[0].
    ASSERT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // Starts the daemon and waits until it answers.
  void start_daemon(std::vector<std::string> extra = {}) {
    spawn_daemon(account_.name(), std::move(extra));
    bool ended = false;
    // Waits until the daemon has ended or open no longer fails with server-unavailable; any other
    // answer, even an error, shows the daemon is listening.
    ASSERT_TRUE(eventually([&] {
      ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      auto manager = ServiceManagerHandle::open(kScManagerConnect);
      return ended || manager || manager.error().code != kErrorServerUnavailable;
    })) << "the daemon does not answer";
    // A daemon that ended has already been reaped by waitpid, so pid_ is cleared to keep TearDown
    // from signalling it.
    if (ended) pid_ = -1;
    ASSERT_FALSE(ended) << "the daemon ended: " << wendrel::testing::read_text(dir_ / "scmd.log");
  }

  // Sends SIGTERM and waits for the daemon's end; its exit status.
  int stop_daemon() {
    ::kill(pid_, SIGTERM);
    EXPECT_TRUE(wait_daemon_exit()) << "the daemon did not end";
    pid_ = -1;
    return exit_status_;
  }

  bool wait_daemon_exit() {
    return eventually([&] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
      // A death by signal is reported as 128 plus the signal number, so a daemon killed by SIGKILL
      // would give 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    });
  }

  // The default access, connect plus create-service, is what the root-run daemon tests need to
  // create services.
  ServiceManagerHandle manager(std::uint32_t access = kScManagerConnect | kScManagerCreateService) {
    auto opened = ServiceManagerHandle::open(access);
    EXPECT_TRUE(opened) << opened.error().display();
    return std::move(opened).value();
  }

  std::filesystem::path marker(const std::string& name) const { return dir_ / "markers" / name; }

  // Runs `work` in a child process as `uid` (with the group of the same number) and returns the
  // numbers it put, in order.
  static std::vector<std::uint32_t> run_as(
      std::uint32_t uid,
      const std::function<void(const std::function<void(std::uint32_t)>& put)>& work) {
    std::vector<std::uint32_t> numbers;
    int pipe_fds[2];
    // Each number is written as 4 raw bytes. The parent reads until end of file, which comes only
    // once every write end is closed. That is why the parent closes its own copy of the write end
    // before reading.
    EXPECT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      // Supplementary groups are dropped and the gid set before the uid, because after setuid to a
      // non-root uid the process could no longer change its groups.
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
      work([&](std::uint32_t number) { (void)!::write(pipe_fds[1], &number, sizeof number); });
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::uint32_t number = 0;
    while (::read(pipe_fds[0], &number, sizeof number) == static_cast<ssize_t>(sizeof number))
      numbers.push_back(number);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return numbers;
  }

  // The test service's command line with its marker file and options.
  ServiceConfig test_service(const std::string& name, const std::string& options = "") const {
    ServiceConfig config;
    // The program path is quoted so a build folder with spaces stays one word. Each service gets a
    // marker file of its own, so its starts and stops can be counted apart.
    config.binary_path =
        "\"" + std::string(WENDREL_TEST_SERVICE_PATH) + "\" --marker " + marker(name).string();
    if (!options.empty()) config.binary_path += " " + options;
    // LocalSystem runs the service as root, which the marker's uid=0 confirms.
    config.account = "LocalSystem";
    return config;
  }

  ServiceHandle create(const std::string& name, const ServiceConfig& config) {
    auto created = manager().create_service(name, config, kServiceAllAccess);
    EXPECT_TRUE(created) << created.error().display();
    return std::move(created).value();
  }

  // A failed query counts as not being in the state, so this can be polled inside eventually.
  static bool has_state(const ServiceHandle& service, std::uint32_t state) {
    auto status = service.query_status();
    return status && status->current_state == state;
  }

  std::size_t starts(const std::string& name) const {
    return count_prefix(lines_of(marker(name)), "start ");
  }

  // Number of the root-only descriptor the daemon is spawned with; a service started with
  // --report-fd reports whether it is open in its own process.
  static constexpr int kInheritedDescriptor = 50;
  wendrel::testing::TestServiceAccount account_;
  TempDir dir_;
  std::string socket_;
  std::optional<wendrel::testing::ScopedEnv> socket_env_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

TEST_F(ScmDaemon, RegistersQueriesAndChangesServices) {
  start_daemon();
  auto service = create("Alpha", test_service("alpha"));

  auto config = service.query_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->binary_path, test_service("alpha").binary_path);
  // The default start type of a service created without one is demand start.
  EXPECT_EQ(config->display_name, "Alpha");  // no display name: the name
  EXPECT_EQ(config->start_type, kServiceDemandStart);

  ServiceConfig changed = test_service("alpha");
  changed.display_name = "Alpha service";
  changed.start_type = kServiceAutoStart;
  changed.account = "NT AUTHORITY\\LocalService";
  ASSERT_TRUE(service.change_config(changed));
  ASSERT_TRUE(service.set_binary_path("\"/opt/Alpha/alpha\" service"));
  changed.binary_path = "\"/opt/Alpha/alpha\" service";
  // The binary path was changed by its own call after change_config, so the stored config must
  // hold both changes.
  EXPECT_EQ(service.query_config().value(), changed);

  ASSERT_TRUE(service.set_description("Alpha does things"));
  const FailureActions actions{86400,
                               {{FailureActionType::Restart, 5000},
                                {FailureActionType::Restart, 30000},
                                {FailureActionType::Restart, 60000}}};
  ASSERT_TRUE(service.set_failure_actions(actions));
  ASSERT_TRUE(service.set_failure_actions_on_non_crash(true));
  // A service that was never given a descriptor reports the default one.
  EXPECT_EQ(service.query_security().value(), scm::kDefaultServiceDescriptor);
  ASSERT_TRUE(service.set_security(kInstallSddl));

  // Wrong input is refused with the system's numbers.
  struct Refusal {
    const char* what;
    ScResult<void> result;
    std::uint32_t code;
  };
  ServiceConfig bad_account = changed;
  bad_account.account = "CONTOSO\\alice";
  ServiceConfig bad_start = changed;
  bad_start.start_type = 0;
  // Each call runs while the array is built, in order, before any check. The later calls therefore
  // act on the service left unchanged by the earlier refused ones.
  const Refusal refusals[] = {
      {"descriptor", service.set_security("D:(A;;RP;;;NOBODY)"), kErrorInvalidSecurityDescriptor},
      {"account", service.change_config(bad_account), kErrorInvalidServiceAccount},
      {"start type", service.change_config(bad_start), kErrorInvalidParameter},
      {"empty path", service.set_binary_path(""), kErrorInvalidParameter},
  };
  for (const auto& refusal : refusals) {
    ASSERT_FALSE(refusal.result) << refusal.what;
    EXPECT_EQ(refusal.result.error().code, refusal.code) << refusal.what;
  }
  // Names compare without case, so "ALPHA" collides with Alpha.
  auto duplicate = manager().create_service("ALPHA", test_service("alpha"), kServiceAllAccess);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().code, kErrorServiceExists);
  auto unknown = manager().open_service("Nothing", kServiceQueryStatus);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, kErrorServiceDoesNotExist);
  auto bad_name = manager().create_service("a/b", test_service("x"), kServiceAllAccess);
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().code, kErrorInvalidName);

  // A new daemon on the same store knows everything (names compare without case).
  EXPECT_EQ(stop_daemon(), 0);
  // The second daemon reads the same store folder, and open_service finds "alpha" in lower case.
  start_daemon();
  auto reopened = manager().open_service("alpha", kServiceAllAccess);
  ASSERT_TRUE(reopened) << reopened.error().display();
  EXPECT_EQ(reopened->query_config().value(), changed);
  EXPECT_EQ(reopened->query_description().value(), "Alpha does things");
  EXPECT_EQ(reopened->query_failure_actions().value(), actions);
  EXPECT_TRUE(reopened->query_failure_actions_on_non_crash().value());
  EXPECT_EQ(reopened->query_security().value(), kInstallSddl);
}

TEST_F(ScmDaemon, StartsControlsAndStopsAService) {
  start_daemon();
  auto service = create("Beta", test_service("beta", "--exit-code 0"));
  auto pausable = create("Gamma", test_service("gamma", "--accept-pause"));

  // Stop on a service that has never run is refused as not active.
  auto not_running = service.control(kControlStop);
  ASSERT_FALSE(not_running);
  EXPECT_EQ(not_running.error().code, kErrorServiceNotActive);

  // start returns once the service has reported.
  ASSERT_TRUE(service.start({"one", "two"}));
  EXPECT_TRUE(has_state(service, kServiceRunning));
  // The arguments the service receives start with its own name, followed by those given to start:
  // args=Beta,one,two. service_uid is what service_account() returns inside the service, here the
  // daemon's service account, while uid=0 comes from LocalSystem.
  EXPECT_TRUE(lines_of(marker("beta"))
                  .front()
                  .starts_with(
                      "start uid=0 service_uid=" + std::to_string(account_.entry().value().pw_uid) +
                      " args=Beta,one,two pid="));
  // The status with the process names the service's own process, and no process once stopped.
  const std::string started = lines_of(marker("beta")).front();
  auto with_process = service.query_status_process();
  ASSERT_TRUE(with_process) << with_process.error().display();
  EXPECT_EQ(with_process->status.current_state, kServiceRunning);
  EXPECT_EQ("pid=" + std::to_string(with_process->process_id),
            started.substr(started.rfind("pid=")));
  auto again = service.start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, kErrorServiceAlreadyRunning);

  auto interrogated = service.control(kControlInterrogate);
  ASSERT_TRUE(interrogated) << interrogated.error().display();
  EXPECT_EQ(interrogated->current_state, kServiceRunning);
  // Beta was started without --accept-pause, so it accepts only stop and shutdown.
  EXPECT_EQ(interrogated->controls_accepted, kAcceptStop | kAcceptShutdown);
  // PAUSE: refused by the manager when the service does not take it, else the handler's answer.
  auto pause = service.control(kControlPause);
  ASSERT_FALSE(pause);
  EXPECT_EQ(pause.error().code, kErrorServiceCannotAcceptControl);
  ASSERT_TRUE(pausable.start());
  auto handler_pause = pausable.control(kControlPause);
  ASSERT_FALSE(handler_pause);
  EXPECT_EQ(handler_pause.error().code, kErrorCallNotImplemented);
  auto shutdown = service.control(kControlShutdown);  // only the manager sends shutdown
  ASSERT_FALSE(shutdown);
  EXPECT_EQ(shutdown.error().code, kErrorInvalidParameter);

  ASSERT_TRUE(service.control(kControlStop));
  ASSERT_TRUE(eventually([&] { return has_state(service, kServiceStopped); }));
  // The exit code reported at stop is the one from --exit-code 0.
  EXPECT_EQ(service.query_status()->win32_exit_code, 0u);
  // Once stopped, the status names no process, shown as process id 0.
  EXPECT_EQ(service.query_status_process()->process_id, 0u);
  auto stop_again = service.control(kControlStop);
  ASSERT_FALSE(stop_again);
  EXPECT_EQ(stop_again.error().code, kErrorServiceNotActive);

  // A start right after the stop waits for the old process and runs a new one.
  ASSERT_TRUE(service.start());
  EXPECT_TRUE(has_state(service, kServiceRunning));
  // Two start lines: the first run and the one right after the stop.
  EXPECT_EQ(starts("beta"), 2u);
  ASSERT_TRUE(service.control(kControlStop));
  // Both services are stopped before the test ends, apart from the daemon's own shutdown.
  ASSERT_TRUE(pausable.control(kControlStop));
}

TEST_F(ScmDaemon, RunsTheLocalServiceAccountAsTheServiceUser) {
  start_daemon();
  // The program is copied where the service account can reach it, whatever folder the build is
  // in.
  const auto program = dir_ / "scm_test_service";
  std::filesystem::copy_file(WENDREL_TEST_SERVICE_PATH, program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  ServiceConfig config = test_service("local");
  config.binary_path = "\"" + program.string() + "\" --marker " + marker("local").string() +
                       " --report-fd " + std::to_string(kInheritedDescriptor);
  // The account name still matches with a doubled backslash and in lower case. It maps to the
  // daemon's service account, so the process uid and service_uid below are equal.
  config.account = "nt authority\\\\localservice";  // doubled backslash, other case
  auto service = create("Local", config);
  ASSERT_TRUE(service.start());
  const auto lines = lines_of(marker("local"));
  // The start line, then the line written because of --report-fd.
  ASSERT_EQ(lines.size(), 2u);
  const std::string uid = std::to_string(account_.entry().value().pw_uid);
  EXPECT_TRUE(lines[0].starts_with("start uid=" + uid + " service_uid=" + uid + " args=Local "))
      << lines[0];
  // The daemon's own descriptors stay with the daemon.
  EXPECT_EQ(lines[1], "fd " + std::to_string(kInheritedDescriptor) + " closed");
  ASSERT_TRUE(service.control(kControlStop));
}

// Services run under an account of their own: the manager makes it when it is missing (a system
// account with its own group, no home, no login shell) and refuses an account shared with other
// programs, naming it, rather than start.
TEST_F(ScmDaemon, RunsServicesOnlyUnderAnAccountOfItsOwn) {
  // The account must not exist yet, so the daemon's first start has to create it.
  ASSERT_FALSE(account_.entry());
  start_daemon();
  const auto made = account_.entry();
  ASSERT_TRUE(made);
  // A system account: its uid lies in the range 100 to 999.
  EXPECT_GE(made->pw_uid, 100u);
  EXPECT_LT(made->pw_uid, 1000u);
  const struct group* own = ::getgrgid(made->pw_gid);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(std::string(own->gr_name), account_.name());
  EXPECT_EQ(std::string(made->pw_shell), "/usr/sbin/nologin");
  // The account names a home folder, but none is created.
  EXPECT_FALSE(std::filesystem::exists(made->pw_dir));
  EXPECT_EQ(stop_daemon(), 0);
  // Its next start finds it.
  start_daemon();
  EXPECT_EQ(account_.entry()->pw_uid, made->pw_uid);
  EXPECT_EQ(stop_daemon(), 0);

  // With an account shared with other programs the daemon does not serve at all: it exits with 1
  // at startup and logs the account's name.
  for (const char* shared : {"nobody", "daemon", "root", "www-data"}) {
    SCOPED_TRACE(shared);
    spawn_daemon(shared);
    ASSERT_TRUE(wait_daemon_exit());
    // wait_daemon_exit has reaped the daemon, so pid_ is cleared before the next spawn.
    pid_ = -1;
    EXPECT_EQ(exit_status_, 1);
    const std::string log = wendrel::testing::read_text(dir_ / "scmd.log");
    EXPECT_NE(log.find("cannot have the service account; no service can run account=" +
                       std::string(shared) + " error=the account " + shared +
                       " is shared with other programs"),
              std::string::npos)
        << log;
  }
}

TEST_F(ScmDaemon, TellsEveryConnectionTheLocalServiceAccount) {
  start_daemon();
  const auto made = account_.entry();
  ASSERT_TRUE(made);
  const Account expected{made->pw_uid, made->pw_gid};

  // Root, with a handle that may only connect.
  auto account = manager(kScManagerConnect).local_service_account();
  // Root asks on a handle opened for connect only, which is enough for this request.
  ASSERT_TRUE(account) << account.error().display();
  EXPECT_EQ(*account, expected);

  // An ordinary user, and the service account itself, with the least handle they can open.
  for (const std::uint32_t uid : {kNobody, expected.uid}) {
    // The least handle is open(0), with no access bits. Each return of put ends the lambda, so a
    // failure puts one code while success puts three numbers.
    SCOPED_TRACE(uid);
    const auto answer = run_as(uid, [](const std::function<void(std::uint32_t)>& put) {
      auto opened = ServiceManagerHandle::open(0);
      if (!opened) return put(opened.error().code);
      auto asked = opened->local_service_account();
      if (!asked) return put(asked.error().code);
      put(kNoError);
      put(asked->uid);
      put(asked->gid);
    });
    EXPECT_EQ(answer, (std::vector<std::uint32_t>{kNoError, expected.uid, expected.gid}));
  }

  // Only on an opened connection: before it the request is refused like every other.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_.c_str(), socket_.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // The request is sent before any open_manager on this connection.
  ASSERT_TRUE(scm::send_all(fd, "{\"op\":\"local_service_account\"}\n"));
  scm::LineBuffer buffer;
  // It is refused with the same code the daemon gives every request made before the manager is
  // opened.
  EXPECT_EQ(scm::read_line(fd, buffer), "{\"code\":6}");
  ::close(fd);
}

TEST_F(ScmDaemon, StartFailuresCarryTheSystemNumbers) {
  // A 1000 ms start timeout keeps the Silent case short, since that service never reports and
  // start gives up after the timeout.
  start_daemon({"--start-timeout-ms", "1000"});
  ServiceConfig missing;
  missing.binary_path = "\"/nonexistent/program\" service";
  ServiceConfig disabled = test_service("disabled");
  disabled.start_type = kServiceDisabled;
  struct Case {
    const char* name;
    ServiceConfig config;
    std::uint32_t code;
  };
  // A missing program, a disabled start type and a service that never reports; after each failed
  // start the service must end up stopped.
  const Case cases[] = {
      {"Missing", missing, kErrorFileNotFound},
      {"Disabled", disabled, kErrorServiceDisabled},
      {"Silent", test_service("silent", "--no-report"), kErrorServiceRequestTimeout},
  };
  for (const auto& c : cases) {
    auto service = create(c.name, c.config);
    auto started = service.start();
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().code, c.code) << c.name;
    EXPECT_TRUE(eventually([&] { return has_state(service, kServiceStopped); })) << c.name;
  }
}

TEST_F(ScmDaemon, RightsFollowTheDescriptorAndTheHandle) {
  start_daemon();
  auto installed = create("Installed", test_service("installed"));
  ASSERT_TRUE(installed.set_security(kInstallSddl));
  create("Plain", test_service("plain"));  // no descriptor: others may only query

  // A handle opened for querying cannot start, whoever holds it.
  auto query_only = manager().open_service("Installed", kServiceQueryStatus);
  // The handle only holds query status, so start is refused even though root holds it.
  ASSERT_TRUE(query_only);
  auto started = query_only->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, kErrorAccessDenied);

  // The same calls as an ordinary user and as the service account, each in a child process.
  struct Step {
    const char* what;
    std::function<std::uint32_t()> run;
  };
  // Turns a result into its error code, or kNoError on success, so every step yields one number.
  const auto code_of = [](const auto& result) { return result ? kNoError : result.error().code; };
  const std::vector<Step> steps{
      {"open manager to create",
       [&] {
         return code_of(ServiceManagerHandle::open(kScManagerConnect | kScManagerCreateService));
       }},
      {"open to start and stop",
       [&] {
         auto m = ServiceManagerHandle::open(kScManagerConnect);
         if (!m) return m.error().code;
         auto s = m->open_service("Installed", kServiceStart | kServiceStop | kServiceQueryStatus);
         if (!s) return s.error().code;
         if (auto r = s->start(); !r) return r.error().code;
         auto stopped = s->control(kControlStop);
         return code_of(stopped);
       }},
      {"open to delete",
       [&] {
         return code_of(ServiceManagerHandle::open(kScManagerConnect)
                            ->open_service("Installed", kServiceDelete));
       }},
      {"open to change",
       [&] {
         return code_of(ServiceManagerHandle::open(kScManagerConnect)
                            ->open_service("Installed", kServiceChangeConfig));
       }},
      {"query plain",
       [&] {
         return code_of(ServiceManagerHandle::open(kScManagerConnect)
                            ->open_service("Plain", kServiceQueryStatus | kServiceQueryConfig));
       }},
      {"start plain",
       [&] {
         return code_of(
             ServiceManagerHandle::open(kScManagerConnect)->open_service("Plain", kServiceStart));
       }},
  };
  // All steps run in one child, in the order listed, and put one code each. The second step starts
  // the service and then stops it.
  const auto run_steps_as = [&](std::uint32_t uid) {
    return run_as(uid, [&](const std::function<void(std::uint32_t)>& put) {
      for (const auto& step : steps)
        put(step.run());
    });
  };

  const std::vector<std::uint32_t> user_codes = run_steps_as(kNobody);
  // For the ordinary user, create is refused and start with stop is allowed by the install
  // descriptor. Delete and change are refused on Installed. Plain, with the default descriptor,
  // may be queried but not started.
  const std::vector<std::uint32_t> user_expected{kErrorAccessDenied, kNoError, kErrorAccessDenied,
                                                 kErrorAccessDenied, kNoError, kErrorAccessDenied};
  ASSERT_EQ(user_codes.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(user_codes[i], user_expected[i]) << "user: " << steps[i].what;
  // The ordinary user's start in the second step ran the service once.
  EXPECT_EQ(starts("installed"), 1u);

  const std::vector<std::uint32_t> service_codes =
      run_steps_as(account_.entry().value().pw_uid);  // the service account
  ASSERT_EQ(service_codes.size(), steps.size());
  // Only these two steps are checked for the service account: start and stop are refused, query is
  // allowed.
  EXPECT_EQ(service_codes[1], kErrorAccessDenied) << "the service account may not start it";
  EXPECT_EQ(service_codes[4], kNoError) << "the service account may query";
}

TEST_F(ScmDaemon, FailureActionsRestartAfterFailuresOnly) {
  start_daemon();
  // The first failure restarts after 0 ms and a second does nothing, so each later check tells
  // whether a failure was the first.
  const FailureActions restart_once{
      86400, {{FailureActionType::Restart, 0}, {FailureActionType::None, 0}}};

  // A crash restarts the service.
  auto crashing = create("Crashing", test_service("crashing"));
  ASSERT_TRUE(crashing.set_failure_actions(restart_once));
  ASSERT_TRUE(crashing.start());
  auto crash = crashing.control(kControlCrash);
  (void)crash;  // the handler never answers: it aborts
  // A second start line while running shows the crash was restarted.
  ASSERT_TRUE(
      eventually([&] { return starts("crashing") == 2 && has_state(crashing, kServiceRunning); }));

  // Stopping itself with an error counts when the flag is on.
  auto failing = create("Failing", test_service("failing", "--exit-code 1"));
  // Here the service stops itself with exit code 1, and with the non-crash flag on that counts as
  // a failure.
  ASSERT_TRUE(failing.set_failure_actions(restart_once));
  ASSERT_TRUE(failing.set_failure_actions_on_non_crash(true));
  ASSERT_TRUE(failing.start());
  ASSERT_TRUE(failing.control(kControlFail));
  ASSERT_TRUE(
      eventually([&] { return starts("failing") == 2 && has_state(failing, kServiceRunning); }));

  // Neither a stop by control (even with an error code), nor stopping itself without an error,
  // nor, with the flag off, stopping itself with one counts: the crash after them is the first
  // failure, whose action restarts. Had one of them counted, the crash would have been a later
  // failure, whose action does nothing.
  auto quiet = create("Quiet", test_service("quiet", "--exit-code 1"));
  ASSERT_TRUE(quiet.set_failure_actions(restart_once));
  ASSERT_TRUE(quiet.set_failure_actions_on_non_crash(true));
  const auto run_until_stopped = [&](std::uint32_t control) {
    ASSERT_TRUE(quiet.start());
    ASSERT_TRUE(quiet.control(control));
    ASSERT_TRUE(eventually([&] { return has_state(quiet, kServiceStopped); }));
  };
  // A stop by control counts as no failure even though the service reports exit code 1.
  run_until_stopped(kControlStop);
  EXPECT_EQ(quiet.query_status()->win32_exit_code, 1u);
  // Changing the binary path sets the exit code of the next run: stopping itself with 0 is no
  // failure.
  ASSERT_TRUE(quiet.set_binary_path(test_service("quiet", "--exit-code 0").binary_path));
  run_until_stopped(kControlFail);
  ASSERT_TRUE(quiet.set_binary_path(test_service("quiet", "--exit-code 1").binary_path));
  ASSERT_TRUE(quiet.set_failure_actions_on_non_crash(false));
  run_until_stopped(kControlFail);
  ASSERT_TRUE(quiet.start());
  (void)quiet.control(kControlCrash);
  // Worked count: three runs ended by stop or by stopping itself, then the run that crashes and
  // its restart give 5 start lines. The crash writes no stop line, so there are 3 stop lines.
  ASSERT_TRUE(
      eventually([&] { return starts("quiet") == 5 && has_state(quiet, kServiceRunning); }));
  EXPECT_EQ(count_prefix(lines_of(marker("quiet")), "stop "), 3u);

  for (const auto* service : {&crashing, &failing, &quiet})
    ASSERT_TRUE(service->control(kControlStop));
}

TEST_F(ScmDaemon, RemovedServiceGoesOnceStopped) {
  start_daemon();
  auto service = create("Delta", test_service("delta"));
  ASSERT_TRUE(service.start());
  // remove only marks a running service; it stays until it is stopped.
  ASSERT_TRUE(service.remove());

  // While marked, a second remove, a new open and a create under the same name are all refused
  // with the marked-for-delete code.
  auto second = service.remove();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, kErrorServiceMarkedForDelete);
  auto opened = manager().open_service("Delta", kServiceQueryStatus);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, kErrorServiceMarkedForDelete);
  auto recreated = manager().create_service("Delta", test_service("delta"), kServiceAllAccess);
  ASSERT_FALSE(recreated);
  EXPECT_EQ(recreated.error().code, kErrorServiceMarkedForDelete);
  EXPECT_TRUE(has_state(service, kServiceRunning));

  ASSERT_TRUE(service.control(kControlStop));
  // After the stop the service goes away, and polling waits until opening it reports that it does
  // not exist.
  ASSERT_TRUE(eventually([&] {
    auto gone = manager().open_service("Delta", kServiceQueryStatus);
    return !gone && gone.error().code == kErrorServiceDoesNotExist;
  }));
  // Its record file is deleted from the store as well.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "store" / "delta.json"));
  // The name is free again; the old handle does not reach the new service.
  auto fresh = manager().create_service("Delta", test_service("delta"), kServiceAllAccess);
  ASSERT_TRUE(fresh) << fresh.error().display();
  // The old handle still refers to the marked service, not to the new one of the same name.
  auto stale = service.query_status();
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, kErrorServiceMarkedForDelete);
  EXPECT_TRUE(fresh->query_status());
}

TEST_F(ScmDaemon, SigtermReachesTheHandlerAsShutdown) {
  start_daemon();
  auto service = create("Zeta", test_service("zeta", "--exit-code 0"));
  ASSERT_TRUE(service.set_failure_actions({86400, {{FailureActionType::Restart, 0}}}));
  ASSERT_TRUE(service.start());
  const std::string line = lines_of(marker("zeta")).front();
  // The pid starts 5 characters after the start of " pid=" in the first start line.
  const auto pid = static_cast<pid_t>(std::stol(line.substr(line.find(" pid=") + 5)));
  // SIGTERM is sent straight to the service process, not through the manager, and must reach the
  // handler as a shutdown control.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return has_state(service, kServiceStopped); }));
  EXPECT_EQ(lines_of(marker("zeta")).back(), "stop shutdown exit=0");
  // A service that stopped cleanly is no failure: it can be started again by hand.
  ASSERT_TRUE(service.start());
  // The failure actions would restart a failed service; only the start by hand ran it again, so
  // there are exactly two start lines.
  EXPECT_EQ(starts("zeta"), 2u);
  ASSERT_TRUE(service.control(kControlStop));
}

// The daemon's own side of the socket: requests answered in order even when they arrive
// together, lines that do not read answered with 87, nothing served before the manager is
// opened, and a line beyond the bound ending the connection.
TEST_F(ScmDaemon, AnswersRawRequestsInOrder) {
  start_daemon();
  const auto connect_raw = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_.c_str(), socket_.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  const int fd = connect_raw();
  // Four requests in one write. They are an open before open_manager, a line that is not JSON,
  // open_manager itself, and an open of an unknown name; the answers must come back in the same
  // order.
  const std::string requests =
      "{\"op\":\"open\",\"name\":\"x\",\"access\":4}\n"
      "not json\n"
      "{\"op\":\"open_manager\",\"access\":1}\n"
      "{\"op\":\"open\",\"name\":\"Nothing\",\"access\":4}\n";
  ASSERT_TRUE(scm::send_all(fd, requests));
  scm::LineBuffer buffer;
  std::vector<std::string> answers;
  for (int i = 0; i < 4; ++i)
    answers.push_back(scm::read_line(fd, buffer).value_or("(none)"));
  EXPECT_EQ(answers, (std::vector<std::string>{"{\"code\":6}", "{\"code\":87}", "{\"code\":0}",
                                               "{\"code\":1060}"}));
  ::close(fd);

  const int long_fd = connect_raw();
  (void)scm::send_all(long_fd, std::string(scm::kMaxLine + 10, 'x'));  // may be cut off
  // The over-long line ends the connection without an answer, so read_line returns nullopt.
  EXPECT_EQ(scm::read_line(long_fd, buffer), std::nullopt);
  ::close(long_fd);
}

// An account other than root holds only so many connections; further ones are closed at once,
// while root (and everyone else) is still served.
TEST_F(ScmDaemon, OneUserCannotTakeEveryConnection) {
  start_daemon();
  int results[2];
  int release[2];
  // results carries one served flag per connection from the child to the test; release holds the
  // child until the test closes its write end.
  ASSERT_EQ(::pipe2(results, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(results[0]);
    ::close(release[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(1);
    }
    // Each connection is opened and answered in turn and then held.
    std::vector<int> held;
    // The bound runs one past the limit, and that last connection is expected to be closed without
    // an answer.
    for (std::size_t i = 0; i <= scm::kMaxConnectionsPerUser; ++i) {
      const int fd = connect_to(socket_);
      scm::LineBuffer buffer;
      const bool served = fd >= 0 &&
                          scm::send_all(fd, "{\"op\":\"open_manager\",\"access\":1}\n") &&
                          scm::read_line(fd, buffer) == "{\"code\":0}";
      const std::uint32_t number = served ? 1 : 0;
      (void)!::write(results[1], &number, sizeof number);
      // Each connection is held, even a refused one, so none of the earlier ones closes and frees
      // a slot.
      held.push_back(fd);
    }
    ::close(results[1]);
    char byte = 0;
    (void)!::read(release[0], &byte, 1);  // holds them until the test is done
    ::_exit(0);
  }
  ::close(results[1]);
  ::close(release[0]);
  std::vector<std::uint32_t> served;
  std::uint32_t number = 0;
  // The read loop ends when the child closes its write end after its last connection.
  while (::read(results[0], &number, sizeof number) == static_cast<ssize_t>(sizeof number))
    served.push_back(number);
  ::close(results[0]);

  // kMaxConnectionsPerUser ones followed by a single 0.
  std::vector<std::uint32_t> expected(scm::kMaxConnectionsPerUser, 1);
  expected.push_back(0);
  EXPECT_EQ(served, expected);
  // Root is still served while the other user holds every connection it may have.
  EXPECT_EQ(ask(socket_, {"{\"op\":\"open_manager\",\"access\":3}"}),
            std::vector<std::string>{"{\"code\":0}"});

  ::close(release[1]);
  // The test has already closed release, which wakes the child; its exit closes all the
  // connections it held.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A process that shares an ended service's control channel and keeps writing to it does not hold
// the manager: the service's end is seen and requests are still answered.
TEST_F(ScmDaemon, WritesOnAnEndedServicesChannelDoNotHoldTheManager) {
  start_daemon();
  create("Flood", test_service("flood", "--flood-and-exit"));
  const std::string open_manager = "{\"op\":\"open_manager\",\"access\":1}";
  // Opening Flood on a fresh connection, followed by start or query_status built by request.
  const std::string open = "{\"op\":\"open\",\"name\":\"Flood\",\"access\":20}";
  const auto request = [](std::string_view op) {
    return "{\"op\":\"" + std::string(op) + "\",\"name\":\"Flood\",\"access\":20,\"args\":[]}";
  };
  // start must succeed; the service then leaves a child writing to its control channel and ends.
  ASSERT_EQ(ask(socket_, {open_manager, open, request("start")}),
            (std::vector<std::string>{"{\"code\":0}", "{\"code\":0}", "{\"code\":0}"}));
  // The writer competes with the manager for the processors: on a loaded machine an answer may
  // take long, but a manager held by the writer would never give one (it writes without end).
  bool answered = true;
  // Each attempt allows 60 s per answer, and all attempts together 120 s. The condition ends when
  // an ask gets fewer than three answers, meaning the manager stopped answering, or when the
  // status shows the service stopped; answered tells which.
  ASSERT_TRUE(eventually(
      [&] {
        const auto answers = ask(socket_, {open_manager, open, request("query_status")}, 60s);
        answered = answers.size() == 3;
        const auto status = answered ? scm::parse_object(answers[2]) : std::nullopt;
        const auto it = status ? status->find("status") : Json::const_iterator();
        return !answered ||
               (it != status->end() && scm::member_u32(*it, "state") == kServiceStopped);
      },
      120s));
  EXPECT_TRUE(answered) << "the manager no longer answers";
}

TEST_F(ScmDaemon, ShutdownStopsServicesAndAutoStartStartsThem) {
  start_daemon();
  ServiceConfig config = test_service("auto");
  config.start_type = kServiceAutoStart;
  auto service = create("Auto", config);
  ASSERT_TRUE(service.start());
  // Stopping the daemon sends shutdown to the running service, and the marker's last line shows
  // it.
  EXPECT_EQ(stop_daemon(), 0);
  EXPECT_EQ(lines_of(marker("auto")).back(), "stop shutdown exit=0");

  start_daemon();
  auto reopened = manager().open_service("Auto", kServiceQueryStatus | kServiceStop);
  ASSERT_TRUE(reopened);
  // The service is set to start automatically, so the new daemon starts it with no call from the
  // test.
  ASSERT_TRUE(eventually([&] { return has_state(*reopened, kServiceRunning); }));
  EXPECT_EQ(starts("auto"), 2u);
  EXPECT_EQ(stop_daemon(), 0);
  // Both daemon shutdowns reached the service as shutdown.
  EXPECT_EQ(count_prefix(lines_of(marker("auto")), "stop shutdown"), 2u);
}

TEST_F(ScmDaemon, ScQueryPrintsTheState) {
  start_daemon();
  auto service = create("Epsilon", test_service("epsilon"));
  ASSERT_TRUE(service.start());
  auto running = sc_query_output("Epsilon");
  ASSERT_TRUE(running) << running.error().display();
  EXPECT_NE(running->find("SERVICE_NAME: Epsilon"), std::string::npos) << *running;
  // The state line is matched exactly, spacing and number included.
  EXPECT_NE(running->find("        STATE              : 4  RUNNING\n"), std::string::npos)
      << *running;
  ASSERT_TRUE(service.control(kControlStop));

  auto unknown = sc_query_output("Nothing");
  ASSERT_TRUE(unknown);
  // For an unknown service the call still succeeds: the failure text, with its code and message,
  // is the output.
  EXPECT_EQ(*unknown,
            "[SC] OpenService FAILED 1060:\n\nThe specified service does not exist as an installed "
            "service.\n\n");
}

TEST_F(ScmDaemon, ManagerNotRunning) {
  // No daemon was started in this test, so nothing answers on the socket and open reports server
  // unavailable.
  auto opened = ServiceManagerHandle::open(kScManagerConnect);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, kErrorServerUnavailable);
}

}  // namespace
}  // namespace wendrel::platform
