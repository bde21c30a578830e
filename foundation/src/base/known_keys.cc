/*
 * Words the complaint about an unknown key, listing accepted keys in the order given.
 */
#include "base/known_keys.h"

namespace quilfen::base {

std::string unknown_key_complaint(std::string_view noun, std::string_view key, KnownKeys accepted) {
  std::string out = "has no " + std::string(noun) + " `" + std::string(key) + "`; ";
  if (accepted.empty()) return out + "it takes none";
  out += "accepted: ";
  // Keys a and b give "accepted: a, b".
  bool first = true;
  for (std::string_view a : accepted) {
    if (!first) out += ", ";
    first = false;
    out += a;
  }
  return out;
}

}  // namespace quilfen::base
