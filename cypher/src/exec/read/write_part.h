// The WritePart operator's body: one write clause applied to every row of
// its (fully gathered) input inside the statement's write scope, and the
// rows that later clauses see. Rows stay in the batches they came in (or,
// for MERGE, which may make several rows of one, in new batches of at most
// kBatchRows), so that gathering many rows never moves them again. Entities stay ids, so operators
// above read the new state of what the clause created or changed, and a
// deleted entity as it was at the delete (`output_read`: whether anything
// reads the rows handed on).
//
// The write functions themselves belong to the write-clause engine
// (exec/write); they evaluate in the pipeline's statement context.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "exec/expr/binding_exprs.h"
#include "exec/read/pipeline.h"
#include "exec/write/delete.h"
#include "parser/ast.h"

namespace quilfen::read {

std::expected<std::vector<Batch>, std::string> run_write_part(const PipelineContext& ctx,
                                                              std::vector<Batch> batches,
                                                              const parser::Clause& part,
                                                              bool output_read);

// The WritePart operator's pull: on the first, the whole input is gathered
// and the clause applied (by BulkWrite when the operator allows it), then
// the rows handed on are handed out a batch at a time. The first write of a
// statement reads its input in the committed state, made by the column
// pipeline where that takes the input's plan (vectorized::column_rows).
BatchResult write_part_next(ExecOp::WritePart& op, const PipelineContext& ctx);

// The bindings of one variable over many rows, in row order: ids (8 bytes
// a row) while every row binds it to a node, or every row to a
// relationship, else the slots themselves (an empty slot where a row does
// not bind it).
class SetTargets {
 public:
  void add(const row::RowSlot* slot);
  size_t size() const { return kind_ == Kind::Slots ? slots_.size() : ids_.size(); }
  // The relationship ids, when every target is one; else null.
  const std::vector<uint64_t>* relationship_ids() const {
    return kind_ == Kind::Relationships ? &ids_ : nullptr;
  }
  // The node ids, when every target is one; else null.
  const std::vector<uint64_t>* node_ids() const { return kind_ == Kind::Nodes ? &ids_ : nullptr; }
  // The i-th binding (moved out of a slot).
  row::RowSlot take(size_t i);
  void release_ids() { std::vector<uint64_t>().swap(ids_); }

 private:
  enum class Kind : uint8_t { None, Nodes, Relationships, Slots };
  Kind kind_ = Kind::None;
  std::vector<uint64_t> ids_;
  std::vector<row::RowSlot> slots_;
};

// A SET, REMOVE, DELETE or DETACH DELETE clause whose rows nothing reads
// after it, applied by one writer whatever made its rows (a scan, a filter,
// a hop, a join): of each input row it keeps only what the clause reads,
// and writes after the last row.
//
// DELETE keeps the ids of the entities the row names (targets are
// evaluated as the row comes, as delete_entities evaluates all of them
// before deleting) and deletes them once each in id order. SET and REMOVE
// keep the bindings of the names their items read (an id each, see
// SetTargets) and apply the items to each kept row as run_write_part does;
// when the clause reads one name, each row's write depends on its own
// entity alone and no label or type declares anything a write could fail
// on, the rows are written in the order of their ids, the rows of one
// entity in their own order.
class BulkWrite {
 public:
  // The clause's bulk form, or nothing for a clause that needs its rows.
  static std::optional<BulkWrite> of(const parser::Clause& part);

  // The one name the clause reads, when a row that binds it to a node may
  // be handed as the node's id (add_node).
  const std::string* lone_variable() const {
    return variables_.size() == 1 ? &variables_[0] : nullptr;
  }
  std::expected<void, std::string> add(const PipelineContext& ctx, const Batch& rows);
  // A row binding the lone variable to the node.
  void add_node(uint64_t id);
  // The rows (SET, REMOVE) or entities (DELETE) gathered.
  size_t size() const;
  // Writes what was gathered; the gathering is spent.
  std::expected<void, std::string> apply(const PipelineContext& ctx);

 private:
  explicit BulkWrite(const parser::Clause& part) : part_(&part) {}

  const parser::Clause* part_;
  std::vector<std::string> variables_;  // SET, REMOVE: the names kept a row
  std::vector<SetTargets> columns_;     // their bindings, one column a name
  write::DeleteTargets deleted_;        // DELETE: the entities named
  expr::BindingExprs prepared_;         // DELETE: its targets, prepared once
};

}  // namespace quilfen::read
