"""A statement keeps an entity's decoded property map only once it reads
the entity a second time; a first read takes the one property asked for
straight from the stored record. Filters, projections and whole entities
read once, twice and many times over thousands of nodes and relationships
answer as brute force, on both pipelines."""
import json
import random
from collections import Counter

import pytest

from pipelines import run_job

NODES, RELS = 6000, 7000


def make_graph(seed=7):
    rng = random.Random(seed)
    nodes = [{"k": i, "s": f"s{i}"} if i % 5 else {"k": i} for i in range(NODES)]
    rels = [(rng.randrange(NODES), rng.randrange(NODES), {"w": j} if j % 4 else {})
            for j in range(RELS)]
    return nodes, rels


def node_rows(nodes, rels):
    return [[n["k"], n.get("s"), n] for n in nodes if n["k"] % 3 == 0]


def hop_rows(nodes, rels):
    out = []
    for a, b, props in rels:
        if props.get("w", 1) % 2 == 0 and nodes[b]["k"] > nodes[a]["k"]:
            out.append([nodes[a]["k"], nodes[b].get("s"), props["w"], props])
    return out


def reread_rows(nodes, rels):
    # every node read by a filter, then again by two projections
    return [[n.get("s"), n] for n in nodes if n["k"] >= 100]


QUERIES = [
    ("MATCH (a:N) WHERE a.k % 3 = 0 RETURN a.k, a.s, a", node_rows),
    ("MATCH (a:N)-[r:R]->(b:N) WHERE r.w % 2 = 0 AND b.k > a.k RETURN a.k, b.s, r.w, r",
     hop_rows),
    ("MATCH (a:N) WHERE a.k >= 100 WITH a ORDER BY a.k DESC RETURN a.s, properties(a)",
     reread_rows),
]

CHILD = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
db = quilfen.Quilfen(sys.argv[2] + "/db")
ids = db.add_nodes([("N", json.dumps(p)) for p in job["nodes"]])
db.add_edges([(ids[a], ids[b], "R", json.dumps(p)) for a, b, p in job["rels"]])
json.dump(answers(db, job["queries"]), sys.stdout)
"""


@pytest.mark.parametrize("row_only", [False, True], ids=["chosen", "row"])
def test_reads_past_the_kept_maps_equal_brute_force(tmp_path, row_only):
    nodes, rels = make_graph()
    job = {"nodes": nodes, "rels": rels, "queries": [q for q, _ in QUERIES]}
    got = run_job(CHILD, job, tmp_path, row_only)
    for (q, rows), have in zip(QUERIES, got):
        assert isinstance(have, list), f"{q}: {have}"
        want = rows(nodes, rels)
        key = lambda r: json.dumps(r, sort_keys=True)  # noqa: E731
        assert Counter(map(key, have)) == Counter(map(key, want)), q
        if "ORDER BY" in q:
            assert have == want[::-1], q
