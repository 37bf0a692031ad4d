/*
 * Tests the agent's logging: the exact line form, name=value fields, the level taken from
 * WENDREL_LOG, shared loggers and capture, the rotating log file, and the process-wide set-up.
 * Lines carry a UTC microsecond timestamp and a five-column level. The rotating file keeps a 1 MiB
 * limit and three older files, and must survive failed renames, failed opens and many writer
 * threads. The set-up may happen only once per process, so those tests run it in a child through
 * IN_CHILD_PROCESS and then read the files left in a temporary folder. A "logging-on" marker in
 * that folder decides whether file logging starts on, and set_file_logging flips the switch at run
 * time.
 */
#include "runtime/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace wendrel {
namespace {

namespace fs = std::filesystem;
using spdlog::level::level_enum;
using testing::ElementsAre;

// ---- helpers --------------------------------------------------------------------------------

class TempDir {
 public:
  // mkdtemp replaces the X's in place, which is why it is given the string's own buffer. Without a
  // folder no test can go on, so failure aborts.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "wendrel-log-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  // The error_code overload is used so that clean-up can never throw from the destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// nullopt tells a missing file from an empty one. Binary mode keeps bytes as written.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A final newline does not yield an empty last line: "a\nb\n" gives {"a","b"}, and empty text
// gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // an unterminated tail, which a test would notice
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The "<level> <text>" part of each line of a log file, after checking the time's form.
std::vector<std::string> events_in(const std::string& text) {
  // The level takes five columns, right-aligned, so WARN and INFO have a leading space. The time
  // must have exactly six fractional digits and a Z.
  static const std::regex form(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (ERROR| WARN| INFO|DEBUG) (.*)$)");
  std::vector<std::string> out;
  for (const std::string& line : split_lines(text)) {
    std::smatch match;
    if (!std::regex_match(line, match, form)) {
      out.push_back("MALFORMED: " + line);
      continue;
    }
    std::string level = match[1].str();
    // " WARN" becomes "WARN", matching the expected event strings.
    level.erase(0, level.find_first_not_of(' '));
    out.push_back(level + " " + match[2].str());
  }
  return out;
}

std::vector<std::string> events_in_file(const fs::path& path) {
  // A missing file reads as empty and so yields no events.
  return events_in(read_file(path).value_or(""));
}

// Builds a UTC instant from calendar fields. Years before 1970 work because sys_days counts days
// from the epoch in either direction. The fraction is cast to the system clock's resolution.
std::chrono::system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s,
                                          std::chrono::nanoseconds fraction) {
  using namespace std::chrono;
  const sys_days date{year{y} / month{mo} / day{d}};
  return time_point_cast<system_clock::duration>(date + hours{h} + minutes{mi} + seconds{s} +
                                                 fraction);
}

// Runs `body` in a child process (so that it may set up logging, which happens once per
// process) and expects it to end normally; the test then looks at the files it left.
#define IN_CHILD_PROCESS(body) \
  EXPECT_EXIT(                 \
      {                        \
        body;                  \
        std::exit(0);          \
      },                       \
      testing::ExitedWithCode(0), "")

// ---- line form ------------------------------------------------------------------------------

TEST(LogLineTest, FormIsExact) {
  using std::chrono::nanoseconds;
  struct Case {
    std::chrono::system_clock::time_point time;
    level_enum level;
    std::string text;
    std::string line;
  };
  // The nanosecond fraction is cut to six digits. 999999999 ns shows as .999999 and 500000 ns as
  // .000500.
  const Case cases[] = {
      {utc(2026, 3, 1, 8, 15, 2, nanoseconds(123456000)), spdlog::level::info, "tunnel opened",
       "2026-03-01T08:15:02.123456Z  INFO tunnel opened\n"},
      // Sub-microsecond parts are cut, not rounded.
      {utc(1999, 12, 31, 23, 59, 59, nanoseconds(999999999)), spdlog::level::warn, "w",
       "1999-12-31T23:59:59.999999Z  WARN w\n"},
      {utc(1970, 1, 1, 0, 0, 0, nanoseconds(0)), spdlog::level::err, "e",
       "1970-01-01T00:00:00.000000Z ERROR e\n"},
      {utc(2024, 2, 29, 12, 0, 7, nanoseconds(1000)), spdlog::level::debug, "d a=1 b=two",
       "2024-02-29T12:00:07.000001Z DEBUG d a=1 b=two\n"},
      // Before 1970.
      {utc(1969, 7, 20, 20, 17, 40, nanoseconds(500000)), spdlog::level::info, "",
       "1969-07-20T20:17:40.000500Z  INFO \n"},
      // Control characters cannot break the line or reach a terminal.
      {utc(2026, 1, 2, 3, 4, 5, nanoseconds(6000)), spdlog::level::warn,
       "host=a\nforged\r\tx\x1b[31mred\x7f",
       "2026-01-02T03:04:05.000006Z  WARN host=a\\nforged\\r\\tx\\x1b[31mred\\x7f\n"},
      // Other bytes pass unchanged.
      {utc(2026, 1, 2, 3, 4, 5, nanoseconds(0)), spdlog::level::info, "caf\xc3\xa9 {} \\",
       "2026-01-02T03:04:05.000000Z  INFO caf\xc3\xa9 {} \\\n"},
  };
  for (const Case& c : cases) {
    // The formatted line includes its trailing newline.
    EXPECT_EQ(log::format_line(c.time, c.level, c.text), c.line);
  }
}

TEST(LogLineTest, FieldsAreNameEqualsValue) {
  // With no fields the text is left unchanged. Each field adds " name=value" with strings
  // unquoted, a full 64-bit unsigned value and true for a bool.
  EXPECT_EQ(log::with_fields("tunnel opened", {}), "tunnel opened");
  EXPECT_EQ(log::with_fields("tunnel opened", {{"sub", "alice"},
                                               {"target", std::string("db:5432")},
                                               {"port", 5432},
                                               {"tx", std::uint64_t{18446744073709551615u}},
                                               {"gateway", true}}),
            "tunnel opened sub=alice target=db:5432 port=5432 tx=18446744073709551615 "
            "gateway=true");
  // An Error with context renders as "context: message".
  const Error failure = Error("access denied").context("read state.json");
  EXPECT_EQ(log::with_fields("cannot load", {{"binding", std::string_view("abc")},
                                             {"error", failure},
                                             {"path", fs::path("/var/lib/Wendrel/links")}}),
            "cannot load binding=abc error=read state.json: access denied "
            "path=/var/lib/Wendrel/links");
}

// Only the exact lowercase words debug, info, warn and error choose a level. Anything else falls
// back to info: unset, empty, another case, surrounding whitespace, "warning", "trace" or a
// non-UTF-8 byte.
TEST(LogLevelTest, ChosenByExactValueOfWendrelLog) {
  struct Case {
    const char* value;
    level_enum level;
  };
  const Case cases[] = {
      {nullptr, spdlog::level::info},  {"", spdlog::level::info},
      {"debug", spdlog::level::debug}, {"DEBUG", spdlog::level::info},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"WARN", spdlog::level::info},   {"warning", spdlog::level::info},
      {" warn", spdlog::level::info},  {"error\n", spdlog::level::info},
      {"error", spdlog::level::err},   {"trace", spdlog::level::info},
      {"\xff", spdlog::level::info},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log::level_from_env(c.value), c.level) << (c.value ? c.value : "(unset)");
  }
}

TEST(LogSetupTest, LogFilePathIsInTheFolder) {
  EXPECT_EQ(log::log_file_path("/var/lib/Wendrel"), fs::path("/var/lib/Wendrel/wendrel-agent.log"));
}

// ---- loggers and events, without the process-wide set-up -----------------------------------

TEST(LoggerTest, SameTargetSameLoggerAndEventsReachACapture) {
  // One target name always gives the same shared logger. A longer name under the same prefix gives
  // a different one.
  const auto files = log::logger("wendrel_agent::files");
  EXPECT_EQ(files, log::logger("wendrel_agent::files"));
  EXPECT_EQ(files->name(), "wendrel_agent::files");
  EXPECT_NE(files, log::logger("wendrel_agent::files::platform"));

  // The capture records events from any logger while it exists.
  log::Capture capture;
  // The message is taken as it is, without "{}" formatting.
  log::warn(files, "cannot use {} here", {{"binding", "abc"}});
  log::debug(log::logger("wendrel::dns"), "lookup", {{"name", "db"}});
  log::info(log::logger("wendrel_p2p::netreport"), "latency", {{"ms", 12}});
  log::error(log::logger("wendrel_p2p::netreport"), "no relay");
  // A direct spdlog call still formats its braces as usual.
  files->info("plain {}", 7);

  const auto events = capture.events();
  // Five events are emitted but only four captured: the netreport info is missing because that
  // target passes only errors. The dns debug event does get through.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].target, "wendrel_agent::files");
  EXPECT_EQ(events[0].level, spdlog::level::warn);
  EXPECT_EQ(events[0].text, "cannot use {} here binding=abc");
  EXPECT_EQ(events[1].target, "wendrel::dns");
  EXPECT_EQ(events[1].level, spdlog::level::debug);
  EXPECT_EQ(events[2].target, "wendrel_p2p::netreport");
  EXPECT_EQ(events[2].text, "no relay");
  EXPECT_EQ(events[3].text, "plain 7");
}

TEST(LoggerTest, LoggersAreSharedAcrossThreads) {
  // Eight threads asking for one name at once all receive the same logger.
  std::vector<std::shared_ptr<spdlog::logger>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&got, i] { got[i] = log::logger("wendrel_agent::threads"); });
  }
  for (auto& each : threads)
    each.join();
  for (const auto& each : got)
    EXPECT_EQ(each, got[0]);
}

// ---- the rotating file ----------------------------------------------------------------------

class RotatingLogTest : public testing::Test {
 protected:
  // The switch is process-wide. It is on for each of these tests and switched off after, so that
  // later tests start from off.
  void SetUp() override { log::set_file_logging(true); }
  void TearDown() override { log::set_file_logging(false); }

  fs::path log_path() const { return log::log_file_path(dir_.path()); }

  TempDir dir_;
};

TEST_F(RotatingLogTest, AppendsToTheExistingFileAndKeepsItOpen) {
  write_file(log_path(), "earlier\n");
  log::RotatingLog writer(log_path());
  EXPECT_FALSE(fs::exists(log_path().string() + ".1"));  // nothing opened before the first line
  writer.write("one\n", false);
  writer.write("two\n", false);
  // The writer appends after content that was already there and never truncates it.
  EXPECT_EQ(read_file(log_path()), "earlier\none\ntwo\n");
  // older(n) is the log path with ".n" appended.
  EXPECT_EQ(writer.older(2), fs::path(log_path().string() + ".2"));
}

TEST_F(RotatingLogTest, ANewFileIsReadableByAllAndWritableByItsOwnerOnly) {
  log::RotatingLog writer(log_path());
  writer.write("first\n", false);
  const auto mode = fs::status(log_path()).permissions();
  // A new file is created as rw-r--r--.
  EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read);
}

TEST_F(RotatingLogTest, RotatesBeforeALineThatWouldCrossTheLimitDroppingTheOldest) {
  // 1048276 bytes already present plus a 400-byte line give 1048676, which is over 1048576. So the
  // file is rotated before the write.
  const std::string big(1048576 - 300, 'x');
  write_file(log_path(), big);
  write_file(log_path().string() + ".1", "older 1\n");
  write_file(log_path().string() + ".2", "older 2\n");
  write_file(log_path().string() + ".3", "older 3\n");

  log::RotatingLog writer(log_path());
  const std::string line = std::string(399, 'y') + "\n";
  writer.write(line, false);

  // The current file moves to .1 and each older file moves up one. The old .3 is dropped, and the
  // line starts a fresh file.
  EXPECT_EQ(read_file(log_path()), line);
  EXPECT_EQ(read_file(log_path().string() + ".1"), big);
  EXPECT_EQ(read_file(log_path().string() + ".2"), "older 1\n");
  EXPECT_EQ(read_file(log_path().string() + ".3"), "older 2\n");
  EXPECT_FALSE(fs::exists(log_path().string() + ".4"));
}

TEST_F(RotatingLogTest, ALineThatEndsExactlyAtTheLimitStaysInTheFile) {
  // 1048566 bytes plus 10 reach exactly 1048576, which is allowed. The next 5 bytes would cross
  // it.
  write_file(log_path(), std::string(1048576 - 10, 'x'));
  log::RotatingLog writer(log_path());
  writer.write("123456789\n", false);  // exactly up to 1 MiB
  EXPECT_EQ(fs::file_size(log_path()), 1048576u);
  EXPECT_FALSE(fs::exists(writer.older(1)));
  writer.write("next\n", false);  // one more byte would cross it
  EXPECT_EQ(read_file(log_path()), "next\n");
  EXPECT_EQ(fs::file_size(writer.older(1)), 1048576u);
}

TEST_F(RotatingLogTest, ALineLongerThanTheLimitIsWrittenWholeIntoAnEmptyFile) {
  log::RotatingLog writer(log_path());
  // With no empty file to go to, the limit cannot hold, so the line is never split.
  const std::string huge = std::string(1048576 + 100, 'h') + "\n";
  writer.write(huge, false);  // an empty file is not rotated
  EXPECT_EQ(read_file(log_path()), huge);
  EXPECT_FALSE(fs::exists(writer.older(1)));
  writer.write(huge, false);  // a non-empty one is, and the line still goes whole
  EXPECT_EQ(read_file(log_path()), huge);
  EXPECT_EQ(read_file(writer.older(1)), huge);
}

TEST_F(RotatingLogTest, ManyRotationsKeepThreeOlderFiles) {
  log::RotatingLog writer(log_path());
  const std::string line = std::string(1023, 'a') + "\n";  // 1024 lines fill a file exactly
  for (int i = 0; i < 5 * 1024 + 1; ++i)
    writer.write(line, false);
  EXPECT_EQ(read_file(log_path()), line);
  for (std::uint64_t n = 1; n <= 3; ++n)
    EXPECT_EQ(fs::file_size(writer.older(n)), 1048576u) << n;
  EXPECT_FALSE(fs::exists(writer.older(4)));
}

TEST_F(RotatingLogTest, AFailedRotationDropsLinesUntilTheRenameSucceeds) {
  log::RotatingLog writer(log_path());
  // 1048572 bytes, so the first 10-byte line must rotate.
  const std::string full(1048576 - 4, 'x');
  write_file(log_path(), full);
  // Non-empty folders where the older files go: neither the move of the current file to ".1"
  // nor the shifts of older files can succeed.
  for (std::uint64_t n = 1; n <= 3; ++n) {
    fs::create_directories(writer.older(n) / "blocker");
  }
  writer.write("dropped 1\n", false);
  writer.write("dropped 2\n", false);
  EXPECT_EQ(read_file(log_path()), full);

  // Only the .1 blocker is removed. Moving the current file to .1 then works, and the next line is
  // kept, while .2 and .3 stay blocked.
  fs::remove_all(writer.older(1));
  writer.write("kept\n", false);
  EXPECT_EQ(read_file(log_path()), "kept\n");
  EXPECT_EQ(read_file(writer.older(1)), full);
}

TEST_F(RotatingLogTest, AFileThatCannotBeOpenedDropsLinesAndIsTriedAgain) {
  // The parent folder does not exist yet, so opening fails. The writer keeps trying on each later
  // write and succeeds once the folder appears.
  const fs::path missing = dir_.path() / "not-yet" / "wendrel-agent.log";
  log::RotatingLog writer(missing);
  writer.write("lost\n", false);
  fs::create_directory(missing.parent_path());
  writer.write("found\n", false);
  EXPECT_EQ(read_file(missing), "found\n");
}

TEST_F(RotatingLogTest, SwitchOffWritesNoFileButTheConsoleCopyGoesOn) {
  log::RotatingLog writer(log_path());
  log::set_file_logging(false);
  testing::internal::CaptureStderr();
  // The last argument asks for a console copy on standard error. That copy is written even with
  // the switch off, and the file is not even created.
  writer.write("to the console\n", true);
  writer.write("nowhere\n", false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to the console\n");
  EXPECT_FALSE(fs::exists(log_path()));

  log::set_file_logging(true);
  testing::internal::CaptureStderr();
  writer.write("both\n", true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "both\n");
  EXPECT_EQ(read_file(log_path()), "both\n");
}

TEST_F(RotatingLogTest, LinesFromManyThreadsStayWholeAcrossRotations) {
  // A small file and many kept files, so that every line is still on disk afterwards.
  log::RotatingLog writer(log_path(), 4096, 1000);
  constexpr int threads = 8;
  constexpr int per_thread = 400;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&writer, t] {
      for (int i = 0; i < per_thread; ++i) {
        writer.write(fmt::format("thread {} line {} {}\n", t, i, std::string(20, 'z')), false);
      }
    });
  }
  for (auto& each : workers)
    each.join();

  std::vector<std::string> all;
  // Reading the highest number first and the current file last gives the files from oldest to
  // newest. Missing numbers are skipped.
  for (std::uint64_t n = 1000; n >= 1; --n) {
    const auto text = read_file(writer.older(n));
    if (!text) continue;
    // No kept file exceeds the limit or ends in the middle of a line.
    EXPECT_LE(text->size(), 4096u);
    EXPECT_EQ(text->back(), '\n');
    for (auto& line : split_lines(*text))
      all.push_back(line);
  }
  const auto current = read_file(log_path());
  ASSERT_TRUE(current);
  for (auto& line : split_lines(*current))
    all.push_back(line);

  ASSERT_EQ(all.size(), std::size_t{threads * per_thread});
  // Each thread's lines appear whole and in its own order.
  std::vector<int> next(threads, 0);
  for (const std::string& line : all) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < threads) << line;
    EXPECT_EQ(line, fmt::format("thread {} line {} {}", t, i, std::string(20, 'z')));
    // next[t] counts the lines seen for thread t, so every gap or reordering within one thread is
    // caught.
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << line;
  }
}

// ---- the process-wide set-up, each in a process of its own ----------------------------------

class LogSetupProcessTest : public testing::Test {
 protected:
  fs::path log_path() const { return log::log_file_path(dir_.path()); }
  fs::path console_path() const { return dir_.path() / "console.txt"; }
  // An empty "logging-on" file in the log's folder turns file logging on at set-up.
  void put_marker() const { write_file(dir_.path() / "logging-on", ""); }

  // In the child: standard error goes to a file the test reads afterwards.
  void catch_console() const {
    // Exit code 3 makes the child's failure show through the expected exit code 0.
    if (std::freopen(console_path().c_str(), "w", stderr) == nullptr) std::exit(3);
  }

  TempDir dir_;
};

TEST_F(LogSetupProcessTest, LinesHaveTheExactFormInTheFile) {
  put_marker();
  // WENDREL_LOG is unset, so the level is info. The first line's explicit time shows the file
  // using the event's own time, cut to microseconds.
  IN_CHILD_PROCESS({
    unsetenv("WENDREL_LOG");
    log::init_logging(log_path(), false);
    const auto files = log::logger("wendrel_agent::files");
    files->log(utc(2026, 3, 1, 8, 15, 2, std::chrono::nanoseconds(123456789)), spdlog::source_loc{},
               spdlog::level::info, "binding folder removed binding=abc");
    log::warn(files, "cannot read state.json", {{"binding", "abc"}, {"error", "denied"}});
  });
  const auto text = read_file(log_path()).value_or("");
  const auto lines = split_lines(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(lines[0], "2026-03-01T08:15:02.123456Z  INFO binding folder removed binding=abc");
  // events_in also checks the second line's time form, which comes from the real clock.
  EXPECT_EQ(events_in(text)[1], "WARN cannot read state.json binding=abc error=denied");
}

TEST_F(LogSetupProcessTest, WendrelLogPicksTheLevel) {
  struct Case {
    const char* value;
    std::vector<std::string> shown;
  };
  const std::vector<std::string> all = {"DEBUG d", "INFO i", "WARN w", "ERROR e"};
  const Case cases[] = {
      {nullptr, {"INFO i", "WARN w", "ERROR e"}},
      {"debug", all},
      {"DEBUG", {"INFO i", "WARN w", "ERROR e"}},
      {"info", {"INFO i", "WARN w", "ERROR e"}},
      {"warn", {"WARN w", "ERROR e"}},
      {"error", {"ERROR e"}},
  };
  put_marker();
  // Each case runs in a new child, and the log is removed first so that the file holds only that
  // case's lines.
  for (const Case& c : cases) {
    fs::remove(log_path());
    IN_CHILD_PROCESS({
      if (c.value != nullptr) {
        setenv("WENDREL_LOG", c.value, 1);
      } else {
        unsetenv("WENDREL_LOG");
      }
      log::init_logging(log_path(), false);
      const auto run = log::logger("wendrel_agent::run");
      log::debug(run, "d");
      log::info(run, "i");
      log::warn(run, "w");
      log::error(run, "e");
    });
    EXPECT_EQ(events_in_file(log_path()), c.shown) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(LogSetupProcessTest, FileLoggingSwitchesAtRunTimeAndTheConsoleGetsEverything) {
  // There is no marker, so file logging starts off even with the console copy on. Exit 4 or 5
  // reports a wrong switch or a file created too early. Turning the switch on or off logs a notice
  // line each time, written to the file while it is on.
  IN_CHILD_PROCESS({
    catch_console();
    unsetenv("WENDREL_LOG");
    log::init_logging(log_path(), true);
    const auto run = log::logger("wendrel_agent::run");
    if (log::file_logging()) std::exit(4);
    log::info(run, "before");
    if (fs::exists(log_path())) std::exit(5);
    log::set_file_logging(true);
    log::info(run, "while on");
    log::set_file_logging(false);
    log::info(run, "after");
  });
  EXPECT_THAT(events_in_file(log_path()),
              ElementsAre("INFO log file turned on", "INFO while on", "INFO log file turned off"));
  EXPECT_THAT(events_in_file(console_path()),
              ElementsAre("INFO before", "INFO log file turned on", "INFO while on",
                          "INFO log file turned off", "INFO after"));
}

TEST_F(LogSetupProcessTest, TheMarkerSwitchesFileLoggingOnAtStartOnlyWhenItIsNotAFolder) {
  struct Case {
    bool marker_file;
    bool marker_folder;
    bool on;
  };
  const Case cases[] = {{true, false, true}, {false, true, false}, {false, false, false}};
  for (const Case& c : cases) {
    // remove_all because the marker may be a folder.
    fs::remove_all(dir_.path() / "logging-on");
    fs::remove(log_path());
    if (c.marker_file) put_marker();
    if (c.marker_folder) fs::create_directory(dir_.path() / "logging-on");
    IN_CHILD_PROCESS({
      log::init_logging(log_path(), false);
      log::warn(log::logger("wendrel_agent::run"), "hello");
    });
    EXPECT_EQ(fs::exists(log_path()), c.on);
  }
}

// Loggers made the transport's way, from the default logger's sinks, before or after set-up must
// write with the fixed line form despite set_pattern. Netreport and its sub-targets pass only
// errors. "not yet" is not written, while "now" from the same logger after set-up is.
TEST_F(LogSetupProcessTest, EveryLoggerGetsTheSinkAndTheNetworkReportPassesOnlyErrors) {
  put_marker();
  IN_CHILD_PROCESS({
    catch_console();
    setenv("WENDREL_LOG", "debug", 1);
    // The transport makes its loggers in spdlog's registry from the default logger's sinks and
    // level, before and after the set-up.
    const auto transport_way = [](const char* name) {
      auto fallback = spdlog::default_logger();
      auto made = std::make_shared<spdlog::logger>(name, fallback->sinks().begin(),
                                                   fallback->sinks().end());
      made->set_level(fallback->level());
      spdlog::register_logger(made);
      return made;
    };
    spdlog::drop("wendrel_p2p::netreport");  // made by an earlier test in this process
    const auto p2p = transport_way("wendrel_p2p");
    const auto early_report = transport_way("wendrel_p2p::netreport");
    const auto ours_early = log::logger("wendrel_agent::supervisor");
    ours_early->info("not yet");  // before the set-up nothing is written

    log::init_logging(log_path(), true);
    const auto late_report = transport_way("wendrel_p2p::netreport::probe");
    const auto our_report = log::logger("wendrel_p2p::netreport::relays");
    spdlog::set_pattern("[%n] %v");  // the line form is not the pattern's to change

    for (const auto& each : {p2p, early_report, late_report, our_report}) {
      each->debug("{} d", each->name());
      each->info("{} i", each->name());
      each->warn("{} w", each->name());
      each->error("{} e", each->name());
    }
    ours_early->info("now");
    spdlog::info("default");
  });
  const std::vector<std::string> expected = {
      "DEBUG wendrel_p2p d",
      "INFO wendrel_p2p i",
      "WARN wendrel_p2p w",
      "ERROR wendrel_p2p e",
      "ERROR wendrel_p2p::netreport e",
      "ERROR wendrel_p2p::netreport::probe e",
      "ERROR wendrel_p2p::netreport::relays e",
      "INFO now",
      "INFO default",
  };
  EXPECT_EQ(events_in_file(log_path()), expected);
  // The console copy carries the same lines as the file.
  EXPECT_EQ(events_in_file(console_path()), expected);
}

TEST_F(LogSetupProcessTest, ASecondSetUpChangesOnlyTheSwitch) {
  put_marker();
  TempDir other;
  const fs::path other_log = log::log_file_path(other.path());
  write_file(other.path() / "logging-on", "");
  // The level (warn), the console choice (none) and the file path all stay as the first set-up
  // made them. Later set-ups only recompute the switch from the marker in the folder they are
  // given.
  IN_CHILD_PROCESS({
    catch_console();
    setenv("WENDREL_LOG", "warn", 1);
    log::init_logging(log_path(), false);
    const auto run = log::logger("wendrel_agent::run");
    log::warn(run, "first");

    fs::remove(dir_.path() / "logging-on");
    setenv("WENDREL_LOG", "debug", 1);
    log::init_logging(log_path(), true);  // the marker is gone: the switch goes off
    if (log::file_logging()) std::exit(4);
    log::warn(run, "switched off");

    log::init_logging(other_log, true);  // its folder has a marker: on again, same file
    if (!log::file_logging()) std::exit(5);
    log::info(run, "still at warn");
    log::warn(run, "second");
  });
  EXPECT_THAT(events_in_file(log_path()), ElementsAre("WARN first", "WARN second"));
  // The second folder's log path is never used; only its marker is read.
  EXPECT_FALSE(fs::exists(other_log));
  EXPECT_EQ(read_file(console_path()), "");  // the first set-up had no console copy
}

}  // namespace
}  // namespace wendrel
