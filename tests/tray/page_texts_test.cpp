/*
 * Checks the window's text table and the helpers around it. The table must hold each key once, in
 * a fixed order, with its English text. It must also hold a non-empty text for every language that
 * keeps the English placeholders, product names and each language's own quotation marks.
 * `page_text` looks up a key by language index, and when the key is missing it returns the
 * caller's own characters. `name_in_text` wraps a name in bidi isolates and shortens it by
 * characters. `choose_language` maps locale-style names to a language index, and
 * `language_candidates` and `user_language` read those names from the environment in a fixed
 * order.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/testing/scoped_env.hpp"
#include "tray/page/texts.hpp"

namespace wendrel::page {
namespace {

// Every key with its English text, in table order.
const std::vector<std::pair<std::string_view, std::string_view>> kEnglish = {
    {"menu.open", "Open Wendrel"},
    {"status.heading", "This computer"},
    {"state.connected", "Connected"},
    {"state.connecting", "Connecting"},
    {"state.offline", "Offline"},
    {"state.not-enrolled", "Not linked"},
    {"state.revoked", "Revoked"},
    {"note.connected", "Kavro Connection Manager can reach this computer."},
    {"note.connecting", "The service is reaching the portal and the relay."},
    {"note.offline", "The service cannot reach the portal right now. It keeps trying."},
    {"note.not-enrolled", "Link it to your Tarnwick database to reach it from anywhere."},
    {"note.revoked", "It was removed in the portal. Link it again to use it."},
    {"note.stopped", "The service is not running, so nobody can reach this computer."},
    {"field.name", "Name"},
    {"field.id", "Agent ID"},
    {"field.mode", "Mode"},
    {"field.portal", "Portal"},
    {"field.contact", "Last contact"},
    {"field.tunnels", "Open connections"},
    {"mode.self", "This machine only"},
    {"mode.gateway", "Gateway into my network"},
    {"time.never", "Never"},
    {"time.now", "Just now"},
    {"time.min", "{0} min ago"},
    {"time.hour", "{0} h ago"},
    {"time.day", "{0} d ago"},
    {"tunnels.none", "None"},
    {"copy.id", "Copy"},
    {"copy.done", "Copied"},
    {"link.heading", "Link this computer"},
    {"link.intro",
     "Paste the one-time code from the portal (Users & access, Agents, Add agent), or sign in with "
     "your portal account."},
    {"link.tab.code", "One-time code"},
    {"link.tab.account", "Portal account"},
    {"link.code", "Code"},
    {"link.code.hint", "26 letters and digits. Dashes, spaces and capitals do not matter."},
    {"link.code.bad", "A code has 26 characters: letters a–z and digits 2–7."},
    {"link.email", "E-mail"},
    {"link.password", "Password"},
    {"link.networks", "Networks the gateway may open"},
    {"link.networks.hint",
     "All ports and protocols of each ticked network. The portal can narrow the list later."},
    {"link.networks.none", "No network was found on this computer."},
    {"err.allow_required", "Tick at least one network for the gateway."},
    {"link.empty.title", "This computer is not linked yet"},
    {"link.empty.text", "Link it to a database so Kavro Connection Manager can reach it."},
    {"mode.change", "Change…"},
    {"mode.title", "How Kavro Connection Manager reaches this computer"},
    {"mode.self.hint", "Connections reach this computer and nothing else."},
    {"mode.gateway.hint",
     "Connections may also reach other computers in the networks ticked below."},
    {"link.name", "Name of this computer"},
    {"link.account.note",
     "Registers it as “{0}”. For a gateway into your network, create a code in the portal."},
    {"link.submit", "Link"},
    {"link.again", "Link again…"},
    {"link.again.heading", "Link again"},
    {"link.again.confirm",
     "This computer is linked as “{0}”. Linking it again gives it a new key, and its old entry in "
     "the portal stops working. Continue?"},
    {"common.continue", "Continue"},
    {"common.ok", "OK"},
    {"common.cancel", "Cancel"},
    {"enrol.elevating", "Waiting for administrator permission…"},
    {"enrol.working", "Linking…"},
    {"enrol.2fa", "Two-factor code"},
    {"enrol.2fa.hint", "Enter the 6-digit code from your authenticator app, or a recovery code."},
    {"enrol.2fa.again", "That code was not accepted. Enter the current one."},
    {"enrol.db", "Database"},
    {"enrol.db.hint",
     "Your account manages several databases. Choose the one this computer belongs to."},
    {"enrol.done", "Linked as “{0}”."},
    {"enrol.done.restarted", "The service was restarted and is connecting now."},
    {"enrol.done.noservice", "The service is not installed yet: use Fix below."},
    {"enrol.done.restartFailed", "The service could not be restarted: {0}"},
    {"err.cancelled_uac", "Administrator permission was not given, so nothing changed."},
    {"err.unreachable",
     "The portal could not be reached. Check the internet connection and try again."},
    {"err.invalid_code",
     "This code is not valid, has expired or was already used. Create a new one in the portal."},
    {"err.invalid_credentials", "The e-mail or password is wrong."},
    {"err.invalid_two_factor_code", "The two-factor code was not accepted."},
    {"err.rate_limited", "Too many attempts. Wait a few minutes and try again."},
    {"err.email_not_verified",
     "Confirm your e-mail address first: open the link in the message from kavro.example."},
    {"err.disabled", "This account is disabled."},
    {"err.forbidden", "Only the owner or an administrator of a database can link computers to it."},
    {"err.no_database", "This account has no database it may link computers to."},
    {"err.not_configured", "Wendrel is not available on this server yet."},
    {"err.already_enrolled", "This computer is already linked. Use “Link again” to replace it."},
    {"err.declined",
     "Linking was not confirmed, so nothing changed on this computer. The portal may already list "
     "the agent: remove it there."},
    {"err.cancelled", "Linking was cancelled."},
    {"err.agent_missing", "The Wendrel program file was not found. Reinstall Wendrel."},
    {"err.generic", "It did not work: {0}"},
    {"tab.status", "Status"},
    {"tab.link", "Link"},
    {"tab.service", "Service"},
    {"link.signin", "Sign in with your portal account"},
    {"link.with", "Sign in with {0}"},
    {"link.or.password", "or with e-mail and password"},
    {"link.linked", "This computer is linked. To move it to another database, link it again."},
    {"oauth.browser", "Continue in your browser…"},
    {"oauth.done", "Signed in. You can close this tab and return to Wendrel."},
    {"oauth.invalid", "Invalid sign-in request."},
    {"err.oauth_timeout", "The sign-in in the browser did not finish in time."},
    {"err.browser", "The browser could not be opened: {0}"},
    {"err.invalid_grant", "The sign-in expired. Try again."},
    {"err.two_factor_required",
     "This account signs in with a two-factor code. Use e-mail and password, then enter the code."},
    {"menu.stop", "Stop service and quit"},
    {"menu.quit.confirm",
     "Close the Wendrel icon? The service keeps running and this computer stays reachable; only "
     "the tray icon closes."},
    {"menu.stop.confirm",
     "Stop the Wendrel service? This computer will not be reachable through Wendrel until the "
     "service is started again or Windows restarts."},
    {"menu.stop.failed", "The service could not be stopped: {0}"},
    {"svc.stop", "Stop service"},
    {"svc.stopping", "Stopping the service…"},
    {"tray.declined", "Off for your account (the installer set it for every user)."},
    {"svc.starting", "Starting the service…"},
    {"err.service_missing", "The Wendrel service is not installed."},
    {"svc.logging", "Write a log"},
    {"svc.logging.off",
     "Off: the service writes no log file. Turn it on when support asks for one."},
    {"svc.logging.on", "On: the service writes its log to the log folder (at most 4 MB)."},
    {"svc.logging.needs", "Start the service to change this."},
    {"svc.logging.install", "Install the service with Fix above to change this."},
    {"svc.start", "Start"},
    {"svc.heading", "Background service"},
    {"svc.service", "Runs as a Windows service"},
    {"svc.service.ok", "Service Wendrel is {0}, account {1}."},
    {"svc.service.missing", "The Wendrel service is not installed."},
    {"svc.running", "running"},
    {"svc.stopped", "stopped"},
    {"svc.pending", "starting or stopping"},
    {"svc.paused", "paused"},
    {"svc.auto", "Starts automatically with Windows"},
    {"svc.auto.ok", "Start type: automatic."},
    {"svc.auto.delayed", "Start type: automatic (delayed start)."},
    {"svc.auto.manual", "Start type: manual. After a restart the service stays off."},
    {"svc.auto.disabled", "Start type: disabled. The service cannot run."},
    {"svc.nologin", "Works without anyone signed in"},
    {"svc.nologin.ok",
     "It starts before anyone signs in and runs under its own account ({0}), not a person's."},
    {"svc.nologin.user",
     "It runs under a person's account ({0}), so it depends on that account. Fix sets it back to "
     "the service account."},
    {"svc.nologin.manual",
     "It does not start by itself, so after a restart it waits for someone to start it."},
    {"svc.nologin.missing", "Without the service nothing runs while nobody is signed in."},
    {"svc.unknown", "The service state could not be read: {0}"},
    {"svc.unsupported", "Service checks are not available on this system yet."},
    {"svc.fix", "Fix"},
    {"svc.fixed", "Done."},
    {"svc.fix.failed", "The fix did not complete: {0}"},
    {"tray.title", "Status icon starts when you sign in"},
    {"tray.user", "On for your account."},
    {"tray.machine", "On for every user of this computer (set by the installer)."},
    {"tray.off", "Off. Open Wendrel from the Start menu when you need it."},
    {"footer.version", "Version {0}"},
    {"footer.portal", "Open portal"},
    {"footer.logs", "Open log folder"},
    {"link.list", "Databases this computer is linked to"},
    {"link.add", "Link to another database…"},
    {"link.add.heading", "Link this computer to another database"},
    {"link.add.limit",
     "This computer is linked to {0} databases, the most it can be. Remove one to add another."},
    {"link.computer", "Computer name: {0}"},
    {"link.relay", "Relay: {0}"},
    {"link.db", "Database {0}"},
    {"link.remove", "Remove from this computer"},
    {"link.remove.confirm",
     "Remove the link to “{0}” from this computer? People of that database will no longer reach it "
     "through Wendrel. Its agent stays in the portal until an administrator removes it there."},
    {"link.remove.signin",
     "To remove the link to “{0}”, sign in as an owner or administrator of that database."},
    {"link.remove.uac", "Windows will ask for an administrator."},
    {"link.remove.failed", "The link was not removed: {0}"},
    {"link.removed", "The link was removed from this computer."},
    {"field.relay", "Relay"},
    {"relay.none", "Not connected"},
    {"err.sign_in_required",
     "Sign in as an owner or administrator of that database to remove its link."},
    {"err.remove_forbidden",
     "Only the owner or an administrator of that database can remove its link from this computer."},
    {"err.too_many_links", "This computer is already linked to 8 databases. Remove one first."},
    {"err.not_found", "This link is no longer on this computer."},
};

// Keys whose translations are fixed texts (de, es, pt-BR, pt-PT, ru, uk, ka).
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> kFixedTranslations = {
    {"menu.open",
     {"Wendrel öffnen", "Abrir Wendrel", "Abrir o Wendrel", "Abrir o Wendrel", "Открыть Wendrel",
      "Відкрити Wendrel", "Wendrel-ის გახსნა"}},
    {"time.min",
     {"vor {0} Min.", "hace {0} min", "há {0} min", "há {0} min", "{0} мин назад", "{0} хв тому",
      "{0} წუთის წინ"}},
    {"enrol.done",
     {"Registriert als „{0}“.", "Registrado como «{0}».", "Registrado como “{0}”.",
      "Registado como «{0}».", "Зарегистрирован как «{0}».", "Зареєстровано як «{0}».",
      "დარეგისტრირდა როგორც „{0}“."}},
    {"tab.link",
     {"Registrierung", "Registro", "Registro", "Registo", "Регистрация", "Реєстрація",
      "რეგისტრაცია"}},
    {"link.with",
     {"Mit {0} anmelden", "Iniciar sesión con {0}", "Entrar com {0}", "Iniciar sessão com {0}",
      "Войти через {0}", "Увійти через {0}", "{0}-ით შესვლა"}},
    {"svc.service.ok",
     {"Dienst Wendrel: {0}, Konto {1}.", "Servicio Wendrel: {0}, cuenta {1}.",
      "Serviço Wendrel: {0}, conta {1}.", "Serviço Wendrel: {0}, conta {1}.",
      "Служба Wendrel: {0}, учётная запись {1}.", "Служба Wendrel: {0}, обліковий запис {1}.",
      "სერვისი Wendrel: {0}, ანგარიში {1}."}},
    {"err.too_many_links",
     {"Dieser Computer ist bereits in 8 Datenbanken registriert. Entfernen Sie zuerst eine.",
      "Este equipo ya está registrado en 8 bases de datos. Quita una primero.",
      "Este computador já está registrado em 8 bancos de dados. Remova um primeiro.",
      "Este computador já está registado em 8 bases de dados. Remova uma primeiro.",
      "Этот компьютер уже зарегистрирован в 8 базах. Сначала удалите одну.",
      "Цей комп’ютер уже зареєстровано у 8 базах. Спершу видаліть одну.",
      "ეს კომპიუტერი უკვე რეგისტრირებულია 8 ბაზაში. ჯერ ერთი წაშალეთ."}},
};

// Language codes by index. The order must match the text columns of the table, so index 1 is
// German here and in `texts[1]`. `language_code` is checked against this list.
constexpr std::string_view kLanguageNames[kLanguageCount] = {"en",    "de", "es", "pt-BR",
                                                             "pt-PT", "ru", "uk", "ka"};

// Builds the failure label for one text, e.g. `where(1, "tab.link")` gives "de tab.link".
// `language` must already be in range, because the array is indexed without a check.
std::string where(int language, std::string_view key) {
  return std::string(kLanguageNames[language]) + " " + std::string(key);
}

// The "{...}" groups of a text, sorted, and any brace outside one.
std::multiset<std::string> placeholders(std::string_view text) {
  std::multiset<std::string> found;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      const std::size_t end = text.find_first_of("{}", i + 1);
      if (end != std::string_view::npos && text[end] == '}') {
        found.emplace(text.substr(i, end - i + 1));
        i = end + 1;
        continue;
      }
      found.emplace("stray {");
    } else if (text[i] == '}') {
      found.emplace("stray }");
    }
    ++i;
  }
  return found;
}

// Counts non-overlapping occurrences, resuming the search just past each match; for example, "««"
// holds two "«". Every caller here passes a non-empty mark.
std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

// The order matters as well as the contents, since other tests use positions such as `table[3]`.
// The `seen` set catches a key listed twice even when the sizes match.
TEST(PageTextTable, HoldsEveryKeyOnceInTableOrderWithItsEnglishText) {
  const auto table = page_text_table();
  ASSERT_EQ(table.size(), kEnglish.size());
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].key, kEnglish[i].first) << "entry " << i;
    EXPECT_EQ(table[i].texts[0], kEnglish[i].second) << table[i].key;
    EXPECT_TRUE(seen.insert(table[i].key).second) << "duplicate key " << table[i].key;
  }
}

// `texts` holds no English entry, so language 1 reads `texts[0]` and language 7 reads `texts[6]`.
TEST(PageTextTable, FixedTranslationsAreExact) {
  for (const auto& [key, texts] : kFixedTranslations) {
    for (int language = 1; language < kLanguageCount; ++language) {
      EXPECT_EQ(page_text(language, key), texts[static_cast<std::size_t>(language - 1)])
          << where(language, key);
    }
  }
}

// English is checked against itself too. For it the placeholder comparison is trivial, but the
// empty-text and white-space checks still apply.
TEST(PageTextTable, EveryTranslationIsFilledAndKeepsThePlaceholdersAndProductNames) {
  for (const PageTextRecord& record : page_text_table()) {
    const std::string_view english = record.texts[0];
    for (int language = 0; language < kLanguageCount; ++language) {
      const std::string_view text = record.texts[static_cast<std::size_t>(language)];
      EXPECT_FALSE(text.empty()) << where(language, record.key);
      // Rejects a leading or trailing space and any tab or newline anywhere in the text.
      EXPECT_TRUE(text.front() != ' ' && text.back() != ' ' &&
                  text.find_first_of("\t\n") == text.npos)
          << where(language, record.key) << ": \"" << text << "\"";
      // Comparing the placeholder multisets catches a dropped, added, renamed or unbalanced
      // placeholder. For example, "{0} мин назад" keeps the single "{0}" of "{0} min ago".
      EXPECT_EQ(placeholders(text), placeholders(english)) << where(language, record.key);
      // A product name in the English text must also appear, unchanged, in the translation.
      for (const std::string_view name : {"Wendrel", "Kavro Connection Manager", "Tarnwick"}) {
        if (english.find(name) != std::string_view::npos) {
          EXPECT_NE(text.find(name), std::string_view::npos)
              << where(language, record.key) << " lacks " << name;
        }
      }
    }
  }
}

// Each language quotes with its own marks, opened and closed in pairs; the plain double quote
// is never used.
TEST(PageTextTable, EachLanguageUsesItsOwnQuotationMarks) {
  struct Marks {
    std::string_view open;
    std::string_view close;
  };
  // Opening and closing marks per language, in the order of `kLanguageNames`. German and Georgian
  // close with “, which is the English opening mark. So for them “ is allowed, and only ” is
  // forbidden.
  const Marks marks[kLanguageCount] = {{"“", "”"}, {"„", "“"}, {"«", "»"}, {"“", "”"},
                                       {"«", "»"}, {"«", "»"}, {"«", "»"}, {"„", "“"}};
  // Every mark any language uses, plus the plain double quote. The plain quote is never anyone's
  // own mark, so it is always rejected.
  const std::string_view all_marks[] = {"\"", "“", "”", "„", "«", "»"};
  for (const PageTextRecord& record : page_text_table()) {
    for (int language = 0; language < kLanguageCount; ++language) {
      const std::string_view text = record.texts[static_cast<std::size_t>(language)];
      const Marks& own = marks[language];
      for (const std::string_view mark : all_marks) {
        if (mark != own.open && mark != own.close) {
          EXPECT_EQ(count(text, mark), 0u) << where(language, record.key) << " uses " << mark;
        }
      }
      // Opening and closing marks are always different strings, so equal counts mean the quotes
      // come in pairs. "„{0}“" gives one each.
      EXPECT_EQ(count(text, own.open), count(text, own.close)) << where(language, record.key);
      // Where the English text quotes, the translation does too.
      if (count(record.texts[0], "“") > 0) {
        EXPECT_GT(count(text, own.open), 0u) << where(language, record.key);
      }
    }
  }
}

// Known keys give the text for that language; "tab.link" is "Link" in English and "Registrierung"
// in German.
TEST(PageText, LooksUpByLanguageAndFallsBackToTheKey) {
  EXPECT_EQ(page_text(0, "tab.link"), "Link");
  EXPECT_EQ(page_text(1, "tab.link"), "Registrierung");
  EXPECT_EQ(page_text(7, "menu.open"), "Wendrel-ის გახსნა");
  // A text used without arguments keeps its placeholder.
  EXPECT_EQ(page_text(0, "err.generic"), "It did not work: {0}");

  // Keys the table lacks come back as they are, the very same characters, in every language:
  // an error code the table does not know, near misses of real keys, the empty key.
  const std::string unknown[] = {"err.some_new_code", "tab.link ", "TAB.LINK", "tab", "",
                                 "tab.linkx"};
  for (const std::string& key : unknown) {
    for (int language = 0; language < kLanguageCount; ++language) {
      const std::string_view text = page_text(language, key);
      // The pointer itself is compared, not just the characters, so a missing key returns a view
      // of the caller's string. Such a result is valid only as long as that string lives.
      EXPECT_EQ(text.data(), key.data()) << where(language, key);
      EXPECT_EQ(text.size(), key.size()) << where(language, key);
    }
  }

  // The result refers to the table itself.
  const auto table = page_text_table();
  // `table[3]` is "state.connecting". Language 5 (ru) must return a view into the table's own
  // storage, not a copy.
  EXPECT_EQ(page_text(5, table[3].key).data(), table[3].texts[5].data());
}

// Each index outside 0 to `kLanguageCount` - 1 behaves as English, both for lookups and for
// `language_code`.
TEST(PageText, ALanguageOutsideTheIndexReadsAsEnglish) {
  for (const int language : {-1, kLanguageCount, 1000}) {
    EXPECT_EQ(page_text(language, "tab.link"), "Link");
    EXPECT_EQ(language_code(language), "en");
  }
  for (int language = 0; language < kLanguageCount; ++language) {
    EXPECT_EQ(language_code(language), kLanguageNames[language]);
  }
}

// Every result is enclosed in U+2068 (first strong isolate) and U+2069 (pop directional isolate),
// even an empty name. A name of up to 64 characters is kept whole. A longer one keeps its first 63
// characters plus an ellipsis, counted in code points: 80 three-byte Georgian letters become 63 of
// them plus "…", and "a" followed by 70 emoji becomes "a", 62 emoji and "…".
TEST(NameInText, IsolatedAndShortenedByCharacters) {
  const std::string fsi = "\u2068";
  const std::string pdi = "\u2069";
  const std::string ellipsis = "\u2026";
  // Repeats a piece `n` times to build long names.
  const auto times = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
      out += piece;
    return out;
  };
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Bob", "Bob"},
      {"\u202e"
       "Bob",
       "\u202e"
       "Bob"},  // the override ends where the name ends
      {times("x", 64), times("x", 64)},
      {times("x", 65), times("x", 63) + ellipsis},
      {times("x", 10000), times("x", 63) + ellipsis},
      // Characters, not bytes: two-, three- and four-byte ones are never split.
      {times("\u00e4", 64), times("\u00e4", 64)},
      {times("\u00e4", 65), times("\u00e4", 63) + ellipsis},
      {times("\u10d0", 80), times("\u10d0", 63) + ellipsis},
      {"a" + times("\U0001F600", 70), "a" + times("\U0001F600", 62) + ellipsis},
  };
  for (const auto& [name, shown] : cases) {
    EXPECT_EQ(name_in_text(name), fsi + shown + pdi) << name.substr(0, 80);
  }
}

// Candidates are trimmed, then cut at '.' or '@'. The language subtag is matched without regard to
// case, with '_' or '-' as the separator. "pt" with the region BR gives 3, even after a script
// subtag as in "pt-Latn-BR", and any other "pt" gives 4. A region must be exactly "BR", so
// "pt_BRA" gives 4. Exact "C", "POSIX" and blank candidates are skipped. The first candidate not
// skipped decides, and an unknown language such as "fr" or "deu" gives 0 instead of moving on.
TEST(LanguageChoice, MapsTheFirstUsableCandidate) {
  struct Case {
    std::vector<std::string> candidates;
    int language;
  };
  const Case cases[] = {
      {{}, 0},
      {{"de_DE.UTF-8"}, 1},
      {{"de"}, 1},
      {{"es_ES@euro"}, 2},
      {{"ES"}, 2},
      {{"pt_BR"}, 3},
      {{"pt_BR.UTF-8"}, 3},
      {{"PT_br.utf8@modifier"}, 3},
      {{"pt-Latn-BR"}, 3},
      {{"pt-PT"}, 4},
      {{"pt"}, 4},
      {{"pt_PT.UTF-8@br"}, 4},  // "br" after the cut is no region
      {{"pt_BRA"}, 4},
      {{"ru_RU.UTF-8"}, 5},
      {{"uk-UA"}, 6},
      {{"ka_GE.UTF-8"}, 7},
      {{"en-US"}, 0},
      {{"  de_AT \t"}, 1},
      {{"deu_DE"}, 0},
      // "C", "POSIX" and empty or white texts are skipped; a lower-case "c" is not.
      {{"C", "POSIX", "", "  ", "ru"}, 5},
      {{" C ", "uk"}, 6},
      {{"c", "de"}, 0},
      {{"posix", "de"}, 0},
      // The first usable candidate decides, even for a language the window does not speak.
      {{"fr_FR.UTF-8", "de_DE.UTF-8"}, 0},
      {{"ka", "de"}, 7},
      // A list is one name: its first subtag is "de:en", not "de".
      {{"de:en"}, 0},
      {{"de_DE:de"}, 1},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& candidate : c.candidates)
      shown += "[" + candidate + "]";
    // On failure the label shows each candidate in brackets, so blank or white-space-only
    // candidates stay visible.
    EXPECT_EQ(choose_language(c.candidates), c.language) << shown;
  }
}

// Sets or clears the language variables for one test and puts them back afterwards.
class LanguageEnvironment : public ::testing::Test {
 protected:
  // The variables this test touches, in the order `language_candidates` lists them.
  static constexpr const char* kVariables[] = {"WENDREL_LANG", "LC_ALL", "LC_MESSAGES", "LANGUAGE",
                                               "LANG"};

  // Creates one guard per variable with `nullptr`, so each test starts with all five cleared.
  // Clearing `saved_` in `TearDown` destroys the guards, which restores the values.
  void SetUp() override {
    for (const char* name : kVariables)
      saved_.emplace_back(name, nullptr);
  }
  void TearDown() override { saved_.clear(); }

 private:
  std::vector<wendrel::testing::ScopedEnv> saved_;
};

// Candidates keep every set variable, including the empty LANGUAGE and "C"; skipping those is left
// to `choose_language`. Here "C" is skipped and "ru_RU.UTF-8" gives 5. WENDREL_LANG comes first,
// so "ka" then wins with 7.
TEST_F(LanguageEnvironment, ReadsTheVariablesInOrderAndSkipsThoseThatAreNotUtf8) {
  // With all five variables cleared there is no candidate, so the language is English (0).
  EXPECT_TRUE(language_candidates().empty());
  EXPECT_EQ(user_language(), 0);

  ::setenv("LANG", "uk_UA.UTF-8", 1);
  ::setenv("LANGUAGE", "", 1);
  ::setenv("LC_MESSAGES", "ru_RU.UTF-8", 1);
  ::setenv("LC_ALL", "C", 1);
  EXPECT_EQ(language_candidates(),
            (std::vector<std::string>{"C", "ru_RU.UTF-8", "", "uk_UA.UTF-8"}));
  EXPECT_EQ(user_language(), 5);

  ::setenv("WENDREL_LANG", "ka", 1);
  EXPECT_EQ(user_language(), 7);

  // Not UTF-8: left out as if unset.
  ::setenv("WENDREL_LANG", "de_DE\xff", 1);
  ::setenv("LC_MESSAGES", "es_ES.\xc3", 1);
  // The non-UTF-8 WENDREL_LANG and LC_MESSAGES values are dropped. That leaves "C", which is
  // skipped, the empty LANGUAGE, which is skipped, and "uk_UA.UTF-8", which gives 6.
  EXPECT_EQ(language_candidates(), (std::vector<std::string>{"C", "", "uk_UA.UTF-8"}));
  EXPECT_EQ(user_language(), 6);
}

}  // namespace
}  // namespace wendrel::page
