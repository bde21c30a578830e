"""A condition reading one, two or more properties of one node answers as
brute force, and fails as the row pipeline fails, whether the column
pipeline decides it once per combination of the properties' values (few
distinct values) or once per node (many). A range over a string property
(node properties are indexed) answers as the same condition unindexed.

Values mix kinds and miss on some nodes, so = and < meet nulls and
incomparable pairs; a division by zero or of mixed kinds raises, and the
error must be the one the row pipeline meets first.
"""
import json
import random

from clause_chains import compare, values_equal
from pipelines import run_job

SCRIPT = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
db = quilfen.Quilfen(sys.argv[2] + "/db")
ids = db.add_nodes([("P", json.dumps(p)) for p in job["nodes"]])
db.add_edges([(ids[s], ids[d], "R", "{}") for s, d in job["rels"]])
db.materialize_property_columns()
print(json.dumps(answers(db, job["queries"])))
"""

FEW = [0, 1, 2, 2.0, "a", None]


def make_graph():
    rng = random.Random(9)
    nodes = []
    for i in range(300):
        p = {"i": i, "u": f"u{i}"}  # u: one value per node
        for key in ("x", "y"):
            v = rng.choice(FEW)
            if v is not None:
                p[key] = v
        nodes.append(p)
    rels = [[rng.randrange(300), rng.randrange(300)] for _ in range(900)]
    return nodes, rels


# Three-valued logic: True, False or None (null).
def gt(v, c):
    return compare(">", v, c)


eq = values_equal


def or3(x, y):
    return True if True in (x, y) else None if None in (x, y) else False


def and3(x, y):
    return False if False in (x, y) else None if None in (x, y) else True


def xor3(x, y):
    return None if None in (x, y) else x != y


CASES = [
    ("a.x > 1 OR a.y = 'a'", lambda a: or3(gt(a.get("x"), 1), eq(a.get("y"), "a"))),
    ("a.x > 1 XOR a.y = 'a'", lambda a: xor3(gt(a.get("x"), 1), eq(a.get("y"), "a"))),
    ("a.x = a.y", lambda a: eq(a.get("x"), a.get("y"))),
    ("a.x > 1 OR a.u = 'u7'", lambda a: or3(gt(a.get("x"), 1), a["u"] == "u7")),
    ("(a.x > 0 AND a.y > 0) OR a.u STARTS WITH 'u1'",
     lambda a: or3(and3(gt(a.get("x"), 0), gt(a.get("y"), 0)), a["u"].startswith("u1"))),
    # One property, one value per node.
    ("a.u STARTS WITH 'u1'", lambda a: a["u"].startswith("u1")),
    ("a.i % 7 = 0", lambda a: a["i"] % 7 == 0),
    ("size(a.u) > 3 AND NOT a.u ENDS WITH '9'", lambda a: len(a["u"]) > 3 and a["u"][-1] != "9"),
    ("a.u > 'u5'", lambda a: compare(">", a["u"], "u5")),
    ("a.u >= 'u1' AND a.u < 'u2'", lambda a: "u1" <= a["u"] < "u2"),
    ("a.x >= 'a'", lambda a: compare(">=", a.get("x"), "a")),
    ("a.y <= 1", lambda a: compare("<=", a.get("y"), 1)),
]


# Comparisons of two nodes of a hop: few values on each side (decided once
# per pair of values) and one value per node (compared row by row).
PAIR_CASES = [
    ("a.x = b.x", lambda a, b: eq(a.get("x"), b.get("x"))),
    ("a.x < b.y", lambda a, b: compare("<", a.get("x"), b.get("y"))),
    ("b.x >= a.x", lambda a, b: compare(">=", b.get("x"), a.get("x"))),
    ("a.x <> b.y", lambda a, b: None if eq(a.get("x"), b.get("y")) is None
     else not eq(a.get("x"), b.get("y"))),
    ("a.u > b.u", lambda a, b: compare(">", a["u"], b["u"])),
    ("a.i < b.i", lambda a, b: a["i"] < b["i"]),
    # Conditions over both nodes, decided once per pair of values or per row.
    ("a.i + b.i > 300", lambda a, b: a["i"] + b["i"] > 300),
    ("abs(a.i - b.i) < 50 AND a.u <> b.u",
     lambda a, b: abs(a["i"] - b["i"]) < 50 and a["u"] != b["u"]),
    ("a.u + b.u STARTS WITH 'u1u2'", lambda a, b: (a["u"] + b["u"]).startswith("u1u2")),
    ("a.x = 0 OR b.y = 'a'", lambda a, b: or3(eq(a.get("x"), 0), eq(b.get("y"), "a"))),
    ("coalesce(a.x, 5) > coalesce(b.y, 5)",
     lambda a, b: compare(">", a.get("x", 5), b.get("y", 5))),
]


def test_comparisons_across_a_hop_on_both_pipelines(tmp_path):
    nodes, rels = make_graph()
    queries = [f"MATCH (b:P)-[:R]->(a:P) WHERE {cond} RETURN count(*)" for cond, _ in PAIR_CASES]
    # Fails on the first row whose nodes' i differ by 150: the same row on
    # both pipelines.
    queries.append("MATCH (b:P)-[:R]->(a:P) WHERE a.i / (a.i - b.i - 150) > 0 RETURN count(*)")
    errors = []
    for name, row_only in (("default", False), ("row-only", True)):
        (tmp_path / name).mkdir()
        got = run_job(SCRIPT, {"nodes": nodes, "rels": rels, "queries": queries},
                      tmp_path / name, row_only)
        for (cond, test), have in zip(PAIR_CASES, got):
            want = sum(1 for s, d in rels if test(nodes[d], nodes[s]) is True)
            assert have == [[want]], f"{name}: {cond}: {have} want {want}"
        errors.append(got[-1])
    assert isinstance(errors[0], dict) and "error" in errors[0], errors[0]
    assert errors[0] == errors[1]


def run_cases(tmp_path, row_only):
    """Checks every case against brute force; the failing query's error."""
    nodes, rels = make_graph()
    queries = []
    for cond, _ in CASES:
        queries.append(f"MATCH (a:P) WHERE {cond} RETURN count(a)")
        queries.append(f"MATCH (b:P)-[:R]->(a:P) WHERE {cond} RETURN count(*)")
        queries.append(f"MATCH (a:P) WHERE {cond} RETURN a.i ORDER BY a.i")
    # Fail on the first node whose x and y do not divide, and on node 150.
    failing = ["MATCH (a:P) WHERE a.x / a.y > 0 RETURN count(a)",
               "MATCH (a:P) WHERE a.i / (a.i - 150) > 0 RETURN count(a)"]
    got = run_job(SCRIPT, {"nodes": nodes, "rels": rels, "queries": queries + failing},
                  tmp_path, row_only)
    wrong = []
    by_id = {a["i"]: a for a in nodes}
    for k, (cond, test) in enumerate(CASES):
        one, hop, rows = got[3 * k:3 * k + 3]
        kept = sorted(i for i, a in by_id.items() if test(a) is True)
        if one != [[len(kept)]]:
            wrong.append(f"{cond}: count {one} want {len(kept)}")
        if rows != [[i] for i in kept]:
            wrong.append(f"{cond}: rows differ")
        want_hop = sum(1 for s, d in rels if test(nodes[d]) is True)
        if hop != [[want_hop]]:
            wrong.append(f"{cond}: hop count {hop} want {want_hop}")
    assert not wrong, "\n".join(wrong)
    errors = got[len(queries):]
    assert all(isinstance(e, dict) and "error" in e for e in errors), errors
    return errors


def test_two_key_conditions_on_both_pipelines(tmp_path):
    errors = []
    for name, row_only in (("default", False), ("row-only", True)):
        (tmp_path / name).mkdir()
        errors.append(run_cases(tmp_path / name, row_only))
    assert errors[0] == errors[1]
