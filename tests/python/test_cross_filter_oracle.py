"""Filters over cross products, decided on each pair before its row is made,
checked against Python brute force on both read pipelines.

Nodes :P and :Q carry `v` of mixed kinds (integers, floats, strings, null,
missing) and a number `n`; the conditions compare one side with the other,
compute over both (abs(a.n - b.n)), mix them with conditions on one side, and
read a relationship's property. One graph's build side is longer than the
block a cross product holds, so its pairs are made block by block.
"""
import pytest

from pipelines import run_job


def is_number(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool)


def less(x, y):
    if is_number(x) and is_number(y):
        return x < y
    if isinstance(x, str) and isinstance(y, str):
        return x < y
    return False


def equal(x, y):
    """Cypher's =: None for null on either side."""
    if x is None or y is None:
        return None
    if is_number(x) and is_number(y):
        return x == y
    return type(x) is type(y) and x == y


def v_of(i):
    k = i % 7
    if k < 3:
        return i % 13
    if k == 3:
        return i % 13 + 0.5
    if k == 4:
        return "s%d" % (i % 4)
    if k == 5:
        return None
    return "missing"


def make_graph(n_p, n_q):
    nodes = []
    for label, count in (("P", n_p), ("Q", n_q)):
        for i in range(count):
            props = {"i": i, "n": (i * 7) % 23}
            v = v_of(i if label == "P" else i + 3)
            if v != "missing":
                props["v"] = v
            nodes.append((label, props))
    return nodes


# (condition over a and b, brute force over their property maps)
CONDITIONS = [
    ("a.v < b.v", lambda a, b: less(a.get("v"), b.get("v"))),
    ("b.v > a.v", lambda a, b: less(a.get("v"), b.get("v"))),
    ("a.v = b.v", lambda a, b: equal(a.get("v"), b.get("v")) is True),
    ("a.v <> b.v", lambda a, b: equal(a.get("v"), b.get("v")) is False),
    ("abs(a.n - b.n) < 3", lambda a, b: abs(a["n"] - b["n"]) < 3),
    ("a.n + b.n = 20 AND a.v IS NULL",
     lambda a, b: a["n"] + b["n"] == 20 and a.get("v") is None),
    ("a.v <= b.n AND abs(a.n - b.n) > 10 AND b.i % 2 = 0",
     lambda a, b: (less(a.get("v"), b["n"]) or equal(a.get("v"), b["n"]) is True)
     and abs(a["n"] - b["n"]) > 10 and b["i"] % 2 == 0),
    ("a.i * 3 < b.i", lambda a, b: a["i"] * 3 < b["i"]),
    ("a.n IN [b.n, 1]", lambda a, b: a["n"] in (b["n"], 1)),
]


def queries():
    return [f"MATCH (a:P), (b:Q) WHERE {c} RETURN count(*), sum(a.i * 100000 + b.i)"
            for c, _ in CONDITIONS]


def oracle(nodes):
    ps = [p for lab, p in nodes if lab == "P"]
    qs = [q for lab, q in nodes if lab == "Q"]
    out = []
    for _, f in CONDITIONS:
        rows = [(a["i"], b["i"]) for a in ps for b in qs if f(a, b)]
        out.append([[len(rows), sum(x * 100000 + y for x, y in rows) if rows else 0]])
    return out


SCRIPT = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
out = []
for k, nodes in enumerate(job["graphs"]):
    db = quilfen.Quilfen(sys.argv[2] + "/" + str(k))
    ids = db.add_nodes([(lab, json.dumps(p)) for lab, p in nodes])
    p_ids = [i for i, (lab, _) in zip(ids, nodes) if lab == "P"]
    db.add_edges([(p_ids[j], p_ids[(j * 5) % len(p_ids)], "R", json.dumps({"w": j % 9}))
                  for j in range(len(p_ids))])
    out.append(answers(db, job["queries"] + job["extra"]))
print(json.dumps(out))
"""

# A relationship's property against the other side, and a failure on a
# pair (a string minus a number) that must fail the query on both paths.
EXTRA = [
    "MATCH (a:P)-[r:R]->(x), (b:Q) WHERE r.w < b.n RETURN count(*)",
    "MATCH (a:P), (b:Q) WHERE a.v - b.n > 0 RETURN count(*)",
    # The pair fails on its first condition though none passes its second.
    "MATCH (a:P), (b:Q) WHERE a.v - b.n > 0 AND a.i - b.n > 100000 RETURN count(*)",
]


@pytest.mark.parametrize("row_only", [False, True], ids=["default", "row-only"])
def test_cross_product_filters_match_brute_force(tmp_path, row_only):
    graphs = [make_graph(40, 60), make_graph(5, 9000)]
    job = {"graphs": graphs, "queries": queries(), "extra": EXTRA}
    got = run_job(SCRIPT, job, tmp_path, row_only)
    for nodes, answers in zip(graphs, got):
        want = oracle(nodes)
        for text, a, w in zip(queries(), answers, want):
            assert a == w, text
        ps = [p for lab, p in nodes if lab == "P"]
        qs = [q for lab, q in nodes if lab == "Q"]
        ws = [j % 9 for j in range(len(ps))]
        assert answers[len(want)] == [[sum(1 for w in ws for b in qs if w < b["n"])]]
        assert "error" in answers[len(want) + 1]
        assert answers[len(want) + 2] == answers[len(want) + 1]


# Filters over an UNWIND, decided on each element before its row is made:
# (query, answer worked out by hand or by brute force).
ITEMS = [1, None, "a", 2.5, [1], 3]
UNWIND_CASES = [
    ("UNWIND range(1, 40) AS x UNWIND range(1, 40) AS y WITH x, y WHERE x < y "
     "RETURN count(*), sum(x * 100 + y)",
     [[sum(1 for x in range(1, 41) for y in range(1, 41) if x < y),
       sum(x * 100 + y for x in range(1, 41) for y in range(1, 41) if x < y)]]),
    # Nulls, strings and lists compare to nothing; the last element passes.
    ("UNWIND $items AS x UNWIND [1, 2, null, 3] AS y WITH x, y WHERE x < y RETURN x, y",
     [[x, y] for x in ITEMS for y in [1, 2, None, 3]
      if is_number(x) and y is not None and x < y]),
    # The last element fails, and a second filter on the element alone.
    ("UNWIND [1, 2, 3] AS x WITH x WHERE x <> 3 AND x > 1 RETURN x", [[2]]),
    ("UNWIND [1, 2, 3] AS x WITH x WHERE x = 3 RETURN x", [[3]]),
    ("WITH 3 AS v UNWIND v AS x WITH x WHERE x > 2 RETURN x", [[3]]),
    ("WITH 3 AS v UNWIND v AS x WITH x WHERE x > 3 RETURN x", []),
]

UNWIND_SCRIPT = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
db = quilfen.Quilfen(sys.argv[2] + "/db")
print(json.dumps(answers(db, [[q, {"items": job["items"]}] for q in job["queries"]])))
"""


@pytest.mark.parametrize("row_only", [False, True], ids=["default", "row-only"])
def test_unwind_filters_match_brute_force(tmp_path, row_only):
    queries = [q for q, _ in UNWIND_CASES] + [
        "UNWIND [1, 'a'] AS x WITH x WHERE x - 1 > 0 RETURN x"]
    got = run_job(UNWIND_SCRIPT, {"queries": queries, "items": ITEMS}, tmp_path, row_only)
    for (query, want), answer in zip(UNWIND_CASES, got):
        assert answer == want, query
    assert "error" in got[-1]
