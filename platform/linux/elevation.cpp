/*
 * Starts a program through an elevation program and waits for it to exit. The elevation program is
 * a setting shared across threads, with kDefaultElevationProgram when unset. spawn_elevated runs
 * it with the target and its arguments, detached from the console; the returned ElevatedProcess
 * owns the child's pid and reaps it once, in wait_for_exit or its destructor.
 */
#include "platform/elevation.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/os_error.hpp"

extern char** environ;

namespace wendrel::platform {
namespace {

// The chosen elevation program, none for the default; the mutex guards every read and write.
struct Setting {
  std::mutex mutex;
  std::optional<std::filesystem::path> program;
};

Setting& setting() {
  static Setting s;
  return s;
}

// True for an empty argument or one holding a space, double quote or tab.
bool needs_quoting(const std::string& argument) {
  return argument.empty() || argument.find_first_of(" \"\t") != std::string::npos;
}

}  // namespace

std::filesystem::path elevation_program() {
  Setting& s = setting();
  const std::lock_guard lock(s.mutex);
  return s.program.value_or(kDefaultElevationProgram);
}

void set_elevation_program(std::optional<std::filesystem::path> program) {
  Setting& s = setting();
  const std::lock_guard lock(s.mutex);
  s.program = std::move(program);
}

ElevatedProcess::~ElevatedProcess() {
  if (pid_ > 0) wait_for_exit();
}

// Normal exit gives its status; a signal gives 128 plus its number (SIGTERM, 15, gives 143). pid_
// becomes -1, so later calls return kWaitFailed and the destructor does not wait again.
std::uint32_t ElevatedProcess::wait_for_exit() {
  constexpr std::uint32_t kWaitFailed = 4294967295u;
  if (pid_ <= 0) return kWaitFailed;
  int status = 0;
  pid_t got = 0;
  // Retries when a signal interrupts the wait.
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  pid_ = -1;
  if (got < 0) return kWaitFailed;
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return kWaitFailed;
}

bool elevation_declined(std::uint32_t exit_code) {
  return exit_code == kElevationDismissed || exit_code == kElevationRefused;
}

SpawnOutcome spawn_elevated(const std::filesystem::path& program,
                            const std::vector<std::string>& arguments) {
  // Such an argument is refused before anything is started.
  for (const auto& argument : arguments) {
    if (needs_quoting(argument)) return SpawnNotStarted{"an argument needs quoting"};
  }
  const std::string elevator = elevation_program().string();
  const std::string target = program.string();
  // Points into elevator, target and arguments, which outlive the spawn; ends with null.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(elevator.c_str()));
  argv.push_back(const_cast<char*>(target.c_str()));
  for (const auto& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // No console: standard input and output go to /dev/null.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with no blocked signals and SIGPIPE at its default, whatever this process
  // blocks or ignores.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawn returns its error number rather than setting errno; the elevator path is used as
  // given.
  const int error =
      ::posix_spawn(&pid, elevator.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    return SpawnNotStarted{os_error_text(error)};
  }
  return SpawnStarted{ElevatedProcess(pid)};
}

}  // namespace wendrel::platform
