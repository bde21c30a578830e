// The write protocol of writing statements.
//
// run_write runs a statement's work as one write of the database through
// core's one write path (graph/write.h): the re-entrant write lock, one LMDB
// write transaction, the work with its WriteScope, then commit and
// publication of the change record (data version, column-cache notices,
// snapshot change log, pending-write count), or abort when the work or the
// commit fails, publishing nothing. A statement whose context carries a
// running write (the statements IMPORT DATABASE replays) joins that write;
// FOREACH bodies run in their statement's scope.
//
// With WriteCaches::Fresh the work runs with fresh, empty entity caches,
// and the previous ones come back as soon as the work ends, before the
// commit or the abort.
//
// Failures are message texts: the work's own, or the display text of the
// write path's storage error (a failed begin or commit).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "exec/expr/entity_cache.h"
#include "exec/mod/dispatch.h"
#include "graph/write.h"

namespace quilfen::exec {

enum class WriteCaches { Kept, Fresh };

template <class Work>
StatementResult run_write(const QueryContext& qc, WriteCaches caches, Work&& work) {
  return graph::write(
      qc.statement,
      [&](graph::WriteScope& scope) -> StatementResult {
        // The statement's transaction is the write transaction while it
        // writes.
        auto in_txn = qc.statement.with_txn(&scope.txn);
        std::optional<expr::EntityCacheGuard> fresh;
        if (caches == WriteCaches::Fresh) fresh.emplace(&qc.caches);
        return work(scope);
      },
      [](const graph::GraphError& e) { return e.to_string(); });
}

}  // namespace quilfen::exec
