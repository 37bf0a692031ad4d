/*
 * Tests the console prompts that ask a person for text, a choice from a numbered list, a password
 * and a two-factor code, and tests the platform's password reader on a real pseudo-terminal. Most
 * tests build a ConsolePrompt over string streams, with a fake password reader that records each
 * prompt. The terminal tests open a pseudo-terminal pair and read a password on the terminal end
 * in another thread while bytes are typed on the master end. They then check what was echoed, and
 * that the terminal mode and pending input were left as before.
 */
#include "control/console_prompt.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.hpp"

namespace wendrel {
namespace {

// A console whose input is `input`; what it writes to standard error is `err.str()`.
struct FakeConsole {
  explicit FakeConsole(std::string input) : in(std::move(input)) {}

  // The reader lambda captures this, so the FakeConsole must outlive the returned prompt. The
  // reader records each prompt text and fails while password is unset.
  ConsolePrompt prompt() {
    return ConsolePrompt(in, err, [this](std::string_view text) -> Result<SecretString> {
      password_prompts.emplace_back(text);
      if (!password) return fail(Error("no console to read a password from"));
      return SecretString(*password);
    });
  }

  std::istringstream in;
  std::ostringstream err;
  std::optional<std::string> password;
  std::vector<std::string> password_prompts;
};

// Only the first line is taken, trimmed of ASCII and Unicode white space. Input that ends without
// a line break gives what was read, possibly nothing. Only the prompt text goes to standard error.
TEST(ConsolePrompt, PromptReadsOneLineTrimmed) {
  const struct {
    const char* input;
    const char* answer;
  } cases[] = {
      {"  2  \n", "2"},
      {"Office pc\nnext line\n", "Office pc"},
      {"\t box \r\n", "box"},
      {"\xc2\xa0wide\xe3\x80\x80\n", "wide"},  // Unicode white space around it
      {"no line break", "no line break"},
      {"", ""},  // the input ended before a line
      {"\n", ""},
  };
  for (const auto& c : cases) {
    FakeConsole console(c.input);
    auto answer = console.prompt().prompt("Agent name: ");
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(*answer, c.answer) << c.input;
    EXPECT_EQ(console.err.str(), "Agent name: ");
  }
}

TEST(ConsolePrompt, AFailedInputStreamIsAReadError) {
  // A stream with no buffer is failed from the start, so every read fails.
  std::istream broken(nullptr);
  std::ostringstream err;
  ConsolePrompt prompt(broken, err, platform::read_password);
  auto answer = prompt.prompt("E-mail: ");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(), "read input: the input stream failed");
  auto chosen = prompt.choose("Mode [number]: ", {"self", "gateway"});
  ASSERT_FALSE(chosen);
  // The error message for choose is the context alone; display() adds the cause, as the prompt
  // case shows.
  EXPECT_EQ(chosen.error().message(), "read input");
}

// The prompt text reaches the password reader, and the reader's error is wrapped with the "read
// password" context.
TEST(ConsolePrompt, PasswordComesFromTheReaderUnderItsContext) {
  FakeConsole console("");
  console.password = "s3cret";
  auto password = console.prompt().prompt_password("Password: ");
  ASSERT_TRUE(password) << password.error().display();
  EXPECT_EQ(password->expose(), "s3cret");

  console.password.reset();
  auto missing = console.prompt().prompt_password("Password: ");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "read password: no console to read a password from");
  EXPECT_EQ(console.password_prompts, (std::vector<std::string>{"Password: ", "Password: "}));
  EXPECT_EQ(console.err.str(), "");  // the console's own prompt does not use standard error
}

// The list is printed as "  N) label", then the prompt. Each refused answer adds the range line
// and the prompt again. Surrounding spaces and one leading plus are accepted, and the returned
// index is zero-based.
TEST(ConsolePrompt, ChooseAsksUntilANumberInRange) {
  const std::string list = "  1) self\n  2) gateway\n  3) both\n";
  const std::string again = "Enter a number from 1 to 3.\n";
  const struct {
    const char* input;
    std::size_t index;
    int refused;  // answers refused before the accepted one
  } cases[] = {
      {"2\n", 1, 0},
      {"  2  \n", 1, 0},
      {"+2\n", 1, 0},
      {"3\n", 2, 0},
      {"0\n-1\n2.0\n4\n1\n", 0, 4},
      {"two\n\n++2\n2 2\n+\n1", 0, 5},
      {"99999999999999999999999\n002\n", 1, 1},
  };
  for (const auto& c : cases) {
    FakeConsole console(c.input);
    auto chosen = console.prompt().choose("Mode [number]: ", {"self", "gateway", "both"});
    ASSERT_TRUE(chosen) << c.input << ": " << chosen.error().display();
    EXPECT_EQ(*chosen, c.index) << c.input;
    std::string expected = list + "Mode [number]: ";
    for (int i = 0; i < c.refused; ++i)
      expected += again + "Mode [number]: ";
    EXPECT_EQ(console.err.str(), expected) << c.input;
  }
}

// End of input without an accepted answer fails the same way, whether or not answers were refused
// first. An empty option list fails before anything is printed.
TEST(ConsolePrompt, ChooseEndsWhenNoAnswerCanBeAccepted) {
  for (const char* input : {"", "7\n", "7\n\n", "x"}) {
    FakeConsole console(input);
    auto chosen = console.prompt().choose("Mode [number]: ", {"self", "gateway"});
    ASSERT_FALSE(chosen) << input;
    EXPECT_EQ(chosen.error().display(), "the input ended before a choice was made");
  }
  FakeConsole nothing("1\n");
  auto chosen = nothing.prompt().choose("Mode [number]: ", {});
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().display(), "there is nothing to choose from");
  EXPECT_EQ(nothing.err.str(), "");
}

// Each database is shown as its label and id; the owner is never printed.
TEST(ConsolePrompt, ChooseDatabaseListsLabelAndIdButNoOwner) {
  FakeConsole console("2\n");
  auto chosen = console.prompt().choose_database(
      {DatabaseOffer{12, "Office", std::string("owner@example.net")},
       DatabaseOffer{40, "Lab", {}}});
  ASSERT_TRUE(chosen) << chosen.error().display();
  EXPECT_EQ(*chosen, 1u);
  EXPECT_EQ(console.err.str(), "  1) Office (12)\n  2) Lab (40)\nDatabase [number]: ");
}

// With true, a line saying the last code failed comes before the prompt. The code is trimmed.
TEST(ConsolePrompt, TwoFactorCodeSaysWhenTheLastOneFailed) {
  FakeConsole first(" 123456 \n");
  auto code = first.prompt().two_factor_code(false);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->expose(), "123456");
  EXPECT_EQ(first.err.str(), "Two-factor code: ");

  FakeConsole again("654321\n");
  code = again.prompt().two_factor_code(true);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->expose(), "654321");
  EXPECT_EQ(again.err.str(), "That code was not accepted.\nTwo-factor code: ");
}

// ---- The console's password prompt, on a pseudo-terminal ---------------------------------------

class PasswordOnTerminal : public ::testing::Test {
 protected:
  // O_NOCTTY keeps the terminal end from becoming the test's controlling terminal. The attributes
  // saved here are what each read must restore.
  void SetUp() override {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    const char* name = ::ptsname(master_);
    ASSERT_NE(name, nullptr);
    terminal_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal_, 0);
    ASSERT_EQ(::tcgetattr(terminal_, &before_), 0);
  }
  // Only descriptors that were opened are closed, since SetUp can stop partway.
  void TearDown() override {
    if (terminal_ >= 0) ::close(terminal_);
    if (master_ >= 0) ::close(master_);
  }

  // Reads a password on the terminal while `typed` is typed once echo is off; returns the
  // result and what the terminal showed.
  std::pair<Result<SecretString>, std::string> enter(const std::string& typed) {
    // The read blocks until a line is typed, so it runs on another thread. Typing before echo goes
    // off would echo the bytes, so the loop waits up to 10 seconds for ECHO to clear.
    auto reading = std::async(std::launch::async, [this] {
      return platform::testing::read_password_on(terminal_, "Password: ");
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    termios now{};
    while (std::chrono::steady_clock::now() < deadline) {
      if (::tcgetattr(terminal_, &now) == 0 && (now.c_lflag & ECHO) == 0) break;
      std::this_thread::yield();
    }
    EXPECT_EQ(now.c_lflag & ECHO, 0u) << "echo never went off";
    EXPECT_EQ(::write(master_, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // If the read has not ended, a newline lets it return, so get() below does not hang.
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the entry did not end";
      ::write(master_, "\n", 1);
    }
    auto result = reading.get();
    return {std::move(result), shown()};
  }

  // What the terminal wrote so far.
  std::string shown() {
    std::string out;
    // Non-blocking reads return once nothing is left instead of waiting; the original flags are
    // put back afterwards.
    const int flags = ::fcntl(master_, F_GETFL);
    ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    char buffer[256];
    for (;;) {
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    ::fcntl(master_, F_SETFL, flags);
    return out;
  }

  // Bytes typed but not read by anyone yet.
  int pending() const {
    // Stays -1 if the ioctl fails.
    int n = -1;
    EXPECT_EQ(::ioctl(terminal_, FIONREAD, &n), 0);
    return n;
  }

  // Compares the local flags and the VMIN and VTIME settings with those saved in SetUp.
  void expect_mode_restored() {
    termios after{};
    ASSERT_EQ(::tcgetattr(terminal_, &after), 0);
    EXPECT_EQ(after.c_lflag, before_.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before_.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before_.c_cc[VTIME]);
  }

  int master_ = -1;
  int terminal_ = -1;
  termios before_{};
};

// Only the prompt and a line break are shown, so no typed byte is echoed. The cases share one
// terminal, so each read must restore the mode for the next.
TEST_F(PasswordOnTerminal, ReadsWithoutEchoAndHonoursEditingKeys) {
  const struct {
    std::string typed;
    std::string password;
  } cases[] = {
      {"s3cret\n", "s3cret"},
      {"s3crex\x7ft\r", "s3cret"},          // erase
      {"abc\bd\n", "abd"},                  // Ctrl+H
      {"wrong\x15right\n", "right"},        // kill
      {"p\xc3\xa4\x7f\x7f\x7fok\n", "ok"},  // erase takes a whole UTF-8 character
      {"\n", ""},
  };
  for (const auto& c : cases) {
    auto [password, shown] = enter(c.typed);
    ASSERT_TRUE(password) << password.error().display();
    EXPECT_EQ(password->expose(), c.password);
    EXPECT_EQ(shown, "Password: \r\n");
    expect_mode_restored();
  }
}

// Ctrl+C interrupts the entry; Ctrl+D at the start ends it without a password. In both cases the
// bytes after it are discarded.
TEST_F(PasswordOnTerminal, InterruptionAndEndOfInputAreErrorsAndRestoreTheMode) {
  const struct {
    std::string typed;
    std::string error;
  } cases[] = {
      {"half\x03rest\n", "the password entry was interrupted"},
      {"\x04typed ahead\n", "the password entry ended without a password"},
  };
  for (const auto& c : cases) {
    auto [password, shown] = enter(c.typed);
    ASSERT_FALSE(password);
    EXPECT_EQ(password.error().display(), c.error);
    EXPECT_EQ(shown, "Password: \r\n");
    expect_mode_restored();
    // What followed the end is not left for the next reader of the terminal to echo.
    EXPECT_EQ(pending(), 0);
  }
}

TEST_F(PasswordOnTerminal, AnOverlongEntryIsRefused) {
  // 1025 bytes is one more than the 1024 allowed.
  auto [password, shown] = enter(std::string(1025, 'x') + "the rest of it\n");
  ASSERT_FALSE(password);
  EXPECT_EQ(password.error().display(), "the password is longer than 1024 bytes");
  expect_mode_restored();
  // The rest of the password is not left for the shell to echo and run.
  EXPECT_EQ(pending(), 0);
}

TEST(ReadPassword, WithoutAControllingTerminalItFails) {
  // The child calls setsid so it has no controlling terminal. It reports through its exit code,
  // and _exit skips the exit handlers it shares with the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setsid();  // a new session has no controlling terminal
    auto password = platform::read_password("Password: ");
    const bool expected =
        !password && password.error().message() == "no console to read a password from";
    ::_exit(expected ? 0 : 1);
  }
  int status = 0;
  // The parent checks that the child exited normally with 0.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace wendrel
