"""Projections and the inputs of joins read the properties of a whole batch
of rows at once. Their answers are checked against brute force over the
same graph, on both read pipelines:

- a variable bound to a node in some rows and to null, a map or nothing in
  others is read per row where it is not an entity;
- relationship properties as well as node properties;
- sort keys as well as projected values;
- a statement that writes reads its own changes, never the committed ones;
- an error is the one evaluation row by row gives (the same expression
  made unpreparable by a comprehension around it answers the same)."""
import json
import random
from collections import Counter

from pipelines import run_script

CHILD = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
db = quilfen.Quilfen(sys.argv[2])
db.query("UNWIND $ps AS p CREATE (:P {i: p.i, v: p.v, s: p.s, m: p.m})",
         json.dumps({"ps": job["nodes"]}))
db.query("UNWIND $rs AS r MATCH (a:P {i: r[0]}), (b:P {i: r[1]}) CREATE (a)-[:R {w: r[2]}]->(b)",
         json.dumps({"rs": job["rels"]}))
print(json.dumps(answers(db, job["queries"])))
"""

N = 300


def graph(seed):
    rng = random.Random(seed)
    nodes = []
    for i in range(N):
        node = {"i": i}
        if rng.random() < 0.85:
            node["v"] = rng.choice([rng.randrange(20), rng.randrange(20) + 0.5, float(rng.randrange(20))])
        if rng.random() < 0.5:
            node["s"] = rng.choice(["x", "y", ""])
        if rng.random() < 0.3:
            node["m"] = [rng.randrange(3)]
        nodes.append(node)
    rels = []
    for _ in range(2 * N):
        a, b = rng.randrange(N), rng.randrange(N)
        rels.append([a, b, rng.choice([None, 1, 2, 2.0, 3])])
    return nodes, rels


def plus(x, k):
    return None if x is None else x + k


def expected(nodes, rels):
    by = {n["i"]: n for n in nodes}
    out_rels = {}
    for a, b, w in rels:
        out_rels.setdefault(a, []).append((b, w))
    want = []
    # projection of expressions over node properties
    want.append([[n["i"], plus(n.get("v"), 1), n.get("s")] for n in nodes])
    # relationship and far-node properties through a WITH
    want.append([[a, w, plus(by[b].get("v"), 0)] for a, b, w in rels])
    # OPTIONAL MATCH: the far node is null where there is none
    want.append([[n["i"], by[b]["i"] if b is not None else None]
                 for n in nodes for b in ([b for b, _ in out_rels.get(n["i"], [])] or [None])])
    # a map's entry, a node's property and null under one name
    rows = []
    for n in nodes[:40]:
        for x in ({"v": 3}, None, "node"):
            if x == "node":
                rows.append([n["i"], n.get("v")])
            elif x is None:
                rows.append([n["i"], None])
            else:
                rows.append([n["i"], 3])
    want.append(rows)
    # a join on an expression, across a WITH
    want.append([[a["i"], b["i"]] for a in nodes for b in nodes
                 if a.get("v") is not None and b.get("v") is not None and b["v"] == a["v"] + 1])
    # a join on a relationship property against a node property
    want.append([[a, b["i"]] for a, _, w in rels for b in nodes
                 if w is not None and b.get("v") is not None and b["v"] == w])
    # a cross product with a pair test on expressions
    want.append([[a["i"], b["i"]] for a in nodes[:60] for b in nodes[:60]
                 if a.get("v") is not None and b.get("v") is not None
                 and a["v"] * 2 < b["v"] - 10])
    # a Filter over computed values
    want.append([[n["i"]] for n in nodes
                 if n.get("v") is not None and n["v"] + n["i"] % 5 > 12])
    # sort keys read from the rows below the projection
    kept = sorted((n for n in nodes if n.get("v") is not None), key=lambda n: (-n["v"], n["i"]))
    want.append([[n["i"]] for n in kept[:7]])
    return want


QUERIES = [
    "MATCH (a:P) RETURN a.i, a.v + 1, a.s",
    "MATCH (a:P)-[r:R]->(b:P) WITH a.i AS ai, r.w AS w, b.v + 0 AS bv RETURN ai, w, bv",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b:P) RETURN a.i, b.i",
    "MATCH (a:P) WHERE a.i < 40 UNWIND [{v: 3}, null, a] AS x RETURN a.i, x.v",
    "MATCH (a:P) WITH a.i AS ai, a.v AS av MATCH (b:P) WHERE b.v = av + 1 RETURN ai, b.i",
    "MATCH (a:P)-[r:R]->() WITH a.i AS ai, r.w AS w MATCH (b:P) WHERE b.v = w RETURN ai, b.i",
    "MATCH (a:P), (b:P) WHERE a.i < 60 AND b.i < 60 AND a.v * 2 < b.v - 10 RETURN a.i, b.i",
    "MATCH (a:P) WITH a WHERE a.v + a.i % 5 > 12 RETURN a.i",
    "MATCH (a:P) WHERE a.v IS NOT NULL RETURN a.i ORDER BY a.v + 0 DESC, a.i LIMIT 7",
]

# Each error beside the same expression evaluated row by row (a list
# comprehension is never prepared).
ERRORS = [
    ("MATCH (a:P) RETURN a.i, a.m + a.s - 1",
     "MATCH (a:P) RETURN a.i, [x IN [1] | a.m + a.s - 1][0]"),
    ("MATCH (a:P), (b:P) WHERE a.v + 1 = b.s * 2 RETURN count(*)",
     "MATCH (a:P), (b:P) WHERE a.v + 1 = [x IN [1] | b.s * 2][0] RETURN count(*)"),
    ("MATCH (a:P) WITH a.s AS s MATCH (b:P) WHERE b.v = s * 2 RETURN count(*)",
     "MATCH (a:P) WITH a.s AS s MATCH (b:P) WHERE b.v = [x IN [1] | s * 2][0] RETURN count(*)"),
]

# A statement that writes reads what it wrote: the doubled values, not the
# committed ones; a read after it reads the commit.
WRITES = [
    "MATCH (a:P) WHERE a.v IS NOT NULL SET a.v = a.v * 2 WITH a RETURN a.i, a.v + 0",
    "MATCH (a:P) RETURN a.i, a.v + 0",
    "MATCH (a:P) SET a.v = a.v * 2 WITH a WHERE a.v + 0 > 20 RETURN a.i",
]


def canonical(rows):
    return Counter(json.dumps(r) for r in rows)


def run(tmp_path, name, nodes, rels, queries, row_only):
    job = tmp_path / f"{name}.json"
    job.write_text(json.dumps({"nodes": nodes, "rels": rels, "queries": queries}))
    return json.loads(run_script(CHILD, [str(job), str(tmp_path / f"{name}-{row_only}")],
                                 row_only, timeout=600))


def test_batched_reads_match_brute_force(tmp_path):
    nodes, rels = graph(11)
    want = expected(nodes, rels)
    for row_only in (False, True):
        got = run(tmp_path, "reads", nodes, rels, QUERIES, row_only)
        for q, g, w in zip(QUERIES, got, want, strict=True):
            assert not isinstance(g, dict), (row_only, q, g)
            assert canonical(g) == canonical(w), (row_only, q)
        assert got[-1] == want[-1], row_only  # in order


def test_errors_are_those_of_row_by_row_evaluation(tmp_path):
    nodes, rels = graph(12)
    queries = [q for pair in ERRORS for q in pair]
    for row_only in (False, True):
        got = run(tmp_path, "errors", nodes, rels, queries, row_only)
        for k, (batched, by_row) in enumerate(ERRORS):
            assert isinstance(got[2 * k], dict), (row_only, batched, got[2 * k])
            assert got[2 * k] == got[2 * k + 1], (row_only, batched)


def test_a_writing_statement_reads_its_own_changes(tmp_path):
    nodes, rels = graph(13)
    doubled = [[n["i"], None if n.get("v") is None else n["v"] * 2] for n in nodes]
    for row_only in (False, True):
        # A read first, so that the property columns exist before the write.
        got = run(tmp_path, "writes", nodes, rels, [WRITES[1]] + WRITES, row_only)
        assert canonical(got[0]) == canonical([[n["i"], n.get("v")] for n in nodes])
        written = [r for r in doubled if r[1] is not None]
        assert canonical(got[1]) == canonical(written), row_only
        assert canonical(got[2]) == canonical(doubled), row_only
        # doubled again, then filtered on what was written
        assert canonical(got[3]) == canonical([[i] for i, v in doubled
                                               if v is not None and v * 2 > 20]), row_only
