// The word segmenter against Unicode's own conformance file.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "text/segment.h"

namespace quilfen::text {
namespace {

constexpr const char* kWordBreakTest = "/usr/share/unicode/auxiliary/WordBreakTest.txt";

// Each line alternates boundary marks and hexadecimal code points. For example "÷ 0061 × 0062 ÷"
// gives the code points a, b and the expected boundaries 0 and 2.
TEST(Segment, WordBreakTestConformance) {
  std::ifstream in(kWordBreakTest);
  if (!in) GTEST_SKIP() << kWordBreakTest << " is missing (Debian package unicode-data)";
  std::string line;
  int cases = 0, ascii_cases = 0, failures = 0;
  while (std::getline(in, line)) {
    // Without a '#', find returns npos and the whole line is kept.
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::vector<char32_t> cps;
    std::vector<uint32_t> expected;
    std::string tok;
    while (fields >> tok) {
      if (tok == "\xc3\xb7") {  // ÷: a boundary before the next code point
        // The count of code points read so far is the index of the next one, or the end of the
        // text for the last mark.
        expected.push_back(static_cast<uint32_t>(cps.size()));
      } else if (tok != "\xc3\x97") {  // ×: none
        cps.push_back(static_cast<char32_t>(std::stoul(tok, nullptr, 16)));
      }
    }
    // Blank and comment-only lines hold no case.
    if (cps.empty()) continue;
    ++cases;
    std::vector<uint32_t> got = word_boundaries(cps);
    // The counter moves only on a mismatch; ten failures are printed at most, but the final check
    // sees the full count.
    if (got != expected && ++failures <= 10) ADD_FAILURE() << "WordBreakTest: " << line;
    // The ASCII path must agree wherever it applies.
    if (std::all_of(cps.begin(), cps.end(), [](char32_t c) { return c < 0x80; })) {
      ++ascii_cases;
      // One byte per code point, so byte offsets and code point indexes agree.
      std::string bytes(cps.begin(), cps.end());
      if (ascii_word_boundaries(bytes) != expected && ++failures <= 10)
        ADD_FAILURE() << "WordBreakTest, ASCII path: " << line;
    }
  }
  // Guards against a file that opens but yields few cases, which would otherwise pass.
  EXPECT_GT(cases, 1000);
  EXPECT_GT(ascii_cases, 50);
  EXPECT_EQ(failures, 0);
}

TEST(Segment, LongRunsStayLinear) {
  // Regional indicators and extending marks in long runs: each position is
  // decided from constant state.
  std::vector<char32_t> flags(200000, 0x1F1E6);
  std::vector<uint32_t> b = word_boundaries(flags);
  // Flags pair up, giving boundaries at 0, 2, 4 and so on to 200000: 100001 in all.
  EXPECT_EQ(b.size(), flags.size() / 2 + 1);
  std::vector<char32_t> marks(200000, 0x0301);
  marks[0] = 'a';
  // The marks all attach to the leading letter, leaving one word.
  EXPECT_EQ(word_boundaries(marks), (std::vector<uint32_t>{0, 200000}));
}

TEST(Segment, DecodeOffsets) {
  // The literal is split because b would otherwise be read as another digit of the \xff escape.
  DecodedText d = decode_utf8(
      "a\xc3\xa9\xff"
      "b");
  EXPECT_EQ(d.code_points, (std::vector<char32_t>{'a', 0xE9, 0xFFFD, 'b'}));
  // There is one offset more than code points: é fills bytes 1 and 2, the stray byte takes one,
  // and the last entry is the byte length.
  EXPECT_EQ(d.offsets, (std::vector<uint32_t>{0, 1, 3, 4, 5}));
}

}  // namespace
}  // namespace quilfen::text
