// A program started as a child process for tests that run real processes: arguments, an
// environment (inherited with changes, or fresh), an optional working folder and an optional
// user and group to run as; its standard output and standard error are collected as they come,
// so a test can wait on what the child has printed, feed its standard input, signal it and wait
// for its exit, each with a bound and without sleeping.
//
// The child is started without a shell (fork and exec), in a process group of its own, with
// every signal at its default action, an empty signal mask and only its three standard streams
// open. It is killed (SIGKILL to its process group) when the object goes away, and also when
// the thread that started it ends (the parent-death signal), so start children from the test's
// own thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/result.hpp"

namespace wendrel::testing {

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal killed it

  bool exited_with(int expected) const { return code == expected; }
  bool killed_by(int expected) const { return signal == expected; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// "exit 3" or "signal 15".
std::ostream& operator<<(std::ostream& os, const ExitStatus& status);

enum class Stream { Out, Err };

struct ChildOptions {
  // The program: a path with a "/" in it, or a name looked up in the test process's PATH.
  std::filesystem::path program;
  // The arguments after argv[0] (argv[0] is `program` as given).
  std::vector<std::string> args;
  // The environment: the test process's own (or nothing, when `inherit_env` is false), without
  // the variables in `unset_env`, with those in `set_env` set (added or replaced).
  bool inherit_env = true;
  std::map<std::string, std::string> set_env;
  std::vector<std::string> unset_env;
  // The working folder; none: the test process's.
  std::optional<std::filesystem::path> working_dir;
  // The group and user to run as (the test process must be root to change them). With `gid`
  // the supplementary groups become just that group; with `uid` alone they are cleared.
  std::optional<gid_t> gid;
  std::optional<uid_t> uid;
  // Standard input: a pipe fed by `write_stdin` (true), or /dev/null (false).
  bool stdin_pipe = false;
};

class ChildProcess {
 public:
  // Starts the program. Fails when the program is not found or cannot be run (the error names
  // the step that failed: the working folder, the user or group, the exec), or when the pipes
  // or the process cannot be made.
  static Result<std::unique_ptr<ChildProcess>> start(ChildOptions options);

  // Kills the child's process group (SIGKILL) when it is still running, reaps it and ends the
  // reader threads, also when something the child started still holds its output open.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Everything the child has written to the stream so far.
  std::string output(Stream stream) const;
  // The complete lines (without their "\n") written to the stream so far.
  std::vector<std::string> lines(Stream stream) const;

  // Waits until the stream's text so far satisfies `ready`, or holds `needle`. False when
  // `bound` passes first, or when the stream is closed (the child and whatever it started have
  // closed it, usually by exiting) and the text does not satisfy it.
  bool wait_for_output(Stream stream, const std::function<bool(std::string_view)>& ready,
                       std::chrono::milliseconds bound);
  bool wait_for_output(Stream stream, std::string_view needle, std::chrono::milliseconds bound);
  // Waits for line `index` (0: the first) of the stream to be complete and gives it without
  // its "\n"; none on the same terms as `wait_for_output`.
  std::optional<std::string> wait_for_line(Stream stream, std::chrono::milliseconds bound,
                                           std::size_t index = 0);

  // Writes all of `data` to the child's standard input (`stdin_pipe` true). Fails when the
  // child has closed its end, or after `close_stdin`. SIGPIPE is ignored in the test process
  // from the first start with a pipe on (children get the default back).
  Result<void> write_stdin(std::string_view data);
  // Closes the child's standard input (it reads end of file).
  void close_stdin();

  // Sends `signal` (SIGINT, SIGTERM, ...) to the child itself, not its group. False when the
  // child has already been reaped (it is never sent to a process that reused the id).
  bool signal(int signal);

  // Waits until the child has exited, at most `bound`; none when it is still running. Once it
  // has exited this also waits, within the same bound, until both streams are read to their
  // end, so `output` then holds everything the child wrote. (Something the child started that
  // keeps them open makes it wait out the bound; the status is given all the same.)
  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds bound);
  // How the child ended; none while it runs.
  std::optional<ExitStatus> exit_status() const;

 private:
  struct Collected {
    std::string text;
    bool closed = false;
  };

  ChildProcess() = default;
  void read_stream(int fd, Collected& into);
  void reap();
  const Collected& collected(Stream stream) const { return stream == Stream::Out ? out_ : err_; }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stop_read_ = -1;   // readable once the readers are to stop
  int stop_write_ = -1;  // written to make it so
  std::mutex stdin_mutex_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Collected out_;
  Collected err_;
  std::optional<ExitStatus> status_;

  std::thread out_reader_;
  std::thread err_reader_;
  std::thread reaper_;
};

// The full path of a program looked up in PATH (or `name` itself when it has a "/" and is an
// executable file); none when there is no such program.
std::optional<std::filesystem::path> find_program(std::string_view name);

// A TCP port on 127.0.0.1 that was free a moment ago (bound and released again), for a program
// that cannot pick its own. Another process may take it in between: retry on failure.
Result<std::uint16_t> free_tcp_port();

}  // namespace wendrel::testing
