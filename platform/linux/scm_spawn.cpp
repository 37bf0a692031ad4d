/*
 * Starts a service's program in a forked child and reports whether the program actually began
 * running. The child puts descriptors 0 to 3 in place, hides every higher descriptor from the
 * program, takes the account and calls execve. Before the fork, a close-on-exec pipe is made as a
 * report channel. If execve succeeds, the child's write end closes and the parent's read returns
 * 0. If any step fails, the child writes a ChildFailure for its stage, and the parent maps it to
 * an error number. Only after a successful exec does the parent make its end of the channel
 * non-blocking and return it.
 */
#include "platform/linux/scm_spawn.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace wendrel::platform::scm {
namespace {

// The step that failed, written by the child and turned into an error number by error_number.
enum Stage : int { kStageSetup = 1, kStageLogon = 2, kStageExec = 3 };

// Sent as raw bytes over the report pipe, so the parent accepts only a read of exactly
// sizeof(ChildFailure).
struct ChildFailure {
  int stage = 0;
  int error = 0;
};

// errno is read first, before write can change it. _exit skips destructors and atexit handlers,
// which belong to the parent's state.
[[noreturn]] void child_fail(int report_fd, int stage) {
  const ChildFailure failure{stage, errno};
  (void)!::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// For example, execve failing with ENOENT gives kErrorFileNotFound, and EPERM gives
// kErrorAccessDenied. A setup failure gives kErrorProcessAborted whatever its errno, and a logon
// failure always gives kErrorServiceLogonFailed.
std::uint32_t error_number(const ChildFailure& failure) {
  switch (failure.stage) {
    case kStageLogon:
      return kErrorServiceLogonFailed;
    case kStageExec:
      if (failure.error == ENOENT || failure.error == ENOTDIR) return kErrorFileNotFound;
      if (failure.error == EACCES || failure.error == EPERM) return kErrorAccessDenied;
      return kErrorProcessAborted;
    default:
      return kErrorProcessAborted;
  }
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// Marks every descriptor above the channel's close-on-exec (the report pipe already is, so it
// stays until the program runs). Kernels without close_range's flag get the loop.
bool close_above_channel_on_exec() {
  // The fallback loop is capped at 1 << 20 = 1048576 descriptors, so an unlimited RLIMIT_NOFILE
  // cannot make it run almost forever.
  constexpr rlim_t kMaxDescriptors = 1 << 20;
  constexpr unsigned first = kChannelDescriptor + 1;
  // ~0U as the last number covers every descriptor from 4 upward.
  if (::close_range(first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const rlim_t end = limit.rlim_cur < kMaxDescriptors ? limit.rlim_cur : kMaxDescriptors;
  for (rlim_t fd = first; fd < end; ++fd) {
    const int number = static_cast<int>(fd);
    const int flags = ::fcntl(number, F_GETFD);
    // Numbers that are not open make F_GETFD return -1 and are skipped.
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(number, F_SETFD, flags | FD_CLOEXEC);
  }
  return true;
}

}  // namespace

ScResult<SpawnedProcess> spawn_service_process(const SpawnPlan& plan) {
  if (plan.argv.empty() || plan.argv.front().empty()) {
    return fail(SystemError{kErrorFileNotFound});
  }
  // Everything the child needs is made before the fork.
  std::vector<char*> argv;
  for (const auto& word : plan.argv)
    argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : plan.environment)
    envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  // setgroups, setgid and setuid are called only when the account differs. A manager already
  // running as the account then needs no privilege to change identity.
  const bool change_identity = plan.account.uid != ::geteuid() || plan.account.gid != ::getegid();

  int channel[2] = {-1, -1};
  // SOCK_CLOEXEC keeps both ends away from the program. The child's end gets the flag cleared when
  // it becomes descriptor 3.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    return fail(SystemError{kErrorProcessAborted});
  }
  int report[2] = {-1, -1};
  // The write end closes by itself at a successful execve, which is the parent's sign that the
  // program runs.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    close_quietly(channel[0]);
    close_quietly(channel[1]);
    return fail(SystemError{kErrorProcessAborted});
  }
  // A failure here is not checked in the parent; the child reports it as a setup failure.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // The report pipe keeps clear of descriptor 3, which the channel takes.
    int report_fd = report[1];
    // If the report pipe were 3 or lower, the dup2 calls onto 0 to 3 below would close it.
    // F_DUPFD_CLOEXEC moves it to 10 or above.
    if (report_fd <= kChannelDescriptor) report_fd = ::fcntl(report[1], F_DUPFD_CLOEXEC, 10);
    if (report_fd < 0) ::_exit(127);
    // The signal mask and an ignored SIGPIPE both survive execve. Without this reset, the program
    // would inherit whatever the manager set.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::setsid();
    const int output = plan.output_fd >= 0 ? plan.output_fd : null_fd;
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0) {
      child_fail(report_fd, kStageSetup);
    }
    // dup2 of a descriptor onto itself keeps FD_CLOEXEC set, so when the end is already 3 the flag
    // is cleared directly.
    if (channel[1] == kChannelDescriptor) {
      if (::fcntl(kChannelDescriptor, F_SETFD, 0) != 0) child_fail(report_fd, kStageSetup);
    } else if (::dup2(channel[1], kChannelDescriptor) < 0) {
      child_fail(report_fd, kStageSetup);
    }
    // Nothing else the manager holds, or inherited from whoever started it, reaches the service.
    if (!close_above_channel_on_exec()) child_fail(report_fd, kStageSetup);
    // setgroups and setgid come before setuid, because once the user id is no longer root they
    // would be refused.
    if (change_identity) {
      if (::setgroups(plan.account.groups.size(), plan.account.groups.data()) != 0 ||
          ::setgid(plan.account.gid) != 0 || ::setuid(plan.account.uid) != 0) {
        child_fail(report_fd, kStageLogon);
      }
    }
    if (::chdir("/") != 0) child_fail(report_fd, kStageSetup);
    ::execve(argv[0], argv.data(), envp.data());
    // execve returns only on failure, with errno set.
    child_fail(report_fd, kStageExec);
  }

  // The parent drops its copies of the child's ends. Otherwise its own open write end of the
  // report pipe would keep the read below from ever seeing end-of-file.
  close_quietly(null_fd);
  close_quietly(channel[1]);
  close_quietly(report[1]);
  if (pid < 0) {
    close_quietly(channel[0]);
    close_quietly(report[0]);
    return fail(SystemError{kErrorProcessAborted});
  }
  // Blocks until the child either execs (0 bytes) or writes its report and exits. EINTR retries
  // the read.
  ChildFailure failure;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close_quietly(report[0]);
  // A nonzero value is either a report or a read error (-1). A read of another size than the
  // struct gives kErrorProcessAborted.
  if (got != 0) {
    // The child ends at once after its report.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close_quietly(channel[0]);
    if (got != static_cast<ssize_t>(sizeof failure)) return fail(SystemError{kErrorProcessAborted});
    return fail(SystemError{error_number(failure)});
  }
  // The manager's end is made non-blocking only now, after the exec is known to have succeeded.
  const int flags = ::fcntl(channel[0], F_GETFL);
  if (flags < 0 || ::fcntl(channel[0], F_SETFL, flags | O_NONBLOCK) != 0) {
    // The process runs; without its channel it is stopped again.
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close_quietly(channel[0]);
    return fail(SystemError{kErrorProcessAborted});
  }
  // The caller now owns channel[0] and must reap pid.
  return SpawnedProcess{pid, channel[0]};
}

}  // namespace wendrel::platform::scm
