/*
 * Talks HTTP to the portal through libcurl and returns each answer's status with its parsed JSON
 * body. `portal_client` strips trailing slashes from the base URL and settles the proxy once.
 * Every GET or POST then goes through `perform`, which leases an easy handle from the client's
 * shared pool of idle handles (guarded by `idle_mutex`), configures it, runs it synchronously and
 * returns it to the pool. The body is collected up to the smaller of the caller's and the client's
 * bounds, and request bodies, bearer headers and answer text are wiped once used. `answer_json`,
 * `portal_error_code` and `portal_error_text` read the finished answer.
 */
#include "runtime/portal_client.hpp"

#include <algorithm>

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/computer_name.hpp"

namespace wendrel {
namespace {

// Idle handles kept per client; each keeps its own live connections to the portal.
constexpr std::size_t kIdleHandles = 3;
// How long an idle connection is kept for reuse.
constexpr long kIdleConnectionSeconds = 15;
// Redirects are followed up to this count, and only to http or https.
constexpr long kMaxRedirects = 10;

// `call_once` makes exactly one global initialisation happen, even when clients are made on
// several threads, before any handle is created.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string join_bypass(const std::vector<std::string>& entries) {
  std::string joined;
  for (const auto& entry : entries) {
    if (!joined.empty()) joined += ',';
    joined += entry;
  }
  return joined;
}

// A header list whose texts are wiped before they are freed (one may carry a bearer token).
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  // The nodes hold libcurl's own copies of the header texts, so each copy is wiped here; the
  // caller's source string is wiped separately.
  ~HeaderList() {
    for (curl_slist* item = list_; item != nullptr; item = item->next) {
      wipe_memory(item->data, std::char_traits<char>::length(item->data));
    }
    curl_slist_free_all(list_);
  }

  // On failure, the old list is left intact and stays owned here, so the destructor still wipes
  // and frees it.
  bool append(const std::string& header) {
    curl_slist* grown = curl_slist_append(list_, header.c_str());
    if (grown == nullptr) return false;
    list_ = grown;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// What the body callback collects.
struct BodySink {
  std::string text;
  // Set by `perform` to the smaller body bound; a body is refused as soon as it would exceed this
  // size.
  std::size_t limit = 0;
  bool too_long = false;
};

// `n` is the chunk size. `limit - text.size()` cannot underflow, because the text never grows past
// the limit. With a limit of 100, 90 bytes held and a chunk of 20: 20 > 10, so the sink is marked
// too long.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (n > sink->limit - sink->text.size()) {
    sink->too_long = true;
    return 0;  // makes libcurl stop with a write error
  }
  sink->text.append(data, n);
  return n;
}

enum class Method { Get, Post };

struct Request {
  Method method = Method::Post;
  std::string_view path;
  const std::string* body = nullptr;
  const SecretString* token = nullptr;
  std::size_t max_body = kPortalMaxBody;  // the caller's bound; the client's own bound still holds
};

}  // namespace

// Shared by every copy of a client. The const methods change only the pool, which is guarded by
// the mutable mutex.
struct PortalClient::Impl {
  std::string base;
  PortalClientOptions options;
  ProxyChoice proxy;
  std::string no_proxy;

  mutable std::mutex idle_mutex;
  mutable std::vector<CURL*> idle;

  ~Impl() {
    for (CURL* handle : idle)
      curl_easy_cleanup(handle);
  }

  // The lock is released before `curl_easy_init`, so making a new handle blocks no other thread.
  // The result may be null.
  CURL* take_handle() const {
    {
      std::lock_guard<std::mutex> hold(idle_mutex);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  void give_back(CURL* handle) const {
    // Drops the request's settings, which point into the finished call, and keeps the
    // connections.
    curl_easy_reset(handle);
    {
      std::lock_guard<std::mutex> hold(idle_mutex);
      // Beyond `kIdleHandles`, the extra handle is cleaned up and its connections close.
      if (idle.size() < kIdleHandles) {
        idle.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }
};

namespace {

// Hands a handle back to its client's pool when the request is over.
class HandleLease {
 public:
  // The handle may be null; `perform` checks for that before use.
  explicit HandleLease(const PortalClient::Impl& owner)
      : owner_(owner), handle_(owner.take_handle()) {}
  ~HandleLease() {
    // A null handle is never put into the pool.
    if (handle_ != nullptr) owner_.give_back(handle_);
  }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
  CURL* get() const { return handle_; }

 private:
  const PortalClient::Impl& owner_;
  CURL* handle_;
};

Error setup_error(CURLcode rc) {
  return Error(std::string("cannot set up the HTTP request: ") + curl_easy_strerror(rc));
}

// Configures the leased handle step by step, runs the request, then maps the outcome. Limit
// overruns and missing status give InvalidData, a timeout gives TimedOut, and other transfer
// failures give Other. Non-UTF-8 bodies are refused, and JSON parse failures are recorded in the
// answer rather than returned as an error.
Result<PortalAnswer> perform(const PortalClient::Impl& impl, const Request& request) {
  HandleLease lease(impl);
  CURL* curl = lease.get();
  if (curl == nullptr) return fail(Error("cannot set up the HTTP client"));

  const std::string url = impl.base + std::string(request.path);
  // libcurl takes C strings: a URL with a NUL in it would be cut short.
  if (url.find('\0') != std::string::npos) {
    return fail(Error("the URL holds a NUL character", ErrorKind::InvalidInput));
  }
  // libcurl writes its error detail here during the transfer; zeroing it first means an empty
  // first byte shows that it wrote none.
  std::array<char, CURL_ERROR_SIZE> detail{};
  // The caller may narrow the client's bound but never widen it.
  const std::size_t max_body = std::min(request.max_body, impl.options.max_body);
  BodySink sink;
  sink.limit = max_body;
  HeaderList headers;
  const auto& proxy = impl.proxy.proxy;

  CURLcode rc = CURLE_OK;
  // Keeps the first failing code; later steps still run but cannot overwrite it, and the result is
  // checked once before the request is sent.
  const auto set = [&rc](CURLcode step) {
    if (rc == CURLE_OK) rc = step;
  };
  set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail.data()));
  set(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects));
  set(curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent.data()));
  set(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(impl.options.timeout.count())));
  set(curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds));
  // The proxy is always named, "" for none: libcurl then reads no proxy variable itself.
  set(curl_easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy->c_str() : ""));
  set(curl_easy_setopt(curl, CURLOPT_NOPROXY, impl.no_proxy.c_str()));
  // A configured CA file replaces the default bundle, and clearing CAPATH leaves that file as the
  // only source for verifying the portal.
  if (!impl.options.ca_file.empty()) {
    set(curl_easy_setopt(curl, CURLOPT_CAINFO, impl.options.ca_file.c_str()));
    set(curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr));
  }
  set(curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body)));
  set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body));
  set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink));

  // An empty "Expect:" removes libcurl's "100-continue" header, so a POST body is sent without
  // waiting for an interim answer.
  bool headers_ok = headers.append("Expect:");
  // A POST needs `request.body` to be set; `post` always points it at the serialised text.
  if (request.method == Method::Post) {
    headers_ok = headers_ok && headers.append("Content-Type: application/json; charset=utf-8");
    set(curl_easy_setopt(curl, CURLOPT_POST, 1L));
    set(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data()));
    set(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size())));
  } else {
    set(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L));
  }
  // libcurl's list copies the header, so this local copy holding the token is wiped at once.
  if (request.token != nullptr) {
    std::string header = "Authorization: Bearer ";
    header.append(request.token->expose());
    headers_ok = headers_ok && headers.append(header);
    wipe_memory(header.data(), header.size());
  }
  // After the first failed append, `&&` skips the rest, so one failed flag covers them all.
  if (!headers_ok) return fail(Error("cannot set up the HTTP request: out of memory"));
  set(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()));
  if (rc != CURLE_OK) return fail(setup_error(rc));

  // Blocks until the answer arrives, an error occurs or the client's timeout passes.
  rc = curl_easy_perform(curl);
  // The answer may carry secrets (tokens); its raw text is wiped once it is read.
  struct Wipe {
    std::string& text;
    ~Wipe() { wipe_memory(text.data(), text.size()); }
  } wipe_body{sink.text};

  // Both limit paths end here: a declared length over MAXFILESIZE, or a streamed body cut off by
  // `collect_body`.
  if (sink.too_long || rc == CURLE_FILESIZE_EXCEEDED) {
    return fail(Error("the answer body is longer than " + std::to_string(max_body) + " bytes",
                      ErrorKind::InvalidData));
  }
  if (rc != CURLE_OK) {
    // Prefers libcurl's specific detail message and falls back to the generic text for the code.
    const std::string text =
        detail[0] != '\0' ? std::string(detail.data()) : std::string(curl_easy_strerror(rc));
    return fail(
        Error(text, rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::TimedOut : ErrorKind::Other));
  }
  long status = 0;
  // The range check makes the narrowing to `std::uint16_t` below lossless.
  if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status <= 0 ||
      status > 65535) {
    return fail(Error("the answer has no HTTP status", ErrorKind::InvalidData));
  }
  if (!is_utf8(sink.text)) {
    return fail(Error("the answer body is not UTF-8", ErrorKind::InvalidData));
  }
  PortalAnswer answer;
  answer.status = static_cast<std::uint16_t>(status);
  // A whitespace-only or empty body is not an error: the body keeps its default and `body_error`
  // stays unset, whereas "oops" sets `body_error`.
  auto parsed = parse_json(sink.text);
  if (parsed) {
    answer.body = std::move(*parsed);
  } else if (sink.text.find_first_not_of(" \t\r\n") != std::string::npos) {
    answer.body_error = parsed.error().display();
  }
  return answer;
}

// Serialises the body, performs the request, then wipes the serialised text whatever the outcome.
Result<PortalAnswer> post(const PortalClient& client, std::string_view path,
                          const SecretString* token, const Json& body,
                          std::size_t max_body = kPortalMaxBody) {
  // The serialised text is indented by two spaces.
  auto text = portal_body_text(body);
  if (!text) return std::move(text).failure();
  Request request;
  request.method = Method::Post;
  request.path = path;
  request.body = &*text;
  request.token = token;
  request.max_body = max_body;
  auto answer = perform(client.impl(), request);
  // The body may carry secrets (passwords, codes).
  wipe_memory(text->data(), text->size());
  return answer;
}

}  // namespace

const std::string& PortalClient::base() const {
  return impl_->base;
}
const ProxyChoice& PortalClient::proxy() const {
  return impl_->proxy;
}

PortalClient portal_client(std::string_view base_url, PortalClientOptions options) {
  init_curl_once();
  auto impl = std::make_shared<PortalClient::Impl>();
  while (!base_url.empty() && base_url.back() == '/')
    base_url.remove_suffix(1);
  impl->base = std::string(base_url);
  // An explicit proxy choice wins; otherwise the choice is read from the process environment.
  impl->proxy = options.proxy ? *options.proxy : choose_proxy(process_env);
  impl->no_proxy = join_bypass(impl->proxy.bypass);
  // The options are moved only after `options.proxy` has been read above; moving them first would
  // leave nothing to read.
  impl->options = std::move(options);
  return PortalClient(std::move(impl));
}

Result<std::string> portal_body_text(const Json& body) {
  try {
    // Any exception from serialising becomes an InvalidInput error instead of escaping.
    return body.dump(2);
  } catch (const std::exception&) {
    return fail(Error("the request body is not UTF-8", ErrorKind::InvalidInput));
  }
}

Result<PortalAnswer> portal_post(const PortalClient& client, std::string_view path,
                                 const Json& body) {
  return post(client, path, nullptr, body);
}

Result<PortalAnswer> portal_post(const PortalClient& client, std::string_view path,
                                 const Json& body, std::size_t max_body) {
  return post(client, path, nullptr, body, max_body);
}

Result<PortalAnswer> portal_post_authed(const PortalClient& client, std::string_view path,
                                        const SecretString& token, const Json& body) {
  return post(client, path, &token, body);
}

Result<PortalAnswer> portal_get(const PortalClient& client, std::string_view path) {
  Request request;
  request.method = Method::Get;
  request.path = path;
  return perform(client.impl(), request);
}

Result<PortalAnswer> portal_get(const PortalClient& client, std::string_view path,
                                const SecretString& token) {
  Request request;
  request.method = Method::Get;
  request.path = path;
  request.token = &token;
  return perform(client.impl(), request);
}

// The pointer points into `answer` and is valid only while the answer lives.
Result<const Json*> answer_json(const PortalAnswer& answer) {
  if (answer.body_error) {
    return fail(Error("the answer is not JSON: " + *answer.body_error, ErrorKind::InvalidData));
  }
  return &answer.body;
}

// A code is returned only for an object whose "error" member is a string; any other body gives
// none.
std::optional<std::string> portal_error_code(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("error");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> portal_error_code(const PortalAnswer& answer) {
  return portal_error_code(answer.body);
}

// {"error":"bad_code","message":"Wrong code"} gives "Wrong code (bad_code)"; empty strings count
// as absent; with neither present, a 403 gives "HTTP 403".
std::string portal_error_text(const PortalAnswer& answer) {
  std::optional<std::string> code = portal_error_code(answer.body);
  if (code && code->empty()) code.reset();
  std::optional<std::string> message;
  if (answer.body.is_object()) {
    auto it = answer.body.find("message");
    if (it != answer.body.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      message = it->get<std::string>();
    }
  }
  if (message && code) return *message + " (" + *code + ")";
  if (code) return *code;
  if (message) return *message;
  return "HTTP " + std::to_string(answer.status);
}

HostFacts host_facts() {
  return host_facts(platform::computer_name());
}

HostFacts host_facts(const std::optional<std::string>& computer_name) {
  HostFacts facts;
  // An unknown computer name becomes "unknown".
  facts.hostname = computer_name.value_or("unknown");
  facts.os = std::string(kAgentOs);
  facts.version = std::string(kAgentVersion);
  return facts;
}

}  // namespace wendrel
