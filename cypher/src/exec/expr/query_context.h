// The context of one running query text, as the query engine sees it.
//
// The query entry makes one QueryContext per text and passes it by
// reference to everything that works for it: the dispatcher, the write
// clauses, the read executor and both pipelines, CALL resolution and the
// procedure bodies, COPY, EXPORT and IMPORT. It holds
//   - `statement`: the storage-level part (graph, the statement's read or
//     write transaction, the interrupt, the thread budget, the measurement
//     counters; graph/statement.h), which procedures and kernels receive:
//     the context the caller made for the statement (the Python method's
//     frame makes one per call), or one of this context's own;
//   - the parameters and the registered procedures;
//   - the routine that evaluates pattern comprehensions, which match
//     patterns as the row pipeline does: the query entry, which sees that
//     pipeline, hands it over;
//   - the statement clock: the instant the text started, which date(),
//     datetime() and the other clocks without an argument read, so every
//     call of a text sees one instant;
//   - the row-pipeline switch, read on the entry's thread;
//   - the per-statement entity and property caches (entity_cache.h).
// The evaluator's EvalContext (eval_context: every context a statement
// evaluates with is made there, so an expression behaves the same wherever
// it stands) and the pipelines' PipelineContext are views of it. It lives on the entry's stack; the
// deep-stack execution thread borrows it from its joining caller, so nothing is set up again there.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/interrupt.h"
#include "exec/expr/entity_cache.h"
#include "exec/expr/eval.h"
#include "graph/statement.h"
#include "json/value.h"
#include "lmdb/txn.h"
#include "procedure/resolve.h"
#include "temporal/temporal.h"

namespace quilfen::exec {

// Parameter name (without the $) to value: the members of the JSON object
// the caller passed, ordered by name.
using Params = ValueMap;

// The result table of a procedure registered by name.
using procedure::ProcedureResult;

// Procedures callable by name besides the built-in ones. run_query starts
// every text with an empty map and nothing adds to it, so a name that is no
// built-in procedure always ends in the CALL path's not-found error.
using RegisteredProcedures = std::unordered_map<std::string, ProcedureResult>;

class QueryContext {
 public:
  // The query of the statement `ctx`, made by the caller (the Python
  // method's frame; for IMPORT DATABASE's replay, a statement run inside
  // the running one, graph/statement.h), which outlives this context. A
  // null `patterns` (tests of single operators) makes a
  // pattern comprehension fail as "not available" (exec/expr/eval.h).
  QueryContext(const graph::StatementContext& ctx, const Params& params,
               const RegisteredProcedures& procedures, bool row_pipeline_only,
               const expr::PatternRoutines* patterns = nullptr);
  ~QueryContext();
  QueryContext(const QueryContext&) = delete;
  QueryContext& operator=(const QueryContext&) = delete;

  graph::Graph& graph() const { return statement.graph(); }

  // The evaluation context of the statement: a view of this context
  // (graph, parameters, clock, caches, the pattern-comprehension routine)
  // reading in `txn`, by default the statement's transaction, read or
  // write (none before one is begun: reads then begin their own).
  expr::EvalContext eval_context(const lmdb::Txn* txn = nullptr) const;
  // The same with other parameters (a seek's own key parameter).
  expr::EvalContext eval_context(const Params& params, const lmdb::Txn* txn = nullptr) const;

  // The parameters the statement's expressions read.
  const Params& params() const { return *params_; }
  // Makes `p` the parameters for the guard's life (a FOREACH body binds its
  // loop variable as a parameter).
  class ParamsScope {
   public:
    ParamsScope(const QueryContext& qc, const Params& p) : qc_(qc), previous_(qc.params_) {
      qc_.params_ = &p;
    }
    ~ParamsScope() { qc_.params_ = previous_; }
    ParamsScope(const ParamsScope&) = delete;
    ParamsScope& operator=(const ParamsScope&) = delete;

   private:
    const QueryContext& qc_;
    const Params* previous_;
  };

  // Whether the statements run now keep their records' identity keys
  // (QueryResult::record_keys): a UNION's sides are compared by them, since
  // a record's values no longer tell two nodes with equal properties apart.
  bool record_keys_wanted() const { return record_keys_wanted_; }
  // Asks for the keys for the guard's life.
  class RecordKeysScope {
   public:
    explicit RecordKeysScope(const QueryContext& qc) : qc_(qc), previous_(qc.record_keys_wanted_) {
      qc_.record_keys_wanted_ = true;
    }
    ~RecordKeysScope() { qc_.record_keys_wanted_ = previous_; }
    RecordKeysScope(const RecordKeysScope&) = delete;
    RecordKeysScope& operator=(const RecordKeysScope&) = delete;

   private:
    const QueryContext& qc_;
    bool previous_;
  };

  // The statement's context, the caller's.
  const graph::StatementContext& statement;
  const RegisteredProcedures& procedures;
  const temporal::UtcInstant clock;
  const bool row_pipeline_only;

  // The statement's entity and property caches (entity_cache.h); the scope
  // that begins one (expr::EntityCacheGuard, the read executor) puts the
  // previous one back when it ends.
  mutable expr::StatementCaches caches;

 private:
  const expr::PatternRoutines* const patterns_;
  mutable const Params* params_;
  mutable bool record_keys_wanted_ = false;
};

}  // namespace quilfen::exec
