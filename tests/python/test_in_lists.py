"""x IN list answers as the scan of the list with = always did, whether it is
answered from the statement's hash set of a long list, by a seek of the
list's ids or by index lookups of its values.

The oracle is the same membership written without IN:
reduce(acc = false, e IN list | acc OR x = e), which is true when some
element equals x, else null when some comparison was null, else false, and
which no rewrite touches. Lists are long enough (at least 16 elements) for
the hash set, and each query reads the list on many rows, so the set is
built and used. Both read pipelines run every case.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import quilfen

# Values that = treats in every way it can: integers against doubles (1 and
# 1.0, 0 and -0.0, 2^53 + 1 against the double 2^53), other kinds, nested
# lists and maps, null.
VALUES = [1, 1.0, 2, 0, -0.0, -3, -3.0, 2.5, 9007199254740993, 9007199254740992.0,
          "1", "a", "", True, False, None, [1, 2], [1.0, 2.0], [1, None], {"a": 1}, {"a": 1.0}]

FILLER = list(range(100, 116))  # makes every list long enough for the set
LISTS = {
    "ints": [1, 2, -3, 9007199254740993] + FILLER,
    "doubles with repeats": [1.0, 1.0, 2.5, -3.0, 2.5] + FILLER,
    "signed zero and 2^53": [-0.0, 9007199254740992.0] + FILLER,
    "with null": [None, "a", 2] + FILLER,
    "mixed kinds": ["1", True, [1, 2], {"a": 1}, ""] + FILLER,
    "nested with null": [[1, None], 2.5, False] + FILLER,
    "only filler": FILLER,
}

CHILD = textwrap.dedent("""
    import json, sys
    import quilfen
    db = quilfen.Quilfen(sys.argv[1])
    values = json.loads(sys.argv[2])
    lists = json.loads(sys.argv[3])
    for i, v in enumerate(values):
        db.query("CREATE (:P {i: $i, k: $k})", json.dumps({"i": i, "k": v}))
    db.query("CREATE (:P {i: -1})")  # no k: the property reads null
    out = {}
    for name, l in lists.items():
        p = json.dumps({"xs": values, "l": l})
        rows = lambda q: json.loads(db.query(q, p))["records"]
        out[name] = {
            "eval": rows("UNWIND $xs AS x RETURN x IN $l, reduce(acc = false, e IN $l | acc OR x = e)"),
            "prop": [rows("MATCH (n:P) WHERE n.k IN $l RETURN n.i ORDER BY n.i"),
                     rows("MATCH (n:P) WHERE reduce(acc = false, e IN $l | acc OR n.k = e) "
                          "RETURN n.i ORDER BY n.i")],
            "id": [rows("MATCH (n:P) WHERE id(n) IN $l RETURN id(n) ORDER BY id(n)"),
                   rows("MATCH (n:P) WHERE reduce(acc = false, e IN $l | acc OR id(n) = e) "
                        "RETURN id(n) ORDER BY id(n)")],
            "plans": [db.explain("MATCH (n:P) WHERE n.k IN $l RETURN n.i"),
                      db.explain("MATCH (n:P) WHERE id(n) IN $l RETURN n.i")],
        }
    print(json.dumps(out))
""")


def run_child(child, args, row_only):
    """The child's printed JSON, run on the pipelines the engine chooses or
    on the row pipeline alone."""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(quilfen.__file__)))
    env.pop("QUILFEN_ROW_PIPELINE_ONLY", None)
    if row_only:
        env["QUILFEN_ROW_PIPELINE_ONLY"] = "1"
    ran = subprocess.run([sys.executable, "-c", child, *args], env=env, capture_output=True,
                         text=True, timeout=300)
    assert ran.returncode == 0, ran.stderr[-2000:]
    return json.loads(ran.stdout)


@pytest.mark.parametrize("row_only", [False, True], ids=["default", "row-pipeline"])
def test_in_answers_as_the_scan_of_the_list(tmp_path, row_only):
    got = run_child(CHILD, [str(tmp_path / "db"), json.dumps(VALUES), json.dumps(LISTS)],
                    row_only)
    for name, r in got.items():
        for row, x in zip(r["eval"], VALUES):
            answer, oracle = row["values"]
            assert answer == oracle, (name, x, answer, oracle)
        assert r["prop"][0] == r["prop"][1], name
        assert r["id"][0] == r["id"][1], name
        # The lists are seeks, not filters over every node.
        assert "NodeIndexScan n:P.k IN $l" in r["plans"][0], r["plans"][0]
        assert "NodeByIdSeek n:P id IN $l" in r["plans"][1], r["plans"][1]
    # The table reaches every answer: true, false and null.
    answers = {json.dumps(row["values"][0]) for r in got.values() for row in r["eval"]}
    assert answers == {"true", "false", "null"}


# Lists made by calls of constants: computed once, then sought like a
# parameter's list (a call that fails still fails the statement).
CALLED_LISTS = ["range(-3, 20)", "range(2, -3, -1)", "split('a,1,,b', ',')",
                "reverse([1, 2.5, null, 'a'])", "tail([0, 1.0, -0.0])",
                "coalesce(null, [[1, 2], 2])", "keys({a: 1, b: 2})"]

CALLED_CHILD = textwrap.dedent("""
    import json, sys
    import quilfen
    db = quilfen.Quilfen(sys.argv[1])
    values, lists = json.loads(sys.argv[2]), json.loads(sys.argv[3])
    db.query("CREATE INDEX FOR (n:P) ON (n.k)")
    for i, v in enumerate(values):
        db.query("CREATE (:P {i: $i, k: $k})", json.dumps({"i": i, "k": v}))
    def rows(q):
        try:
            return json.loads(db.query(q))["records"]
        except RuntimeError as e:
            return "error"
    out = {}
    for l in lists:
        out[l] = [rows(f"MATCH (n:P) WHERE n.k IN {l} RETURN n.i ORDER BY n.i"),
                  rows(f"MATCH (n:P) WHERE reduce(acc = false, e IN {l} | acc OR n.k = e) "
                       "RETURN n.i ORDER BY n.i"),
                  rows(f"MATCH (n:P) WHERE id(n) IN {l} RETURN id(n) ORDER BY id(n)"),
                  rows(f"MATCH (n:P) WHERE reduce(acc = false, e IN {l} | acc OR id(n) = e) "
                       "RETURN id(n) ORDER BY id(n)"),
                  db.explain(f"MATCH (n:P) WHERE n.k IN {l} RETURN n.i")]
    out["failing"] = rows("MATCH (n:P) WHERE n.k IN range(1, 'x') RETURN n.i")
    print(json.dumps(out))
""")


@pytest.mark.parametrize("row_only", [False, True], ids=["default", "row-pipeline"])
def test_in_a_list_made_by_a_call_answers_as_the_scan(tmp_path, row_only):
    got = run_child(CALLED_CHILD,
                    [str(tmp_path / "db"), json.dumps(VALUES), json.dumps(CALLED_LISTS)], row_only)
    assert got.pop("failing") == "error"
    for l, (by_in, by_scan, ids_in, ids_scan, plan) in got.items():
        assert by_in == by_scan, l
        assert ids_in == ids_scan, l
        assert "NodeIndexScan n:P.k IN" in plan, (l, plan)
    assert any(r for r, *_ in got.values()), "some list finds nodes"


ENTITY_CHILD = textwrap.dedent("""
    import json, sys
    import quilfen
    db = quilfen.Quilfen(sys.argv[1])
    db.query("UNWIND range(0, 59) AS i CREATE (:P {i: i, k: i % 3})")
    db.query("MATCH (a:P), (b:P) WHERE b.i = (a.i * 7 + 1) % 60 CREATE (a)-[:R {w: a.i % 4}]->(b)")
    lists = {
        "nodes": "collect(a)",
        "nodes, repeats, null, a plain map": "collect(a) + collect(a) + [null, {i: 3, k: 0}]",
        "relationships": "collect(r)",
    }
    out = {}
    for name, made in lists.items():
        head = f"MATCH (a:P)-[r:R]->() WHERE a.k = 1 WITH {made} AS l "
        rows = lambda q: json.loads(db.query(head + q))["records"]
        out[name] = [
            rows("MATCH (x:P)-[s:R]->(y) RETURN x.i, s.w, x IN l, s IN l, y IN l ORDER BY x.i"),
            rows("MATCH (x:P)-[s:R]->(y) RETURN x.i, s.w, "
                 "reduce(acc = false, e IN l | acc OR x = e), "
                 "reduce(acc = false, e IN l | acc OR s = e), "
                 "reduce(acc = false, e IN l | acc OR y = e) ORDER BY x.i"),
        ]
    print(json.dumps(out))
""")


@pytest.mark.parametrize("row_only", [False, True], ids=["default", "row-pipeline"])
def test_in_a_list_of_nodes_answers_as_the_scan(tmp_path, row_only):
    got = run_child(ENTITY_CHILD, [str(tmp_path / "db")], row_only)
    for name, (by_in, by_scan) in got.items():
        assert by_in == by_scan, name
        assert any(True in row["values"][2:] for row in by_in), name
