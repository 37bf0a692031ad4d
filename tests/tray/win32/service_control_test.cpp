// Service control from the window against the Windows service manager (wine's in CI): the
// service "Wendrel" registered with a small test service, started and stopped by the window's own
// calls and workers, and what they report when it is not installed.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/service_manager.hpp"
#include "tray/service_control.hpp"
#include "tray/service_run.hpp"

namespace wendrel::tray {
namespace {

// What a worker posted, in order.
class RecordedEvents final : public WorkerEvents {
 public:
  bool page_message(Json message) override {
    messages.push_back(std::move(message));
    return true;
  }
  bool refresh() override {
    ++refreshes;
    return true;
  }
  bool conversation_ended() override { return true; }
  bool quit_now() override {
    ++quits;
    return true;
  }
  bool show_modal(Json modal) override {
    modals.push_back(std::move(modal));
    return true;
  }
  std::vector<Json> messages;
  std::vector<Json> modals;
  int refreshes = 0;
  int quits = 0;
};

std::string wine_path(const char* path) {
  std::string out = std::string("Z:") + path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto manager = platform::ServiceManagerHandle::open(platform::kScManagerConnect |
                                                        platform::kScManagerCreateService);
    ASSERT_TRUE(manager) << manager.error().display();
    manager_.emplace(std::move(*manager));
    remove_service();
  }
  void TearDown() override { remove_service(); }

  void remove_service() {
    if (!manager_) return;
    auto service = manager_->open_service("Wendrel", platform::kServiceAllAccess);
    if (!service) return;
    (void)service->control(platform::kControlStop);
    (void)service->remove();
  }

  void install() {
    platform::ServiceConfig config;
    config.binary_path = "\"" + wine_path(WENDREL_TEST_SERVICE) + "\" --name Wendrel --exit-code 0";
    config.account = "NT AUTHORITY\\LocalService";
    config.display_name = "Wendrel";
    auto service = manager_->create_service("Wendrel", config, platform::kServiceAllAccess);
    ASSERT_TRUE(service) << service.error().display();
  }

  std::optional<platform::ServiceManagerHandle> manager_;
  WorkerSystem system;
};

TEST_F(ServiceControlTest, NotInstalledIsToldApart) {
  EXPECT_EQ(start_service_and_wait(system).error(), ServiceFailure::NotInstalled());
  EXPECT_EQ(stop_service_and_wait(system).error(), ServiceFailure::NotInstalled());
  EXPECT_EQ(query_service_run(), ServiceRun::Missing);

  // The fix says so in the page's words; stop-and-quit simply quits.
  auto events = std::make_shared<RecordedEvents>();
  service_action_worker(events, FixAction::Start, 0, system);
  ASSERT_EQ(events->messages.size(), 2u);
  EXPECT_EQ(events->messages[1],
            fix_failed_message(0, failure_text(0, ServiceFailure::NotInstalled())));
  EXPECT_EQ(events->refreshes, 1);
  stop_service_worker(events, 0, system);
  EXPECT_EQ(events->quits, 1);
}

TEST_F(ServiceControlTest, StartsAndStopsTheServiceWithoutElevation) {
  install();
  EXPECT_EQ(query_service_run(), ServiceRun::Stopped);
  EXPECT_FALSE(service_pid(system).ok());

  auto events = std::make_shared<RecordedEvents>();
  service_action_worker(events, FixAction::Start, 0, system);
  ASSERT_EQ(events->messages.size(), 2u);
  EXPECT_EQ(events->messages[0], fix_busy_message(0, FixAction::Start));
  EXPECT_EQ(events->messages[1], fix_done_message(0));
  EXPECT_EQ(events->refreshes, 1);
  EXPECT_EQ(query_service_run(), ServiceRun::Active);
  auto pid = service_pid(system);
  ASSERT_TRUE(pid.ok());
  EXPECT_NE(*pid, 0u);
  // Already running counts as started.
  EXPECT_TRUE(start_service_and_wait(system).ok());

  // Stop-and-quit: the service stops, then the program quits.
  stop_service_worker(events, 0, system);
  EXPECT_EQ(events->quits, 1);
  EXPECT_TRUE(events->modals.empty());
  EXPECT_EQ(query_service_run(), ServiceRun::Stopped);
  // Not running counts as stopped, without a wait.
  EXPECT_TRUE(stop_service_and_wait(system).ok());
}

}  // namespace
}  // namespace wendrel::tray
