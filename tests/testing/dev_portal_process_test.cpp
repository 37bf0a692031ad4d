/*
 * Starts real dev portals in temporary folders and checks the wrapper: reading the start line,
 * each command helper, a bodiless POST, a port already taken and a portal that fails at start.
 * raw_exchange bypasses httplib to send exact bytes over a plain socket, so the portal's handling
 * of a request with no length can be tested.
 */
#include "tests/testing/dev_portal_process.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "tests/platform/temp_dir.hpp"

namespace wendrel::testing {
namespace {

TEST(DevPortalProcess, StartsReadsItsLineAndTakesCommands) {
  TempDir dir;
  DevPortalOptions options;
  options.data = dir / "portal";
  auto started = DevPortalProcess::start(options);
  ASSERT_TRUE(started) << started.error().display();
  DevPortalProcess& portal = **started;
  // rfind at position 0 returning 0 is a starts-with check.
  EXPECT_EQ(portal.url().rfind("http://127.0.0.1:", 0), 0u) << portal.url();
  // Without TLS the commands go to the same URL as the agent's.
  EXPECT_EQ(portal.admin_url(), portal.url());
  ASSERT_EQ(portal.signing_public_key_hex().size(), 64u);
  // The kid is "dev-" followed by the first 8 hex digits of the public key.
  EXPECT_EQ(portal.signing_kid(), "dev-" + portal.signing_public_key_hex().substr(0, 8));

  // Fresh keys, so both ids are the hex text of real public keys.
  const std::string agent_id = to_hex(SigningKeyPair::generate().public_key());
  const std::string node = to_hex(SigningKeyPair::generate().public_key());
  auto added = portal.add_agent(agent_id);
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ((*added)["agent_id"], agent_id);
  EXPECT_EQ((*added)["revoked"], false);
  // Adding an agent writes agents.json in the data folder.
  EXPECT_TRUE(std::filesystem::exists(dir / "portal" / "agents.json"));

  auto pass = portal.mint_pass(agent_id, node, "127.0.0.1", 22);
  ASSERT_TRUE(pass) << pass.error().display();
  EXPECT_EQ(pass->rfind("v4.public.", 0), 0u) << *pass;
  // mint_pass removed the trailing newline.
  EXPECT_EQ(pass->find('\n'), std::string::npos);

  auto code = portal.issue_code(Json{{"mode", "gateway"}});
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_TRUE((*code)["code"].is_string()) << code->dump();

  auto revoked = portal.revoke(agent_id);
  ASSERT_TRUE(revoked) << revoked.error().display();
  EXPECT_EQ((*revoked)["revoked"], true);

  auto heartbeats = portal.heartbeats(agent_id);
  ASSERT_TRUE(heartbeats) << heartbeats.error().display();
  // A revoked agent that never sent anything has an empty array.
  EXPECT_EQ(*heartbeats, Json::array());

  // A command the portal refuses is an error that shows the answer.
  auto refused = portal.command("/dev/fail?status=999");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("HTTP 400"), std::string::npos)
      << refused.error().display();
  // The raw form gives any answer as it is.
  auto raw = portal.admin_get("/dev/no-such-command");
  ASSERT_TRUE(raw) << raw.error().display();
  EXPECT_EQ(raw->status, 404);
  EXPECT_TRUE(portal.reset());

  const auto ended = portal.stop();
  ASSERT_TRUE(ended);
  // Exit code 0 shows the portal ends normally on SIGTERM.
  EXPECT_TRUE(ended->exited_with(0)) << *ended;
}

// Sends `request` as it is to the portal at `url` ("http://127.0.0.1:PORT") and gives all it
// answered before closing (bound: 20 s without a byte).
std::string raw_exchange(const std::string& url, const std::string& request) {
  // The port is the text after the last ":", so the URL must have no path after it.
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "<socket failed>";
  // SO_RCVTIMEO bounds each recv to 20 s without a byte; a timeout ends the loop like a close
  // does.
  timeval bound{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    // "Connection: close" makes the portal close after its answer, so recv returns 0 and the loop
    // ends.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// A command sent the way `curl -X POST URL` sends it, with no body and no length: it is taken
// at once as a command without a body.
TEST(DevPortalProcess, APostWithoutABodyIsACommandWithoutOne) {
  TempDir dir;
  DevPortalOptions options;
  options.data = dir / "portal";
  auto started = DevPortalProcess::start(options);
  ASSERT_TRUE(started) << started.error().display();
  const std::string agent_id = to_hex(SigningKeyPair::generate().public_key());
  ASSERT_TRUE((*started)->add_agent(agent_id));

  const std::string answer = raw_exchange(
      (*started)->admin_url(), "POST /dev/revoke?agent=" + agent_id +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("\"revoked\":true"), std::string::npos) << answer;

  const std::string codes =
      raw_exchange((*started)->admin_url(),
                   "POST /dev/codes HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(codes.rfind("HTTP/1.1 200 ", 0), 0u) << codes;
  EXPECT_NE(codes.find("\"code\":"), std::string::npos) << codes;
}

// A second portal on the port the first listens on does not start beside it.
TEST(DevPortalProcess, APortTakenIsRefused) {
  TempDir dir;
  DevPortalOptions options;
  options.data = dir / "first";
  auto first = DevPortalProcess::start(options);
  ASSERT_TRUE(first) << first.error().display();
  const std::string url = (*first)->url();
  options.data = dir / "second";
  // The host and port after "//", taken from the first portal's URL.
  options.listen = url.substr(url.find("//") + 2);
  auto second = DevPortalProcess::start(options);
  // The message is built only when the second portal unexpectedly started.
  ASSERT_FALSE(second) << (*second)->url();
  EXPECT_NE(second.error().display().find("wendrel-dev-portal: cannot listen on " + options.listen +
                                          " (is it taken?"),
            std::string::npos)
      << second.error().display();
}

TEST(DevPortalProcess, AStartFailureShowsWhatThePortalSaid) {
  TempDir dir;
  write_text(dir / "file", "not a folder");
  DevPortalOptions options;
  // The data folder would sit under a regular file, so it cannot be made and the portal exits; its
  // standard error reaches the error.
  options.data = dir / "file" / "portal";
  auto started = DevPortalProcess::start(options);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().display().find("wendrel-dev-portal: "), std::string::npos)
      << started.error().display();
}

}  // namespace
}  // namespace wendrel::testing
