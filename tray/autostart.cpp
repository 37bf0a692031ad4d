/*
 * Reads and writes XDG autostart entries on disk. read_entry keeps only the Exec and Hidden keys
 * of the [Desktop Entry] group, and state and user_program interpret them. enable, remove and
 * mark_disabled rewrite the user's entry through write_entry, which either replaces the file by
 * rename or deletes it when it would hold neither key. exec_value and exec_program convert between
 * a program path and the quoted Exec form.
 */
#include "tray/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/known_folders.hpp"
#include "support/text.hpp"

namespace wendrel::tray {
namespace {

constexpr std::string_view kEntryName = "wendrel-tray.desktop";

std::string os_error(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// The keys of a desktop entry that the program reads.
struct Entry {
  std::optional<std::string> exec;  // raw value, string escapes undone
  bool hidden = false;
};

// Undoes the escapes of a desktop entry's string value.
std::string unescape_value(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A backslash that ends the value has nothing to escape and is kept as is; a backslash
    // followed by s reads as a space.
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out += raw[i];
      continue;
    }
    const char c = raw[++i];
    switch (c) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      // Any other escaped character stands for itself, so two backslashes give one.
      default:
        out += c;
        break;
    }
  }
  return out;
}

// Escapes the backslash and the control characters so the value stays on one line and
// unescape_value reads it back unchanged; spaces are written as they are.
std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

// A missing or unreadable file gives none; a readable file without the group gives an entry with
// no Exec and hidden false.
std::optional<Entry> read_entry(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Entry entry;
  std::string line;
  bool in_main_group = false;
  while (std::getline(in, line)) {
    const std::string_view text = trim_white_space(line);
    if (text.empty() || text.front() == '#') continue;
    if (text.front() == '[') {
      // Only keys inside [Desktop Entry] count; any other group header turns reading off until
      // that header appears again.
      in_main_group = text == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim_white_space(text.substr(0, eq));
    const std::string_view value = trim_white_space(text.substr(eq + 1));
    // A key seen twice keeps its last value, and Hidden counts as on only for the exact value
    // true.
    if (key == "Exec") entry.exec = unescape_value(value);
    if (key == "Hidden") entry.hidden = value == "true";
  }
  return entry;
}

bool names_command(const std::optional<Entry>& entry) {
  return entry && entry->exec && !trim_white_space(*entry->exec).empty();
}

// Writes the user's entry with the given command and switch, or deletes it when it would carry
// neither. The file is written beside its place and moved over it.
AutostartResult write_entry(const std::filesystem::path& path,
                            const std::optional<std::string>& exec, bool hidden) {
  // With neither a command nor a switch-off the file is deleted; a file already missing counts as
  // success.
  if (!exec && !hidden) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
    return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(os_error(ec.value()));
  std::string text = "[Desktop Entry]\nType=Application\nName=Wendrel Tray\n";
  if (exec) text += "Exec=" + escape_value(*exec) + "\n";
  if (hidden) text += "Hidden=true\n";
  std::filesystem::path tmp = path;
  // Example: wendrel-tray.desktop is first written as wendrel-tray.tmp in the same folder, so the
  // later rename stays within one directory.
  tmp.replace_extension("tmp");
  ::unlink(tmp.c_str());
  // A leftover tmp file was unlinked just before; O_EXCL and O_NOFOLLOW make the open fail rather
  // than write through a file or link that appeared in between.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_error(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    // write may write only part of the text or be interrupted, so the loop resumes at `done` and
    // retries on EINTR.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(os_error(error));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so the entry's path is not switched to content still
  // unwritten.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(tmp.c_str());
    return fail(os_error(error));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(tmp.c_str());
    return fail(os_error(error));
  }
  return {};
}

std::optional<std::string> env_path(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, as the XDG base directory rules ask.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string exec_value(const std::filesystem::path& program) {
  std::string out = "\"";
  for (char c : program.string()) {
    // Example: /opt/a$b%c becomes "/opt/a\$b%%c" with the quotes; shell-special characters get a
    // backslash and percent signs are doubled because % starts a field code.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// Reverses exec_value. An unquoted value gives its first word with %% read as %. A quoted one
// gives the text up to the closing quote, with backslash escapes undone.
std::optional<std::string> exec_program(std::string_view exec) {
  const std::string_view text = trim_white_space(exec);
  if (text.empty()) return std::nullopt;
  std::string out;
  if (text.front() != '"') {
    const std::size_t end = text.find_first_of(" \t");
    std::string_view word = text.substr(0, end);
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (word[i] == '%' && i + 1 < word.size() && word[i + 1] == '%') ++i;
      out += word[i];
    }
    return out;
  }
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') return out;
    if (c == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      out += c;
    }
  }
  return std::nullopt;  // no closing quote
}

XdgAutostart::XdgAutostart(std::filesystem::path config_home,
                           std::vector<std::filesystem::path> config_dirs,
                           std::filesystem::path program)
    : config_home_(std::move(config_home)),
      config_dirs_(std::move(config_dirs)),
      program_(std::move(program)) {}

std::unique_ptr<AutostartStore> system_autostart() {
  return std::make_unique<XdgAutostart>(XdgAutostart::from_environment());
}

XdgAutostart XdgAutostart::from_environment() {
  std::filesystem::path home;
  if (auto value = env_path("XDG_CONFIG_HOME")) {
    home = *value;
  } else if (auto user_home = env_path("HOME")) {
    home = std::filesystem::path(*user_home) / ".config";
  }
  std::vector<std::filesystem::path> dirs;
  // An unset or empty list falls back to /etc/xdg; empty parts between colons are skipped.
  std::stringstream list(env_path("XDG_CONFIG_DIRS").value_or("/etc/xdg"));
  std::string dir;
  while (std::getline(list, dir, ':')) {
    if (!dir.empty()) dirs.emplace_back(dir);
  }
  auto program = platform::current_executable_path();
  // When the executable path is unknown, program_ stays empty and enable fails.
  return XdgAutostart(home, dirs, program ? *program : std::filesystem::path());
}

std::filesystem::path XdgAutostart::user_entry_path() const {
  return config_home_ / "autostart" / kEntryName;
}

AutostartState XdgAutostart::state() {
  AutostartState state;
  // Only the first folder that holds a readable entry counts, in the given order; later folders
  // are not read.
  for (const auto& dir : config_dirs_) {
    const auto entry = read_entry(dir / "autostart" / kEntryName);
    if (!entry) continue;
    state.machine = names_command(entry) && !entry->hidden;
    break;
  }
  // Without a config home the user and disabled fields stay false.
  if (config_home_.empty()) return state;
  const auto user = read_entry(user_entry_path());
  // A hidden entry starts nothing, whatever command it names.
  state.user = names_command(user) && !user->hidden;
  state.disabled = user && user->hidden;
  return state;
}

std::optional<std::filesystem::path> XdgAutostart::user_program() {
  if (config_home_.empty()) return std::nullopt;
  const auto entry = read_entry(user_entry_path());
  // A hidden entry gives none even when it names a command.
  if (!names_command(entry) || entry->hidden) return std::nullopt;
  return exec_program(*entry->exec);
}

AutostartResult XdgAutostart::enable() {
  // ENOENT stands here for the missing program path or config home.
  if (program_.empty()) return fail(os_error(ENOENT));
  if (config_home_.empty()) return fail(os_error(ENOENT));
  // The user's entry takes the machine's place, so a switch-off of the machine's entry goes with
  // it: an entry that kept `Hidden=true` beside its command would start nothing.
  return write_entry(user_entry_path(), exec_value(program_), false);
}

AutostartResult XdgAutostart::remove() {
  if (config_home_.empty()) return fail(os_error(ENOENT));
  const auto entry = read_entry(user_entry_path());
  // With no user entry there is nothing to remove; otherwise a switch-off survives, since a hidden
  // entry is rewritten without Exec and an unhidden one is deleted.
  if (!entry) return {};
  return write_entry(user_entry_path(), std::nullopt, entry->hidden);
}

AutostartResult XdgAutostart::mark_disabled(bool disabled) {
  if (config_home_.empty()) return fail(os_error(ENOENT));
  const auto entry = read_entry(user_entry_path());
  // Switching back on with no entry leaves nothing to undo.
  if (!entry && !disabled) return {};
  // Switched off, the entry only hides the machine's: a command beside `Hidden=true` would read
  // as the user's own autostart while nothing starts.
  const bool keep_command = entry && !disabled;
  // Example: an entry with Exec becomes Hidden=true alone when switched off; a Hidden-only entry
  // switched back on has neither key and is deleted.
  return write_entry(user_entry_path(), keep_command ? entry->exec : std::nullopt, disabled);
}

}  // namespace wendrel::tray
