/*
 * Tests how service facts are read through a scripted service manager. FakeManager answers each
 * query from its public fields and records every call in order, so a test can check both the
 * resulting ServiceFacts alternative (found, missing or failed) and which queries were made to
 * reach it. service_facts is driven through a table of scripts, service_config_bytes is checked
 * against kServiceConfigBuffer, and gather_facts is checked for the logging marker file in a
 * temporary state folder. The last test sets WENDREL_SCM_SOCKET to a socket path where nothing
 * listens and calls the no-argument service_facts.
 */
#include "tray/page/facts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/platform/temp_dir.hpp"

namespace wendrel::page {
namespace {

using platform::ScResult;
using platform::ServiceConfig;
using platform::ServiceStatus;
using platform::SystemError;

// A service manager that answers from a script and records what it was asked.
class FakeManager final : public ServiceQueries {
 public:
  // When one of these optional codes is set, the matching call fails with SystemError of that
  // code; when it is unset, the call succeeds.
  std::optional<std::uint32_t> connect_error;
  std::optional<std::uint32_t> open_error;
  std::optional<std::uint32_t> status_error;
  std::optional<std::uint32_t> config_error;
  std::optional<std::uint32_t> delayed_error;
  // Reported as current_state by query_status; a case may set a value outside the known states to
  // test rejection.
  std::uint32_t state = platform::kServiceRunning;
  // The default registration the found cases expect, with the account they compare against; cases
  // edit single fields such as start_type, account or binary_path.
  ServiceConfig config{platform::kServiceWin32OwnProcess, platform::kServiceAutoStart,
                       platform::kServiceErrorNormal,     "\"/opt/Wendrel/wendrel\" service",
                       "NT AUTHORITY\\LocalService",      "Wendrel"};
  // Answer of query_delayed_auto_start, used only when delayed_error is unset.
  bool delayed = false;

  // Every call appends one entry here, and open_service adds the name and access value it was
  // given.
  std::vector<std::string> asked;

  ScResult<void> connect() override {
    asked.push_back("connect");
    if (connect_error) return fail(SystemError{*connect_error});
    return {};
  }
  ScResult<void> open_service(std::string_view name, std::uint32_t access) override {
    asked.push_back("open " + std::string(name) + " " + std::to_string(access));
    if (open_error) return fail(SystemError{*open_error});
    return {};
  }
  ScResult<ServiceStatus> query_status() override {
    asked.push_back("status");
    if (status_error) return fail(SystemError{*status_error});
    ServiceStatus status;
    status.current_state = state;
    return status;
  }
  ScResult<ServiceConfig> query_config() override {
    asked.push_back("config");
    if (config_error) return fail(SystemError{*config_error});
    return config;
  }
  ScResult<bool> query_delayed_auto_start() override {
    asked.push_back("delayed");
    if (delayed_error) return fail(SystemError{*delayed_error});
    return delayed;
  }
};

}  // namespace

// Lets googletest print a ServiceFacts in failure messages: Found and Failed are tested in turn,
// and anything else is printed as Missing.
void PrintTo(const ServiceFacts& facts, std::ostream* out) {
  if (const auto* f = std::get_if<ServiceFound>(&facts)) {
    *out << "Found{" << f->account << ", state " << static_cast<int>(f->state) << ", start "
         << static_cast<int>(f->start) << "}";
  } else if (const auto* e = std::get_if<ServiceFailed>(&facts)) {
    *out << "Failed{" << e->error << "}";
  } else {
    *out << "Missing";
  }
}

namespace {

// Wraps a ServiceFound as a ServiceFacts so that every table entry's expected value has the same
// type.
ServiceFacts found(std::string account, ServiceRunState state, ServiceStart start) {
  return ServiceFound{std::move(account), state, start};
}

TEST(ServiceFacts, ReadsTheServiceAsTheManagerReportsIt) {
  struct Case {
    std::string what;
    std::function<void(FakeManager&)> script;
    ServiceFacts expected;
  };
  // A failed connect, status or config query, and an oversized registration, all report this fixed
  // text, while a denied open reports SystemError{5}.display().
  const std::string failed_call = "IO error in winapi call";
  // Open error 1060 yields ServiceMissing, states 0 and 8 are rejected, start types 0 and 1 read
  // as Auto, an empty account reads as LocalSystem, and invalid UTF-8 in the account becomes the
  // U+FFFD bytes. A binary path of 4100 characters counts as 8200 bytes as UTF-16, which alone
  // exceeds the 8192-byte record.
  const std::vector<Case> cases = {
      {"running automatic", [](FakeManager&) {},
       found("NT AUTHORITY\\LocalService", ServiceRunState::Running, ServiceStart::Auto)},
      {"manager not reachable", [](FakeManager& m) { m.connect_error = 1722; },
       ServiceFailed{failed_call}},
      {"not installed", [](FakeManager& m) { m.open_error = 1060; }, ServiceMissing{}},
      {"opening denied", [](FakeManager& m) { m.open_error = 5; },
       ServiceFailed{SystemError{5}.display()}},
      {"status denied", [](FakeManager& m) { m.status_error = 5; }, ServiceFailed{failed_call}},
      {"stopped", [](FakeManager& m) { m.state = platform::kServiceStopped; },
       found("NT AUTHORITY\\LocalService", ServiceRunState::Stopped, ServiceStart::Auto)},
      {"starting", [](FakeManager& m) { m.state = platform::kServiceStartPending; },
       found("NT AUTHORITY\\LocalService", ServiceRunState::Pending, ServiceStart::Auto)},
      {"stopping", [](FakeManager& m) { m.state = platform::kServiceStopPending; },
       found("NT AUTHORITY\\LocalService", ServiceRunState::Pending, ServiceStart::Auto)},
      {"continuing", [](FakeManager& m) { m.state = platform::kServiceContinuePending; },
       found("NT AUTHORITY\\LocalService", ServiceRunState::Pending, ServiceStart::Auto)},
      {"pausing", [](FakeManager& m) { m.state = platform::kServicePausePending; },
       found("NT AUTHORITY\\LocalService", ServiceRunState::Pending, ServiceStart::Auto)},
      {"paused", [](FakeManager& m) { m.state = platform::kServicePaused; },
       found("NT AUTHORITY\\LocalService", ServiceRunState::Paused, ServiceStart::Auto)},
      {"unknown state", [](FakeManager& m) { m.state = 8; },
       ServiceFailed{"invalid service status value"}},
      {"no state", [](FakeManager& m) { m.state = 0; },
       ServiceFailed{"invalid service status value"}},
      {"configuration denied", [](FakeManager& m) { m.config_error = 5; },
       ServiceFailed{failed_call}},
      {"start type out of range", [](FakeManager& m) { m.config.start_type = 5; },
       ServiceFailed{"invalid service start type value"}},
      {"error control out of range", [](FakeManager& m) { m.config.error_control = 4; },
       ServiceFailed{"invalid service error control value"}},
      {"delayed", [](FakeManager& m) { m.delayed = true; },
       found("NT AUTHORITY\\LocalService", ServiceRunState::Running, ServiceStart::Delayed)},
      {"delayed query failing",
       [](FakeManager& m) {
         // The delayed flag is set but its query fails; the expected result is plain Auto, so that
         // failure does not fail the whole read.
         m.delayed = true;
         m.delayed_error = 5;
       },
       found("NT AUTHORITY\\LocalService", ServiceRunState::Running, ServiceStart::Auto)},
      {"manual", [](FakeManager& m) { m.config.start_type = platform::kServiceDemandStart; },
       found("NT AUTHORITY\\LocalService", ServiceRunState::Running, ServiceStart::Manual)},
      {"disabled", [](FakeManager& m) { m.config.start_type = platform::kServiceDisabled; },
       found("NT AUTHORITY\\LocalService", ServiceRunState::Running, ServiceStart::Disabled)},
      {"boot start", [](FakeManager& m) { m.config.start_type = 0; },
       found("NT AUTHORITY\\LocalService", ServiceRunState::Running, ServiceStart::Auto)},
      {"system start", [](FakeManager& m) { m.config.start_type = 1; },
       found("NT AUTHORITY\\LocalService", ServiceRunState::Running, ServiceStart::Auto)},
      {"empty account", [](FakeManager& m) { m.config.account = ""; },
       found("LocalSystem", ServiceRunState::Running, ServiceStart::Auto)},
      {"account not UTF-8", [](FakeManager& m) { m.config.account = "ab\xff"; },
       found("ab\xef\xbf\xbd", ServiceRunState::Running, ServiceStart::Auto)},
      {"registration too large", [](FakeManager& m) { m.config.binary_path.assign(4100, 'x'); },
       ServiceFailed{failed_call}},
  };
  // Each case starts from a fresh FakeManager, so no script carries over into the next case.
  for (const auto& c : cases) {
    FakeManager manager;
    c.script(manager);
    EXPECT_EQ(service_facts(manager), c.expected) << c.what;
  }
}

// The recorded calls show that only queries are made, in a fixed order, and that reading stops
// early: a manual service ends after config, and a missing service ends after open.
TEST(ServiceFacts, OnlyQueriesAndAsksForDelayedStartOnlyForAutomaticServices) {
  FakeManager automatic;
  (void)service_facts(automatic);
  EXPECT_EQ(automatic.asked,
            (std::vector<std::string>{"connect", "open Wendrel 5", "status", "config", "delayed"}));
  FakeManager manual;
  manual.config.start_type = platform::kServiceDemandStart;
  (void)service_facts(manual);
  EXPECT_EQ(manual.asked,
            (std::vector<std::string>{"connect", "open Wendrel 5", "status", "config"}));
  FakeManager missing;
  missing.open_error = 1060;
  (void)service_facts(missing);
  EXPECT_EQ(missing.asked, (std::vector<std::string>{"connect", "open Wendrel 5"}));
}

// The registration must fit the system's 8192-byte record, texts counted as UTF-16.
TEST(ServiceFacts, RegistrationSizeCountsTextsAsUtf16) {
  // With all three texts empty the record comes to 64 + 2 + 2 + 4 + 2 + 2 = 76 bytes.
  ServiceConfig config;
  config.binary_path = "";
  config.account = "";
  config.display_name = "";
  const std::size_t empty = service_config_bytes(config);
  EXPECT_EQ(empty, 64u + 2 + 2 + 4 + 2 + 2);
  // The first character is one UTF-16 unit (2 bytes) and the second a surrogate pair (4 bytes), so
  // the size grows by 6.
  config.display_name = "\xc3\xa9\xf0\x9f\x98\x80";  // one unit, then a surrogate pair
  EXPECT_EQ(service_config_bytes(config), empty + 6);

  FakeManager at_limit;
  at_limit.config.binary_path.assign(1, 'x');
  // With one 'x' the size is S; a length of (kServiceConfigBuffer - S) / 2 + 1 adds back that one
  // character, so the size becomes exactly the buffer when the gap is even, which the ASSERT below
  // checks.
  at_limit.config.binary_path.assign(
      (kServiceConfigBuffer - service_config_bytes(at_limit.config)) / 2 + 1, 'x');
  ASSERT_EQ(service_config_bytes(at_limit.config), kServiceConfigBuffer);
  // A registration exactly at the limit is still found, and one more character (2 more bytes)
  // makes it fail.
  EXPECT_TRUE(std::holds_alternative<ServiceFound>(service_facts(at_limit)));
  at_limit.config.binary_path += 'x';
  EXPECT_FALSE(std::holds_alternative<ServiceFound>(service_facts(at_limit)));
}

// Only a regular file named logging-on turns logging on: a directory of that name does not, and a
// folder that does not exist reports no marker.
TEST(Facts, LoggingIsOnOnlyForAMarkerFile) {
  wendrel::testing::TempDir state;
  FakeManager manager;
  EXPECT_FALSE(gather_facts(state.path(), manager).logging);
  std::filesystem::create_directory(state / "logging-on");
  EXPECT_FALSE(gather_facts(state.path(), manager).logging);
  std::filesystem::remove(state / "logging-on");
  wendrel::testing::write_text(state / "logging-on", "");
  EXPECT_TRUE(gather_facts(state.path(), manager).logging);
  EXPECT_FALSE(logging_marker_present(state / "missing-folder"));
}

// The service result comes from the manager alone, even when the marker file is present.
TEST(Facts, TakeTheServiceFromTheManagerWhateverTheFiles) {
  wendrel::testing::TempDir state;
  wendrel::testing::write_text(state / "logging-on", "");
  FakeManager manager;
  manager.open_error = 1060;
  const Facts facts = gather_facts(state.path(), manager);
  EXPECT_EQ(facts.service, ServiceFacts{ServiceMissing{}});
  EXPECT_TRUE(facts.logging);
}

}  // namespace
}  // namespace wendrel::page

namespace wendrel::page {
namespace {

// The socket path lies in an empty temporary folder, so connecting fails. The variable is removed
// again before the check, so a failed expectation cannot leave it set for later tests.
TEST(ServiceFacts, AManagerThatIsNotRunningIsAFailedCall) {
  wendrel::testing::TempDir folder;
  ::setenv("WENDREL_SCM_SOCKET", (folder / "no-manager.sock").c_str(), 1);
  const ServiceFacts facts = service_facts();
  ::unsetenv("WENDREL_SCM_SOCKET");
  EXPECT_EQ(facts, ServiceFacts{ServiceFailed{"IO error in winapi call"}});
}

}  // namespace
}  // namespace wendrel::page
