// Word segmentation by the default word boundary rules of Unicode Standard
// Annex #29 (rules WB1 to WB999, no dictionaries for any script).
//
// The classes come from ICU's Word_Break and Extended_Pictographic
// properties. The scan is one pass over the text with constant state per
// position, so its cost is linear in the text's length whatever the input.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quilfen::text {

// The boundary positions of a code point sequence: indices in [0, n], the
// first 0 and the last n (none for an empty sequence).
std::vector<uint32_t> word_boundaries(std::span<const char32_t> text);

// The same for a text of ASCII bytes (each below 0x80), whose code point and
// byte positions agree; it spares decoding the commonest texts.
std::vector<uint32_t> ascii_word_boundaries(std::string_view text);

// A UTF-8 text decoded for segmentation: its code points (ill-formed bytes
// become U+FFFD, one per maximal ill-formed subsequence) and the byte offset
// at which each starts, with the text's length appended.
struct DecodedText {
  std::vector<char32_t> code_points;
  std::vector<uint32_t> offsets;
};
DecodedText decode_utf8(std::string_view utf8);

}  // namespace quilfen::text
