// Reading queries: from one query statement to its QueryResult.
//
// execute_read_query resolves SKIP and LIMIT to integer literals, plans and
// optimizes the query, builds the shared slot layout, installs the
// statement's caches (an EntityCache when a clause writes, else a fresh
// PropertyCache; both restored on every exit), runs the plan on the row
// pipeline and turns the rows into named columns and records. RETURN * is
// named at run time from the first row (or, without rows, from the
// clauses), internal names left out, sorted bytewise.
//
// Unaliased RETURN items whose texts collide (sum(DISTINCT x) beside
// sum(x), 2 beside 2.0) are computed under distinct internal names; the
// visible column names stay the items' texts.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "exec/mod/query_result.h"
#include "exec/read/pipeline.h"
#include "parser/ast.h"
#include "plan/logical/plan.h"

namespace quilfen::read {

using Query = parser::Statement::Query;

std::expected<exec::QueryResult, std::string> execute_read_query(const exec::QueryContext& qc,
                                                                 const Query& query,
                                                                 graph::WriteScope* scope);

// CREATE, MERGE, SET, DELETE and REMOVE.
bool is_write_clause(const parser::Clause& c);

// Whether the query's plan is offered to the column pipeline: its RETURN
// has items and is not *, no clause writes, and the row-pipeline switch is
// clear. The executor and EXPLAIN both ask this.
bool column_pipeline_offered(const Query& q, bool row_pipeline_only);

// Drains an operator tree built from the plan. Without keep_rows the rows
// are pulled (every operator runs, writes included) and dropped: a write
// statement without RETURN has no use for them.
std::expected<std::vector<Row>, std::string> run_row_pipeline(
    const exec::QueryContext& query, const logical::LogicalPlan& plan,
    std::shared_ptr<const binding::SlotLayout> layout, graph::WriteScope* scope,
    bool keep_rows = true);

// Per item: the alias, else the source text, else the expression's text.
std::vector<std::string> return_column_names(const std::vector<parser::ReturnItem>& items);

// Removes, in place, every record whose key (record_keys, one per record)
// was seen before, with its key; the first of equal records keeps its place.
void distinct_records(exec::QueryResult& result);

// The visible names bound in the row: layout names first, then overlay.
std::vector<std::string> star_column_names(const Row& row);

// What a RETURN item answers of the path its rows hold: the whole path, or
// only its node list (nodes(p)) or relationship list (relationships(p)).
enum class PathList : uint8_t { Whole, Nodes, Relationships };

// The records of the rows' RETURN items, and their keys when the context
// asks for them (PipelineContext::record_keys). Given `written` and asked
// for no keys, the values of a column of paths are their JSON texts, in
// strings, and `written` tells those columns (QueryResult::written). An
// item whose `lists` entry is not Whole answers that list of its path.
std::expected<std::vector<std::vector<Value>>, std::string> rows_to_records(
    const PipelineContext& ctx, const std::vector<parser::ReturnItem>& items,
    const std::vector<Row>& rows, std::vector<bool>* written = nullptr,
    std::span<const PathList> lists = {});

// The relationship maps the lists of one result were given, by id: the rows
// of a walk share most of their relationships, and each map is built once
// and shared by every list that holds it.
using RelationshipMaps = std::unordered_map<uint64_t, Value>;

// A slot as a result value: node and relationship ids become their property
// maps; nested entity maps become their texts; no slot is null. A list of
// relationships takes its maps from `maps` when given, entering those it
// builds. A path is written from its links' ids straight to its texts,
// building no entity map.
std::expected<Value, std::string> materialize_slot(const PipelineContext& ctx,
                                                   const row::RowSlot* slot,
                                                   RelationshipMaps* maps = nullptr);

}  // namespace quilfen::read
