"""Two-hop counts whose middle and end nodes are compared with bound
parameters (integer, float, string, null, and a value of another type than
the property's) in either direction, typed or not: answers against brute
force over the graph's lists, on both pipelines.

A random multigraph with self-loops and parallel relationships of two types,
whose property v is an integer, a float, a string or absent; enough sources
that the engine counts the hops on the adjacency snapshot. Every query runs
in two processes, as the engine chooses (snapshot and property columns
built) and with QUILFEN_ROW_PIPELINE_ONLY=1.
"""
import json
import random

import pytest

from pipelines import run_job

PARAMS = [
    {"x": 50, "y": 25},
    {"x": 49.5, "y": 25.5},
    {"x": 50, "y": 25.0},
    {"x": "m", "y": "c"},
    {"x": None, "y": 25},
    {"x": 50, "y": None},
    {"x": 50, "y": "c"},
]

# (text, direction of both hops, relationship type or None, parameter on the
# left of the middle node's comparison)
SHAPES = [
    ("MATCH (a:P)-[r1:R]->(b:P)-[r2:R]->(c:P) WHERE b.v < $x AND c.v > $y RETURN count(*)",
     "out", "R", False),
    ("MATCH (a:P)<-[:R]-(b:P)<-[:R]-(c:P) WHERE b.v < $x AND c.v > $y RETURN count(*)",
     "in", "R", False),
    ("MATCH (a:P)-->(b:P)-->(c:P) WHERE $x > b.v AND c.v > $y RETURN count(*)",
     "out", None, True),
]


def make_graph(seed=5, n=300, m=1500):
    rng = random.Random(seed)
    labels = ["Q" if rng.random() < 0.1 else "P" for _ in range(n)]

    def value():
        r = rng.random()
        if r < 0.6:
            return rng.randrange(100)
        if r < 0.75:
            return rng.randrange(100) + 0.5
        if r < 0.9:
            return rng.choice("abcmxz")
        return None

    values = [value() for _ in range(n)]
    rels = []
    for _ in range(m):
        a = rng.randrange(n)
        b = a if rng.random() < 0.05 else rng.randrange(n)
        rels.append((a, b, rng.choice(["R", "R", "S"])))
        if rng.random() < 0.1:
            rels.append((a, b, "R"))
    return labels, values, rels


def less(a, b):
    """a < b as a filter keeps it: true only for two numbers or two strings."""
    numbers = all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in (a, b))
    strings = isinstance(a, str) and isinstance(b, str)
    return (numbers or strings) and a < b


def brute_count(g, direction, rel_type, x, y):
    labels, values, rels = g
    # A hop from u to w, as (u, w, relationship index).
    hops = [(s, t, i) if direction == "out" else (t, s, i)
            for i, (s, t, ty) in enumerate(rels) if rel_type is None or ty == rel_type]
    leaving = {}
    for u, w, i in hops:
        leaving.setdefault(u, []).append((w, i))
    n = 0
    for a, b, i in hops:
        if labels[a] != "P" or labels[b] != "P" or not less(values[b], x):
            continue
        for c, j in leaving.get(b, []):
            if j != i and labels[c] == "P" and less(y, values[c]):
                n += 1
    return n


CHILD = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
labels, values, rels = job["graph"]
db = quilfen.Quilfen(sys.argv[2] + "/g")
props = [{"k": i} if v is None else {"k": i, "v": v} for i, v in enumerate(values)]
ids = db.add_nodes([(lab, json.dumps(p)) for lab, p in zip(labels, props)])
db.add_edges([(ids[a], ids[b], t, "{}") for a, b, t in rels])
if sys.argv[3] == "warm":
    db.materialize_edge_statistics()
    db.materialize_property_columns()
json.dump(answers(db, job["queries"]), sys.stdout)
"""


@pytest.mark.parametrize("row_only", [False, True], ids=["chosen", "row-pipeline"])
def test_two_hop_counts_with_parameters_against_brute_force(tmp_path, row_only):
    g = make_graph()
    cases = [([text, p], [[brute_count(g, d, t, p["x"], p["y"])]])
             for text, d, t, _ in SHAPES for p in PARAMS]
    job = {"graph": g, "queries": [q for q, _ in cases]}
    got = run_job(CHILD, job, tmp_path, row_only, "cold" if row_only else "warm")
    wrong = [f"{q}\n  got  {h}\n  want {want}" for (q, want), h in zip(cases, got) if h != want]
    assert not wrong, f"{len(wrong)} differ:\n" + "\n".join(wrong)
    # The fixture holds what the comparisons are about: counts that are
    # neither all nor none, and self-loops a path must not walk twice.
    counts = [want[0][0] for _, want in cases]
    assert len(set(counts)) > 4 and 0 in counts
    assert any(s == t for s, t, _ in g[2])
