"""A node or relationship that a statement deletes, read by the clauses
after the deletion (WITH, RETURN, a later OPTIONAL MATCH): each answer
equals that of the same statement without the deletion, whose reads see
the entities still stored, and the graph afterwards equals the one the
deletion alone leaves. Every statement runs in two processes, as the
engine chooses and with QUILFEN_ROW_PIPELINE_ONLY=1.
"""
import itertools
import json
import random

import pytest

from pipelines import run_job

# Reading parts, deletions and the clauses after them; each deletion names
# only what its reading part binds.
READS = [
    "MATCH (a:P)-[r:R]->(b)",
    "OPTIONAL MATCH (a:P {k: 1})-[r:R]->(b)",
    "MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->(b:Q)",
    "MATCH (a:P)-[r:R]->(b) WITH * ORDER BY r.w LIMIT 5",
]
DELETES = ["DETACH DELETE a", "DELETE r", "DETACH DELETE b", "DELETE r DETACH DELETE a"]
TAILS = [
    "WITH count(a) AS c, count(r) AS d, count(DISTINCT b) AS e RETURN c, d, e",
    "WITH collect(a.k) AS ks, collect(r.w) AS ws RETURN ks, ws",
    "WITH a, r, b WHERE a IS NOT NULL RETURN a.k, r.w, b.k, labels(a), type(r), a = b",
    "WITH a.k AS k, r IS NULL AS none, b IS NULL AS bnone RETURN k, none, bnone",
    "RETURN a, r, b",
    "WITH a, b OPTIONAL MATCH (c:T) WHERE c.k = a.k RETURN a.k, b.k, count(c)",
    "WITH DISTINCT a RETURN a.k, size(labels(a))",
    "RETURN startNode(r).k, endNode(r).k, id(a) = id(startNode(r))",
]
COUNTS = "MATCH (n) OPTIONAL MATCH (n)-[s]->() RETURN count(DISTINCT n), count(s), sum(s.w)"


def make_graph(seed, n=12, m=30):
    rng = random.Random(seed)
    # The :T nodes are matched only after the deletion, which never reaches
    # them.
    nodes = [(rng.choice(["P", "P", "Q"]), {"k": rng.randrange(4)}) for _ in range(n)]
    nodes += [("T", {"k": k}) for k in range(4)]
    rels = [(rng.randrange(n), rng.randrange(n), rng.choice(["R", "R", "S"]), {"w": i})
            for i in range(m)]
    return {"nodes": nodes, "rels": rels}


CHILD = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
g = job["graph"]
out = {}
for k, text in enumerate(job["statements"]):
    db = quilfen.Quilfen(f"{sys.argv[2]}/{k}")
    ids = db.add_nodes([(lab, json.dumps(p)) for lab, p in g["nodes"]])
    db.add_edges([(ids[a], ids[b], t, json.dumps(p)) for a, b, t, p in g["rels"]])
    out[text] = answers(db, [text, job["counts"]])
    del db
json.dump(out, sys.stdout)
"""


def rows(answer):
    """Rows in a fixed order (the statements have no ORDER BY)."""
    if isinstance(answer, dict):
        return answer
    return sorted(json.dumps(r, sort_keys=True) for r in answer)


@pytest.mark.parametrize("row_only", [False, True], ids=["engine", "row"])
def test_deleted_entities_read_as_they_were(tmp_path, row_only):
    cases = list(itertools.product(READS, DELETES, TAILS))
    statements = sorted({t for r, d, t in cases for t in (f"{r} {t}", f"{r} {d} {t}", f"{r} {d}")})
    job = {"graph": make_graph(5), "statements": statements, "counts": COUNTS}
    got = run_job(CHILD, job, tmp_path, row_only)
    for read, delete, tail in cases:
        deleted, kept, alone = (got[f"{read} {delete} {tail}"], got[f"{read} {tail}"],
                                got[f"{read} {delete}"])
        case = f"{read} {delete} {tail}"
        assert not isinstance(deleted[0], dict), (case, deleted[0])
        assert rows(deleted[0]) == rows(kept[0]), case
        assert deleted[1] == alone[1], case
