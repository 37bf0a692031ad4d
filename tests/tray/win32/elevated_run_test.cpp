// Elevated runs (the Service tab's install, a removal with administrator rights) through the
// shell's "runas" verb: arguments that would need quoting are refused before anything starts; a
// started run is awaited for its exit code. (Under wine the verb runs the program without a prompt,
// so the tests see the run itself.)
#include "platform/elevation.hpp"

#include <gtest/gtest.h>
#include <windows.h>

namespace wendrel::platform {
namespace {

std::filesystem::path system_program(const wchar_t* name) {
  wchar_t folder[MAX_PATH] = {};
  GetSystemDirectoryW(folder, MAX_PATH);
  return std::filesystem::path(folder) / name;
}

TEST(Elevation, RefusesArgumentsThatNeedQuoting) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"unlink", ""}, std::vector<std::string>{"a b"},
        std::vector<std::string>{"say\"hi"}, std::vector<std::string>{"tab\there"}}) {
    const SpawnOutcome outcome = spawn_elevated(system_program(L"cmd.exe"), arguments);
    ASSERT_TRUE(std::holds_alternative<SpawnNotStarted>(outcome));
    EXPECT_EQ(std::get<SpawnNotStarted>(outcome).text, "an argument needs quoting");
  }
}

TEST(Elevation, AwaitsTheRunsExitCode) {
  for (const char* code : {"0", "3"}) {
    SpawnOutcome outcome = spawn_elevated(system_program(L"cmd.exe"), {"/c", "exit", code});
    ASSERT_TRUE(std::holds_alternative<SpawnStarted>(outcome));
    ElevatedProcess& process = std::get<SpawnStarted>(outcome).process;
    EXPECT_NE(process.process_id(), 0u);
    EXPECT_EQ(process.wait_for_exit(), static_cast<std::uint32_t>(std::stoul(code)));
    EXPECT_EQ(process.wait_for_exit(), 4294967295u);  // waited for already
  }
}

TEST(Elevation, AProgramThatIsNotThereIsNotStarted) {
  const SpawnOutcome outcome = spawn_elevated("C:\\no\\such\\program.exe", {"install"});
  ASSERT_TRUE(std::holds_alternative<SpawnNotStarted>(outcome));
  EXPECT_NE(std::get<SpawnNotStarted>(outcome).text.find("(os error "), std::string::npos);
}

}  // namespace
}  // namespace wendrel::platform
