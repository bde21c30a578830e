#include "parser/grammar.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"

namespace quilfen::parser {

bool operator==(const Expected& a, const Expected& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Expected::Kind::Token: return a.token == b.token;
    case Expected::Kind::Label:
    case Expected::Kind::Named: return a.text == b.text;
    default: return true;
  }
}

std::string render_expected_item(const Expected& e) {
  switch (e.kind) {
    case Expected::Kind::Token: return "'" + e.token.debug() + "'";
    case Expected::Kind::Label: return e.text;
    case Expected::Kind::Named: return "'" + e.text + "'";
    case Expected::Kind::Any: return "any";
    case Expected::Kind::SomethingElse: return "something else";
    case Expected::Kind::EndOfInput: return "end of input";
  }
  return "something else";
}

std::string render_expected_list(const std::vector<Expected>& items) {
  if (items.empty()) return "something else";
  if (items.size() == 1) return render_expected_item(items[0]);
  std::string out;
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    out += render_expected_item(items[i]);
    out += ", ";
  }
  out += "or ";
  out += render_expected_item(items.back());
  return out;
}

std::string render_syntax_error(const SyntaxError& e) {
  std::string out;
  if (e.message) {
    out = fmt::format("{} at {}..{}", *e.message, e.span.start, e.span.end);
  } else {
    out = "found ";
    out += e.found ? "'" + e.found->debug() + "'" : std::string("end of input");
    out += fmt::format(" at {}..{} expected ", e.span.start, e.span.end);
    out += render_expected_list(e.expected);
  }
  for (const auto& [item, span] : e.contexts) {
    out += fmt::format(" in {} at {}..{}", render_expected_item(item), span.start, span.end);
  }
  return out;
}

namespace {

// The edit distance of a and b under ASCII case folding, a swap of two
// neighbouring letters counting as one edit.
size_t keyword_distance(std::string_view a, std::string_view b) {
  // Three rows of the optimal-alignment table: two back, one back, this.
  std::vector<size_t> back2(b.size() + 1), back1(b.size() + 1), row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) back1[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const bool same = base::ascii_lower(a[i - 1]) == base::ascii_lower(b[j - 1]);
      row[j] = std::min({back1[j] + 1, row[j - 1] + 1, back1[j - 1] + (same ? 0 : 1)});
      if (i > 1 && j > 1 && base::ascii_lower(a[i - 1]) == base::ascii_lower(b[j - 2]) &&
          base::ascii_lower(a[i - 2]) == base::ascii_lower(b[j - 1])) {
        row[j] = std::min(row[j], back2[j - 2] + 1);
      }
    }
    std::swap(back2, back1);
    std::swap(back1, row);
  }
  return back1[b.size()];
}

}  // namespace

void merge_syntax_error(std::optional<SyntaxError>& slot, SyntaxError incoming) {
  if (!slot || incoming.position > slot->position) {
    slot = std::move(incoming);
    return;
  }
  if (incoming.position < slot->position) return;
  for (auto& item : incoming.expected) {
    bool seen = false;
    for (const auto& have : slot->expected) {
      if (have == item) {
        seen = true;
        break;
      }
    }
    if (!seen) slot->expected.push_back(std::move(item));
  }
}

void ParserState::note_keyword_miss(std::string_view kw) {
  if (pos_ < keyword_miss_at_) return;
  if (pos_ > keyword_miss_at_ || keyword_misses_.empty()) {
    keyword_miss_at_ = pos_;
    keyword_misses_.clear();
  }
  if (std::find(keyword_misses_.begin(), keyword_misses_.end(), kw) == keyword_misses_.end()) {
    keyword_misses_.emplace_back(kw);
  }
}

std::optional<std::string> ParserState::keyword_near(size_t position, std::string_view word) const {
  // A short word is too near too many keywords to point at one.
  if (position != keyword_miss_at_ || word.size() < 3) return std::nullopt;
  std::optional<std::string> best;
  size_t best_distance = 0;
  for (const std::string& kw : keyword_misses_) {
    // One edit in a keyword of up to four letters, two in a longer one.
    const size_t allowed = kw.size() <= 4 ? 1 : 2;
    const size_t d = keyword_distance(word, kw);
    if (d == 0 || d > allowed || (best && d >= best_distance)) continue;
    best = kw;
    best_distance = d;
  }
  return best;
}

Span ParserState::span_at(size_t position) const {
  if (position < tokens_->size()) return (*tokens_)[position].span;
  return Span{text_.size(), text_.size()};
}

std::string_view ParserState::text_between(size_t from, size_t to) const {
  if (from >= to || from >= tokens_->size()) return {};
  size_t last = std::min(to, tokens_->size()) - 1;
  size_t a = (*tokens_)[from].span.start;
  size_t b = (*tokens_)[last].span.end;
  return text_.substr(a, b - a);
}

void ParserState::expect_here(Expected item) {
  SyntaxError e;
  e.position = pos_;
  e.span = span_at(pos_);
  if (pos_ < tokens_->size()) e.found = (*tokens_)[pos_].token;
  e.expected.push_back(std::move(item));
  record(std::move(e));
}

const Token* any_token(ParserState& st) {
  const SpannedToken* t = st.peek();
  if (!t) {
    st.expect_here(Expected::any());
    return nullptr;
  }
  st.advance();
  return &t->token;
}

bool token(ParserState& st, TokenKind kind) {
  const SpannedToken* t = st.peek();
  if (!t) {
    st.expect_here(Expected::any());
    return false;
  }
  if (t->token.kind() != kind) {
    st.expect_here(Expected::something_else());
    return false;
  }
  st.advance();
  return true;
}

bool token(ParserState& st, const Token& expected) {
  const SpannedToken* t = st.peek();
  if (!t) {
    st.expect_here(Expected::any());
    return false;
  }
  if (!(t->token == expected)) {
    st.expect_here(Expected::something_else());
    return false;
  }
  st.advance();
  return true;
}

bool keyword(ParserState& st, std::string_view kw) {
  const SpannedToken* t = st.peek();
  if (!t) {
    st.expect_here(Expected::any());
    return false;
  }
  if (!keyword_matches(kw, t->token)) {
    st.expect_here(Expected::something_else());
    if (t->token.kind() == TokenKind::Ident) st.note_keyword_miss(kw);
    return false;
  }
  st.advance();
  return true;
}

std::optional<std::string> ident(ParserState& st) {
  const SpannedToken* t = st.peek();
  if (!t) {
    st.expect_here(Expected::any());
    return std::nullopt;
  }
  if (t->token.kind() != TokenKind::Ident) {
    st.expect_here(Expected::something_else());
    return std::nullopt;
  }
  st.advance();
  return t->token.text();
}

bool end_of_input(ParserState& st) {
  if (st.at_end()) return true;
  st.expect_here(Expected::end_of_input());
  return false;
}

bool peek_token(const ParserState& st, TokenKind kind, size_t ahead) {
  const SpannedToken* t = st.peek(ahead);
  return t && t->token.kind() == kind;
}

bool peek_keyword(const ParserState& st, std::string_view kw, size_t ahead) {
  const SpannedToken* t = st.peek(ahead);
  return t && keyword_matches(kw, t->token);
}

}  // namespace quilfen::parser
