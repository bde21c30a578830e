// Full Unicode lower-casing of UTF-8 text (with the final-sigma rule), and
// the character tests the tokenizer needs.
#pragma once

#include <string>
#include <string_view>

namespace quilfen::text {

// The full lower-case mapping of the root locale; the result may be longer
// than the input. Ill-formed UTF-8 becomes U+FFFD.
std::string to_lower(std::string_view utf8);

// Alphabetic, or of general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// text without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view utf8);

}  // namespace quilfen::text
