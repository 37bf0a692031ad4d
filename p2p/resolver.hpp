// The name resolver the transport makes all its lookups through. The program supplies its own
// object; `system_resolver` asks the operating system and serves tools and tests.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <memory>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace wendrel::p2p {

// Lookups may run concurrently from any thread of the runtime. Errors carry kind TimedOut for a
// time-out; the sequences may be empty.
class Resolver {
 public:
  virtual ~Resolver() = default;

  // A short description for diagnostics.
  virtual std::string describe() const = 0;
  virtual asio::awaitable<Result<std::vector<asio::ip::address_v4>>> lookup_ipv4(
      std::string host) = 0;
  virtual asio::awaitable<Result<std::vector<asio::ip::address_v6>>> lookup_ipv6(
      std::string host) = 0;
  virtual asio::awaitable<Result<std::vector<std::string>>> lookup_txt(std::string host) = 0;
  // Forgets cached answers.
  virtual void clear_cache() = 0;
  // A new resolver of the same kind.
  virtual std::shared_ptr<Resolver> reset() const = 0;
};

// Asks the operating system (getaddrinfo off the caller's thread, bounded at 5 s); TXT lookups
// fail.
std::shared_ptr<Resolver> system_resolver();

}  // namespace wendrel::p2p
