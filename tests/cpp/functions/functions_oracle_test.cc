// Replays the cases of oracle/functions_oracle.jsonl, whose outcomes Python
// computed with its own str methods, math module, decimal rounding,
// int()/float() parsing and hash(bytes) (see oracle/gen_functions_oracle.py).
#include <filesystem>
#include <fstream>

#include "exec/expr/functions/internal.h"
#include "functions/functions_test_util.h"

namespace quilfen::expr::testing {
namespace {

// Each non-empty line of the oracle file is a JSON row naming a call, its argument texts and the
// wanted outcome, and the test compares outcomes as text. Wanted results are parsed and written
// again by the same JSON writer that renders the actual ones, so spacing or escapes in the file
// cannot cause a mismatch. Error texts, marked by a leading "!", are compared exactly.
std::string Normalised(const std::string& want) {
  if (want.starts_with("!")) return want;
  auto v = json::parse(want);
  EXPECT_TRUE(v) << want;
  return v ? json::to_string(*v) : want;
}

std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(FunctionOracle, PythonAgrees) {
  auto path =
      std::filesystem::path(QF_TEST_SOURCE_DIR) / "functions" / "oracle" / "functions_oracle.jsonl";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  size_t cases = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto row = json::parse(line);
    ASSERT_TRUE(row) << line;
    std::string call = row->find("call")->as_string();
    std::vector<std::string> args;
    for (const Value& a : row->find("args")->as_list()) args.push_back(a.as_string());
    std::string want = row->find("want")->as_string();
    ++cases;
    // The hash takes raw bytes, which JSON text cannot carry freely, so its argument is spelled in
    // hex.
    if (call == "siphash13") {
      EXPECT_EQ(std::to_string(fn::siphash13(FromHex(args.at(0)))), want) << line;
      continue;
    }
    EXPECT_EQ(Call(call, args), Normalised(want)) << line;
  }
  // An empty or truncated file would otherwise pass with few or no comparisons.
  EXPECT_GT(cases, 1000u);
}

}  // namespace
}  // namespace quilfen::expr::testing
