"""Conditions fused into a single hop are decided over batches of rows: the
source rows' conditions over each input batch, the far node's over chunks
of expanded rows. A hub with more relationships than a chunk checks that
every row is decided once, in order, on both read pipelines: the answers
are brute force's, and a far node whose value makes the condition fail
gives the error the same expression gives alone."""
import pytest

from pipelines import run_job

SCRIPT = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
db = quilfen.Quilfen(sys.argv[2] + "/db")
for q in job["setup"]:
    db.query(q)
print(json.dumps(answers(db, job["queries"])))
"""

FAR = 9000  # far nodes of the hub: past a chunk of expanded rows


@pytest.mark.parametrize("row_only", [False, True], ids=["default", "row-only"])
def test_hop_conditions_over_a_hub(tmp_path, row_only):
    setup = [
        "CREATE (:H {i: 0, x: 3}), (:H {i: 1, x: 40})",
        f"UNWIND range(0, {FAR - 1}) AS i CREATE (:T {{i: i, x: i % 97}})",
        "MATCH (h:H), (t:T) WHERE t.i % (h.i + 1) = 0 CREATE (h)-[:R {w: t.i % 11}]->(t)",
        # One far node, reached by the hub only, holds a string.
        "MATCH (h:H {i: 0}) CREATE (h)-[:R {w: 1}]->(:T {i: -1, x: 'str'})",
    ]
    queries = [
        "MATCH (h:H)-[r:R]->(t) WHERE h.x > 10 AND t.x < 50 RETURN count(*)",
        "MATCH (h:H)-[r:R]->(t) WHERE t.i >= 0 AND t.x + h.x > 60 AND r.w < 5 RETURN count(*)",
        "MATCH (h:H)-[r:R]->(t) WHERE t.x * 2 > 100 RETURN count(*)",
        "WITH 'str' AS x RETURN x * 2 > 100",
    ]
    got = run_job(SCRIPT, {"setup": setup, "queries": queries}, tmp_path, row_only)
    hubs = [(0, 3), (1, 40)]
    far = [(i, i % 97) for i in range(FAR)]
    pairs = [(hx, tx, ti % 11) for hi, hx in hubs for ti, tx in far if ti % (hi + 1) == 0]
    assert got[0] == [[sum(1 for hx, tx, _ in pairs if hx > 10 and tx < 50)]]
    assert got[1] == [[sum(1 for hx, tx, w in pairs if tx + hx > 60 and w < 5)]]
    assert got[2] == {"error": got[3]["error"]}, (got[2], got[3])
