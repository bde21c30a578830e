// The per-thread switch that keeps reading queries on the row-at-a-time
// pipeline, read from the environment variable QUILFEN_ROW_PIPELINE_ONLY.
//
// The variable is read at most once per thread, on the thread's first call;
// changing it afterwards does not affect that thread. It is off when the
// variable is absent, empty or exactly "0", and on for every other value.
// The query entry reads it once per statement into the statement's context
// (QueryContext::row_pipeline_only), which is what the engine consults.
#pragma once

namespace quilfen::exec {

// The calling thread's switch value.
bool row_pipeline_only();

// The value a raw environment text stands for (nullptr: absent).
bool row_pipeline_value(const char* raw);

// Replaces the calling thread's switch value (after reading the environment
// if the thread had not yet) and puts the previous value back when it goes.
class RowPipelineOverride {
 public:
  explicit RowPipelineOverride(bool value);
  ~RowPipelineOverride();
  RowPipelineOverride(const RowPipelineOverride&) = delete;
  RowPipelineOverride& operator=(const RowPipelineOverride&) = delete;

 private:
  bool previous_;
};

}  // namespace quilfen::exec
