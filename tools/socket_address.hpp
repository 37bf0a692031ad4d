// "ADDRESS:PORT" on the command lines of the tools, the address in brackets when it is IPv6
// ("127.0.0.1:8787", "[::1]:4433").
#pragma once

#include <algorithm>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace wendrel::tools {

// A TCP or UDP endpoint, or nothing when the text is not of that form.
template <class Endpoint>
std::optional<Endpoint> parse_socket_address(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  const std::string port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return std::nullopt;
  }
  if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(),
                                           [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const unsigned long port = std::stoul(port_text);
  if (port > 65535) return std::nullopt;
  asio::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return Endpoint(address, static_cast<std::uint16_t>(port));
}

}  // namespace wendrel::tools
