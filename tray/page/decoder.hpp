// The page's messages to the program.
//
// The page posts one JSON object per message through `window.ipc.postMessage`; its member "t"
// names the message and the other members are the message's fields. The decoder accepts
// exactly the shapes below, with exactly their fields and types, and refuses anything else as a
// whole. Passwords are held as secrets, and every text the decoder read is wiped from memory
// when it is released, also when a message is refused half-way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/secret.hpp"

namespace wendrel::page {

// Texts longer than this are dropped before decoding.
inline constexpr std::size_t kMaxPageMessageBytes = 16384;

// Values may nest this deep, the message object counting as the first level.
inline constexpr std::size_t kMaxPageMessageDepth = 127;

enum class FixAction : std::uint8_t { Install, Start, Stop };

struct Ready {};
struct EnrolCode {
  std::string code;
  bool force = false;
};
struct EnrolLogin {
  std::string email;
  SecretString password;
  std::string name;
  std::string mode;  // empty when absent
  std::vector<std::string> networks;
  bool force = false;
};
struct EnrolProvider {
  std::string provider;
  std::string name;
  std::string mode;  // empty when absent
  std::vector<std::string> networks;
  bool force = false;
};
struct Tab {
  std::string tab;
};
struct AnswerSecondFactor {
  std::string code;
};
struct AnswerDatabase {
  std::uint64_t id = 0;  // posted as a text of decimal digits, or as a number
};
struct CancelEnrol {};
struct Fix {
  FixAction action = FixAction::Install;
};
struct SetAutostart {
  bool on = false;
};
struct SetLogging {
  bool on = false;
};
struct OpenPortal {};
struct OpenLogs {};
struct ModalAnswer {
  std::string id;
  bool ok = false;
};
struct Painted {};
struct RemoveLink {
  std::string agent;
};
struct RemoveAdmin {
  std::string agent;
};
struct RemoveLogin {
  std::string agent;
  std::string email;
  SecretString password;
};
struct RemoveProvider {
  std::string agent;
  std::string provider;
};

// One message of the page; the alternatives stand in the order of their tags below.
using Incoming =
    std::variant<Ready, EnrolCode, EnrolLogin, EnrolProvider, Tab, AnswerSecondFactor,
                 AnswerDatabase, CancelEnrol, Fix, SetAutostart, SetLogging, OpenPortal, OpenLogs,
                 ModalAnswer, Painted, RemoveLink, RemoveAdmin, RemoveLogin, RemoveProvider>;

// The tag of each alternative, in the variant's order ("ready", "enrolCode", ...).
std::string_view incoming_tag(std::size_t index);

// Decodes one message text, or nothing when it is not one of the page's messages.
std::optional<Incoming> parse_incoming(std::string_view text);

// What the event loop does with a text the page posted: drops it when it is longer than
// kMaxPageMessageBytes, else decodes it.
std::optional<Incoming> decode_page_text(std::string_view text);

}  // namespace wendrel::page
