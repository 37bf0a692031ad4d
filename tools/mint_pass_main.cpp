// wendrel-mint-pass: signs a connection pass as the portal does, for tests and demos.
//
//   wendrel-mint-pass --key portal.seed --agent AGENT_ID --node CLIENT_ID --host 127.0.0.1 --port
//   22
//
// The portal's signing key is read from a file holding its 32-byte seed as 64 hexadecimal
// digits. The token (PASETO v4.public, implicit assertion "wendrel/v1|" followed by the agent id)
// is printed on standard output. The pass is valid from now for --ttl seconds; the agent refuses
// a pass whose lifetime exceeds 300 seconds, and accepts each pass id (--jti) once.
#include <CLI/CLI.hpp>

#include <array>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "core/pass.hpp"
#include "core/pass_mint.hpp"
#include "support/clock.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"

namespace {

using namespace wendrel;

constexpr const char* kName = "wendrel-mint-pass";

int fail_with(const std::string& message, int code = 2) {
  std::cerr << kName << ": " << message << "\n";
  return code;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"wendrel-mint-pass: signs a connection pass with a portal signing key"};
  std::string key_file;
  std::string agent;
  std::string node;
  std::string sub = "dev";
  std::uint64_t db = 0;
  std::uint64_t cid = 0;
  std::string host;
  std::uint16_t port = 0;
  std::string proto = "tcp";
  std::string jti;
  std::uint64_t ttl = 60;
  std::string who;
  app.add_option("--key", key_file,
                 "file with the portal's signing key: a 32-byte seed as 64 hex digits")
      ->required();
  app.add_option("--agent", agent, "the agent id the pass is for (aud): 64 hex digits")->required();
  app.add_option("--node", node, "the client's endpoint id (node): 64 hex digits")->required();
  app.add_option("--sub", sub, "the user (sub)")->capture_default_str();
  app.add_option("--db", db, "the database id (db)")->capture_default_str();
  app.add_option("--cid", cid, "the connection id (cid)")->capture_default_str();
  app.add_option("--host", host, "the target's host name or address")->required();
  app.add_option("--port", port, "the target's port")->required()->check(CLI::Range(1, 65535));
  app.add_option("--proto", proto, "the target's protocol")->capture_default_str();
  app.add_option("--jti", jti, "the pass id, accepted once (default: 16 random hex digits)");
  app.add_option("--ttl", ttl, "seconds from now until the pass expires")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--who", who, "the user's display name (who); left out when not given");
  CLI11_PARSE(app, argc, argv);

  std::ifstream in(key_file);
  if (!in) return fail_with("cannot read the key file " + key_file, 1);
  std::stringstream text;
  text << in.rdbuf();
  const auto seed = decode_hex(trimmed(text.str()));
  if (!seed) {
    return fail_with("the key file " + key_file +
                     " does not hold a 32-byte seed as 64 hexadecimal digits");
  }
  if (!decode_hex(agent)) return fail_with("--agent must be 64 hexadecimal digits");
  if (!decode_hex(node)) return fail_with("--node must be 64 hexadecimal digits");
  if (ttl > 300) {
    std::cerr << kName << ": warning: the agent refuses passes that live longer than 300 s\n";
  }
  if (jti.empty()) {
    std::array<std::uint8_t, 8> bytes{};
    random_bytes(bytes);
    jti = to_hex(bytes);
  }

  const std::uint64_t now = unix_now();
  PassClaims claims;
  claims.sub = sub;
  claims.aud = agent;
  claims.node = node;
  claims.db = db;
  claims.cid = cid;
  claims.tgt = Target{host, port, proto};
  claims.jti = jti;
  claims.iat = now;
  claims.exp = now + ttl;
  if (!who.empty()) claims.who = who;

  const SigningKeyPair key(*seed);
  auto token = mint_pass(key, claims);
  if (!token) return fail_with(token.error().display(), 1);
  std::cout << *token << "\n";
  return 0;
}
