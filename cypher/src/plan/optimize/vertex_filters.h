// Vertex filters: the runs of label tests and property-versus-literal
// comparisons that the counting rewrites fold into their operators.
//
// peel_vertex_filters reads the unbroken run of Filters from the top of a
// subtree: a label test gives a label item, v.p compared with a literal
// (any scalar for =, a number for the orderings; a literal on the left is
// mirrored) a comparison item. The first Filter that gives neither ends the
// run and is the node below it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plan/optimize/passes.h"

namespace quilfen::optimize {

struct VertexFilterItem {
  std::string variable;
  std::optional<std::string> label;         // a label item
  std::optional<logical::VertexPred> pred;  // a comparison item
};

struct VertexFilterRun {
  std::vector<VertexFilterItem> items;
  const LogicalPlan* below = nullptr;
};

struct VertexFilters {
  std::optional<std::string> label;
  std::vector<logical::VertexPred> preds;
};

VertexFilterRun peel_vertex_filters(const LogicalPlan& top);

// The items as filters of `variable`: none when an item concerns another
// variable or two label items name different labels.
std::optional<VertexFilters> vertex_filters_for(const std::vector<VertexFilterItem>& items,
                                                const std::string& variable);

// The label both sources agree on (either may be absent); none on a
// conflict.
std::optional<std::optional<std::string>> merge_label(const std::optional<std::string>& a,
                                                      const std::optional<std::string>& b);

}  // namespace quilfen::optimize
