// Placeholders for the expanding operators and joins: until their engine is
// part of the build, a plan that needs one fails with a clear message.
#include "exec/read/expansion.h"

namespace quilfen::read {

namespace {
// Builds the error text that the entry points below return: pending("a hash join") gives "a hash
// join is not supported yet", so `what` has to read as the subject of that sentence.
std::string pending(const char* what) {
  return std::string(what) + " is not supported yet";
}
}  // namespace

// Empty but complete, which the deleter below relies on: `delete` needs the full type to destroy
// an object properly.
struct JoinState {};
void JoinStateDeleter::operator()(JoinState* s) const { delete s; }

// As in the entry points below, no argument is read, so even an empty input gives the error and
// never an empty result.
std::expected<std::vector<Triple>, std::string> neighbors_for_types(
    const PipelineContext&, const std::vector<uint64_t>&, const std::optional<std::string>&,
    int) {
  return std::unexpected(pending("relationship expansion"));
}

RowsResult expand_batch(const PipelineContext&, Rows, const ExecOp::Expand&) {
  return std::unexpected(pending("relationship expansion"));
}
RowsResult expand_chain_batch(const PipelineContext&, Rows, const ExecOp::ExpandChain&) {
  return std::unexpected(pending("relationship expansion"));
}
RowsResult expand_intersect_batch(const PipelineContext&, Rows, const ExecOp::ExpandIntersect&) {
  return std::unexpected(pending("relationship expansion"));
}
RowsResult multiway_join_batch(const PipelineContext&, Rows, const ExecOp::MultiwayJoin&) {
  return std::unexpected(pending("relationship expansion"));
}
RowsResult correlated_seek_batch(const PipelineContext&, Rows,
                                 const ExecOp::CorrelatedIndexSeek&) {
  return std::unexpected(pending("a correlated index seek"));
}
// Leaves the operator untouched, so a repeated call gives the same error again.
BatchResult hash_join_next(ExecOp::HashJoin&, const PipelineContext&) {
  return std::unexpected(pending("a hash join"));
}

}  // namespace quilfen::read
