// Parse entry: from a query text to a checked syntax tree.
//
// parse_query lexes the text, estimates its nesting from the tokens, refuses
// absurdly nested texts, runs the grammar (on a 256 MiB-stack thread when the
// estimate says the text nests deeply), then star expansion and the semantic
// checks. Every failure is a message text whose error kind is Parse.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "parser/ast.h"
#include "parser/token.h"

namespace quilfen::parser {

struct ParsedQuery {
  Statement statement;
  bool needs_deep_stack = false;
};

// Peaks of the nesting pre-scan over a token list.
struct NestingEstimate {
  uint64_t peak_cost = 0;
  uint64_t peak_depth = 0;
  uint64_t peak_operators = 0;
  uint64_t peak_unions = 0;
};

inline constexpr uint64_t kMaxNestingCost = 100000;
inline constexpr uint64_t kDeepStackCost = 1000;
inline constexpr std::string_view kTooDeeplyNested =
    "SyntaxError: query is too deeply nested; reduce nesting of brackets, CASE expressions, "
    "UNION clauses, or chained operators";

// The one entry from a text to a ParsedQuery; the error is the Parse
// message (without the "parse error: " prefix of the error type).
std::expected<ParsedQuery, std::string> parse_query(std::string_view text);

// One linear pass over the tokens estimating how deeply they nest.
NestingEstimate estimate_nesting(const TokenList& tokens);

// Whether the grammar may run on the calling thread.
bool parses_inline(const NestingEstimate& e);

// The grammar over a token list: statements separated by semicolons, then
// star expansion and the semantic checks. Zero statements give an empty
// Pipeline, one is itself, several a Pipeline.
std::expected<Statement, std::string> parse_tokens(std::string_view text, const TokenList& tokens);

// Star expansion and semantic checks of a parsed statement (semantic_*.cc);
// returns the first error message, or nothing.
std::optional<std::string> analyze(Statement& statement);

}  // namespace quilfen::parser
