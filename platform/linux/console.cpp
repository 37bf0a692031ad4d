#include "platform/console.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace wendrel::platform {
namespace {

constexpr std::size_t kMaxPassword = 1024;
constexpr char kBackspace = '\x08';

Error system_error(int code) {
  return Error::from_code(std::error_code(code, std::generic_category()));
}

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Holds the signals that end or stop the process for the calling thread while it lives; those
// that arrived meanwhile are delivered when it goes, after the terminal's mode is back.
class HeldSignals {
 public:
  HeldSignals() {
    sigset_t set;
    ::sigemptyset(&set);
    for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU}) {
      ::sigaddset(&set, signal);
    }
    held_ = ::pthread_sigmask(SIG_BLOCK, &set, &before_) == 0;
  }
  ~HeldSignals() {
    if (held_) ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t before_{};
  bool held_ = false;
};

// The terminal's mode as it was, put back when this goes.
class SavedMode {
 public:
  SavedMode(int fd, const termios& mode) : fd_(fd), mode_(mode) {}
  ~SavedMode() {
    while (::tcsetattr(fd_, TCSANOW, &mode_) != 0 && errno == EINTR) {
    }
  }
  SavedMode(const SavedMode&) = delete;
  SavedMode& operator=(const SavedMode&) = delete;

 private:
  int fd_;
  termios mode_;
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The entry as typed so far. Its buffer is reserved once, so no copy of the text is left behind
// by a reallocation, and it is wiped unless handed out.
class Entry {
 public:
  Entry() { text_.reserve(kMaxPassword + 1); }
  ~Entry() { wipe_memory(text_.data(), text_.capacity()); }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  bool empty() const { return text_.empty(); }
  bool full() const { return text_.size() >= kMaxPassword; }
  void add(char c) { text_.push_back(c); }
  // Takes back the last character, all the bytes of a UTF-8 sequence.
  void erase_last() {
    while (!text_.empty()) {
      const auto byte = static_cast<unsigned char>(text_.back());
      text_.back() = '\0';
      text_.pop_back();
      if ((byte & 0xc0u) != 0x80u) break;
    }
  }
  void clear() {
    wipe_memory(text_.data(), text_.size());
    text_.clear();
  }
  SecretString take() { return SecretString(std::move(text_)); }

 private:
  std::string text_;
};

bool is_control(const termios& mode, char c, int slot) {
  const cc_t value = mode.c_cc[slot];
  return value != _POSIX_VDISABLE && static_cast<cc_t>(c) == value;
}

Result<SecretString> read_entry(int fd, const termios& mode) {
  Entry entry;
  char c = '\0';
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error(errno));
    }
    if (n == 0) {
      return fail(Error("the password entry ended without a password", ErrorKind::UnexpectedEof));
    }
    if (c == '\n' || c == '\r') break;
    if (is_control(mode, c, VINTR) || is_control(mode, c, VQUIT)) {
      c = '\0';
      return fail(Error("the password entry was interrupted", ErrorKind::Cancelled));
    }
    if (is_control(mode, c, VEOF)) {
      if (entry.empty()) {
        return fail(Error("the password entry ended without a password", ErrorKind::UnexpectedEof));
      }
      continue;
    }
    if (is_control(mode, c, VERASE) || c == kBackspace) {
      entry.erase_last();
    } else if (is_control(mode, c, VKILL)) {
      entry.clear();
    } else if (entry.full()) {
      c = '\0';
      return fail(Error("the password is longer than " + std::to_string(kMaxPassword) + " bytes",
                        ErrorKind::InvalidInput));
    } else {
      entry.add(c);
    }
  }
  c = '\0';
  return entry.take();
}

}  // namespace

namespace testing {

Result<SecretString> read_password_on(int fd, std::string_view prompt) {
  termios before{};
  if (::tcgetattr(fd, &before) != 0) {
    return fail(system_error(errno).context("the console mode cannot be changed"));
  }
  HeldSignals held;
  termios quiet = before;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
    return fail(system_error(errno).context("the console mode cannot be changed"));
  }
  // Goes before `held`: the mode is back before a held signal is delivered.
  const SavedMode restore(fd, before);
  if (auto written = write_all(fd, prompt); !written) return written.failure();
  auto result = read_entry(fd, before);
  // Whatever was typed after a refused entry (the rest of a pasted password, say) would otherwise
  // be read, echoed, by whoever reads the terminal next: the shell, as a command.
  if (!result) (void)::tcflush(fd, TCIFLUSH);
  // The line break the silent entry did not echo; the entry stands even when this fails.
  (void)write_all(fd, "\n");
  return result;
}

}  // namespace testing

Result<SecretString> read_password(std::string_view prompt) {
  const Descriptor tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (tty.get() < 0) {
    return fail(system_error(errno).context("no console to read a password from"));
  }
  return testing::read_password_on(tty.get(), prompt);
}

}  // namespace wendrel::platform
