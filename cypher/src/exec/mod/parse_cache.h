// ParseCache: the per-thread cache of parse outcomes, keyed by the exact
// query text.
//
// A successful parse is kept as a shared Statement with its deep-stack
// flag (read-only but for the slot memos described below); a failed parse is kept as its Parse
// error, so the same bad text is not parsed again. At most 256 entries; a miss with a full cache
// evicts the least recently used entry (a use counter per thread orders
// them). Texts longer than 8192 bytes are parsed on every call and never
// cached. The cache is never invalidated: an outcome is only the parse of a
// text, whatever the database holds. Nothing of the cache is held while a
// text is parsed or a statement runs, so a statement may enter the query
// entry again on the same thread.
//
// A cached Statement is read-only but for the base::SlotMemo of its variable
// references, which may hold the slot a run of the text on this thread found
// in one of its layouts; each run's layouts draw new serials, so what an
// earlier run left there is never used, only overwritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "exec/mod/cypher_error.h"
#include "parser/ast.h"
#include "parser/parse.h"

namespace quilfen::exec {

struct SharedStatement {
  std::shared_ptr<const parser::Statement> statement;
  bool needs_deep_stack = false;
};

using ParseOutcome = std::expected<SharedStatement, CypherError>;

class ParseCache {
 public:
  static constexpr size_t kMaxEntries = 256;
  static constexpr size_t kMaxCachedTextBytes = 8192;

  // The cached outcome of exactly this text (refreshing its last use), or
  // nothing.
  std::optional<ParseOutcome> lookup(std::string_view text);
  // Inserts an outcome for a text not in the cache, evicting the least
  // recently used entry first when the cache is full.
  void insert(std::string_view text, ParseOutcome outcome);

  size_t size() const { return entries_.size(); }
  bool contains(std::string_view text) const { return entries_.find(text) != entries_.end(); }

 private:
  struct Entry {
    ParseOutcome outcome;
    uint64_t last_used = 0;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void evict_oldest();

  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
  uint64_t tick_ = 0;
};

// The parser the cache calls on a miss.
using ParseFunction =
    std::function<std::expected<parser::ParsedQuery, std::string>(std::string_view)>;

// The outcome of a text through `cache`: a hit, or a parse with `parse` that
// is cached when the text is short enough.
ParseOutcome parse_through(ParseCache& cache, std::string_view text, const ParseFunction& parse);

// The calling thread's cache (created empty on first use).
ParseCache& thread_parse_cache();

// The outcome of a text through the calling thread's cache and the parser.
ParseOutcome parse_cached(std::string_view text);

}  // namespace quilfen::exec
