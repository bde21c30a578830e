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


# Label tests of the far node among the hop's conditions: below the others
# (as a labelled pattern node puts them), between, and on both ends of a
# conjunction, in each direction. A far node :V holds a string, so a
# condition that fails on it fails the query unless a label test below it
# dropped that node first. (query, brute force over the hops, or "error").
def _far_nodes():
    far = [(j, j % 7, {"T"} | ({"U"} if j % 3 == 0 else set())) for j in range(60)]
    return far + [(100, "str", {"V"})]


def _hops():
    out = []
    for si in range(6):
        for tj, tx, labels in _far_nodes():
            if "V" in labels:
                out.append((si, tj, tx, labels, si % 5))
            elif tj % (si + 1) == 0:
                out.append((si, tj, tx, labels, (si + tj) % 5))
    return out


def _count(pred):
    return [[sum(1 for h in _hops() if pred(*h))]]


LABEL_CASES = [
    ("MATCH (s:S)-[r:R]->(t:T) WHERE r.w < 3 RETURN count(*), sum(t.j)",
     [[sum(1 for s, j, x, l, w in _hops() if "T" in l and w < 3),
       sum(j for s, j, x, l, w in _hops() if "T" in l and w < 3)]]),
    ("MATCH (s:S)-[r:R]->(t:U) WHERE t.x > 2 RETURN count(*)",
     _count(lambda s, j, x, l, w: "U" in l and x > 2)),
    ("MATCH (s:S)-[r:R]->(t:T) WHERE t.x * 2 > 5 RETURN count(*)",
     _count(lambda s, j, x, l, w: "T" in l and x * 2 > 5)),
    ("MATCH (s:S)-[r:R]->(t:T:U) WHERE r.w > 1 AND s.i < t.x RETURN count(*)",
     _count(lambda s, j, x, l, w: {"T", "U"} <= l and w > 1 and s < x)),
    ("MATCH (s:S)-[r:R]->(t:U) WHERE r.w = s.i RETURN count(*)",
     _count(lambda s, j, x, l, w: "U" in l and w == s)),
    ("MATCH (s:S)-[r:R]-(t:U) WHERE r.w <> 2 RETURN count(*)",
     _count(lambda s, j, x, l, w: "U" in l and w != 2)),
    ("MATCH (t:U)<-[r:R]-(s:S) WHERE r.w >= 2 AND t.x < 5 RETURN count(*)",
     _count(lambda s, j, x, l, w: "U" in l and w >= 2 and x < 5)),
    ("MATCH (s:S)-[r:R]->(t) WHERE s.i > 1 MATCH (t:U) WHERE t.x > s.i RETURN count(*)",
     _count(lambda s, j, x, l, w: s > 1 and "U" in l and x > s)),
    # No row passes, yet the far node's condition fails on it.
    ("MATCH (s:S)-[r:R]->(t:V) WHERE r.w > 100 AND t.x * 2 > 5 RETURN count(*)", "error"),
    ("MATCH (s:S)-[r:R]->(t:V) WHERE t.x * 2 > 5 RETURN count(*)", "error"),
    ("MATCH (s:S)-[r:R]->(t) WHERE t.x * 2 > 5 AND t:T RETURN count(*)", "error"),
    ("MATCH (s:S)-[r:R]->(t:T) WHERE r.w < 0 OR t.x * 2 > 5 RETURN count(*)",
     _count(lambda s, j, x, l, w: "T" in l and (w < 0 or x * 2 > 5))),
]


@pytest.mark.parametrize("row_only", [False, True], ids=["default", "row-only"])
def test_hop_label_tests(tmp_path, row_only):
    setup = [
        "UNWIND range(0, 5) AS i CREATE (:S {i: i})",
        "UNWIND range(0, 59) AS j CREATE (:T {j: j, x: j % 7})",
        "MATCH (n:T) WHERE n.j % 3 = 0 SET n:U",
        "CREATE (:V {j: 100, x: 'str'})",
        "MATCH (s:S), (t:T) WHERE t.j % (s.i + 1) = 0 CREATE (s)-[:R {w: (s.i + t.j) % 5}]->(t)",
        "MATCH (s:S), (v:V) CREATE (s)-[:R {w: s.i % 5}]->(v)",
    ]
    queries = [q for q, _ in LABEL_CASES] + ["WITH 'str' AS x RETURN x * 2 > 5"]
    got = run_job(SCRIPT, {"setup": setup, "queries": queries}, tmp_path, row_only)
    error = got[-1]["error"]
    for (query, want), answer in zip(LABEL_CASES, got):
        assert answer == ({"error": error} if want == "error" else want), query
