/*
 * Lists the machine's IP addresses from the adapter table that GetAdaptersAddresses returns.
 * adapter_list fills a byte buffer holding a linked list of IP_ADAPTER_ADDRESSES records, and
 * first_adapter gives the head of that list, or null when the buffer is empty. interface_addresses
 * walks every adapter that is up and converts each unicast address through address_of.
 * ipv4_interface_addresses pairs each IPv4 address with its adapter's friendly name and a netmask
 * from prefix_mask. The records point into the buffer, so the buffer must outlive the walk.
 */
#include "platform/interfaces.hpp"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/windows/win32.hpp"

namespace wendrel::platform {
namespace {

// The adapters' list, asked for again while it grows between the calls.
Result<std::vector<unsigned char>> adapter_list(ULONG family) {
  // Only unicast addresses are read, so the anycast, multicast and DNS server lists are left out
  // of the records.
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  for (int attempt = 0; attempt < 4; ++attempt) {
    buffer.resize(size);
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    // On ERROR_BUFFER_OVERFLOW the call writes the size it needs into size, so the next attempt
    // resizes to that; the retries cover adapters added between calls.
    const ULONG code = ::GetAdaptersAddresses(family, flags, nullptr, first, &size);
    if (code == ERROR_SUCCESS) return buffer;
    // No adapters for this family: an empty buffer makes first_adapter return null, so callers
    // list nothing rather than fail.
    if (code == ERROR_NO_DATA) return std::vector<unsigned char>();
    if (code != ERROR_BUFFER_OVERFLOW) {
      return fail(win32::error_of(code).context("cannot list the network interfaces"));
    }
  }
  // Reached only when all four attempts overflowed.
  return fail(win32::error_of(ERROR_BUFFER_OVERFLOW).context("cannot list the network interfaces"));
}

const IP_ADAPTER_ADDRESSES* first_adapter(const std::vector<unsigned char>& buffer) {
  if (buffer.empty()) return nullptr;
  return reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
}

// The sockaddr is copied into the typed struct instead of cast. A link-local IPv6 address keeps
// its scope, e.g. fe80::1 on interface 12 becomes fe80::1%12. Any other family gives nullopt.
std::optional<asio::ip::address> address_of(const SOCKADDR* address) {
  if (address->sa_family == AF_INET) {
    sockaddr_in four;
    std::memcpy(&four, address, sizeof four);
    std::array<unsigned char, 4> bytes;
    std::memcpy(bytes.data(), &four.sin_addr, bytes.size());
    return asio::ip::address_v4(bytes);
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 six;
    std::memcpy(&six, address, sizeof six);
    std::array<unsigned char, 16> bytes;
    std::memcpy(bytes.data(), &six.sin6_addr, bytes.size());
    asio::ip::address_v6 out(bytes);
    if (out.is_link_local()) out.scope_id(six.sin6_scope_id);
    return out;
  }
  return std::nullopt;
}

// Example: length 24 gives 1 << 8 = 256, minus 1 is 0xff, inverted is 0xffffff00. Lengths 0 and 32
// or more are handled first because shifting a 32-bit value by 32 is undefined.
std::uint32_t prefix_mask(unsigned length) {
  if (length == 0) return 0;
  if (length >= 32) return 0xffffffffu;
  return ~((std::uint32_t{1} << (32 - length)) - 1);
}

}  // namespace

Result<std::vector<asio::ip::address>> interface_addresses() {
  auto buffer = adapter_list(AF_UNSPEC);
  if (!buffer) return buffer.failure();
  std::vector<asio::ip::address> out;
  for (const IP_ADAPTER_ADDRESSES* adapter = first_adapter(*buffer); adapter != nullptr;
       adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress;
         unicast != nullptr; unicast = unicast->Next) {
      std::optional<asio::ip::address> address = address_of(unicast->Address.lpSockaddr);
      if (!address || address->is_unspecified() || address->is_multicast()) continue;
      // An address seen twice is kept once, in first-seen order.
      if (std::find(out.begin(), out.end(), *address) == out.end()) out.push_back(*address);
    }
  }
  return out;
}

Result<std::vector<Ipv4InterfaceAddress>> ipv4_interface_addresses() {
  auto buffer = adapter_list(AF_INET);
  if (!buffer) return buffer.failure();
  std::vector<Ipv4InterfaceAddress> out;
  for (const IP_ADAPTER_ADDRESSES* adapter = first_adapter(*buffer); adapter != nullptr;
       adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress;
         unicast != nullptr; unicast = unicast->Next) {
      // The memcpy below reads a whole sockaddr_in, so any other family is skipped.
      if (unicast->Address.lpSockaddr->sa_family != AF_INET) continue;
      sockaddr_in four;
      std::memcpy(&four, unicast->Address.lpSockaddr, sizeof four);
      Ipv4InterfaceAddress item;
      item.interface_name =
          adapter->FriendlyName != nullptr ? win32::narrow(adapter->FriendlyName) : "";
      item.address = ntohl(four.sin_addr.s_addr);
      item.netmask = prefix_mask(unicast->OnLinkPrefixLength);
      out.push_back(std::move(item));
    }
  }
  return out;
}

}  // namespace wendrel::platform
