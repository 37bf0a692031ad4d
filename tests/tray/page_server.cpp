// Serves the built-in page over loopback HTTP through the program's own responder, for the page
// tests in a real browser.
//
//   wendrel-page-server [BOOT_JSON_FILE]
//
// The page is the built-in `index.html` with its boot comment replaced by the window's boot block
// made from the JSON text in BOOT_JSON_FILE (without the file: by nothing, a page without boot
// data). It listens on a free port of 127.0.0.1 and prints "port N". Then each line read from
// standard input is a page message as JSON, answered by one line on standard output: the exact
// script that delivers it to the page, as a JSON string. A line "service LINE" is a line the
// service writes in a conversation, delivered as the program turns it into a page message; a
// line "answer TEXT" is a text the page posted, answered by the line the program then writes to
// the service for a database choice (a JSON string, empty for any other text). The server ends when
// standard input closes.
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <variant>

#include "support/json.hpp"
#include "tray/page/assets.hpp"
#include "tray/page/boot.hpp"
#include "tray/page/decoder.hpp"
#include "tray/page/messages.hpp"
#include "tray/page/requests.hpp"
#include "tray/page/responder.hpp"
#include "tray/service_answers.hpp"

namespace {

// The answer line for a page text that chooses a database; empty for anything else.
std::string answer_line(std::string_view page_text) {
  auto message = wendrel::page::decode_page_text(page_text);
  if (!message) return {};
  if (auto* db = std::get_if<wendrel::page::AnswerDatabase>(&*message)) {
    return std::string(wendrel::page::database_answer(db->id).expose());
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::string block;
  if (argc > 1) {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << argv[1] << "\n";
      return 2;
    }
    std::ostringstream json;
    json << in.rdbuf();
    // The boot block exactly as the window writes it.
    block = wendrel::page::boot_block(wendrel::Json::parse(json.str()));
  }
  const wendrel::page::PageResponder responder(std::make_shared<const std::string>(
      wendrel::page::fill_page(wendrel::page::index_template(), block)));

  httplib::Server server;
  const auto handler = [&responder](const httplib::Request& request, httplib::Response& response) {
    // The target as sent, query included, as the web view hands it to the responder.
    std::string target = request.path;
    if (!request.params.empty()) {
      target += '?';
      bool first = true;
      for (const auto& [name, value] : request.params) {
        if (!first) target += '&';
        first = false;
        target += name + "=" + value;
      }
    }
    const wendrel::page::PageResponse answer = responder.respond(target);
    response.status = answer.status;
    for (const auto& header : answer.headers) {
      response.set_header(std::string(header.name), std::string(header.value));
    }
    response.body = answer.body;
  };
  // One request a connection: the browser holds no idle connection that would keep the server
  // from stopping.
  server.set_keep_alive_max_count(1);
  server.Get(".*", handler);
  server.Post(".*", handler);

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "cannot listen on 127.0.0.1\n";
    return 1;
  }
  std::thread listener([&server] { server.listen_after_bind(); });
  std::cout << "port " << port << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("answer ")) {
      // The line the program writes to the service for a page's answer, as a JSON string.
      std::cout << wendrel::Json(answer_line(line.substr(7))).dump() << std::endl;
      continue;
    }
    const bool from_service = line.starts_with("service ");
    auto message = wendrel::parse_json(from_service ? line.substr(8) : line);
    if (!message) {
      std::cout << "\"\"" << std::endl;
      continue;
    }
    if (from_service) message = wendrel::tray::service_message_to_page(0, *message);
    wendrel::OrderedJson script = wendrel::page::page_script(*message);
    std::cout << script.dump(-1, ' ', false, wendrel::Json::error_handler_t::replace) << std::endl;
  }
  server.stop();
  listener.join();
  return 0;
}
