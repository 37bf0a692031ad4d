#include "tests/testing/dev_portal_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>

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
  EXPECT_EQ(portal.url().rfind("http://127.0.0.1:", 0), 0u) << portal.url();
  EXPECT_EQ(portal.admin_url(), portal.url());
  ASSERT_EQ(portal.signing_public_key_hex().size(), 64u);
  EXPECT_EQ(portal.signing_kid(), "dev-" + portal.signing_public_key_hex().substr(0, 8));

  const std::string agent_id = to_hex(SigningKeyPair::generate().public_key());
  const std::string node = to_hex(SigningKeyPair::generate().public_key());
  auto added = portal.add_agent(agent_id);
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ((*added)["agent_id"], agent_id);
  EXPECT_EQ((*added)["revoked"], false);
  EXPECT_TRUE(std::filesystem::exists(dir / "portal" / "agents.json"));

  auto pass = portal.mint_pass(agent_id, node, "127.0.0.1", 22);
  ASSERT_TRUE(pass) << pass.error().display();
  EXPECT_EQ(pass->rfind("v4.public.", 0), 0u) << *pass;
  EXPECT_EQ(pass->find('\n'), std::string::npos);

  auto code = portal.issue_code(Json{{"mode", "gateway"}});
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_TRUE((*code)["code"].is_string()) << code->dump();

  auto revoked = portal.revoke(agent_id);
  ASSERT_TRUE(revoked) << revoked.error().display();
  EXPECT_EQ((*revoked)["revoked"], true);

  auto heartbeats = portal.heartbeats(agent_id);
  ASSERT_TRUE(heartbeats) << heartbeats.error().display();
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
  EXPECT_TRUE(ended->exited_with(0)) << *ended;
}

TEST(DevPortalProcess, AStartFailureShowsWhatThePortalSaid) {
  TempDir dir;
  write_text(dir / "file", "not a folder");
  DevPortalOptions options;
  options.data = dir / "file" / "portal";
  auto started = DevPortalProcess::start(options);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().display().find("wendrel-dev-portal: "), std::string::npos)
      << started.error().display();
}

}  // namespace
}  // namespace wendrel::testing
