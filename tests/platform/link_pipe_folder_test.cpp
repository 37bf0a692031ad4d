// The link pipe's folder: who it belongs to, how it is repaired, and how it goes at removal.
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/link_pipe.hpp"
#include "tests/platform/temp_dir.hpp"

namespace wendrel::platform {
namespace {

using wendrel::testing::kService;
using wendrel::testing::Owner;
using wendrel::testing::owner_of;
using wendrel::testing::set_owner;

class PipeFolderTest : public wendrel::testing::ServiceAccountTest {
 protected:
  void SetUp() override {
    ServiceAccountTest::SetUp();
    if (IsSkipped()) return;
    set_owner(tmp_.path(), 0, 0, 0755);
    folder_ = tmp_ / "Wendrel-pipe";
  }

  // `check_link_pipe_folder` as the service's account; the error text, or "" on success.
  std::string check_as_service() const {
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(out[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kService) != 0 || ::setuid(kService) != 0) {
        ::_exit(2);
      }
      const auto checked = check_link_pipe_folder(folder_);
      const std::string text = checked ? std::string() : checked.error().display();
      const bool written =
          ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::_exit(written ? 0 : 3);
    }
    ::close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return text;
  }

  std::filesystem::path folder_;
};

// Root (installing) gives the service a folder root holds, as a failed earlier install leaves it,
// and sets the mode of one the service holds.
TEST_F(PipeFolderTest, RootGivesTheFolderToTheService) {
  for (const Owner& before : {Owner{0, 0, 0755}, Owner{0, 0, 0700}, Owner{kService, kService, 0700},
                              Owner{kService, 0, 0755}}) {
    SCOPED_TRACE(::testing::PrintToString(before));
    std::filesystem::create_directory(folder_);
    set_owner(folder_, before.uid, before.gid, before.mode);
    const auto checked = check_link_pipe_folder(folder_);
    ASSERT_TRUE(checked) << checked.error().display();
    EXPECT_EQ(owner_of(folder_), (Owner{kService, kService, 0755}));
    std::filesystem::remove(folder_);
  }
}

// The service repairs the mode of its own folder, and of root's it says what is wrong and what
// gives it back.
TEST_F(PipeFolderTest, TheServiceRepairsItsOwnAndNamesTheFixForRoots) {
  std::filesystem::create_directory(folder_);
  set_owner(folder_, kService, kService, 0700);
  EXPECT_EQ(check_as_service(), "");
  EXPECT_EQ(owner_of(folder_), (Owner{kService, kService, 0755}));

  set_owner(folder_, 0, 0, 0755);
  EXPECT_EQ(check_as_service(), folder_.string() +
                                    " belongs to user 0, not to the service's account, so the "
                                    "service cannot make its pipe there; give it back as root: "
                                    "`sudo wendrel install --start`");
  EXPECT_EQ(owner_of(folder_), (Owner{0, 0, 0755}));
}

// A client finds no pipe, or a pipe nobody listens on: it is told what to do.
TEST_F(PipeFolderTest, AClientOfAPipeNobodyServesIsToldWhatToDo) {
  const auto path = folder_ / "Wendrel-service";
  const auto absent = connect_pipe(path);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().display(),
            "the Wendrel service does not answer at " + path.string() +
                " (No such file or directory); start it with `wendrel start`, and if it runs "
                "already, give it back its pipe folder as root: `sudo wendrel install --start`");

  std::filesystem::create_directory(folder_);
  { ASSERT_TRUE(PipeListener::create(path)); }  // its socket stays behind
  const auto refused = connect_link_pipe(path);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find(" (Connection refused); start it with"),
            std::string::npos)
      << refused.error().display();
}

// At removal the folder goes with its socket; a folder that holds something else stays as root's.
TEST_F(PipeFolderTest, RemovalTakesTheFolderAwayFromTheService) {
  EXPECT_TRUE(remove_link_pipe_folder(folder_));

  ASSERT_TRUE(check_link_pipe_folder(folder_));
  { ASSERT_TRUE(PipeListener::create(folder_ / "Wendrel-service")); }
  ASSERT_TRUE(remove_link_pipe_folder(folder_));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder_)));

  ASSERT_TRUE(check_link_pipe_folder(folder_));
  wendrel::testing::write_text(folder_ / "note", "kept");
  ASSERT_TRUE(remove_link_pipe_folder(folder_));
  EXPECT_EQ(owner_of(folder_), (Owner{0, 0, 0755}));
}

}  // namespace
}  // namespace wendrel::platform
