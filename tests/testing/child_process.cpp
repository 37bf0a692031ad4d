/*
 * Starts a program as a child process for tests and watches it. start looks the program up on PATH
 * and builds argv and the environment before fork. The child then resets its signals, redirects
 * its streams, and may change folder, group and user before exec; a failed step is reported back
 * over a close-on-exec pipe. After a successful start, one thread reaps the child and two threads
 * copy its output and error streams into buffers. All three share one mutex and condition variable
 * with the wait and output methods. The destructor kills a process group that is still running,
 * joins the reaper, then wakes the readers through a stop pipe.
 */
#include "tests/testing/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace wendrel::testing {
namespace {

// Steps of the child between fork and exec, reported back when one fails.
enum Step : int { kStepSetup = 1, kStepChdir, kStepGroups, kStepGid, kStepUid, kStepExec };

// Maps a step number read from the report pipe to the text used in the start error; any unknown
// number falls back to "start".
const char* step_text(int step) {
  switch (step) {
    case kStepSetup:
      return "set up the standard streams";
    case kStepChdir:
      return "change to the working folder";
    case kStepGroups:
      return "set the supplementary groups";
    case kStepGid:
      return "set the group";
    case kStepUid:
      return "set the user";
    case kStepExec:
      return "exec";
    default:
      return "start";
  }
}

std::string errno_text(int error) {
  return std::strerror(error);
}

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The moved-from Fd is set to -1, so only one owner closes the descriptor.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // The self-move check stops reset from closing the descriptor that is about to be taken.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  // Gives up ownership without closing; start uses it to hand descriptors to ChildProcess fields
  // and reader threads, which close them themselves.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  int fds[2] = {-1, -1};
  // O_CLOEXEC keeps both ends out of any exec'd program; the child gets its streams through dup2,
  // and the copies dup2 makes do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return fail(Error("pipe: " + errno_text(errno)));
  }
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// With SIGPIPE ignored, writing to a child that closed its input fails with EPIPE, which
// write_stdin reports as ConnectionReset, instead of ending the test process.
void ignore_sigpipe_once() {
  // The setting is process-wide and is made at most once, the first time a stdin pipe is asked
  // for.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
  });
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  // Requires a regular file the caller may execute, so a folder with a matching name is passed
  // over.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The child's side after fork: only async-signal-safe calls until exec.
[[noreturn]] void report_and_exit(int report_fd, int step) {
  // Sends the step and errno as two ints in one write; the parent reads them back as one message.
  const int message[2] = {step, errno};
  const ssize_t written = ::write(report_fd, message, sizeof message);
  static_cast<void>(written);
  ::_exit(127);
}

// Plain pointers and descriptors, prepared in the parent so the child only reads them between fork
// and exec; they point into locals of start, which the forked child still has in its copy of
// memory.
struct ChildPlan {
  int stdin_fd;
  int stdout_fd;
  int stderr_fd;
  int report_fd;
  pid_t parent;
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* working_dir;  // null: unchanged
  const gid_t* gid;         // null: unchanged
  const uid_t* uid;         // null: unchanged
  // An empty signal set, built before fork, that the child installs as its mask.
  const sigset_t* empty_mask;
};

// Makes the child the leader of a new process group, so the destructor can kill the whole group
// with kill(-pid).
[[noreturn]] void run_child(const ChildPlan& plan) {
  ::setpgid(0, 0);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  // Ignored signals and the blocked mask both survive exec, so every signal that can be changed is
  // set back to its default, and the mask is emptied.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &fallback, nullptr);
  }
  ::sigprocmask(SIG_SETMASK, plan.empty_mask, nullptr);

  // The copies on 0, 1 and 2 lack the close-on-exec flag, so they survive exec while the pipe ends
  // they came from close.
  if (::dup2(plan.stdin_fd, STDIN_FILENO) < 0 || ::dup2(plan.stdout_fd, STDOUT_FILENO) < 0 ||
      ::dup2(plan.stderr_fd, STDERR_FILENO) < 0) {
    report_and_exit(plan.report_fd, kStepSetup);
  }
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) {
    report_and_exit(plan.report_fd, kStepChdir);
  }
  // With a group given, the supplementary groups are cut to that one group; with only a user
  // given, they are emptied, so the parent's groups never carry over. Both come before setuid,
  // since an unprivileged user could not change them afterwards.
  if (plan.gid != nullptr) {
    if (::setgroups(1, plan.gid) != 0) report_and_exit(plan.report_fd, kStepGroups);
    if (::setgid(*plan.gid) != 0) report_and_exit(plan.report_fd, kStepGid);
  } else if (plan.uid != nullptr) {
    if (::setgroups(0, nullptr) != 0) report_and_exit(plan.report_fd, kStepGroups);
  }
  if (plan.uid != nullptr && ::setuid(*plan.uid) != 0) report_and_exit(plan.report_fd, kStepUid);
  // After the change of user, which clears it. When the parent thread is already gone the
  // signal would never come, so the child gives up.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A different parent id means the parent died before the death signal was set up.
  if (::getppid() != plan.parent) ::_exit(127);
  // Only the standard streams (and the report pipe, until exec) stay open.
  ::close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC);
  ::execve(plan.program, plan.argv, plan.envp);
  // Reached only if execve returned, which means it failed.
  report_and_exit(plan.report_fd, kStepExec);
}

// Exactly one field is set, for a normal exit or for a killing signal; any other raw value leaves
// both empty.
ExitStatus status_from_wait(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// Only text ended by a newline counts as a line, so "a\nb" gives just "a" and empty text gives no
// lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const ExitStatus& status) {
  if (status.code) return os << "exit " << *status.code;
  if (status.signal) return os << "signal " << *status.signal;
  return os << "unknown end";
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  // A name with a slash is checked as given, relative to the current folder; any other name is
  // tried in each PATH entry in order.
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path path(name);
    if (is_executable_file(path)) return path;
    return std::nullopt;
  }
  const char* path_env = std::getenv("PATH");
  // Without PATH, a fixed default list of folders is searched.
  std::string_view folders = path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const auto colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    // An empty entry, as in "a::b" or from a leading or trailing colon, stands for the current
    // folder.
    if (folder.empty()) folder = ".";
    const auto candidate = std::filesystem::path(folder) / name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    // The loop stops after the last entry, which has no colon after it, so that entry is tried
    // too.
    folders.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(ChildOptions options) {
  // The name as given serves as argv[0] and appears in every error, while the resolved path is
  // what gets executed.
  const std::string shown = options.program.string();
  const auto program = find_program(shown);
  if (!program) {
    return fail(Error("cannot start " + shown + ": no such program", ErrorKind::NotFound));
  }

  // Everything the child needs is made before fork: after it only plain system calls are safe.
  std::vector<std::string> arg_texts;
  arg_texts.push_back(shown);
  arg_texts.insert(arg_texts.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // The pointers point into arg_texts, which is not changed afterwards and stays alive as a local
  // until fork.
  for (auto& text : arg_texts)
    argv.push_back(text.data());
  argv.push_back(nullptr);

  // A sorted map, so a later entry with the same name replaces an earlier one and the child gets
  // its variables sorted by name; inherited entries without '=' are dropped.
  std::map<std::string, std::string> environment;
  if (options.inherit_env) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const auto equals = text.find('=');
      if (equals == std::string_view::npos) continue;
      environment.emplace(std::string(text.substr(0, equals)),
                          std::string(text.substr(equals + 1)));
    }
  }
  // Unsetting runs before setting, so a name in both lists ends up set.
  for (const auto& name : options.unset_env)
    environment.erase(name);
  for (const auto& [name, value] : options.set_env)
    environment[name] = value;
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : environment)
    env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : env_texts)
    envp.push_back(text.data());
  envp.push_back(nullptr);

  // Keeps the string alive for the c_str pointer that goes into the plan.
  const std::string working_dir = options.working_dir ? options.working_dir->string() : "";
  sigset_t empty_mask;
  sigemptyset(&empty_mask);

  // Each early return closes every pipe made so far through the Fd destructors.
  auto out = make_pipe();
  if (!out) return std::move(out).failure();
  auto err = make_pipe();
  if (!err) return std::move(err).failure();
  auto report = make_pipe();
  if (!report) return std::move(report).failure();
  // The stop pipe never reaches the child; the destructor writes to it to wake the reader threads.
  auto stop = make_pipe();
  if (!stop) return std::move(stop).failure();
  Fd stdin_child;
  Fd stdin_parent;
  if (options.stdin_pipe) {
    ignore_sigpipe_once();
    auto in = make_pipe();
    if (!in) return std::move(in).failure();
    stdin_child = std::move(in->read);
    stdin_parent = std::move(in->write);
  } else {
    // Without a stdin pipe the child reads /dev/null, so a program that reads input sees end of
    // file at once.
    stdin_child = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (stdin_child.get() < 0) return fail(Error("open /dev/null: " + errno_text(errno)));
  }

  const ChildPlan plan{stdin_child.get(),
                       out->write.get(),
                       err->write.get(),
                       report->write.get(),
                       ::getpid(),
                       program->c_str(),
                       argv.data(),
                       envp.data(),
                       options.working_dir ? working_dir.c_str() : nullptr,
                       options.gid ? &*options.gid : nullptr,
                       options.uid ? &*options.uid : nullptr,
                       &empty_mask};
  const pid_t pid = ::fork();
  if (pid < 0) return fail(Error("cannot start " + shown + ": fork: " + errno_text(errno)));
  // The child never returns from run_child.
  if (pid == 0) run_child(plan);

  // The parent closes its copies of the child's ends; otherwise the readers would never see end of
  // file, and the report read below would block even after a successful exec.
  stdin_child.reset();
  out->write.reset();
  err->write.reset();
  report->write.reset();
  // The report pipe closes at exec (success) or carries the failed step.
  int message[2] = {0, 0};
  ssize_t got = 0;
  do {
    // Returns 0 once exec closes the child's last write end through close-on-exec, or the two ints
    // when a step failed.
    got = ::read(report->read.get(), message, sizeof message);
  } while (got < 0 && errno == EINTR);
  // The failed child has already called _exit, so it is reaped here, leaving no zombie, before the
  // error is returned.
  if (got > 0) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return fail(Error(
        "cannot start " + shown + ": " + step_text(message[0]) + ": " + errno_text(message[1]),
        message[1] == ENOENT ? ErrorKind::NotFound : ErrorKind::Other));
  }

  // The parent's stdin end and both stop pipe ends move into the object, which closes them in its
  // destructor; the output read ends go to the reader threads, which close them.
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->stdin_fd_ = stdin_parent.release();
  child->stop_read_ = stop->read.release();
  child->stop_write_ = stop->write.release();
  ChildProcess* self = child.get();
  // The threads capture a raw pointer, which holds because the destructor joins all three before
  // the object goes away.
  child->reaper_ = std::thread([self] { self->reap(); });
  child->out_reader_ =
      std::thread([self, fd = out->read.release()] { self->read_stream(fd, self->out_); });
  child->err_reader_ =
      std::thread([self, fd = err->read.release()] { self->read_stream(fd, self->err_); });
  return child;
}

ChildProcess::~ChildProcess() {
  {
    // The check and the kill happen under the lock, so status_ cannot be set in between and a
    // reaped id is never signalled. The group kill reaches what the child started in its group,
    // and the second kill covers a child whose setpgid failed.
    std::lock_guard<std::mutex> hold(mutex_);
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
    }
  }
  // The reaper is joined first; after the kill, it returns once the child is reaped.
  if (reaper_.joinable()) reaper_.join();
  // Something the child started may still hold the output pipes open: the readers are told to
  // stop rather than waiting for the end of the streams.
  const char byte = 0;
  // Nothing ever reads the stop pipe, so one byte leaves it readable for both readers at once.
  const ssize_t written = ::write(stop_write_, &byte, 1);
  static_cast<void>(written);
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  // The read ends of the output pipes are not closed here; each reader thread closes its own.
  for (int fd : {stdin_fd_, stop_read_, stop_write_}) {
    if (fd >= 0) ::close(fd);
  }
}

void ChildProcess::reap() {
  // Waits without reaping first, so that `signal` never reaches a process that took the id
  // over: the id is freed only under the lock, together with setting the status.
  siginfo_t info{};
  int waited = 0;
  do {
    // WNOWAIT leaves the child as a zombie, so its id stays reserved while signal and the
    // destructor may still kill it.
    waited = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (waited != 0 && errno == EINTR);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    int raw = 0;
    pid_t reaped = 0;
    do {
      // The real reap happens under the lock together with setting status_, so anyone holding the
      // lock sees either a live id or a status.
      reaped = ::waitpid(pid_, &raw, 0);
    } while (reaped < 0 && errno == EINTR);
    // If waitpid failed, status_ is still set, to an empty ExitStatus, so that waiters are
    // released.
    status_ = reaped == pid_ ? status_from_wait(raw) : ExitStatus{};
  }
  changed_.notify_all();
}

void ChildProcess::read_stream(int fd, Collected& into) {
  // Polls the stream and the stop pipe together, so the destructor can end the loop even while
  // something else holds the stream's write end open.
  std::array<pollfd, 2> watched{pollfd{fd, POLLIN, 0}, pollfd{stop_read_, POLLIN, 0}};
  std::array<char, 4096> buffer{};
  for (;;) {
    const int ready = ::poll(watched.data(), watched.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop pipe takes priority over waiting output, and any text not yet read is dropped.
    if (watched[1].revents != 0) break;
    if (watched[0].revents == 0) continue;
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    // Zero means end of stream; any other read error ends the loop as well.
    if (got <= 0) break;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      into.text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    changed_.notify_all();
  }
  ::close(fd);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Setting closed lets wait_for_output and wait_exit stop waiting on this stream.
    into.closed = true;
  }
  changed_.notify_all();
}

std::string ChildProcess::output(Stream stream) const {
  std::lock_guard<std::mutex> hold(mutex_);
  // Returns a copy, so the caller can use it without holding the lock.
  return collected(stream).text;
}

std::vector<std::string> ChildProcess::lines(Stream stream) const {
  return split_lines(output(stream));
}

bool ChildProcess::wait_for_output(Stream stream,
                                   const std::function<bool(std::string_view)>& ready,
                                   std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The reference stays valid while wait_for drops the lock, and the predicate reads it only with
  // the lock held again.
  const Collected& seen = collected(stream);
  // Stops early once the stream has closed, since no more text can arrive; the check afterwards
  // then gives false when nothing matched.
  changed_.wait_for(lock, bound, [&] { return seen.closed || ready(seen.text); });
  return ready(seen.text);
}

bool ChildProcess::wait_for_output(Stream stream, std::string_view needle,
                                   std::chrono::milliseconds bound) {
  return wait_for_output(
      stream, [needle](std::string_view text) { return text.find(needle) != std::string::npos; },
      bound);
}

std::optional<std::string> ChildProcess::wait_for_line(Stream stream,
                                                       std::chrono::milliseconds bound,
                                                       std::size_t index) {
  // True once the text holds more than index newlines, that is, once line index (counted from 0)
  // is complete; index 1 needs two '\n'.
  const auto has_line = [index](std::string_view text) {
    std::size_t breaks = 0;
    for (char c : text) {
      if (c == '\n' && ++breaks > index) return true;
    }
    return false;
  };
  if (!wait_for_output(stream, has_line, bound)) return std::nullopt;
  // The lock is dropped between the wait and lines(), but output only grows, so the line found is
  // still there.
  return lines(stream).at(index);
}

Result<void> ChildProcess::write_stdin(std::string_view data) {
  // This mutex is separate from mutex_, so a write blocked on a full pipe does not hold up the
  // readers or the waits.
  std::lock_guard<std::mutex> hold(stdin_mutex_);
  if (stdin_fd_ < 0) return fail(Error("the child's standard input is closed"));
  while (!data.empty()) {
    // write may accept only part of the data, so the loop resumes with the rest.
    const ssize_t written = ::write(stdin_fd_, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(Error("write to the child's standard input: " + errno_text(errno),
                        errno == EPIPE ? ErrorKind::ConnectionReset : ErrorKind::Other));
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

void ChildProcess::close_stdin() {
  std::lock_guard<std::mutex> hold(stdin_mutex_);
  // Setting -1 makes later writes fail with the closed error rather than use a descriptor number
  // that may have been reused.
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

bool ChildProcess::signal(int signal) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Once status_ is set the id has been reaped and may belong to another process, so no signal is
  // sent.
  if (status_) return false;
  return ::kill(pid_, signal) == 0;
}

std::optional<ExitStatus> ChildProcess::wait_exit(std::chrono::milliseconds bound) {
  // One deadline covers both waits, so the call takes at most bound in total.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns nullopt only when the child has not ended in time.
  if (!changed_.wait_until(lock, deadline, [this] { return status_.has_value(); })) {
    return std::nullopt;
  }
  // The readers may still be taking the last output from the pipes.
  changed_.wait_until(lock, deadline, [this] { return out_.closed && err_.closed; });
  // The status is returned even if the readers have not closed by the deadline.
  return status_;
}

std::optional<ExitStatus> ChildProcess::exit_status() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return status_;
}

// Binding to port 0 on loopback lets the system pick an unused port, which is then read back. The
// socket closes on return, so the port is only known to be free at that moment.
Result<std::uint16_t> free_tcp_port() {
  Fd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket_fd.get() < 0) return fail(Error("socket: " + errno_text(errno)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  if (::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr) != 1) {
    return fail(Error("inet_pton failed"));
  }
  if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(Error("bind 127.0.0.1:0: " + errno_text(errno)));
  }
  socklen_t length = sizeof address;
  if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(Error("getsockname: " + errno_text(errno)));
  }
  // The port comes back in network byte order.
  return ntohs(address.sin_port);
}

}  // namespace wendrel::testing
