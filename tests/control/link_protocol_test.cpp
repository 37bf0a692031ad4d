// The link pipe's lines: request lines in, checked requests or refusals out; final lines and
// failure lines; the window's questions and answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/enroll_error.hpp"
#include "control/link_reply.hpp"
#include "control/link_request.hpp"
#include "control/window_prompt.hpp"

namespace wendrel {
namespace {

// An agent id of 64 lowercase characters, the form the remove cases accept; the same length in
// capitals is refused as agent_id.
const std::string kAgent(64, 'a');
// A verifier of 43 characters, which the provider and remove cases accept; 42 or 129 characters,
// or 42 followed by a '+', are refused as verifier.
const std::string kVerifier(43, 'a');

// A connection over fixed input bytes, handed out in reads of at most `chunk` bytes, whose
// writes are collected.
struct MemoryConnection {
  // Reads default to 8192 bytes each, so a short input arrives in one read unless a smaller
  // read_size splits it.
  explicit MemoryConnection(std::string in = {}, std::size_t read_size = 8192)
      : input(std::move(in)), chunk(read_size) {}
  std::string input;
  std::size_t chunk;
  // Offset of the next unread byte of input; it only grows, and once it reaches input.size() every
  // read returns 0, which the line reader takes as the end.
  std::size_t at = 0;
  std::string written;
  // When set, every later write fails with "Broken pipe" and appends nothing, including writes
  // through a connection handed out before the flag was set.
  bool write_fails = false;

  // Both lambdas capture this, so this object must outlive the returned connection; reads consume
  // input and writes append to written.
  WindowConnection connection() {
    return WindowConnection(
        [this](std::span<char> into) -> Result<std::size_t> {
          // Each read takes the smallest of the caller's buffer, chunk and the bytes left: with
          // input "a\nlast" and chunk 3 the reads give "a\nl", "ast", then 0.
          const std::size_t n = std::min({into.size(), chunk, input.size() - at});
          std::copy_n(input.data() + at, n, into.data());
          at += n;
          return n;
        },
        [this](std::string_view bytes) -> Result<void> {
          if (write_fails) return fail(Error("Broken pipe"));
          written.append(bytes);
          return {};
        });
  }
};

// What a request line reads as, in a few words.
std::string outcome(std::string_view line) {
  // A refusal prints its text after "refused: ", any other failure prints its display after
  // "error: ", and an accepted request prints the fields that Describe picks out.
  auto request = link_request_from_line(line);
  if (!request) {
    // An error that request_error_of does not recognise as a request refusal leaves this empty and
    // falls to the "error: " branch.
    auto refused = request_error_of(request.error());
    return refused ? "refused: " + refused->text() : "error: " + request.error().display();
  }
  struct Describe {
    // Brackets show whether surrounding blanks survived: a code of "  abc  " reads as [abc].
    std::string operator()(const CodeRequest& r) const { return "code [" + r.code + "]"; }
    std::string operator()(const LoginRequest& r) const {
      std::string allow;
      for (const auto& a : r.allow)
        allow += "[" + a + "]";
      // Missing optional fields print as "-". The password sits between brackets, so a one-blank
      // password reads as [ ] while the email around it comes out trimmed.
      return "login " + r.email + " name=" + r.name.value_or("-") +
             " mode=" + r.mode.value_or("-") + " password=[" + std::string(r.password.expose()) +
             "] allow=" + allow +
             " db=" + (r.database_id ? std::to_string(*r.database_id) : std::string("-"));
    }
    std::string operator()(const ProviderRequest& r) const {
      // The provider code prints untrimmed, which the 510-byte case padded with blanks relies on.
      return "provider code=[" + std::string(r.code.expose()) + "] mode=" + r.mode.value_or("-");
    }
    std::string operator()(const ListRequest&) const { return "list"; }
    std::string operator()(const LoggingRequest& r) const {
      return std::string("logging ") + (r.on ? "on" : "off");
    }
    // The alternative held by authority tells which sign-in came with the remove: admin, login, or
    // anything else reported as provider.
    std::string operator()(const RemoveRequest& r) const {
      if (std::holds_alternative<RemoveByAdmin>(r.authority)) return "remove admin";
      if (std::holds_alternative<RemoveByLogin>(r.authority)) return "remove login";
      return "remove provider";
    }
  };
  // Each request type has its own overload, so a request type with no overload here fails to
  // compile.
  return std::visit(Describe{}, *request);
}

TEST(LinkRequest, LinesAndWhatTheyReadAs) {
  // Expected for any line that is not one JSON object of the accepted shape: unknown or repeated
  // keys, a null force, a fractional or negative v, trailing bytes, or a NUL byte.
  const std::string bad = "refused: the enrolment request is not valid JSON of the expected shape";
  // A refusal for a missing or unusable field names the field after this prefix; otherwise it
  // states what the method must not carry.
  const std::string incomplete = "refused: the enrolment request is incomplete: ";
  // 508 bytes between two blanks make 510, which is accepted with its blanks kept, while 513 bytes
  // are refused as code.
  const std::string code510 = " " + std::string(508, 'c') + " ";
  // A single trailing newline is accepted. A null name is ignored while a null force is refused.
  // An overlong name reads as absent. Blank allow entries are dropped in self mode but refused in
  // gateway mode.
  const struct {
    std::string line;
    std::string expected;
  } cases[] = {
      {R"({"v":1,"method":"list"})", "list"},
      {R"({"v":1,"method":"list"})"
       "\n",
       "list"},
      {R"({"v":2,"method":"list"})",
       "refused: the enrolment request has version 2; this agent reads version 1"},
      {R"({"v":1,"method":"list","extra":1})", bad},
      {R"({"v":1})", bad},
      {R"({"method":"list"})", bad},
      {R"({"v":1,"method":"list","force":null})", bad},
      {R"({"v":1,"method":"list","name":null})", "list"},
      {R"({"v":1,"method":"list","v":1})", bad},
      {R"({"v":1.5,"method":"list"})", bad},
      {R"({"v":-1,"method":"list"})", bad},
      {R"({"v":1,"method":"list"} x)", bad},
      {std::string(R"({"v":1,"method":"list"})") + '\0' + "garbage", bad},
      {std::string(R"({"v":1,"method":"list"})") + '\0', bad},
      {R"([1,"list"])", bad},
      {R"({"v":1,"method":"list","database_id":-3})", bad},
      {R"({"v":1,"method":"list","allow":[1]})", bad},
      {R"({"v":1,"method":"list","name":"n","mode":"gateway","allow":["10.0.0.0/8:22/tcp"]})",
       "list"},
      {R"({"v":1,"method":"list","code":"x"})", incomplete + "a list request carries nothing else"},
      {R"({"v":1,"method":"fly"})", incomplete + "method"},
      {R"({"v":1,"method":"code","code":"  abc  ","force":true})", "code [abc]"},
      {R"({"v":1,"method":"code","code":"   "})", incomplete + "code"},
      {R"({"v":1,"method":"code"})", incomplete + "code"},
      {R"({"v":1,"method":"code","code":"x","email":"a@b"})",
       incomplete + "a code request carries no account"},
      {R"({"v":1,"method":"login","email":" a@b ","password":" "})",
       "login a@b name=- mode=- password=[ ] allow= db=-"},
      {R"({"v":1,"method":"login","email":"a@b"})", incomplete + "password"},
      {R"({"v":1,"method":"login","email":"a@b","password":")" + std::string(1025, 'p') + "\"}",
       incomplete + "password"},
      {R"({"v":1,"method":"login","password":"p"})", incomplete + "email"},
      {R"({"v":1,"method":"login","email":"a@b","password":"p","mode":"GATEWAY"})",
       incomplete + "mode"},
      {R"({"v":1,"method":"login","email":"a@b","password":"p","mode":" gateway ",)"
       R"("allow":[" 10.0.0.0/8:22/tcp "],"database_id":7})",
       "login a@b name=- mode=gateway password=[p] allow=[10.0.0.0/8:22/tcp] db=7"},
      {R"({"v":1,"method":"login","email":"a@b","password":"p","mode":"gatewaygatewaygat",)"
       R"("allow":["10.0.0.0/8:22/tcp"]})",
       incomplete + "allow"},
      {R"({"v":1,"method":"login","email":"a@b","password":"p","mode":"gateway","allow":[""," "]})",
       incomplete + "allow"},
      {R"({"v":1,"method":"login","email":"a@b","password":"p","mode":"self","allow":[""," "]})",
       "login a@b name=- mode=self password=[p] allow= db=-"},
      {R"({"v":1,"method":"login","email":"a@b","password":"p","mode":"gateway",)"
       R"("allow":["0.0.0.0/0:1-65535/tcp"]})",
       incomplete + "allow"},
      {R"({"v":1,"method":"login","email":"a@b","password":"p","name":")" + std::string(101, 'n') +
           "\"}",
       "login a@b name=- mode=- password=[p] allow= db=-"},
      {R"({"v":1,"method":"provider","code":")" + code510 + R"(","verifier":")" + kVerifier + "\"}",
       "provider code=[" + code510 + "] mode=-"},
      {R"({"v":1,"method":"provider","code":")" + std::string(513, 'c') + R"(","verifier":")" +
           kVerifier + "\"}",
       incomplete + "code"},
      {R"({"v":1,"method":"provider","code":"c","verifier":")" + std::string(42, 'a') + "\"}",
       incomplete + "verifier"},
      {R"({"v":1,"method":"provider","code":"c","verifier":")" + std::string(129, 'a') + "\"}",
       incomplete + "verifier"},
      {R"({"v":1,"method":"provider","code":"c","verifier":")" + std::string(42, 'a') + "+\"}",
       incomplete + "verifier"},
      {R"({"v":1,"method":"provider","code":"c","password":"p","verifier":")" + kVerifier + "\"}",
       incomplete + "a provider request carries no password"},
      {R"({"v":1,"method":"logging","on":true})", "logging on"},
      {R"({"v":1,"method":"logging"})", incomplete + "on"},
      {R"({"v":1,"method":"logging","on":false,"agent_id":"x"})",
       incomplete + "a logging request carries nothing else"},
      {R"({"v":1,"method":"remove","agent_id":")" + kAgent + "\"}", "remove admin"},
      {R"({"v":1,"method":"remove","agent_id":")" + kAgent + R"(","email":"a@b","password":"p"})",
       "remove login"},
      {R"({"v":1,"method":"remove","agent_id":")" + kAgent + R"(","code":"c","verifier":")" +
           kVerifier + "\"}",
       "remove provider"},
      {R"({"v":1,"method":"remove","agent_id":")" + kAgent + R"(","password":"p"})",
       incomplete + "auth"},
      {R"({"v":1,"method":"remove","agent_id":")" + kAgent + R"(","code":"c"})",
       incomplete + "auth"},
      {R"({"v":1,"method":"remove","agent_id":")" + kAgent +
           R"(","email":"a@b","password":"p","code":"c","verifier":")" + kVerifier + "\"}",
       incomplete + "auth"},
      {R"({"v":1,"method":"remove","agent_id":")" + std::string(64, 'A') + "\"}",
       incomplete + "agent_id"},
  };
  for (const auto& c : cases) {
    // Only the first 160 bytes of the line go into a failure message, since some lines hold over
    // 1000 bytes.
    EXPECT_EQ(outcome(c.line), c.expected) << c.line.substr(0, 160);
  }
}

TEST(WindowLine, LengthEndAndEncoding) {
  // A line of exactly kWindowLineLimit bytes is accepted with or without its newline; one byte
  // more is refused, and the message names 16384 bytes.
  const std::string limit(kWindowLineLimit, 'x');
  const struct {
    std::string input;
    // Bytes per read; 3 and 5000 make one line span several reads.
    std::size_t chunk;
    std::vector<std::string> lines;  // then "<end>" or "<error: ...>"
  } cases[] = {
      {"", 8192, {"<end>"}},
      {"a\nb\n", 8192, {"a\n", "b\n", "<end>"}},
      {"a\nlast", 3, {"a\n", "last", "<end>"}},
      {limit + "\n", 8192, {limit + "\n", "<end>"}},
      {limit, 5000, {limit, "<end>"}},
      {limit + "y", 8192, {"<error: the Wendrel window sent a line longer than 16384 bytes>"}},
      {"\xff\n", 8192, {"<error: the Wendrel window sent text that is not UTF-8>"}},
  };
  for (const auto& c : cases) {
    MemoryConnection memory(c.input, c.chunk);
    WindowConnection connection = memory.connection();
    for (const std::string& expected : c.lines) {
      auto line = read_window_line(connection);
      // A read error prints as "<error: ...>", an absent line as "<end>", and a line as its text
      // with any newline kept.
      std::string got = !line    ? "<error: " + line.error().display() + ">"
                        : !*line ? "<end>"
                                 : std::string((*line)->expose());
      EXPECT_EQ(got, expected) << c.input.substr(0, 40);
      // Each expected list stops at the end or the error, so reading stops there too.
      if (!line || !*line) break;
    }
  }

  // Reads that always fail show how a read error is reported and then turned into a final line.
  WindowConnection failing(
      [](std::span<char>) -> Result<std::size_t> {
        return fail(Error("Connection reset by peer"));
      },
      [](std::string_view) -> Result<void> { return {}; });
  auto line = read_window_line(failing);
  ASSERT_FALSE(line);
  // The read error gains the prefix "read from the Wendrel window: ".
  EXPECT_EQ(line.error().display(), "read from the Wendrel window: Connection reset by peer");
  // error_reply marks a plain error as "failed" with ok false and type done; the keys come out in
  // alphabetical order.
  EXPECT_EQ(
      error_reply(line.error()).dump(),
      R"({"error":"failed","message":"read from the Wendrel window: Connection reset by peer","ok":false,"type":"done"})");

  MemoryConnection empty("");
  WindowConnection silent = empty.connection();
  // With no bytes at all, parse_link_request reports that no request came rather than giving an
  // end.
  auto none = parse_link_request(silent);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "the Wendrel window sent no request");
}

TEST(LinkReply, FailureLines) {
  const struct {
    Error error;
    const char* line;
  } cases[] = {
      {as_error(EnrollRequestError::malformed()),
       R"({"error":"bad_request","message":"the enrolment request is not valid JSON of the expected shape","ok":false,"type":"done"})"},
      {as_error(EnrollError::refused("invalid_code", "", kDuringEnrolment)).context("enrol"),
       R"({"error":"invalid_code","message":"","ok":false,"type":"done"})"},
      {as_error(EnrollError::refused("http_502", "HTTP 502", kDuringLink)),
       R"({"error":"http_502","message":"HTTP 502","ok":false,"type":"done"})"},
      {as_error(EnrollError::cancelled()),
       R"({"error":"cancelled","message":"enrolment cancelled","ok":false,"type":"done"})"},
      {Error("Permission denied").context("logging flag"),
       R"({"error":"failed","message":"logging flag: Permission denied","ok":false,"type":"done"})"},
  };
  // Request refusals become bad_request. Enrolment refusals keep their own code and message, with
  // the "enrol" context left out. Cancellation becomes cancelled. Other errors become failed, with
  // the context in the message.
  for (const auto& c : cases) {
    EXPECT_EQ(error_reply(c.error).dump(), c.line);
  }
  // A default MemoryConnection has no input; only its writes matter here.
  MemoryConnection memory;
  WindowConnection connection = memory.connection();
  // write_reply writes the object as JSON with sorted keys and ends it with one newline.
  ASSERT_TRUE(write_reply(connection, Json{{"type", "done"}, {"ok", true}, {"removed", kAgent}}));
  EXPECT_EQ(memory.written, R"({"ok":true,"removed":")" + kAgent +
                                R"(","type":"done"})"
                                "\n");
  // The flag is read at each write, so the connection made above now fails, and the error gains
  // the prefix "write to the Wendrel window: ".
  memory.write_fails = true;
  auto failed = write_reply(connection, Json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "write to the Wendrel window: Broken pipe");
}

TEST(WindowPrompt, QuestionsAndAnswers) {
  // Two offers, the second without an owner; the expected question leaves owner out for it.
  const std::vector<DatabaseOffer> offers = {{3, "Lab", std::string("o@x")}, {7, "Home", {}}};
  const std::string database_question =
      R"({"databases":[{"id":3,"label":"Lab","owner":"o@x"},{"id":7,"label":"Home"}],"type":"ask","what":"database"})"
      "\n";
  const struct {
    const char* what;  // "2fa", "2fa-again" or "db"
    std::string answer;
    std::string expected;
  } cases[] = {
      {"2fa", "{\"code\":\"  123456 \"}\n", "123456"},
      {"2fa-again", "{\"code\":\"1\",\"cancel\":false}\n", "1"},
      {"2fa", "{\"code\":\"" + std::string(65, '1') + "\"}\n",
       "<the window sent no usable two-factor code>"},
      {"2fa", "{\"code\":\"  \"}\n", "<the window sent no usable two-factor code>"},
      {"2fa", "{\"code\":123456}\n", "<the window sent no usable two-factor code>"},
      {"2fa", "{}\n", "<the window sent no usable two-factor code>"},
      {"2fa", "{\"cancel\":true,\"code\":\"1\"}\n", "<enrolment cancelled>"},
      {"2fa", "{\"cancel\":\"true\",\"code\":\"1\"}\n", "1"},
      {"2fa", "", "<enrolment cancelled>"},
      {"2fa", "nope\n", "<the Wendrel window's answer is not JSON>"},
      {"db", "{\"database_id\":7}\n", "1"},
      {"db", "{\"database_id\":8}\n", "<the window chose a database that was not offered>"},
      {"db", "{\"database_id\":\"7\"}\n", "<the window chose no database>"},
      {"db", "{\"database_id\":-7}\n", "<the window chose no database>"},
      {"db", "{\"database_id\":7.5}\n", "<the window chose no database>"},
      {"db", "{\"cancel\":true}\n", "<enrolment cancelled>"},
  };
  for (const auto& c : cases) {
    MemoryConnection memory(c.answer);
    WindowConnection connection = memory.connection();
    // No password is given, so every result comes from the window's answer.
    WindowPrompt prompt(connection, std::nullopt);
    std::string got;
    std::string question;
    if (std::string_view(c.what) == "db") {
      // The result is the position in offers, not the id: answering id 7 yields 1. An id not
      // offered, or a string, negative or fractional id, is refused.
      auto index = prompt.choose_database(offers);
      got = index ? std::to_string(*index) : "<" + index.error().display() + ">";
      question = database_question;
    } else {
      const bool again = std::string_view(c.what) == "2fa-again";
      // Codes are trimmed. A 65-byte, blank or numeric code, or none, is refused. Cancel counts
      // only as boolean true, and then it wins over a code. Input that ends before any answer
      // reads as cancel.
      auto code = prompt.two_factor_code(again);
      got = code ? std::string(code->expose()) : "<" + code.error().display() + ">";
      // The again flag changes only the what of the question, from two_factor to two_factor_again.
      question = again ? "{\"type\":\"ask\",\"what\":\"two_factor_again\"}\n"
                       : "{\"type\":\"ask\",\"what\":\"two_factor\"}\n";
    }
    EXPECT_EQ(got, c.expected) << c.answer;
    // Every case writes exactly one question line, whatever the answer.
    EXPECT_EQ(memory.written, question) << c.answer;
  }

  MemoryConnection memory;
  WindowConnection connection = memory.connection();
  // With a password given up front, password prompts are served from it without asking the window.
  WindowPrompt prompt(connection, SecretString("hunter2"));
  // Free text cannot be asked of the window; the error quotes the label with its blanks trimmed.
  auto asked = prompt.prompt("  Portal e-mail: ");
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().display(), "the window cannot answer \"Portal e-mail:\"");
  EXPECT_FALSE(prompt.choose("Mode [1-2]: ", {"a", "b"}));
  auto password = prompt.prompt_password("Portal password: ");
  ASSERT_TRUE(password);
  EXPECT_EQ(password->expose(), "hunter2");
  // A second request for the password is refused, since the one given has been used.
  auto again = prompt.prompt_password("Portal password: ");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "the password was already used");
  // None of these prompts wrote anything to the window.
  EXPECT_EQ(memory.written, "");
}

}  // namespace
}  // namespace wendrel
