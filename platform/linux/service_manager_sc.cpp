// Reading a service's state as the `sc query` command prints it, from the small `wendrel-sc`
// program run as a child process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/known_folders.hpp"
#include "platform/service_manager.hpp"

extern char** environ;

namespace wendrel::platform {
namespace {

constexpr std::string_view kScProgram = "wendrel-sc";
constexpr std::size_t kMaxOutput = 1024 * 1024;

Error spawn_error(int code) {
  return Error::from_code(std::error_code(code, std::system_category()))
      .context("run " + std::string(kScProgram));
}

bool executable(const std::filesystem::path& path) {
  return ::access(path.c_str(), X_OK) == 0 && !std::filesystem::is_directory(path);
}

// Where the program is: beside the running program, where the build put it, else on PATH
// (none: searched on PATH).
std::optional<std::filesystem::path> find_sc() {
  if (auto self = current_executable_path()) {
    const auto beside = self->parent_path() / kScProgram;
    if (executable(beside)) return beside;
  }
#ifdef WENDREL_SC_BUILD_PATH
  const std::filesystem::path built(WENDREL_SC_BUILD_PATH);
  if (executable(built)) return built;
#endif
  return std::nullopt;
}

}  // namespace

Result<std::string> sc_query_output(std::string_view name) {
  const auto program = find_sc();
  const std::string program_text = program ? program->string() : std::string(kScProgram);
  const std::string query = "query";
  const std::string service(name);
  std::vector<char*> argv{const_cast<char*>(program_text.c_str()), const_cast<char*>(query.c_str()),
                          const_cast<char*>(service.c_str()), nullptr};

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(spawn_error(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = program ? ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ)
                         : ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return fail(spawn_error(rc));
  }

  std::string output;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < kMaxOutput) output.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program that could not be executed ends with 127 and prints nothing.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && output.empty()) {
    return fail(spawn_error(ENOENT));
  }
  return output;
}

}  // namespace wendrel::platform
