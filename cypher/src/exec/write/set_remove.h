// SET and REMOVE: label and property changes of bound nodes and
// relationships inside the statement's write transaction.
//
// apply_set_items applies all items of one SET clause to one row of
// bindings, in the order written, and apply_remove_items those of one REMOVE
// clause (callers loop over the rows). A property is changed by reading
// the stored property object, changing one key and handing the whole object
// back to storage, which keeps indexes, constraints and postings in step;
// setting null removes the key. Afterwards the statement's entity cache is
// refreshed so later clauses see the new state.
//
// SET resolves its variable strictly (unbound, scalar and relationship-list
// bindings are errors, null skips the item); REMOVE does nothing for any
// binding that is not a node or relationship id. The first error stops the
// call; the caller aborts the transaction. A caller applying one clause to
// many rows hands every call the clause's PropertyWriter, which keeps
// its cursors and what it learnt of labels from row to row.
#pragma once

#include <expected>
#include <string>
#include <unordered_set>
#include <vector>

#include "exec/expr/eval.h"
#include "exec/expr/var_map.h"
#include "graph/txn/props_writer.h"
#include "graph/write.h"
#include "json/value.h"
#include "parser/ast.h"

namespace quilfen::write {

std::expected<void, std::string> apply_set_items(graph::WriteScope& scope,
                                                 const expr::VarMap& bindings,
                                                 const std::vector<parser::SetItem>& items,
                                                 const expr::EvalContext& ctx,
                                                 txn::PropertyWriter* clause_writer = nullptr);

// A run of consecutive SET clauses whose items all set distinct keys of one
// variable to literals or parameters. Such a run can be applied as one
// clause, each row getting every item in one write of its entity: every key
// is written once, by one item, with a value no write can change, so the
// stored result and the checks of each key are those of clause after
// clause. A chain of n such clauses then costs one write per row instead of
// n rewrites of a growing record.
struct SetRun {
  std::string variable;
  std::unordered_set<std::string> keys;

  // Whether the clause's items continue the run; takes their keys if so.
  bool extend(const std::vector<parser::SetItem>& items);
};

std::expected<void, std::string> apply_remove_items(graph::WriteScope& scope,
                                                    expr::StatementCaches* caches,
                                                    const std::vector<parser::RemoveItem>& items,
                                                    const expr::VarMap& bindings,
                                                    txn::PropertyWriter& writer);

}  // namespace quilfen::write
