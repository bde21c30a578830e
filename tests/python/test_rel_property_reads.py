"""Relationship properties read row by row, checked against Python brute force.

A graph whose relationships carry a property `w` of every kind (integers,
floats, strings, booleans, lists, null, missing), some of them deleted, is
queried with filters and an ordered top-k over `w` on both read pipelines.
Enough relationships are read for a statement to go over to the
relationship property columns; short reads (below that) come from the
records. Changes made after the columns exist (an update, new
relationships, a deletion) must show in the next statement, and a writing
statement must see its own changes.
"""
import json
import random
import sys

import pytest

from pipelines import run_job

N_NODES = 40
N_RELS = 2500


def w_value(rng):
    kind = rng.randrange(10)
    if kind < 5:
        return rng.randrange(-50, 200)
    if kind == 5:
        return rng.randrange(-50, 200) + 0.5
    if kind == 6:
        return rng.choice(["a", "b", "zz", ""])
    if kind == 7:
        return rng.choice([True, False, [1, 2], None])
    return "missing"


def make_graph():
    rng = random.Random(5)
    rels = []
    for i in range(N_RELS):
        props = {"i": i}
        w = w_value(rng)
        if w != "missing":
            props["w"] = w
        rels.append([rng.randrange(N_NODES), rng.randrange(N_NODES), props])
    deleted = sorted(rng.sample(range(N_RELS), 60))
    return rels, deleted


SCRIPT = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
db = quilfen.Quilfen(sys.argv[2] + "/db")
nodes = db.add_nodes([("P", json.dumps({"v": v})) for v in range(job["nodes"])])
rel_ids = db.add_edges([(nodes[s], nodes[d], "R", json.dumps(p)) for s, d, p in job["rels"]])
for i in job["deleted"]:
    db.delete_edge(rel_ids[i])
out = {"before": answers(db, job["queries"])}
# After the columns exist: an update, new relationships, then a deletion.
db.update_edge(rel_ids[job["updated"]], json.dumps({"i": job["updated"], "w": -1000}))
db.add_edges([(nodes[s], nodes[d], "R", json.dumps(p)) for s, d, p in job["added"]])
out["changed"] = answers(db, job["queries"])
db.delete_edge(rel_ids[job["deleted_late"]])
out["deleted"] = answers(db, job["queries"])
out["writing"] = answers(db, job["writing"])
print(json.dumps(out))
"""

FILTERS = [
    ("r.w < 100", lambda w: is_number(w) and w < 100),
    ("100 > r.w", lambda w: is_number(w) and w < 100),
    ("r.w >= 0.5", lambda w: is_number(w) and w >= 0.5),
    ("r.w = 'zz'", lambda w: w == "zz"),
    # Values of another kind are unequal to 3; only null compares to nothing.
    ("r.w <> 3", lambda w: w is not None and not (is_number(w) and w == 3)),
    ("r.w > a.v", None),  # the other side reads the row
]


def is_number(w):
    return isinstance(w, (int, float)) and not isinstance(w, bool)


RANK = {dict: 0, list: 1, str: 2, bool: 3, int: 4, float: 4, type(None): 5}


def order_key(w):
    return (RANK[type(w)], w if w is not None else 0)


def count_query(cond):
    return f"MATCH (a:P)-[r:R]->(b) WHERE {cond} RETURN count(*)"


SHORT = "MATCH (a:P {v: 3})-[r:R]->(b) WHERE r.w < 100 RETURN count(*)"
TOP_K = "MATCH (a:P)-[r:R]->(b) RETURN a.v, b.v, r.w, r.i ORDER BY r.w DESC, r.i LIMIT 15"
TOP_K_NUMBERS = ("MATCH (a:P)-[r:R]->(b) WHERE r.i % 3 = 0 "
                 "RETURN r.i, r.w ORDER BY r.w, r.i LIMIT 25")


def expected(rels):
    """Answers of the queries over the live relationships [(s, d, props)]."""
    out = []
    for cond, test in FILTERS:
        if test is None:
            n = sum(1 for s, d, p in rels if is_number(p.get("w")) and p["w"] > s)
        else:
            n = sum(1 for s, d, p in rels if test(p.get("w")))
        out.append([[n]])
    out.append([[sum(1 for s, d, p in rels if s == 3 and is_number(p.get("w"))
                     and p["w"] < 100)]])
    rows = [(s, d, p.get("w"), p["i"]) for s, d, p in rels]
    rows.sort(key=lambda t: t[3])
    rows.sort(key=lambda t: order_key(t[2]), reverse=True)
    out.append([list(t) for t in rows[:15]])
    rows = [(p["i"], p.get("w")) for s, d, p in rels if p["i"] % 3 == 0]
    rows.sort(key=lambda t: t[0])
    rows.sort(key=lambda t: order_key(t[1]))
    out.append([list(t) for t in rows[:25]])
    return out


@pytest.mark.parametrize("row_only", [False, True], ids=["default", "row-only"])
def test_relationship_property_reads_match_brute_force(tmp_path, row_only):
    rels, deleted = make_graph()
    rng = random.Random(9)
    added = [[rng.randrange(N_NODES), rng.randrange(N_NODES), {"i": N_RELS + k, "w": k - 5}]
             for k in range(30)]
    live = [i for i in range(N_RELS) if i not in set(deleted)]
    updated, deleted_late = live[10], live[20]
    queries = [count_query(c) for c, _ in FILTERS] + [SHORT, TOP_K, TOP_K_NUMBERS]
    # A writing statement reads the relationships as it left them.
    writing = [
        f"MATCH ()-[r:R]->() WHERE r.i = {live[30]} SET r.w = 99999 "
        "WITH count(*) AS c MATCH (a:P)-[r:R]->(b) WHERE r.w > 1000 RETURN c, count(*)",
        "MATCH (a:P {v: 1}), (b:P {v: 2}) CREATE (a)-[:R {w: 77777, i: -1}]->(b) "
        "WITH count(*) AS c MATCH (a:P)-[r:R]->(b) WHERE r.w > 1000 RETURN c, count(*)",
    ]
    job = {"nodes": N_NODES, "rels": rels, "deleted": deleted, "queries": queries,
           "updated": updated, "added": added, "deleted_late": deleted_late,
           "writing": writing}
    got = run_job(SCRIPT, job, tmp_path, row_only)

    state = {i: (s, d, dict(p)) for i, (s, d, p) in enumerate(rels) if i not in set(deleted)}
    assert got["before"] == expected(list(state.values()))
    state[updated][2]["w"] = -1000
    for k, (s, d, p) in enumerate(added):
        state[N_RELS + k] = (s, d, p)
    assert got["changed"] == expected(list(state.values()))
    del state[deleted_late]
    assert got["deleted"] == expected(list(state.values()))
    big = sum(1 for s, d, p in state.values() if is_number(p.get("w")) and p["w"] > 1000)
    assert got["writing"] == [[[1, big + 1]], [[1, big + 2]]]
