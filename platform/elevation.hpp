// Running a program with administrator rights, the way the elevation prompt does it: the person
// is asked for an administrator's consent, and the program runs elevated only when it was given.
//
// On Windows the prompt is the system's own: the shell runs the program with the verb "runas",
// hidden, and a declined prompt is known at once (`SpawnUserCancelled`).
//
// On Linux the prompt is polkit's: the program runs through the elevation program
// (`pkexec` by default), which asks the person and then runs it as root. Whether the person
// declined is only known when the elevation program ends, so a declined prompt shows as
// `ElevatedExit::cancelled` of the wait rather than at the start.
#pragma once

#if !defined(_WIN32)
#include <sys/types.h>
#endif

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace wendrel::platform {

// The elevation program used when nothing else is set.
inline constexpr const char* kDefaultElevationProgram = "/usr/bin/pkexec";
// pkexec's exit codes when the person dismissed the prompt, and when the authorisation was
// refused (or no agent could ask).
inline constexpr std::uint32_t kElevationDismissed = 126;
inline constexpr std::uint32_t kElevationRefused = 127;

// The elevation program: the one set by `set_elevation_program`, else the default. It is run as
// `PROGRAM TARGET ARGUMENTS...` and must end with the target's exit code, or with 126 or 127
// when the target was not run.
std::filesystem::path elevation_program();
// Replaces the elevation program for this process (tests run a stand-in); none restores the
// default.
void set_elevation_program(std::optional<std::filesystem::path> program);

// A started elevated run.
class ElevatedProcess {
 public:
#if defined(_WIN32)
  // Owns the process handle `process`.
  ElevatedProcess(void* process, std::uint32_t id) : process_(process), id_(id) {}
  ElevatedProcess(ElevatedProcess&& other) noexcept : process_(other.process_), id_(other.id_) {
    other.process_ = nullptr;
  }
  std::uint32_t process_id() const {
    return id_;
  }
#else
  explicit ElevatedProcess(pid_t pid) : pid_(pid) {}
  ElevatedProcess(ElevatedProcess&& other) noexcept : pid_(other.pid_) {
    other.pid_ = -1;
  }
  std::uint32_t process_id() const {
    return static_cast<std::uint32_t>(pid_);
  }
#endif
  ElevatedProcess& operator=(ElevatedProcess&&) = delete;
  ElevatedProcess(const ElevatedProcess&) = delete;
  // A run that was never waited for is waited for here, so that it leaves no zombie (Linux);
  // the process handle is closed (Windows).
  ~ElevatedProcess();

  // Waits without a time limit for the run to end: its exit code (128 plus the signal's number
  // when a signal ended it), or 4294967295 when the wait itself fails or was done already.
  std::uint32_t wait_for_exit();

 private:
#if defined(_WIN32)
  void* process_;
  std::uint32_t id_;
#else
  pid_t pid_;
#endif
};

// Whether an ended elevated run's exit code says that the person declined the prompt (or the
// authorisation was refused) rather than that the program ran.
bool elevation_declined(std::uint32_t exit_code);

struct SpawnStarted {
  ElevatedProcess process;
};
struct SpawnUserCancelled {};
struct SpawnNotStarted {
  std::string text;
};
using SpawnOutcome = std::variant<SpawnStarted, SpawnUserCancelled, SpawnNotStarted>;

// Starts `program` elevated with `arguments`, without a shell and with its output discarded.
// Every argument must be non-empty and free of blanks, double quotes and tabs (the command line
// of an elevated run is one text on other systems); otherwise nothing is started and the
// outcome is `SpawnNotStarted` "an argument needs quoting".
SpawnOutcome spawn_elevated(const std::filesystem::path& program,
                            const std::vector<std::string>& arguments);

}  // namespace wendrel::platform
