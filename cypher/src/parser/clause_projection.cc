// Projection items of RETURN and WITH, sort items, and the RETURN part with
// its ORDER BY, SKIP and LIMIT.
#include <string_view>

#include "parser/clause_rules.h"
#include "parser/expr_names.h"

namespace quilfen::parser::clause {

namespace {

// The text an item was written as: from the start of its first token to the
// end of the last token its expression consumed. Tokens neither begin nor
// end with white space, so the text needs no trimming.
std::optional<std::string> source_text(const ParserState& st, size_t first, size_t end) {
  // An expression that consumed no token has no text.
  if (first >= end) return std::nullopt;
  return std::string(st.text_between(first, end));
}

// An AS without a name after it is given back, and the item then counts as having no alias.
std::optional<std::string> alias(ParserState& st) {
  return attempt(st, [&]() -> std::optional<std::string> {
    if (!keyword(st, "AS")) return std::nullopt;
    return ident(st);
  });
}

std::optional<ReturnItem> projection_item(ParserState& st, bool keep_source) {
  size_t first = st.pos();
  auto e = expression(st);
  if (!e) return std::nullopt;
  // Taken before alias() moves the cursor, so that the source text covers the expression alone.
  // `n.age + 1` keeps its text in RETURN; `n.age AS a` gets an alias and no text.
  size_t end = st.pos();
  ReturnItem item{std::move(*e), alias(st), std::nullopt};
  if (keep_source && !item.alias) item.source_text = source_text(st, first, end);
  return item;
}

std::optional<std::vector<ReturnItem>> item_list(ParserState& st, bool keep_source) {
  return separated(
      st, [keep_source](ParserState& s) { return projection_item(s, keep_source); },
      TokenKind::Comma, 1);
}

// Represents `*` as a call named kStarCall without arguments, so that it travels in the same
// ReturnItem list as the written items.
ReturnItem star_item() {
  return ReturnItem{Expr::call(std::string(kStarCall), {}), std::nullopt, std::nullopt};
}

std::optional<std::vector<ReturnItem>> projection_of(ParserState& st, bool keep_source) {
  return first_of(
      st,
      [&]() -> std::optional<std::vector<ReturnItem>> {
        if (!token(st, TokenKind::Star)) return std::nullopt;
        std::vector<ReturnItem> items;
        items.push_back(star_item());
        // The comma and the items after it stand or fall together: `*, n.age` gives two items, but
        // after `*,` with no item following, the comma is given back and the star alone is the
        // result.
        auto more = attempt(st, [&]() -> std::optional<std::vector<ReturnItem>> {
          if (!token(st, TokenKind::Comma)) return std::nullopt;
          return item_list(st, keep_source);
        });
        if (more) {
          for (auto& item : *more) items.push_back(std::move(item));
        }
        return items;
      },
      [&] { return item_list(st, keep_source); });
}

std::optional<SortItem> sort_item(ParserState& st) {
  auto e = expression(st);
  if (!e) return std::nullopt;
  // Without a direction word the order is ascending.
  bool ascending = true;
  if (keyword(st, "ASCENDING") || keyword(st, "ASC")) {
    ascending = true;
  } else if (keyword(st, "DESCENDING") || keyword(st, "DESC")) {
    ascending = false;
  }
  return SortItem{std::move(*e), ascending};
}

}  // namespace

std::optional<std::vector<ReturnItem>> projection(ParserState& st) {
  return projection_of(st, /*keep_source=*/true);
}

std::optional<std::vector<ReturnItem>> with_projection(ParserState& st) {
  return projection_of(st, /*keep_source=*/false);
}

std::optional<std::vector<SortItem>> sort_items(ParserState& st) {
  return separated(
      st, [](ParserState& s) { return sort_item(s); }, TokenKind::Comma, 1);
}

std::optional<ReturnPart> return_head(ParserState& st) {
  return attempt(st, [&]() -> std::optional<ReturnPart> {
    if (!keyword(st, "RETURN")) return std::nullopt;
    ReturnPart part;
    // A DISTINCT here is taken as the flag and not reconsidered as a name, so RETURN DISTINCT with
    // nothing after it fails and the attempt gives back both words.
    part.distinct = keyword(st, "DISTINCT");
    auto items = projection(st);
    if (!items) return std::nullopt;
    part.items = std::move(*items);
    return part;
  });
}

// Tries each part once, in this order, and leaves a missing one empty, so the call itself cannot
// fail. With `LIMIT 5 SKIP 2`, only limit is set and the cursor stays before SKIP.
void closing_parts(ParserState& st, ReturnPart& part) {
  part.order_by = attempt(st, [&]() -> std::optional<OrderBy> {
    if (!keyword(st, "ORDER") || !keyword(st, "BY")) return std::nullopt;
    auto items = sort_items(st);
    if (!items) return std::nullopt;
    return OrderBy{std::move(*items)};
  });
  part.skip = attempt(st, [&]() -> std::optional<Expr> {
    if (!keyword(st, "SKIP")) return std::nullopt;
    return expression(st);
  });
  part.limit = attempt(st, [&]() -> std::optional<Expr> {
    if (!keyword(st, "LIMIT")) return std::nullopt;
    return expression(st);
  });
}

std::optional<ReturnPart> return_tail(ParserState& st) {
  // Needs no attempt around it: return_head restores the cursor itself on failure, and nothing
  // after it can fail.
  auto part = return_head(st);
  if (!part) return std::nullopt;
  closing_parts(st, *part);
  return part;
}

}  // namespace quilfen::parser::clause
