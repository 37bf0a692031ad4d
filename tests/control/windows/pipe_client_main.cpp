// A link-pipe client for the Windows end-to-end test: opens the service's pipe (checking that
// the service's process serves it), says "connected" on standard output, waits until the file
// --go names exists when given, writes the bytes of the request file, and copies every answer
// line to standard output until the service ends the conversation. Exit code 0 after the end of
// the conversation, 1 when the pipe cannot be opened or a read or write fails (the error on
// standard error).
//   wendrel-pipe-client REQUEST_FILE [--go FILE]
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/link_pipe.hpp"

int main(int argc, char** argv) {
  using namespace wendrel;
  if (argc != 2 && argc != 4) {
    std::cerr << "usage: wendrel-pipe-client REQUEST_FILE [--go FILE]\n";
    return 2;
  }
  std::stringstream request;
  request << std::ifstream(argv[1], std::ios::binary).rdbuf();

  auto pipe = platform::connect_link_pipe(platform::link_pipe_path());
  if (!pipe) {
    std::cerr << "error: " << pipe.error().display() << "\n";
    return 1;
  }
  std::cout << "connected" << std::endl;
  if (argc == 4) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!std::filesystem::exists(argv[3]) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (auto written = pipe->write_all(request.str()); !written) {
    std::cerr << "error: " << written.error().display() << "\n";
    return 1;
  }
  char buffer[4096];
  for (;;) {
    auto got = pipe->read(buffer);
    if (!got) {
      std::cerr << "error: " << got.error().display() << "\n";
      return 1;
    }
    if (*got == 0) return 0;
    std::cout.write(buffer, static_cast<std::streamsize>(*got));
    std::cout.flush();
  }
}
