/*
 * Lists the addresses of network interfaces that are up, through getifaddrs, with InterfaceList
 * freeing the list on every return path. interface_addresses gives each IPv4 and IPv6 address
 * once, as asio addresses, skipping unspecified and multicast ones; ipv4_interface_addresses gives
 * every IPv4 entry with its interface name and netmask, in host byte order.
 */
#include "platform/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "platform/linux/fd_access.hpp"

namespace wendrel::platform {
namespace {

// Frees the list when it goes out of scope.
class InterfaceList {
 public:
  InterfaceList() = default;
  InterfaceList(const InterfaceList&) = delete;
  InterfaceList& operator=(const InterfaceList&) = delete;
  ~InterfaceList() {
    if (head_ != nullptr) ::freeifaddrs(head_);
  }
  ifaddrs** out() { return &head_; }
  const ifaddrs* head() const { return head_; }

 private:
  ifaddrs* head_ = nullptr;
};

// Copies with memcpy rather than casting the pointer, so the sockaddr's alignment does not matter;
// families other than IPv4 and IPv6 give none.
std::optional<asio::ip::address> address_of(const sockaddr* address) {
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
    // The scope id is kept only for link-local addresses, which need an interface to be reached.
    if (out.is_link_local()) out.scope_id(six.sin6_scope_id);
    return out;
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<asio::ip::address>> interface_addresses() {
  InterfaceList list;
  if (::getifaddrs(list.out()) != 0) {
    return fail(detail::last_error().context("cannot list the network interfaces"));
  }
  std::vector<asio::ip::address> out;
  for (const ifaddrs* entry = list.head(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) continue;
    std::optional<asio::ip::address> address = address_of(entry->ifa_addr);
    if (!address || address->is_unspecified() || address->is_multicast()) continue;
    // A linear search keeps the first-seen order, so an address on two interfaces appears once.
    if (std::find(out.begin(), out.end(), *address) == out.end()) out.push_back(*address);
  }
  return out;
}

Result<std::vector<Ipv4InterfaceAddress>> ipv4_interface_addresses() {
  InterfaceList list;
  if (::getifaddrs(list.out()) != 0) {
    return fail(detail::last_error().context("cannot list the network interfaces"));
  }
  std::vector<Ipv4InterfaceAddress> out;
  for (const ifaddrs* entry = list.head(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0) continue;
    sockaddr_in four;
    std::memcpy(&four, entry->ifa_addr, sizeof four);
    Ipv4InterfaceAddress item;
    // An entry without a name gets an empty one; entries here are not de-duplicated.
    item.interface_name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    item.address = ntohl(four.sin_addr.s_addr);
    if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET) {
      sockaddr_in mask;
      std::memcpy(&mask, entry->ifa_netmask, sizeof mask);
      item.netmask = ntohl(mask.sin_addr.s_addr);
    }
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace wendrel::platform
