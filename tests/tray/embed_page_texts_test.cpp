// The build step that turns the page text files into the table: it refuses files that would
// put a text under the wrong key, and leaves no output behind when it does.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/platform/temp_dir.hpp"
#include "tests/testing/child_process.hpp"

namespace wendrel::testing {
namespace {

struct StepRun {
  ExitStatus status;
  std::string errors;
};

// Runs the build step on the given file contents (the first is the reference column).
StepRun embed(const TempDir& dir, const std::vector<std::string>& files) {
  ChildOptions options;
  options.program = WENDREL_EMBED_PAGE_TEXTS;
  options.args.push_back((dir / "table.cpp").string());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto path = dir / ("column" + std::to_string(i) + ".json");
    write_text(path, files[i]);
    options.args.push_back(path.string());
  }
  auto child = ChildProcess::start(options);
  if (!child) {
    ADD_FAILURE() << child.error().display();
    return {};
  }
  const auto status = child.value()->wait_exit(std::chrono::seconds(60));
  if (!status) {
    ADD_FAILURE() << "the build step did not end";
    return {};
  }
  return {*status, child.value()->output(Stream::Err)};
}

TEST(EmbedPageTexts, WritesTheTableForMatchingColumns) {
  TempDir dir;
  const StepRun run = embed(
      dir, {R"({"a.b": "Open \"it\"", "c-d_e": "x\\y"})", R"({"a.b": "Öffnen", "c-d_e": "z"})"});
  ASSERT_TRUE(run.status.exited_with(0)) << run.status << " " << run.errors;
  const std::string table = read_text(dir / "table.cpp");
  EXPECT_NE(table.find(R"("Open \"it\""sv)"), std::string::npos) << table;
  EXPECT_NE(table.find(R"("x\\y"sv)"), std::string::npos) << table;
  EXPECT_NE(table.find(R"("\303\226ffnen"sv)"), std::string::npos) << table;
}

TEST(EmbedPageTexts, RefusesColumnsThatDoNotLineUp) {
  const std::string reference = R"({"a": "A", "b": "B"})";
  struct Case {
    std::string column;
    std::string message;  // part of what the build step reports
  };
  const Case cases[] = {
      {R"({"b": "B", "a": "A"})", "entry 1 is \"b\""},
      {R"({"a": "A"})", "1 texts where"},
      {R"({"a": "A", "b": "B", "c": "C"})", "3 texts where"},
      {R"({"a": "A", "a": "A2", "b": "B"})", "duplicate"},
      {R"({"a": "A", "b": ""})", "\"b\" is empty"},
      {R"({"a": "A", "b": 2})", "\"b\" is not a string"},
      {R"({"a": "A", "b c": "B"})", "\"b c\" is not a word"},
      {R"(["A", "B"])", "not a JSON object"},
      {"{\"a\": \"A\", \"b\": \"\xff\"}", "column1.json"},
      {R"({"a": "A", "b": "B\u0000"})", "NUL"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const StepRun run = embed(dir, {reference, c.column});
    EXPECT_TRUE(run.status.exited_with(1)) << c.column << ": " << run.status;
    EXPECT_NE(run.errors.find(c.message), std::string::npos) << c.column << ": " << run.errors;
    EXPECT_FALSE(std::filesystem::exists(dir / "table.cpp")) << c.column;
  }
}

}  // namespace
}  // namespace wendrel::testing
