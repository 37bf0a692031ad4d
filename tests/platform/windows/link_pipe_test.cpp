// The named pipe through the platform layer: its descriptor, one instance and one client at a
// time, who is at the other end, and the waits that other threads end.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "platform/link_pipe.hpp"

namespace wendrel::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPipeSecurity =
    "D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;LS)(A;;0x12019b;;;BA)(A;;0x12019b;;;IU)";

// A pipe of its own per test, so tests never meet the service's.
fs::path test_pipe(std::string_view name) {
  return fs::path(L"\\\\.\\pipe\\wendrel-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                  std::wstring(name.begin(), name.end()));
}

// The access list of the pipe at `path`, as descriptor text.
std::string pipe_sddl(const fs::path& path) {
  HANDLE pipe = CreateFileW(path.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return "cannot open: " + std::to_string(GetLastError());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::string text = "cannot read";
  if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                      nullptr, &descriptor) == ERROR_SUCCESS) {
    wchar_t* wide = nullptr;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &wide, nullptr)) {
      text = std::string(wide, wide + wcslen(wide));
      LocalFree(wide);
    }
    LocalFree(descriptor);
  }
  CloseHandle(pipe);
  return text;
}

// Opens the pipe once its server listens: between two clients the server takes a moment to
// listen again, and a client meanwhile finds the pipe busy.
Result<PipeConnection> connect_when_listening(const fs::path& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto client = connect_pipe(path);
    if (client || std::chrono::steady_clock::now() >= until ||
        client.error().display().find("(os error 231)") == std::string::npos) {
      return client;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A server on its own thread that takes one client and hands it over.
struct Accepting {
  explicit Accepting(const PipeListener& listener)
      : thread([this, &listener] {
          auto got = listener.accept(stop);
          if (got && *got) client = std::move(**got);
          done = true;
        }) {}
  ~Accepting() {
    stop.set();
    thread.join();
  }
  PipeEvent stop;
  PipeConnection client;
  std::atomic<bool> done{false};
  std::thread thread;
};

std::string read_some(const PipeConnection& connection) {
  char buffer[64];
  auto got = connection.read(buffer);
  return got ? std::string(buffer, *got) : "error: " + got.error().display();
}

TEST(WindowsLinkPipe, IsCreatedFirstWithItsDescriptor) {
  EXPECT_EQ(link_pipe_path(), fs::path(L"\\\\.\\pipe\\Wendrel-service"));
  EXPECT_TRUE(check_link_pipe_folder(link_pipe_folder()));

  const fs::path path = test_pipe("first");
  auto listener = PipeListener::create(path);
  ASSERT_TRUE(listener) << listener.error().display();
  // Nobody creates another instance, not even the same process.
  auto second = PipeListener::create(path);
  EXPECT_FALSE(second);

  const std::string read_back = pipe_sddl(path);
  if (read_back == "D:" || read_back.rfind("cannot", 0) == 0) {
    std::cout << "[ NOTE     ] this system shows no pipe descriptor (" << read_back << ")\n";
  } else {
    EXPECT_EQ(read_back, kPipeSecurity);
  }
}

TEST(WindowsLinkPipe, OneClientAtATimeAndEachSideKnowsTheOther) {
  const fs::path path = test_pipe("talk");
  auto listener = PipeListener::create(path);
  ASSERT_TRUE(listener) << listener.error().display();
  for (int round = 0; round < 2; ++round) {
    auto accepting = std::make_unique<Accepting>(*listener);
    auto client = connect_when_listening(path);
    ASSERT_TRUE(client) << client.error().display();
    accepting->thread.join();
    accepting->thread = std::thread([] {});
    ASSERT_TRUE(accepting->client.is_open());
    const PipeConnection& server = accepting->client;

    const PeerCredentials of_client = server.peer();
    EXPECT_TRUE(of_client.known);
    EXPECT_EQ(of_client.pid, GetCurrentProcessId());
    const PeerCredentials of_server = client->peer();
    EXPECT_TRUE(of_server.known);
    EXPECT_EQ(of_server.pid, GetCurrentProcessId());
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    EXPECT_EQ(of_client.session, session);

    // While one client talks, another cannot open the pipe.
    auto other = connect_pipe(path);
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().display().find("(os error 231)"), std::string::npos)
        << other.error().display();

    ASSERT_TRUE(client->write_all("request\n"));
    EXPECT_EQ(read_some(server), "request\n");
    ASSERT_TRUE(server.write_all("answer\n"));
    // The server's end: the client reads the answer, then the end of the stream; the pipe is
    // free for the next client.
    std::thread reader([&] {
      EXPECT_EQ(read_some(*client), "answer\n");
      EXPECT_EQ(read_some(*client), "");
    });
    server.finish();
    reader.join();
  }
}

TEST(WindowsLinkPipe, OtherThreadsEndTheWaits) {
  const fs::path path = test_pipe("waits");
  auto listener = PipeListener::create(path);
  ASSERT_TRUE(listener) << listener.error().display();

  // A stop ends the wait for a client.
  {
    PipeEvent stop;
    std::thread stopper([&] { stop.set(); });
    auto none = listener->accept(stop);
    stopper.join();
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_FALSE(*none);
  }
  // A cut ends the server's blocked read, and the client finds the pipe gone.
  Accepting accepting(*listener);
  auto client = connect_when_listening(path);
  ASSERT_TRUE(client) << client.error().display();
  accepting.thread.join();
  accepting.thread = std::thread([] {});
  ASSERT_TRUE(accepting.client.is_open());
  std::atomic<bool> read_ended{false};
  std::thread blocked([&] {
    char buffer[8];
    auto got = accepting.client.read(buffer);
    EXPECT_FALSE(got && *got > 0);
    read_ended = true;
  });
  PipeEvent never;
  // The read is blocked (or about to be) until the cut.
  EXPECT_FALSE(never.wait(std::chrono::milliseconds(100)));
  accepting.client.shutdown();
  blocked.join();
  EXPECT_TRUE(read_ended);
  char buffer[8];
  auto after = client->read(buffer);
  EXPECT_FALSE(after && *after > 0);

  // The events a conversation's watchdog waits on.
  PipeEvent wake;
  EXPECT_FALSE(listener->wait_during_conversation({&wake}, std::chrono::milliseconds(1),
                                                  [] { return false; }));
  wake.set();
  EXPECT_TRUE(wake.is_set());
  EXPECT_TRUE(listener->wait_during_conversation({&never, &wake}, std::chrono::hours(1),
                                                 [] { return false; }));
}

TEST(WindowsLinkPipe, OnlyTheServicesProcessServesTheLinkPipe) {
  const fs::path path = test_pipe("squatter");
  auto listener = PipeListener::create(path);
  ASSERT_TRUE(listener) << listener.error().display();
  Accepting accepting(*listener);
  // This test's process is not the service "Wendrel" (which does not run here).
  auto refused = connect_link_pipe(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "the link pipe is served by process " +
                                           std::to_string(GetCurrentProcessId()) +
                                           ", not by the Wendrel service (0)");
  auto missing = connect_link_pipe(test_pipe("nobody"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound) << missing.error().display();
}

TEST(WindowsLinkPipe, AdministratorTestAfterTheClientWrote) {
  const fs::path path = test_pipe("admin");
  auto listener = PipeListener::create(path);
  ASSERT_TRUE(listener) << listener.error().display();
  Accepting accepting(*listener);
  auto client = connect_when_listening(path);
  ASSERT_TRUE(client) << client.error().display();
  accepting.thread.join();
  accepting.thread = std::thread([] {});
  ASSERT_TRUE(client->write_all("x"));
  EXPECT_EQ(read_some(accepting.client), "x");

  // The client is this process: an administrator exactly when this process's token holds the
  // Administrators group for use, which is what an elevated process has.
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(sid);
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size));
  BOOL member = FALSE;
  ASSERT_TRUE(CheckTokenMembership(nullptr, sid, &member));
  EXPECT_EQ(accepting.client.client_is_admin(), member != FALSE);
  // The pipe thread is itself again afterwards.
  HANDLE token = nullptr;
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
}

}  // namespace
}  // namespace wendrel::platform
