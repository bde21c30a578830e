// Randomized check of the write paths against a simple in-memory model:
// after every step the records, adjacency, label and type indexes, counters
// and the exact set of property-index keys must match what the model says.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "graph/index/index.h"
#include "graph/keys.h"
#include "graph/node.h"
#include "graph/stats/stats.h"
#include "graph/test_util.h"
#include "graph/txn/txn.h"

namespace quilfen {
namespace {

using graph::AdjEntry;
using graph::Result;

struct ModelNode {
  // Holds no duplicates and keeps the order in which labels were added, because check() compares
  // it with the store's list in order.
  std::vector<std::string> labels;
  Value props;
};
struct ModelEdge {
  uint64_t src, dst;
  std::string type;
  Value props;
};

class ModelTest : public testing::StoreTest {
 protected:
  // QF_MODEL_SEED replays another sequence.
  std::mt19937_64 rng{std::getenv("QF_MODEL_SEED")
                          ? std::strtoull(std::getenv("QF_MODEL_SEED"), nullptr, 10)
                          : 12345};
  // An ordered map matters here: random_node picks by position, so a given seed selects the same
  // ids on each run.
  std::map<uint64_t, ModelNode> nodes;
  std::map<uint64_t, ModelEdge> edges;
  // The ids the store must hand out next. They advance only with applied creations, so an aborted
  // creation's id is expected again.
  uint64_t next_node = 0, next_edge = 0;

  // Set by step(): whether the unique constraint on (A, p) must refuse it.
  bool expect_violation = false;

  // Needs a long double with at least 64 bits of precision, so that UINT64_MAX and UINT64_MAX - 1
  // stay distinct and doubles remain exact.
  static long double as_number(const Value& v) {
    if (v.is_uint()) return static_cast<long double>(v.as_uint());
    if (v.is_negative_int()) return static_cast<long double>(v.as_negative_int());
    return static_cast<long double>(v.as_double());
  }
  // Independent statement of the uniqueness rule: numbers by exact value,
  // everything else by identity.
  static bool same_value(const Value& a, const Value& b) {
    if (a.is_number() && b.is_number()) return as_number(a) == as_number(b);
    return a == b;
  }
  // Tells whether node `self`, given these labels and properties, would break uniqueness on (A,
  // p). Only nodes that carry A and a non-null p count, and `self` is skipped so that keeping its
  // own value is no conflict.
  bool conflicts(uint64_t self, const std::vector<std::string>& labels, const Value& props) {
    if (std::find(labels.begin(), labels.end(), "A") == labels.end()) return false;
    const Value* v = props.find("p");
    if (!v || v->is_null()) return false;
    for (auto& [id, n] : nodes) {
      if (id == self) continue;
      if (std::find(n.labels.begin(), n.labels.end(), "A") == n.labels.end()) continue;
      const Value* w = n.props.find("p");
      if (w && !w->is_null() && same_value(*v, *w)) return true;
    }
    return false;
  }

  // n must be at least 1, since n - 1 would wrap around for 0. The callers that choose from a map
  // rely on step() having checked that it is not empty.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

  Value random_value() {
    switch (pick(8)) {
      case 0: return Value();
      case 1: return Value::boolean(pick(2));
      // Gives -2 to 2; together with the reals below, 0 to 2 in halves, this produces numbers that
      // are equal but of different types.
      case 2: return Value::integer(static_cast<int64_t>(pick(5)) - 2);
      case 3: return Value::real(static_cast<double>(pick(5)) / 2);
      case 4: return Value::string(std::string(pick(3), 'a' + pick(3)));
      case 5: return Value::list({Value::uint(pick(3))});
      // The two largest integers, which share an encoding because both round to 2^64 as doubles.
      case 6: return Value::uint(UINT64_MAX - pick(2));
      // Lengths run from 478 to 482, on both sides of the 480 limit, so some of these strings get
      // an index entry and some do not.
      default: return Value::string(std::string(478 + pick(5), 'x'));
    }
  }
  // Values of "p" come often from a small pool, so the unique constraint
  // meets equal values (1 and 1.0), and distinct ones sharing an encoding.
  Value pooled_value() {
    switch (pick(6)) {
      case 0: return Value::uint(1);
      case 1: return Value::real(1.0);
      case 2: return Value::string("a");
      case 3: return Value::list({Value::uint(1)});
      case 4: return Value::uint(UINT64_MAX);
      default: return Value::uint(UINT64_MAX - 1);
    }
  }
  Value random_props() {
    ValueMap m;
    for (const char* k : {"p", "q", "w"})
      if (pick(2)) m.set(k, std::string(k) == "p" && pick(2) ? pooled_value() : random_value());
    return Value::map(std::move(m));
  }
  std::vector<std::string> random_labels() {
    std::vector<std::string> out;
    size_t n = pick(4);
    // The same label can be drawn twice; the store has to drop the repeat, as the model does in
    // step().
    for (size_t i = 0; i < n; ++i) out.push_back(std::string(1, 'A' + pick(3)));
    return out;
  }
  uint64_t random_node() {
    auto it = nodes.begin();
    std::advance(it, pick(nodes.size()));
    return it->first;
  }
  uint64_t random_edge() {
    auto it = edges.begin();
    std::advance(it, pick(edges.size()));
    return it->first;
  }

  // One random operation applied to the store in `t` and, when `apply`, to
  // the model.
  Result<void> step(lmdb::WriteTxn& t, bool apply) {
    expect_violation = false;
    // An empty graph allows only creation, since the other operations need an existing node or
    // edge.
    size_t op = nodes.empty() ? 0 : pick(8);
    if (op == 1 && nodes.empty()) op = 0;
    // Updating or deleting an edge needs one to exist, so without edges the step creates one
    // instead.
    if ((op == 3 || op == 5) && edges.empty()) op = 1;
    switch (op) {
      case 0: {
        auto labels = random_labels();
        Value props = random_props();
        // The expectation is worked out before the store is called, from the model alone.
        // UINT64_MAX stands for a node that does not exist yet, so no stored node is skipped.
        expect_violation = conflicts(UINT64_MAX, labels, props);
        auto id = txn::create_node(store(), t, labels, props);
        if (!id) return std::unexpected(id.error());
        // Checked even when the step will be aborted: the id has to be the next one either way.
        EXPECT_EQ(*id, next_node);
        if (apply) {
          std::vector<std::string> distinct;
          for (auto& l : labels)
            if (std::find(distinct.begin(), distinct.end(), l) == distinct.end())
              distinct.push_back(l);
          nodes[*id] = {distinct, props};
          ++next_node;
        }
        return {};
      }
      case 1: {
        // One draw in three forces a self-loop, which puts the same edge in both adjacency tables
        // under one node.
        uint64_t s = random_node(), d = pick(3) ? random_node() : s;
        std::string type = pick(2) ? "R" : "S";
        Value props = random_props();
        auto id = txn::create_edge(store(), t, s, d, type, props);
        if (!id) return std::unexpected(id.error());
        EXPECT_EQ(*id, next_edge);
        if (apply) {
          edges[*id] = {s, d, type, props};
          ++next_edge;
        }
        return {};
      }
      case 2: {
        uint64_t n = random_node();
        Value props = random_props();
        expect_violation = conflicts(n, nodes[n].labels, props);
        if (auto r = txn::update_node(store(), t, n, props); !r) return r;
        if (apply) nodes[n].props = props;
        return {};
      }
      case 3: {
        uint64_t e = random_edge();
        Value props = random_props();
        if (auto r = txn::update_edge(store(), t, e, props); !r) return r;
        if (apply) edges[e].props = props;
        return {};
      }
      case 4: {
        // One in four deletions names an id that was never given out; the callers require success,
        // so deleting an absent node must not be an error.
        uint64_t n = pick(4) ? random_node() : next_node + 5;
        if (auto r = node::delete_node(store(), t, n); !r) return r;
        if (apply) {
          nodes.erase(n);
          // Deleting a node takes its edges with it in both directions.
          std::erase_if(edges, [&](auto& e) { return e.second.src == n || e.second.dst == n; });
        }
        return {};
      }
      case 5: {
        uint64_t e = random_edge();
        if (auto r = node::delete_edge(store(), t, e); !r) return std::unexpected(r.error());
        if (apply) edges.erase(e);
        return {};
      }
      case 6: {
        uint64_t n = random_node();
        std::string l(1, 'A' + pick(3));
        auto& ls = nodes[n].labels;
        // Only a label the node lacks can cause a conflict. Adding one it already has must succeed
        // and change nothing.
        if (std::find(ls.begin(), ls.end(), l) == ls.end()) {
          auto with = ls;
          // The check uses the labels as they would be afterwards, since gaining A is what brings
          // p under the constraint.
          with.push_back(l);
          expect_violation = conflicts(n, with, nodes[n].props);
        }
        if (auto r = node::add_label(store(), t, n, l); !r) return r;
        if (apply && std::find(ls.begin(), ls.end(), l) == ls.end()) ls.push_back(l);
        return {};
      }
      default: {
        uint64_t n = random_node();
        std::string l(1, 'A' + pick(4));  // 'D' is never used
        if (auto r = node::remove_label(store(), t, n, l); !r) return r;
        if (apply) std::erase(nodes[n].labels, l);
        return {};
      }
    }
  }

  // Copies the keys out, because the bytes a cursor returns belong to the transaction.
  std::set<std::string> keys(const lmdb::Txn& t, lmdb::Dbi db) {
    std::set<std::string> out;
    auto cur = lmdb::Cursor::open(t, db);
    for (auto e = cur->first(); e && *e; e = cur->next()) out.emplace((*e)->first);
    return out;
  }
  std::multiset<std::pair<std::string, std::string>> pairs(const lmdb::Txn& t, lmdb::Dbi db) {
    std::multiset<std::pair<std::string, std::string>> out;
    auto cur = lmdb::Cursor::open(t, db);
    for (auto e = cur->first(); e && *e; e = cur->next()) {
      out.emplace((*e)->first, (*e)->second);
      // The inner loop goes through the remaining values of one key before next() moves on, so an
      // adjacency list is collected whole.
      for (auto d = cur->get(MDB_NEXT_DUP); d && *d; d = cur->get(MDB_NEXT_DUP))
        out.emplace((*d)->first, (*d)->second);
    }
    return out;
  }

  // Builds the full expected content of each table from the model and compares whole sets, so a
  // leftover entry fails just as a missing one does. It reads in a new transaction and must
  // therefore run after the step's write has been committed or dropped.
  void check() {
    auto t = store().begin_read();
    ASSERT_TRUE(t);
    auto id_of = [&](const char* prefix, const std::string& name) {
      auto v =
          std::string(prefix) == "label:" ? store().label_id(*t, name) : store().type_id(*t, name);
      EXPECT_TRUE(*v) << name;
      return **v;
    };
    std::set<std::string> want_nodes, want_label_idx, want_prop_idx;
    std::map<std::string, uint64_t> label_counts, type_counts;
    for (auto& [id, n] : nodes) {
      want_nodes.insert(std::string(graph::id_key(id).view()));
      auto rec = node::get_node_in_txn(store(), *t, id);
      ASSERT_TRUE(rec && *rec) << id;
      EXPECT_EQ(*txn::decode_props((*rec)->props), n.props);
      // Names are compared in order, not as a set.
      EXPECT_EQ(*node::node_label_names(store(), *t, id), n.labels);
      for (auto& l : n.labels) {
        uint32_t lid = id_of("label:", l);
        ++label_counts[l];
        want_label_idx.insert(std::string(graph::label_idx_key(lid, id).view()));
        // Each label is combined with each property: a node with two labels and two indexable
        // properties needs four keys.
        for (auto& [k, v] : n.props.as_map()) {
          auto enc = index::encode_value(v);
          // Null can be encoded but gets no entry here. Only declaring an index back-fills nulls,
          // and the tests declare theirs before any node exists. Lists and strings over 480
          // characters have no encoding and are skipped too.
          if (v.is_null() || !enc) continue;
          auto pk = store().prop_key_id(*t, k);
          ASSERT_TRUE(*pk);
          want_prop_idx.insert(graph::node_prop_index_key(lid, **pk, *enc, id));
        }
      }
    }
    std::set<std::string> want_edges, want_type_idx, want_edge_prop_idx;
    std::multiset<std::pair<std::string, std::string>> want_out, want_in;
    for (auto& [id, e] : edges) {
      want_edges.insert(std::string(graph::id_key(id).view()));
      auto rec = node::get_edge_in_txn(store(), *t, id);
      ASSERT_TRUE(rec && *rec);
      uint32_t tid = id_of("type:", e.type);
      EXPECT_EQ((*rec)->src, e.src);
      EXPECT_EQ((*rec)->dst, e.dst);
      EXPECT_EQ((*rec)->edge_type, tid);
      EXPECT_EQ(*txn::decode_props((*rec)->props), e.props);
      ++type_counts[e.type];
      want_type_idx.insert(std::string(graph::type_idx_key(tid, id).view()));
      // An edge is stored twice: under its source with the target as neighbour, and under its
      // target with the source. Both hold the same type and edge id, in 4 + 8 + 8 = 20 bytes.
      auto out = AdjEntry{tid, e.dst, id}.encode();
      auto in = AdjEntry{tid, e.src, id}.encode();
      want_out.emplace(std::string(graph::id_key(e.src).view()), std::string(out.data(), 20));
      want_in.emplace(std::string(graph::id_key(e.dst).view()), std::string(in.data(), 20));
      // "R"."w" carries a declared index.
      const Value* w = e.props.find("w");
      // Other pairs of type and property must leave no entry, as edges are indexed only where
      // declared.
      if (e.type == "R" && w && !w->is_null()) {
        if (auto enc = index::encode_value(*w)) {
          auto pk = store().prop_key_id(*t, "w");
          want_edge_prop_idx.insert(graph::edge_prop_index_key(tid, **pk, *enc, id));
        }
      }
    }
    EXPECT_EQ(keys(*t, store().nodes), want_nodes);
    EXPECT_EQ(keys(*t, store().edges), want_edges);
    EXPECT_EQ(keys(*t, store().label_idx), want_label_idx);
    EXPECT_EQ(keys(*t, store().type_idx), want_type_idx);
    EXPECT_EQ(keys(*t, store().node_prop_idx), want_prop_idx);
    EXPECT_EQ(keys(*t, store().edge_prop_idx), want_edge_prop_idx);
    EXPECT_EQ(pairs(*t, store().out_adj), want_out);
    EXPECT_EQ(pairs(*t, store().in_adj), want_in);
    for (const char* l : {"A", "B", "C"}) {
      auto lid = store().label_id(*t, l);
      if (*lid) {
        // A label that has an id but no remaining nodes must report 0, which the map supplies for
        // an absent name.
        EXPECT_EQ(*stats::label_count(store(), *t, **lid), label_counts[l]) << l;
      }
    }
    for (const char* ty : {"R", "S"}) {
      auto tid = store().type_id(*t, ty);
      if (*tid) {
        EXPECT_EQ(*stats::type_count(store(), *t, **tid), type_counts[ty]) << ty;
      }
    }
  }
};

TEST_F(ModelTest, RandomOperationsMatchModel) {
  // Both declarations come before any data, so from here on each entry is the work of the write
  // paths under test.
  ASSERT_TRUE(
      write([&](lmdb::WriteTxn& t) { return index::create_edge_index(store(), t, "R", "w", 0); }));
  ASSERT_TRUE(
      write([&](lmdb::WriteTxn& t) { return index::create_node_index(store(), t, "A", "p", 1); }));
  int violations = 0;
  for (int i = 0; i < 1000; ++i) {
    // About one step in ten is dropped on purpose. The model is told through `apply` to stay as it
    // is, so check() shows whether the store went back too.
    bool abort = pick(10) == 0;
    {
      auto t = store_->begin_write();
      ASSERT_TRUE(t);
      auto r = step(*t, !abort);
      // On a violation step() returned before touching the model, so dropping the transaction is
      // enough to keep both sides equal.
      if (expect_violation) {
        ASSERT_FALSE(r) << "step " << i << " should violate the unique constraint";
        ASSERT_EQ(r.error().kind(), graph::GraphError::Kind::UniqueViolation)
            << r.error().to_string();
        ++violations;
        abort = true;  // the caller aborts; nothing may remain
      } else {
        ASSERT_TRUE(r) << "step " << i << ": " << r.error().to_string();
      }
      if (!abort) {
        ASSERT_TRUE(t->commit());
      }
    }
    check();
    // Failures inside check() do not end this test by themselves; stopping here names the first
    // step that went wrong.
    if (::testing::Test::HasFailure()) FAIL() << "after step " << i;
  }
  // Guards against a sequence in which no conflict came up and the refusal path was never run.
  EXPECT_GE(violations, 3);  // the constraint was exercised
}

TEST_F(ModelTest, StepsSharingATransactionMatchModel) {
  // Several steps per transaction: later ones update, relabel and delete
  // what earlier ones created while its index writes may still wait in
  // memory. A refused step aborts the whole transaction.
  ASSERT_TRUE(
      write([&](lmdb::WriteTxn& t) { return index::create_edge_index(store(), t, "R", "w", 0); }));
  ASSERT_TRUE(
      write([&](lmdb::WriteTxn& t) { return index::create_node_index(store(), t, "A", "p", 1); }));
  for (int i = 0; i < 300; ++i) {
    // The steps change the model as they go, before it is known whether a later one will be
    // refused, so a full copy is needed to go back to.
    const auto saved = std::make_tuple(nodes, edges, next_node, next_edge);
    bool refused = false;
    {
      auto t = store_->begin_write();
      ASSERT_TRUE(t);
      // One to six steps share the transaction, and a refusal ends the loop.
      for (size_t k = 1 + pick(6); k > 0 && !refused; --k) {
        auto r = step(*t, true);
        refused = expect_violation;
        // Success must match the expectation both ways: a missed conflict fails just like a
        // refusal without cause.
        ASSERT_EQ(bool(r), !refused) << "step " << i << (r ? "" : ": " + r.error().to_string());
      }
      if (!refused) {
        ASSERT_TRUE(t->commit());
      }
    }
    // Goes back to the state before the transaction, including the next ids, since the ids given
    // out in it will be issued again.
    if (refused) std::tie(nodes, edges, next_node, next_edge) = saved;
    check();
    if (::testing::Test::HasFailure()) FAIL() << "after transaction " << i;
  }
}

}  // namespace
}  // namespace quilfen
