#include "exec/mod/dispatch.h"

#include <utility>

#include "base/interrupt.h"
#include "base/try.h"
#include "exec/expr/functions/functions.h"
#include "exec/mod/handlers.h"
#include "exec/mod/schema_statements.h"
#include "exec/mod/write_protocol.h"
#include "exec/write/create.h"
#include "plan/optimize/optimize.h"

namespace quilfen::exec {

namespace {

// Runs the patterns of one CREATE statement in a write of their own; the
// variables they bind are added to `bindings`, so later patterns (and, in a
// pipeline, later CREATE statements) reuse the nodes they name.
ExecResult create_statement(const QueryContext& qc, const Statement::CreatePattern& s,
                            expr::VarMap& bindings) {
  return classified(
      run_write(qc, WriteCaches::Fresh, [&](graph::WriteScope& scope) -> StatementResult {
        expr::VarMap working = bindings;
        QF_TRY(write::create_patterns(scope, s.patterns, working, qc.eval_context(&scope.txn)));
        bindings = std::move(working);
        return QueryResult::empty();
      }));
}

// A statement whose work runs inside the dispatcher's write protocol.
template <class Handler, class Payload>
ExecResult in_write(const QueryContext& qc, WriteCaches caches, Handler handler,
                    const Payload& payload) {
  return classified(
      run_write(qc, caches, [&](graph::WriteScope& scope) { return handler(qc, scope, payload); }));
}

ExecResult dispatch_statement(const QueryContext& qc, const parser::Statement& statement);

}  // namespace

ExecResult execute_statement(const QueryContext& qc, const parser::Statement& statement) {
  // Compiled =~ patterns live for one statement.
  struct RegexCacheReset {
    ~RegexCacheReset() { expr::clear_regex_cache(); }
  } reset_regex_cache;
  // A broken optimizer invariant ends this statement only; the write
  // protocol's guards have aborted its transaction by the time it lands.
  try {
    return dispatch_statement(qc, statement);
  } catch (const optimize::InternalError& e) {
    return std::unexpected(classify_error(e.what()));
  }
}

namespace {

ExecResult dispatch_statement(const QueryContext& qc, const parser::Statement& statement) {
  return std::visit(
      parser::Overloaded{
          [&](const Statement::Query& s) { return classified(run_query_statement(qc, s)); },
          [&](const Statement::CreatePattern& s) {
            expr::VarMap bindings;
            return create_statement(qc, s, bindings);
          },
          [&](const Statement::MatchThenSet& s) {
            return in_write(qc, WriteCaches::Fresh, match_then_set, s);
          },
          [&](const Statement::MatchThenDelete& s) {
            return in_write(qc, WriteCaches::Kept, match_then_delete, s);
          },
          [&](const Statement::Merge& s) { return classified(run_merge(qc, s)); },
          [&](const Statement::CreateIndex& s) {
            return in_write(qc, WriteCaches::Kept, create_index, s);
          },
          [&](const Statement::DropIndex& s) {
            return in_write(qc, WriteCaches::Kept, drop_index, s);
          },
          [&](const Statement::Remove& s) {
            return in_write(qc, WriteCaches::Fresh, match_then_remove, s);
          },
          [&](const Statement::Union& s) { return union_statement(qc, s); },
          [&](const Statement::CreatePatternReturn& s) {
            return classified(create_pattern_return(qc, s));
          },
          [&](const Statement::MatchThenSetReturn& s) {
            return classified(match_then_set_return(qc, s));
          },
          [&](const Statement::Foreach& s) { return classified(foreach_statement(qc, s)); },
          [&](const Statement::CreateConstraint& s) {
            return in_write(qc, WriteCaches::Kept, create_constraint, s);
          },
          [&](const Statement::DropConstraint& s) {
            return in_write(qc, WriteCaches::Kept, drop_constraint, s);
          },
          [&](const Statement::MergeReturn& s) { return classified(merge_return(qc, s)); },
          [&](const Statement::MatchThenDeleteReturn& s) {
            return classified(match_then_delete_return(qc, s));
          },
          [&](const Statement::RemoveReturn& s) { return classified(remove_return(qc, s)); },
          [&](const Statement::Copy& s) { return classified(copy_statement(qc, s)); },
          [&](const Statement::ExportDatabase& s) {
            return classified(export_database_statement(qc, s));
          },
          [&](const Statement::ImportDatabase& s) {
            return classified(import_database_statement(qc, s));
          },
          [&](const Statement::Pipeline& s) { return execute_pipeline(qc, s.statements); },
      },
      statement.v);
}

}  // namespace

namespace {

// What a text whose statement `failed` (0-based) of `count` failed left
// behind: the statements before it committed each on its own.
std::string pipeline_failure_note(size_t failed, size_t count) {
  std::string note = " (statement " + std::to_string(failed + 1) + " of " + std::to_string(count);
  if (failed == 0) return note + " failed; nothing of the text was stored)";
  if (failed == 1) return note + " failed; the statement before it was stored)";
  return note + " failed; the " + std::to_string(failed) + " statements before it were stored)";
}

}  // namespace

ExecResult execute_pipeline(const QueryContext& qc,
                            const std::vector<parser::Statement>& statements) {
  // Variables made by the CREATE statements of the text, seen by the later
  // CREATE statements of the same text.
  expr::VarMap shared;
  QueryResult last = QueryResult::empty();
  for (size_t i = 0; i < statements.size(); ++i) {
    const parser::Statement& statement = statements[i];
    // The commit of the statement before closed the interrupt: this one
    // hears a stop again (the ones before it stay committed).
    if (base::Interrupt* interrupt = qc.statement.interrupt()) interrupt->reopen();
    ExecResult r = statement.is<Statement::CreatePattern>()
                       ? create_statement(qc, statement.get<Statement::CreatePattern>(), shared)
                       : execute_statement(qc, statement);
    if (!r) {
      // The message keeps its class prefix; the note says where the text
      // stopped, since what ran before stays stored.
      r.error().message += pipeline_failure_note(i, statements.size());
      return r;
    }
    last = std::move(*r);
  }
  last.statement_count = statements.size();
  return last;
}

std::string not_supported_yet(std::string_view what) {
  std::string out(what);
  out += " is not supported yet";
  return out;
}

}  // namespace quilfen::exec
