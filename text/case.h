// Unicode case mapping, white space and trimming of UTF-8 text: the one
// toolkit of the tokenizer, the Cypher string functions and the error
// classifier.
#pragma once

#include <string>
#include <string_view>

namespace quilfen::text {

// The full lower-case (upper-case) mapping of the root locale, with the
// final-sigma rule (ß upper-cases to SS; a final capital sigma lower-cases
// to ς); the result may be longer than the input. Ill-formed UTF-8 becomes
// U+FFFD. ASCII text is mapped byte by byte.
std::string to_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);

// Alphabetic, or of general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// text without leading (start) and/or trailing (end) White_Space
// characters; trimming stops at a byte that is not part of a well-formed
// character.
std::string_view trim_white_space(std::string_view utf8, bool start = true, bool end = true);

}  // namespace quilfen::text
