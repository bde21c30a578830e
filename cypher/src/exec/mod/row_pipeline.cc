#include "exec/mod/row_pipeline.h"

#include <cstdlib>
#include <cstring>

namespace quilfen::exec {

namespace {

struct Switch {
  bool consulted = false;
  bool value = false;
};

// Not statement state: the environment read once per thread; each
// statement takes its value into its context at the query entry.
thread_local Switch row_pipeline_switch;

}  // namespace

bool row_pipeline_value(const char* raw) {
  return raw != nullptr && raw[0] != '\0' && std::strcmp(raw, "0") != 0;
}

bool row_pipeline_only() {
  Switch& s = row_pipeline_switch;
  if (!s.consulted) {
    s.value = row_pipeline_value(std::getenv("QUILFEN_ROW_PIPELINE_ONLY"));
    s.consulted = true;
  }
  return s.value;
}

RowPipelineOverride::RowPipelineOverride(bool value) : previous_(row_pipeline_only()) {
  row_pipeline_switch.value = value;
}

RowPipelineOverride::~RowPipelineOverride() { row_pipeline_switch.value = previous_; }

}  // namespace quilfen::exec
