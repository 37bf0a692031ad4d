/*
 * Runs port mapping on its own thread. run loops on a timer, asking UPnP IGD first and then
 * NAT-PMP (when built with it) to map the endpoint's UDP port, renewing with the method that
 * worked and searching again from the start when a renewal fails. The mapping and a state text
 * live in a mutex-guarded Shared block that any thread can read, and each change is posted to the
 * strand, where on_change runs. stop wakes the thread, which removes the mapping it holds before
 * marking itself done.
 */
#include "p2p/port_mapping.hpp"

// The socket types before the libraries' headers, which bring in the system's own.
#include "p2p/socket_types.hpp"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#if defined(WENDREL_NATPMP)
#include <natpmp.h>
#endif

#include <algorithm>
#include <asio/post.hpp>
#include <sstream>

#include "p2p/log.hpp"

namespace wendrel::p2p::detail {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the search for an IGD waits for answers.
constexpr int kDiscoverMs = 2000;
// How long a NAT-PMP request waits for its answer (the library repeats it meanwhile).
constexpr auto kNatPmpWait = 2s;
// A router that mapped nothing is asked again after this long.
constexpr auto kRetry = 5min;
// Renewals come no more often than this, whatever lease the router granted.
constexpr auto kMinRenew = 30s;
// A permanent mapping (an IGD that grants no lease) is checked this often.
constexpr auto kPermanentCheck = 30min;
// UPnP IGD error: the router grants only mappings without a lease.
constexpr int kOnlyPermanentLeases = 725;

const char* method_name(PortMapping::Method method) {
  return method == PortMapping::Method::UpnpIgd ? "UPnP IGD" : "NAT-PMP";
}

std::optional<asio::ip::address_v4> parse_v4(const char* text) {
  std::error_code ec;
  auto address = asio::ip::make_address_v4(text, ec);
  if (ec || address.is_unspecified()) return std::nullopt;
  return address;
}

#if defined(WENDREL_NATPMP)
// Waits for the answer to the request `natpmp` has pending, repeating it as the library says;
// gives up at `deadline` or when `stopping` turns true.
bool natpmp_answer(natpmp_t& natpmp, natpmpresp_t& response, Clock::time_point deadline,
                   const std::function<bool()>& stopping) {
  for (;;) {
    timeval wait{};
    if (getnatpmprequesttimeout(&natpmp, &wait) < 0) return false;
    long ms = wait.tv_sec * 1000 + wait.tv_usec / 1000;
    // Waiting at most 100 ms per round means the deadline and stopping are checked at least that
    // often, even when the library's next retry is further off.
    ms = std::clamp(ms, 0L, 100L);
    detail::PollFd fd{natpmp.s, POLLIN, 0};
    (void)detail::poll_sockets(&fd, 1, static_cast<int>(ms));
    const int rv = readnatpmpresponseorretry(&natpmp, &response);
    // Any answer ends the wait, but only result code 0 counts as success.
    if (rv >= 0) return response.resultcode == 0;
    if (rv != NATPMP_TRYAGAIN || Clock::now() >= deadline || stopping()) return false;
  }
}
#endif

}  // namespace

bool port_mapping_by_default() {
#ifdef WENDREL_PORT_MAPPING_DEFAULT
  return true;
#else
  return false;
#endif
}

// State the mapper thread shares with callers and with callbacks posted to the strand; every field
// is read and written under lock.
struct PortMapper::Shared {
  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;
  bool done = false;
  std::optional<PortMapping> mapping;
  std::string state = "not asked yet";
  std::function<void()> on_change;
};

PortMapper::PortMapper(const Strand& strand, std::uint16_t port, std::chrono::seconds lease,
                       std::function<void()> on_change)
    : strand_(strand), port_(port), lease_(lease), shared_(std::make_shared<Shared>()) {
  shared_->on_change = std::move(on_change);
}

PortMapper::~PortMapper() {
  {
    std::lock_guard<std::mutex> hold(shared_->lock);
    // Cleared before stopping, so a change already posted to the strand finds no callback to run.
    shared_->on_change = nullptr;
  }
  stop();
  if (thread_.joinable()) thread_.join();
}

void PortMapper::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void PortMapper::stop() {
  {
    std::lock_guard<std::mutex> hold(shared_->lock);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
}

bool PortMapper::stopped() const {
  std::lock_guard<std::mutex> hold(shared_->lock);
  return shared_->done || !thread_.joinable();
}

std::optional<PortMapping> PortMapper::mapping() const {
  std::lock_guard<std::mutex> hold(shared_->lock);
  return shared_->mapping;
}

std::string PortMapper::report_text() const {
  std::lock_guard<std::mutex> hold(shared_->lock);
  return shared_->state;
}

bool PortMapper::wait_until(Clock::time_point until) {
  std::unique_lock<std::mutex> hold(shared_->lock);
  // Returns false as soon as stop has been called, whether it woke the wait early or came before
  // it; that ends run's loop.
  shared_->wake.wait_until(hold, until, [this] { return shared_->stopping; });
  return !shared_->stopping;
}

void PortMapper::publish(std::optional<PortMapping> mapping, std::string state) {
  {
    std::lock_guard<std::mutex> hold(shared_->lock);
    // Unchanged news is not posted again, so renewals that return the same mapping do not wake the
    // strand.
    if (shared_->mapping == mapping && shared_->state == state) return;
    shared_->mapping = std::move(mapping);
    shared_->state = std::move(state);
  }
  // The posted call holds only a weak pointer and copies the callback under the lock, so it does
  // nothing once the shared block is gone and runs on_change outside the lock.
  asio::post(strand_, [weak = std::weak_ptr<Shared>(shared_)] {
    auto shared = weak.lock();
    if (!shared) return;
    std::function<void()> call;
    {
      std::lock_guard<std::mutex> hold(shared->lock);
      call = shared->on_change;
    }
    if (call) call();
  });
}

void PortMapper::run() {
  publish(std::nullopt, "searching");
  // The first round runs at once; later rounds wait for the renewal or retry time set below.
  Clock::time_point next = Clock::now();
  while (wait_until(next)) {
    const bool renew = held_.has_value();
    std::optional<std::pair<PortMapping, std::chrono::seconds>> got;
    if (!renew || held_->method == PortMapping::Method::UpnpIgd) got = map_upnp(renew);
    if (!got && (!renew || held_->method == PortMapping::Method::NatPmp)) got = map_natpmp(renew);
    // A failed renewal tried only the method that made the mapping, so this round searches both
    // methods from scratch.
    if (!got && renew) {
      // The router forgot us or went away: look again from the start.
      logger()->info("port mapping: the router did not renew the mapping {}",
                     method_name(held_->method));
      held_.reset();
      got = map_upnp(false);
      if (!got) got = map_natpmp(false);
    }
    if (got) {
      const bool changed = !held_ || !(*held_ == got->first);
      held_ = got->first;
      std::ostringstream text;
      text << method_name(held_->method) << " " << held_->external;
      if (changed) logger()->info("port mapping: {} for UDP port {}", text.str(), port_);
      publish(held_, text.str());
      const auto lease = got->second;
      // Renewal comes at half the granted lease and no sooner than 30 s: a 3600 s lease renews
      // after 1800 s and a 40 s lease after 30 s. Lease 0, a mapping without a lease, is checked
      // every 30 minutes.
      next = Clock::now() + (lease.count() == 0
                                 ? std::chrono::duration_cast<Clock::duration>(kPermanentCheck)
                                 : std::max<Clock::duration>(lease / 2, kMinRenew));
    } else {
      held_.reset();
      publish(std::nullopt, "none found");
      next = Clock::now() + kRetry;
    }
  }
  // Reached only after stop; done is set last, so stopped() turns true only after the mapping is
  // removed and "closed" is published.
  unmap();
  publish(std::nullopt, "closed");
  std::lock_guard<std::mutex> hold(shared_->lock);
  shared_->done = true;
}

std::optional<std::pair<PortMapping, std::chrono::seconds>> PortMapper::map_upnp(bool renew) {
  // Discovery runs only for a new mapping; a renewal reuses the control URL, service type and LAN
  // address kept from that discovery.
  if (!renew) {
    int error = 0;
    UPNPDev* devices =
        upnpDiscover(kDiscoverMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (!devices) return std::nullopt;
    UPNPUrls urls{};
    IGDdatas data{};
    char lan[64] = {};
    const int igd = UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan);
    freeUPNPDevlist(devices);
    if (igd == 0) return std::nullopt;
    // Only a result of 1 that carries a control URL is kept; any other result gives up once the
    // URLs are freed.
    const bool connected = igd == 1 && urls.controlURL != nullptr;
    if (connected) {
      upnp_control_ = urls.controlURL;
      upnp_service_ = data.first.servicetype;
      upnp_lan_address_ = lan;
    }
    FreeUPNPUrls(&urls);
    if (!connected) return std::nullopt;
  }
  char external_text[40] = {};
  if (UPNP_GetExternalIPAddress(upnp_control_.c_str(), upnp_service_.c_str(), external_text) !=
      UPNPCOMMAND_SUCCESS) {
    return std::nullopt;
  }
  auto external = parse_v4(external_text);
  if (!external) return std::nullopt;
  const std::string internal_port = std::to_string(port_);
  // A renewal asks for the external port it already holds, which can differ from the local port
  // after UPNP_AddAnyPortMapping.
  const std::uint16_t wanted = renew ? held_->external.port() : port_;
  std::string external_port = std::to_string(wanted);
  std::chrono::seconds lease = lease_;
  auto add = [&] {
    const std::string lease_text = std::to_string(lease.count());
    return UPNP_AddPortMapping(upnp_control_.c_str(), upnp_service_.c_str(), external_port.c_str(),
                               internal_port.c_str(), upnp_lan_address_.c_str(), "wendrel", "UDP",
                               nullptr, lease_text.c_str());
  };
  int rv = add();
  // A router that refuses leases is asked again with lease 0, which also makes run treat the
  // mapping as permanent.
  if (rv == kOnlyPermanentLeases) {
    lease = std::chrono::seconds(0);
    rv = add();
  }
  // Only a new mapping may take another port; a renewal keeps the external port already published
  // as the mapped address.
  if (rv != UPNPCOMMAND_SUCCESS && !renew) {
    // The port is taken on the router: an IGD of the second version picks a free one.
    char reserved[8] = {};
    const std::string lease_text = std::to_string(lease.count());
    rv = UPNP_AddAnyPortMapping(upnp_control_.c_str(), upnp_service_.c_str(), external_port.c_str(),
                                internal_port.c_str(), upnp_lan_address_.c_str(), "wendrel", "UDP",
                                nullptr, lease_text.c_str(), reserved);
    if (rv == UPNPCOMMAND_SUCCESS) external_port = reserved;
  }
  if (rv != UPNPCOMMAND_SUCCESS) {
    logger()->debug("port mapping: the IGD refused UDP port {}: error {}", external_port, rv);
    return std::nullopt;
  }
  const int mapped_port = std::atoi(external_port.c_str());
  // The router's port text must give a number from 1 to 65535 before it becomes a port; atoi gives
  // 0 for text that is not a number.
  if (mapped_port <= 0 || mapped_port > 65535) return std::nullopt;
  PortMapping mapping{PortMapping::Method::UpnpIgd,
                      {*external, static_cast<std::uint16_t>(mapped_port)}};
  return std::pair{mapping, lease};
}

std::optional<std::pair<PortMapping, std::chrono::seconds>> PortMapper::map_natpmp(bool renew) {
#if !defined(WENDREL_NATPMP)
  // Built without NAT-PMP: only UPnP IGD maps ports.
  (void)renew;
  return std::nullopt;
#else
  natpmp_t natpmp{};
  if (initnatpmp(&natpmp, 0, 0) < 0) return std::nullopt;
  auto stopping = [this] {
    std::lock_guard<std::mutex> hold(shared_->lock);
    return shared_->stopping;
  };
  std::optional<std::pair<PortMapping, std::chrono::seconds>> out;
  natpmpresp_t response{};
  if (sendpublicaddressrequest(&natpmp) >= 0 &&
      natpmp_answer(natpmp, response, Clock::now() + kNatPmpWait, stopping) &&
      response.type == NATPMP_RESPTYPE_PUBLICADDRESS) {
    // The library holds the address in network byte order; ntohl gives the host-order value that
    // address_v4 expects.
    const asio::ip::address_v4 external(ntohl(response.pnu.publicaddress.addr.s_addr));
    const std::uint16_t wanted = renew ? held_->external.port() : port_;
    if (!external.is_unspecified() &&
        sendnewportmappingrequest(&natpmp, NATPMP_PROTOCOL_UDP, port_, wanted,
                                  static_cast<std::uint32_t>(lease_.count())) >= 0 &&
        natpmp_answer(natpmp, response, Clock::now() + kNatPmpWait, stopping) &&
        response.type == NATPMP_RESPTYPE_UDPPORTMAPPING &&
        response.pnu.newportmapping.mappedpublicport != 0) {
      natpmp_gateway_ = natpmp.gateway;
      PortMapping mapping{PortMapping::Method::NatPmp,
                          {external, response.pnu.newportmapping.mappedpublicport}};
      // The lease recorded is the lifetime the router granted, which can differ from the lease
      // asked for.
      out = std::pair{mapping, std::chrono::seconds(response.pnu.newportmapping.lifetime)};
    }
  }
  closenatpmp(&natpmp);
  return out;
#endif
}

void PortMapper::unmap() {
  if (!held_) return;
  if (held_->method == PortMapping::Method::UpnpIgd) {
    const std::string external_port = std::to_string(held_->external.port());
    const int rv = UPNP_DeletePortMapping(upnp_control_.c_str(), upnp_service_.c_str(),
                                          external_port.c_str(), "UDP", nullptr);
    logger()->info(
        "port mapping: UPnP IGD mapping {} removed{}", external_port,
        rv == UPNPCOMMAND_SUCCESS ? "" : " (the router said error " + std::to_string(rv) + ")");
  } else {
#if defined(WENDREL_NATPMP)
    natpmp_t natpmp{};
    // To the gateway that made the mapping, even when the routes changed meanwhile.
    if (initnatpmp(&natpmp, 1, natpmp_gateway_) >= 0) {
      natpmpresp_t response{};
      // Public port 0 with lifetime 0 asks the router to delete the mapping. The stopping check
      // here always returns false, because stopping is already true by now and the shared check
      // would end the wait before any answer arrived.
      const bool removed =
          sendnewportmappingrequest(&natpmp, NATPMP_PROTOCOL_UDP, port_, 0, 0) >= 0 &&
          natpmp_answer(natpmp, response, Clock::now() + kNatPmpWait, [] { return false; });
      closenatpmp(&natpmp);
      logger()->info("port mapping: NAT-PMP mapping removed{}", removed ? "" : " (no answer)");
    }
#endif
  }
  // The held mapping is forgotten whether or not the router confirmed that it was removed.
  held_.reset();
}

}  // namespace wendrel::p2p::detail
