// Two client processes that hold one endpoint key, through a real relay process: the relay and
// both clients say so, the replaced one stays off the relay, and the dial program refuses to run
// twice on one key file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/hex.hpp"
#include "tests/p2p/quic_test_support.hpp"
#include "tests/testing/child_process.hpp"

namespace wendrel::p2p::testing {
namespace {

using namespace std::chrono_literals;
using wendrel::testing::ChildOptions;
using wendrel::testing::ChildProcess;
using wendrel::testing::Stream;

constexpr auto kBound = 30s;

class SharedKeyTest : public Runtime {
 protected:
  void SetUp() override {
    Runtime::SetUp();
    char pattern[] = "/tmp/wendrel-shared-key-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (endpoint_) close(endpoint_);
    Runtime::TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::unique_ptr<ChildProcess> start(ChildOptions options) {
    auto started = ChildProcess::start(std::move(options));
    if (!started) throw std::runtime_error(started.error().display());
    return std::move(*started);
  }

  std::unique_ptr<ChildProcess> dial(const std::string& relay, const std::string& key_file) {
    ChildOptions options;
    options.program = WENDREL_DIAL_PROGRAM;
    options.args = {to_hex(endpoint_->id()), "--relay", relay, "--key", key_file};
    options.stdin_pipe = true;
    return start(std::move(options));
  }

  std::string key_file(const std::string& name, const std::string& seed) {
    const auto path = dir_ / name;
    std::ofstream(path) << seed << "\n";
    return path.string();
  }

  std::filesystem::path dir_;
  std::shared_ptr<Endpoint> endpoint_;
};

TEST_F(SharedKeyTest, RelayAndBothClientsReportTheSharedKey) {
  ChildOptions relay_options;
  relay_options.program = WENDREL_RELAY_PROGRAM;
  relay_options.args = {"--listen", "127.0.0.1:0"};
  auto relay = start(relay_options);
  auto line = relay->wait_for_line(Stream::Out, kBound);
  ASSERT_TRUE(line) << relay->output(Stream::Err);
  const std::string url = "http://" + line->substr(std::string("listening on ").size());

  // An echoing endpoint at home on the relay, speaking the tunnel's protocol name.
  auto parsed = RelayUrl::parse(url);
  ASSERT_TRUE(parsed) << url;
  endpoint_ = bind(EndpointOptions{.identity = SigningKeyPair::generate(),
                                   .alpns = {"wendrel/1"},
                                   .relays = {*parsed},
                                   .resolver = nullptr,
                                   .bind = {asio::ip::address_v6::any(), 0},
                                   .limits = {}});
  asio::co_spawn(io_, serve_echo(endpoint_), asio::detached);
  ASSERT_TRUE(eventually([&] { return endpoint_->home_relay().has_value(); }, kBound));

  // The same seed in two files, as when a key file was copied.
  const std::string seed(64, 'a');
  auto first = dial(url, key_file("first.key", seed));
  ASSERT_TRUE(first->write_stdin("one\n"));
  ASSERT_TRUE(first->wait_for_output(Stream::Out, "one\n", kBound)) << first->output(Stream::Err);

  auto second = dial(url, key_file("second.key", seed));
  ASSERT_TRUE(second->write_stdin("two\n"));
  ASSERT_TRUE(second->wait_for_output(Stream::Out, "two\n", kBound)) << second->output(Stream::Err);

  EXPECT_TRUE(relay->wait_for_output(Stream::Err, "while it was still connected from", kBound))
      << relay->output(Stream::Err);
  EXPECT_TRUE(first->wait_for_output(
      Stream::Err, "another process connected to the relay with this endpoint's key", kBound))
      << first->output(Stream::Err);
  EXPECT_TRUE(
      second->wait_for_output(Stream::Err, "this endpoint id was still connected from", kBound))
      << second->output(Stream::Err);

  // The newer one keeps the relay: its tunnel still carries data and ends cleanly.
  ASSERT_TRUE(second->write_stdin("three\n"));
  ASSERT_TRUE(second->wait_for_output(Stream::Out, "two\nthree\n", kBound))
      << second->output(Stream::Err);
  second->close_stdin();
  auto ended = second->wait_exit(kBound);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exited_with(0)) << *ended << second->output(Stream::Err);

  // A second process on a key file in use is refused at its start.
  auto again = dial(url, (dir_ / "first.key").string());
  auto refused = again->wait_exit(kBound);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->exited_with(1)) << *refused;
  EXPECT_NE(again->output(Stream::Err).find("is in use by another running process"),
            std::string::npos)
      << again->output(Stream::Err);
}

}  // namespace
}  // namespace wendrel::p2p::testing
