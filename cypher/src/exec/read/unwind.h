// The UNWIND operator of the row pipeline: each input row's list (or lone
// value) unwound into one row per element, null unwinding to nothing. The
// Filters fused into it (those straight above it, then those above the
// projection over it) decide each element before its row is made.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "exec/read/pipeline.h"

namespace quilfen::read {

BatchResult unwind_next(ExecOp::Unwind& op, const PipelineContext& ctx);

// The rows of an UNWIND not yet pulled, counted: each element is decided
// as a pull decides it, and no row is made.
std::expected<uint64_t, std::string> count_unwound(ExecOp::Unwind& op, const PipelineContext& ctx);

}  // namespace quilfen::read
