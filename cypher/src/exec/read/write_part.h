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
#include <string>
#include <vector>

#include "exec/read/pipeline.h"
#include "parser/ast.h"

namespace quilfen::read {

std::expected<std::vector<Batch>, std::string> run_write_part(const PipelineContext& ctx,
                                                              std::vector<Batch> batches,
                                                              const parser::Clause& part,
                                                              bool output_read);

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

// A SET clause whose items write and read the one variable `variable`,
// applied to that variable's binding of each input row (`targets`): what
// run_write_part does with the rows, without their other names.
std::expected<void, std::string> run_set_over_targets(const PipelineContext& ctx,
                                                      SetTargets targets,
                                                      const parser::Clause& part,
                                                      const std::string& variable);

}  // namespace quilfen::read
