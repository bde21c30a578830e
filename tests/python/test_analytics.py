"""The analytics procedures against independent oracles on random
multigraphs (self-loops, parallel and reciprocal relationships, isolated
nodes, ids with gaps): PageRank against its formula in 32-bit floats,
harmonic, betweenness, strongly connected components and path lengths
against networkx, triangle counts against enumeration; the worked examples
of label propagation and communities; every procedure error text."""
import itertools
import json
import struct

import networkx as nx
import pytest

from graph_oracle import error_of, random_multigraph, rows


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


@pytest.fixture(params=[11, 12])
def multigraph(request, db):
    ids, rels = random_multigraph(db, request.param)
    ids = ids + db.add_nodes([("N", "{}")] * 2)  # isolated, after the deletions
    return db, ids, rels


def pagerank_formula(ids, rels, iterations, d):
    n = len(ids)
    out = {i: [] for i in ids}
    for s, t, _ in rels:
        out[s].append(t)
    share = {}  # (t, s) -> c/k as a 32-bit float
    for s, targets in out.items():
        for t in set(targets):
            share[(t, s)] = f32(targets.count(t) / len(targets))
    r = {i: f32(1 / n) for i in ids}
    t0 = f32(f32(1 - d) / n)
    for _ in range(iterations):
        w = {}
        for (t, s), p in share.items():
            w[t] = w.get(t, 0.0) + p * r[s]
        r = {i: f32(t0 + f32(d) * f32(w[i])) if i in w else t0 for i in ids}
    return r


def test_pagerank_formula(multigraph):
    db, ids, rels = multigraph
    for iterations, damping in ((20, 0.85), (3, 0.5), (0, 0.85)):
        _, rs = rows(db, f"CALL quilfen.pageRank({{iterations: {iterations}, damping: {damping}}})")
        expected = pagerank_formula(ids, rels, iterations, damping)
        assert [r[0] for r in rs] == ids
        for node, score in rs:
            assert score == pytest.approx(expected[node], rel=2e-5)


def test_pagerank_two_nodes(db):
    a, b = db.add_nodes([("N", "{}")] * 2)
    db.add_edge(a, b, "T", "{}")
    _, rs = rows(db, "CALL quilfen.pageRank({iterations: 1})")
    assert rs[0][1] == pytest.approx(0.075, rel=1e-6)
    assert rs[1][1] == pytest.approx(0.5, rel=1e-6)
    # A count past 32 bits is refused, not cut to its low bits.
    assert "configuration field `iterations` must be a non-negative integer" in \
        error_of(db, "CALL quilfen.pageRank({iterations: 4294967298})")


def digraph(ids, rels):
    g = nx.DiGraph()
    g.add_nodes_from(ids)
    g.add_edges_from((s, t) for s, t, _ in rels)
    return g


def test_harmonic_and_betweenness(multigraph):
    db, ids, rels = multigraph
    g = digraph(ids, rels)
    harmonic = nx.harmonic_centrality(g.reverse())
    _, rs = rows(db, "CALL quilfen.harmonic()")
    assert [r[0] for r in rs] == ids
    for node, score in rs:
        assert score == pytest.approx(harmonic[node], abs=1e-9)
    betweenness = nx.betweenness_centrality(g, normalized=False)
    _, rs = rows(db, "CALL quilfen.betweenness()")
    for node, score in rs:
        assert score == pytest.approx(betweenness[node], abs=1e-9)


def groups(rs):
    out = {}
    for node, comp in rs:
        out.setdefault(comp, set()).add(node)
    return sorted(map(sorted, out.values()))


def test_strongly_connected_components(multigraph):
    db, ids, rels = multigraph
    g = digraph(ids, rels)
    for name in ("quilfen.scc", "quilfen.stronglyConnectedComponents"):
        _, rs = rows(db, f"CALL {name}()")
        assert [r[0] for r in rs] == ids
        assert groups(rs) == sorted(map(sorted, nx.strongly_connected_components(g)))


def test_scc_numbering(db):
    a, b, c, d = db.add_nodes([("N", "{}")] * 4)
    db.add_edges([(a, b, "T", "{}"), (b, c, "T", "{}"), (c, a, "T", "{}"), (d, a, "T", "{}")])
    assert rows(db, "CALL quilfen.scc()")[1] == [[a, 0], [b, 0], [c, 0], [d, 1]]


def test_path_lengths(multigraph):
    db, ids, rels = multigraph
    g = digraph(ids, rels)
    weighted = nx.DiGraph()
    weighted.add_nodes_from(ids)
    for s, t, w in rels:  # the lightest of parallel relationships
        if not weighted.has_edge(s, t) or weighted[s][t]["weight"] > w:
            weighted.add_edge(s, t, weight=w)
    lengths = dict(nx.all_pairs_shortest_path_length(g))
    dists = dict(nx.all_pairs_dijkstra_path_length(weighted))
    for s, t in itertools.islice(itertools.product(ids, ids), 0, None, 7):
        _, path = rows(db, f"CALL quilfen.shortestPath({s}, {t})")
        if t in lengths[s]:
            assert [r[0] for r in path] == list(range(len(path)))
            assert len(path) == lengths[s][t] + 1 and path[0][1] == s and path[-1][1] == t
            assert all(g.has_edge(a[1], b[1]) for a, b in zip(path, path[1:]))
        else:
            assert path == []
        _, path = rows(db, f"CALL quilfen.dijkstra({s}, {t})")
        if t in dists[s]:
            assert path[0][1] == s and path[-1][1] == t
            assert path[0][2] == pytest.approx(dists[s][t])
            walked = sum(weighted[a[1]][b[1]]["weight"] for a, b in zip(path, path[1:]))
            assert walked == pytest.approx(dists[s][t])
        else:
            assert path == []


def test_path_edge_cases(db):
    a, b, c = db.add_nodes([("N", "{}")] * 3)
    db.add_edges([(a, b, "T", '{"weight": 1}'), (b, c, "T", '{"weight": 1}'),
                  (a, c, "T", '{"weight": 5}')])
    assert rows(db, f"CALL quilfen.shortestPath({a}, {c})")[1] == [[0, a], [1, c]]
    assert rows(db, f"CALL quilfen.dijkstra({a}, {c})")[1] == \
        [[0, a, 2.0], [1, b, 2.0], [2, c, 2.0]]
    assert rows(db, f"CALL quilfen.shortestPath({c}, {a})")[1] == []
    # Source equal to target, even for an id that names no node.
    assert rows(db, "CALL quilfen.shortestPath(999, 999)")[1] == [[0, 999]]
    assert rows(db, "CALL quilfen.dijkstra(999, 999)")[1] == [[0, 999, 0.0]]


def test_dijkstra_ends_on_zero_and_negative_cycles(db):
    a, b, c, d = db.add_nodes([("N", "{}")] * 4)
    db.add_edges([(a, b, "T", '{"weight": 1}'), (b, c, "T", '{"weight": 0}'),
                  (c, b, "T", '{"weight": 0}'), (c, d, "T", '{"capacity": -2.5}'),
                  (d, c, "T", '{"cost": 3}')])
    _, path = rows(db, f"CALL quilfen.dijkstra({a}, {d})")
    assert [r[1] for r in path] == [a, b, c, d]
    # A negative cycle: the call ends and answers (with or without a path).
    db.add_edge(d, b, "T", '{"weight": -5}')
    _, path = rows(db, f"CALL quilfen.dijkstra({a}, {d})")
    assert len({r[1] for r in path}) == len(path)


# Ways a relationship's weight changes while the adjacency stays, and its
# weight afterwards.
WEIGHT_CHANGES = [
    ("SET r.weight = 2", 2.0),
    ("SET r.weight = 7", 7.0),
    ("update_edge", 0.5),
    ("SET r.weight = null, r.cost = 2.5", 2.5),
    ("REMOVE r.cost", 1.0),
    ("SET r.weight = 4", 4.0),
]


@pytest.mark.parametrize("between", [None, "degree()", "pageRank()", "wcc()"])
def test_dijkstra_follows_weight_changes(db, between):
    """a -> b -> c -> d weigh 1 each and a -> d changes its weight: every
    answer weighs as the graph does now, whether or not a procedure without
    weights brought the matrices up to date after the change."""
    a, b, c, d = db.add_nodes([("N", "{}")] * 4)
    db.add_edges([(a, b, "T", '{"weight": 1}'), (b, c, "T", '{"weight": 1}'),
                  (c, d, "T", '{"weight": 1}')])
    direct = db.add_edge(a, d, "T", '{"weight": 5}')
    assert rows(db, f"CALL quilfen.dijkstra({a}, {d})")[1] == \
        [[0, a, 3.0], [1, b, 3.0], [2, c, 3.0], [3, d, 3.0]]
    answers, expected = [], []
    for change, weight in WEIGHT_CHANGES:
        if change == "update_edge":
            db.update_edge(direct, json.dumps({"weight": weight}))
        else:
            db.query(f"MATCH ()-[r]->() WHERE id(r) = $r {change}", json.dumps({"r": direct}))
        if between:
            rows(db, f"CALL quilfen.{between}")
        answers.append(rows(db, f"CALL quilfen.dijkstra({a}, {d})")[1])
        path = [a, d] if weight < 3 else [a, b, c, d]
        expected.append([[i, n, min(weight, 3.0)] for i, n in enumerate(path)])
    assert answers == expected


def directed_3_cycles(rels):
    out = {}
    for i, (s, t, _) in enumerate(rels):
        out.setdefault(s, []).append((i, t))
    count = 0
    for s, starts in out.items():
        for i, y in starts:
            for j, z in out.get(y, []):
                for k, x in out.get(z, []):
                    if x == s and len({i, j, k}) == 3:
                        count += 1
    return count


def test_triangle_count(multigraph):
    db, ids, rels = multigraph
    expected = directed_3_cycles(rels)
    for config in ("", "null", "{}"):
        assert rows(db, f"CALL quilfen.triangleCount({config})")[1] == [[expected]]
    assert rows(db, "CALL quilfen.triangleCount({relTypes: ['T', null, 'T']})")[1] == [[expected]]
    assert rows(db, "CALL quilfen.triangleCount({relTypes: ['U']})")[1] == [[0]]


def test_label_propagation_examples(db):
    a, b = db.add_nodes([("N", "{}")] * 2)
    db.add_edge(a, b, "T", "{}")
    # The pair swaps labels every round; after 20 rounds they are back.
    assert rows(db, "CALL quilfen.labelPropagation()")[1] == [[a, a], [b, b]]
    assert rows(db, "CALL quilfen.labelPropagation({maxIterations: 1})")[1] == [[a, b], [b, a]]
    x, y, z, lone = db.add_nodes([("N", "{}")] * 4)
    db.add_edges([(x, y, "T", "{}"), (y, z, "T", "{}"), (z, x, "T", "{}")])
    _, rs = rows(db, "CALL quilfen.labelPropagation({maxIterations: 1})")
    assert rs[2:] == [[x, y], [y, x], [z, x], [lone, lone]]
    _, rs = rows(db, "CALL quilfen.labelPropagation()")
    assert rs[2:] == [[x, x], [y, x], [z, x], [lone, lone]]
    assert rows(db, "CALL quilfen.labelPropagation({maxIterations: 0})")[1] == \
        [[i, i] for i in (a, b, x, y, z, lone)]


def test_communities(db):
    hub, l1, l2, other = db.add_nodes([("N", "{}")] * 4)
    db.add_edges([(l1, hub, "T", "{}"), (l2, hub, "T", "{}"), (hub, l1, "T", "{}"),
                  (hub, l2, "T", "{}")])
    labels = dict(rows(db, "CALL quilfen.labelPropagation()")[1])
    ranks = dict(rows(db, "CALL quilfen.pageRank()")[1])
    cols, rs = rows(db, "CALL quilfen.communities()")
    assert cols == ["communityId", "nodeId", "rank"]
    expected = []
    for community in sorted(set(labels.values())):
        members = sorted((n for n in labels if labels[n] == community),
                         key=lambda n: (-ranks[n], n))
        expected += [[community, n, i + 1] for i, n in enumerate(members)]
    assert rs == expected
    assert rows(db, "CALL quilfen.communities({topPerCommunity: 0})")[1] == []
    top = rows(db, "CALL quilfen.communities({topPerCommunity: 1})")[1]
    assert [r[2] for r in top] == [1] * len(set(labels.values()))
    # l1 and l2 have the same score: lower id first.
    assert ranks[l1] == ranks[l2]


PROCEDURE_ERRORS = [
    ("CALL quilfen.pagerank()", "SyntaxError(ProcedureNotFound): procedure `quilfen.pagerank` not found"),
    ("CALL quilfen.harmonic({})",
     "SyntaxError(InvalidNumberOfArguments): procedure `quilfen.harmonic` takes 0 argument(s) "
     "but 1 given"),
    ("CALL quilfen.shortestPath(1)",
     "SyntaxError(InvalidNumberOfArguments): procedure `quilfen.shortestPath` takes 2 "
     "argument(s) but 1 given"),
    ("CALL quilfen.pageRank(5)",
     "ProcedureCallFailed: procedure `quilfen.pageRank` configuration argument must be a map"),
    ("CALL quilfen.pageRank({iterations: 3.0})",
     "ProcedureCallFailed: procedure `quilfen.pageRank` configuration field `iterations` must be "
     "a non-negative integer"),
    ("CALL quilfen.pageRank({iterations: -1})",
     "configuration field `iterations` must be a non-negative integer"),
    ("CALL quilfen.pageRank({iterations: 'x', damping: 'y'})",
     "configuration field `iterations` must be a non-negative integer"),
    ("CALL quilfen.pageRank({damping: 'y'})",
     "ProcedureCallFailed: procedure `quilfen.pageRank` configuration field `damping` must be "
     "a number"),
    *[(f"CALL quilfen.pageRank({{damping: {d}}})",
       "ProcedureCallFailed: procedure `quilfen.pageRank` configuration field `damping` must be "
       "a number from 0 to 1") for d in ("-5", "2", "1e300", "-1e-9", "1.0000001", "-0.5")],
    ("CALL quilfen.labelPropagation({maxIterations: 1.5})",
     "procedure `quilfen.labelPropagation` configuration field `maxIterations` must be a "
     "non-negative integer"),
    ("CALL quilfen.communities({topPerCommunity: -2})",
     "procedure `quilfen.communities` configuration field `topPerCommunity` must be a "
     "non-negative integer"),
    ("CALL quilfen.shortestPath(1, -2)",
     "ProcedureCallFailed: procedure `quilfen.shortestPath` node id must be a non-negative "
     "integer"),
    ("CALL quilfen.shortestPath('1', 2)",
     "ProcedureCallFailed: procedure `quilfen.shortestPath` node id must be an integer"),
    ("CALL quilfen.dijkstra(1.0, 2)",
     "ProcedureCallFailed: procedure `quilfen.dijkstra` node id must be a non-negative integer"),
    ("CALL quilfen.triangleCount({relTypes: ['A', 'B', 'C', 'D']})",
     "ProcedureCallFailed: procedure `quilfen.triangleCount` `relTypes` accepts at most 3 "
     "entries"),
    ("CALL quilfen.triangleCount({labels: 'Person'})",
     "ProcedureCallFailed: procedure `quilfen.triangleCount` `labels` must be a list of strings"),
    ("CALL quilfen.triangleCount({labels: [1]})",
     "ProcedureCallFailed: procedure `quilfen.triangleCount` `labels` entries must be strings "
     "or null"),
    ("CALL quilfen.triangleCount(3)",
     "ProcedureCallFailed: procedure `quilfen.triangleCount` configuration argument must be a "
     "map"),
]


@pytest.mark.parametrize("cypher,message", PROCEDURE_ERRORS)
def test_procedure_error_texts(db, cypher, message):
    db.add_node("N", "{}")
    assert message in error_of(db, cypher)


def test_defaults_and_null_keys(db):
    a, b = db.add_nodes([("N", "{}")] * 2)
    db.add_edge(a, b, "T", "{}")
    default = rows(db, "CALL quilfen.pageRank()")[1]
    assert rows(db, "CALL quilfen.pageRank(null)")[1] == default
    assert rows(db, "CALL quilfen.pageRank({iterations: null, damping: null})")[1] == default
    assert rows(db, "CALL quilfen.pageRank({damping: 1})")[1][0][1] == 0.0
    # Both ends of the damping range are allowed: 0 leaves every node 1/n.
    assert [r[1] for r in rows(db, "CALL quilfen.pageRank({damping: 0})")[1]] == [0.5, 0.5]
