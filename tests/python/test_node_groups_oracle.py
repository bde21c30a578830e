"""Grouping by a node or its id, filters and second aggregations over the
groups (a degree filter), and the nodes an OPTIONAL MATCH leaves without a
relationship (`WHERE r IS NULL`): the column pipeline's answers equal the
row pipeline's, rows and order alike.

Random multigraphs with self-loops, parallel relationships, nodes without
relationships, nodes of other labels and properties that are sometimes
absent; every query runs in two processes, as the engine chooses (with the
adjacency snapshot and the property columns built) and with
QUILFEN_ROW_PIPELINE_ONLY=1.
"""
import json
import random

import pytest

from pipelines import GRAPH_CHILD, run_job

# (seed, nodes, relationships). The larger ones put more than 64 sources
# under a hop, where the column pipeline counts on the in-memory adjacency.
GRAPHS = [(1, 10, 25), (2, 40, 110), (3, 160, 420), (4, 120, 60)]

HOP = "MATCH (a:P)-[:R]->(b)"
OPT = "MATCH (a:P) OPTIONAL MATCH "
QUERIES = [
    # grouping by the node or its id
    HOP + " RETURN id(a) AS a, count(b) AS c ORDER BY c DESC, a LIMIT 5",
    HOP + " RETURN a, count(b) AS c ORDER BY c DESC LIMIT 5",
    HOP + " RETURN a, count(b) AS c",
    HOP + " RETURN id(a) AS i, count(*) AS c ORDER BY c, i SKIP 2 LIMIT 3",
    HOP + " RETURN a.name AS name, a, count(b) AS c ORDER BY c DESC, name LIMIT 4",
    HOP + " RETURN a, id(a) AS i, count(b.name) AS c ORDER BY c DESC, i LIMIT 6",
    HOP + " RETURN a, count(b) AS c ORDER BY c DESC, a LIMIT 3",
    HOP + " RETURN a, count(b) AS c ORDER BY a DESC LIMIT 4",
    "MATCH (a:P)-[:R]->(b:P) RETURN b, count(a) AS c ORDER BY c DESC, b LIMIT 3",
    "MATCH (a:P)<-[:R]-(b) RETURN id(a) AS i, count(*) AS c ORDER BY c DESC, i LIMIT 5",
    "MATCH (a)-[:R]->(b)-[:S]->(c) RETURN b, count(c) AS n ORDER BY n DESC, b LIMIT 5",
    "MATCH (a:P)-[:R]->(b)-[:R]->(c) RETURN id(a) AS i, count(c) AS n ORDER BY n DESC, i LIMIT 5",
    "MATCH (a:P)-[:R]->(b)-[:R]->(c) RETURN id(c) AS i, count(*) AS n ORDER BY n DESC, i LIMIT 5",
    "MATCH (a:P)-[:R]->(b) WHERE b.g > 1 RETURN a, id(a) AS i, count(*) AS n",
    # degree filters: a filter and a second aggregation over the groups
    HOP + " WITH a, count(b) AS d WHERE d > 2 RETURN count(a)",
    HOP + " WITH a, count(b) AS d WHERE d >= 0 RETURN count(a)",
    HOP + " WITH a, count(b) AS d WHERE d = 1 RETURN count(a), sum(d)",
    HOP + " WITH a, count(b) AS d WHERE d = 0 RETURN count(a)",
    HOP + " WITH a, count(b) AS d WHERE d > 1 RETURN a.name AS name, d ORDER BY d DESC, name LIMIT 5",
    HOP + " WITH a, count(b) AS d WHERE d > 1 RETURN d, count(*) AS n ORDER BY d",
    HOP + " WITH a, count(b) AS d RETURN DISTINCT d ORDER BY d",
    HOP + " WITH a, count(b) AS d WHERE d > 1 RETURN collect(id(a)) AS ids",
    HOP + " WITH id(a) AS i, count(*) AS d WHERE d = 1 RETURN count(i)",
    HOP + " WITH a, count(b) AS d WHERE 2 < d RETURN count(*)",
    HOP + " WITH a, count(b) AS d WITH a, d AS e WHERE e > 1 RETURN count(*)",
    HOP + " WITH a, count(b) AS d WITH a, d + 1 AS d WHERE d > 2 RETURN count(*)",
    HOP + " WITH a, count(b) AS d WHERE d > 'x' RETURN count(*)",
    HOP + " WITH a, count(b) AS d ORDER BY d DESC, id(a) LIMIT 6 WHERE d > 2 RETURN count(a)",
    HOP + " WITH a.g AS g, count(b) AS d WHERE d > 2 RETURN g, d ORDER BY g",
    "MATCH (a:P)-[:R|S]->(b) WITH a, count(b) AS d WHERE d > 2 RETURN count(a)",
    "MATCH (a:P)<-[:R]-(b) WITH a, count(*) AS d WHERE d > 1 RETURN count(a), max(d)",
    # WITH DISTINCT of nodes, ids and properties: rows in order of first
    # appearance
    HOP + " WITH DISTINCT b RETURN id(b) AS i",
    HOP + " WITH DISTINCT b, id(a) AS i RETURN id(b), i LIMIT 7",
    HOP + " WITH DISTINCT b.g AS g RETURN g",
    HOP + " WITH DISTINCT id(b) AS i WHERE i > 3 RETURN count(*), sum(i)",
    HOP + " WITH DISTINCT b RETURN b.name AS name, count(*) AS n ORDER BY n DESC, name",
    "MATCH (a:P)-[:R]->(b)-[:R]->(c) WITH DISTINCT c RETURN count(*)",
    # nodes without a relationship
    OPT + "(a)-[r:R]->() WITH a, r WHERE r IS NULL RETURN count(a)",
    OPT + "(a)-[r]->() WITH a, r WHERE r IS NULL RETURN count(a)",
    OPT + "(a)<-[r:R]-() WITH a, r WHERE r IS NULL RETURN count(a)",
    OPT + "(a)-[r:R|S]->() WITH a, r WHERE r IS NULL RETURN count(a)",
    OPT + "(a)-[r:Nope]->() WITH a, r WHERE r IS NULL RETURN count(a)",
    OPT + "(a)-[r:R]->() WITH a, r WHERE r IS NOT NULL RETURN count(a)",
    OPT + "(a)-[r:R]->(x) WITH a, x WHERE x IS NULL RETURN a.name, a.k ORDER BY a.name, a.k",
    OPT + "(a)-[r:R]->() WITH a, r WHERE r IS NULL RETURN a.g, count(*) AS n ORDER BY a.g",
    OPT + "(a)-[r:R]->() WITH a, r WHERE r IS NULL RETURN a, count(r) AS n",
    OPT + "(a)-[r:R]->(:Q) WITH a, r WHERE r IS NULL RETURN count(a)",
    "MATCH (a) OPTIONAL MATCH (a)-[r:R]->() WITH a, r WHERE r IS NULL RETURN count(a)",
    "MATCH (a:P)-[:S]->(b) OPTIONAL MATCH (b)-[r:R]->() WITH a, b, r WHERE r IS NULL "
    "RETURN count(*)",
    "MATCH (a:P)-[:S]->(b) OPTIONAL MATCH (a)-[r:R]->() WITH a, b, r WHERE r IS NULL "
    "RETURN a.k AS k, count(b) AS n ORDER BY k",
]


def make_graph(seed, n, m):
    rng = random.Random(seed)
    nodes = []
    for i in range(n):
        label = rng.choice(["P", "P", "P", "Q"])
        props = {"k": i}
        if rng.random() < 0.7:
            props["name"] = rng.choice(["ann", "bo", "cy", "di", "ed"])
        if rng.random() < 0.8:
            props["g"] = rng.choice([0, 1, 2, 2.0, 3])
        nodes.append((label, props))
    rels = []
    # the first fifth of the nodes get no relationship
    ends = list(range(n // 5, n))
    for _ in range(m):
        a = rng.choice(ends)
        b = a if rng.random() < 0.1 else rng.choice(ends)
        rels.append((a, b, rng.choice(["R", "R", "S"])))
        if rng.random() < 0.2:
            rels.append((a, b, "R"))  # a parallel relationship
    return nodes, rels


def run(tmp_path, row_only):
    job = {"graphs": [dict(zip(("nodes", "rels"), make_graph(*g))) for g in GRAPHS],
           "queries": QUERIES}
    folder = tmp_path / ("row" if row_only else "chosen")
    folder.mkdir()
    got = run_job(GRAPH_CHILD, job, folder, row_only, "cold" if row_only else "warm")
    return [g["answers"] for g in got]


def test_node_groups_and_unmatched_rows_equal_the_row_pipeline(tmp_path):
    chosen = run(tmp_path, False)
    rows = run(tmp_path, True)
    wrong = []
    for g, have, want in zip(GRAPHS, chosen, rows):
        for q, h, w in zip(QUERIES, have, want):
            if isinstance(w, dict):
                wrong.append(f"graph {g}: {q}\n  the row pipeline failed: {w}")
            elif h != w:
                wrong.append(f"graph {g}: {q}\n  got  {str(h)[:300]}\n  want {str(w)[:300]}")
    assert not wrong, f"{len(wrong)} differ:\n" + "\n".join(wrong[:10])
    # The graphs hold what the queries are about: groups tied at a LIMIT,
    # nodes without relationships, and some with.
    counts = [answers[QUERIES.index(OPT + "(a)-[r:R]->() WITH a, r WHERE r IS NULL "
                                    "RETURN count(a)")][0][0] for answers in rows]
    assert all(c > 0 for c in counts)
