#include "exec/read/execute.h"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "base/ascii.h"
#include "base/try.h"
#include "binding/expr_text.h"
#include "exec/expr/entity_cache.h"
#include "exec/expr/entity_text.h"
#include "exec/expr/skip_limit.h"
#include "exec/expr/value_model.h"
#include "exec/mod/row_pipeline.h"
#include "exec/read/expansion.h"
#include "exec/vectorized/execute.h"
#include "graph/write.h"
#include "json/writer.h"
#include "parser/aggregates.h"
#include "parser/semantic_common.h"
#include "plan/logical/planner.h"
#include "plan/logical/slots.h"
#include "plan/optimize/optimize.h"
#include "plan/plan_helpers.h"

namespace quilfen::read {

using parser::Clause;
using parser::Expr;
using parser::ReturnItem;

namespace {

bool is_star(const std::vector<ReturnItem>& items) {
  return items.size() == 1 && items[0].expr.is_call("__star__");
}

// The name a RETURN item's value is bound under in the projected rows.
std::string binding_name(const ReturnItem& item) {
  return item.alias ? *item.alias : binding::expr_to_text(item.expr);
}

// Gives every unaliased RETURN item whose binding name another item already
// uses an internal alias of its own; true when anything changed.
bool separate_colliding_items(Query& q) {
  std::unordered_set<std::string> used;
  for (const ReturnItem& item : q.return_items) {
    if (item.alias) used.insert(*item.alias);
  }
  bool changed = false;
  uint64_t n = 0;
  for (ReturnItem& item : q.return_items) {
    if (item.alias) continue;
    std::string name = binding::expr_to_text(item.expr);
    if (used.insert(name).second) continue;
    std::string internal;
    do {
      internal = "_ret_col_" + std::to_string(n++);
    } while (used.contains(internal));
    used.insert(internal);
    if (!item.source_text) item.source_text = name;
    item.alias = std::move(internal);
    changed = true;
  }
  return changed;
}

// The named paths a query part's RETURN sees as its MATCH bound them: those
// of its patterns, or of the MATCH clauses after its last clause that
// projects or binds names anew (WITH, UNWIND, CALL).
std::unordered_set<std::string> matched_paths(const Query& q) {
  std::unordered_set<std::string> out;
  auto add = [&](const std::vector<parser::MatchClause>& matches) {
    for (const parser::MatchClause& m : matches)
      if (m.pattern.path_variable) out.insert(*m.pattern.path_variable);
  };
  if (q.clauses.empty()) {
    for (const parser::Pattern& p : q.patterns)
      if (p.path_variable) out.insert(*p.path_variable);
    return out;
  }
  for (const Clause& c : q.clauses) {
    if (const auto* m = c.as<Clause::Match>()) {
      add(m->match_clauses);
    } else if (const auto* o = c.as<Clause::OptionalMatch>()) {
      add(o->match_clauses);
    } else if (c.is<Clause::With>() || c.is<Clause::Unwind>() || c.is<Clause::Call>()) {
      out.clear();
    }
  }
  return out;
}

// The list a RETURN item reads of a path its MATCH named (nodes(p),
// relationships(p), rels(p)), with the path's name; nothing for any other
// item.
std::optional<std::pair<PathList, std::string>> path_list_item(
    const ReturnItem& item, const std::unordered_set<std::string>& paths) {
  const auto* f = item.expr.as<Expr::FunctionCall>();
  if (!f || f->args.size() != 1) return std::nullopt;
  const auto* p = f->args[0].as<Expr::Prop>();
  if (!p || !p->key.empty() || !paths.contains(p->variable)) return std::nullopt;
  if (base::equals_ascii_nocase(f->name, "nodes")) return std::pair{PathList::Nodes, p->variable};
  if (base::equals_ascii_nocase(f->name, "relationships") ||
      base::equals_ascii_nocase(f->name, "rels"))
    return std::pair{PathList::Relationships, p->variable};
  return std::nullopt;
}

// Makes every RETURN item that is a matched path's node or relationship
// list project the path itself under the item's name, and gives which list
// each item answers (rows_to_records): the list is then written from the
// path's links, as a returned path is, instead of becoming an entity map
// per step first. Only where nothing reads the items' values between the
// projection and the records (no DISTINCT, ORDER BY, aggregate or record
// keys); empty when no item changed.
std::vector<PathList> project_path_lists(Query& q, bool keys_wanted) {
  if (q.distinct || q.order_by || keys_wanted || is_star(q.return_items)) return {};
  for (const ReturnItem& item : q.return_items)
    if (logical::contains_aggregate(item.expr)) return {};
  const std::unordered_set<std::string> paths = matched_paths(q);
  if (paths.empty()) return {};
  std::vector<PathList> lists(q.return_items.size(), PathList::Whole);
  bool any = false;
  for (size_t i = 0; i < q.return_items.size(); ++i) {
    ReturnItem& item = q.return_items[i];
    auto list = path_list_item(item, paths);
    if (!list) continue;
    item.alias = binding_name(item);
    item.expr = Expr::Prop{list->second, {}};
    lists[i] = list->first;
    any = true;
  }
  if (!any) return {};
  return lists;
}

// Every name the plan binds gets a slot before the first row is made.
std::shared_ptr<const binding::SlotLayout> layout_of(const logical::LogicalPlan& plan) {
  auto layout = std::make_shared<binding::SlotLayout>();
  logical::assign_slots(*layout, plan);
  return layout;
}

// An integer literal's value as a count (negative counts as 0).
std::optional<uint64_t> literal_count(const std::optional<Expr>& e) {
  if (!e) return std::nullopt;
  const auto* lit = e->as<Expr::Literal>();
  const auto* i = lit ? lit->value.as<parser::Literal::Int>() : nullptr;
  if (!i) return std::nullopt;
  return i->value < 0 ? 0 : static_cast<uint64_t>(i->value);
}

// The DISTINCT key of the row's slots under `names`: per name, 0x01 and the
// slot's key (a node or relationship by its id, a path as its map).
std::expected<std::string, std::string> record_key(const PipelineContext& ctx, const Row& row,
                                                   const std::vector<std::string>& names) {
  std::string key;
  for (const std::string& name : names) {
    const row::RowSlot* slot = row.get(name);
    QF_TRY(build_path_map(ctx, slot));
    key.push_back('\x01');
    expr::append_group_key(slot, key);
  }
  return key;
}

std::expected<exec::QueryResult, std::string> star_result(const PipelineContext& ctx,
                                                          const Query& q,
                                                          const std::vector<Row>& rows) {
  exec::QueryResult result;
  std::vector<std::string> columns;
  if (rows.empty()) {
    // No row to read the names from: the names in scope before RETURN.
    const parser::NameSet scope = parser::scope_after_clauses(q);
    columns.assign(scope.begin(), scope.end());
  } else {
    columns = star_column_names(rows[0]);
  }
  std::stable_sort(columns.begin(), columns.end());
  uint64_t skip = 0;
  uint64_t limit = UINT64_MAX;
  if (q.distinct) {
    skip = literal_count(q.skip).value_or(0);
    limit = literal_count(q.limit).value_or(UINT64_MAX);
  }
  std::unordered_set<std::string> seen;
  uint64_t skipped = 0;
  RelationshipMaps maps;
  for (const Row& r : rows) {
    if (result.records.size() >= limit) break;
    if (q.distinct || ctx.record_keys) {
      QF_ASSIGN_OR_RETURN(std::string key, record_key(ctx, r, columns));
      if (q.distinct && !seen.insert(key).second) continue;
      if (q.distinct && skipped < skip) {
        ++skipped;
        continue;
      }
      if (ctx.record_keys) ctx.record_keys->push_back(std::move(key));
    }
    std::vector<Value> record;
    record.reserve(columns.size());
    for (const std::string& c : columns) {
      QF_ASSIGN_OR_RETURN(Value v, materialize_slot(ctx, r.get(c), &maps));
      record.push_back(std::move(v));
    }
    result.records.push_back(std::move(record));
  }
  result.columns = std::move(columns);
  return result;
}

}  // namespace

bool is_write_clause(const Clause& c) {
  return c.is<Clause::Create>() || c.is<Clause::Merge>() || c.is<Clause::Set>() ||
         c.is<Clause::Delete>() || c.is<Clause::Remove>();
}

bool column_pipeline_offered(const Query& q, bool row_pipeline_only) {
  if (row_pipeline_only || q.return_items.empty() || is_star(q.return_items)) return false;
  return std::none_of(q.clauses.begin(), q.clauses.end(), is_write_clause);
}

std::vector<std::string> return_column_names(const std::vector<ReturnItem>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const ReturnItem& item : items) {
    if (item.alias) {
      out.push_back(*item.alias);
    } else if (item.source_text) {
      out.push_back(*item.source_text);
    } else {
      out.push_back(binding::expr_to_text(item.expr));
    }
  }
  return out;
}

void distinct_records(exec::QueryResult& result) {
  std::unordered_set<std::string> seen;
  exec::drop_repeated_records(result, seen);
}

std::vector<std::string> star_column_names(const Row& row) {
  std::vector<std::string> out;
  const auto& names = row.layout()->names;
  for (size_t i = row.first_slot(); i < row.slot_count() && i < names.size(); ++i) {
    if (row.slot(i).is_empty()) continue;
    if (auto visible = binding::visible_variable_name(names[i])) out.push_back(std::move(*visible));
  }
  for (const Row::OverlayEntry& e : row.overlay()) {
    if (auto visible = binding::visible_variable_name(e.first)) out.push_back(std::move(*visible));
  }
  return out;
}

namespace {

// The entity a path link names: its id, or the id its held map names
// (whose properties are read as they stand now, as a variable's are).
std::optional<uint64_t> link_entity(const row::PathLink& link, bool node) {
  if (!link.holds_maps()) return node ? link.node_id() : link.relationship_id();
  const std::optional<std::pair<bool, uint64_t>> e =
      row::entity_id(node ? link.maps()->node : link.maps()->relationship);
  if (!e || e->first != node) return std::nullopt;
  return e->second;
}

// Calls each(link) for the links of the path ending at `last`, from its
// start on, until it returns false (then false). The chain runs backwards:
// it is climbed once to mark the end of every kStride links, then each
// stretch is laid out in a small array, so a long path is read in order
// holding one pointer per stretch rather than one per link.
template <class Each>
std::expected<bool, std::string> for_each_link(const row::PathLink& last, Each&& each) {
  constexpr size_t kStride = 64;
  std::vector<const row::PathLink*> ends;  // descending lengths
  ends.reserve(last.length / kStride + 1);
  for (const row::PathLink* at = &last; at; at = at->parent.get()) {
    if (at == &last || (at->length + 1) % kStride == 0) ends.push_back(at);
  }
  std::array<const row::PathLink*, kStride> stretch;
  for (size_t e = ends.size(); e > 0; --e) {
    const row::PathLink* before = e < ends.size() ? ends[e] : nullptr;
    size_t n = 0;
    for (const row::PathLink* at = ends[e - 1]; at != before; at = at->parent.get()) {
      stretch[n++] = at;
    }
    while (n > 0) {
      QF_ASSIGN_OR_RETURN(bool go_on, each(*stretch[--n]));
      if (!go_on) return false;
    }
  }
  return true;
}

// Calls each(text) for the text of every node of the path (or, without
// `nodes`, every relationship), in path order, read from their ids. Each
// map is read without entering the statement's property cache: it is
// needed for its text alone, and a long path would otherwise keep one per
// step for the rest of the statement. False when a link holds a map that
// names no entity; a missing entity fails, as building the path's map would.
template <class Each>
std::expected<bool, std::string> for_each_text(const PipelineContext& ctx,
                                               const row::PathLink& last, bool nodes, Each&& each) {
  size_t i = 0;
  return for_each_link(last, [&](const row::PathLink& link) -> std::expected<bool, std::string> {
    if (base::interrupted_at(ctx.query.statement.interrupt(), i++)) {
      return base::interrupted_error();
    }
    if (!nodes && link.length == 0) return true;
    const std::optional<uint64_t> id = link_entity(link, nodes);
    if (!id) return false;
    if (nodes) {
      QF_ASSIGN_OR_RETURN(std::optional<Value> props,
                          expr::node_properties_passing(ctx.caches(), ctx.graph, ctx.txn, *id));
      if (!props) return std::unexpected(expr::node_not_found_error(*id));
      each(expr::node_text(ctx.caches(), ctx.graph, ctx.txn, *id, *props));
    } else {
      QF_ASSIGN_OR_RETURN(std::optional<Value> props, expr::relationship_properties_passing(
                                                          ctx.caches(), ctx.graph, ctx.txn, *id));
      if (!props) return std::unexpected(expr::edge_not_found_error(*id));
      each(expr::relationship_text(ctx.caches(), ctx.graph, ctx.txn, *id, *props));
    }
    return true;
  });
}

// A path slot's result value, {"__type__": "__Path__", "nodes": [texts],
// "relationships": [[text], ...]}, built from the links' ids: no node or
// relationship map is built, neither for the links (which other rows may
// share) nor for the path. None when a link holds a map that names no
// entity: the path map is then built and written as any value.
std::expected<std::optional<Value>, std::string> path_texts(const PipelineContext& ctx,
                                                            const row::PathLink& last) {
  using Answer = std::optional<Value>;
  ValueList nodes, rels;
  nodes.reserve(last.length + 1);
  rels.reserve(last.length);
  QF_ASSIGN_OR_RETURN(bool named, for_each_text(ctx, last, true, [&](std::string text) {
                        nodes.push_back(Value::string(std::move(text)));
                      }));
  if (!named) return Answer();
  QF_ASSIGN_OR_RETURN(named, for_each_text(ctx, last, false, [&](std::string text) {
                        ValueList one;
                        one.push_back(Value::string(std::move(text)));
                        rels.push_back(Value::list(std::move(one)));
                      }));
  if (!named) return Answer();
  return Answer(row::path_map(std::move(nodes), std::move(rels)));
}

// Appends the JSON array of the path's node texts (["text", ...]) or of
// its relationships' ([["text"], ...]) to `out`, straight from the links,
// so that what a long path's answer holds per step is its text. Room for
// the array is made once, from the length of its first entries' texts, and
// with `more_after` for the other list as well: a long text would
// otherwise leave the copies of its growth behind in the process. Room not
// written to is not memory the process holds, so the estimate is generous.
// False when a link holds a map that names no entity (`out` then holds a
// part of the array).
std::expected<bool, std::string> write_path_list(const PipelineContext& ctx,
                                                 const row::PathLink& last, bool nodes,
                                                 bool more_after, std::string& out) {
  constexpr uint64_t kSampled = 64;
  const uint64_t entries = nodes ? last.length + 1 : last.length;
  out += '[';
  const size_t start = out.size();
  uint64_t written = 0;
  QF_ASSIGN_OR_RETURN(bool named, for_each_text(ctx, last, nodes, [&](const std::string& text) {
                        if (written > 0) out += ',';
                        if (!nodes) out += '[';
                        json::write_string(text, out);
                        if (!nodes) out += ']';
                        if (++written == kSampled && entries >= 2 * kSampled) {
                          const uint64_t each = (out.size() - start) / kSampled + 4;
                          out.reserve(out.size() + (more_after ? 3 : 2) * each * entries);
                        }
                      }));
  out += ']';
  return named;
}

// Appends the JSON text of path_texts' value to `out` (`list` Whole), or
// that of its node or relationship list, straight from the links. False
// (`out` as it was) when a link holds a map that names no entity.
std::expected<bool, std::string> write_path_text(const PipelineContext& ctx,
                                                 const row::PathLink& last, PathList list,
                                                 std::string& out) {
  const size_t before = out.size();
  bool named = true;
  if (list == PathList::Whole) {
    out += R"({"__type__":"__Path__","nodes":)";
    QF_ASSIGN_OR_RETURN(named, write_path_list(ctx, last, true, true, out));
    if (named) {
      out += R"(,"relationships":)";
      QF_ASSIGN_OR_RETURN(named, write_path_list(ctx, last, false, false, out));
    }
    out += '}';
  } else {
    QF_ASSIGN_OR_RETURN(named, write_path_list(ctx, last, list == PathList::Nodes, false, out));
  }
  if (!named) out.resize(before);
  return named;
}

// The list `list` names of a path's result value (itself when Whole); a
// null stays null.
Value path_list_of(Value path, PathList list) {
  if (list == PathList::Whole || !path.is_map()) return path;
  const Value* part = path.find(list == PathList::Nodes ? "nodes" : "relationships");
  return part ? *part : Value::null();
}

// A slot's result value as its JSON text, in a string: a path (or the list
// `list` names of it) written straight from its links, any other slot from
// its value.
std::expected<Value, std::string> slot_text(const PipelineContext& ctx, const row::RowSlot* slot,
                                            RelationshipMaps* maps, PathList list) {
  std::string text;
  const row::RowSlot::Path* path = slot ? std::get_if<row::RowSlot::Path>(&slot->v) : nullptr;
  if (path && path->last && !path->whole) {
    QF_ASSIGN_OR_RETURN(bool written, write_path_text(ctx, *path->last, list, text));
    if (written) return Value::string(std::move(text));
  }
  QF_ASSIGN_OR_RETURN(Value v, materialize_slot(ctx, slot, maps));
  v = path_list_of(std::move(v), list);
  if (!json::write(v, text, ctx.query.statement.interrupt())) return base::interrupted_error();
  return Value::string(std::move(text));
}

// Whether the rows' values under `name` are paths: the first row that binds
// it binds a path.
bool binds_paths(const std::vector<Row>& rows, const std::string& name) {
  for (const Row& r : rows) {
    const row::RowSlot* slot = r.get(name);
    if (!slot || slot->is_empty()) continue;
    return slot->path_link() != nullptr;
  }
  return false;
}

}  // namespace

std::expected<Value, std::string> materialize_slot(const PipelineContext& ctx,
                                                   const row::RowSlot* slot,
                                                   RelationshipMaps* maps) {
  if (!slot || slot->is_empty()) return Value::null();
  if (const uint64_t* id = slot->node_id()) {
    QF_ASSIGN_OR_RETURN(std::optional<Value> props,
                        expr::node_properties(ctx.caches(), ctx.graph, ctx.txn, *id));
    if (!props) return std::unexpected(expr::node_not_found_error(*id));
    return std::move(*props);
  }
  if (const uint64_t* id = slot->relationship_id()) {
    QF_ASSIGN_OR_RETURN(std::optional<Value> props,
                        expr::relationship_properties(ctx.caches(), ctx.graph, ctx.txn, *id));
    if (!props) return std::unexpected(expr::edge_not_found_error(*id));
    return std::move(*props);
  }
  if (const row::RowSlot::RelIds* list = slot->relationship_list()) {
    // Filled from the last link back, so the list is not laid out first.
    ValueList out(list->size());
    const row::RelLink* link = list->last.get();
    const row::PathLink* step = list->path.get();  // of a list read from a path
    for (size_t i = out.size(); i > 0;) {
      if (base::interrupted_at(ctx.query.statement.interrupt(), out.size() - i))
        return base::interrupted_error();
      uint64_t id = 0;
      if (step) {
        id = step->relationship_id();
        step = step->parent.get();
      } else {
        id = link->id;
        link = link->parent.get();
      }
      if (maps) {
        if (auto known = maps->find(id); known != maps->end()) {
          out[--i] = known->second;
          continue;
        }
      }
      QF_ASSIGN_OR_RETURN(Value r, expr::relationship_value(ctx.caches(), ctx.graph, ctx.txn, id));
      if (maps) maps->emplace(id, r);
      out[--i] = std::move(r);
    }
    return Value::list(std::move(out));
  }
  const row::RowSlot::Path* path = std::get_if<row::RowSlot::Path>(&slot->v);
  if (path && path->last && !path->whole) {
    QF_ASSIGN_OR_RETURN(std::optional<Value> texts, path_texts(ctx, *path->last));
    if (texts) return std::move(*texts);
  }
  const Value* v = slot->value();
  if (!v) {
    QF_ASSIGN_OR_RETURN(v, expr::path_slot_map(ctx.caches(), ctx.graph, ctx.txn, *slot,
                                               ctx.query.statement.interrupt()));
  }
  if (!v) return Value::null();
  return expr::entities_to_text(ctx.caches(), ctx.graph, ctx.txn, *v,
                                ctx.query.statement.interrupt());
}

std::expected<std::vector<std::vector<Value>>, std::string> rows_to_records(
    const PipelineContext& ctx, const std::vector<ReturnItem>& items, const std::vector<Row>& rows,
    std::vector<bool>* written, std::span<const PathList> lists) {
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const ReturnItem& item : items) names.push_back(binding_name(item));
  // Records that only become text (no keys asked for) have their paths
  // written as text here.
  std::vector<bool> as_text(names.size(), false);
  if (written && !ctx.record_keys) {
    for (size_t i = 0; i < names.size(); ++i) as_text[i] = binds_paths(rows, names[i]);
    *written = as_text;
  }
  std::vector<std::vector<Value>> records;
  records.reserve(rows.size());
  RelationshipMaps maps;
  for (const Row& r : rows) {
    if (ctx.record_keys) {
      QF_ASSIGN_OR_RETURN(std::string key, record_key(ctx, r, names));
      ctx.record_keys->push_back(std::move(key));
    }
    std::vector<Value> record;
    record.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      const row::RowSlot* slot = r.get(names[i]);
      const PathList list = i < lists.size() ? lists[i] : PathList::Whole;
      if (as_text[i]) {
        QF_ASSIGN_OR_RETURN(Value v, slot_text(ctx, slot, &maps, list));
        record.push_back(std::move(v));
        continue;
      }
      QF_ASSIGN_OR_RETURN(Value v, materialize_slot(ctx, slot, &maps));
      record.push_back(path_list_of(std::move(v), list));
    }
    records.push_back(std::move(record));
  }
  return records;
}

namespace {

std::expected<std::vector<Row>, std::string> drain_plan(const logical::LogicalPlan& plan,
                                                        const PipelineContext& ctx,
                                                        bool keep_rows) {
  std::unique_ptr<ExecOp> root = instantiate_plan(plan, IdRestrictions{});
  std::vector<Row> rows;
  for (;;) {
    QF_ASSIGN_OR_RETURN(Batch batch, next_batch(*root, ctx));
    if (batch.empty()) return rows;
    if (!keep_rows) continue;
    for (Row& r : batch) rows.push_back(std::move(r));
  }
}

}  // namespace

std::expected<std::vector<Row>, std::string> run_row_pipeline(
    const exec::QueryContext& query, const logical::LogicalPlan& plan,
    std::shared_ptr<const binding::SlotLayout> layout, graph::WriteScope* scope, bool keep_rows) {
  return drain_plan(plan, PipelineContext(query, std::move(layout), scope), keep_rows);
}

std::expected<exec::QueryResult, std::string> execute_read_query(const exec::QueryContext& qc,
                                                                 const Query& query,
                                                                 graph::WriteScope* scope) {
  const graph::Graph& graph = qc.graph();
  // 1. A private copy only when SKIP/LIMIT or colliding names change it.
  std::optional<Query> copy;
  std::vector<PathList> path_lists;
  {
    Query q = query;
    QF_ASSIGN_OR_RETURN(bool changed, exec::resolve_query_skip_limit(qc.eval_context(), q));
    if (separate_colliding_items(q)) changed = true;
    path_lists = project_path_lists(q, qc.record_keys_wanted());
    if (!path_lists.empty()) changed = true;
    if (changed) copy = std::move(q);
  }
  const Query& q = copy ? *copy : query;
  const bool row_only = qc.row_pipeline_only;

  // 2. Plan and optimize.
  auto tree = logical::plan_part(q);
  if (!tree) return std::unexpected("planner error: " + tree.error());
  logical::LogicalPlan plan = logical::to_logical_plan(std::move(*tree));
  const bool read_only = !logical::has_write_part(plan);
  // Estimates read in the statement's read transaction; a writing statement
  // holds none (its write transaction is not one to cache estimates from).
  plan = optimize::optimize(std::move(plan),
                            optimize::Stats(&graph, lmdb::as_read(qc.statement.txn_or_null())),
                            read_only, row_only);

  // 3. Layout and the statement's caches.
  std::shared_ptr<const binding::SlotLayout> layout = layout_of(plan);
  const bool writes = std::any_of(q.clauses.begin(), q.clauses.end(), is_write_clause);
  std::optional<expr::EntityCacheGuard> entity_cache;
  std::optional<expr::PropertyCacheGuard> property_cache;
  if (writes) {
    entity_cache.emplace(&qc.caches);
  } else {
    property_cache.emplace(&qc.caches);
  }

  // 4. The column pipeline, for the shapes it accepts; it reads committed
  // data only, so never under a write scope.
  // (Path lists are written by the row pipeline's records.)
  if (scope == nullptr && path_lists.empty() && column_pipeline_offered(q, row_only)) {
    // DISTINCT, like a UNION, tells records apart by their rows' keys: two
    // nodes with equal properties are two records.
    const bool keyed = q.distinct || qc.record_keys_wanted();
    std::vector<std::string> keys;
    QF_ASSIGN_OR_RETURN(auto answer, vectorized::try_execute(qc, plan, q.return_items, layout,
                                                             keyed ? &keys : nullptr));
    if (answer) {
      exec::QueryResult result{return_column_names(query.return_items),
                               std::move(answer->records),
                               1,
                               std::move(keys),
                               {}};
      // Records made without rows (projections of properties) hold no
      // entity: their values are their keys.
      if (keyed) exec::ensure_record_keys(result);
      if (q.distinct && !answer->complete) distinct_records(result);
      if (!qc.record_keys_wanted()) result.record_keys.clear();
      return result;
    }
  }

  // 5. The row pipeline, then columns and records.
  PipelineContext ctx(qc, layout, scope);
  QF_ASSIGN_OR_RETURN(std::vector<Row> rows, drain_plan(plan, ctx, !q.return_items.empty()));
  if (q.return_items.empty()) return exec::QueryResult{};
  std::vector<std::string> keys;
  if (qc.record_keys_wanted()) ctx.record_keys = &keys;
  exec::QueryResult result;
  if (is_star(q.return_items)) {
    QF_ASSIGN_OR_RETURN(result, star_result(ctx, q, rows));
  } else {
    result.columns = return_column_names(query.return_items);
    QF_ASSIGN_OR_RETURN(result.records,
                        rows_to_records(ctx, q.return_items, rows, &result.written, path_lists));
  }
  result.record_keys = std::move(keys);
  return result;
}

}  // namespace quilfen::read
