/*
 * Resolves host names to IPv4 or IPv6 addresses and TXT texts in three ways, and layers them.
 * DnsClient sends queries through c-ares to its own list of name servers and caches the address
 * answers for as long as their TTL allows. OsResolver runs a blocking system lookup, and
 * PublicResolver passes each call to a shared DnsClient with a deadline of now plus its limit.
 * Blocking work runs on a thread pool through async_offload, which completes the caller's handler
 * with the first of three events: the work's result, the deadline passing, or a cancellation.
 * Layered asks its resolvers in order, keeps the first non-empty address answer in its own TTL
 * cache, and logs when a later layer answered.
 */
#include "core/dns.hpp"

#include <ares.h>

#include <spdlog/spdlog.h>
#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#if !defined(_WIN32)
#include <asio/posix/stream_descriptor.hpp>
#endif
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/blocking_job.hpp"
#include "p2p/socket_types.hpp"
#include "support/log.hpp"

namespace wendrel {
namespace {

// ---------------------------------------------------------------------------------------------
// Logging

constexpr const char* kLoggerName = "wendrel::dns";

// The module's logger.
std::shared_ptr<spdlog::logger> dns_logger() {
  // The logger is made once, on first use, and shared by every later call.
  static const auto made = log::logger(kLoggerName);
  return made;
}

// ---------------------------------------------------------------------------------------------
// Bounded work on a thread pool

// A blocking job run on a pool while its caller waits on a timer.
//
// Whoever takes the handler first completes the operation: the pool job with the work's result,
// the timer with the time-out error, a cancellation with the cancelled error. A job that finds the
// handler gone does not run its work. The pool job holds only this core, never an object of the
// caller's io_context, and once the handler is gone it never touches the caller's executor: the
// caller's io_context may end while the work is still running.
template <class Handler>
struct OffloadCore : blocking_job::Core<Handler> {
  // The time-out error is built by the caller and kept here, so that the timer's completion can
  // report it without any reference back to the caller.
  OffloadCore(Handler h, Error timeout)
      : blocking_job::Core<Handler>(std::move(h)), timeout_error(std::move(timeout)) {}

  // This flag is read under the lock when the timer's wait ends, to choose between the cancelled
  // error and the time-out error.
  bool cancelled = false;
  Error timeout_error;

  // On the caller's executor only.
  void cancel() {
    std::lock_guard<std::mutex> hold(this->lock);
    cancelled = true;
    if (auto t = this->timer.lock()) t->cancel();
  }
};

// Runs `work` (giving Result<T>) on `pool`; completes with its result, or with `timeout` once
// `deadline` passes first.
template <class T, class Work, class CompletionToken>
auto async_offload(asio::thread_pool& pool, DnsClock::time_point deadline, Error timeout, Work work,
                   CompletionToken&& token) {
  // The handler's cancellation slot and executor are read before the handler is moved into the
  // core, because they cannot be reached afterwards.
  return asio::async_initiate<CompletionToken, void(Result<T>)>(
      [&pool, deadline](auto handler, Error timeout_error, Work job) {
        using Core = OffloadCore<decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        auto core = std::make_shared<Core>(std::move(handler), std::move(timeout_error));
        // This wait ends when the deadline passes, when deliver cancels the timer after the work
        // has answered, or when a cancellation cancels it. In the second case the handler has
        // already been taken, so take() returns nothing and nothing more happens.
        blocking_job::start_wait(core, executor, deadline, [](const std::shared_ptr<Core>& c) {
          bool cancelled = false;
          {
            std::lock_guard<std::mutex> hold(c->lock);
            cancelled = c->cancelled;
          }
          // The cancelled flag is read before the handler is taken. A cancellation that lands
          // after this point finds the handler gone and has no effect.
          auto h = c->take();
          if (!h) return;  // the work answered first
          asio::get_associated_cancellation_slot(*h).clear();
          if (cancelled) {
            (*h)(Result<T>(fail(Error("lookup cancelled", ErrorKind::Cancelled))));
          } else {
            (*h)(Result<T>(fail(c->timeout_error)));
          }
        });
        // The slot is only assigned when it is connected. With no slot, the operation ends only by
        // the work answering or the deadline passing.
        if (slot.is_connected()) {
          slot.assign([core](asio::cancellation_type) { core->cancel(); });
        }
        // The core is the pool job's only link to the caller. The job never holds the handler's
        // executor itself; it reaches it only through deliver, and only while the handler is still
        // there.
        asio::post(pool, [core, job = std::move(job)]() mutable {
          // This saves the work entirely when the deadline or a cancellation has already completed
          // the operation.
          if (!core->waiting()) return;  // the caller stopped waiting before a thread was free
          Result<T> result = job();
          blocking_job::deliver(core, std::move(result));
        });
      },
      token, std::move(timeout), std::move(work));
}

// Pools are never destroyed: a thread may be stuck in the system's resolver at exit, and joining
// it would hold up the process.
asio::thread_pool& query_pool() {
  static auto* pool = new asio::thread_pool(4);
  return *pool;
}

// For example, "DNS lookup of host (A)" becomes "DNS lookup of host (A) timed out", with kind
// TimedOut.
Error timeout_error(const std::string& what) {
  return Error(what + " timed out", ErrorKind::TimedOut);
}

// ---------------------------------------------------------------------------------------------
// c-ares

constexpr int kClassIn = 1;
// These are the DNS record type codes passed to ares_query and used as cache keys.
constexpr int kTypeA = 1;
constexpr int kTypeTxt = 16;
constexpr int kTypeAaaa = 28;
// This caps how long any answer is cached, even when the records carry a longer TTL.
constexpr std::uint32_t kMaxCacheSeconds = 300;
// This is the size at which store starts evicting cache entries.
constexpr std::size_t kMaxCacheEntries = 256;

// Any type other than A or AAAA is reported as TXT, which is the only other type this code
// queries.
const char* type_name(int type) {
  switch (type) {
    case kTypeA:
      return "A";
    case kTypeAaaa:
      return "AAAA";
    default:
      return "TXT";
  }
}

void init_cares_once() {
  // A function-local static, so the library is set up at most once, even when first called from
  // several pool threads.
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  (void)status;
}

// Any other c-ares status, including a refused connection, is mapped to Other.
ErrorKind kind_of(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
      return ErrorKind::NotFound;
    case ARES_ETIMEOUT:
      return ErrorKind::TimedOut;
    case ARES_ECANCELLED:
      return ErrorKind::Cancelled;
    case ARES_EBADNAME:
      return ErrorKind::InvalidInput;
    case ARES_EBADRESP:
      return ErrorKind::InvalidData;
    default:
      return ErrorKind::Other;
  }
}

// One query against one group of name servers, on a private io_context driven by the calling
// thread. c-ares tells which sockets it wants watched; each is wrapped (not owned) in a
// descriptor, and its timeouts run on a timer. Windows has no descriptors for sockets: there the
// calling thread polls the watched sockets itself.
class AresRun {
 public:
  AresRun() = default;
  AresRun(const AresRun&) = delete;
  AresRun& operator=(const AresRun&) = delete;

  // The steps run in this order: set closing_, so that callbacks made during ares_destroy return
  // early. Destroy the channel, which closes its sockets. Release the descriptors, so that Asio
  // does not close sockets it does not own. Finally run the aborted waits once, so that no handler
  // is left pointing at this object.
  ~AresRun() {
    closing_ = true;
    if (channel_ != nullptr) ares_destroy(channel_);  // closes its sockets: watches released
#if !defined(_WIN32)
    for (auto& [fd, watch] : watches_)
      watch->descriptor.release();
#endif
    watches_.clear();
    timer_.cancel();
    io_.restart();
    io_.poll();  // the aborted waits finish here
  }

  // Status of the query: an ARES_* code, or nullopt when `deadline` came first.
  struct Outcome {
    std::optional<int> status;
    std::vector<unsigned char> answer;
  };

  Outcome run(const std::vector<NameServer>& group, bool tcp, const DnsClient::Options& options,
              int type, const std::string& host, DnsClock::time_point deadline) {
    // The channel is set up for a bare lookup. There is no search-domain expansion, no alias file,
    // and the name servers are used in the order given.
    ares_options opts{};
    opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES | (tcp ? ARES_FLAG_USEVC : 0);
    // Each try's timeout is clamped to between 1 ms and 60 s. For example, a try_timeout of 0
    // becomes 1 ms, and one of 90 s becomes 60 000 ms.
    opts.timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(
        1, std::min<std::chrono::milliseconds::rep>(options.try_timeout.count(), 60'000)));
    opts.tries = std::max(1, options.tries);
    opts.ndots = 1;
    opts.domains = nullptr;
    opts.ndomains = 0;
    // In c-ares lookups, "b" means DNS only, so the local hosts file is never consulted.
    char lookups[] = "b";
    opts.lookups = lookups;
    opts.sock_state_cb = &AresRun::on_socket_state;
    opts.sock_state_cb_data = this;
    const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS |
                     ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_SOCK_STATE_CB |
                     ARES_OPT_NOROTATE;
    if (int status = ares_init_options(&channel_, &opts, mask); status != ARES_SUCCESS) {
      // The channel is cleared so that the destructor does not call ares_destroy on a channel that
      // was never made.
      channel_ = nullptr;
      return {status, {}};
    }

    // The nodes form a linked list inside one vector, so no node moves while c-ares reads it. Each
    // node uses the same port for UDP and for TCP.
    std::vector<ares_addr_port_node> nodes(group.size());
    for (std::size_t i = 0; i < group.size(); ++i) {
      auto& node = nodes[i];
      node.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
      if (group[i].address.is_v4()) {
        node.family = AF_INET;
        const auto bytes = group[i].address.to_v4().to_bytes();
        std::memcpy(&node.addr.addr4, bytes.data(), bytes.size());
      } else {
        node.family = AF_INET6;
        const auto bytes = group[i].address.to_v6().to_bytes();
        std::memcpy(&node.addr.addr6, bytes.data(), bytes.size());
      }
      node.udp_port = group[i].port;
      node.tcp_port = group[i].port;
    }
    if (int status = ares_set_servers_ports(channel_, nodes.data()); status != ARES_SUCCESS) {
      return {status, {}};
    }

    // The answer arrives through on_answer, and the socket state changes arrive through
    // on_socket_state. Both run on this thread inside the loop below.
    ares_query(channel_, host.c_str(), kClassIn, type, &AresRun::on_answer, this);
#if defined(_WIN32)
    poll_until(deadline);
#else
    // The timeout timer is armed before the loop starts, so that c-ares's retries run even before
    // any socket becomes ready.
    update_timer();
    while (!outcome_.status && !failed_) {
      // When this returns 0, outcome_.status is still empty, and query reports that as a time-out.
      if (io_.run_one_until(deadline) == 0) break;  // deadline, or nothing left to wait for
    }
#endif
    // A socket that could not be watched counts as a refused connection, so query moves on to the
    // next group of servers.
    if (failed_ && !outcome_.status) outcome_.status = ARES_ECONNREFUSED;
    return std::move(outcome_);
  }

 private:
#if defined(_WIN32)
  // Waits on the watched sockets and c-ares's timeouts until the answer, a failure or `deadline`.
  void poll_until(DnsClock::time_point deadline) {
    // Each round waits no longer than the shorter of the time left before the deadline and
    // c-ares's own next timeout.
    while (!outcome_.status && !failed_) {
      const auto now = DnsClock::now();
      if (now >= deadline) return;
      // The time left is rounded up to whole milliseconds. For example, 1500.3 ms becomes 1501 ms,
      // that is {1, 501000}.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      timeval most{static_cast<long>(left.count() / 1000),
                   static_cast<long>((left.count() % 1000) * 1000)};
      timeval tv{};
      const timeval* wait = ares_timeout(channel_, &most, &tv);
      // Microseconds are rounded up, so {0, 1500} gives a wait of 2 ms, and a short timeout is not
      // turned into a busy loop.
      const int wait_ms = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
      std::vector<p2p::detail::PollFd> fds;
      for (const auto& [fd, watch] : watches_) {
        p2p::detail::PollFd entry{};
        entry.fd = fd;
        entry.events = static_cast<short>((watch->want_read ? POLLRDNORM : 0) |
                                          (watch->want_write ? POLLWRNORM : 0));
        fds.push_back(entry);
      }
      // With no sockets open there is nothing to poll, so the thread sleeps until the next timeout
      // and then lets c-ares run its timers.
      if (fds.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(wait_ms, 1)));
        ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        continue;
      }
      const int ready = p2p::detail::poll_sockets(fds.data(), fds.size(), std::max(wait_ms, 0));
      // A failing poll ends the run, and run reports it as a refused connection.
      if (ready < 0) {
        failed_ = true;
        return;
      }
      if (ready == 0) {
        ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // its timeouts
        continue;
      }
      for (const auto& entry : fds) {
        // Errors and hang-ups are passed to c-ares as readable, so that its read sees the failure.
        const bool readable = (entry.revents & (POLLRDNORM | POLLERR | POLLHUP)) != 0;
        const bool writable = (entry.revents & POLLWRNORM) != 0;
        if (!readable && !writable) continue;
        ares_process_fd(channel_, readable ? entry.fd : ARES_SOCKET_BAD,
                        writable ? entry.fd : ARES_SOCKET_BAD);
        if (outcome_.status) return;
      }
    }
  }

  struct Watch {
    bool want_read = false;
    bool want_write = false;
  };
#else
  struct Watch {
    explicit Watch(asio::io_context& io) : descriptor(io) {}
    asio::posix::stream_descriptor descriptor;
    bool want_read = false;
    bool want_write = false;
    bool reading = false;
    bool writing = false;
  };
#endif

  static void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
    auto* self = static_cast<AresRun*>(arg);
    // Only the first answer counts. The callback that c-ares makes while the channel is being
    // destroyed is ignored.
    if (self->closing_ || self->outcome_.status) return;
    self->outcome_.status = status;
    // The answer buffer belongs to c-ares and is only valid during this callback, so it is copied
    // here.
    if (abuf != nullptr && alen > 0) {
      self->outcome_.answer.assign(abuf, abuf + alen);
    }
  }

  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<AresRun*>(data)->socket_state(fd, readable != 0, writable != 0);
  }

#if defined(_WIN32)
  void socket_state(ares_socket_t fd, bool readable, bool writable) {
    // Neither flag set means c-ares no longer wants the socket watched.
    if (!readable && !writable) {
      watches_.erase(fd);
      return;
    }
    auto& watch = watches_[fd];
    if (!watch) watch = std::make_shared<Watch>();
    watch->want_read = readable;
    watch->want_write = writable;
  }
#else
  void socket_state(ares_socket_t fd, bool readable, bool writable) {
    // When both flags are cleared, c-ares is about to close the socket. Releasing the descriptor
    // rather than closing it leaves the close to c-ares.
    auto it = watches_.find(fd);
    if (!readable && !writable) {
      // c-ares is about to close the socket: stop watching it without closing it ourselves.
      if (it != watches_.end()) {
        it->second->descriptor.release();
        watches_.erase(it);
      }
      return;
    }
    std::shared_ptr<Watch> watch;
    if (it == watches_.end()) {
      // A new socket is wrapped but not owned. Every wrapped descriptor is released before it is
      // destroyed, both here and in the destructor.
      watch = std::make_shared<Watch>(io_);
      asio::error_code ec;
      watch->descriptor.assign(fd, ec);
      // A socket that cannot be wrapped ends the run, because its readiness could never be
      // reported.
      if (ec) {
        failed_ = true;
        return;
      }
      watches_.emplace(fd, watch);
    } else {
      watch = it->second;
    }
    watch->want_read = readable;
    watch->want_write = writable;
    // No new waits are started while closing, because the destructor is about to drain them.
    if (!closing_) arm(fd, watch);
  }

  void arm(ares_socket_t fd, const std::shared_ptr<Watch>& watch) {
    // At most one wait runs per direction per socket. The reading and writing flags prevent a
    // second async_wait on the same descriptor.
    if (watch->want_read && !watch->reading) wait_for(fd, watch, false);
    if (watch->want_write && !watch->writing) wait_for(fd, watch, true);
  }

  // Waits until `fd` is readable (or writable), then lets c-ares process it.
  void wait_for(ares_socket_t fd, const std::shared_ptr<Watch>& watch, bool write) {
    (write ? watch->writing : watch->reading) = true;
    const auto wait =
        write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read;
    // The handler copies the watch's shared pointer, so the watch outlives a map erase that
    // happens while the wait is pending.
    watch->descriptor.async_wait(wait, [this, fd, watch, write](asio::error_code ec) {
      (write ? watch->writing : watch->reading) = false;
      // An aborted wait comes from a released descriptor or from the destructor, and it must not
      // call into the channel.
      if (ec || closing_) return;
      ares_process_fd(channel_, write ? ARES_SOCKET_BAD : fd, write ? fd : ARES_SOCKET_BAD);
      after_process(fd, watch);
    });
  }

  void after_process(ares_socket_t fd, const std::shared_ptr<Watch>& watch) {
    auto it = watches_.find(fd);
    // A wait is re-armed only if the same watch is still registered. If c-ares closed the socket
    // and reused the number, a new watch stands under that fd and has already armed itself.
    if (it != watches_.end() && it->second == watch) arm(fd, watch);
    update_timer();
  }
#endif

  void update_timer() {
    // Once an answer is in, the run loop stops and the timer has nothing left to do.
    if (closing_ || outcome_.status) return;
    timeval tv{};
    // ares_timeout gives nullptr when no query is pending, and then no timer is needed.
    if (ares_timeout(channel_, nullptr, &tv) == nullptr) {
      timer_.cancel();
      return;
    }
    // The timer is moved to c-ares's next timeout. When it fires, c-ares handles retries and moves
    // on to the next server, and the timer is armed again.
    timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    timer_.async_wait([this](asio::error_code ec) {
      if (ec || closing_) return;
      ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      update_timer();
    });
  }

  // Declared first so that it ends last: every handler and descriptor refers to it.
  asio::io_context io_{1};
  asio::steady_timer timer_{io_};
  std::map<ares_socket_t, std::shared_ptr<Watch>> watches_;
  ares_channel channel_ = nullptr;
  Outcome outcome_;
  bool failed_ = false;
  bool closing_ = false;
};

// One parsed response. For A and AAAA, addresses and ttl are filled. For TXT, only texts are
// filled and ttl stays 0.
struct Answer {
  std::vector<asio::ip::address> addresses;
  std::vector<std::string> texts;
  std::uint32_t ttl = 0;  // seconds, the smallest of the records
};

// Parses a successful answer of `type`; ARES_ENODATA gives an empty answer.
Result<Answer> parse_answer(int type, const std::vector<unsigned char>& abuf,
                            const std::string& what) {
  Answer answer;
  const int alen = static_cast<int>(abuf.size());
  int status = ARES_SUCCESS;
  if (type == kTypeTxt) {
    ares_txt_ext* txt = nullptr;
    status = ares_parse_txt_reply_ext(abuf.data(), alen, &txt);
    if (status == ARES_SUCCESS) {
      for (ares_txt_ext* part = txt; part != nullptr; part = part->next) {
        // A part with record_start set begins a new text. Later parts of the same record are
        // appended to it, so a record split into several strings comes back as one text.
        if (part->record_start != 0 || answer.texts.empty()) answer.texts.emplace_back();
        answer.texts.back().append(reinterpret_cast<const char*>(part->txt), part->length);
      }
      ares_free_data(txt);
    }
  } else {
    // Enough room for every record a message can hold (16 bytes at least for an A record).
    int count = alen / 16 + 1;
    // The TTL starts at the cache cap and only goes down. For example, records with TTLs 600 and
    // 120 give 120, and a single record with TTL 900 gives 300.
    std::uint32_t ttl = kMaxCacheSeconds;
    if (type == kTypeA) {
      std::vector<ares_addrttl> records(static_cast<std::size_t>(count));
      status = ares_parse_a_reply(abuf.data(), alen, nullptr, records.data(), &count);
      for (int i = 0; status == ARES_SUCCESS && i < count; ++i) {
        const auto& record = records[static_cast<std::size_t>(i)];
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &record.ipaddr, bytes.size());
        answer.addresses.emplace_back(asio::ip::address_v4(bytes));
        // A negative TTL counts as 0, which keeps the answer out of the cache.
        ttl = std::min(ttl, static_cast<std::uint32_t>(std::max(0, record.ttl)));
      }
    } else {
      std::vector<ares_addr6ttl> records(static_cast<std::size_t>(count));
      status = ares_parse_aaaa_reply(abuf.data(), alen, nullptr, records.data(), &count);
      for (int i = 0; status == ARES_SUCCESS && i < count; ++i) {
        const auto& record = records[static_cast<std::size_t>(i)];
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &record.ip6addr, bytes.size());
        answer.addresses.emplace_back(asio::ip::address_v6(bytes));
        ttl = std::min(ttl, static_cast<std::uint32_t>(std::max(0, record.ttl)));
      }
    }
    answer.ttl = ttl;
  }
  // An empty answer is a success. A and AAAA callers then get an empty address list, and TXT
  // callers get no texts.
  if (status == ARES_ENODATA) return Answer{};
  if (status != ARES_SUCCESS) {
    return fail(Error(ares_strerror(status), kind_of(status)).context(what));
  }
  return answer;
}

}  // namespace

Error no_response_error() {
  return Error("no DNS response");
}

// ---------------------------------------------------------------------------------------------
// DnsClient

std::vector<NameServer> default_name_servers() {
  // The UDP entries come before the TCP entries, so query asks both servers over UDP first and
  // turns to TCP only if that group gives no definite answer.
  const auto one = asio::ip::make_address("1.1.1.1");
  const auto quad9 = asio::ip::make_address("9.9.9.9");
  return {{one, 53, DnsTransport::Udp},
          {quad9, 53, DnsTransport::Udp},
          {one, 53, DnsTransport::Tcp},
          {quad9, 53, DnsTransport::Tcp}};
}

std::string to_string(const NameServer& server) {
  // IPv6 addresses are bracketed so that the port suffix can be read apart. For example,
  // "[::1]:53/udp".
  std::string out =
      server.address.is_v6() ? "[" + server.address.to_string() + "]" : server.address.to_string();
  out += ":" + std::to_string(server.port);
  out += server.transport == DnsTransport::Udp ? "/udp" : "/tcp";
  return out;
}

// This is shared through a shared_ptr by the client and by every lookup in flight, so a lookup can
// finish on the pool after the DnsClient is gone.
struct DnsClient::State {
  std::vector<NameServer> servers;
  Options options;

  struct Entry {
    DnsClock::time_point expires;
    std::vector<asio::ip::address> addresses;
  };
  std::mutex lock;
  // The key is the record type and the exact host text, so A and AAAA answers for the same host
  // are cached separately.
  std::map<std::pair<int, std::string>, Entry> cache;

  std::optional<std::vector<asio::ip::address>> cached(int type, const std::string& host) {
    std::lock_guard<std::mutex> hold(lock);
    auto it = cache.find({type, host});
    if (it == cache.end()) return std::nullopt;
    // An expired entry is dropped when it is looked up.
    if (DnsClock::now() >= it->second.expires) {
      cache.erase(it);
      return std::nullopt;
    }
    return it->second.addresses;
  }

  void store(int type, const std::string& host, const Answer& answer) {
    // Answers with a TTL of 0 and empty answers are not stored. This always covers TXT answers.
    if (answer.ttl == 0 || answer.addresses.empty()) return;
    const auto now = DnsClock::now();
    std::lock_guard<std::mutex> hold(lock);
    // A full cache first drops every expired entry. Only if it is still full does the entry that
    // would expire soonest make room.
    if (cache.size() >= kMaxCacheEntries) {
      std::erase_if(cache, [now](const auto& item) { return now >= item.second.expires; });
    }
    if (cache.size() >= kMaxCacheEntries) {
      // Still full: the entry that would expire first makes room.
      auto first = std::min_element(cache.begin(), cache.end(), [](const auto& a, const auto& b) {
        return a.second.expires < b.second.expires;
      });
      cache.erase(first);
    }
    // A later answer for the same key replaces the earlier one and its expiry time.
    cache[{type, host}] = Entry{now + std::chrono::seconds(answer.ttl), answer.addresses};
  }

  // Blocking: asks the groups of servers in order until one gives a definite answer.
  Result<Answer> query(int type, const std::string& host, DnsClock::time_point deadline) {
    const std::string what = "DNS lookup of " + host + " (" + type_name(type) + ")";
    // c-ares takes the name as a C string, so an embedded NUL would cut it short.
    if (host.find('\0') != std::string::npos) {
      return fail(Error("host name contains a NUL byte", ErrorKind::InvalidInput).context(what));
    }
    if (servers.empty()) return fail(Error("no name servers", ErrorKind::Other).context(what));
    init_cares_once();
    std::optional<Error> last;
    // Consecutive servers with the same transport form one group, and each group gets one AresRun.
    // With the default list, this means two runs: both servers over UDP, then both over TCP.
    for (std::size_t begin = 0; begin < servers.size();) {
      std::size_t end = begin + 1;
      while (end < servers.size() && servers[end].transport == servers[begin].transport)
        ++end;
      const std::vector<NameServer> group(servers.begin() + static_cast<std::ptrdiff_t>(begin),
                                          servers.begin() + static_cast<std::ptrdiff_t>(end));
      const bool tcp = servers[begin].transport == DnsTransport::Tcp;
      begin = end;

      AresRun::Outcome outcome;
      {
        // The run is scoped so that its channel and sockets are closed before the next group
        // starts.
        AresRun run;
        outcome = run.run(group, tcp, options, type, host, deadline);
      }
      // A run that ended without a status hit the deadline, so no later group is tried.
      if (!outcome.status) return fail(timeout_error(what));
      const int status = *outcome.status;
      if (status == ARES_SUCCESS) {
        auto answer = parse_answer(type, outcome.answer, what);
        if (answer) store(type, host, *answer);
        return answer;
      }
      // No records of this type is a definite answer, so the other groups are not asked.
      if (status == ARES_ENODATA) return Answer{};
      Error error = Error(ares_strerror(status), kind_of(status)).context(what);
      // No such name, or a name c-ares cannot send: another server would say the same.
      if (status == ARES_ENOTFOUND || status == ARES_EBADNAME) return fail(std::move(error));
      last = std::move(error);
      // Other failures move on to the next group, unless the deadline has already passed.
      if (DnsClock::now() >= deadline) return fail(timeout_error(what));
    }
    // Reached only after every group failed without a definite answer. Each of those rounds set
    // last, and servers is not empty, so last always holds an error here.
    return fail(std::move(*last));
  }
};

DnsClient::DnsClient(std::vector<NameServer> servers) : DnsClient(std::move(servers), Options{}) {}

DnsClient::DnsClient(std::vector<NameServer> servers, Options options)
    : state_(std::make_shared<State>()) {
  state_->servers = std::move(servers);
  state_->options = options;
}

DnsClient::~DnsClient() = default;

std::string DnsClient::describe() const {
  std::string out = "DnsClient { name_servers: [";
  for (std::size_t i = 0; i < state_->servers.size(); ++i) {
    if (i > 0) out += ", ";
    out += to_string(state_->servers[i]);
  }
  return out + "] }";
}

void DnsClient::clear_cache() {
  std::lock_guard<std::mutex> hold(state_->lock);
  state_->cache.clear();
}

namespace {

// The coroutine takes the state and host by value, so its frame owns them for the whole wait.
asio::awaitable<Result<Answer>> client_query(std::shared_ptr<DnsClient::State> state, int type,
                                             std::string host, DnsClock::time_point deadline) {
  // Named rather than temporaries of the co_await expression: GCC 12 relocates such temporaries
  // bitwise, which breaks a std::string held in its own small buffer.
  Error timeout = timeout_error("DNS lookup of " + host + " (" + type_name(type) + ")");
  // The pool job holds its own copy of the state, so a lookup that outlives its caller still has
  // the servers and the cache.
  auto work = [state, type, host, deadline] { return state->query(type, host, deadline); };
  co_return co_await async_offload<Answer>(query_pool(), deadline, std::move(timeout),
                                           std::move(work), asio::use_awaitable);
}

template <class Addr>
asio::awaitable<Result<std::vector<Addr>>> client_addresses(std::shared_ptr<DnsClient::State> state,
                                                            std::string host,
                                                            DnsClock::time_point deadline) {
  constexpr int type = std::is_same_v<Addr, asio::ip::address_v4> ? kTypeA : kTypeAaaa;
  std::vector<asio::ip::address> addresses;
  // The cache is checked on the caller's side, so a cached answer does not need a pool thread.
  // Failures and empty answers are never cached, so each of them is asked again.
  if (auto cached = state->cached(type, host)) {
    addresses = std::move(*cached);
  } else {
    auto answer = co_await client_query(state, type, std::move(host), deadline);
    if (!answer) co_return answer.failure();
    addresses = std::move(answer->addresses);
  }
  std::vector<Addr> out;
  // This filters by family, so only addresses of the requested family are returned.
  for (const auto& address : addresses) {
    if constexpr (std::is_same_v<Addr, asio::ip::address_v4>) {
      if (address.is_v4()) out.push_back(address.to_v4());
    } else {
      if (address.is_v6()) out.push_back(address.to_v6());
    }
  }
  co_return out;
}

asio::awaitable<Result<std::vector<std::string>>> client_texts(
    std::shared_ptr<DnsClient::State> state, std::string host, DnsClock::time_point deadline) {
  auto answer = co_await client_query(std::move(state), kTypeTxt, std::move(host), deadline);
  if (!answer) co_return answer.failure();
  co_return std::move(answer->texts);
}

}  // namespace

asio::awaitable<Result<std::vector<asio::ip::address_v4>>> DnsClient::lookup_ipv4(
    std::string host, DnsClock::time_point deadline) {
  return client_addresses<asio::ip::address_v4>(state_, std::move(host), deadline);
}

asio::awaitable<Result<std::vector<asio::ip::address_v6>>> DnsClient::lookup_ipv6(
    std::string host, DnsClock::time_point deadline) {
  return client_addresses<asio::ip::address_v6>(state_, std::move(host), deadline);
}

asio::awaitable<Result<std::vector<std::string>>> DnsClient::lookup_txt(
    std::string host, DnsClock::time_point deadline) {
  return client_texts(state_, std::move(host), deadline);
}

// ---------------------------------------------------------------------------------------------
// OsResolver

asio::thread_pool& system_lookup_pool() {
  static auto* pool = new asio::thread_pool(kSystemLookupThreads);
  return *pool;
}

Result<std::vector<asio::ip::address>> getaddrinfo_lookup(const std::string& host) {
  const std::string what = "cannot resolve " + host;
  // getaddrinfo reads the name up to its first NUL, and Asio would turn an empty name into "no
  // name" (the local host): neither is the name asked for.
  if (host.empty() || host.find('\0') != std::string::npos) {
    return fail(Error::from_code(asio::error::host_not_found).context(what));
  }
  // Never run: it only carries the resolver service for the synchronous call.
  static auto* context = new asio::io_context;
  asio::ip::tcp::resolver resolver(*context);
  asio::error_code ec;
  // The service "0" is only there because resolve needs one. Only the address of each endpoint is
  // kept.
  auto results = resolver.resolve(host, "0", asio::ip::resolver_base::flags(), ec);
  if (ec) return fail(Error::from_code(ec).context(what));
  std::vector<asio::ip::address> out;
  out.reserve(results.size());
  for (const auto& entry : results)
    out.push_back(entry.endpoint().address());
  return out;
}

namespace {

template <class Addr>
asio::awaitable<Result<std::vector<Addr>>> os_lookup(OsResolver::Options options,
                                                     std::string host) {
  const auto deadline = DnsClock::now() + options.limit;
  // A pool given in the options is used instead of the shared system pool.
  asio::thread_pool& pool = options.pool != nullptr ? *options.pool : system_lookup_pool();
  // Named rather than temporaries of the co_await expression (see client_query).
  Error timeout = timeout_error("system lookup of " + host);
  // The lookup function is moved into the pool job. Each call runs one full system lookup, and the
  // family is picked afterwards.
  auto work = [lookup = std::move(options.lookup), host] { return lookup(host); };
  auto all = co_await async_offload<std::vector<asio::ip::address>>(
      pool, deadline, std::move(timeout), std::move(work), asio::use_awaitable);
  if (!all) co_return all.failure();
  std::vector<Addr> out;
  // A system answer can mix both families, so only the requested one is kept. A host with only
  // IPv6 addresses gives an empty IPv4 list, not an error.
  for (const auto& address : *all) {
    if constexpr (std::is_same_v<Addr, asio::ip::address_v4>) {
      if (address.is_v4()) out.push_back(address.to_v4());
    } else {
      if (address.is_v6()) out.push_back(address.to_v6());
    }
  }
  co_return out;
}

// The system resolver is not asked for TXT records, so this always fails with "no DNS response".
// Layered then moves on to its next layer.
asio::awaitable<Result<std::vector<std::string>>> no_txt() {
  co_return fail(no_response_error());
}

}  // namespace

std::string OsResolver::describe() const {
  return "OsResolver";
}

asio::awaitable<Result<std::vector<asio::ip::address_v4>>> OsResolver::lookup_ipv4(
    std::string host) {
  return os_lookup<asio::ip::address_v4>(options_, std::move(host));
}

asio::awaitable<Result<std::vector<asio::ip::address_v6>>> OsResolver::lookup_ipv6(
    std::string host) {
  return os_lookup<asio::ip::address_v6>(options_, std::move(host));
}

asio::awaitable<Result<std::vector<std::string>>> OsResolver::lookup_txt(std::string /*host*/) {
  return no_txt();
}

// The new resolver gets the same options. It shares no other state with this one.
std::shared_ptr<p2p::Resolver> OsResolver::reset() const {
  return std::make_shared<OsResolver>(options_);
}

// ---------------------------------------------------------------------------------------------
// PublicResolver

PublicResolver::PublicResolver(std::shared_ptr<DnsClient> client, std::chrono::milliseconds limit)
    : client_(std::move(client)), limit_(limit) {}

std::string PublicResolver::describe() const {
  return "PublicResolver { client: " + client_->describe() + " }";
}

asio::awaitable<Result<std::vector<asio::ip::address_v4>>> PublicResolver::lookup_ipv4(
    std::string host) {
  // Each call gets its own deadline, which starts when the call is made.
  return client_->lookup_ipv4(std::move(host), DnsClock::now() + limit_);
}

asio::awaitable<Result<std::vector<asio::ip::address_v6>>> PublicResolver::lookup_ipv6(
    std::string host) {
  return client_->lookup_ipv6(std::move(host), DnsClock::now() + limit_);
}

asio::awaitable<Result<std::vector<std::string>>> PublicResolver::lookup_txt(std::string host) {
  return client_->lookup_txt(std::move(host), DnsClock::now() + limit_);
}

void PublicResolver::clear_cache() {
  client_->clear_cache();
}

// The reset resolver keeps the same DnsClient, so its servers and address cache carry over.
std::shared_ptr<p2p::Resolver> PublicResolver::reset() const {
  return std::make_shared<PublicResolver>(client_, limit_);
}

// ---------------------------------------------------------------------------------------------
// Layered

struct Layered::Cache {
  struct Entry {
    // This time comes from the layer's clock, so a test can drive ageing with its own clock.
    DnsClock::time_point stored;
    std::vector<asio::ip::address> addresses;  // never empty
  };
  std::mutex lock;
  // Key: the host text, byte for byte, and the family (4 or 6).
  std::map<std::pair<std::string, int>, Entry> entries;
};

namespace {

template <class Addr>
std::string address_list(const std::vector<Addr>& addresses) {
  std::string out = "[";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out += ", ";
    out += addresses[i].to_string();
  }
  return out + "]";
}

template <class Addr>
asio::awaitable<Result<std::vector<Addr>>> layered_lookup(
    std::shared_ptr<const Layered::Layers> layers, std::shared_ptr<Layered::Cache> cache,
    DnsClock::duration ttl, Layered::Clock clock, std::string host) {
  constexpr bool v4 = std::is_same_v<Addr, asio::ip::address_v4>;
  // The family is part of the key, so the conversions on a cache hit below always match the stored
  // addresses.
  const std::pair<std::string, int> key{host, v4 ? 4 : 6};
  {
    std::lock_guard<std::mutex> hold(cache->lock);
    auto it = cache->entries.find(key);
    // A hit needs an age strictly below the TTL. For example, with a TTL of 60 s, an entry aged 59
    // s is used and one aged 60 s is asked again. A stale entry stays until it is overwritten or
    // cleared.
    if (it != cache->entries.end() && clock() - it->second.stored < ttl) {
      std::vector<Addr> out;
      out.reserve(it->second.addresses.size());
      for (const auto& address : it->second.addresses) {
        if constexpr (v4) {
          out.push_back(address.to_v4());
        } else {
          out.push_back(address.to_v6());
        }
      }
      co_return out;
    }
  }

  std::optional<Error> last_error;
  for (std::size_t index = 0; index < layers->size(); ++index) {
    const auto& layer = (*layers)[index];
    // The result starts as an empty success only so that it can be declared before the
    // family-specific co_await assigns it.
    Result<std::vector<Addr>> answer = Result<std::vector<Addr>>(std::vector<Addr>{});
    if constexpr (v4) {
      answer = co_await layer->lookup_ipv4(host);
    } else {
      answer = co_await layer->lookup_ipv6(host);
    }
    if (!answer) {
      last_error = std::move(answer).error();
      continue;
    }
    // An empty answer moves on to the next layer but does not clear last_error. So if layer 0
    // fails and layer 1 returns empty, the caller gets layer 0's error.
    if (answer->empty()) continue;
    // An answer from any layer other than the first is logged, together with the addresses it
    // gave.
    if (index != 0) {
      dns_logger()->info(
          "dns: {} answered by fallback resolver #{} after the system one gave nothing: {}", host,
          index, address_list(*answer));
    }
    std::vector<asio::ip::address> stored(answer->begin(), answer->end());
    {
      std::lock_guard<std::mutex> hold(cache->lock);
      // Only non-empty answers are stored, which keeps each entry's address list non-empty.
      cache->entries[key] = Layered::Cache::Entry{clock(), std::move(stored)};
    }
    co_return std::move(*answer);
  }
  // If every layer returned an empty success, with no errors along the way, the result is an empty
  // list rather than an error.
  if (last_error) co_return fail(std::move(*last_error));
  co_return std::vector<Addr>{};
}

asio::awaitable<Result<std::vector<std::string>>> layered_txt(
    std::shared_ptr<const Layered::Layers> layers, std::string host) {
  std::optional<Error> last_error;
  for (const auto& layer : *layers) {
    auto answer = co_await layer->lookup_txt(host);
    // The first successful TXT answer is returned even if it is empty. Only errors move on to the
    // next layer, and nothing is cached.
    if (answer) co_return answer;
    last_error = std::move(answer).error();
  }
  // With no layers at all, there is no last error, and the result is "no DNS response".
  co_return fail(last_error ? std::move(*last_error) : no_response_error());
}

}  // namespace

Layered::Layered(Layers layers, DnsClock::duration ttl, Clock clock)
    : Layered(std::make_shared<const Layers>(std::move(layers)), std::make_shared<Cache>(), ttl,
              std::move(clock)) {}

Layered::Layered(std::shared_ptr<const Layers> layers, std::shared_ptr<Cache> cache,
                 DnsClock::duration ttl, Clock clock)
    : layers_(std::move(layers)), cache_(std::move(cache)), ttl_(ttl), clock_(std::move(clock)) {}

// The system resolver comes first, and the DNS client on the given servers is the fallback.
// Neither has options beyond its defaults.
std::shared_ptr<Layered> Layered::standard(std::vector<NameServer> servers) {
  auto client = std::make_shared<DnsClient>(std::move(servers));
  Layers layers{std::make_shared<OsResolver>(), std::make_shared<PublicResolver>(client)};
  return std::make_shared<Layered>(std::move(layers));
}

std::string Layered::describe() const {
  std::string out = "Layered { layers: [";
  for (std::size_t i = 0; i < layers_->size(); ++i) {
    if (i > 0) out += ", ";
    out += (*layers_)[i]->describe();
  }
  std::size_t entries = 0;
  {
    std::lock_guard<std::mutex> hold(cache_->lock);
    entries = cache_->entries.size();
  }
  // The TTL is shown in seconds when it divides evenly and in milliseconds otherwise. For example,
  // 300000 ms shows as "300s" and 1500 ms as "1500ms".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ttl_).count();
  const std::string ttl =
      ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
  return out + "], cache: " + std::to_string(entries) + " entries, ttl: " + ttl + " }";
}

asio::awaitable<Result<std::vector<asio::ip::address_v4>>> Layered::lookup_ipv4(std::string host) {
  return layered_lookup<asio::ip::address_v4>(layers_, cache_, ttl_, clock_, std::move(host));
}

asio::awaitable<Result<std::vector<asio::ip::address_v6>>> Layered::lookup_ipv6(std::string host) {
  return layered_lookup<asio::ip::address_v6>(layers_, cache_, ttl_, clock_, std::move(host));
}

asio::awaitable<Result<std::vector<std::string>>> Layered::lookup_txt(std::string host) {
  return layered_txt(layers_, std::move(host));
}

void Layered::clear_cache() {
  {
    std::lock_guard<std::mutex> hold(cache_->lock);
    cache_->entries.clear();
  }
  // Clearing goes through every layer, so a DnsClient's own cache is emptied too, through
  // PublicResolver.
  for (const auto& layer : *layers_)
    layer->clear_cache();
}

std::shared_ptr<p2p::Resolver> Layered::reset() const {
  Layers fresh;
  fresh.reserve(layers_->size());
  for (const auto& layer : *layers_)
    fresh.push_back(layer->reset());
  // Each layer is reset, but the cache, TTL and clock are shared, so answers cached before the
  // reset are still served after it.
  return std::shared_ptr<Layered>(
      new Layered(std::make_shared<const Layers>(std::move(fresh)), cache_, ttl_, clock_));
}

}  // namespace wendrel
