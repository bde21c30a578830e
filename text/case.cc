/*
 * Case mapping, character classes and trimming for UTF-8 text. Both case functions run through
 * map_case, which changes pure ASCII in place and sends anything else through a UTF-16 ICU string.
 * Trimming decodes inward from each end and returns a view into the caller's bytes, so the result
 * lives only as long as they do.
 */
#include "text/case.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace quilfen::text {

namespace {

bool is_ascii_text(std::string_view utf8) {
  for (char c : utf8) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string map_case(std::string_view utf8, bool upper) {
  std::string out;
  if (is_ascii_text(utf8)) {
    out.assign(utf8);
    for (char& c : out) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  if (upper) {
    // The root locale keeps the result independent of the process's default locale; under Turkish
    // rules, for instance, "i" would not become "I".
    s.toUpper(icu::Locale::getRoot());
  } else {
    s.toLower(icu::Locale::getRoot());
  }
  s.toUTF8String(out);
  return out;
}

}  // namespace

std::string to_lower(std::string_view utf8) { return map_case(utf8, false); }
std::string to_upper(std::string_view utf8) { return map_case(utf8, true); }

bool is_alphanumeric(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return true;
    default: return false;
  }
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_white_space(std::string_view utf8, bool start, bool end_too) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto n = static_cast<int32_t>(utf8.size());
  int32_t begin = 0;
  while (start && begin < n) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, n, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    begin = next;
  }
  int32_t end = n;
  while (end_too && end > begin) {
    int32_t prev = end;
    UChar32 c;
    // Bounding the backward step by begin keeps it out of what the first loop removed: " a " gives
    // begin 1 and end 2, while all-space text ends with end == begin, an empty view.
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    end = prev;
  }
  return utf8.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace quilfen::text
