// The `explain` records of the query case files, checked against the
// planner and renderer directly (no database: the optimizer sees no
// statistics, which none of these plans depend on).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plan_test_util.h"

namespace quilfen::explain {
namespace {

struct ExplainRecord {
  std::string file;
  int line = 0;
  std::string query;
  std::string expected;
};

// Reads the explain records of one case file (a header line "explain", the
// query lines, "----", the expected lines, a blank line).
std::vector<ExplainRecord> read_records(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::vector<ExplainRecord> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != "explain") continue;
    ExplainRecord r{path.filename().string(), static_cast<int>(i + 1), "", ""};
    size_t j = i + 1;
    for (; j < lines.size() && lines[j] != "----"; ++j) r.query += (r.query.empty() ? "" : "\n") + lines[j];
    for (++j; j < lines.size() && !lines[j].empty(); ++j) r.expected += lines[j] + "\n";
    out.push_back(std::move(r));
    i = j;
  }
  return out;
}

TEST(ExplainCases, CaseFiles) {
  std::filesystem::path dir = std::filesystem::path(QF_SOURCE_DIR) / "tests" / "cases";
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("explain_") || !name.ends_with(".test")) continue;
    for (const ExplainRecord& r : read_records(entry.path())) {
      auto text = explain_query(nullptr, plan_testing::parse_reading(r.query), false);
      EXPECT_EQ(text ? *text : "planner error: " + text.error(), r.expected)
          << r.file << ":" << r.line << "\n" << r.query;
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace quilfen::explain
