#include "exec/read/expand_filter.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "base/interrupt.h"
#include "base/try.h"
#include "binding/variables.h"
#include "exec/expr/batch_eval.h"
#include "exec/expr/entity_cache.h"
#include "exec/expr/eval.h"
#include "exec/read/expansion.h"
#include "exec/read/filter.h"
#include "exec/read/slot.h"
#include "exec/read/trails.h"
#include "plan/optimize/push_down.h"

namespace quilfen::read {

using logical::FilterPredicate;
using CondKind = FilterCondition::Kind;

namespace {

// Whether e reads the row only through one property of `var` (set in `key`,
// or checked against it), with constants and deterministic operators around
// it: then its answer depends on that property's value alone.
bool reads_only_property(const parser::Expr& e, const std::string& var, const std::string*& key) {
  return reads_only_properties(e, [&](const parser::Expr::Prop& p) {
    if (p.variable != var || (key && *key != p.key)) return false;
    key = &p.key;
    return true;
  });
}

// A condition on the hop that reads its relationship through one property
// and nothing of the new node. Its relationships' values are read in bulk.
// `per_row` is the side read from the input row (r.w = a.x), evaluated once
// per row; without it the condition depends on the value alone (r.w < 10,
// r.w IN [1, 2], r.w IS NULL, 100 <= r.w) and is decided once per value.
// A label test of the node the hop reaches is a run of its own: `label`
// alone set, decided once per distinct node of the candidates.
struct RelTest {
  const FilterCondition* cond = nullptr;
  const std::string* key = nullptr;
  const parser::Expr* per_row = nullptr;
  bool property_on_left = true;
  const std::string* label = nullptr;
};

// Which of `nodes` carry the label, each distinct node looked up once.
std::expected<std::vector<uint8_t>, std::string> carry_label(const PipelineContext& ctx,
                                                             const std::vector<uint64_t>& nodes,
                                                             const std::string& label) {
  std::vector<uint64_t> ids = nodes;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  QF_ASSIGN_OR_RETURN(std::vector<uint64_t> with, filter_nodes_with_label(ctx, ids, label));
  std::vector<uint8_t> out(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    out[i] = std::binary_search(with.begin(), with.end(), nodes[i]);
  }
  return out;
}

std::optional<RelTest> rel_test(const FilterCondition& c, const logical::ops::Hop& op) {
  const std::string* key = nullptr;
  const bool whole = reads_only_property(*c.left, op.rel_var, key) &&
                     (!c.right || reads_only_property(*c.right, op.rel_var, key));
  if (whole && key) return RelTest{&c, key, nullptr, true};
  if (c.kind == CondKind::Expr) return std::nullopt;
  for (bool left : {true, false}) {
    const parser::Expr* side = left ? c.left : c.right;
    const parser::Expr* other = left ? c.right : c.left;
    const auto* p = side->as<parser::Expr::Prop>();
    if (!p || p->key.empty() || p->variable != op.rel_var) continue;
    binding::VariableSet vars;
    binding::collect_variables(*other, vars);
    if (vars.contains(op.rel_var) || vars.contains(op.dst_var)) continue;
    return RelTest{&c, &p->key, other, left};
  }
  return std::nullopt;
}

// The hop's candidate (input row, relationship, end node) triples and the
// relationship ids beside them, kept in step as tests drop candidates.
struct Candidates {
  struct Hop {
    size_t row;
    uint64_t rel, dst;
  };
  std::vector<Hop> hops;
  std::vector<uint64_t> rels;

  void keep_only(const std::vector<uint8_t>& keep) {
    size_t n = 0;
    for (size_t i = 0; i < hops.size(); ++i) {
      if (!keep[i]) continue;
      hops[n] = hops[i];
      rels[n] = rels[i];
      ++n;
    }
    hops.resize(n);
    rels.resize(n);
  }
};

// Decisions of the value-only tests of one key, by value: the values of a
// property repeat across a batch's relationships far more often than not.
// Integers are remembered; other values are decided each time. The tests
// are prepared over the property's value, which is their one input.
class ValueDecisions {
 public:
  ValueDecisions(const PipelineContext& ctx, const ExecOp::Expand& op,
                 std::vector<const RelTest*> tests)
      : ctx_(ctx), ectx_(ctx.eval()), op_(op), tests_(std::move(tests)), scratch_(ctx.layout) {
    auto place_of = [&](const parser::Expr::Prop& p) -> std::optional<expr::InputPlace> {
      if (p.variable != op.rel_var || p.key != *tests_.front()->key) return std::nullopt;
      return expr::InputPlace{0, 0};
    };
    for (const RelTest* t : tests_) {
      PreparedTest pt{t->cond->kind, expr::PreparedExpr::prepare(ectx_, *t->cond->left, place_of),
                      std::nullopt};
      if (t->cond->right) pt.right = expr::PreparedExpr::prepare(ectx_, *t->cond->right, place_of);
      if (!pt.left || (t->cond->right && !pt.right)) {
        prepared_.clear();
        return;
      }
      prepared_.push_back(std::move(pt));
    }
  }

  std::expected<bool, std::string> passes(const Value& v) {
    if (tests_.empty()) return true;
    const std::optional<int64_t> i = v.as_i64();
    if (i) {
      if (auto it = known_.find(*i); it != known_.end()) return it->second;
    }
    QF_ASSIGN_OR_RETURN(bool pass, prepared_.empty() ? decide_on_row(v) : decide(v));
    if (i) known_.emplace(*i, pass);
    return pass;
  }

 private:
  struct PreparedTest {
    CondKind kind;
    std::optional<expr::PreparedExpr> left, right;
  };

  std::expected<bool, std::string> decide(const Value& v) {
    const expr::EvalResult value[1] = {v};
    const expr::PreparedInputs in{{value, {}}};
    for (const PreparedTest& t : prepared_) {
      QF_ASSIGN_OR_RETURN(bool pass, prepared_condition_holds(ectx_, t.kind, *t.left,
                                                              t.right ? &*t.right : nullptr, in));
      if (!pass) return false;
    }
    return true;
  }

  // A test the prepared form does not take runs over a row that binds the
  // relationship to a map holding only the property: the tests read
  // nothing else of it.
  std::expected<bool, std::string> decide_on_row(const Value& v) {
    ValueMap m;
    m.set(*tests_.front()->key, v);
    scratch_.set(op_.rel_var, row::RowSlot(Value::map(std::move(m))));
    for (const RelTest* t : tests_) {
      QF_ASSIGN_OR_RETURN(bool pass, eval_filter_condition(ectx_, scratch_, *t->cond));
      if (!pass) return false;
    }
    return true;
  }

  const PipelineContext& ctx_;
  const expr::EvalContext ectx_;
  const ExecOp::Expand& op_;
  std::vector<const RelTest*> tests_;
  std::vector<PreparedTest> prepared_;
  Row scratch_;
  std::unordered_map<int64_t, bool> known_;
};

// Drops the candidates whose relationship fails one of a run of tests of
// one property: the property is read for all of them at once, tests that
// read the value alone are decided per value and the others per candidate,
// their row side once per input row.
std::expected<void, std::string> apply_rel_tests(const PipelineContext& ctx,
                                                 const std::vector<Row>& rows,
                                                 const ExecOp::Expand& op,
                                                 const std::vector<RelTest>& run,
                                                 Candidates& candidates) {
  if (const std::string* label = run.front().label) {
    std::vector<uint64_t> ends;
    ends.reserve(candidates.hops.size());
    for (const Candidates::Hop& c : candidates.hops) ends.push_back(c.dst);
    QF_ASSIGN_OR_RETURN(const std::vector<uint8_t> keep, carry_label(ctx, ends, *label));
    candidates.keep_only(keep);
    return {};
  }
  const std::string& key = *run.front().key;
  std::vector<const RelTest*> by_value, by_row;
  for (const RelTest& t : run) (t.per_row ? by_row : by_value).push_back(&t);
  const expr::EvalContext ectx = ctx.eval();
  QF_ASSIGN_OR_RETURN(auto values,
                      expr::relationship_property_values(ctx.caches(), ctx.graph, ctx.txn,
                                                         candidates.rels, key, ectx.interrupt()));
  ValueDecisions decisions(ctx, op, std::move(by_value));
  // The row sides, read for every row at once; one that failed fails a
  // candidate only where its test is reached.
  std::vector<const parser::Expr*> sides;
  for (const RelTest* t : by_row) sides.push_back(t->per_row);
  const expr::BatchEval side_of(ectx, std::move(sides));
  QF_ASSIGN_OR_RETURN(const std::vector<expr::EvalResult> others, side_of.eval(ectx, rows));
  std::vector<uint8_t> keep(candidates.hops.size(), 0);
  for (size_t k = 0; k < candidates.hops.size(); ++k) {
    if (base::interrupted_at(ectx.interrupt(), k)) return base::interrupted_error();
    const Candidates::Hop& c = candidates.hops[k];
    if (!values[k]) return std::unexpected(expr::edge_not_found_error(c.rel));
    QF_ASSIGN_OR_RETURN(bool pass, decisions.passes(*values[k]));
    if (!pass) continue;
    for (size_t t = 0; pass && t < by_row.size(); ++t) {
      const expr::EvalResult& other = others[c.row * by_row.size() + t];
      if (!other) return std::unexpected(other.error());
      const RelTest& test = *by_row[t];
      pass = test.property_on_left ? condition_compares(test.cond->kind, *values[k], *other)
                                   : condition_compares(test.cond->kind, *other, *values[k]);
    }
    keep[k] = pass;
  }
  candidates.keep_only(keep);
  return {};
}

// Which of the row's relationships the hop may not take again: the ids the
// hop's unique names bind, read once per row; a name bound to a list leaves
// the test to holds_rel_id.
class TakenRels {
 public:
  TakenRels(const PipelineContext& ctx, const ExecOp::Expand& op) : ctx_(ctx), op_(op) {
    for (const std::string& name : op.unique_rels) slots_.emplace_back(ctx, name);
  }

  void read(const Row& row) {
    row_ = &row;
    ids_.clear();
    lists_ = false;
    for (const Slot& slot : slots_) {
      const row::RowSlot* s = slot.get(row);
      if (!s) continue;
      if (const uint64_t* id = s->relationship_id()) {
        ids_.push_back(*id);
      } else if (s->relationship_list()) {
        lists_ = true;
      }
    }
  }

  bool holds(uint64_t rel) const {
    if (lists_) return holds_rel_id(ctx_, *row_, op_.unique_rels, rel);
    return std::find(ids_.begin(), ids_.end(), rel) != ids_.end();
  }

 private:
  const PipelineContext& ctx_;
  const ExecOp::Expand& op_;
  std::vector<Slot> slots_;
  const Row* row_ = nullptr;
  std::vector<uint64_t> ids_;
  bool lists_ = false;
};

// Keeps the triples whose relationship passes the runs of tests that read
// its property alone: each relationship of the batch's sources is decided
// once, however many rows share its source.
std::expected<void, std::string> keep_passing(const PipelineContext& ctx, const ExecOp::Expand& op,
                                              std::span<const std::vector<RelTest>> runs,
                                              std::vector<Triple>& triples) {
  std::vector<uint8_t> keep(triples.size(), 1);
  std::vector<uint64_t> rels, ends;
  std::vector<size_t> at;  // of the triples still kept
  const expr::EvalContext ectx = ctx.eval();
  for (const std::vector<RelTest>& run : runs) {
    rels.clear();
    ends.clear();
    at.clear();
    for (size_t i = 0; i < triples.size(); ++i) {
      if (!keep[i]) continue;
      rels.push_back(std::get<1>(triples[i]));
      ends.push_back(std::get<2>(triples[i]));
      at.push_back(i);
    }
    if (rels.empty()) break;
    if (const std::string* label = run.front().label) {
      QF_ASSIGN_OR_RETURN(const std::vector<uint8_t> with, carry_label(ctx, ends, *label));
      for (size_t k = 0; k < at.size(); ++k) keep[at[k]] = with[k];
      continue;
    }
    QF_ASSIGN_OR_RETURN(auto values,
                        expr::relationship_property_values(ctx.caches(), ctx.graph, ctx.txn, rels,
                                                           *run.front().key, ectx.interrupt()));
    std::vector<const RelTest*> tests;
    for (const RelTest& t : run) tests.push_back(&t);
    ValueDecisions decisions(ctx, op, std::move(tests));
    for (size_t k = 0; k < rels.size(); ++k) {
      if (base::interrupted_at(ectx.interrupt(), k)) return base::interrupted_error();
      if (!values[k]) return std::unexpected(expr::edge_not_found_error(rels[k]));
      QF_ASSIGN_OR_RETURN(bool pass, decisions.passes(*values[k]));
      keep[at[k]] = pass;
    }
  }
  size_t n = 0;
  for (size_t i = 0; i < triples.size(); ++i) {
    if (keep[i]) triples[n++] = triples[i];
  }
  triples.resize(n);
  return {};
}

// The hop's neighbours of the rows' sources; `runs` drop relationships as
// they are looked up.
std::expected<NeighbourMap, std::string> hop_neighbours(
    const PipelineContext& ctx, const std::vector<Row>& rows, const ExecOp::Expand& op,
    std::span<const std::vector<RelTest>> runs) {
  std::vector<uint64_t> sources;
  const Slot src_slot(ctx, op.src_var);
  for (const Row& r : rows) {
    const row::RowSlot* s = src_slot.get(r);
    if (const uint64_t* id = s ? s->node_id() : nullptr) sources.push_back(*id);
  }
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  NeighbourMap map;
  for (int dir : directions(op.is_incoming, op.is_undirected)) {
    if (sources.empty()) break;
    QF_ASSIGN_OR_RETURN(auto triples, neighbors_for_types(ctx, sources, op.rel_type, dir));
    if (!runs.empty()) QF_TRY(keep_passing(ctx, op, runs, triples));
    map.add(triples);
  }
  map.seal();
  return map;
}

// The conditions of a fused hop, lowest filter first, each decided only
// where the ones below it hold: those below every condition on the hop
// decide the input rows; then the relationship tests and the far node's
// label tests drop candidates in bulk, in runs of one property read the
// same way; from the first other condition on the hop, every condition is
// decided on each expanded row (a label test there as the expression
// `dst:Label`, which `labels` holds).
struct HopConditions {
  std::vector<FilterCondition> conds;
  std::deque<parser::Expr> labels;
  std::vector<FilterCondition> on_input, on_output;
  std::vector<std::vector<RelTest>> runs;
};

std::expected<void, std::string> split_conditions(const ExecOp::Expand& op, HopConditions& hc) {
  // The tests point into conds: it never grows past this.
  hc.conds.reserve(op.filters.size());
  for (const FilterPredicate& p : op.filters) {
    if (const auto* h = p.as<FilterPredicate::HasLabel>()) {
      if (hc.on_output.empty()) {
        hc.conds.emplace_back();
        hc.runs.push_back({RelTest{nullptr, nullptr, nullptr, true, &h->label}});
        continue;
      }
      hc.labels.emplace_back(parser::Expr::HasLabel{h->variable, h->label});
      hc.conds.push_back(FilterCondition{CondKind::Expr, &hc.labels.back(), nullptr});
      hc.on_output.push_back(hc.conds.back());
      continue;
    }
    QF_ASSIGN_OR_RETURN(FilterCondition c, filter_expr_to_where_clause(p));
    hc.conds.push_back(c);
    if (!hc.on_output.empty()) {
      hc.on_output.push_back(c);
      continue;
    }
    const binding::VariableSet vars = optimize::predicate_variables(p);
    const bool on_hop = vars.contains(op.rel_var) || vars.contains(op.dst_var);
    if (!on_hop && hc.runs.empty()) {
      hc.on_input.push_back(c);
      continue;
    }
    std::optional<RelTest> t = on_hop ? rel_test(hc.conds.back(), op) : std::nullopt;
    if (!t) {
      hc.on_output.push_back(c);
      continue;
    }
    const RelTest* last = hc.runs.empty() ? nullptr : &hc.runs.back().back();
    const bool joins_run =
        last && last->key && *last->key == *t->key && !last->per_row == !t->per_row;
    if (!joins_run) hc.runs.emplace_back();
    hc.runs.back().push_back(*t);
  }
  return {};
}

// The rows that pass every condition in `conds`, decided prepared over the
// batch's property reads.
std::expected<std::vector<Row>, std::string> rows_passing(
    const expr::EvalContext& ectx, std::vector<Row> rows,
    const std::vector<FilterCondition>& conds) {
  if (conds.empty()) return rows;
  RowConditions tests(ectx, conds);
  QF_TRY(tests.read_rows(rows));
  std::vector<Row> kept;
  for (size_t i = 0; i < rows.size(); ++i) {
    QF_ASSIGN_OR_RETURN(bool keep, tests.passes_at(i, rows[i]));
    if (keep) kept.push_back(std::move(rows[i]));
  }
  return kept;
}

// The hop's candidates from each row's source, in row order: the
// relationships the row has not taken already, onto its far node when it
// binds one.
Candidates hop_candidates(const PipelineContext& ctx, const std::vector<Row>& rows,
                          const ExecOp::Expand& op, const NeighbourMap& neighbours) {
  Candidates candidates;
  const Slot src_slot(ctx, op.src_var), dst_slot(ctx, op.dst_var);
  TakenRels taken(ctx, op);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const row::RowSlot* s = src_slot.get(r);
    const uint64_t* src = s ? s->node_id() : nullptr;
    if (!src) continue;
    const std::span<const NeighbourMap::Pair> pairs = neighbours.find(*src);
    if (pairs.empty()) continue;
    taken.read(r);
    const row::RowSlot* bound = dst_slot.get(r);
    const uint64_t* bound_dst = bound ? bound->node_id() : nullptr;
    for (const auto& [rel, dst] : pairs) {
      if (taken.holds(rel)) continue;
      // A row that binds the far node takes only the hops onto it.
      if (bound && (!bound_dst || *bound_dst != dst)) continue;
      candidates.hops.push_back({i, rel, dst});
      candidates.rels.push_back(rel);
    }
  }
  return candidates;
}

}  // namespace

bool filters_relationship_property_in_batch(const logical::LogicalPlan::Filter& f) {
  const logical::LogicalPlan::Expand* hop = filtered_hop(f);
  if (!hop) return false;
  // The Filters from the hop up to f, decided as expand_with_filter
  // decides them: f is read in batch when it falls in a run of
  // relationship tests, below every other condition on the hop.
  std::vector<const logical::LogicalPlan::Filter*> stack{&f};
  while (stack.back()->input && stack.back()->input->is<logical::LogicalPlan::Filter>()) {
    stack.push_back(&stack.back()->input->get<logical::LogicalPlan::Filter>());
  }
  bool in_runs = false;
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    if ((*it)->expression.is<FilterPredicate::HasLabel>()) {
      if (*it == &f) return false;
      in_runs = true;
      continue;
    }
    std::expected<FilterCondition, std::string> cond =
        filter_expr_to_where_clause((*it)->expression);
    if (!cond) return false;
    const binding::VariableSet vars = optimize::predicate_variables((*it)->expression);
    const bool on_hop = vars.contains(hop->rel_var) || vars.contains(hop->dst_var);
    if (!on_hop && !in_runs) continue;
    if (!on_hop || !rel_test(*cond, *hop)) return false;
    in_runs = true;
    if (*it == &f) return true;
  }
  return false;
}

std::expected<std::vector<Row>, std::string> expand_with_filter(const PipelineContext& ctx,
                                                                std::vector<Row> rows,
                                                                const ExecOp::Expand& op) {
  HopConditions hc;
  QF_TRY(split_conditions(op, hc));
  const expr::EvalContext ectx = ctx.eval();
  QF_ASSIGN_OR_RETURN(rows, rows_passing(ectx, std::move(rows), hc.on_input));
  // The leading runs that read the property alone are decided per
  // relationship as the neighbours are looked up; the others per candidate.
  size_t looked_up = 0;
  while (looked_up < hc.runs.size() && !hc.runs[looked_up].front().per_row) ++looked_up;
  QF_ASSIGN_OR_RETURN(NeighbourMap neighbours,
                      hop_neighbours(ctx, rows, op, std::span(hc.runs).first(looked_up)));
  Candidates candidates = hop_candidates(ctx, rows, op, neighbours);
  for (size_t i = looked_up; i < hc.runs.size(); ++i) {
    if (candidates.hops.empty()) break;
    QF_TRY(apply_rel_tests(ctx, rows, op, hc.runs[i], candidates));
  }

  // The conditions left to the expanded rows are decided over a chunk of
  // them at once, in order (the first row that fails one gives its error);
  // a chunk bounds what is held of a source with millions of relationships.
  constexpr size_t kChunkRows = 4096;
  RowConditions tests(ectx, hc.on_output);
  std::vector<Row> out, chunk;
  if (tests.empty()) out.reserve(candidates.hops.size());
  auto decide_chunk = [&]() -> std::expected<void, std::string> {
    QF_TRY(tests.read_rows(chunk));
    for (size_t i = 0; i < chunk.size(); ++i) {
      QF_ASSIGN_OR_RETURN(bool keep, tests.passes_at(i, chunk[i]));
      if (keep) out.push_back(std::move(chunk[i]));
    }
    chunk.clear();
    return {};
  };
  const Slot rel_slot(ctx, op.rel_var), dst_slot(ctx, op.dst_var);
  const std::vector<Candidates::Hop>& hops = candidates.hops;
  for (size_t k = 0; k < hops.size(); ++k) {
    // One source may have millions of relationships: the stop is heard
    // while its rows are made, not only between batches.
    if (base::interrupted_at(ectx.interrupt(), k)) return base::interrupted_error();
    const Candidates::Hop& c = hops[k];
    // The row's last candidate takes the row itself, so a hop that gives a
    // row one match copies nothing.
    const bool last = k + 1 == hops.size() || hops[k + 1].row != c.row;
    if (!last && (k == 0 || hops[k - 1].row != c.row)) {
      rel_slot.hold(rows[c.row]);
      dst_slot.hold(rows[c.row]);
    }
    Row copy = last ? std::move(rows[c.row]) : rows[c.row];
    rel_slot.set(copy, row::RowSlot::relationship(c.rel));
    dst_slot.set(copy, row::RowSlot::node(c.dst));
    (tests.empty() ? out : chunk).push_back(std::move(copy));
    if (chunk.size() == kChunkRows) QF_TRY(decide_chunk());
  }
  if (!chunk.empty()) QF_TRY(decide_chunk());
  return out;
}

}  // namespace quilfen::read
