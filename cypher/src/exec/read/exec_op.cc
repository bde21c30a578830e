#include "exec/read/exec_op.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/stack_guard.h"
#include "binding/variables.h"
#include "exec/read/join_keys.h"
#include "plan/plan_helpers.h"

namespace quilfen::read {

using logical::LogicalPlan;

namespace {

std::unique_ptr<ExecOp> make(ExecOp::Variant v) {
  auto op = std::make_unique<ExecOp>(ExecOp::LabelScan{});
  op->v = std::move(v);
  return op;
}

bool is_single_directed_hop(const LogicalPlan::Expand& e) {
  return e.min_hops == 1 && e.max_hops == 1 && !e.is_undirected && !e.is_var_length &&
         !e.needs_path;
}

// A hop of one relationship in either direction, with no path to keep.
bool is_single_hop(const LogicalPlan::Expand& e) {
  return e.min_hops == 1 && e.max_hops == 1 && !e.is_var_length && !e.needs_path;
}

// The Filter and the Filters straight below it, top first.
std::vector<const LogicalPlan::Filter*> filter_stack(const LogicalPlan::Filter& f) {
  std::vector<const LogicalPlan::Filter*> stack{&f};
  while (const auto* below =
             stack.back()->input ? stack.back()->input->as<LogicalPlan::Filter>() : nullptr) {
    stack.push_back(below);
  }
  return stack;
}

bool has_label_test(const std::vector<const LogicalPlan::Filter*>& stack) {
  return std::any_of(stack.begin(), stack.end(), [](const LogicalPlan::Filter* s) {
    return s->expression.is<logical::FilterPredicate::HasLabel>();
  });
}

const ChainHop& hop_of(const LogicalPlan::Expand& e) { return e; }

// The input when it is a projection that only passes variables on or
// renames them (bare variables, no barrier).
const LogicalPlan::Project* renaming_projection(const LogicalPlan& plan) {
  const auto* p = plan.as<LogicalPlan::Project>();
  if (!p || p->is_barrier || !p->input) return nullptr;
  for (const logical::ProjectionItem& item : p->items) {
    const auto* v = item.expr.as<parser::Expr::Prop>();
    if (!v || !v->key.empty()) return nullptr;
  }
  return p;
}

const LogicalPlan::Expand* single_hop_input(const parser::Box<LogicalPlan>& input) {
  if (!input) return nullptr;
  const auto* e = input->as<LogicalPlan::Expand>();
  return e && is_single_directed_hop(*e) ? e : nullptr;
}

// The input box of an operator that has one.
ExecOp::Input* input_of(ExecOp& op) {
  return std::visit(
      [](auto& node) -> ExecOp::Input* {
        if constexpr (requires { node.input; }) {
          return &node.input;
        } else {
          return nullptr;
        }
      },
      op.v);
}

// What the builder needs to know of each hash join: which side is built,
// its keys, and whether the probe side writes.
struct JoinFacts {
  const LogicalPlan* build = nullptr;  // null: the single empty row
  const LogicalPlan* probe = nullptr;
  std::vector<std::string> keys;
  std::vector<parser::Expr> probe_values;
  std::vector<parser::Expr> build_values;
  std::vector<ExecOp::RelsApart> rels_apart;
  binding::VariableSet build_names;  // of a join without key
  bool probe_writes = false;
  const LogicalPlan::OptionalMatch* optional = nullptr;
};
using JoinFactsMap = std::unordered_map<const LogicalPlan*, JoinFacts>;

// The names a subtree's rows carry and whether it writes.
struct Summary {
  binding::VariableSet names;
  bool writes = false;
};

// The union of the sets, moving the largest and inserting the others, so
// that a chain of joins is summarised in linear time.
binding::VariableSet merge_names(std::vector<Summary>& parts) {
  if (parts.empty()) return {};
  auto largest = std::max_element(
      parts.begin(), parts.end(),
      [](const Summary& a, const Summary& b) { return a.names.size() < b.names.size(); });
  binding::VariableSet out = std::move(largest->names);
  for (Summary& p : parts) {
    if (&p != &*largest) out.insert(p.names.begin(), p.names.end());
  }
  return out;
}

JoinFacts join_facts(const LogicalPlan::HashJoin& j, const Summary& left, const Summary& right) {
  JoinFacts f;
  const auto* left_opt = j.left ? j.left->as<LogicalPlan::OptionalMatch>() : nullptr;
  const auto* right_opt = j.right ? j.right->as<LogicalPlan::OptionalMatch>() : nullptr;
  const Summary* build = &right;
  const Summary* probe = &left;
  if (left_opt) {
    f.optional = left_opt;
    f.build = left_opt->input.get();
    f.probe = j.right.get();
    std::swap(build, probe);
  } else if (right_opt) {
    f.optional = right_opt;
    f.build = right_opt->input.get();
    f.probe = j.left.get();
  } else if (j.left && j.right && right.writes && !left.writes) {
    // A side that writes is never built: the build side runs without the
    // statement's write scope.
    f.build = j.left.get();
    f.probe = j.right.get();
    std::swap(build, probe);
  } else {
    f.build = j.right.get();
    f.probe = j.left.get();
  }
  f.probe_writes = probe->writes;
  if (!f.optional) {
    const bool left_probes = probe == &left;
    for (const auto& [on_left, on_right] : j.value_keys) {
      f.probe_values.push_back(left_probes ? on_left : on_right);
      f.build_values.push_back(left_probes ? on_right : on_left);
    }
  }
  const binding::VariableSet& p = probe->names;
  const binding::VariableSet& b = build->names;
  f.keys = p.size() <= b.size() ? common_names(p, b) : common_names(b, p);
  if (f.keys.empty()) f.build_names = b;
  for (const binding::NameList& list : j.unique_rels) {
    std::vector<std::string> probe_names, build_names;
    for (const std::string& name : list) {
      if (p.contains(name)) {
        probe_names.push_back(name);
      } else if (b.contains(name)) {
        build_names.push_back(name);
      }
    }
    // Names of one side only were kept apart below the join.
    if (probe_names.empty() || build_names.empty()) continue;
    f.rels_apart.push_back({std::move(probe_names), std::move(build_names)});
  }
  return f;
}

Summary summarize(const LogicalPlan& plan, JoinFactsMap& joins) {
  return base::with_stack_guard([&] {
    std::vector<Summary> parts;
    if (const auto* j = plan.as<LogicalPlan::HashJoin>()) {
      parts.resize(2);
      if (j->left) parts[0] = summarize(*j->left, joins);
      if (j->right) parts[1] = summarize(*j->right, joins);
      joins.emplace(&plan, join_facts(*j, parts[0], parts[1]));
    } else {
      for (const LogicalPlan* child : plan.inputs()) parts.push_back(summarize(*child, joins));
    }
    Summary out;
    out.writes = plan.is<LogicalPlan::WritePart>() ||
                 std::any_of(parts.begin(), parts.end(), [](const Summary& s) { return s.writes; });
    binding::VariableSet own;
    if (add_own_output_names(plan, own)) out.names = merge_names(parts);
    out.names.insert(own.begin(), own.end());
    return out;
  });
}

class Builder {
 public:
  explicit Builder(const LogicalPlan& root) { summarize(root, joins_); }

  std::unique_ptr<ExecOp> build(const LogicalPlan& plan) {
    return base::with_stack_guard(
        [&] { return std::visit([&](const auto& node) { return on(node, plan); }, plan.v); });
  }

 private:
  std::unique_ptr<ExecOp> input(const parser::Box<LogicalPlan>& child) {
    return child ? build(*child) : make(ExecOp::Leaf{LogicalPlan::SingleRow{}, {}});
  }

  std::unique_ptr<ExecOp> on(const LogicalPlan::Unwind& u, const LogicalPlan&) {
    return make(ExecOp::Unwind{input(u.input),
                               u.expr,
                               u.variable,
                               {},
                               {},
                               0,
                               Value::null(),
                               0,
                               {},
                               {},
                               {},
                               {},
                               false,
                               std::nullopt,
                               {}});
  }
  std::unique_ptr<ExecOp> on(const LogicalPlan::LabelScan& s, const LogicalPlan&) {
    return make(ExecOp::LabelScan{s.variable, s.label, std::nullopt, {}});
  }
  std::unique_ptr<ExecOp> on(const LogicalPlan::CorrelatedIndexSeek& s, const LogicalPlan&) {
    return make(ExecOp::CorrelatedIndexSeek{
        input(s.input), s.variable, s.label, s.property, s.key, s.any_of, s.key_is_node, {}});
  }
  std::unique_ptr<ExecOp> on(const LogicalPlan::Expand& e, const LogicalPlan&) {
    if (is_single_directed_hop(e)) {
      std::vector<ChainHop> hops{hop_of(e)};
      const LogicalPlan::Expand* lowest = &e;
      while (const LogicalPlan::Expand* below = single_hop_input(lowest->input)) {
        if (below->dst_var != lowest->src_var) break;
        hops.push_back(hop_of(*below));
        lowest = below;
      }
      if (hops.size() >= 2) {
        std::reverse(hops.begin(), hops.end());
        return make(ExecOp::ExpandChain{input(lowest->input), std::move(hops), {}});
      }
    }
    return make(ExecOp::Expand{e, input(e.input), {}, {}});
  }
  // The one rule for a stack of Filters: the operator straight below takes
  // it when it makes rows and can decide a candidate before making its row
  // (takes_filters), so a conjunction costs what one comparison does and no
  // row is made only to be dropped. Otherwise the Filter is an operator of
  // its own over the rest of the stack, which the rule is asked of again:
  // label tests at the top of a stack stay above the operator taking the
  // rest.
  std::unique_ptr<ExecOp> on(const LogicalPlan::Filter& f, const LogicalPlan&) {
    const std::vector<const LogicalPlan::Filter*> stack = filter_stack(f);
    const LogicalPlan* below = stack.back()->input.get();
    const FilterTaker taker = takes_filters(f, below && inner_join_apart(*below));
    if (taker == FilterTaker::None) return make(ExecOp::Filter{input(f.input), f.expression});
    std::vector<logical::FilterPredicate> predicates;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      predicates.push_back((*it)->expression);
    }
    return handed(*below, taker, std::move(predicates));
  }
  // Whether `plan` is a HashJoin whose sides share no name and which keeps
  // every row of both (no optional side, no counted pairs).
  bool inner_join_apart(const LogicalPlan& plan) const {
    const auto* j = plan.as<LogicalPlan::HashJoin>();
    if (!j || j->pairs_counted) return false;
    const auto it = joins_.find(&plan);
    return it != joins_.end() && it->second.keys.empty() && !it->second.optional;
  }
  // The operator of `below`, built with the Filters over it (lowest first).
  std::unique_ptr<ExecOp> handed(const LogicalPlan& below, FilterTaker taker,
                                 std::vector<logical::FilterPredicate> predicates) {
    if (taker == FilterTaker::Hop) {
      const auto& e = below.get<LogicalPlan::Expand>();
      return make(ExecOp::Expand{e, input(e.input), {}, {}, std::move(predicates)});
    }
    if (taker == FilterTaker::UnwindThrough) {
      const auto& p = below.get<LogicalPlan::Project>();
      std::unique_ptr<ExecOp> unwind = input(p.input);
      auto& u = std::get<ExecOp::Unwind>(unwind->v);
      u.filters_above = std::move(predicates);
      u.through = p.items;
      return make(ExecOp::Project{std::move(unwind), p.items, false,
                                  std::vector<base::SlotMemo>(p.items.size())});
    }
    std::unique_ptr<ExecOp> op = build(below);
    if (taker == FilterTaker::Unwind) {
      std::get<ExecOp::Unwind>(op->v).filters = std::move(predicates);
    } else {
      std::get<ExecOp::HashJoin>(op->v).filters = std::move(predicates);
    }
    return op;
  }
  std::unique_ptr<ExecOp> on(const LogicalPlan::Project& p, const LogicalPlan&) {
    std::unique_ptr<ExecOp> in = input(p.input);
    // A WITH hides every name it does not read, as an aggregation does.
    if (p.is_barrier && !logical::is_star_projection(p.items)) {
      if (auto* j = std::get_if<ExecOp::HashJoin>(&in->v)) {
        binding::VariableSet names;
        for (const logical::ProjectionItem& item : p.items) {
          binding::collect_variables(item.expr, names);
        }
        j->kept = std::vector<std::string>(names.begin(), names.end());
      }
    }
    return make(ExecOp::Project{std::move(in), p.items, p.is_barrier,
                                std::vector<base::SlotMemo>(p.items.size())});
  }
  std::unique_ptr<ExecOp> on(const LogicalPlan::HashJoin& j, const LogicalPlan& plan) {
    JoinFacts& f = joins_.at(&plan);
    ExecOp::HashJoin op;
    op.build = f.build ? build(*f.build) : make(ExecOp::Leaf{LogicalPlan::SingleRow{}, {}});
    op.probe = f.probe ? build(*f.probe) : make(ExecOp::Leaf{LogicalPlan::SingleRow{}, {}});
    op.keys = std::move(f.keys);
    op.probe_values = std::move(f.probe_values);
    op.build_values = std::move(f.build_values);
    op.rels_apart = std::move(f.rels_apart);
    op.probe_writes = f.probe_writes;
    op.pairs_counted = j.pairs_counted;
    if (op.keys.empty() && op.build_values.empty() && f.build) {
      op.build_plan = std::make_unique<const LogicalPlan>(*f.build);
    }
    op.build_names = std::move(f.build_names);
    if (f.optional) {
      op.null_vars = f.optional->null_vars;
      op.condition = f.optional->condition;
    }
    return make(std::move(op));
  }
  std::unique_ptr<ExecOp> on(const LogicalPlan::Aggregate& a, const LogicalPlan&) {
    std::unique_ptr<ExecOp> in = input(a.input);
    if (auto* j = std::get_if<ExecOp::HashJoin>(&in->v)) j->kept = names_read(a);
    return make(ExecOp::Aggregate{std::move(in), a.group_by, a.aggregations, {}});
  }
  // The names an aggregation straight over a join reads (the others it
  // hides, as a WITH does). The join decides its own conditions on whole
  // joined rows before it drops the rest.
  static std::vector<std::string> names_read(const LogicalPlan::Aggregate& a) {
    binding::VariableSet names;
    for (const logical::ProjectionItem& item : a.group_by) {
      binding::collect_variables(item.expr, names);
    }
    for (const logical::AggregationItem& item : a.aggregations) {
      binding::collect_variables(item.arg, names);
    }
    return std::vector<std::string>(names.begin(), names.end());
  }
  std::unique_ptr<ExecOp> on(const LogicalPlan::Sort& s, const LogicalPlan&) {
    return make(ExecOp::Sort{input(s.input), s.items, std::nullopt, {}});
  }
  std::unique_ptr<ExecOp> on(const LogicalPlan::Limit& l, const LogicalPlan&) {
    std::unique_ptr<ExecOp> below;
    if (const LogicalPlan* sort = bounded_sort(l)) {
      const auto& s = sort->get<LogicalPlan::Sort>();
      uint64_t bound;
      if (__builtin_add_overflow(l.skip, l.count, &bound)) {
        bound = std::numeric_limits<uint64_t>::max();
      }
      below = make(ExecOp::Sort{input(s.input), s.items, bound, {}});
    } else {
      below = input(l.input);
    }
    ExecOp::Limit op;
    op.input = std::move(below);
    op.skip = l.skip;
    op.count = l.count;
    return make(std::move(op));
  }
  std::unique_ptr<ExecOp> on(const LogicalPlan::OptionalMatch& o, const LogicalPlan&) {
    return make(ExecOp::OptionalMatch{input(o.input), o.null_vars, o.condition, false, false});
  }
  std::unique_ptr<ExecOp> on(const LogicalPlan::OptionalExpand& o, const LogicalPlan&) {
    ExecOp::OptionalExpand op;
    op.input = input(o.input);
    op.branch = input(o.branch);
    // The branch is a chain: its lowest operator, the SingleRow standing
    // for the input row, becomes the Argument the input rows are fed to.
    ExecOp* bottom = op.branch.get();
    for (ExecOp::Input* below; (below = input_of(*bottom)) && *below;) bottom = below->get();
    bottom->v = ExecOp::Argument{};
    op.argument = &std::get<ExecOp::Argument>(bottom->v);
    op.null_vars = o.null_vars;
    op.origin = o.origin;
    return make(std::move(op));
  }
  std::unique_ptr<ExecOp> on(const LogicalPlan::Distinct& d, const LogicalPlan&) {
    return make(ExecOp::Distinct{input(d.input), d.keys, {}, {}});
  }
  std::unique_ptr<ExecOp> on(const LogicalPlan::WritePart& w, const LogicalPlan&) {
    std::unique_ptr<ExecOp> below = input(w.input);
    const bool first = !w.input || !logical::has_write_part(*w.input);
    const LogicalPlan* input_plan = first ? w.input.get() : nullptr;
    const auto* set = w.part.as<parser::Clause::Set>();
    if (!set) return write_part(std::move(below), w.part, std::nullopt, input_plan, first);
    // A SET clause right above another of the same run joins it.
    auto* run_below = below ? std::get_if<ExecOp::WritePart>(&below->v) : nullptr;
    if (run_below && run_below->set_run && run_below->set_run->extend(set->items)) {
      auto& items = run_below->part.get<parser::Clause::Set>().items;
      items.insert(items.end(), set->items.begin(), set->items.end());
      return below;
    }
    write::SetRun run;
    std::optional<write::SetRun> starts;
    if (run.extend(set->items)) starts = std::move(run);
    return write_part(std::move(below), w.part, std::move(starts), input_plan, first);
  }
  static std::unique_ptr<ExecOp> write_part(std::unique_ptr<ExecOp> below,
                                            const parser::Clause& part,
                                            std::optional<write::SetRun> run,
                                            const LogicalPlan* input_plan, bool first) {
    ExecOp::WritePart op{std::move(below), part, {}, std::move(run)};
    op.first_write = first;
    op.input_plan = input_plan;
    return make(std::move(op));
  }
  std::unique_ptr<ExecOp> on(const LogicalPlan::ProcedureCall& c, const LogicalPlan&) {
    return make(ExecOp::ProcedureCall{input(c.input), c.output_vars, c.rows, {}, 0, 0});
  }
  std::unique_ptr<ExecOp> on(const LogicalPlan::MultiwayJoin& m, const LogicalPlan&) {
    return make(ExecOp::MultiwayJoin{m, input(m.input), {}});
  }
  std::unique_ptr<ExecOp> on(const LogicalPlan::ExpandIntersect& x, const LogicalPlan&) {
    return make(ExecOp::ExpandIntersect{x, input(x.input), {}});
  }
  // SingleRow, the seeks and index scans, the counting and vector leaves.
  template <class T>
  std::unique_ptr<ExecOp> on(const T&, const LogicalPlan& plan) {
    return make(ExecOp::Leaf{plan, {}});
  }

  JoinFactsMap joins_;
};

}  // namespace

ExecOp::~ExecOp() {
  std::vector<std::unique_ptr<ExecOp>> pending;
  auto detach = [&](ExecOp& op) {
    if (ExecOp::Input* in = input_of(op); in && *in) pending.push_back(std::move(*in));
    if (auto* j = std::get_if<HashJoin>(&op.v)) {
      if (j->build) pending.push_back(std::move(j->build));
      if (j->probe) pending.push_back(std::move(j->probe));
    }
    if (auto* o = std::get_if<OptionalExpand>(&op.v); o && o->branch) {
      pending.push_back(std::move(o->branch));
    }
  };
  detach(*this);
  while (!pending.empty()) {
    std::unique_ptr<ExecOp> op = std::move(pending.back());
    pending.pop_back();
    detach(*op);
  }
}

namespace {

// The variable of a bare reference (a property access with an empty key).
const std::string* bare_ref_name(const parser::Expr& e) {
  const auto* p = e.as<parser::Expr::Prop>();
  return p && p->key.empty() ? &p->variable : nullptr;
}

// Whether the projection item hands on `name` as it was below (n, or n AS n).
bool keeps_name(const logical::ProjectionItem& item, const std::string& name) {
  const std::string* v = bare_ref_name(item.expr);
  return v && *v == name && (!item.name || *item.name == name);
}

// Whether an item names its column `name`.
bool names_column(const logical::ProjectionItem& item, const std::string& name) {
  if (item.name) return *item.name == name;
  const std::string* v = bare_ref_name(item.expr);
  return v && *v == name;
}

// Drops from `live` the names whose rows below `op` are not the rows above
// it: a Limit cuts rows by their order, so a scan below it narrowed to some
// ids would hand on other rows (every name is dropped); a projection or an
// aggregation that binds a name anew, an UNWIND or a CALL that binds it,
// gives it another value above than below.
void keep_names_below(const ExecOp& op, std::vector<std::string>& live) {
  auto drop_if = [&](auto&& gone) { std::erase_if(live, gone); };
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, ExecOp::Limit>) {
          live.clear();
        } else if constexpr (std::is_same_v<T, ExecOp::Project>) {
          drop_if([&](const std::string& name) {
            bool named = false, kept = false;
            for (const logical::ProjectionItem& item : node.items) {
              if (!names_column(item, name)) continue;
              named = true;
              kept = kept || keeps_name(item, name);
            }
            return named ? !kept : node.is_barrier;
          });
        } else if constexpr (std::is_same_v<T, ExecOp::Aggregate>) {
          drop_if([&](const std::string& name) {
            return std::none_of(node.group_by.begin(), node.group_by.end(),
                                [&](const auto& item) { return keeps_name(item, name); });
          });
        } else if constexpr (std::is_same_v<T, ExecOp::Unwind>) {
          drop_if([&](const std::string& name) { return name == node.variable; });
        } else if constexpr (std::is_same_v<T, ExecOp::ProcedureCall>) {
          drop_if([&](const std::string& name) {
            return std::find(node.output_vars.begin(), node.output_vars.end(), name) !=
                   node.output_vars.end();
          });
        }
      },
      op.v);
}

// Calls f on each label scan of `op`'s own chain of inputs (down to a leaf
// or a join) whose variable holds, at `op`, the rows it scans, with that
// variable; stops when no name of `names` is left.
template <class F>
void for_each_narrowable_scan(ExecOp& op, std::vector<std::string> names, F&& f) {
  for (ExecOp* at = &op; at != nullptr && !names.empty();) {
    if (auto* scan = std::get_if<ExecOp::LabelScan>(&at->v)) {
      if (std::find(names.begin(), names.end(), scan->variable) != names.end()) f(*scan);
    }
    keep_names_below(*at, names);
    ExecOp::Input* in = input_of(*at);
    at = in ? in->get() : nullptr;
  }
}

}  // namespace

void restrict_label_scans(ExecOp& op, const IdRestrictions& restrictions) {
  if (restrictions.empty()) return;
  std::vector<std::string> names;
  for (const auto& [name, ids] : restrictions) names.push_back(name);
  for_each_narrowable_scan(op, std::move(names), [&](ExecOp::LabelScan& scan) {
    scan.restriction = restrictions.at(scan.variable);
  });
}

bool scans_any_of(const ExecOp& op, const std::vector<std::string>& names) {
  bool found = false;
  for_each_narrowable_scan(const_cast<ExecOp&>(op), names,
                           [&](ExecOp::LabelScan&) { found = true; });
  return found;
}

void rewind_branch(ExecOp& branch) {
  for (ExecOp* at = &branch; at != nullptr;) {
    at->exhausted = false;
    if (auto* e = std::get_if<ExecOp::Expand>(&at->v)) e->trails.reset();
    ExecOp::Input* in = input_of(*at);
    at = in ? in->get() : nullptr;
  }
}

FilterTaker takes_filters(const LogicalPlan::Filter& top, bool join_ok) {
  const std::vector<const LogicalPlan::Filter*> stack = filter_stack(top);
  const LogicalPlan* below = stack.back()->input.get();
  if (!below) return FilterTaker::None;
  // A hop decides the label tests of the node it reaches (bound to a node
  // id, as the Filter reads it) that lie below every other condition, for
  // each distinct node as the candidates are looked up; the others take no
  // label test.
  if (const auto* e = below->as<LogicalPlan::Expand>()) {
    auto label_of = [](const LogicalPlan::Filter* s) {
      return s->expression.as<logical::FilterPredicate::HasLabel>();
    };
    auto it = stack.rbegin();
    while (it != stack.rend() && label_of(*it) && label_of(*it)->variable == e->dst_var) ++it;
    const bool labels_ok = std::none_of(it, stack.rend(), label_of);
    return is_single_hop(*e) && labels_ok ? FilterTaker::Hop : FilterTaker::None;
  }
  if (has_label_test(stack)) return FilterTaker::None;
  if (below->is<LogicalPlan::Unwind>()) return FilterTaker::Unwind;
  if (below->is<LogicalPlan::HashJoin>()) return join_ok ? FilterTaker::Join : FilterTaker::None;
  const LogicalPlan::Project* p = renaming_projection(*below);
  if (!p) return FilterTaker::None;
  // The projection's input is built as an UNWIND: one, or a stack of
  // Filters without a label test this rule hands to one.
  const LogicalPlan* in = p->input.get();
  if (const auto* f = in->as<LogicalPlan::Filter>()) {
    const std::vector<const LogicalPlan::Filter*> below_p = filter_stack(*f);
    in = has_label_test(below_p) ? nullptr : below_p.back()->input.get();
  }
  return in && in->is<LogicalPlan::Unwind>() ? FilterTaker::UnwindThrough : FilterTaker::None;
}

const LogicalPlan::Expand* filtered_hop(const LogicalPlan::Filter& f) {
  if (takes_filters(f) != FilterTaker::Hop) return nullptr;
  return &filter_stack(f).back()->input->get<LogicalPlan::Expand>();
}

const LogicalPlan* bounded_sort(const LogicalPlan::Limit& l) {
  return l.input && l.input->is<LogicalPlan::Sort>() ? &*l.input : nullptr;
}

namespace {

// A statement whose last clause writes and which projects nothing (its root
// is that clause, or an empty projection over it) reads nothing of the
// rows that clause hands on.
void mark_unread_output(ExecOp& root) {
  ExecOp* at = &root;
  if (const auto* p = std::get_if<ExecOp::Project>(&at->v); p && p->items.empty() && p->input) {
    at = p->input.get();
  }
  auto* w = std::get_if<ExecOp::WritePart>(&at->v);
  if (!w) return;
  w->output_read = false;
  w->bulk = w->part.as<parser::Clause::Set>() || w->part.as<parser::Clause::Remove>() ||
            w->part.as<parser::Clause::Delete>();
}

}  // namespace

std::unique_ptr<ExecOp> instantiate_plan(const LogicalPlan& plan,
                                         const IdRestrictions& restrictions) {
  std::unique_ptr<ExecOp> root = Builder(plan).build(plan);
  restrict_label_scans(*root, restrictions);
  mark_unread_output(*root);
  return root;
}

}  // namespace quilfen::read
