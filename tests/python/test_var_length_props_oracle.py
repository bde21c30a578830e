"""A property map on a variable-length step holds for every relationship of
the step, and the walk takes no relationship that fails it.

Random multigraphs whose relationships carry w (1, 2, or missing) and v (0
or 1) are matched against a table of queries with such maps: unnamed and
named steps, named paths, parameters, several keys, null values, zero-length
ranges, both directions, OPTIONAL MATCH, a value read from a node, a later
step and a pattern comprehension. Every answer is compared, as a multiset of
rows, with a brute-force trail enumerator in Python; the table runs in two
processes, as the engine chooses and with QUILFEN_ROW_PIPELINE_ONLY=1.
"""
import json
import random
from collections import Counter

import pytest

from graph_oracle import trails as oracle_trails
from pipelines import run_job

GRAPHS = [(1, 9, 26), (2, 14, 40), (3, 70, 120)]


def make_graph(seed, n, m):
    rng = random.Random(seed)
    es = []  # (src, dst, type, props); a relationship's e is its index
    for _ in range(m):
        a = rng.randrange(n)
        b = a if rng.random() < 0.1 else rng.randrange(n)
        props = {"v": rng.randrange(2)}
        w = rng.choice([1, 1, 1, 2, None])
        if w is not None:
            props["w"] = w
        es.append((a, b, rng.choice(["T", "T", "U"]), props))
        if rng.random() < 0.2:  # a parallel relationship
            es.append((a, b, "T", {"w": 1, "v": 0}))
    ms = [rng.choice([1, 2]) for _ in range(n)]  # each node's m
    return n, es, ms


def trails(es, start, lo, hi, direction, types, ok):
    """Every (end, relationship list) of a trail from start whose
    relationships all pass `ok`; direction is >, < or -."""
    word = {">": "out", "<": "in", "-": "both"}[direction]
    return [(end, list(used)) for end, used in oracle_trails(es, start, lo, hi, word, types, ok)]


def holds(want):
    """The test of one map: every key present and equal; null matches
    nothing."""
    return lambda props: all(v is not None and props.get(k) == v for k, v in want.items())


# (Cypher, params, oracle: graph -> list of rows).
def one_step(direction, types, lo, hi, want, shape):
    """MATCH (a)-[r:types*lo..hi {want}]-(b) in several return shapes."""
    arrow = {">": ("-", "->"), "<": ("<-", "-"), "-": ("-", "-")}[direction]
    typ = ":" + "|".join(types) if types else ""
    mp = ", ".join(f"{k}: {json.dumps(v) if v is not None else 'null'}" for k, v in want.items())
    step = f"{arrow[0]}[r{typ}*{lo}..{hi} {{{mp}}}]{arrow[1]}"
    returns = {
        "rows": "a.k, b.k, [x IN r | x.e]",
        "count": "count(*)",
        "grouped": "a.k, count(*)",
    }
    cypher = f"MATCH (a){step}(b) RETURN {returns[shape]}"

    def oracle(graph):
        n, es, _ = graph
        found = [(s, end, path) for s in range(n)
                 for end, path in trails(es, s, lo, hi, direction, types, holds(want))]
        if shape == "rows":
            return [[s, end, path] for s, end, path in found]
        if shape == "count":
            return [[len(found)]]
        return [[k, c] for k, c in Counter(s for s, _, _ in found).items()]

    return cypher, None, oracle


CASES = [
    one_step(">", ["T"], 1, 3, {"w": 1}, "rows"),
    one_step(">", ["T"], 1, 3, {"w": 1}, "count"),
    one_step(">", None, 1, 2, {"w": 1}, "grouped"),
    one_step(">", None, 2, 3, {"w": 1, "v": 0}, "rows"),
    one_step("<", ["T", "U"], 1, 3, {"w": 2}, "rows"),
    one_step("-", None, 1, 3, {"w": 1}, "rows"),
    one_step("-", ["T"], 1, 2, {"v": 1}, "count"),
    one_step(">", None, 0, 2, {"w": 1}, "rows"),
    one_step(">", None, 1, 1, {"w": 1}, "rows"),
    one_step(">", None, 0, 2, {"w": None}, "rows"),
    one_step(">", None, 1, 2, {"w": None}, "count"),
    one_step(">", None, 1, 2, {"nope": 1}, "count"),
]


def add(cypher, params, oracle):
    CASES.append((cypher, params, oracle))


def ends(graph, start, lo, hi, direction, want, types=None):
    return trails(graph[1], start, lo, hi, direction, types, holds(want))


# An unnamed step, with an open upper bound.
add("MATCH (a)-[:U*1.. {w: 1}]->(b) RETURN a.k, b.k", None,
    lambda g: [[s, e] for s in range(g[0]) for e, _ in ends(g, s, 1, 99, ">", {"w": 1}, ["U"])])
# A named path: its nodes and relationships in order, and its length.
add("MATCH p = (a {k: 0})-[:T*1..4 {w: 1}]->(b) "
    "RETURN b.k, length(p), [n IN nodes(p) | n.k], [x IN relationships(p) | x.e]", None,
    lambda g: [[e, len(p), [0] + [g[1][i][1] for i in p], p]
               for e, p in ends(g, 0, 1, 4, ">", {"w": 1}, ["T"])])
# Parameters, a null one among them.
add("MATCH (a)-[r*1..3 {w: $w}]->(b) RETURN a.k, b.k, [x IN r | x.e]", {"w": 2},
    lambda g: [[s, e, p] for s in range(g[0]) for e, p in ends(g, s, 1, 3, ">", {"w": 2})])
add("MATCH (a)-[r*0..2 {w: $w, v: 0}]->(b) RETURN a.k, b.k, size(r)", {"w": None},
    lambda g: [[s, s, 0] for s in range(g[0])])
# A value read from a node: the map is a condition on the finished list.
add("MATCH (a) MATCH (a)-[r*1..2 {w: a.m}]->(b) RETURN a.k, b.k, [x IN r | x.e]", None,
    lambda g: [[s, e, p] for s in range(g[0])
               for e, p in ends(g, s, 1, 2, ">", {"w": g[2][s]})])
# OPTIONAL MATCH from bound nodes.
add("MATCH (a) OPTIONAL MATCH (a)-[r*1..2 {w: 2}]->(b) RETURN a.k, b.k, [x IN r | x.e]", None,
    lambda g: [row for s in range(g[0])
               for row in ([[s, e, p] for e, p in ends(g, s, 1, 2, ">", {"w": 2})]
                           or [[s, None, None]])])
add("MATCH (a) OPTIONAL MATCH p = (a)-[*1..2 {w: 2, v: 1}]-(b) RETURN a.k, length(p)", None,
    lambda g: [row for s in range(g[0])
               for row in ([[s, len(p)] for _, p in ends(g, s, 1, 2, "-", {"w": 2, "v": 1})]
                           or [[s, None]])])
# A later step keeps apart from the ranged one's relationships.
add("MATCH (a)-[r*1..2 {w: 1}]->(b)-[s:T]->(c) RETURN a.k, c.k, [x IN r | x.e], s.e", None,
    lambda g: [[a, g[1][i][1], p, i] for a in range(g[0])
               for b, p in ends(g, a, 1, 2, ">", {"w": 1})
               for i, (x, _, t, _) in enumerate(g[1]) if x == b and t == "T" and i not in p])
# A pattern comprehension.
add("MATCH (a) RETURN a.k, size([(a)-[:T*1..2 {w: 1}]->(b) | b.k])", None,
    lambda g: [[s, len(ends(g, s, 1, 2, ">", {"w": 1}, ["T"]))] for s in range(g[0])])


CHILD = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
out = []
for k, g in enumerate(job["graphs"]):
    db = quilfen.Quilfen(sys.argv[2] + "/" + str(k))
    ids = db.add_nodes([("N", json.dumps({"k": i, "m": m})) for i, m in enumerate(g["ms"])])
    db.add_edges([(ids[a], ids[b], t, json.dumps(dict(props, e=i)))
                  for i, (a, b, t, props) in enumerate(g["es"])])
    out.append(answers(db, job["queries"]))
    del db
json.dump(out, sys.stdout)
"""


@pytest.mark.parametrize("row_only", [False, True], ids=["default", "row-only"])
def test_var_length_maps_against_brute_force(tmp_path, row_only):
    graphs = [make_graph(*g) for g in GRAPHS]
    job = {"graphs": [{"ms": g[2], "es": g[1]} for g in graphs],
           "queries": [[q, p] for q, p, _ in CASES]}
    got = run_job(CHILD, job, tmp_path, row_only)
    wrong = []
    for g, graph, answers in zip(GRAPHS, graphs, got):
        for (q, _, oracle), a in zip(CASES, answers):
            want = Counter(json.dumps(r) for r in oracle(graph))
            have = a if isinstance(a, dict) else Counter(json.dumps(r) for r in a)
            if have != want:
                wrong.append(f"graph {g}: {q}\n  got  {str(have)[:300]}\n  want {str(want)[:300]}")
    assert not wrong, f"{len(wrong)} of {len(CASES) * len(graphs)} differ:\n" + "\n".join(wrong[:10])
