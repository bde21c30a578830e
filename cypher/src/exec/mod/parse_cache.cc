/*
 * Turns query text into a shared parsed statement or a parse error, remembering either outcome.
 * parse_cached picks the calling thread's cache and parse_through drives it: lookup, then on a
 * miss parse and insert. Lookups and inserts advance one counter, whose stamps on the entries
 * decide which is evicted.
 */
#include "exec/mod/parse_cache.h"

#include <utility>

namespace quilfen::exec {

std::optional<ParseOutcome> ParseCache::lookup(std::string_view text) {
  ++tick_;
  auto it = entries_.find(text);
  if (it == entries_.end()) return std::nullopt;
  it->second.last_used = tick_;
  return it->second.outcome;
}

void ParseCache::evict_oldest() {
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // Stamps are distinct because the counter advances before each one is given, so no tie needs
    // breaking.
    if (oldest == entries_.end() || it->second.last_used < oldest->second.last_used) oldest = it;
  }
  if (oldest != entries_.end()) entries_.erase(oldest);
}

void ParseCache::insert(std::string_view text, ParseOutcome outcome) {
  // At 256 entries a new text evicts one first, so the size ends at 256 again; replacing a present
  // text evicts nothing.
  if (entries_.size() >= kMaxEntries && !contains(text)) evict_oldest();
  ++tick_;
  Entry entry{std::move(outcome), tick_};
  auto it = entries_.find(text);
  if (it != entries_.end()) {
    it->second = std::move(entry);
  } else {
    entries_.emplace(std::string(text), std::move(entry));
  }
}

namespace {

ParseOutcome parse_now(std::string_view text, const ParseFunction& parse) {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(CypherError::parse(std::move(parsed.error())));
  return SharedStatement{std::make_shared<const parser::Statement>(std::move(parsed->statement)),
                         parsed->needs_deep_stack};
}

}  // namespace

ParseOutcome parse_through(ParseCache& cache, std::string_view text, const ParseFunction& parse) {
  // A text of exactly 8192 bytes is still cached; 8193 bypasses both lookup and insert.
  if (text.size() > ParseCache::kMaxCachedTextBytes) return parse_now(text, parse);
  if (auto hit = cache.lookup(text)) return std::move(*hit);
  ParseOutcome outcome = parse_now(text, parse);
  // Stores a copy that shares the Statement, so a later eviction leaves the caller's outcome
  // valid.
  cache.insert(text, outcome);
  return outcome;
}

ParseCache& thread_parse_cache() {
  // Scratch, not statement state: parse outcomes depend on the text alone.
  thread_local ParseCache cache;
  return cache;
}

ParseOutcome parse_cached(std::string_view text) {
  static const ParseFunction parse = [](std::string_view t) { return parser::parse_query(t); };
  return parse_through(thread_parse_cache(), text, parse);
}

}  // namespace quilfen::exec
