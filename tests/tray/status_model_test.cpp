/*
 * Tests for reading tray status: parse_status_model turns one JSON text into a StatusModel,
 * read_link_statuses lists the per-binding status files under links/, and load_model merges those
 * with the top status.json. The parser cases check that any broken rule yields the empty model
 * rather than a partial one. The LoadModel fixture writes files into a fresh temp directory, so
 * each test builds exactly the folder layout it needs. Links decide state, name and tunnels; the
 * top file gives the version, and with no files at all the model is NotEnrolled.
 */
#include "tray/status_model.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/platform/temp_dir.hpp"

namespace wendrel::tray {
namespace {

using testing::TempDir;
using testing::write_text;

// Binding folder names are 64 lowercase characters. ListsOnlyBindingFolders shows that uppercase
// or 63-character names are skipped, so these ids must keep that exact form.
const std::string kIdA(64, 'a');
const std::string kIdB(64, 'b');
const std::string kIdC(64, 'c');

// Every accepted text sets name to "x", so a case either expects the whole result to equal
// StatusModel{} or checks that name.
struct ParseCase {
  const char* name;
  std::string text;
  bool empty;  // the result is the empty model
};

// One broken rule, even inside a single nested tunnel member, discards the whole file. Only
// trailing white space and unknown keys of any type are tolerated.
TEST(ParseStatusModel, RefusesWholeFileOnAnyBrokenRule) {
  const ParseCase cases[] = {
      {"empty object", "{}", true},
      {"all members null",
       R"({"state":null,"name":null,"portal":null,"active_tunnels":null,"agent_id":null,)"
       R"("mode":null,"last_heartbeat":null,"version":null,"database_id":null,)"
       R"("database_label":null,"relay":null})",
       true},
      {"null", "null", true},
      {"number", "42", true},
      {"string", R"("connected")", true},
      {"not json", "connected", true},
      {"trailing text", R"({"name":"x"} x)", true},
      {"trailing white space", "{\"name\":\"x\"} \n\t", false},
      {"duplicate key", R"({"name":"x","name":"y"})", true},
      {"negative database id", R"({"name":"x","database_id":-1})", true},
      {"database id as string", R"({"name":"x","database_id":"7"})", true},
      {"fractional database id", R"({"name":"x","database_id":7.5})", true},
      {"name as number", R"({"name":5})", true},
      {"tunnel member null", R"({"name":"x","active_tunnels":[{"user":null}]})", true},
      {"tunnel member number", R"({"name":"x","active_tunnels":[{"user":1}]})", true},
      {"tunnel not an object", R"({"name":"x","active_tunnels":["a"]})", true},
      {"unknown keys of any type", R"({"name":"x","extra":[1,{"a":null}],"n":-3})", false},
  };
  for (const auto& c : cases) {
    const StatusModel model = parse_status_model(c.text);
    // Comparing with a default StatusModel checks that nothing partial survives a refusal, not
    // just that one field is unset.
    EXPECT_EQ(model == StatusModel{}, c.empty) << c.name;
    if (!c.empty) {
      EXPECT_EQ(model.name, "x") << c.name;
    }
  }
}

// The unknown key "x" inside a tunnel is ignored and a missing since becomes empty. database_id
// takes the largest 64-bit unsigned value without loss.
TEST(ParseStatusModel, ReadsEveryMemberAndMapsStatesExactly) {
  const StatusModel model = parse_status_model(
      R"({"state":"connecting","name":"pc-7","portal":"https://p.example","active_tunnels":)"
      R"([{"user":"ana","target":"10.0.0.5:22","since":"2025-03-01T09:41:07Z","x":1},)"
      R"({"user":"bo","target":"db1"}],"agent_id":"id","mode":"self","last_heartbeat":"t",)"
      R"("version":"0.1.21","database_id":18446744073709551615,"database_label":"Lab",)"
      R"("relay":"https://r.example/"})");
  EXPECT_EQ(model.state, TrayState::Connecting);
  EXPECT_EQ(model.name, "pc-7");
  EXPECT_EQ(model.portal, "https://p.example");
  ASSERT_EQ(model.active_tunnels.size(), 2u);
  EXPECT_EQ(model.active_tunnels[0], (Tunnel{"ana", "10.0.0.5:22", "2025-03-01T09:41:07Z"}));
  EXPECT_EQ(model.active_tunnels[1], (Tunnel{"bo", "db1", ""}));
  EXPECT_EQ(model.agent_id, "id");
  EXPECT_EQ(model.mode, "self");
  EXPECT_EQ(model.last_heartbeat, "t");
  EXPECT_EQ(model.version, "0.1.21");
  EXPECT_EQ(model.database_id, 18446744073709551615u);
  EXPECT_EQ(model.database_label, "Lab");
  EXPECT_EQ(model.relay, "https://r.example/");

  // State names match case-sensitively. Any other text, capitalised forms included, maps to
  // Offline rather than refusing the file.
  const std::pair<const char*, TrayState> states[] = {
      {"connected", TrayState::Connected}, {"connecting", TrayState::Connecting},
      {"offline", TrayState::Offline},     {"not-enrolled", TrayState::NotEnrolled},
      {"revoked", TrayState::Revoked},     {"Revoked", TrayState::Offline},
      {"Connected", TrayState::Offline},   {"sleeping", TrayState::Offline},
  };
  for (const auto& [text, state] : states) {
    EXPECT_EQ(parse_status_model(std::string(R"({"state":")") + text + "\"}").state, state) << text;
  }
}

// top writes the root status.json. link creates links/<id> first and writes its status.json, so
// tests can also make a folder with no file.
class LoadModel : public ::testing::Test {
 protected:
  void top(const std::string& text) { write_text(dir_ / "status.json", text); }
  void link(const std::string& id, const std::string& text) {
    std::filesystem::create_directories(dir_ / "links" / id);
    write_text(dir_ / "links" / id / "status.json", text);
  }
  TempDir dir_;
};

TEST_F(LoadModel, TopFileAlone) {
  StatusModel expected;
  expected.state = TrayState::NotEnrolled;
  // With no top file and no links the model is empty apart from NotEnrolled, unlike the
  // all-default model that a refused top file gives.
  EXPECT_EQ(load_model(dir_.path()), expected) << "no files at all";

  // Leading byte-order marks are skipped before parsing, even when repeated.
  top("\xEF\xBB\xBF\xEF\xBB\xBF{\"state\":\"connected\",\"name\":\"pc\"}");
  EXPECT_EQ(load_model(dir_.path()).state, TrayState::Connected) << "two byte-order marks";

  top("{}");
  EXPECT_EQ(load_model(dir_.path()), StatusModel{});
  top("42");
  EXPECT_EQ(load_model(dir_.path()), StatusModel{});
  top("{\"name\":\"\xFF\"}");
  EXPECT_EQ(load_model(dir_.path()), StatusModel{}) << "not UTF-8";
}

// Once any link exists, the top file's state and name are ignored and only its version is kept.
// agent_id comes from the folder name, not from the JSON.
TEST_F(LoadModel, LinksDecideAndTopFileOnlyGivesTheVersion) {
  top(R"({"state":"connected","name":"top","version":"9"})");
  link(kIdA, R"({"state":"offline","name":"one","mode":"self","relay":"r","database_id":3})");
  StatusModel model = load_model(dir_.path());
  EXPECT_EQ(model.state, TrayState::Offline);
  EXPECT_EQ(model.name, "one");
  EXPECT_EQ(model.agent_id, kIdA) << "taken from the folder name";
  EXPECT_EQ(model.mode, "self");
  EXPECT_EQ(model.database_id, 3u);
  EXPECT_EQ(model.version, "9");
}

// Sorting ignores case, so "alpha" precedes "Beta" although plain byte order would put "B" first.
TEST_F(LoadModel, SortsByLowerCaseNameAndCombinesLiveLinks) {
  top(R"({"version":""})");
  link(
      kIdA,
      R"({"state":"connected","name":"Beta","version":"2","last_heartbeat":"2025-01-02T00:00:00Z",)"
      R"("active_tunnels":[{"user":"b","target":"t2"}],"mode":"self","portal":"https://b"})");
  link(
      kIdB,
      R"({"state":"connecting","name":"alpha","version":"1","last_heartbeat":"2025-01-03T00:00:00Z",)"
      R"("active_tunnels":[{"user":"a","target":"t1"}],"mode":"gateway","portal":"https://a"})");
  const auto links = read_link_statuses(dir_.path());
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].name, "alpha");
  EXPECT_EQ(links[1].name, "Beta");

  // With two live links, a connecting link outranks a connected one and names join in sorted order
  // with ", ". The portal comes from the first sorted link, tunnels follow that order, and the
  // later heartbeat wins.
  const StatusModel model = load_model(dir_.path());
  EXPECT_EQ(model.state, TrayState::Connecting);
  EXPECT_EQ(model.name, "alpha, Beta");
  EXPECT_EQ(model.portal, "https://a");
  ASSERT_EQ(model.active_tunnels.size(), 2u);
  EXPECT_EQ(model.active_tunnels[0].user, "a");
  EXPECT_EQ(model.active_tunnels[1].user, "b");
  EXPECT_EQ(model.last_heartbeat, "2025-01-03T00:00:00Z");
  EXPECT_EQ(model.version, "1") << "first live link's when the top one is empty";
  EXPECT_EQ(model.agent_id, "") << "two live links name no single agent";
  EXPECT_EQ(model.mode, "");

  // Revoking alpha and adding a revoked Zed leaves one live link. Its agent_id and mode come back,
  // and the state is its own Connected.
  link(kIdC, R"({"state":"revoked","name":"Zed"})");
  link(kIdB, R"({"state":"revoked","name":"alpha","portal":"https://a"})");
  const StatusModel one_live = load_model(dir_.path());
  EXPECT_EQ(one_live.state, TrayState::Connected);
  EXPECT_EQ(one_live.agent_id, kIdA) << "one live link among revoked ones";
  EXPECT_EQ(one_live.mode, "self");
}

// When every link is revoked the state is Revoked, and name and portal come from the first link by
// sorted name, "a". Tunnels of revoked links are dropped, and the version still comes from the top
// file.
TEST_F(LoadModel, AllRevoked) {
  top(R"({"version":"5"})");
  link(kIdA,
       R"({"state":"revoked","name":"b","portal":"https://b","active_tunnels":[{"user":"x"}]})");
  link(kIdB, R"({"state":"revoked","name":"a","portal":"https://a"})");
  StatusModel expected;
  expected.state = TrayState::Revoked;
  expected.name = "a";
  expected.portal = "https://a";
  expected.version = "5";
  EXPECT_EQ(load_model(dir_.path()), expected);
}

// A folder whose file fails to parse is still listed, as Offline with an empty name. A folder with
// no status file and a symlinked folder are not listed.
TEST_F(LoadModel, ListsOnlyBindingFolders) {
  link(kIdA, "not json");
  link(std::string(64, 'A'), R"({"name":"upper"})");
  link(std::string(63, 'a'), R"({"name":"short"})");
  std::filesystem::create_directories(dir_ / "links" / kIdB);  // no status file
  std::filesystem::create_directories(dir_ / "elsewhere");
  write_text(dir_ / "elsewhere" / "status.json", R"({"name":"linked"})");
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", dir_ / "links" / kIdC);
  const auto links = read_link_statuses(dir_.path());
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].agent_id, kIdA);
  EXPECT_EQ(links[0].state, TrayState::Offline);
  EXPECT_EQ(links[0].name, "");
}

}  // namespace
}  // namespace wendrel::tray
