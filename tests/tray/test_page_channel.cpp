// What the program built for the end-to-end tests adds to the window program, set up before
// `main` runs and only from its environment:
//
// - WENDREL_TEST_PAGE_SOCKET: a Unix socket at that path, served on the window's main loop from
//   the first page window on. Each line a client writes is a JSON object {"script": TEXT}; the
//   script runs in the page of the current window, and the answer is one line,
//   {"value": RESULT} with the script's value as JSON (null when it has none), or
//   {"error": TEXT}. A script that calls `window.ipc.postMessage` sends the page's own message
//   through the program's own path, and one that reads the document reads what the page shows.
// - WENDREL_TEST_ELEVATION_PROGRAM: the elevation program in place of polkit's, which a test
//   cannot answer.
//
// The shipped program is built without this file: it has no such socket and always elevates
// through polkit.
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/elevation.hpp"
#include "support/json.hpp"
#include "tray/gtk/page_window.hpp"

namespace wendrel::tray {
namespace {

struct Channel {
  std::string path;
  PageWindow* window = nullptr;
  GSocketService* service = nullptr;
};

Channel& channel() {
  static Channel c;
  return c;
}

// One client of the socket: its lines are run one after the other.
struct Client {
  GSocketConnection* connection = nullptr;
  GDataInputStream* in = nullptr;

  ~Client() {
    g_object_unref(in);
    g_object_unref(connection);
  }
};

void read_next(Client* client);

void answer(Client* client, const Json& reply) {
  const std::string line = reply.dump() + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(client->connection));
  if (g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr) ==
      FALSE) {
    delete client;
    return;
  }
  read_next(client);
}

void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  auto* client = static_cast<Client*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    const std::string text = error != nullptr ? error->message : "the script failed";
    if (error != nullptr) g_error_free(error);
    answer(client, Json{{"error", text}});
    return;
  }
  Json reply{{"value", nullptr}};
  if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
    gchar* text = jsc_value_to_json(value, 0);
    if (text != nullptr) {
      if (auto parsed = parse_json(text)) reply["value"] = std::move(*parsed);
      g_free(text);
    }
  }
  g_object_unref(value);
  answer(client, reply);
}

void on_line(GObject*, GAsyncResult* result, gpointer data) {
  auto* client = static_cast<Client*>(data);
  gchar* line = g_data_input_stream_read_line_finish_utf8(client->in, result, nullptr, nullptr);
  if (line == nullptr) {
    delete client;  // the client went
    return;
  }
  auto request = parse_json(line);
  g_free(line);
  if (!request || !request->is_object() || !request->contains("script") ||
      !(*request)["script"].is_string()) {
    answer(client, Json{{"error", "not a request"}});
    return;
  }
  PageWindow* window = channel().window;
  if (window == nullptr) {
    answer(client, Json{{"error", "no window"}});
    return;
  }
  const std::string script = (*request)["script"];
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(window->web_view()), script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      evaluated, client);
}

void read_next(Client* client) {
  g_data_input_stream_read_line_async(client->in, G_PRIORITY_DEFAULT, nullptr, on_line, client);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer) {
  auto* client = new Client;
  client->connection = G_SOCKET_CONNECTION(g_object_ref(connection));
  client->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
  read_next(client);
  return TRUE;
}

// Serves the socket from the first window on; a failure is said on standard error, and the test
// that waits for the socket then fails.
void listen_once() {
  Channel& c = channel();
  if (c.service != nullptr) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (c.path.size() >= sizeof(address.sun_path)) {
    g_printerr("wendrel: the page channel's path is too long\n");
    return;
  }
  std::memcpy(address.sun_path, c.path.c_str(), c.path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 4) != 0) {
    g_printerr("wendrel: cannot serve the page channel at %s\n", c.path.c_str());
    if (fd >= 0) ::close(fd);
    return;
  }
  GSocket* socket = g_socket_new_from_fd(fd, nullptr);
  if (socket == nullptr) {
    ::close(fd);
    return;
  }
  c.service = g_socket_service_new();
  g_socket_listener_add_socket(G_SOCKET_LISTENER(c.service), socket, nullptr, nullptr);
  g_object_unref(socket);
  g_signal_connect(c.service, "incoming", G_CALLBACK(on_incoming), nullptr);
  g_socket_service_start(c.service);
}

[[maybe_unused]] const bool kSetUp = [] {
  if (const char* program = std::getenv("WENDREL_TEST_ELEVATION_PROGRAM");
      program != nullptr && *program != '\0') {
    platform::set_elevation_program(std::filesystem::path(program));
  }
  const char* path = std::getenv("WENDREL_TEST_PAGE_SOCKET");
  if (path == nullptr || *path == '\0') return false;
  channel().path = path;
  watch_page_windows([](PageWindow& window, bool made) {
    Channel& c = channel();
    if (made) {
      c.window = &window;
      listen_once();
    } else if (c.window == &window) {
      c.window = nullptr;
    }
  });
  return true;
}();

}  // namespace
}  // namespace wendrel::tray
