#include "exec/expr/query_context.h"

namespace quilfen::exec {

QueryContext::QueryContext(const graph::StatementContext& ctx, const Params& p,
                           const RegisteredProcedures& procs, bool row_only,
                           expr::PatternComprehensionFn pattern_comprehension)
    : statement(ctx),
      procedures(procs),
      clock(temporal::utc_now()),
      row_pipeline_only(row_only),
      pattern_comprehension_(pattern_comprehension),
      params_(&p) {}

QueryContext::~QueryContext() = default;

expr::EvalContext QueryContext::eval_context(const lmdb::Txn* txn) const {
  return eval_context(params(), txn);
}

expr::EvalContext QueryContext::eval_context(const Params& params, const lmdb::Txn* txn) const {
  if (txn == nullptr) txn = statement.txn_or_null();
  return expr::EvalContext{&graph(), &params, txn, pattern_comprehension_, nullptr, this, &caches};
}

}  // namespace quilfen::exec
