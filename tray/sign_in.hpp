// The browser sign-in: the authorisation-code flow with PKCE (S256) through the person's browser
// and a listener on 127.0.0.1. The portal's start page for the identity provider sends the
// browser back to the listener with the provider's code; the listener answers it, and the code
// with its verifier goes to the service in a link request, in a conversation on the same thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/loopback_listener.hpp"
#include "support/result.hpp"
#include "support/secret.hpp"
#include "tray/answer_channel.hpp"
#include "tray/page/requests.hpp"
#include "tray/worker_events.hpp"
#include "tray/worker_system.hpp"

namespace wendrel::tray {

// What the event loop gives the sign-in worker.
struct SignInJob {
  std::shared_ptr<WorkerEvents> events;
  AnswerReceiver answers;
  std::string portal_base;
  std::string provider_name;
  page::SignInRequestBuilder make_request;
  int language = 0;
};

// The sign-in's time limits and the browser. The program keeps the defaults.
struct SignInSettings {
  // The whole wait for the browser's callback.
  std::chrono::milliseconds callback_wait = std::chrono::seconds(180);
  // The wait for the browser's request of the result page after the redirect.
  std::chrono::milliseconds follow_up_wait = std::chrono::seconds(3);
  // The time a connection has to send its request.
  std::chrono::milliseconds request_wait = std::chrono::milliseconds(1500);
  // Opens the start page with the system's handler for URLs.
  std::function<Result<void>(const std::string& url)> open_browser;
};

SignInSettings default_sign_in_settings();

// The values of one sign-in: the verifier (32 random bytes, base64url without padding: 43
// characters), its S256 challenge, and the state (32 random bytes as 64 hexadecimal digits).
struct Pkce {
  SecretString verifier;
  std::string challenge;
  std::string state;
};
Pkce make_pkce();
// base64url of SHA-256 of the verifier's text.
std::string pkce_challenge(std::string_view verifier);

// Keeps ASCII letters, digits, "-", ".", "_" and "~"; every other byte becomes "%XX".
std::string percent_encode(std::string_view text);

// "{portal without trailing "/"}/desktop/{provider}/start?callback=…&state=…&challenge=…".
std::string start_url(std::string_view portal_base, std::string_view provider,
                      std::string_view callback, std::string_view state,
                      std::string_view challenge);

// The decoded value of the first parameter `name` of `query` whose value decodes to UTF-8.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// "&", "<" and ">" as entities.
std::string escape_html(std::string_view text);

// The listener's fixed replies.
inline constexpr std::string_view kRedirectReply =
    "HTTP/1.1 303 See Other\r\nLocation: /done\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
std::string result_page_reply(int language);
std::string refusal_reply(int language);

// The target of a GET request from the bytes of its head (taken as UTF-8, what does not read
// replaced): the second word of its first line when the first is "GET"; else none.
std::optional<std::string> request_target(std::string_view head);

// The authorisation code of a valid callback: the path exactly "/wendrel", the query's "state"
// equal to `state` and its "code" not empty. None for anything else.
std::optional<std::string> callback_code(std::string_view target, std::string_view state);

// Reads a request from a connected socket for at most `limit`: the target of a GET request, or
// none (another method, a request without an end of its head within 8192 bytes or in time, a
// read error).
std::optional<std::string> read_callback_request(const platform::TcpConnection& connection,
                                                 std::chrono::milliseconds limit);

// Signs in and, with a code, runs the conversation of the request that `make_request` builds.
// Every outcome reaches the page as page messages; `conversation_ended` is the last event.
void oauth_sign_in(SignInJob job, WorkerSystem system, SignInSettings settings);

}  // namespace wendrel::tray
