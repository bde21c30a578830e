// SET items, REMOVE items and MERGE items with their ON CREATE / ON MATCH
// actions.
#include "parser/clause_rules.h"

namespace quilfen::parser::clause {

namespace {

// Tries the property form first; when no dot follows the variable, the cursor goes back and the
// label form reads the variable again. `n.age = 1` gives a Property for n and age, while `n:A:B`
// gives a single Labels item holding A and B.
std::optional<SetItem> set_item(ParserState& st) {
  return first_of(
      st,
      [&]() -> std::optional<SetItem> {
        auto variable = ident(st);
        if (!variable || !token(st, TokenKind::Dot)) return std::nullopt;
        auto property = ident(st);
        if (!property || !token(st, TokenKind::Eq)) return std::nullopt;
        auto value = expression(st);
        if (!value) return std::nullopt;
        return SetItem::Property{std::move(*variable), std::move(*property), std::move(*value)};
      },
      [&]() -> std::optional<SetItem> {
        auto variable = ident(st);
        if (!variable) return std::nullopt;
        auto labels = label_names(st, TokenKind::Colon, 1);
        if (!labels) return std::nullopt;
        return SetItem::Labels{std::move(*variable), std::move(*labels)};
      });
}

// One written REMOVE item: a property, or one entry per label.
std::optional<std::vector<RemoveItem>> remove_item(ParserState& st) {
  // The variable is read before the choice between the two forms, so this outer attempt is what
  // gives it back when neither a property nor a label follows.
  return attempt(st, [&]() -> std::optional<std::vector<RemoveItem>> {
    auto variable = ident(st);
    if (!variable) return std::nullopt;
    return first_of(
        st,
        [&]() -> std::optional<std::vector<RemoveItem>> {
          if (!token(st, TokenKind::Dot)) return std::nullopt;
          auto property = ident(st);
          if (!property) return std::nullopt;
          std::vector<RemoveItem> out;
          out.push_back(RemoveItem::Property{*variable, std::move(*property)});
          return out;
        },
        [&]() -> std::optional<std::vector<RemoveItem>> {
          auto labels = label_names(st, TokenKind::Colon, 1);
          if (!labels) return std::nullopt;
          std::vector<RemoveItem> out;
          // Each label becomes an entry of its own, so the variable is copied rather than moved:
          // `n:A:B` gives two Label entries, both for n.
          for (auto& label : *labels) out.push_back(RemoveItem::Label{*variable, std::move(label)});
          return out;
        });
  });
}

// "ON" ("CREATE" "SET" items | "MATCH" "SET" items): (true for CREATE, items).
std::optional<std::pair<bool, std::vector<SetItem>>> merge_action(ParserState& st) {
  using Action = std::pair<bool, std::vector<SetItem>>;
  return attempt(st, [&]() -> std::optional<Action> {
    if (!keyword(st, "ON")) return std::nullopt;
    auto action_of = [&](std::string_view kw, bool on_create) -> std::optional<Action> {
      if (!keyword(st, kw) || !keyword(st, "SET")) return std::nullopt;
      auto items = set_items(st);
      if (!items) return std::nullopt;
      return Action{on_create, std::move(*items)};
    };
    // ON is already consumed here and both branches start right after it; if neither fits, the
    // enclosing attempt gives ON back too.
    return first_of(
        st, [&] { return action_of("CREATE", true); }, [&] { return action_of("MATCH", false); });
  });
}

}  // namespace

std::optional<std::vector<SetItem>> set_items(ParserState& st) {
  return separated(
      st, [](ParserState& s) { return set_item(s); }, TokenKind::Comma, 1);
}

std::optional<std::vector<RemoveItem>> remove_items(ParserState& st) {
  auto lists = separated(
      st, [](ParserState& s) { return remove_item(s); }, TokenKind::Comma, 1);
  if (!lists) return std::nullopt;
  // Flattens the lists in written order: `a:X:Y, b.p` comes back from remove_item as lists of two
  // and one entries and leaves here as three.
  std::vector<RemoveItem> flat;
  for (auto& list : *lists) {
    for (auto& item : list) flat.push_back(std::move(item));
  }
  return flat;
}

std::optional<MergeStatement> merge_item(ParserState& st) {
  return attempt(st, [&]() -> std::optional<MergeStatement> {
    if (!keyword(st, "MERGE")) return std::nullopt;
    auto pattern = path_pattern(st);
    if (!pattern) return std::nullopt;
    MergeStatement merge;
    merge.pattern = std::move(*pattern);
    // No action at all is a valid outcome, so the result is used without a check.
    auto actions = repeat(st, [](ParserState& s) { return merge_action(s); });
    for (auto& [on_create, items] : *actions) {
      // Actions of one kind add up instead of replacing each other: ON CREATE, ON MATCH, ON CREATE
      // with one item each leave two items in on_create_set and one in on_match_set, each list in
      // written order.
      auto& target = on_create ? merge.on_create_set : merge.on_match_set;
      for (auto& item : items) target.push_back(std::move(item));
    }
    return merge;
  });
}

std::optional<std::vector<MergeStatement>> merge_list(ParserState& st) {
  return separated(
      st, [](ParserState& s) { return merge_item(s); }, TokenKind::Comma, 1);
}

}  // namespace quilfen::parser::clause
