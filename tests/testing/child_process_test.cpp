/*
 * Runs ChildProcess and free_tcp_port against real programs (sh, env, pwd, cat, sleep) and checks
 * exit statuses, output collection, the environment, working folder and user, standard input,
 * signal actions, start errors and killing of grandchildren. Children are started through start_ok
 * or shell, which record a start failure as a test failure and give null, so tests assert the
 * pointer before using it. Every wait carries kBound, so a hung child fails its test instead of
 * blocking the suite.
 */
#include "tests/testing/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "tests/platform/temp_dir.hpp"

namespace wendrel::testing {
namespace {

using std::chrono::milliseconds;
// Each wait returns as soon as its condition holds, so this bound only costs time when something
// is already wrong.
constexpr milliseconds kBound{10'000};

// EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions returning
// void; the caller asserts the null pointer instead.
std::unique_ptr<ChildProcess> start_ok(ChildOptions options) {
  auto child = ChildProcess::start(std::move(options));
  EXPECT_TRUE(child) << child.error().display();
  return child ? std::move(*child) : nullptr;
}

// The whole script is the single argument after -c, so it needs no quoting beyond what sh itself
// reads.
std::unique_ptr<ChildProcess> shell(const std::string& script, bool stdin_pipe = false) {
  ChildOptions options;
  options.program = "sh";
  options.args = {"-c", script};
  options.stdin_pipe = stdin_pipe;
  return start_ok(std::move(options));
}

TEST(ChildProcess, ReportsExitCodesAndSignals) {
  auto exits = shell("exit 3");
  ASSERT_TRUE(exits);
  // Equality compares both members: code 3 and no signal.
  EXPECT_EQ(exits->wait_exit(kBound), (ExitStatus{3, std::nullopt}));

  // exec makes sleep the child itself, so a signal sent to the child (not its group) reaches sleep
  // rather than a shell.
  auto sleeper = shell("exec sleep 300");
  ASSERT_TRUE(sleeper);
  EXPECT_FALSE(sleeper->exit_status());
  // True because the child is still running and has not been reaped.
  EXPECT_TRUE(sleeper->signal(SIGTERM));
  const auto ended = sleeper->wait_exit(kBound);
  ASSERT_TRUE(ended);
  // On failure the status prints as "exit N" or "signal N".
  EXPECT_TRUE(ended->killed_by(SIGTERM)) << *ended;
  // Once reaped, the id is no longer the child's: nothing is sent.
  EXPECT_FALSE(sleeper->signal(SIGTERM));
}

TEST(ChildProcess, CollectsBothStreamsAndWaitsOnThem) {
  // Standard output ends "partial" with no newline, so it is text but never a complete line.
  auto child = shell("echo first; echo oops >&2; echo second; printf partial");
  ASSERT_TRUE(child);
  // Index 1 waits for the second complete line, which also proves the first came before it.
  EXPECT_EQ(child->wait_for_line(Stream::Out, kBound, 1), "second");
  EXPECT_TRUE(child->wait_for_output(Stream::Err, "oops\n", kBound));
  // Once it has exited, everything it wrote has been read.
  ASSERT_TRUE(child->wait_exit(kBound));
  EXPECT_EQ(child->lines(Stream::Out), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(child->output(Stream::Out), "first\nsecond\npartial");
  // The stream is closed: waits for what never comes end without their bound.
  EXPECT_FALSE(child->wait_for_output(Stream::Out, "never printed", std::chrono::minutes(10)));
  EXPECT_FALSE(child->wait_for_line(Stream::Out, std::chrono::minutes(10), 2));
}

TEST(ChildProcess, BuildsTheEnvironmentFromTheParentsWithChanges) {
  // Overwrite is 1, so values left by an earlier run are replaced.
  ASSERT_EQ(::setenv("WENDREL_CHILD_KEPT", "kept", 1), 0);
  ASSERT_EQ(::setenv("WENDREL_CHILD_DROPPED", "dropped", 1), 0);
  ChildOptions options;
  options.program = "/usr/bin/env";
  // The value holds "=" and a space to show it is passed whole; KEPT also exists in the parent, so
  // this checks replacement over inheritance.
  options.set_env = {{"WENDREL_CHILD_ADDED", "a=b c"}, {"WENDREL_CHILD_KEPT", "replaced"}};
  options.unset_env = {"WENDREL_CHILD_DROPPED"};
  auto inherited = start_ok(options);
  ASSERT_TRUE(inherited);
  ASSERT_TRUE(inherited->wait_exit(kBound));
  const std::string seen = inherited->output(Stream::Out);
  EXPECT_NE(seen.find("WENDREL_CHILD_ADDED=a=b c\n"), std::string::npos);
  EXPECT_NE(seen.find("WENDREL_CHILD_KEPT=replaced\n"), std::string::npos);
  EXPECT_EQ(seen.find("WENDREL_CHILD_DROPPED"), std::string::npos);
  // PATH comes only from the inherited environment.
  EXPECT_NE(seen.find("PATH="), std::string::npos);

  options.inherit_env = false;
  auto fresh = start_ok(options);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->wait_exit(kBound));
  // Expected in the sorted order of set_env's keys, with nothing inherited.
  EXPECT_EQ(fresh->lines(Stream::Out),
            (std::vector<std::string>{"WENDREL_CHILD_ADDED=a=b c", "WENDREL_CHILD_KEPT=replaced"}));
  ::unsetenv("WENDREL_CHILD_KEPT");
  ::unsetenv("WENDREL_CHILD_DROPPED");
}

TEST(ChildProcess, RunsInTheWorkingFolderAsTheUserGiven) {
  TempDir dir;
  ChildOptions where;
  where.program = "pwd";
  where.working_dir = dir.path();
  auto pwd = start_ok(where);
  ASSERT_TRUE(pwd);
  EXPECT_EQ(pwd->wait_for_line(Stream::Out, kBound), dir.path().string());

  // The working-folder part above still runs without root; only the user part is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "changing the user needs root";
  ChildOptions who;
  who.program = "sh";
  who.args = {"-c", "id -u; id -g; id -G"};
  // With gid set the supplementary groups become just that group, so id -G prints a single number.
  who.uid = 65534;
  who.gid = 65534;
  auto id = start_ok(who);
  ASSERT_TRUE(id);
  ASSERT_TRUE(id->wait_exit(kBound));
  EXPECT_EQ(id->lines(Stream::Out), (std::vector<std::string>{"65534", "65534", "65534"}));
}

TEST(ChildProcess, FeedsStandardInput) {
  auto cat = shell("exec cat", /*stdin_pipe=*/true);
  ASSERT_TRUE(cat);
  ASSERT_TRUE(cat->write_stdin("hello\n"));
  EXPECT_TRUE(cat->wait_for_output(Stream::Out, "hello\n", kBound));
  // No newline after "more": close_stdin gives cat end of file, it exits 0 and the output ends
  // without one.
  ASSERT_TRUE(cat->write_stdin("more"));
  cat->close_stdin();
  EXPECT_EQ(cat->wait_exit(kBound), (ExitStatus{0, std::nullopt}));
  EXPECT_EQ(cat->output(Stream::Out), "hello\nmore");
  // After close_stdin the write fails instead of reaching the child.
  EXPECT_FALSE(cat->write_stdin("after close"));

  // Without a pipe the child reads /dev/null.
  auto empty = shell("exec cat");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->wait_exit(kBound), (ExitStatus{0, std::nullopt}));
  EXPECT_EQ(empty->output(Stream::Out), "");

  // A child that is gone makes the write fail instead of killing the test with SIGPIPE.
  auto gone = shell("exit 0", /*stdin_pipe=*/true);
  ASSERT_TRUE(gone);
  ASSERT_TRUE(gone->wait_exit(kBound));
  EXPECT_FALSE(gone->write_stdin("nobody reads this"));
}

TEST(ChildProcess, ChildStartsWithDefaultSignalActions) {
  // The test process ignores SIGPIPE once a child had a stdin pipe; its children must not.
  auto piped = shell("exit 0", /*stdin_pipe=*/true);
  ASSERT_TRUE(piped);
  auto child = shell("kill -PIPE $$; exit 0");
  ASSERT_TRUE(child);
  const auto ended = child->wait_exit(kBound);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->killed_by(SIGPIPE)) << *ended;

  // SIGINT at its default action ends sleep; had it been inherited as ignored, sleep would run
  // until the bound.
  auto interrupted = shell("exec sleep 300");
  ASSERT_TRUE(interrupted);
  ASSERT_TRUE(interrupted->signal(SIGINT));
  const auto stopped = interrupted->wait_exit(kBound);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->killed_by(SIGINT)) << *stopped;
}

TEST(ChildProcess, StartFailuresAreErrors) {
  TempDir dir;
  // Marked executable below, but exec rejects its contents; "not-executable" keeps the mode
  // write_text gives and is reported as not found.
  write_text(dir / "not-a-program",
             "\x7f"
             "ELF but not really");
  ASSERT_EQ(::chmod((dir / "not-a-program").c_str(), 0755), 0);
  write_text(dir / "not-executable", "#!/bin/sh\n");

  struct Case {
    std::string program;
    std::optional<std::filesystem::path> working_dir;
    std::string error;
  };
  const Case cases[] = {
      {"wendrel-no-such-program", std::nullopt, "no such program"},
      {(dir / "not-executable").string(), std::nullopt, "no such program"},
      {(dir / "not-a-program").string(), std::nullopt, "exec: Exec format error"},
      {"true", dir / "missing", "change to the working folder: No such file or directory"},
  };
  for (const auto& c : cases) {
    ChildOptions options;
    options.program = c.program;
    options.working_dir = c.working_dir;
    auto child = ChildProcess::start(options);
    ASSERT_FALSE(child) << c.program;
    // A substring match, since the displayed error may carry more context around it.
    EXPECT_NE(child.error().display().find(c.error), std::string::npos) << child.error().display();
  }
}

TEST(ChildProcess, DestructionKillsWhatTheChildStarted) {
  TempDir dir;
  const auto fifo = dir / "fifo";
  // The FIFO is a probe: the grandchild holds its write end, and the reader sees POLLHUP only once
  // every writer is gone.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened for reading first, so the grandchild's open for writing does not block.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  {
    // The grandchild holds the FIFO and the child's output open; the shell waits for it.
    auto child = shell("(echo ready >&3; exec sleep 300) 3>" + fifo.string() + " & wait");
    ASSERT_TRUE(child);
    struct pollfd ready {
      reader, POLLIN, 0
    };
    ASSERT_EQ(::poll(&ready, 1, static_cast<int>(kBound.count())), 1);
    char text[16] = {};
    // Six bytes: "ready" and its newline.
    EXPECT_EQ(::read(reader, text, sizeof text), 6);
  }
  // The last writer is gone once the grandchild is dead.
  struct pollfd hangup {
    reader, POLLIN, 0
  };
  // Leaving the scope ran the destructor, whose SIGKILL to the group also killed the backgrounded
  // sleep.
  ASSERT_EQ(::poll(&hangup, 1, static_cast<int>(kBound.count())), 1);
  EXPECT_NE(hangup.revents & POLLHUP, 0);
  ::close(reader);
}

TEST(FreeTcpPort, GivesAPortThatCanBeBound) {
  auto port = free_tcp_port();
  ASSERT_TRUE(port) << port.error().display();
  // A bound port is never 0; 0 would mean no port was learned.
  EXPECT_NE(*port, 0);
}

}  // namespace
}  // namespace wendrel::testing
