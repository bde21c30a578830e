"""Reads that must not cost more than their answer: comma-separated
patterns whose property conditions read earlier variables, OPTIONAL MATCH
from bound nodes, and reduce() appending to its accumulator.

Answers are checked against a brute force over the same random graph held
in Python; the plans are checked for the shape that keeps the work in
proportion (a correlated seek per row, no cross product). Optional sides
that read properties of every node would raise here: the condition below
fails on the nodes the bound ones do not reach.
"""
import json
import random

import pytest

from query_helpers import q, rows


@pytest.fixture
def graph(db):
    """40 :P nodes (k, name; every fifth name repeats) and R relationships;
    one :Bad node reachable only from k = 39 whose v is a string."""
    rng = random.Random(42)
    nodes = [(["P"], json.dumps({"k": k, "name": f"n{k % 35}", "v": k})) for k in range(40)]
    nodes.append((["Bad"], json.dumps({"k": 100, "v": "text"})))
    ids = db.add_nodes(nodes)
    edges = [(rng.randrange(40), rng.randrange(40)) for _ in range(90)] + [(39, 40), (40, 38)]
    db.add_edges([(ids[a], ids[b], "R", "{}") for a, b in edges])
    return nodes, edges


def props(nodes):
    return [json.loads(p) for _, p in nodes]


def test_comma_patterns_seek_per_row(db, graph):
    nodes, _ = graph
    by_name = {}
    for p in props(nodes)[:40]:
        by_name.setdefault(p["name"], []).append(p["k"])
    rng = random.Random(7)
    pairs = [[f"n{rng.randrange(38)}", f"n{rng.randrange(38)}"] for _ in range(60)] + [["zz", "n1"]]
    text = ("UNWIND $pairs AS pr MATCH (a:P {name: pr[0]}), (b:P {name: pr[1]}) "
            "RETURN pr[0] AS x, pr[1] AS y, a.k AS ak, b.k AS bk")
    got = sorted(map(tuple, (r["values"] for r in q(db, text, {"pairs": pairs})["records"])))
    want = sorted((x, y, ak, bk) for x, y in pairs
                  for ak in by_name.get(x, []) for bk in by_name.get(y, []))
    assert got == want
    plan = db.explain(text)
    assert "HashJoin" not in plan and plan.count("CorrelatedIndexSeek") == 2


@pytest.mark.parametrize("text", [
    # the seek's key reads another pattern's node
    "MATCH (a:P)-[:R]->(c:P), (b:P {name: c.name}) WHERE a.k < 5 RETURN a.k, c.k, b.k",
    # ids as well as properties; three patterns, the key from the last one
    "UNWIND [3, 4, 50] AS i MATCH (a:P), (b:P {k: a.k + 1}), (c:P) WHERE a.k = i AND id(c) = id(b) "
    "RETURN i, a.k, b.k, c.k",
])
def test_correlated_patterns_agree_with_separate_clauses(db, graph, text):
    # Written with one MATCH per pattern the planner joins clause by clause;
    # the answers are the same rows.
    separate = text.replace(", (b:P", " MATCH (b:P").replace(", (c:P)", " MATCH (c:P)")
    assert sorted(rows(db, text)) == sorted(rows(db, separate))
    assert "HashJoin" not in db.explain(text)


# (query, expected (p.k, q.k) pairs of one outer k) with out[k] and inn[k]
# the (relationship index, other end) pairs of node k; two hops never use
# one relationship twice.
OPTIONAL = [
    # from the bound node, and written towards it
    ("UNWIND $ks AS k MATCH (p:P {k: k}) OPTIONAL MATCH (p)-[:R]->(q) WHERE q.v * 2 >= 0 "
     "RETURN p.k, q.k", lambda out, inn, k: [(k, t) for _, t in out[k]]),
    ("UNWIND $ks AS k MATCH (p:P {k: k}) OPTIONAL MATCH (q)-[:R]->(p) WHERE q.v * 2 >= 0 "
     "RETURN p.k, q.k", lambda out, inn, k: [(k, s) for _, s in inn[k]]),
    # two hops, a label on the far end, and a condition on the middle node
    ("UNWIND $ks AS k MATCH (p:P {k: k}) OPTIONAL MATCH (p)-[:R]->(m)-[:R]->(q:P) WHERE m.v * 2 >= 0 "
     "RETURN p.k, q.k",
     lambda out, inn, k: [(k, t) for e, m in out[k] for f, t in out[m] if t < 40 and e != f]),
    ("UNWIND $ks AS k MATCH (p:P {k: k}) OPTIONAL MATCH (q:P)-[:R]->(m)-[:R]->(p) WHERE m.v * 2 >= 0 "
     "RETURN p.k, q.k",
     lambda out, inn, k: [(k, s) for e, m in inn[k] for f, s in inn[m] if s < 40 and e != f]),
]


@pytest.mark.parametrize("text, expected", OPTIONAL)
def test_optional_match_expands_from_bound_nodes(db, graph, text, expected):
    _, edges = graph
    out = {k: [] for k in range(41)}
    inn = {k: [] for k in range(41)}
    for i, (a, b) in enumerate(edges):
        out[a].append((i, b))
        inn[b].append((i, a))
    ks = [0, 5, 17, 17, 33]  # 17 twice: each outer row joins on its own
    got = sorted(tuple(r) for r in rows_with(db, text, {"ks": ks}))
    want = []
    for k in ks:
        found = expected(out, inn, k)
        want += found if found else [(k, None)]
    assert got == sorted(want, key=lambda t: (t[0], -1 if t[1] is None else t[1]))
    # From every node the condition meets the string on :Bad and fails.
    with pytest.raises(RuntimeError):
        rows_with(db, text, {"ks": list(range(40))})


def rows_with(db, text, params):
    return [r["values"] for r in q(db, text, params)["records"]]


def test_optional_match_filters_the_outer_side_first(db, graph):
    plan = db.explain("MATCH (p:P {k: 7}) OPTIONAL MATCH (p)-[:R]->(q) RETURN count(q)")
    # The outer condition sits on the outer side, which the optional part
    # expands from.
    assert plan.splitlines()[2].strip().startswith("OptionalExpand")
    assert "NodeIndexScan p:P.k = 7" in plan
    assert rows(db, "MATCH (p:P {k: 1000}) OPTIONAL MATCH (p)-[:R]->(q) RETURN count(q)") == [[0]]
    assert rows(db, "OPTIONAL MATCH (p:P {k: 1000}) OPTIONAL MATCH (p)-[:R]->(q) "
                    "RETURN p, q") == [[None, None]]


@pytest.mark.parametrize("text, want", [
    ("RETURN size(reduce(l = [], x IN range(1, 200000) | l + x))", [[200000]]),
    ("RETURN reduce(l = [], x IN range(1, 4) | l + [x, -x])", [[[1, -1, 2, -2, 3, -3, 4, -4]]]),
    # the initial list is shared with a variable: it must stay as it was
    ("WITH [0] AS init RETURN reduce(l = init, x IN [1, 2] | l + x), init", [[[0, 1, 2], [0]]]),
    # the appended value holds the accumulator itself
    ("RETURN reduce(l = [], x IN [1, 2] | l + [l])", [[[[], [[]]]]]),
    ("RETURN reduce(l = [1], x IN [1, 2] | l + l)", [[[1, 1, 1, 1]]]),
    ("RETURN reduce(l = [], x IN [1, null, 2] | l + x)", [[None]]),
    ("RETURN reduce(l = [], l IN [1, 2] | l + l)", [[4]]),
    ("RETURN reduce(s = 'a', x IN ['b', 'c'] | s + x)", [["abc"]]),
    ("RETURN reduce(l = [], x IN [[1], [2, 3]] | l + x)", [[[1, 2, 3]]]),
    ("UNWIND [1, 2] AS n RETURN n, reduce(l = [n], x IN range(1, n) | l + x) ORDER BY n",
     [[1, [1, 1]], [2, [2, 1, 2]]]),
])
def test_reduce_appends(db, text, want):
    assert rows(db, text) == want
