// wendrel-dev-portal: a small portal for tests and demos. It enrols agents by one-time code,
// answers the agents' heartbeats with real signature checks from the agents it holds in its data
// folder, mints connection passes with its own signing key, and takes commands on loopback that
// issue codes or make it revoke, refuse, fail or stall (see tools/dev_portal_service.hpp and
// --help).
//
// At start it prints one JSON line to standard output, for scripts:
//   {"url":"http://127.0.0.1:8787","admin_url":"http://127.0.0.1:8787",
//    "signing_key":{"kid":"dev-…","public_key_hex":"…"}}
// and then serves until SIGINT or SIGTERM. A line per heartbeat and per enrolment goes to
// standard error.
#include <httplib.h>
#include <sys/socket.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "tools/dev_portal_service.hpp"
#include "tools/socket_address.hpp"
#include "tools/tls_front.hpp"

namespace {

using wendrel::OrderedJson;

// Given to CLI::App below as the application description, so --help prints this text ahead of the
// generated list of options.
constexpr const char* kDescription = R"(wendrel-dev-portal: a small portal for tests and demos.

Serves POST /api/link/heartbeat with real signature checks against the agents in its data
folder (DIR/agents.json; DIR/portal.key holds its pass-signing key, made on first start), and
answers each agent with the configuration it holds for it.

Serves POST /api/link/enroll, the enrolment by one-time code: a body
{"code","public_key_hex","hostname","os","version"} with a code issued by POST /dev/codes
(white space and "-" in it ignored, either case) and the agent's Ed25519 public key in 64
lower-case hexadecimal digits registers the agent at once (heartbeats work), uses the code up
and answers {"agent_id","database_id","database_name","name","mode","allow","signing_keys",
"relay_urls"}. A key already enrolled in the code's database is enrolled again. Refusals, each
with the body {"error","message"} and leaving the code unused: 400 invalid_request,
400 invalid_public_key, 401 invalid_code (unknown), 401 code_used, 401 code_expired,
403 agent_revoked (the key's agent was revoked), 409 conflict (the key is enrolled in another
database). Codes live in memory: they are gone when the portal stops.

Accounts. The portal starts with one account, the demo account (--demo-email, --demo-password,
--demo-two-factor), owner of database 1 "dev database"; POST /dev/accounts and /dev/databases
add more:
  POST /api/login {"email","password","code"?,"client"}
                  401 invalid_credentials; 401 two_factor_required (the account has a second
                  factor and no code came; also for a wrong code when the account has
                  "two_factor_again"); 401 invalid_two_factor_code (a wrong code);
                  200 {"session":{"access_token","email"}}
  POST /api/logout (Authorization: Bearer TOKEN) ends the session: 200 {}; 401 invalid_token
  POST /api/link/enroll-login {"public_key_hex","hostname","os","version","email","password",
                  "name","mode","allow"?,"code"?,"database_id"?}: the sign-in checks, then
  POST /api/link/enroll-token (Bearer) {the same without "email","password","code"}:
                  409 choose_database with "databases":[{"id","label","owner_email"}] when the
                  account may enrol into several databases (an empty list: none) and named none;
                  403 forbidden_database (not the account's); 403 agent_limit (the database's
                  "agent_limit" is reached); 403 agent_revoked; 409 conflict; 400
                  invalid_request or invalid_public_key; 200 the enrolment answer
  GET  /desktop/PROVIDER/start?callback=URI&state=S&challenge=S256[&account=EMAIL]
                  the browser sign-in: signs in the account (default: the demo account) and
                  redirects to URI (loopback only) with "code" and "state"
  POST /api/oauth/exchange {"code","code_verifier","client"}: 200 {"session":{...}};
                  400 invalid_grant (unknown or used code, verifier not matching the challenge)
  GET  /api/databases/ID/agents (Bearer): 200 {"agents":[{"id","name","mode"}]}; 401
                  invalid_token; 403 forbidden (not owner or administrator); 404 not_found
  POST /api/databases/ID/agents/AGENT/delete (Bearer) {}: 200 {"deleted":true}; 401; 403;
                  404 not_found (also for an agent not in that database)
  POST /api/link/unlink {"agent_id","sig","ts"}, "sig" the agent's Ed25519 signature over
                  "wendrel-unlink|AGENT|TS" in hexadecimal: 200 {"removed":true} (the agent is
                  forgotten); 401 invalid_signature; 404 unknown_agent; 400 invalid_request

Commands, answered only to loopback peers:
  POST /dev/codes                         issue a one-time code; JSON body ({} or empty for the
                                          defaults) with any of "database_id" (1), "database_name"
                                          ("dev database"), "name" (default: the enrolling
                                          computer's host name), "mode" ("self"), "allow" ([]),
                                          "relay_urls" ([]), "ttl" (3600 seconds; 0: expired);
                                          answers {"code","expires_at"}
  GET  /dev/agents                        the agents
  POST /dev/agents                        add or update an agent; JSON body with "agent_id" and
                                          any of "database_id", "database_name", "name", "mode",
                                          "allow", "signing_keys" (null: the portal's key),
                                          "relay_urls", "revoked"
  POST /dev/revoke?agent=ID               revoke an agent
  POST /dev/fail?status=500&count=1&when=any
                                          answer the next heartbeats with that status (HTML body)
  POST /dev/refuse?code=invalid_request&count=1&when=sessions
                                          refuse the next heartbeats: 400 invalid_request or
                                          401 invalid_signature, with the portal's error body
  POST /dev/reply?status=200&count=1&when=any
                                          answer the next heartbeats with the request's body
  POST /dev/reject-sessions?count=1       answer "sessions":"rejected" to the next heartbeats
                                          that carry sessions
  POST /dev/delay?ms=25000&count=0        hold heartbeats that long (count 0: until changed)
  POST /dev/reset                         forget commands and received heartbeats
  GET  /dev/heartbeats[?agent=ID]         the heartbeats received
  GET  /dev/pass?agent=ID&node=ID&host=H&port=P[&proto=tcp&sub=&who=&ttl=120&iat=]
                                          a connection pass signed with the portal's key
  GET  /dev/signing-key                   the portal's key
  POST /dev/accounts                      add or replace an account: {"email","password",
                                          "two_factor" (code, or null: none),
                                          "two_factor_again","databases":[ids],"admin_of":[ids]}
  POST /dev/databases                     add or replace a database: {"id","name",
                                          "owner_email","agent_limit"}
  GET  /dev/two-factor?email=EMAIL        the account's second-factor code: {"code"}
  GET  /dev/events                        logouts, removal notices and deletions, oldest first
"when" is any, sessions (heartbeats with sessions) or relay (heartbeats with a relay).

Plain HTTP by default. With --tls-cert and --tls-key it speaks HTTPS on --listen (a GnuTLS
front before the HTTP server) and takes the commands on --admin-listen instead (plain HTTP,
loopback only).

At start one JSON line goes to standard output: {"url", "admin_url", "signing_key"}.

A fresh code from a shell (the portal on its default address):
  curl -s -X POST http://127.0.0.1:8787/dev/codes \
       -d '{"database_id":7,"database_name":"Lab","mode":"gateway","allow":["10.0.0.0/8:22/tcp"]}'
  {"code":"abcde-fghij-klmno-pqrst-uvwxy-z","expires_at":1767225600})";

std::string url_of(const char* scheme, const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return std::string(scheme) + "://" + host + ":" + std::to_string(endpoint.port());
}

// Binds `server` to `endpoint` (port 0: any free port) and gives the port bound. A port another
// program listens on is refused: the server's default options would share it (SO_REUSEPORT).
std::optional<std::uint16_t> bind(httplib::Server& server,
                                  const asio::ip::tcp::endpoint& endpoint) {
  // Installing this callback replaces the server's default socket options, so SO_REUSEADDR is the
  // only option set. It lets a restarted portal take its old port while earlier connections still
  // linger, but without SO_REUSEPORT a port already in use makes the bind fail.
  server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  const std::string host = endpoint.address().to_string();
  // Port 0 lets the system pick a free port, and httplib reports it as an int that is not positive
  // on failure. The range check keeps the narrowing to uint16_t exact. For example, "[::1]:0"
  // might come back as 41235, and that number is what the printed URL must carry.
  if (endpoint.port() == 0) {
    const int port = server.bind_to_any_port(host);
    if (port <= 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
  }
  // A fixed port either binds or not, so the port asked for is also the port bound.
  if (!server.bind_to_port(host, endpoint.port())) return std::nullopt;
  return endpoint.port();
}

}  // namespace

// Options are parsed first, then the data store is opened and every server is bound, and only then
// is the ready line printed. That order means the line already holds real ports when --listen or
// the inner server used port 0. Afterwards the main thread only waits for SIGINT or SIGTERM, while
// the HTTP servers run on their own threads.
int main(int argc, char** argv) {
  CLI::App app{kDescription};
  std::string data;
  std::string listen_text = "127.0.0.1:8787";
  std::string admin_text = "127.0.0.1:0";
  std::string tls_cert;
  std::string tls_key;
  bool quiet = false;
  wendrel::dev::DemoAccount demo;
  std::string demo_two_factor;
  // Without --data CLI11 refuses to run, so the store always has a folder to open.
  app.add_option("--data", data, "data folder (made when missing)")->required();
  app.add_option("--listen", listen_text,
                 "address and port of the portal, e.g. 127.0.0.1:8787, [::1]:0 (0: any free port)")
      ->capture_default_str();
  auto* cert = app.add_option("--tls-cert", tls_cert,
                              "PEM certificate chain (server certificate first); serves HTTPS");
  auto* key = app.add_option("--tls-key", tls_key, "PEM private key of the certificate");
  app.add_option("--admin-listen", admin_text,
                 "with TLS: loopback address and port of the /dev commands (plain HTTP)")
      ->capture_default_str();
  app.add_option("--demo-email", demo.email, "e-mail of the demo account")->capture_default_str();
  app.add_option("--demo-password", demo.password, "password of the demo account")
      ->capture_default_str();
  app.add_option("--demo-two-factor", demo_two_factor,
                 "second-factor code of the demo account (none when empty)");
  app.add_flag("--quiet", quiet, "no line per heartbeat or enrolment on standard error");
  // Each option needs the other, so TLS is on only when both a certificate and a key were given;
  // `tls` below can therefore be derived from the certificate alone.
  cert->needs(key);
  key->needs(cert);
  // On --help or a parse error this macro returns from main with CLI11's exit code, before
  // anything is bound.
  CLI11_PARSE(app, argc, argv);

  // Both addresses are parsed even without TLS, so a malformed --admin-listen is refused even
  // though plain HTTP never uses it.
  const auto listen = wendrel::tools::parse_socket_address<asio::ip::tcp::endpoint>(listen_text);
  const auto admin_listen =
      wendrel::tools::parse_socket_address<asio::ip::tcp::endpoint>(admin_text);
  // Exit code 2 marks a usage error; failures at run time below exit with 1.
  if (!listen || !admin_listen) {
    std::cerr << "wendrel-dev-portal: --listen and --admin-listen want ADDRESS:PORT (IPv6 in "
                 "brackets)\n";
    return 2;
  }
  const bool tls = !tls_cert.empty();
  // The loopback rule applies only with TLS. Without TLS the commands are mounted on the main
  // server, which answers them only to loopback peers.
  if (tls && !admin_listen->address().is_loopback()) {
    std::cerr << "wendrel-dev-portal: --admin-listen must be a loopback address\n";
    return 2;
  }

  auto store = wendrel::dev::DevPortalStore::open(data);
  if (!store) {
    std::cerr << "wendrel-dev-portal: " << store.error().display() << "\n";
    return 1;
  }
  // An empty --demo-two-factor leaves the demo account's two_factor at the DemoAccount default.
  if (!demo_two_factor.empty()) demo.two_factor = demo_two_factor;
  wendrel::dev::DevPortal portal(std::move(*store), demo);
  // std::endl flushes each log line, so a script reading standard error sees every heartbeat or
  // enrolment as it happens.
  if (!quiet) portal.set_log([](const std::string& line) { std::cerr << line << std::endl; });

  // The concurrency hint of 1 matches the single thread that calls io.run below. That thread
  // carries the signal wait and, with TLS, the front.
  asio::io_context io(1);
  httplib::Server main_server;
  httplib::Server admin_server;
  std::shared_ptr<wendrel::dev::TlsFront> front;
  std::string url;
  std::string admin_url;

  if (!tls) {
    // Without TLS a single server takes both the portal's routes and the /dev commands, so the
    // admin URL equals the main URL.
    portal.mount(main_server, /*admin=*/true);
    const auto port = bind(main_server, *listen);
    if (!port) {
      std::cerr << "wendrel-dev-portal: cannot listen on " << listen_text
                << " (is it taken? another portal may run there)\n";
      return 1;
    }
    // The URL is built from the bound port rather than the requested one, so port 0 turns into the
    // real port.
    url = url_of("http", asio::ip::tcp::endpoint(listen->address(), *port));
    admin_url = url;
  } else {
    auto context = wendrel::p2p::TlsServerContext::from_files(tls_cert, tls_key);
    if (!context) {
      std::cerr << "wendrel-dev-portal: " << context.error().display() << "\n";
      return 1;
    }
    // The portal behind the front listens on loopback only and takes no commands: every
    // connection from the front comes from loopback.
    portal.mount(main_server, /*admin=*/false);
    // The inner server binds any free port on 127.0.0.1. Only the TLS front connects to it, so
    // every request it sees comes from loopback.
    const asio::ip::tcp::endpoint inner_listen(asio::ip::make_address("127.0.0.1"), 0);
    const auto inner_port = bind(main_server, inner_listen);
    portal.mount(admin_server, /*admin=*/true);
    const auto admin_port = bind(admin_server, *admin_listen);
    // Both binds are checked together after both have been tried. Either failure ends the program
    // before any thread starts.
    if (!inner_port || !admin_port) {
      std::cerr << "wendrel-dev-portal: cannot listen on loopback\n";
      return 1;
    }
    // The front listens on --listen and forwards each decrypted connection to the inner server's
    // loopback endpoint.
    auto started =
        wendrel::dev::TlsFront::start(io.get_executor(), *listen, *context,
                                      asio::ip::tcp::endpoint(inner_listen.address(), *inner_port));
    if (!started) {
      std::cerr << "wendrel-dev-portal: " << started.error().display() << "\n";
      return 1;
    }
    front = *started;
    // The front's own local endpoint gives the port it actually bound, which matters when --listen
    // used port 0.
    url = url_of("https", front->local_endpoint());
    admin_url = url_of("http", asio::ip::tcp::endpoint(admin_listen->address(), *admin_port));
  }

  // Both servers were bound above, so connections made as soon as the ready line appears are
  // queued even if these threads have not reached listen_after_bind yet.
  std::thread main_thread([&] { main_server.listen_after_bind(); });
  std::thread admin_thread;
  // admin_server is bound and run only with TLS; without TLS it stays idle and its stop below has
  // nothing to end.
  if (tls) admin_thread = std::thread([&] { admin_server.listen_after_bind(); });

  const auto key_info = portal.signing_key();
  OrderedJson ready = OrderedJson::object();
  ready["url"] = url;
  ready["admin_url"] = admin_url;
  ready["signing_key"] =
      OrderedJson{{"kid", key_info.kid}, {"public_key_hex", key_info.public_key_hex}};
  // The flush from std::endl makes this first line readable at once by a script that keeps the
  // process running.
  std::cout << ready.dump() << std::endl;

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The handler runs on the io.run thread. It stops the portal and the front first, then makes
  // each listen_after_bind return and stops io, so io.run returns and the joins below can finish.
  signals.async_wait([&](const asio::error_code&, int) {
    portal.stop();
    if (front) front->stop();
    main_server.stop();
    admin_server.stop();
    io.stop();
  });
  // Blocks until the signal handler calls io.stop; the pending signal wait keeps io busy even when
  // there is no TLS front.
  io.run();

  // The admin thread exists only with TLS, hence the joinable check before joining it.
  main_thread.join();
  if (admin_thread.joinable()) admin_thread.join();
  return 0;
}
