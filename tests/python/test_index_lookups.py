"""Property-index plans answer exactly what the same filter answers without
them: equality and index seeks, map patterns, ranges at each bound, two
bounds, correlated seeks, and the uniqueness constraint, over the numbers
whose index encodings do not order them by value alone (-0.0 and 0, and
integers beyond 2^53 and 2^63 next to doubles). Python's own comparison of
ints and floats, which is exact, is the oracle; the same query over an
unlabelled scan (no index) must agree with it too. Every query runs on both
pipelines."""
import json
import operator
import os
import threading

import pytest

import quilfen
from query_helpers import q

# One node per value. Pairs that look alike: -0.0 / 0.0 / 0, 2 / 2.0,
# 2^53 / 2^53 + 1 / 2^53 as a double (2^53 + 1 rounds to 2^53), 2^63 - 1 /
# 2^63 as a double / 2^63 / 2^63 + 1 (all with the double 2^63), 10^19 /
# 10^19 + 1 / 1e19 (one double), and the ends of both integer ranges.
NUMBERS = [-0.0, 0.0, 0, -1, 1.5, 2, 2.0,
           2**53, 2**53 + 1, float(2**53),
           2**63 - 2, 2**63 - 1, float(2**63), 2**63, 2**63 + 1,
           10**19, 10**19 + 1, 1e19, 2**64 - 1,
           -2**63, -2**63 + 1, -float(2**63)]
VALUES = NUMBERS + ["0", True]
OPS = {"=": operator.eq, "<": operator.lt, "<=": operator.le, ">": operator.gt,
       ">=": operator.ge}


def is_number(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool)


def holds(v, op, b):
    """The filter `v op b` for a numeric b."""
    return is_number(v) and OPS[op](v, b)


def same(x, y):
    """`=` between two stored values."""
    if is_number(x) and is_number(y):
        return x == y
    return type(x) is type(y) and x == y


def expect(pred):
    return sorted(i for i, v in enumerate(VALUES) if pred(v))


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    db = quilfen.Quilfen(str(tmp_path_factory.mktemp("index_lookups")))
    # Each value node has one relationship in and one out, so hops can
    # follow it (the shapes the column pipeline and the path counts take);
    # the other ends have no v.
    db.query("UNWIND range(0, size($vs) - 1) AS i "
             "CREATE (:T)-[:R]->(:N {i: i, v: $vs[i]})-[:R]->(:S)", json.dumps({"vs": VALUES}))
    return db


def on_pipeline(row_only, work):
    """work() on a thread of its own, on the row pipeline alone or on the
    engine's choice (the switch is read once per thread)."""
    out = {}

    def run():
        try:
            out["value"] = work()
        except BaseException as e:  # noqa: BLE001 - re-raised on the caller's thread
            out["error"] = e

    saved = os.environ.pop("QUILFEN_ROW_PIPELINE_ONLY", None)
    if row_only:
        os.environ["QUILFEN_ROW_PIPELINE_ONLY"] = "1"
    try:
        t = threading.Thread(target=run)
        t.start()
        t.join()
    finally:
        os.environ.pop("QUILFEN_ROW_PIPELINE_ONLY", None)
        if saved is not None:
            os.environ["QUILFEN_ROW_PIPELINE_ONLY"] = saved
    if "error" in out:
        raise out["error"]
    return out["value"]


def ids(db, text, params):
    return sorted(r["values"][0] for r in q(db, text, params)["records"])


# (indexed query, the same filter without the label, its plan operator);
# $b, $lo and $hi are numbers of NUMBERS.
SHAPES = [
    [(f"MATCH (n:N) WHERE n.v {op} $b RETURN n.i",
      f"MATCH (n) WHERE n.v {op} $b RETURN n.i",
      "NodeIndexScan" if op == "=" else "NodeRangeScan",
      lambda v, b, op=op: holds(v, op, b)),
     (f"MATCH (n:N)-->(m) WHERE n.v {op} $b RETURN n.i, count(m)",
      f"MATCH (n)-->(m) WHERE n.v {op} $b RETURN n.i, count(m)",
      "NodeIndexScan" if op == "=" else "NodeRangeScan",
      lambda v, b, op=op: holds(v, op, b))]
    for op in OPS]
SHAPES = [s for pair in SHAPES for s in pair] + [
    ("MATCH (n:N {v: $b}) RETURN n.i", "MATCH (n {v: $b}) RETURN n.i", "NodeIndexScan",
     lambda v, b: holds(v, "=", b)),
    ("MATCH (n:N) WHERE $b <= n.v RETURN n.i", "MATCH (n) WHERE $b <= n.v RETURN n.i",
     "NodeRangeScan", lambda v, b: holds(v, ">=", b)),
]
TWO_BOUNDS = [(lo_op, hi_op) for lo_op in (">", ">=") for hi_op in ("<", "<=")]
PAIRS = [(-0.0, 0), (0, 0.0), (-1, -0.0), (2**53, float(2**53)), (float(2**53), 2**53 + 1),
         (2**63 - 1, 2**63), (float(2**63), 2**63 + 1), (2**63 - 2, 1e19), (10**19, 10**19 + 1),
         (-float(2**63), -2**63 + 1)]


@pytest.mark.parametrize("row_only", [False, True], ids=["engine", "row"])
def test_indexed_and_unindexed_filters_agree(db, row_only):
    def work():
        failures = []
        for indexed, plain, operator_name, pred in SHAPES:
            assert operator_name in db.explain(indexed)
            assert "NodeIndexScan" not in db.explain(plain)
            assert "NodeRangeScan" not in db.explain(plain)
            for b in NUMBERS:
                want = expect(lambda v: pred(v, b))
                got = (ids(db, indexed, {"b": b}), ids(db, plain, {"b": b}))
                if got != (want, want):
                    failures.append((indexed, b, got, want))
        for lo_op, hi_op in TWO_BOUNDS:
            indexed = f"MATCH (n:N) WHERE n.v {lo_op} $lo AND n.v {hi_op} $hi RETURN n.i"
            plain = f"MATCH (n) WHERE n.v {lo_op} $lo AND n.v {hi_op} $hi RETURN n.i"
            assert "NodeRangeScan" in db.explain(indexed)
            for lo, hi in PAIRS:
                want = expect(lambda v: holds(v, lo_op, lo) and holds(v, hi_op, hi))
                got = (ids(db, indexed, {"lo": lo, "hi": hi}), ids(db, plain, {"lo": lo, "hi": hi}))
                if got != (want, want):
                    failures.append((indexed, (lo, hi), got, want))
        return failures

    assert on_pipeline(row_only, work) == []


@pytest.mark.parametrize("row_only", [False, True], ids=["engine", "row"])
def test_correlated_seek_pairs_every_equal_value(db, row_only):
    indexed = "MATCH (a:N), (b:N) WHERE b.v = a.v RETURN a.i, b.i"
    plain = "MATCH (a), (b) WHERE b.v = a.v RETURN a.i, b.i"

    def work():
        assert "CorrelatedIndexSeek" in db.explain(indexed)
        assert "CorrelatedIndexSeek" not in db.explain(plain)
        return [sorted(r["values"] for r in q(db, text, {})["records"]) for text in (indexed, plain)]

    want = sorted([i, j] for i, x in enumerate(VALUES) for j, y in enumerate(VALUES) if same(x, y))
    assert on_pipeline(row_only, work) == [want, want]


def literal(x):
    """x as a query literal; None for integers beyond the signed range."""
    if isinstance(x, float):
        return repr(x)
    return str(x) if -2**63 <= x < 2**63 else None


@pytest.mark.parametrize("row_only", [False, True], ids=["engine", "row"])
def test_path_count_filters_agree(db, row_only):
    """A counted chain with a literal comparison on its middle node (a path
    count, or on the row pipeline an index scan under two hops)."""
    def work():
        failures = []
        for op in OPS:
            for b in NUMBERS:
                if literal(b) is None:
                    continue
                text = (f"MATCH (t:T)-[:R]->(n:N)-[:R]->(m) WHERE n.v {op} {literal(b)} "
                        "RETURN count(*) AS c")
                assert row_only or "PathCount" in db.explain(text)
                got = q(db, text)["records"][0]["values"][0]
                if got != len(expect(lambda v: holds(v, op, b))):
                    failures.append((text, got))
        return failures

    assert on_pipeline(row_only, work) == []


# Two values of one property under a unique constraint: a conflict exactly
# when they are `=`.
UNIQUE_PAIRS = [(0, -0.0), (-0.0, 0.0), (0.0, 0), (2, 2.0), (2**53 + 1, float(2**53)),
                (2**53, float(2**53)), (2**63 - 1, float(2**63)), (2**63, float(2**63)),
                (2**63 + 1, 2**63), (10**19 + 1, 1e19), (10**19, 1e19), (-2**63, -float(2**63)),
                (1.5, 1.5)]
ENTITIES = {
    "node": ("CREATE CONSTRAINT ON (n:{name}) ASSERT n.u IS UNIQUE", "CREATE (:{name} {{u: $u}})"),
    "relationship": ("CREATE CONSTRAINT ON ()-[r:{name}]-() ASSERT r.u IS UNIQUE",
                     "CREATE ()-[:{name} {{u: $u}}]->()"),
}


@pytest.mark.parametrize("entity", list(ENTITIES))
def test_unique_constraint_compares_values_as_equal(tmp_path, entity):
    db = quilfen.Quilfen(str(tmp_path / "db"))
    constraint, create = ENTITIES[entity]

    def conflict(text, params=None):
        try:
            db.query(text, json.dumps(params) if params is not None else None)
            return False
        except RuntimeError as e:
            assert "unique constraint violation" in str(e)
            return True

    got, want = [], []
    for k, (first, second) in enumerate(UNIQUE_PAIRS):
        want.append((first, second, first == second, first == second))
        # Declared first, then the second value written.
        db.query(constraint.format(name=f"A{k}"))
        db.query(create.format(name=f"A{k}"), json.dumps({"u": first}))
        written = conflict(create.format(name=f"A{k}"), {"u": second})
        # Both values stored, then declared.
        for u in (first, second):
            db.query(create.format(name=f"B{k}"), json.dumps({"u": u}))
        declared = conflict(constraint.format(name=f"B{k}"))
        got.append((first, second, written, declared))
    assert got == want
