/*
 * Converts languages between stored tags, names and the enum. language_from_name tests its input
 * against language_name for each tag, so a language's spelling for lookup comes from that one
 * switch.
 */
#include "text/language.h"

#include "text/case.h"

namespace quilfen::text {

Language language_from_tag(uint8_t tag) {
  // Tag 1 needs no case of its own, since the fallback already yields English.
  if (tag >= 2 && tag <= 6) return static_cast<Language>(tag);
  return Language::English;
}

std::string_view language_name(Language l) {
  switch (l) {
    case Language::English: return "english";
    case Language::Spanish: return "spanish";
    case Language::French: return "french";
    case Language::German: return "german";
    case Language::Italian: return "italian";
    case Language::Portuguese: return "portuguese";
  }
  return "english";
}

std::optional<Language> language_from_name(std::string_view name, std::string* lowered) {
  std::string lower = to_lower(name);
  std::optional<Language> found;
  for (uint8_t tag = 1; tag <= 6; ++tag) {
    auto l = static_cast<Language>(tag);
    if (lower == language_name(l)) found = l;
  }
  // Moved out only after the loop, which still compares against lower.
  if (lowered) *lowered = std::move(lower);
  return found;
}

std::string unknown_language_text(std::string_view lowered) {
  return "unknown language '" + std::string(lowered) +
         "' (expected one of: english, spanish, french, german, italian, portuguese)";
}

}  // namespace quilfen::text
