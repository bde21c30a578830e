// Paths and triangles: quilfen.shortestPath, quilfen.dijkstra,
// quilfen.triangleCount.
#include "analytics/shortest_paths.h"
#include "base/try.h"
#include "builtin_procs/procs.h"
#include "graph/algo/triangles.h"

namespace quilfen::builtin_procs {

namespace {

// Two tests give two complaints: a string fails the first, while -1 is a number and fails the
// second.
Read<uint64_t> node_id_arg(const std::string& name, const Value& v) {
  if (!v.is_number()) return std::unexpected(failed(name, "node id must be an integer"));
  if (!v.is_uint()) return std::unexpected(failed(name, "node id must be a non-negative integer"));
  return v.as_uint();
}

struct Ends {
  uint64_t source, target;
};

// Indexes two arguments without testing the size, so it must run only after the registry has
// enforced the count of two. When both ids are bad, the complaint is about the source.
Read<Ends> ends_of(const std::string& name, std::span<const Value> args) {
  auto source = node_id_arg(name, args[0]);
  if (!source) return std::unexpected(std::move(source).error());
  auto target = node_id_arg(name, args[1]);
  if (!target) return std::unexpected(std::move(target).error());
  return Ends{*source, *target};
}

// Three optional texts from a list of at most three strings or nulls.
Read<std::array<std::optional<std::string>, 3>> triangle_args(const Config& c, const char* key) {
  // Slots start empty, and an empty slot means that nothing was given for that position.
  std::array<std::optional<std::string>, 3> slots;
  auto v = config_field(c, key);
  if (!v) return std::unexpected(std::move(v).error());
  if (*v == nullptr) return slots;
  const std::string k = std::string("`") + key + "`";
  if (!(*v)->is_list()) return std::unexpected(failed(c.name, k + " must be a list of strings"));
  const ValueList& items = (*v)->as_list();
  // This bound keeps `slots[i]` inside the array of three in the loop below.
  if (items.size() > 3) return std::unexpected(failed(c.name, k + " accepts at most 3 entries"));
  for (size_t i = 0; i < items.size(); ++i) {
    // Skipping without closing the gap keeps positions: `["A", null, "B"]` fills slots 0 and 2 and
    // leaves slot 1 empty. A shorter list leaves the trailing slots empty.
    if (items[i].is_null()) continue;
    if (!items[i].is_string())
      return std::unexpected(failed(c.name, k + " entries must be strings or null"));
    slots[i] = items[i].as_string();
  }
  return slots;
}

}  // namespace

Read<Rows> shortest_path(const graph::StatementContext& ctx, const std::string& name,
                         std::span<const Value> args) {
  auto ends = ends_of(name, args);
  if (!ends) return std::unexpected(std::move(ends).error());
  auto path = analytics::shortest_path_entry(ctx, ends->source, ends->target);
  if (!path) return std::unexpected(computation_failed(path.error()));
  Rows rows;
  // Having no path is an answer and not an error: the call succeeds with zero rows.
  if (!*path) return rows;
  // The index counts from 0 along the path, so nodes 7, 3, 9 give the rows [0, 7], [1, 3], [2, 9].
  for (size_t i = 0; i < (*path)->size(); ++i)
    rows.push_back({Value::uint(i), Value::uint((**path)[i])});
  return rows;
}

Read<Rows> dijkstra(const graph::StatementContext& ctx, const std::string& name,
                    std::span<const Value> args) {
  auto ends = ends_of(name, args);
  if (!ends) return std::unexpected(std::move(ends).error());
  auto path = analytics::dijkstra_entry(ctx, ends->source, ends->target);
  if (!path) return std::unexpected(computation_failed(path.error()));
  Rows rows;
  if (!*path) return rows;
  // Worked out once and repeated on every row, because the output has a flat `totalWeight` column.
  // A total that is not finite shows as null.
  const Value total = score_value((*path)->total_weight);
  for (size_t i = 0; i < (*path)->nodes.size(); ++i)
    rows.push_back({Value::uint(i), Value::uint((*path)->nodes[i]), total});
  return rows;
}

Read<Rows> triangle_count(const graph::StatementContext& ctx, const std::string& name,
                          std::span<const Value> args) {
  // Works without an argument too: config_of then holds nullptr, both lists read as absent, and
  // the pattern keeps three empty slots for types and for labels.
  const Config config = config_of(name, args);
  algo::TrianglePattern pattern;
  auto types = triangle_args(config, "relTypes");
  if (!types) return std::unexpected(std::move(types).error());
  auto labels = triangle_args(config, "labels");
  if (!labels) return std::unexpected(std::move(labels).error());
  // Moved into the pattern only after both lists were read, so a bad `labels` ends the call before
  // any counting.
  pattern.types = std::move(*types);
  pattern.labels = std::move(*labels);
  auto count = algo::triangle_count(ctx, pattern);
  if (!count) return std::unexpected(computation_failed(count.error()));
  // One row with one column in every successful case, so a count of zero is a row holding 0 and
  // not an empty result.
  return Rows{{Value::uint(*count)}};
}

}  // namespace quilfen::builtin_procs
