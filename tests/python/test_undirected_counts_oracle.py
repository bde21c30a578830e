"""Undirected hops counted, a pattern comprehension's size compared with a
constant, the count form of the nodes without a relationship and
count(DISTINCT v) of a node: answers against brute force over the graph's
lists, on both pipelines.

Random multigraphs with self-loops (an undirected pattern matches one
once), parallel relationships, two types, two labels and nodes
without relationships; every query runs in two processes, as the engine
chooses (adjacency snapshot and property columns built) and with
QUILFEN_ROW_PIPELINE_ONLY=1.
"""
import json
import random
from collections import Counter

import pytest

from pipelines import assert_graph_answers, run_job, run_script

# (seed, nodes, relationships); the larger ones put more than 64 sources
# under a hop, where the column pipeline counts on the adjacency snapshot.
GRAPHS = [(1, 12, 30), (2, 150, 400), (3, 90, 40)]


def make_graph(seed, n, m):
    rng = random.Random(seed)
    labels = [rng.choice(["P", "P", "P", "Q"]) for _ in range(n)]
    # name: shared by several nodes, sometimes absent
    names = [rng.choice(["ann", "bo", "cy", None]) for _ in range(n)]
    rels = []
    ends = list(range(n // 4, n))  # the first quarter gets no relationship
    for _ in range(m):
        a = rng.choice(ends)
        b = a if rng.random() < 0.1 else rng.choice(ends)
        rels.append((a, b, rng.choice(["R", "R", "S"])))
        if rng.random() < 0.2:
            rels.append((a, b, "R"))
    return labels, names, rels


def degree(g, a, direction, rel_type=None, end_label=None):
    """Relationships a pattern of one hop matches from a: "out", "in" or
    "both" (a self-loop once)."""
    labels, _, rels = g
    n = 0
    for s, t, ty in rels:
        if rel_type and ty != rel_type:
            continue
        if direction in ("out", "both") and s == a and (not end_label or labels[t] == end_label):
            n += 1
        if direction == "both" and s == t:
            continue
        if direction in ("in", "both") and t == a and (not end_label or labels[s] == end_label):
            n += 1
    return n


def expected(g):
    """(query, brute-force rows) pairs."""
    labels, names, rels = g
    ps = [i for i, lab in enumerate(labels) if lab == "P"]
    out = []

    def count_where(pred):
        return [[sum(1 for a in ps if pred(a))]]

    und = lambda a, t=None, lab=None: degree(g, a, "both", t, lab)  # noqa: E731
    # undirected hops: nodes without one, degree filters, grouped counts
    out += [
        ("MATCH (a:P) OPTIONAL MATCH (a)-[r]-() WITH a, r WHERE r IS NULL RETURN count(a)",
         count_where(lambda a: und(a) == 0)),
        ("MATCH (a:P) OPTIONAL MATCH (a)-[r:R]-() WITH a, r WHERE r IS NULL RETURN count(a)",
         count_where(lambda a: und(a, "R") == 0)),
        ("MATCH (a:P) OPTIONAL MATCH (a)-[r:R]-(x) WITH a, x WHERE x IS NOT NULL RETURN count(*)",
         [[sum(und(a, "R") for a in ps)]]),
        ("MATCH (a:P)-[:R]-(b) WITH a, count(b) AS d WHERE d > 3 RETURN count(a)",
         count_where(lambda a: und(a, "R") > 3)),
        ("MATCH (a:P)-[r]-(b) WITH a, count(r) AS d WHERE d = 2 RETURN count(a)",
         count_where(lambda a: und(a) == 2)),
        ("MATCH (a:P)-[:R]-(b:Q) RETURN count(*)", [[sum(und(a, "R", "Q") for a in ps)]]),
        ("MATCH (a:P)-[:R]-(b) RETURN a.k AS k, count(*) AS n ORDER BY n DESC, k LIMIT 4",
         sorted(([a, und(a, "R")] for a in ps if und(a, "R")), key=lambda r: (-r[1], r[0]))[:4]),
    ]
    # size() of a one-hop pattern comprehension compared with a constant
    out += [
        ("MATCH (a:P) WHERE size([(a)--(x) | x]) = 0 RETURN count(a)",
         count_where(lambda a: und(a) == 0)),
        ("MATCH (a:P) WHERE size([(a)<-[:R]-(x) | x]) = 0 RETURN count(a)",
         count_where(lambda a: degree(g, a, "in", "R") == 0)),
        ("MATCH (a:P) WHERE size([(a)-[:R]->(x) | x.k]) >= 2 RETURN count(a)",
         count_where(lambda a: degree(g, a, "out", "R") >= 2)),
        ("MATCH (a:P) WHERE 3 < size([(a)-[r:R]-(:Q) | r]) RETURN count(a)",
         count_where(lambda a: und(a, "R", "Q") > 3)),
        ("MATCH (a:P) WHERE size([(a)-[:S]-() | 1]) <> 1 RETURN count(a)",
         count_where(lambda a: und(a, "S") != 1)),
    ]
    # the count form of the nodes without a relationship: groups by a node
    # or a property, the unextended rows keeping their group
    by_name = Counter()
    for a in ps:
        by_name[names[a]] += degree(g, a, "out", "R")
    star = Counter()
    for a in ps:
        star[names[a]] += max(degree(g, a, "out", "R"), 1)
    out += [
        ("MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->() WITH a, count(r) AS d WHERE d = 0 "
         "RETURN count(a)", count_where(lambda a: degree(g, a, "out", "R") == 0)),
        ("MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->() WITH a.k AS k, count(r) AS d WHERE d = 0 "
         "RETURN count(k)", count_where(lambda a: degree(g, a, "out", "R") == 0)),
        ("MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->() WITH a.name AS k, count(r) AS d "
         "RETURN k, d ORDER BY k", sorted(([k, d] for k, d in by_name.items()),
                                          key=lambda r: (r[0] is None, r[0] or ""))),
        ("MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->() WITH a.name AS k, count(*) AS d "
         "RETURN k, d ORDER BY k", sorted(([k, d] for k, d in star.items()),
                                          key=lambda r: (r[0] is None, r[0] or ""))),
        ("MATCH (a:P) OPTIONAL MATCH (a)<-[r]-(x) WITH a, count(x) AS d WHERE d < 2 "
         "RETURN count(*)", count_where(lambda a: degree(g, a, "in") < 2)),
        ("MATCH (a:P) OPTIONAL MATCH (a)-[r]-() WITH a, count(r) AS d WHERE d = 0 "
         "RETURN count(*)", count_where(lambda a: und(a) == 0)),
    ]
    # count(DISTINCT v) of nodes and relationships
    reached = {t for s, t, ty in rels if ty == "R" and labels[s] == "P"}
    either = {t for s, t, ty in rels if ty == "R" and labels[s] == "P"} | \
             {s for s, t, ty in rels if ty == "R" and labels[t] == "P"}
    touching = {i for i, (s, t, _) in enumerate(rels) if labels[s] == "P" or labels[t] == "P"}
    out += [
        ("MATCH (a:P)-[:R]->(b) RETURN count(DISTINCT b)", [[len(reached)]]),
        ("MATCH (a:P)-[:R]-(b) RETURN count(DISTINCT b), count(DISTINCT id(b))",
         [[len(either), len(either)]]),
        ("MATCH (a:P)-[r]-(b) RETURN count(DISTINCT r)", [[len(touching)]]),
        ("MATCH (a:P)-[:R]->(b) WITH collect(b) AS bs UNWIND bs + bs AS b "
         "RETURN count(DISTINCT b)", [[len(reached)]]),
    ]
    return out


CHILD = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
out = []
for k, g in enumerate(job["graphs"]):
    labels, names, rels = g["graph"]
    db = quilfen.Quilfen(sys.argv[2] + "/" + str(k))
    props = [{"k": i} if n is None else {"k": i, "name": n} for i, n in enumerate(names)]
    ids = db.add_nodes([(lab, json.dumps(p)) for lab, p in zip(labels, props)])
    assert ids == list(range(len(labels)))
    db.add_edges([(ids[a], ids[b], t, "{}") for a, b, t in rels])
    if sys.argv[3] == "warm":
        db.materialize_edge_statistics()
        db.materialize_property_columns()
    out.append(answers(db, g["queries"]))
    del db
json.dump(out, sys.stdout)
"""


@pytest.mark.parametrize("row_only", [False, True], ids=["chosen", "row-pipeline"])
def test_undirected_and_count_forms_against_brute_force(tmp_path, row_only):
    graphs = [make_graph(*shape) for shape in GRAPHS]
    cases = [expected(g) for g in graphs]
    job = {"graphs": [{"graph": g, "queries": [q for q, _ in c]} for g, c in zip(graphs, cases)]}
    got = run_job(CHILD, job, tmp_path, row_only, "cold" if row_only else "warm")
    assert_graph_answers(GRAPHS, cases, got)
    # The graphs hold what the queries are about: self-loops, and nodes
    # with and without relationships.
    assert all(any(s == t for s, t, _ in g[2]) for g in graphs[:2])
    assert all(0 < c[0][1][0][0] < sum(lab == "P" for lab in g[0]) for g, c in zip(graphs, cases))


MAKE_CHILD = r"""
import sys
import quilfen
db = quilfen.Quilfen(sys.argv[1])
db.query("CREATE (:Hub)")
db.query("UNWIND range(1, 4000) AS i MATCH (h:Hub) CREATE (h)-[:R]->(:B {i: i, "
         "text: reduce(s = '', k IN range(1, 512) | s + 'abcdefghijklmnop')})")
"""

MEMORY_CHILD = r"""
import json, sys
import quilfen
def hwm_kb():
    with open('/proc/self/status') as f:
        return next(int(l.split()[1]) for l in f if l.startswith('VmHWM'))
db = quilfen.Quilfen(sys.argv[1])
db.query("MATCH (h:Hub)-[:R]->(b) WHERE b.i = 1 RETURN b.i")
before = hwm_kb()
answer = json.loads(db.query(sys.argv[2]))["records"][0]["values"]
print(json.dumps({"answer": answer, "grown_mb": (hwm_kb() - before) / 1024}))
"""


@pytest.mark.parametrize("query", [
    "MATCH (h:Hub)-[:R]->(b) RETURN count(DISTINCT b)",
    "MATCH (h:Hub)-[r:R]->(b) RETURN count(DISTINCT r), count(DISTINCT b)",
    "MATCH (h:Hub)-[*1..2]-(b) RETURN count(DISTINCT b)",
])
def test_count_distinct_of_nodes_holds_their_ids_not_their_maps(tmp_path, query):
    # 4000 nodes of 8 KiB each: keyed by their maps, the DISTINCT set alone
    # would hold 32 MiB.
    # Made in a process of its own, so the peak the statement reaches is
    # its own.
    run_script(MAKE_CHILD, [str(tmp_path / "db")], False, timeout=300)
    got = json.loads(run_script(MEMORY_CHILD, [str(tmp_path / "db"), query], False,
                                timeout=300))
    assert got["answer"][-1] == 4000
    assert got["grown_mb"] < 12, got
