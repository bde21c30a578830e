"""Joins on an equality between their sides answer as pairing every row with
every row and testing the WHERE would, whether a correlated seek or a join
keyed by the compared values answers them, and neither plan pairs every row
with every row.

The oracle is Python: = as the query language defines it (null compares to
nothing, booleans only to booleans, integers and doubles exactly, lists
element by element) over the same graph and list. The stored values and the
list mix kinds and hold nulls. Both read pipelines run every case.
"""
import json
from collections import Counter

import pytest

from pipelines import run_script

# Node i of label P has k = STORED[i % len(STORED)] (none for None),
# j = i % 5 and one relationship R to node (3 * i + 1) % N.
STORED = [0, 1, 1.0, 2, 2.5, -3, -0.0, "1", "a", True, False, None, [1, 2], [1.0, 2.0],
          9007199254740993, 9007199254740992.0, 7, 8, 9, 10]
N = 60
KS = [0, 1, 1.0, 2.5, -3, 0.0, "1", "a", True, None, [1, 2], [1, None], 9007199254740993,
      9007199254740992.0, 7, 7, 100, "", {"a": 1}]

QUERIES = {
    "range on the property": "UNWIND $ks AS x MATCH (n:P) WHERE n.k = x AND n.k >= 0 RETURN x, n.i",
    "range on another property": "UNWIND $ks AS x MATCH (n:P) WHERE n.k = x AND n.j > 2 RETURN x, n.i",
    "reversed": "UNWIND $ks AS x MATCH (n:P) WHERE x = n.k AND n.k >= 0 RETURN x, n.i",
    "with": "UNWIND $ks AS x WITH x MATCH (n:P) WHERE n.k = x AND n.k >= 0 RETURN x, n.i",
    "pattern": "UNWIND $ks AS x MATCH (n:P)-[:R]->(m) WHERE n.k = x AND n.k >= 0 RETURN x, n.i, m.i",
    "far end": "UNWIND $ks AS x MATCH (n:P)-[:R]->(m) WHERE m.k = x RETURN x, n.i, m.i",
    "unlabelled": "UNWIND $ks AS x MATCH (n) WHERE n.k = x RETURN x, n.i",
    "two scans": "MATCH (a:P), (b:P) WHERE a.k = b.j AND a.k >= 1 RETURN a.i, b.i",
    "id": "UNWIND $ks AS x MATCH (n:P) WHERE id(n) = x AND n.k >= 0 RETURN x, n.i",
}
SEEKS = {"range on the property", "range on another property", "reversed", "with", "pattern"}

CHILD = """
import json, sys
import quilfen
db = quilfen.Quilfen(sys.argv[1])
stored, n, ks, queries = (json.loads(a) for a in sys.argv[2:6])
for i in range(n):
    db.query("CREATE (:P {i: $i, j: $j, k: $k})",
             json.dumps({"i": i, "j": i % 5, "k": stored[i % len(stored)]}))
db.query("MATCH (a:P), (b:P) WHERE b.i = (3 * a.i + 1) % $n CREATE (a)-[:R]->(b)",
         json.dumps({"n": n}))
p = json.dumps({"ks": ks})
out = {name: {"rows": json.loads(db.query(q, p))["records"], "plan": db.explain(q)}
       for name, q in queries.items()}
print(json.dumps(out))
"""


def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def eq(a, b):
    """a = b: True, False or None (null)."""
    if a is None or b is None:
        return None
    if is_num(a) and is_num(b):
        return a == b
    if isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            return False
        out = True
        for x, y in zip(a, b):
            e = eq(x, y)
            if e is False:
                return False
            if e is None:
                out = None
        return out
    return type(a) is type(b) and a == b


def at_least(v, bound):
    return is_num(v) and v >= bound


def oracle():
    nodes = [{"i": i, "j": i % 5, "k": STORED[i % len(STORED)]} for i in range(N)]
    to = {i: (3 * i + 1) % N for i in range(N)}
    seek = lambda extra: [[x, n["i"]] for x in KS for n in nodes
                          if eq(n["k"], x) is True and extra(n)]
    return {
        "range on the property": seek(lambda n: at_least(n["k"], 0)),
        "range on another property": seek(lambda n: n["j"] > 2),
        "reversed": seek(lambda n: at_least(n["k"], 0)),
        "with": seek(lambda n: at_least(n["k"], 0)),
        "pattern": [[x, n["i"], to[n["i"]]] for x, i in seek(lambda n: at_least(n["k"], 0))
                    for n in [nodes[i]]],
        "far end": [[x, n["i"], to[n["i"]]] for x in KS for n in nodes
                    if eq(nodes[to[n["i"]]]["k"], x) is True],
        "unlabelled": seek(lambda n: True),
        "two scans": [[a["i"], b["i"]] for a in nodes for b in nodes
                      if eq(a["k"], b["j"]) is True and at_least(a["k"], 1)],
        # The nodes are the first of the database: node i has id i.
        "id": [[x, n["i"]] for x in KS for n in nodes
               if eq(n["i"], x) is True and at_least(n["k"], 0)],
    }


def multiset(rows):
    return Counter(json.dumps(r) for r in rows)


@pytest.mark.parametrize("row_only", [False, True], ids=["default", "row-pipeline"])
def test_joins_on_equalities_answer_as_the_filter_over_every_pair(tmp_path, row_only):
    got = json.loads(run_script(CHILD, [str(tmp_path / "db"), json.dumps(STORED), json.dumps(N),
                                        json.dumps(KS), json.dumps(QUERIES)], row_only, 300))
    expected = oracle()
    for name, result in got.items():
        rows = [r["values"] for r in result["rows"]]
        assert multiset(rows) == multiset(expected[name]), name
        plan = result["plan"]
        # No join pairs every row with every row.
        assert all(line.strip() != "HashJoin" for line in plan.splitlines()), (name, plan)
        if name in SEEKS:
            assert "CorrelatedIndexSeek n:P.k = x" in plan, (name, plan)
    # The list reaches answers of several kinds.
    assert any(eq(r[0], 1) for r in expected["unlabelled"])
    assert any(isinstance(r[0], list) for r in expected["unlabelled"])
