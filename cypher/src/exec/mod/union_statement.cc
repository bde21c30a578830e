// UNION and UNION ALL: both sides run as statements of their own (each
// commits its own writes), then their records are joined.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "exec/mod/handlers.h"
#include "exec/mod/union.h"
#include "exec/read/execute.h"
#include "lmdb/txn.h"

namespace quilfen::exec {

namespace {

const parser::Statement::Union* as_union(const parser::Statement& s) {
  return s.as<parser::Statement::Union>();
}

// A column list as ["a", "b"], names quoted and escaped.
std::string debug_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (unsigned char c : names[i]) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    out += '"';
  }
  return out + "]";
}

// A side's error is already classified: it is passed on as it is. Its
// records come with their keys, entities keyed by id.
ExecResult run_side(const QueryContext& qc, const parser::Statement& side) {
  const QueryContext::RecordKeysScope keyed(qc);
  ExecResult r = execute_statement(qc, side);
  if (r) ensure_record_keys(*r);
  return r;
}

// Whether no side of the chain writes (nor calls anything but reads).
bool reads_only(const parser::Statement& side) {
  if (const auto* u = as_union(side)) return reads_only(*u->left) && reads_only(*u->right);
  const auto* q = side.as<parser::Statement::Query>();
  return q != nullptr && std::none_of(q->clauses.begin(), q->clauses.end(), read::is_write_clause);
}

}  // namespace

bool union_mixes_all(const parser::Statement::Union& u) {
  for (const parser::Statement* child : {&*u.left, &*u.right}) {
    const auto* c = as_union(*child);
    if (c != nullptr && (c->all != u.all || union_mixes_all(*c))) return true;
  }
  return false;
}

bool same_columns(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a == b;
}

ExecResult union_statement(const QueryContext& qc, const Statement::Union& s) {
  if (union_mixes_all(s)) {
    return std::unexpected(
        classify_error("SyntaxError: mixing UNION and UNION ALL in the same query is not allowed"));
  }
  // Sides that only read see one committed state together: this read
  // transaction is the statement's while both run.
  std::optional<lmdb::ReadTxn> view;
  std::optional<graph::StatementContext::TxnScope> in_view;
  if (reads_only(*s.left) && reads_only(*s.right) && !qc.statement.has_txn()) {
    auto begun = qc.graph().store->begin_read();
    if (!begun) return std::unexpected(classify_error(begun.error().to_string()));
    view.emplace(std::move(*begun));
    in_view.emplace(qc.statement, &*view);
  }
  auto left = run_side(qc, *s.left);
  if (!left) return std::unexpected(std::move(left.error()));
  auto right = run_side(qc, *s.right);
  if (!right) return std::unexpected(std::move(right.error()));
  if (!same_columns(left->columns, right->columns)) {
    return std::unexpected(classify_error("SyntaxError: UNION column mismatch \u2014 left " +
                                          debug_list(left->columns) + ", right " +
                                          debug_list(right->columns)));
  }
  QueryResult result;
  result.columns = left->columns;
  result.records = std::move(left->records);
  result.record_keys = std::move(left->record_keys);
  for (auto& r : right->records) result.records.push_back(std::move(r));
  for (auto& k : right->record_keys) result.record_keys.push_back(std::move(k));
  if (!s.all) {
    std::unordered_set<std::string> seen;
    drop_repeated_records(result, seen);
  }
  // A union that is itself a side hands its keys on to the outer one.
  if (!qc.record_keys_wanted()) result.record_keys.clear();
  result.statement_count = 1;
  return result;
}

}  // namespace quilfen::exec
