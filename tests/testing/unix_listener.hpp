// Whether a Unix socket at a path is listening yet. Its file appears when the server binds,
// a moment before it listens; a client that connects in between is refused. The kernel's table
// of Unix sockets shows the listening state.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace wendrel::test {

inline bool unix_socket_listening(const std::filesystem::path& path) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    // Num RefCount Protocol Flags Type St Inode Path
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, name;
    if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> name)) continue;
    // 00010000: accepts connections.
    if (name == path.string() && flags == "00010000") return true;
  }
  return false;
}

}  // namespace wendrel::test
