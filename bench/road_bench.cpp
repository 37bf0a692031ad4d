// road_bench: the whole tunnel road as a user meets it, beside the roads people compare it with.
//
// Every part is its own process: the dev portal, a relay (wendrel-relay), the agent (`run`, with
// the dev portal as its portal and a state folder of its own under a temporary root) and the
// client (wendrel-dial with --listen, a key of its own per process, passes minted by the dev
// portal). The target is a TCP server of this program that either counts and checks what it
// gets (a sink) or echoes it.
//
// Roads: plain TCP to the target, `ssh -N -L` through a private sshd (aes128-gcm@openssh.com and
// ssh's default cipher), socat, and the tunnel:
// - direct: dialed to the agent's UDP socket, one dial process (one connection, one key) per
//   stream;
// - direct_one: dialed direct, every stream a tunnel of one dial process over one connection (as
//   `ssh -L` carries its forwards over one session);
// - relay: dialed through the relay and held there (`wendrel-dial --stay-on-relay`), so the
//   figure is the relay's;
// - moved: dialed through the relay, measured once it moved to a direct path.
// Figures, each taken in every round with the roads alternated:
// - throughput of 1, 4 and 16 streams at once, with the CPU seconds the road's own processes
//   spent per GiB moved, read from /proc (the agent, relay, dial, ssh, sshd and socat processes;
//   the sender and the target in this program are the same for every road and are not
//   counted), the agent's share of them, and the longest time any one stream's sink waited for
//   its next bytes once they had started (a stall shows there);
// - the 1-byte round trip (median of many) over a live road;
// - the time to open a tunnel on a live connection (a new TCP connection through the road until
//   the first echoed byte is back), against opening an ssh channel the same way;
// - the time from starting a dial process to the first echoed byte (process start, key, QUIC
//   handshake, pass check and the target's connect);
// - the idle agent's share of one core.
// Then min/median/max of each over the rounds, and one `ratio NAME VALUE` line per comparison.
//
//   road_bench [--mib N] [--rounds N] [--soak N] [--roads a,b,...] [--streams 1,16] [--no-latency]
//
//   road_bench --count BUILD,BUILD... [--mib N] [--round-trips N] [--rounds N]
//
// --count compares builds (their build folders, e.g. build/default of two trees) on one direct
// tunnel with counts that repeat on a busy machine: the instructions the agent and the dial run
// per MiB moved, under callgrind (--mib 64 is plenty; 0 leaves it out; the dumps are kept for
// callgrind_annotate), and their system calls per 1-byte round trip, under strace (--round-trips,
// 2000 unless told; 0 leaves it out) beside the median round trip without strace, with a ratio line
// of each later build to the first.
// --soak N moves 1 GiB through the relay N times in a row, checking every byte, and nothing else.
// --roads and --streams take a part of the throughput figures (for a quick look); --no-latency
// leaves out the round trip, open and new-connection figures. The ratio lines need every road.
// The programs are found next to this one (../tools, and the bench's agent build here).
#include <dirent.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <httplib.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "bench_support.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "support/json.hpp"

namespace {

using namespace wendrel;
using namespace wendrel::benchmarks;
using namespace std::chrono_literals;

constexpr std::size_t kWrite = 256 * 1024;
// The pattern the sender sends and the sink checks: a block of a prime length repeated, so a
// lost, doubled or misplaced byte shows.
constexpr std::size_t kPatternSize = 1048573;
constexpr int kPingPongs = 2000;
constexpr int kOpenSamples = 30;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

const std::vector<std::uint8_t>& pattern() {
  static const std::vector<std::uint8_t> block = [] {
    std::vector<std::uint8_t> out(kPatternSize);
    random_bytes(out);
    return out;
  }();
  return block;
}

std::filesystem::path here() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits until the file holds `needle`; the text from it to the end of its line.
std::string wait_for_text(const std::filesystem::path& path, const std::string& needle,
                          std::chrono::milliseconds bound, const std::string& what) {
  std::string found;
  const bool seen = eventually(
      [&] {
        const std::string text = slurp(path);
        const auto at = text.find(needle);
        if (at == std::string::npos) return false;
        const auto end = text.find('\n', at);
        if (end == std::string::npos) return false;
        found = text.substr(at + needle.size(), end - at - needle.size());
        return true;
      },
      bound);
  if (!seen) die(what + " did not say \"" + needle + "\"; its output:\n" + slurp(path));
  return found;
}

// ---------------------------------------------------------------------------------------------
// CPU time from /proc

double clock_ticks() {
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return ticks;
}

struct ProcStat {
  pid_t ppid = 0;
  double seconds = 0;  // utime + stime + cutime + cstime
};

std::optional<ProcStat> read_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  std::string field;
  while (fields >> field)
    f.push_back(field);
  // After the name: state(0) ppid(1) ... utime(11) stime(12) cutime(13) cstime(14).
  if (f.size() < 15) return std::nullopt;
  ProcStat stat;
  stat.ppid = static_cast<pid_t>(std::stol(f[1]));
  stat.seconds =
      (std::stod(f[11]) + std::stod(f[12]) + std::stod(f[13]) + std::stod(f[14])) / clock_ticks();
  return stat;
}

// CPU seconds of the processes `roots` and everything running below them, children that ended
// included (as far as their parents reaped them).
double tree_cpu(const std::vector<pid_t>& roots) {
  std::map<pid_t, ProcStat> all;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (*end != '\0' || pid <= 0) continue;
      if (auto stat = read_stat(static_cast<pid_t>(pid))) all[static_cast<pid_t>(pid)] = *stat;
    }
    ::closedir(dir);
  }
  std::set<pid_t> in(roots.begin(), roots.end());
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& [pid, stat] : all) {
      if (!in.contains(pid) && in.contains(stat.ppid)) {
        in.insert(pid);
        grew = true;
      }
    }
  }
  double total = 0;
  for (pid_t pid : in) {
    auto it = all.find(pid);
    if (it != all.end()) total += it->second.seconds;
  }
  return total;
}

// Waits for a helper to end; the CPU seconds it and its reaped children used.
double reap_cpu(pid_t pid) {
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  auto& pids = helpers();
  pids.erase(std::remove(pids.begin(), pids.end(), pid), pids.end());
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// ---------------------------------------------------------------------------------------------
// The target: 'S' then bytes to the end (checked against the pattern, answered with the count,
// all ones on a mismatch, the longest wait in microseconds between two reads once bytes came, and
// when the first of them came), or 'E' then an echo of everything.

class Target {
 public:
  Target()
      : loop_([](int conn) {
          int one = 1;
          ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          std::thread([conn] { serve(conn); }).detach();
        }) {}
  std::uint16_t port() const { return loop_.port(); }

 private:
  static void serve(int conn) {
    char mode = 0;
    if (::read(conn, &mode, 1) != 1) {
      ::close(conn);
      return;
    }
    std::vector<std::uint8_t> buffer(256 * 1024);
    if (mode == 'E') {
      for (;;) {
        const ssize_t n = ::read(conn, buffer.data(), buffer.size());
        if (n <= 0) break;
        if (::send(conn, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      ::close(conn);
      return;
    }
    const auto& block = pattern();
    std::uint64_t total = 0;
    bool intact = true;
    std::optional<Clock::time_point> first;
    std::optional<Clock::time_point> last;
    std::uint64_t longest_wait_us = 0;
    for (;;) {
      const ssize_t n = ::read(conn, buffer.data(), buffer.size());
      if (n <= 0) break;
      const auto now = Clock::now();
      if (!first) first = now;
      if (last) {
        const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(now - *last);
        longest_wait_us = std::max(longest_wait_us, static_cast<std::uint64_t>(waited.count()));
      }
      last = now;
      std::size_t done = 0;
      while (intact && done < static_cast<std::size_t>(n)) {
        const std::size_t at = (total + done) % kPatternSize;
        const std::size_t run = std::min(static_cast<std::size_t>(n) - done, kPatternSize - at);
        if (std::memcmp(buffer.data() + done, block.data() + at, run) != 0) intact = false;
        done += run;
      }
      total += static_cast<std::uint64_t>(n);
    }
    const std::array<std::uint64_t, 3> answer = {
        intact ? total : ~std::uint64_t{0}, longest_wait_us,
        static_cast<std::uint64_t>(first.value_or(Clock::now()).time_since_epoch().count())};
    ::send(conn, answer.data(), sizeof answer, MSG_NOSIGNAL);
    ::close(conn);
  }

  AcceptLoop loop_;
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback_address(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    die("connect to port " + std::to_string(port) + " failed");
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void send_all(int fd, const void* data, std::size_t size, const std::string& what) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n <= 0) die("sending through the road failed (" + what + "): " + std::strerror(errno));
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

void read_all(int fd, void* data, std::size_t size, const std::string& what) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, bytes, size);
    if (n <= 0) die("no answer through the road: " + what);
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

struct SinkTimes {
  double first_byte_ms = 0;  // from the sender's connect to the sink's first bytes
  double longest_wait_ms = 0;
};

// Sends `total` pattern bytes to the sink through `port` and checks the sink's answer.
SinkTimes send_to_sink(std::uint16_t port, std::size_t total, const std::string& road) {
  const auto start = Clock::now();
  const int fd = connect_to(port);
  send_all(fd, "S", 1, road);
  const auto& block = pattern();
  std::size_t sent = 0;
  while (sent < total) {
    const std::size_t at = sent % kPatternSize;
    const std::size_t run = std::min({kWrite, total - sent, kPatternSize - at});
    send_all(fd, block.data() + at, run, road);
    sent += run;
  }
  ::shutdown(fd, SHUT_WR);
  std::array<std::uint64_t, 3> answer{};
  read_all(fd, answer.data(), sizeof answer, road);
  ::close(fd);
  const std::uint64_t count = answer[0];
  if (count == ~std::uint64_t{0}) die(road + ": the sink got bytes that differ from those sent");
  if (count != total) {
    die(road + ": the sink counted " + std::to_string(count) + " of " + std::to_string(total) +
        " bytes");
  }
  const Clock::time_point first{Clock::duration(static_cast<Clock::rep>(answer[2]))};
  return {std::chrono::duration<double, std::milli>(first - start).count(),
          static_cast<double>(answer[1]) / 1000.0};
}

// One byte there and back, `count` times; the median in microseconds.
double ping_pong(std::uint16_t port, int count) {
  const int fd = connect_to(port);
  send_all(fd, "E", 1, "ping-pong");
  std::vector<double> samples;
  char byte = 'x';
  for (int i = 0; i < count + 50; ++i) {
    const auto start = Clock::now();
    send_all(fd, &byte, 1, "ping-pong");
    read_all(fd, &byte, 1, "ping-pong");
    if (i >= 50)
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(fd);
  return median(samples);
}

// A new TCP connection through the road until its first echoed byte; milliseconds.
double first_echo_ms(std::uint16_t port) {
  const auto start = Clock::now();
  const int fd = connect_to(port);
  send_all(fd, "Ex", 2, "first echo");
  char byte = 0;
  read_all(fd, &byte, 1, "first echo");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ::close(fd);
  return ms;
}

// ---------------------------------------------------------------------------------------------
// The wendrel side: dev portal, relay, agent, dial processes

class Road {
 public:
  // The programs of the build folder `build`; the agent's `run` and every dial start under
  // `wrap` (a tool such as valgrind that then runs the program), when given.
  explicit Road(const std::filesystem::path& build = here().parent_path(),
                std::vector<std::string> wrap = {})
      : wrap_(std::move(wrap)) {
    std::string templ = "/tmp/road_bench.XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) die("cannot make a temporary folder");
    dir_ = templ;
    const auto tools = build / "tools";
    dial_ = (tools / "wendrel-dial").string();
    const std::string relay = (tools / "wendrel-relay").string();
    const std::string portal = (tools / "wendrel-dev-portal").string();
    const std::string agent = (build / "bench" / "wendrel-bench-agent").string();
    for (const auto& program : {dial_, relay, portal, agent}) {
      if (::access(program.c_str(), X_OK) != 0) die("missing " + program + " (build it first)");
    }

    portal_pid_ = start_logged(
        {portal, "--data", (dir_ / "portal").string(), "--listen", "127.0.0.1:0", "--quiet"},
        file("portal.out"), file("portal.err"));
    const std::string start = wait_for_text(dir_ / "portal.out", "{", 20s, "the dev portal");
    auto line = parse_json("{" + start);
    if (!line) die("the dev portal's start line does not read");
    portal_url_ = (*line)["url"].get<std::string>();
    admin_url_ = (*line)["admin_url"].get<std::string>();

    relay_pid_ =
        start_logged({relay, "--listen", "127.0.0.1:0"}, file("relay.out"), file("relay.err"));
    relay_url_ = "http://" + wait_for_text(dir_ / "relay.out", "listening on ", 20s, "the relay");

    // Enrol with a one-time code, then run.
    Json order = {{"database_id", 1},
                  {"database_name", "Bench"},
                  {"name", "bench"},
                  {"mode", "self"},
                  {"relay_urls", Json::array({relay_url_})}};
    auto answer = admin().Post("/dev/codes", order.dump(), "application/json");
    if (!answer || answer->status != 200) die("the dev portal issued no code");
    const std::string code = parse_json(answer->body).value()["code"].get<std::string>();
    const std::vector<std::pair<std::string, std::string>> env = {
        {"WENDREL_SYSTEM_ROOT", (dir_ / "root").string()},
        {"WENDREL_TEST_DEFAULT_PORTAL", portal_url_}};
    const pid_t enrol = start_logged({agent, "enroll", "--code", code}, file("enroll.out"),
                                     file("enroll.err"), env);
    const int status = reap(enrol);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      die("enrolment failed: " + slurp(dir_ / "enroll.err"));
    }
    agent_id_ = wait_for_text(dir_ / "enroll.out", "Agent id: ", 1s, "enrolment").substr(0, 64);
    agent_pid_ = start_logged(wrapped({agent, "run"}), file("agent.out"), file("agent.err"), env);
    // Connected once a heartbeat names the relay.
    if (!eventually(
            [&] {
              auto beats = admin().Get("/dev/heartbeats?agent=" + agent_id_);
              return beats && beats->status == 200 &&
                     beats->body.find(relay_url_) != std::string::npos;
            },
            60s)) {
      die("the agent did not connect to its relay; its log:\n" + slurp(dir_ / "agent.err"));
    }
    udp_port_ = agent_udp_port();
  }
  ~Road() {
    for (pid_t pid : {agent_pid_, relay_pid_, portal_pid_})
      stop_process(pid);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  pid_t agent_pid() const { return agent_pid_; }
  pid_t relay_pid() const { return relay_pid_; }
  const std::filesystem::path& dir() const { return dir_; }

  // A dial process with a key of its own and one pass to the target for each tunnel it is to
  // serve, listening on a local port; direct to the agent's socket, or through the relay.
  struct Dial {
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::string err;  // its standard error
  };
  // How a dial reaches the agent: at its UDP socket, through the relay and held there, or
  // through the relay and free to move to a direct path.
  enum class Via { Direct, Relay, RelayThenDirect };
  Dial dial(Via via, std::uint16_t target, int tunnels) {
    const int n = ++dials_;
    const SigningKeyPair key = SigningKeyPair::generate();
    const std::string key_file = file("dial-" + std::to_string(n) + ".key");
    {
      std::ofstream out(key_file);
      out << to_hex(std::span<const std::uint8_t>(key.seed().data(), key.seed().size()));
    }
    std::vector<std::string> args = {dial_, agent_id_};
    if (via == Via::Relay) {
      args.insert(args.end(), {"--relay", relay_url_, "--stay-on-relay"});
    } else if (via == Via::RelayThenDirect) {
      args.insert(args.end(), {"--relay", relay_url_});
    } else {
      args.insert(args.end(), {"--direct", "127.0.0.1:" + std::to_string(udp_port_)});
    }
    args.insert(args.end(), {"--key", key_file, "--listen", "127.0.0.1:0"});
    for (int i = 0; i < tunnels; ++i) {
      auto pass = admin().Get("/dev/pass?agent=" + agent_id_ + "&node=" + to_hex(key.public_key()) +
                              "&host=127.0.0.1&port=" + std::to_string(target) + "&who=bench");
      if (!pass || pass->status != 200) die("the dev portal minted no pass");
      std::string token = pass->body;
      while (!token.empty() && (token.back() == '\n' || token.back() == '\r'))
        token.pop_back();
      args.insert(args.end(), {"--pass", token});
    }
    const std::string err = file("dial-" + std::to_string(n) + ".err");
    Dial out;
    out.pid = start_logged(wrapped(args), file("dial-" + std::to_string(n) + ".out"), err);
    const std::string at = wait_for_text(err, "listening on 127.0.0.1:", 120s, "wendrel-dial");
    out.port = static_cast<std::uint16_t>(std::stoi(at));
    out.err = err;
    return out;
  }

 private:
  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  std::vector<std::string> wrapped(std::vector<std::string> args) const {
    args.insert(args.begin(), wrap_.begin(), wrap_.end());
    return args;
  }

  httplib::Client admin() const {
    httplib::Client client(admin_url_);
    client.set_read_timeout(20, 0);
    return client;
  }

  // The agent's UDP socket bound to every address (its endpoint), from /proc.
  std::uint16_t agent_udp_port() const {
    std::set<std::string> inodes;
    const std::string fds = "/proc/" + std::to_string(agent_pid_) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
      std::error_code ec;
      const std::string link = std::filesystem::read_symlink(entry.path(), ec).string();
      if (!ec && link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
    }
    for (const char* table : {"/proc/net/udp6", "/proc/net/udp"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        std::string field;
        while (fields >> field)
          f.push_back(field);
        if (f.size() < 10 || !inodes.contains(f[9])) continue;
        const std::string& local = f[1];
        const auto colon = local.find(':');
        const std::string address = local.substr(0, colon);
        if (address.find_first_not_of('0') != std::string::npos) continue;
        return static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
      }
    }
    die("found no UDP socket of the agent");
  }

  std::vector<std::string> wrap_;
  std::filesystem::path dir_;
  std::string dial_;
  std::string portal_url_;
  std::string admin_url_;
  std::string relay_url_;
  std::string agent_id_;
  pid_t portal_pid_ = -1;
  pid_t relay_pid_ = -1;
  pid_t agent_pid_ = -1;
  std::uint16_t udp_port_ = 0;
  int dials_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The roads

enum class Method { Plain, SshGcm, SshDefault, Socat, Direct, DirectOne, Relay, Moved };
constexpr std::array kMethods = {Method::Plain, Method::SshGcm, Method::SshDefault,
                                 Method::Socat, Method::Direct, Method::DirectOne,
                                 Method::Relay, Method::Moved};

std::string name_of(Method method) {
  switch (method) {
    case Method::Plain:
      return "plain";
    case Method::SshGcm:
      return "ssh_gcm";
    case Method::SshDefault:
      return "ssh_default";
    case Method::Socat:
      return "socat";
    case Method::Direct:
      return "direct";
    case Method::DirectOne:
      return "direct_one";
    case Method::Relay:
      return "relay";
    case Method::Moved:
      return "moved";
  }
  return "?";
}

bool is_tunnel(Method method) {
  return method == Method::Direct || method == Method::DirectOne || method == Method::Relay ||
         method == Method::Moved;
}

// Whether a throughput figure of `method` with `streams` streams is taken: many tunnels on one
// connection are the same road as one tunnel when there is one stream, and the moved road is
// there for its CPU cost per byte, which one stream shows.
bool measured(Method method, int streams) {
  if (method == Method::DirectOne) return streams > 1;
  if (method == Method::Moved) return streams == 1;
  return true;
}

// One road set up for `streams` connections to the target, with the CPU its processes used
// from its set-up to its end.
class Lane {
 public:
  Lane(Method method, int streams, std::uint16_t target, Road& road, SshForward& ssh,
       const std::optional<std::string>& socat)
      : method_(method), road_(road), ssh_(ssh) {
    switch (method) {
      case Method::Plain:
        ports_.assign(static_cast<std::size_t>(streams), target);
        break;
      case Method::SshGcm:
      case Method::SshDefault: {
        auto port = ssh.forward(target, method == Method::SshGcm ? "aes128-gcm@openssh.com" : "");
        if (!port) die("ssh -L: " + ssh.skipped());
        ports_.assign(static_cast<std::size_t>(streams), *port);
        roots_ = {ssh.ssh_pid(), ssh.sshd_pid()};
        break;
      }
      case Method::Socat: {
        const std::uint16_t port = free_port();
        const pid_t pid = start_process(
            {*socat,
             "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,backlog=128",
             "TCP:127.0.0.1:" + std::to_string(target)});
        if (!eventually([&] { return port_accepts(port); }, 5s)) die("socat did not listen");
        // The probe's connection made a child that ends at once.
        ports_.assign(static_cast<std::size_t>(streams), port);
        roots_ = {pid};
        socat_ = pid;
        break;
      }
      case Method::Direct:
      case Method::Relay:
        for (int i = 0; i < streams; ++i) {
          auto dial =
              road.dial(method == Method::Relay ? Road::Via::Relay : Road::Via::Direct, target, 1);
          dials_.push_back(dial.pid);
          ports_.push_back(dial.port);
        }
        break;
      case Method::DirectOne: {
        // One dial process: one connection, a pass and a tunnel for each stream.
        auto dial = road.dial(Road::Via::Direct, target, streams);
        dials_.push_back(dial.pid);
        ports_.assign(static_cast<std::size_t>(streams), dial.port);
        break;
      }
      case Method::Moved:
        for (int i = 0; i < streams; ++i) {
          auto dial = road.dial(Road::Via::RelayThenDirect, target, 1);
          // The dial says where its connection went; measured once it left the relay.
          wait_for_text(dial.err, "path: direct", 30s, "the dial (waiting for the direct path)");
          dials_.push_back(dial.pid);
          ports_.push_back(dial.port);
        }
        break;
    }
    if (is_tunnel(method)) {
      roots_ = {road.agent_pid()};
      // The relay counts for the moved road too: whatever it still does for a connection that
      // left it shows there.
      if (method == Method::Relay || method == Method::Moved) roots_.push_back(road.relay_pid());
    }
    cpu_start_ = tree_cpu(roots_);
    agent_start_ = tree_cpu({road.agent_pid()});
  }

  // CPU seconds the agent used since the road was set up.
  double agent_cpu() const { return tree_cpu({road_.agent_pid()}) - agent_start_; }

  const std::vector<std::uint16_t>& ports() const { return ports_; }

  // Ends the road; the CPU seconds its processes used.
  double finish() {
    double cpu = 0;
    if (method_ == Method::SshGcm || method_ == Method::SshDefault) {
      cpu = tree_cpu(roots_) - cpu_start_;
      ssh_.stop();
    } else if (method_ == Method::Socat) {
      ::kill(socat_, SIGTERM);
      cpu = reap_cpu(socat_);
    } else if (is_tunnel(method_)) {
      // Each dial ends with its last tunnel.
      for (pid_t pid : dials_)
        cpu += reap_cpu(pid);
      cpu += tree_cpu(roots_) - cpu_start_;
    }
    return cpu;
  }

 private:
  Method method_;
  Road& road_;
  SshForward& ssh_;
  std::vector<std::uint16_t> ports_;
  std::vector<pid_t> roots_;
  std::vector<pid_t> dials_;
  pid_t socat_ = -1;
  double cpu_start_ = 0;
  double agent_start_ = 0;
};

struct Sample {
  double value = 0;
  double cpu_per_gib = 0;
  double agent_cpu_per_gib = 0;
  double agent_cores = 0;  // the agent's CPU seconds per second of the transfer
  double stall_ms = 0;     // the longest wait of any stream's sink once its bytes had started
  double start_ms = 0;     // the longest time any stream took to bring its first bytes
};

// Moves `total` bytes over `streams` connections (or tunnels) at once through the road.
Sample throughput(Method method, int streams, std::size_t total, std::uint16_t sink, Road& road,
                  SshForward& ssh, const std::optional<std::string>& socat) {
  Lane lane(method, streams, sink, road, ssh, socat);
  const std::size_t each = total / static_cast<std::size_t>(streams);
  std::vector<std::thread> senders;
  std::vector<SinkTimes> times(lane.ports().size());
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  for (std::size_t i = 0; i < lane.ports().size(); ++i) {
    senders.emplace_back([&, i] {
      ++ready;
      while (!go.load())
        std::this_thread::yield();
      times[i] =
          send_to_sink(lane.ports()[i], each, name_of(method) + "_" + std::to_string(streams));
    });
  }
  while (ready.load() < streams)
    std::this_thread::yield();
  const auto start = Clock::now();
  go.store(true);
  for (auto& sender : senders)
    sender.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double agent = lane.agent_cpu();
  const double cpu = lane.finish();
  const double moved = static_cast<double>(each) * streams;
  Sample sample{mb_per_s(static_cast<std::size_t>(moved), seconds), cpu / (moved / kGiB),
                agent / (moved / kGiB), agent / seconds};
  for (const SinkTimes& t : times) {
    sample.stall_ms = std::max(sample.stall_ms, t.longest_wait_ms);
    sample.start_ms = std::max(sample.start_ms, t.first_byte_ms);
  }
  return sample;
}

double round_trip(Method method, std::uint16_t echo, Road& road, SshForward& ssh,
                  const std::optional<std::string>& socat) {
  Lane lane(method, 1, echo, road, ssh, socat);
  const double us = ping_pong(lane.ports().front(), kPingPongs);
  lane.finish();
  return us;
}

// The median time to open one more tunnel (or ssh channel) on a live road, in milliseconds.
double open_on_live(Method method, std::uint16_t echo, Road& road, SshForward& ssh) {
  std::uint16_t port = 0;
  pid_t dial = -1;
  if (method == Method::Direct) {
    auto made = road.dial(Road::Via::Direct, echo, kOpenSamples + 1);
    port = made.port;
    dial = made.pid;
  } else {
    auto forwarded = ssh.forward(echo, "aes128-gcm@openssh.com");
    if (!forwarded) die("ssh -L: " + ssh.skipped());
    port = *forwarded;
  }
  first_echo_ms(port);  // the connection is live from here
  std::vector<double> samples;
  for (int i = 0; i < kOpenSamples; ++i)
    samples.push_back(first_echo_ms(port));
  if (dial > 0) {
    reap_cpu(dial);
  } else {
    ssh.stop();
  }
  return median(samples);
}

// From starting a dial process (or `ssh -N -L`) to the first echoed byte through its tunnel, in
// milliseconds.
double new_connection_ms(Method method, std::uint16_t echo, Road& road, SshForward& ssh) {
  const auto start = Clock::now();
  if (method == Method::Direct) {
    auto dial = road.dial(Road::Via::Direct, echo, 1);
    first_echo_ms(dial.port);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    reap_cpu(dial.pid);
    return ms;
  }
  auto forwarded = ssh.forward(echo, "aes128-gcm@openssh.com");
  if (!forwarded) die("ssh -L: " + ssh.skipped());
  first_echo_ms(*forwarded);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ssh.stop();
  return ms;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread(const std::vector<double>& values) {
  if (values.empty()) return {};
  return {*std::min_element(values.begin(), values.end()), wendrel::benchmarks::median(values),
          *std::max_element(values.begin(), values.end())};
}

std::string fixed(double value, int digits = 1) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(digits) << value;
  return out.str();
}

std::string uptime_text() {
  std::string text = slurp("/proc/loadavg");
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

int soak(int times, Road& road, std::uint16_t sink) {
  const std::size_t gib = std::size_t{1} << 30;
  for (int i = 1; i <= times; ++i) {
    auto dial = road.dial(Road::Via::Relay, sink, 1);
    const auto start = Clock::now();
    send_to_sink(dial.port, gib, "relay");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    reap_cpu(dial.pid);
    std::cout << "soak " << i << "/" << times << ": 1 GiB through the relay intact in "
              << fixed(seconds, 2) << " s (" << fixed(mb_per_s(gib, seconds)) << " MB/s)"
              << std::endl;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Counts that repeat on a busy machine, for one direct tunnel of builds side by side: the
// instructions the agent and the dial run per MiB moved (callgrind), and their system calls per
// 1-byte round trip (strace).

// Runs a program to its end with its output thrown away; whether it ended well.
bool run_quietly(const std::vector<std::string>& args) {
  const int status = reap(start_process(args));
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The instruction count in a callgrind dump.
double callgrind_total(const std::filesystem::path& dump) {
  std::ifstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    for (const char* key : {"summary: ", "totals: "})
      if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key)));
  }
  die("no instruction total in " + dump.string());
}

// The dump callgrind_control -d wrote for `pid` (callgrind.<pid>.1), copied to `keep`.
double take_dump(const std::filesystem::path& dir, pid_t pid, const std::filesystem::path& keep) {
  const auto dump = dir / ("callgrind." + std::to_string(pid) + ".1");
  // callgrind_control returns once the dump is written.
  if (!std::filesystem::exists(dump)) die("callgrind wrote no dump for " + std::to_string(pid));
  std::filesystem::copy_file(dump, keep, std::filesystem::copy_options::overwrite_existing);
  return callgrind_total(dump);
}

struct Instructions {
  double agent = 0;  // per MiB
  double dial = 0;
};

// One direct tunnel under callgrind: 1 MiB to warm up, then `mib` MiB counted in both processes.
// The dumps are kept as <keep>.agent and <keep>.dial for callgrind_annotate.
Instructions count_instructions(const std::filesystem::path& build, std::size_t mib,
                                std::uint16_t sink, const std::string& keep) {
  const auto callgrind = find_program({"/usr/bin/valgrind", "/usr/local/bin/valgrind"});
  if (!callgrind) die("valgrind is missing (Debian: valgrind)");
  std::string dir = "/tmp/road_bench_callgrind.XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) die("cannot make a temporary folder");
  Road road(build, {*callgrind, "--tool=callgrind", "-q",
                    "--callgrind-out-file=" + dir + "/callgrind.%p"});
  // A pass more than the two tunnels used keeps the dial running until its counts are dumped.
  auto dial = road.dial(Road::Via::Direct, sink, 3);
  send_to_sink(dial.port, std::size_t{1} << 20, "direct (warm-up)");
  const std::vector<std::string> pids = {std::to_string(road.agent_pid()),
                                         std::to_string(dial.pid)};
  for (const auto& pid : pids)
    if (!run_quietly({"/usr/bin/callgrind_control", "-z", pid})) die("callgrind_control -z failed");
  send_to_sink(dial.port, mib << 20, "direct");
  for (const auto& pid : pids)
    if (!run_quietly({"/usr/bin/callgrind_control", "-d", pid})) die("callgrind_control -d failed");
  Instructions out;
  out.agent = take_dump(dir, road.agent_pid(), keep + ".agent") / static_cast<double>(mib);
  out.dial = take_dump(dir, dial.pid, keep + ".dial") / static_cast<double>(mib);
  stop_process(dial.pid);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return out;
}

// System calls of `pid` (every thread) by name, counted by strace between start and stop().
class SyscallCount {
 public:
  SyscallCount(pid_t pid, const std::filesystem::path& dir)
      : out_(dir / ("strace." + std::to_string(pid))) {
    const auto err = dir / ("strace." + std::to_string(pid) + ".err");
    pid_ = start_logged({"/usr/bin/strace", "-f", "-c", "-U", "name,calls", "-o", out_.string(),
                         "-p", std::to_string(pid)},
                        "/dev/null", err.string());
    wait_for_text(err, "attached", 30s, "strace");
  }
  SyscallCount(const SyscallCount&) = delete;
  SyscallCount& operator=(const SyscallCount&) = delete;

  std::map<std::string, double> stop() {
    ::kill(pid_, SIGINT);
    reap(pid_);
    std::map<std::string, double> calls;
    std::ifstream in(out_);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string name;
      double count = 0;
      if (fields >> name >> count && name != "total") calls[name] = count;
    }
    return calls;
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
};

struct Syscalls {
  std::map<std::string, double> agent;  // per round trip
  std::map<std::string, double> dial;
  double rtt_us = 0;  // the median round trip without strace
};

// One direct tunnel, `count` 1-byte round trips timed; then another, `count` round trips after
// a warm-up, under strace.
Syscalls count_syscalls(const std::filesystem::path& build, int count, std::uint16_t echo) {
  Road road(build);
  auto dial = road.dial(Road::Via::Direct, echo, 2);
  const double rtt_us = ping_pong(dial.port, count);
  const int fd = connect_to(dial.port);
  send_all(fd, "E", 1, "ping-pong");
  char byte = 'x';
  const auto trip = [&] {
    send_all(fd, &byte, 1, "ping-pong");
    read_all(fd, &byte, 1, "ping-pong");
  };
  for (int i = 0; i < 200; ++i)
    trip();
  SyscallCount agent(road.agent_pid(), road.dir());
  SyscallCount dialed(dial.pid, road.dir());
  for (int i = 0; i < count; ++i)
    trip();
  Syscalls out{agent.stop(), dialed.stop(), rtt_us};
  ::close(fd);
  stop_process(dial.pid);
  for (auto* calls : {&out.agent, &out.dial})
    for (auto& [name, n] : *calls)
      n /= count;
  return out;
}

// --count: the instruction and system call counts of each build named, alternated over the
// rounds, and the ratio of each later build's figures to the first's.
int counts(const std::vector<std::string>& builds, int rounds, std::size_t mib, int trips,
           std::uint16_t target) {
  std::cout << "machine: " << std::thread::hardware_concurrency() << " cores; load "
            << uptime_text() << std::endl;
  std::map<std::string, std::vector<double>> figures;
  std::vector<std::string> order;
  const auto add = [&](const std::string& name, double value) {
    if (!figures.contains(name)) order.push_back(name);
    figures[name].push_back(value);
  };
  const std::vector<std::string> watched = {"futex",    "epoll_wait", "epoll_ctl", "recvmmsg",
                                            "sendmmsg", "recvmsg",    "sendmsg"};
  for (int round = 1; round <= rounds; ++round) {
    for (std::size_t b = 0; b < builds.size(); ++b) {
      const std::string tag = "build" + std::to_string(b);
      const std::string keep = "/tmp/road_bench_callgrind." + tag;
      if (mib > 0) {
        const Instructions ir = count_instructions(builds[b], mib, target, keep);
        std::cout << "round " << round << " " << tag << " instructions/MiB agent "
                  << fixed(ir.agent / 1e6, 2) << " M, dial " << fixed(ir.dial / 1e6, 2)
                  << " M (dumps " << keep << ".agent/.dial)" << std::endl;
        add(tag + " agent_instructions/MiB", ir.agent);
        add(tag + " dial_instructions/MiB", ir.dial);
      }
      if (trips > 0) {
        const Syscalls calls = count_syscalls(builds[b], trips, target);
        std::cout << "round " << round << " " << tag << " round trip " << fixed(calls.rtt_us)
                  << " us" << std::endl;
        add(tag + " rtt_us", calls.rtt_us);
        for (const auto& [side, table] :
             {std::pair{"agent", &calls.agent}, {"dial", &calls.dial}}) {
          double all = 0;
          std::cout << "round " << round << " " << tag << " " << side << " syscalls/round trip:";
          for (const auto& [name, n] : *table) {
            all += n;
            if (n >= 0.05) std::cout << " " << name << " " << fixed(n, 2);
          }
          std::cout << std::endl;
          add(tag + " " + side + "_syscalls/rtt", all);
          for (const auto& name : watched) {
            auto it = table->find(name);
            add(tag + " " + side + "_" + name + "/rtt", it == table->end() ? 0.0 : it->second);
          }
        }
      }
    }
  }
  for (std::size_t b = 0; b < builds.size(); ++b)
    std::cout << "build" << b << " = " << builds[b] << "\n";
  for (const auto& name : order) {
    std::cout << name << " median " << fixed(median(figures[name]), 2) << "\n";
  }
  for (std::size_t b = 1; b < builds.size(); ++b) {
    for (const auto& name : order) {
      if (name.rfind("build0 ", 0) != 0) continue;
      const std::string what = name.substr(7);
      const double base = median(figures[name]);
      const double now = median(figures["build" + std::to_string(b) + " " + what]);
      if (base <= 0) continue;
      std::string id = what;
      std::replace(id.begin(), id.end(), '/', '_');
      std::cout << "ratio " << id << "_build" << b << "_vs_build0 " << fixed(now / base, 3) << "\n";
    }
  }
  return 0;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 256;
  int rounds = 3;
  int soak_times = 0;
  std::set<std::string> roads;
  std::vector<int> stream_counts = {1, 4, 16};
  bool latency = true;
  std::vector<std::string> count_builds;
  int trips = 2000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto text = [&]() -> std::string {
      if (i + 1 >= argc) die(arg + " wants a value");
      return argv[++i];
    };
    const auto value = [&]() -> long { return std::stol(text()); };
    if (arg == "--mib") {
      mib = static_cast<std::size_t>(value());
    } else if (arg == "--rounds") {
      rounds = static_cast<int>(value());
    } else if (arg == "--soak") {
      soak_times = static_cast<int>(value());
    } else if (arg == "--roads") {
      for (const auto& name : split(text()))
        roads.insert(name);
    } else if (arg == "--streams") {
      stream_counts.clear();
      for (const auto& n : split(text()))
        stream_counts.push_back(std::stoi(n));
    } else if (arg == "--no-latency") {
      latency = false;
    } else if (arg == "--count") {
      count_builds = split(text());
    } else if (arg == "--round-trips") {
      trips = static_cast<int>(value());
    } else {
      die("usage: road_bench [--mib N] [--rounds N] [--soak N] [--roads a,b] [--streams 1,16] "
          "[--no-latency] [--count BUILD,BUILD... [--round-trips N]]");
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  raise_fd_limit();
  Target target;
  if (!count_builds.empty()) return counts(count_builds, rounds, mib, trips, target.port());
  Road road;
  if (soak_times > 0) return soak(soak_times, road, target.port());

  SshForward ssh;
  if (!ssh.skipped().empty()) die("the ssh roads cannot run: " + ssh.skipped());
  const auto socat = find_program({"/usr/bin/socat", "/usr/local/bin/socat"});
  if (!socat) die("socat is missing (Debian: socat)");

  std::cout << "machine: " << std::thread::hardware_concurrency() << " cores; load "
            << uptime_text() << std::endl;
  // The idle agent's share of one core, over a few seconds.
  const double idle_before = tree_cpu({road.agent_pid()});
  std::this_thread::sleep_for(5s);
  const double idle_share = (tree_cpu({road.agent_pid()}) - idle_before) / 5.0;

  const std::size_t total = mib * 1024 * 1024;
  const auto wanted = [&](Method method) {
    return roads.empty() || roads.contains(name_of(method));
  };
  // figure name -> samples over the rounds
  std::map<std::string, std::vector<double>> figures;
  std::vector<std::string> order;
  const auto add = [&](const std::string& name, double value) {
    if (!figures.contains(name)) order.push_back(name);
    figures[name].push_back(value);
  };
  for (int round = 1; round <= rounds; ++round) {
    std::cout << "round " << round << " (load " << uptime_text() << ")" << std::endl;
    for (int streams : stream_counts) {
      for (Method method : kMethods) {
        if (!wanted(method) || !measured(method, streams)) continue;
        const Sample sample = throughput(method, streams, total, target.port(), road, ssh, socat);
        const std::string name = name_of(method) + "_" + std::to_string(streams);
        add(name + " MB/s", sample.value);
        add(name + " cpu_s/GiB", sample.cpu_per_gib);
        add(name + " stall_ms", sample.stall_ms);
        add(name + " start_ms", sample.start_ms);
        if (is_tunnel(method)) {
          add(name + " agent_cpu_s/GiB", sample.agent_cpu_per_gib);
          add(name + " agent_cores", sample.agent_cores);
        }
      }
    }
    if (!latency) continue;
    for (Method method : kMethods) {
      if (method == Method::DirectOne || method == Method::Moved || !wanted(method)) continue;
      add(name_of(method) + " rtt_us", round_trip(method, target.port(), road, ssh, socat));
    }
    add("direct open_live_ms", open_on_live(Method::Direct, target.port(), road, ssh));
    add("ssh_gcm open_live_ms", open_on_live(Method::SshGcm, target.port(), road, ssh));
    add("direct new_connection_ms", new_connection_ms(Method::Direct, target.port(), road, ssh));
    add("ssh_gcm new_connection_ms", new_connection_ms(Method::SshGcm, target.port(), road, ssh));
  }

  std::cout << "\n"
            << std::left << std::setw(30) << "figure" << std::right << std::setw(11) << "min"
            << std::setw(11) << "median" << std::setw(11) << "max"
            << "   rounds\n";
  for (const auto& name : order) {
    const Spread s = spread(figures[name]);
    const int digits =
        name.find("cpu") != std::string::npos || name.find("_ms") != std::string::npos ? 3 : 1;
    std::cout << std::left << std::setw(30) << name << std::right << std::setw(11)
              << fixed(s.min, digits) << std::setw(11) << fixed(s.median, digits) << std::setw(11)
              << fixed(s.max, digits) << "  ";
    for (double value : figures[name])
      std::cout << " " << fixed(value, digits);
    std::cout << "\n";
  }
  std::cout << "idle agent: " << fixed(idle_share * 100, 2) << " % of one core\n";
  std::cout << "load at the end: " << uptime_text() << "\n\n";

  const auto med = [&](const std::string& name) { return spread(figures[name]).median; };
  // A ratio of two figures, printed when both were taken.
  const auto ratio = [&](const std::string& name, const std::string& top,
                         const std::string& bottom) {
    if (!figures.contains(top) || !figures.contains(bottom)) return;
    std::cout << "ratio " << name << " " << fixed(med(top) / med(bottom), 3) << "\n";
  };
  const auto value = [&](const std::string& name, const std::string& figure) {
    if (!figures.contains(figure)) return;
    std::cout << "ratio " << name << " " << fixed(med(figure), 3) << "\n";
  };
  for (int streams : stream_counts) {
    const std::string n = std::to_string(streams);
    for (const std::string road_name : {"direct", "direct_one", "relay", "moved"}) {
      ratio(road_name + "_" + n + "_vs_ssh_gcm", road_name + "_" + n + " MB/s",
            "ssh_gcm_" + n + " MB/s");
      ratio("cpu_" + road_name + "_" + n + "_vs_ssh_gcm", road_name + "_" + n + " cpu_s/GiB",
            "ssh_gcm_" + n + " cpu_s/GiB");
    }
    ratio("direct_" + n + "_vs_plain", "direct_" + n + " MB/s", "plain_" + n + " MB/s");
    ratio("ssh_gcm_" + n + "_vs_plain", "ssh_gcm_" + n + " MB/s", "plain_" + n + " MB/s");
  }
  // Many tunnels against one, in as many connections and in one.
  ratio("direct_16_vs_direct_1", "direct_16 MB/s", "direct_1 MB/s");
  ratio("direct_one_16_vs_direct_1", "direct_one_16 MB/s", "direct_1 MB/s");
  ratio("direct_one_4_vs_direct_1", "direct_one_4 MB/s", "direct_1 MB/s");
  ratio("direct_one_16_vs_direct_16", "direct_one_16 MB/s", "direct_16 MB/s");
  value("stall_ms_direct_one_16", "direct_one_16 stall_ms");
  value("stall_ms_direct_16", "direct_16 stall_ms");
  ratio("ssh_gcm_16_vs_ssh_gcm_1", "ssh_gcm_16 MB/s", "ssh_gcm_1 MB/s");
  // A connection that moved from the relay costs what one dialed direct does.
  ratio("agent_cpu_moved_1_vs_direct_1", "moved_1 agent_cpu_s/GiB", "direct_1 agent_cpu_s/GiB");
  ratio("cpu_moved_1_vs_direct_1", "moved_1 cpu_s/GiB", "direct_1 cpu_s/GiB");
  ratio("rtt_direct_vs_ssh_gcm", "direct rtt_us", "ssh_gcm rtt_us");
  ratio("rtt_relay_vs_ssh_gcm", "relay rtt_us", "ssh_gcm rtt_us");
  ratio("open_live_direct_vs_ssh_gcm", "direct open_live_ms", "ssh_gcm open_live_ms");
  ratio("new_connection_direct_vs_ssh_gcm", "direct new_connection_ms",
        "ssh_gcm new_connection_ms");
  value("agent_cores_direct_1", "direct_1 agent_cores");
  value("agent_cores_direct_16", "direct_16 agent_cores");
  value("agent_cores_direct_one_16", "direct_one_16 agent_cores");
  value("new_connection_ms", "direct new_connection_ms");
  std::cout << "ratio idle_agent_core_share " << fixed(idle_share, 3) << "\n";
  return 0;
}
