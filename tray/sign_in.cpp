/*
 * Runs the browser sign-in on a worker thread. oauth_sign_in makes fresh PKCE values, binds a
 * loopback listener and opens the portal's start URL. It then polls the listener until a callback
 * with the matching state arrives, the time runs out, or an answer on the job's channel cancels
 * the wait. Each connection is read only up to the end of its request head and gets either a
 * redirect or a refusal; after a valid callback, one follow-up request gets the result page. The
 * code and verifier then build the link request, which run_conversation carries on the same
 * thread.
 */
#include "tray/sign_in.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include "platform/loopback_listener.hpp"
#include "platform/open_url.hpp"
#include "support/base64url.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "support/text.hpp"
#include "tray/page/texts.hpp"
#include "tray/pipe_client.hpp"
#include "tray/service_answers.hpp"

namespace wendrel::tray {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Must match the path in the callback URL, since callback_code refuses every other path.
constexpr std::string_view kCallbackPath = "/wendrel";
// The size is checked before each 1024-byte read, so the buffer can reach 9216 bytes before it is
// last searched for the end of the head.
constexpr std::size_t kMaxRequestHead = 8192;
// Pause between non-blocking accept attempts. With the default 180 s wait that is at most about
// 7200 tries, and a cancel is noticed within about this long.
constexpr std::chrono::milliseconds kAcceptPoll = 25ms;
// No single read waits longer than this, so the read loop checks its deadline at least every 250
// ms even when the peer sends nothing.
constexpr std::chrono::milliseconds kReadSlice = 250ms;

using platform::LoopbackListener;
using platform::TcpConnection;

// Empty tags that let the variants below say why a wait ended.
struct Timeout {};
struct Cancelled {};
using Accepted = std::variant<TcpConnection, Timeout, Cancelled, Error>;

// Waits for a connection until `deadline`, checking `cancelled` before every try.
Accepted accept_until(const LoopbackListener& listener, Clock::time_point deadline,
                      const std::function<bool()>& cancelled) {
  for (;;) {
    // The cancel check comes before each try, so a cancel wins even over a connection that is
    // already waiting.
    if (cancelled && cancelled()) return Cancelled{};
    auto accepted = listener.try_accept();
    // A listener error ends the wait at once; an empty optional from try_accept means that no
    // connection is pending yet.
    if (!accepted) return std::move(accepted).error();
    if (*accepted) return std::move(**accepted);
    // The deadline is tested only after an empty try, so a connection that is already pending is
    // still taken after the deadline.
    if (Clock::now() >= deadline) return Timeout{};
    std::this_thread::sleep_for(kAcceptPoll);
  }
}

// -1 marks a non-hex character, which makes percent_decode keep a malformed escape as literal
// text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" as a space, "%XX" as its byte, any other "%" as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // Example: "%2F" gives 2*16+15 = 47, the byte '/'. The test i + 2 < size needs both digits
      // to lie inside the text.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      // Skips the two digits; the loop's ++i then steps past the last of them.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The bytes as UTF-8, each sequence that does not read replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t c = 0;
    std::size_t length = 0;
    // On success decode_utf8 sets length to the sequence's byte count. On failure only one byte is
    // replaced and decoding resumes at the next byte, so a bad three-byte run can give up to three
    // replacement characters.
    if (decode_utf8(bytes, i, c, length)) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      i += 1;
    }
  }
  return out;
}

// The text's white-space-separated words.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::optional<std::size_t> word_start;
  while (i < text.size()) {
    char32_t c = 0;
    // Starts at 1 so that a byte that does not decode moves on by one byte and counts as part of a
    // word.
    std::size_t length = 1;
    const bool space = decode_utf8(text, i, c, length) && is_white_space(c);
    if (space && word_start) {
      out.push_back(text.substr(*word_start, i - *word_start));
      word_start.reset();
    } else if (!space && !word_start) {
      word_start = i;
    }
    i += length;
  }
  // A word that runs to the end of the text has no closing space to end it.
  if (word_start) out.push_back(text.substr(*word_start));
  return out;
}

// head must already end in "\r\n" after its last header line; Content-Length counts the body's
// bytes.
std::string http_reply(std::string_view head, std::string_view body) {
  return std::string(head) + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

struct Callback {
  SecretString code;
};

// Serves the listener's connections until a valid callback, the deadline or a cancel.
std::variant<Callback, Timeout, Cancelled, Error> wait_for_callback(
    const LoopbackListener& listener, const Pkce& pkce, const SignInJob& job,
    const SignInSettings& settings) {
  // Built once, because every invalid connection gets the same refusal.
  const std::string refusal = refusal_reply(job.language);
  // One deadline for the whole wait, so invalid connections never extend it.
  const auto deadline = Clock::now() + settings.callback_wait;
  // Any answer received on the job's channel counts as a cancel.
  const std::function<bool()> cancelled = [&] { return job.answers.try_receive().has_value(); };
  for (;;) {
    Accepted accepted = accept_until(listener, deadline, cancelled);
    if (std::holds_alternative<Timeout>(accepted)) return Timeout{};
    if (std::holds_alternative<Cancelled>(accepted)) return Cancelled{};
    if (auto* error = std::get_if<Error>(&accepted)) return std::move(*error);
    std::optional<std::string> code;
    {
      // The connection's lifetime ends with this block, after its single reply and before the next
      // accept or the follow-up wait.
      const TcpConnection connection = std::move(std::get<TcpConnection>(accepted));
      // A failed read or a request that is not GET leaves code empty, so that connection gets the
      // refusal.
      const auto target = read_callback_request(connection, settings.request_wait);
      if (target) code = callback_code(*target, pkce.state);
      connection.write_quietly(code ? kRedirectReply : std::string_view(refusal));
    }
    // An invalid request does not end the wait; the loop accepts the next connection against the
    // same deadline.
    if (!code) continue;
    SecretString secret(std::move(*code));
    wipe_memory(code->data(), code->capacity());
    // The browser follows the redirect to the result page; it gets a short while to ask.
    Accepted follow_up = accept_until(listener, Clock::now() + settings.follow_up_wait, {});
    if (auto* page = std::get_if<TcpConnection>(&follow_up)) {
      (void)read_callback_request(*page, settings.request_wait);
      page->write_quietly(result_page_reply(job.language));
    }
    return Callback{std::move(secret)};
  }
}

}  // namespace

SignInSettings default_sign_in_settings() {
  SignInSettings settings;
  // Only open_browser is set; the time limits keep their member defaults.
  settings.open_browser = [](const std::string& url) { return platform::open_url(url); };
  return settings;
}

Pkce make_pkce() {
  // One buffer serves twice: first for the verifier's bytes, wiped once they are encoded, then for
  // the state's bytes.
  std::array<std::uint8_t, 32> bytes{};
  random_bytes(bytes);
  SecretString verifier(encode_base64url(bytes));
  wipe_memory(bytes.data(), bytes.size());
  std::string challenge = pkce_challenge(verifier.expose());
  random_bytes(bytes);
  std::string state = to_hex(bytes);
  return Pkce{std::move(verifier), std::move(challenge), std::move(state)};
}

std::string pkce_challenge(std::string_view verifier) {
  const auto digest =
      sha256(std::span(reinterpret_cast<const std::uint8_t*>(verifier.data()), verifier.size()));
  return encode_base64url(digest);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // The cast to unsigned char keeps bytes above 127 non-negative for the shift and mask into
    // kHex: a space gives "%20", byte 0xE9 gives "%E9".
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

std::string start_url(std::string_view portal_base, std::string_view provider,
                      std::string_view callback, std::string_view state,
                      std::string_view challenge) {
  // Strips every trailing slash, so a base ending in "//" loses both slashes.
  while (!portal_base.empty() && portal_base.back() == '/')
    portal_base.remove_suffix(1);
  // Only the callback, state and challenge are percent-encoded; the provider goes in as given.
  return std::string(portal_base) + "/desktop/" + std::string(provider) +
         "/start?callback=" + percent_encode(callback) + "&state=" + percent_encode(state) +
         "&challenge=" + percent_encode(challenge);
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  // Walks the parameters in order, splitting on '&' and then on the first '='; a part without '='
  // has an empty value.
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    const std::size_t equals = part.find('=');
    const std::string_view raw_name = part.substr(0, equals);
    const std::string_view raw_value =
        equals == std::string_view::npos ? std::string_view() : part.substr(equals + 1);
    // Names are compared after decoding, so "st%61te" matches "state".
    if (percent_decode(raw_name) == name) {
      std::string value = percent_decode(raw_value);
      // A match whose value is not valid UTF-8 is skipped and the search goes on, so a later
      // duplicate can still be returned.
      if (is_utf8(value)) return value;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::string escape_html(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A complete 200 response holding the language's "oauth.done" text, escaped, inside a fixed page.
std::string result_page_reply(int language) {
  const std::string body =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Wendrel</title><style>body{font:"
      "15px \"Segoe UI\",system-ui,sans-serif;background:#f5f7fb;color:#172033;display:flex;"
      "align-items:center;justify-content:center;height:100vh;margin:0}p{background:#fff;border:"
      "1px solid #d8e0ec;padding:28px 32px;max-width:360px}</style></head><body><p>" +
      escape_html(page::page_text(language, "oauth.done")) + "</p></body></html>";
  return http_reply(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n",
      body);
}

// The 400 reply sent to each connection that is not a valid callback.
std::string refusal_reply(int language) {
  const std::string body = "<!doctype html><meta charset=\"utf-8\"><p>" +
                           escape_html(page::page_text(language, "oauth.invalid")) + "</p>";
  return http_reply("HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\n", body);
}

std::optional<std::string> read_callback_request(const platform::TcpConnection& connection,
                                                 std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string buffer;
  for (;;) {
    // Either a CRLF or a bare LF blank line ends the head. Only the head is read, because the
    // target is on the first line.
    if (buffer.find("\r\n\r\n") != std::string::npos || buffer.find("\n\n") != std::string::npos) {
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline || buffer.size() > kMaxRequestHead) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    char chunk[1024];
    // Each read waits for the smaller of the time left and kReadSlice: with the default 1500 ms
    // limit the first read waits 250 ms.
    auto got = connection.read_some(chunk, sizeof chunk, std::min(left, kReadSlice));
    if (!got) {
      // A timed-out slice only loops back to check the deadline; any other error gives up.
      if (got.error().kind() == ErrorKind::TimedOut) continue;
      return std::nullopt;
    }
    // The peer closing its end stops the reading, and whatever head arrived is still parsed.
    if (*got == 0) break;
    buffer.append(chunk, *got);
  }
  return request_target(buffer);
}

std::optional<std::string> request_target(std::string_view head) {
  const std::string text = lossy_utf8(head);
  // Only the first line matters; without a newline, the whole text is that line.
  std::string_view first_line = std::string_view(text).substr(0, text.find('\n'));
  if (!first_line.empty() && first_line.back() == '\r') first_line.remove_suffix(1);
  const auto parts = words(first_line);
  // Example: "GET /wendrel?code=a&state=b HTTP/1.1" gives "/wendrel?code=a&state=b"; a POST line,
  // or a line of one word, gives none.
  if (parts.size() < 2 || parts[0] != "GET") return std::nullopt;
  return std::string(parts[1]);
}

std::optional<std::string> callback_code(std::string_view target, std::string_view state) {
  const std::size_t question = target.find('?');
  // The path is compared exactly, so "/wendrel/" and "/Wendrel" are refused.
  const std::string_view path = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  const auto sent_state = query_param(query, "state");
  auto code = query_param(query, "code");
  if (path != kCallbackPath || !sent_state || *sent_state != state || !code || code->empty()) {
    return std::nullopt;
  }
  return code;
}

void oauth_sign_in(SignInJob job, WorkerSystem system, SignInSettings settings) {
  // events stays valid for the whole call because job.events keeps the object alive.
  WorkerEvents& events = *job.events;
  // Sends an error page message and then conversation_ended; their return values are ignored.
  const auto end_failed = [&](std::string_view code, std::string_view message) {
    events.page_message(enrol_error_message(job.language, code, message));
    events.conversation_ended();
  };
  Pkce pkce = make_pkce();
  auto listener = LoopbackListener::bind();
  // A failure to bind ends the sign-in before any browser is opened.
  if (!listener) return end_failed("failed", listener.error().display());
  const std::string callback =
      "http://127.0.0.1:" + std::to_string(listener->port()) + std::string(kCallbackPath);
  if (!page::is_sign_in_provider(job.provider_name))
    return end_failed("failed", "unknown provider");
  const std::string url =
      start_url(job.portal_base, job.provider_name, callback, pkce.state, pkce.challenge);
  Json busy{{"type", "enrol"},
            {"phase", "busy"},
            {"message", page::page_text(job.language, "oauth.browser")},
            {"cancellable", true}};
  // If the busy message is not delivered, the sign-in stops here without sending
  // conversation_ended.
  if (!events.page_message(std::move(busy))) return;
  auto opened =
      settings.open_browser ? settings.open_browser(url) : Result<void>(fail(Error("no browser")));
  if (!opened) {
    // A browser failure is reported as a done message with ok false rather than through
    // end_failed.
    events.page_message(Json{
        {"type", "enrol"},
        {"phase", "done"},
        {"ok", false},
        {"message", page_text_args(job.language, "err.browser", opened.error().display(), "")}});
    events.conversation_ended();
    return;
  }
  auto outcome = wait_for_callback(*listener, pkce, job, settings);
  { const LoopbackListener closed = std::move(*listener); }
  if (std::holds_alternative<Timeout>(outcome)) return end_failed("oauth_timeout", "");
  if (std::holds_alternative<Cancelled>(outcome)) return end_failed("cancelled", "");
  if (auto* error = std::get_if<Error>(&outcome)) return end_failed("failed", error->display());
  SecretString line = job.make_request(std::get<Callback>(outcome).code, pkce.verifier);
  // Dropped once used, so the builder and whatever it holds do not live on through the
  // conversation.
  job.make_request = nullptr;
  // The answers move into the conversation, so later answers go to it rather than to the callback
  // wait.
  run_conversation(std::move(line), job.language, job.events, std::move(job.answers),
                   std::move(system));
}

}  // namespace wendrel::tray
