/*
 * Tests the builders that turn what the user typed into one JSON line for the service, returned as
 * a SecretString or as an error key. The cases pin down normalisation (trimming, case folding,
 * dropping spaces and dashes), the order in which checks run, and the exact serialised line, whose
 * keys come out in sorted order and end with a newline. gateway_allow_list is also tested on its
 * own, because the login and provider builders report its error. The last test checks that
 * secret_line blanks the secret members of the object it serialises.
 */
#include "tray/page/requests.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace wendrel::page {
namespace {

// A valid agent id is 64 lower-case hex characters. The remove tests derive refused ids from it by
// upper-casing one character, dropping or adding one, or using the non-hex 'g'.
const std::string kAgent(64, 'c');

// Reduces a result to one string, either the line or "refused " plus the error key, so each case
// can compare a single expected text.
std::string text_of(const RequestResult<SecretString>& line) {
  return line ? std::string(line->expose()) : "refused " + std::string(line.error());
}

TEST(GatewayAllowList, ChecksEveryNetwork) {
  struct Case {
    std::string network;
    bool allowed;
  };
  const Case cases[] = {
      {"192.168.1.0/24", true},
      {"172.16.0.0/12", true},
      {"10.0.0.0/8", true},
      {"192.168.1.0/+24", true},
      {"192.168.1.0/024", true},
      {"10.0.0.2/31", true},
      {"192.168.1.5/24", false},    // host bits set
      {"10.0.0.1/32", false},       // prefix 32
      {"10.0.0.0/0", false},        // prefix 0
      {"192.168.1.0", false},       // no "/"
      {"192.168.001.0/24", false},  // leading zero
      {"::1/128", false},           // not IPv4
      {" 10.0.0.0/8", false},       // white space
      {"10.0.0.0/8 ", false},
      {"10.0.0.0/", false},
      {"10.0.0.0/+", false},
      {"10.0.0.0/-8", false},
      {"10.0.0.0/4294967304", false},  // beyond 32 bits
      {"256.0.0.0/8", false},
      {"10.0.0/8", false},
      {"10.0.0.0.0/8", false},
      {"0.0.0.0/1", false},        // overlaps 0.0.0.0/32
      {"128.0.0.0/1", false},      // overlaps 224.0.0.0/4
      {"169.254.10.0/24", false},  // inside 169.254.0.0/16
      {"126.0.0.0/7", false},      // holds 127.0.0.0/8
      {"255.0.0.0/8", false},      // holds 255.255.255.255
      {"254.0.0.0/8", true},
      {"240.0.0.0/4", false},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> networks{c.network};
    auto choice = gateway_allow_list("gateway", networks);
    if (c.allowed) {
      ASSERT_TRUE(choice) << c.network;
      EXPECT_EQ(*choice, (AllowChoice{"gateway", {c.network + ":1-65535/*"}}));
    } else {
      ASSERT_FALSE(choice) << c.network;
      EXPECT_EQ(choice.error(), "err.allow_required");
    }
  }
}

TEST(GatewayAllowList, ModeAndCount) {
  const std::vector<std::string> bad{"not a network"};
  // Only the exact text "gateway" selects gateway mode. "Gateway", "GATEWAY", "" and "self" all
  // give ("self", no entries) and ignore the networks, even invalid ones.
  for (const std::string_view mode : {"self", "Gateway", "", "GATEWAY"}) {
    auto choice = gateway_allow_list(mode, bad);
    ASSERT_TRUE(choice) << mode;
    EXPECT_EQ(*choice, (AllowChoice{"self", {}}));
  }
  // Gateway mode with an empty network list is refused.
  EXPECT_FALSE(gateway_allow_list("gateway", {}));
  std::vector<std::string> many;
  for (int i = 0; i < 64; ++i)
    many.push_back("10." + std::to_string(i) + ".0.0/16");
  auto sixty_four = gateway_allow_list("gateway", many);
  ASSERT_TRUE(sixty_four);
  EXPECT_EQ(sixty_four->entries.size(), 64u);
  EXPECT_EQ(sixty_four->entries.back(), "10.63.0.0/16:1-65535/*");
  many.push_back("10.64.0.0/16");
  EXPECT_FALSE(gateway_allow_list("gateway", many));
}

TEST(EnrolCodeRequest, NormalisesTheCode) {
  struct Case {
    std::string typed, line;
  };
  const std::string good = "abcde-fghij-klmno-pqrst-uvwxy-z";
  // Spaces, tabs and dashes (including U+2010 and U+2013) are dropped and the rest is lower-cased.
  // Exactly 26 characters must remain, written back in groups of five joined by "-". For example,
  // "abcdefghijklmnopqrstuvwxyz" becomes "abcde-fghij-klmno-pqrst-uvwxy-z". Inputs of 25 or 27
  // characters, and characters such as "8", "1", "_" or "é", are refused with "link.code.bad".
  const Case cases[] = {
      {"abcdefghijklmnopqrstuvwxyz", R"({"code":")" + good +
                                         R"(","force":false,"method":"code","v":1})"
                                         "\n"},
      {" ABCDE-FGHIJ klmno\tPQRST\u2010uvwxy\u2013Z ",
       R"({"code":")" + good +
           R"(","force":false,"method":"code","v":1})"
           "\n"},
      {"\u212Aaaaa 22222 33333 44444 55555 7",  // the Kelvin sign lower-cases to "k"
       R"({"code":"kaaaa-22222-33333-44444-55555-7","force":false,"method":"code","v":1})"
       "\n"},
      {"abcdefghijklmnopqrstuvwxy", "refused link.code.bad"},    // 25
      {"abcdefghijklmnopqrstuvwxyza", "refused link.code.bad"},  // 27
      {"abcdefghijklmnopqrstuvwxy8", "refused link.code.bad"},   // "8"
      {"abcdefghijklmnopqrstuvwxy1", "refused link.code.bad"},
      {"abcdefghijklmnopqrstuvwxy_", "refused link.code.bad"},
      {"abcdefghijklmnopqrstuvwxy\u00e9", "refused link.code.bad"},
      {"", "refused link.code.bad"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_of(enrol_code_request(c.typed, false)), c.line) << c.typed;
  // The force flag passes straight into the line's "force" member.
  EXPECT_EQ(text_of(enrol_code_request(good, true)), R"({"code":")" + good +
                                                         R"(","force":true,"method":"code","v":1})"
                                                         "\n");
}

TEST(EnrolLoginRequest, ChecksInOrderAndWritesTheLine) {
  const SecretString password("pa\"ss word");
  const SecretString blank(" ");
  const SecretString none;
  const std::vector<std::string> no_networks;
  const std::vector<std::string> lan{"192.168.1.0/24", "10.0.0.0/+8"};
  const std::vector<std::string> bad_lan{"192.168.1.5/24"};
  struct Case {
    std::string email;
    const SecretString* password;
    std::string name, mode;
    const std::vector<std::string>* networks;
    std::string line;
  };
  // Email and name are trimmed, and a blank name is left out of the line. The password is kept as
  // typed, so a single space passes and only an empty one is refused. An email needs an "@" and at
  // most 320 bytes: 309 "a" plus "@example.com" is 321 bytes and is refused. "Gateway" with a bad
  // network falls back to self with no "allow" member. With gateway mode and bad networks, the
  // allow error wins over the bad email and empty password.
  const Case cases[] = {
      {" ann@example.com\n", &password, "  Box  ", "self", &no_networks,
       R"({"email":"ann@example.com","force":false,"method":"login","mode":"self","name":"Box","password":"pa\"ss word","v":1})"
       "\n"},
      {"ann@example.com", &blank, " \t ", "gateway", &lan,
       R"({"allow":["192.168.1.0/24:1-65535/*","10.0.0.0/+8:1-65535/*"],"email":"ann@example.com","force":false,"method":"login","mode":"gateway","password":" ","v":1})"
       "\n"},
      {"ann@example.com", &password, "", "Gateway", &bad_lan,
       R"({"email":"ann@example.com","force":false,"method":"login","mode":"self","password":"pa\"ss word","v":1})"
       "\n"},
      // The gateway check runs first.
      {"no at sign", &none, "", "gateway", &bad_lan, "refused err.allow_required"},
      {"no at sign", &password, "", "self", &no_networks, "refused err.invalid_credentials"},
      {"   ", &password, "", "self", &no_networks, "refused err.invalid_credentials"},
      {"ann@example.com", &none, "", "self", &no_networks, "refused err.invalid_credentials"},
      {std::string(309, 'a') + "@example.com", &password, "", "self", &no_networks,
       "refused err.invalid_credentials"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        text_of(enrol_login_request(c.email, *c.password, c.name, c.mode, *c.networks, false)),
        c.line)
        << c.email;
  }
  // 320 bytes pass.
  const std::string longest = std::string(308, 'a') + "@example.co";
  ASSERT_EQ(longest.size() + 1, 320u);
  // The 320-byte email passes. The case above shows 321 bytes is refused, and an empty mode
  // behaves as self.
  EXPECT_TRUE(enrol_login_request(longest + "m", password, "", "", no_networks, true));
}

TEST(EnrolLoginRequest, CutsTheNameToOneHundredCharacters) {
  const SecretString password("secret");
  std::string name;
  for (int i = 0; i < 150; ++i)
    name += "\u00e9";  // two bytes each
  // The name is cut by characters, not bytes: 150 "é" are 300 bytes, and the kept 100 characters
  // are the first 200 bytes, so no two-byte character is split.
  auto line = enrol_login_request("a@b", password, name, "", {}, false);
  ASSERT_TRUE(line);
  const Json value = Json::parse(line->expose());
  EXPECT_EQ(value["name"], name.substr(0, 200));
}

// The agent id is checked first and must satisfy is_window_agent_id; otherwise both builders
// answer "err.not_found" even when the email and password are also bad. For remove_login_request
// the email is trimmed and must contain "@", so "ab" fails, and the password must not be empty.
TEST(RemoveRequests, CheckTheAgentAndTheAccount) {
  const SecretString password("hunter2");
  const SecretString none;
  EXPECT_EQ(text_of(remove_link_request(kAgent)), R"({"agent_id":")" + kAgent +
                                                      R"(","method":"remove","v":1})"
                                                      "\n");
  std::string upper = kAgent;
  upper[0] = 'C';
  for (const std::string& agent : {upper, kAgent.substr(1), kAgent + "0", std::string(64, 'g')}) {
    EXPECT_EQ(text_of(remove_link_request(agent)), "refused err.not_found") << agent;
    EXPECT_EQ(text_of(remove_login_request(agent, "no at sign", none)), "refused err.not_found");
  }
  EXPECT_EQ(text_of(remove_login_request(kAgent, " a@b ", password)),
            R"({"agent_id":")" + kAgent +
                R"(","email":"a@b","method":"remove","password":"hunter2","v":1})"
                "\n");
  EXPECT_EQ(text_of(remove_login_request(kAgent, "a@b", none)), "refused err.invalid_credentials");
  EXPECT_EQ(text_of(remove_login_request(kAgent, "ab", password)),
            "refused err.invalid_credentials");
  EXPECT_TRUE(is_window_agent_id(kAgent));
  EXPECT_FALSE(is_window_agent_id(upper));
}

TEST(SignInRequests, BuildersHoldTheirStateAndTakeCodeAndVerifier) {
  const SecretString code(" 4/0Ab-code ");
  const SecretString verifier(std::string(43, 'v'));
  const std::vector<std::string> lan{"192.168.1.0/24"};
  // provider_enrol_request checks name, mode and networks up front and returns a callable that
  // keeps them. That callable later takes the code and verifier. The name is trimmed, but the code
  // is written exactly as given, spaces included.
  auto enrol = provider_enrol_request("  Office  ", "gateway", lan, true);
  ASSERT_TRUE(enrol);
  EXPECT_EQ(
      std::string((*enrol)(code, verifier).expose()),
      R"({"allow":["192.168.1.0/24:1-65535/*"],"code":" 4/0Ab-code ","force":true,"method":"provider","mode":"gateway","name":"Office","v":1,"verifier":")" +
          std::string(43, 'v') + "\"}\n");
  // Gateway mode with no networks is refused before any builder exists.
  auto bad = provider_enrol_request("", "gateway", {}, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "err.allow_required");
  // remove_request likewise returns a callable holding the agent id, waiting for a code and
  // verifier.
  auto remove = remove_request(kAgent);
  EXPECT_EQ(std::string(remove(code, verifier).expose()),
            R"({"agent_id":")" + kAgent +
                R"(","code":" 4/0Ab-code ","method":"remove","v":1,"verifier":")" +
                std::string(43, 'v') + "\"}\n");
  // Provider names match only in exact lower case.
  for (const std::string_view provider : {"google", "microsoft", "github", "apple"}) {
    EXPECT_TRUE(is_sign_in_provider(provider));
  }
  for (const std::string_view provider : {"Google", "facebook", ""}) {
    EXPECT_FALSE(is_sign_in_provider(provider));
  }
}

TEST(AnswerLines, HaveTheirSingleMember) {
  // The code is trimmed of the no-break space U+00A0 and the newline as well as ASCII spaces. The
  // database id keeps its full 64-bit range as a JSON number.
  EXPECT_EQ(second_factor_answer("\u00a0 123456 \n").expose(), "{\"code\":\"123456\"}\n");
  EXPECT_EQ(database_answer(18446744073709551615u).expose(),
            "{\"database_id\":18446744073709551615}\n");
  EXPECT_EQ(cancel_answer().expose(), "{\"cancel\":true}\n");
}

TEST(SecretLine, WipesTheSecretMembersInsideTheObject) {
  const std::string password(200, 'p');
  Json object{{"method", "login"}, {"v", 1}};
  object["password"] = password;
  object["email"] = "a@b";
  // The string's buffer and size are taken before the call, so the zero check afterwards reads the
  // very bytes the object's member held.
  const auto& held = object["password"].get_ref<const std::string&>();
  const char* bytes = held.data();
  const std::size_t size = held.size();
  // secret_line serialises the object first, then overwrites each listed member with zeros and
  // leaves it empty. Members not listed, such as "email", are left as they were.
  const SecretString line = secret_line(object, {"password"});
  EXPECT_EQ(line.expose(), R"({"email":"a@b","method":"login","password":")" + password +
                               R"(","v":1})"
                               "\n");
  // The object's copy is zeros and empty before the object is released.
  EXPECT_TRUE(std::all_of(bytes, bytes + size, [](char c) { return c == '\0'; }));
  EXPECT_EQ(object["password"], "");
  EXPECT_EQ(object["email"], "a@b");
}

}  // namespace
}  // namespace wendrel::page
