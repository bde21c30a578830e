/*
 * Captures the clock once at construction and hands out evaluation contexts that point into this
 * object, so an EvalContext must not outlive the QueryContext or the parameter map it was made
 * from.
 */
#include "exec/expr/query_context.h"

namespace quilfen::exec {

QueryContext::QueryContext(const graph::StatementContext& ctx, const Params& p,
                           const RegisteredProcedures& procs, bool row_only,
                           const expr::PatternRoutines* patterns)
    : statement(ctx),
      procedures(procs),
      clock(temporal::utc_now()),
      row_pipeline_only(row_only),
      patterns_(patterns),
      params_(&p) {}

QueryContext::~QueryContext() = default;

expr::EvalContext QueryContext::eval_context(const lmdb::Txn* txn) const {
  return eval_context(params(), txn);
}

expr::EvalContext QueryContext::eval_context(const Params& params, const lmdb::Txn* txn) const {
  // Looked up on each call, so a context made after the statement has begun its transaction picks
  // that transaction up.
  if (txn == nullptr) txn = statement.txn_or_null();
  return expr::EvalContext{&graph(), &params, txn, patterns_, nullptr, this, &caches};
}

}  // namespace quilfen::exec
