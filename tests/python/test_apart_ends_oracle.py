"""A chain counted at its last hop whose end must differ from earlier nodes
of the row (WHERE c <> a, id(c) <> id(a), several at once) answers as brute
force does, on both read pipelines: directed either way and undirected,
over two and three hops, grouped, under ORDER BY ... LIMIT, with a label
and a comparison on the end, and counting a property some ends lack.

The graphs hold self-loops, parallel relationships, two types and nodes
without the counted property, so that relationship uniqueness, a
self-loop's single match undirected, and the excluded ends all matter.
"""
import collections
import json
import random

import pytest

from graph_oracle import hop_matches
from pipelines import GRAPH_CHILD, assert_graph_answers, run_job


def make_graph(seed, n, m):
    rng = random.Random(seed)
    nodes = []
    for i in range(n):
        props = {"k": i}
        if rng.random() < 0.7:
            props["g"] = rng.randrange(3)
        nodes.append(("P" if rng.random() < 0.7 else "Q", props))
    rels = []
    for _ in range(m):
        a = rng.randrange(n)
        b = a if rng.random() < 0.1 else rng.randrange(n)
        rels.append((a, b, "F" if rng.random() < 0.8 else "G"))
        if rng.random() < 0.1:
            rels.append((a, b, "F"))  # a parallel relationship
    return nodes, rels


def paths(nodes, rels, hops, first_label="P"):
    """Every node sequence of the chain `hops` [(types, direction)] from a
    node labelled first_label, no relationship used twice."""
    by_from = []
    for types, direction in hops:
        index = collections.defaultdict(list)
        for x, j, y in hop_matches(enumerate(rels), direction, types):
            index[x].append((j, y))
        by_from.append(index)
    found = []

    def walk(seq, used, h):
        if h == len(hops):
            found.append(tuple(seq))
            return
        for j, y in by_from[h][seq[-1]]:
            if j not in used:
                walk(seq + [y], used | {j}, h + 1)

    for i, (label, _) in enumerate(nodes):
        if label == first_label:
            walk([i], frozenset(), 0)
    return found


F = ({"F"}, "out")
CASES = [
    # (query, hops, keep(path) -> bool, answer(kept paths, nodes) -> rows)
    ("MATCH (a:P)-[:F]->(b)-[:F]->(c) WHERE a <> c RETURN count(*)",
     [F, F], lambda p: p[0] != p[2], lambda ps, n: [[len(ps)]]),
    ("MATCH (a:P)-[:F]->(b)-[:F]->(c) WHERE id(c) <> id(a) RETURN a.g, count(*)",
     [F, F], lambda p: p[0] != p[2],
     lambda ps, n: ([g, c] for g, c in collections.Counter(
         n[p[0]][1].get("g") for p in ps).items())),
    ("MATCH (a:P)-[:F]->(b)-[:F]->(c) WHERE c <> a AND b <> c RETURN b.k, count(c) "
     "ORDER BY count(c) DESC, b.k LIMIT 4",
     [F, F], lambda p: p[0] != p[2] and p[1] != p[2],
     lambda ps, n: [[k, c] for k, c in sorted(
         collections.Counter(n[p[1]][1]["k"] for p in ps).items(),
         key=lambda t: (-t[1], t[0]))[:4]]),
    ("MATCH (a:P)<-[:F]-(b)<-[:F|G]-(c) WHERE a <> c RETURN count(*)",
     [({"F"}, "in"), ({"F", "G"}, "in")], lambda p: p[0] != p[2], lambda ps, n: [[len(ps)]]),
    ("MATCH (a:P)-[:F]-(b)-[:F]-(c) WHERE a <> c RETURN count(*)",
     [({"F"}, "both"), ({"F"}, "both")], lambda p: p[0] != p[2], lambda ps, n: [[len(ps)]]),
    ("MATCH (a:P)-[:F]->(b)-[:F|G]-(c) WHERE c <> a RETURN a.k, count(*)",
     [F, ({"F", "G"}, "both")], lambda p: p[0] != p[2],
     lambda ps, n: ([k, c] for k, c in collections.Counter(
         n[p[0]][1]["k"] for p in ps).items())),
    ("MATCH (a:P)-[:F]->(b)-[:F]->(c:Q) WHERE a <> c AND c.k > 3 RETURN count(c.g)",
     [F, F], lambda p: p[0] != p[2], None),  # filtered below: Q ends, k > 3, with g
    # Counted per middle node without a row per path: one hop, two hops of
    # two types or any, a labelled middle, a filtered end, either order.
    ("MATCH (a:P)-[:F]->(b) WHERE b <> a RETURN count(*)",
     [F], lambda p: p[0] != p[1], lambda ps, n: [[len(ps)]]),
    ("MATCH (a:P)-[:F]->(b)-[:G]->(c) WHERE c <> a RETURN count(*)",
     [F, ({"G"}, "out")], lambda p: p[0] != p[2], lambda ps, n: [[len(ps)]]),
    ("MATCH (a:P)-->(b:Q)-->(c) WHERE a <> c RETURN count(*)",
     [({"F", "G"}, "out"), ({"F", "G"}, "out")], lambda p: p[0] != p[2],
     lambda ps, n: [[sum(1 for p in ps if n[p[1]][0] == "Q")]]),
    ("MATCH (a:P)-[:F]->(b)-[:F]->(c:P) WHERE c.k < 40 AND a <> c RETURN count(*)",
     [F, F], lambda p: p[0] != p[2],
     lambda ps, n: [[sum(1 for p in ps if n[p[2]][0] == "P" and n[p[2]][1]["k"] < 40)]]),
    # Undirected last hops that may walk back along the hop before, with no
    # end excluded: each row leaves out its own earlier relationship.
    ("MATCH (a:P)-[:F]->(b)-[:F]-(c) RETURN count(*)",
     [F, ({"F"}, "both")], lambda p: True, lambda ps, n: [[len(ps)]]),
    ("MATCH (a:P)<-[:F]-(b)-[:F]-(c) RETURN a.k, count(*)",
     [({"F"}, "in"), ({"F"}, "both")], lambda p: True,
     lambda ps, n: ([k, c] for k, c in collections.Counter(
         n[p[0]][1]["k"] for p in ps).items())),
    ("MATCH (a:P)-[:F]-(b)-[:F]-(c) RETURN count(*)",
     [({"F"}, "both"), ({"F"}, "both")], lambda p: True, lambda ps, n: [[len(ps)]]),
    # Entities compare by identity: a node never equals a relationship of
    # the same id, two bindings of one relationship are equal.
    ("MATCH (a:P)-[:F]->(b)-[:F]->(c) WHERE a = c RETURN count(*)",
     [F, F], lambda p: p[0] == p[2], lambda ps, n: [[len(ps)]]),
    ("MATCH (a:P)-[r:F]->(b) WHERE a = r OR b <> r RETURN count(*)",
     [F], lambda p: True, lambda ps, n: [[len(ps)]]),
    ("MATCH (a:P)-[r:F]->(b) MATCH (a)-[s:F]->(b) WHERE r <> s RETURN count(*)",
     [F], lambda p: True,
     lambda ps, n: [[sum(m * (m - 1) for m in collections.Counter(ps).values())]]),
    ("MATCH (a:P)-[:F]->(b)-[:F]->(c)-[:F|G]->(d) WHERE d <> a AND d <> b "
     "RETURN c.g, count(*)",
     [F, F, ({"F", "G"}, "out")], lambda p: p[3] != p[0] and p[3] != p[1],
     lambda ps, n: ([g, c] for g, c in collections.Counter(
         n[p[2]][1].get("g") for p in ps).items())),
]


def counted_q_ends(ps, nodes):
    return [[sum(1 for p in ps if nodes[p[2]][0] == "Q" and nodes[p[2]][1]["k"] > 3
                 and "g" in nodes[p[2]][1])]]


# The last is large enough that the snapshot counts (more than a handful of
# sources), the others read the stored lists.
SHAPES = [(1, 6, 14), (2, 25, 70), (3, 60, 200), (4, 300, 900)]


@pytest.mark.parametrize("row_only", [False, True], ids=["chosen", "row"])
def test_ends_apart_from_earlier_nodes_equal_brute_force(tmp_path, row_only):
    graphs = [make_graph(*s) for s in SHAPES]
    job = {"graphs": [{"nodes": n, "rels": r} for n, r in graphs],
           "queries": [q for q, _, _, _ in CASES]}
    got = run_job(GRAPH_CHILD, job, tmp_path, row_only, "cold" if row_only else "warm")
    # The answers name nodes by their properties only: positions serve.
    def settled(q, rows):
        rows = list(rows)
        return rows if "ORDER BY" in q else sorted(rows, key=json.dumps)

    cases = [[(q, settled(q, (answer or counted_q_ends)(
        [p for p in paths(nodes, rels, hops) if keep(p)], nodes)))
        for q, hops, keep, answer in CASES] for nodes, rels in graphs]
    have = [[settled(q, h) for (q, _, _, _), h in zip(CASES, g["answers"], strict=True)]
            for g in got]
    assert_graph_answers(SHAPES, cases, have)
