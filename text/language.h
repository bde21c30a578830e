// Language: the stemming language of a full-text index.
//
// The tag values are what an index stores with its marker; names are the
// lower-case variant names users pass ("english" ... "portuguese").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilfen::text {

enum class Language : uint8_t {
  English = 1,
  Spanish = 2,
  French = 3,
  German = 4,
  Italian = 5,
  Portuguese = 6,
};

// The language of a stored tag byte: 2..6 name their language, every other
// byte (0, 1, 7 and above) reads as English.
Language language_from_tag(uint8_t tag);
inline uint8_t language_tag(Language l) { return static_cast<uint8_t>(l); }

// "english", "spanish", ...
std::string_view language_name(Language l);

// The language a user named: the name is lower-cased with the full Unicode
// mapping and must then equal one of the six names exactly. nullopt for any
// other name; `lowered` receives the lower-cased text either way.
std::optional<Language> language_from_name(std::string_view name, std::string* lowered = nullptr);

// The message of a name that is not a language (without a class prefix).
std::string unknown_language_text(std::string_view lowered);

}  // namespace quilfen::text
