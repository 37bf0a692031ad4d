// The service account of one test process: a name with the process id in it, so that tests
// running at the same time on one machine never share it, and its removal (with its group) when
// the object goes, whether the test passed or not.
#pragma once

#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace wendrel::testing {

class TestServiceAccount {
 public:
  TestServiceAccount() : name_("wendrel-t" + std::to_string(::getpid())) {}
  ~TestServiceAccount() { remove(); }
  TestServiceAccount(const TestServiceAccount&) = delete;
  TestServiceAccount& operator=(const TestServiceAccount&) = delete;

  const std::string& name() const { return name_; }

  // The account as the system has it now; none before it was made.
  std::optional<passwd> entry() const {
    const passwd* found = ::getpwnam(name_.c_str());
    if (found == nullptr) return std::nullopt;
    return *found;
  }

  // Deletes the account and its group when they exist (forced: a service of it may just have
  // ended).
  void remove() const {
    if (!entry()) return;
    std::string program = "/usr/sbin/userdel";
    std::string force = "--force";
    std::string name = name_;
    char* argv[] = {program.data(), force.data(), name.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp) != 0) return;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  std::string name_;
};

}  // namespace wendrel::testing
