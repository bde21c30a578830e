"""An equality between two parts of a MATCH, or between a part and a value
of an earlier WITH, joins the rows whose values are equal by hashing them;
the other conditions are decided per pair. The answers are compared, on
both read pipelines, with brute force over every pair, where two values are
equal exactly when the engine's own `=` says so (asked once per pair of
distinct values): null never joins, 1 joins 1.0, lists join element by
element (a list holding null joins nothing), strings and numbers never
meet. Several rows share each value, so keys repeat on both sides.

Index selection is checked the same way: the conditions on a scanned node
answer the same in any order, and an indexed equality written after an
unindexed condition still makes the plan seek."""
import itertools
import json
import random
from collections import Counter

import quilfen
from pipelines import run_script

# The join values: ints and the floats equal to them (zero of both signs, an
# int past a float's precision), other floats, strings, lists (equal across
# int and float, with null inside, nested, empty), a map, a boolean and null
# (a missing property).
POOL = [0, 1, 1.0, 2, 2.0, 2.5, -1, 3, -0.0, 0.0, 9007199254740993, 9007199254740992.0, "1", "a",
        "", [1, 2], [1.0, 2], [1, None], [[1]], [[1.0]], [], True, {"m": 1}, None]
N_Q, N_R = 600, 520  # past the sizes where a per-row seek is kept

CHILD = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
db = quilfen.Quilfen(sys.argv[2])
for q, p in job["setup"]:
    db.query(q, json.dumps(p))
out = {"answers": answers(db, job["queries"]),
       "plans": [db.explain(q) for q in job["explained"]]}
print(json.dumps(out))
"""


def rows_of(rng, label, n):
    out = []
    for v in range(n):
        row = {"v": v, "k": rng.choice(POOL), "n": rng.choice([0, 1, 1.0, 2, 2.5, 3.0, 4, None])}
        out.append(row)
    return out


def equality_table(tmp_path):
    db = quilfen.Quilfen(str(tmp_path / "eq"))
    table = {}
    for i, j in itertools.product(range(len(POOL)), repeat=2):
        res = json.loads(db.query("RETURN $a = $b AS e", json.dumps({"a": POOL[i], "b": POOL[j]})))
        table[i, j] = res["records"][0]["values"][0] is True
    return table


def index_of(v):
    for i, p in enumerate(POOL):
        if type(p) is type(v) and p == v:
            return i
    raise AssertionError(v)


def setup_queries(q_rows, r_rows):
    setup = []
    for label, rows in (("Q", q_rows), ("R", r_rows)):
        for r in rows:
            setup.append([f"CREATE (x:{label} {{v: $v, k: $k, n: $n}})", r])
    return setup


def expected(q_rows, r_rows, eq):
    def equal(a, b):
        if a is None or b is None:
            return False
        return eq[index_of(a), index_of(b)]

    def num_equal(a, b):
        return a is not None and b is not None and a == b

    want = []
    # a.k = b.k AND a.v < b.v
    want.append([[a["v"], b["v"]] for a in q_rows for b in q_rows
                 if equal(a["k"], b["k"]) and a["v"] < b["v"]])
    # b.k = a.k across labels of different sizes (the smaller side builds)
    want.append([[a["v"], b["v"]] for a in q_rows for b in r_rows if equal(b["k"], a["k"])])
    # a.n = b.n + 1: an expression on one side, ints against floats
    want.append([[a["v"], b["v"]] for a in q_rows for b in q_rows
                 if b["n"] is not None and num_equal(a["n"], b["n"] + 1)])
    # across a WITH
    want.append([[a["v"], b["v"]] for a in q_rows for b in r_rows if equal(b["k"], a["k"])])
    # two equalities, one of them between expressions of both sides' values
    want.append([[a["v"], b["v"]] for a in q_rows for b in r_rows
                 if equal(a["k"], b["k"]) and b["n"] is not None and a["n"] is not None
                 and a["n"] * 2 == b["n"] * 2])
    # a condition left to the joined row (it reads a whole node)
    want.append([[a["v"], b["v"]] for a in q_rows for b in q_rows
                 if equal(a["k"], b["k"]) and a["v"] != b["v"]])
    return want


QUERIES = [
    "MATCH (a:Q), (b:Q) WHERE a.k = b.k AND a.v < b.v RETURN a.v, b.v",
    "MATCH (a:Q), (b:R) WHERE b.k = a.k RETURN a.v, b.v",
    "MATCH (a:Q), (b:Q) WHERE a.n = b.n + 1 RETURN a.v, b.v",
    "MATCH (a:Q) WITH a.k AS g, a.v AS av MATCH (b:R) WHERE b.k = g RETURN av, b.v",
    "MATCH (a:Q), (b:R) WHERE a.k = b.k AND a.n * 2 = b.n * 2 RETURN a.v, b.v",
    "MATCH (a:Q), (b:Q) WHERE a.k = b.k AND a <> b RETURN a.v, b.v",
]


def canonical(rows):
    return Counter(json.dumps(r) for r in rows)


def both_pipelines(tmp_path, job):
    """The child's output for `job`, on the engine's choice, then on the row
    pipeline alone: (row_only, output) pairs."""
    (tmp_path / "job.json").write_text(json.dumps(job))
    for row_only in (False, True):
        folder = tmp_path / f"db-{row_only}"
        yield row_only, json.loads(run_script(CHILD, [str(tmp_path / "job.json"), str(folder)],
                                              row_only, timeout=600))


def test_value_joins_match_brute_force(tmp_path):
    eq = equality_table(tmp_path)
    rng = random.Random(95)
    q_rows, r_rows = rows_of(rng, "Q", N_Q), rows_of(rng, "R", N_R)
    want = expected(q_rows, r_rows, eq)
    job = {"setup": setup_queries(q_rows, r_rows), "queries": QUERIES, "explained": QUERIES}
    for row_only, out in both_pipelines(tmp_path, job):
        for q, got, rows in zip(QUERIES, out["answers"], want, strict=True):
            assert not isinstance(got, dict), (q, got)
            assert canonical(got) == canonical(rows), (row_only, q)
        # The equality keys the join (no per-row seek, no pair loop).
        for q, plan in zip(QUERIES, out["plans"], strict=True):
            assert "CorrelatedIndexSeek" not in plan, (q, plan)
            assert "HashJoin on " in plan, (q, plan)


# Conditions on one scanned node, in every order: the answers of each order
# are brute force's, and the plan seeks by the same condition whatever the
# order around it.
CONDITIONS = ["a.k IS NOT NULL", "a.v = 7", "a.v >= 3", "a.v < 30", "a.n = 1"]


def test_index_choice_weighs_every_condition(tmp_path):
    rng = random.Random(7)
    q_rows = rows_of(rng, "Q", N_Q)
    preds = {
        "a.k IS NOT NULL": lambda r: r["k"] is not None,
        "a.v = 7": lambda r: r["v"] == 7,
        "a.v >= 3": lambda r: r["v"] >= 3,
        "a.v < 30": lambda r: r["v"] < 30,
        "a.n = 1": lambda r: r["n"] is not None and r["n"] == 1,
    }
    queries, want = [], []
    for size in (2, 3):
        for conds in itertools.permutations(CONDITIONS, size):
            queries.append(f"MATCH (a:Q) WHERE {' AND '.join(conds)} RETURN a.v")
            want.append([[r["v"]] for r in q_rows if all(preds[c](r) for c in conds)])
    job = {"setup": setup_queries(q_rows, []), "queries": queries, "explained": queries}
    for row_only, out in both_pipelines(tmp_path, job):
        for q, got, rows, plan in zip(queries, out["answers"], want, out["plans"], strict=True):
            assert canonical(got) == canonical(rows), (row_only, q)
            # Every property is indexed: the first equality written seeks,
            # else the range on v, with both its bounds.
            equalities = [c for c in q.split("WHERE ")[1].split(" RETURN")[0].split(" AND ")
                          if c in ("a.v = 7", "a.n = 1")]
            if equalities:
                assert f"NodeIndexScan a:Q.{equalities[0][2:]}" in plan, (q, plan)
            elif "a.v >= 3" in q or "a.v < 30" in q:
                assert "NodeRangeScan" in plan and "LabelScan" not in plan, (q, plan)
                if "a.v >= 3" in q and "a.v < 30" in q:
                    assert ">=3 AND <30" in plan, (q, plan)


# Aggregations straight over a join keyed by values: the joined rows carry
# only what the aggregation reads, so a condition decided on the joined row
# that reads more (a <> b, the optional part's condition) must be decided
# before the rest is dropped.
def aggregate_cases(q_rows, r_rows, eq):
    def equal(a, b):
        return a is not None and b is not None and eq[index_of(a), index_of(b)]

    def num(x):
        return x is not None and not isinstance(x, bool)

    q_pairs = [(a, b) for a in q_rows for b in q_rows]
    qr_pairs = [(a, b) for a in q_rows for b in r_rows]
    out = []
    hits = [1 for a, b in q_pairs if num(b["n"]) and num(a["n"]) and a["n"] == b["n"] + 1]
    out.append(("MATCH (a:Q), (b:Q) WHERE a.n = b.n + 1 RETURN count(*)", [[len(hits)]]))
    groups = {}
    for a, b in qr_pairs:
        if equal(a["k"], b["k"]) and a["v"] + b["v"] > 500:
            c, s = groups.get(b["v"] % 7, (0, 0))
            groups[b["v"] % 7] = (c + 1, s + a["v"])
    out.append(("MATCH (a:Q), (b:R) WHERE a.k = b.k AND a.v + b.v > 500 "
                "RETURN b.v % 7 AS g, count(*) AS c, sum(a.v) AS s",
                [[g, c, s] for g, (c, s) in groups.items()]))
    apart = [b["v"] for a, b in q_pairs if equal(a["k"], b["k"]) and a["v"] != b["v"]]
    out.append(("MATCH (a:Q), (b:Q) WHERE a.k = b.k AND a <> b RETURN count(*), sum(b.v)",
                [[len(apart), sum(apart)]]))
    across = [b["v"] for a, b in qr_pairs if equal(b["k"], a["k"])]
    out.append(("MATCH (a:Q) WITH a.k AS g MATCH (b:R) WHERE b.k = g RETURN count(*), sum(b.v)",
                [[len(across), sum(across)]]))
    optional = []
    for a in q_rows:
        if a["v"] >= 40:
            continue
        met = [b for b in r_rows if b["v"] < a["v"] + 3 and equal(b["k"], a["k"])]
        optional.append([a["v"], len(met)])
    out.append(("MATCH (a:Q) WHERE a.v < 40 OPTIONAL MATCH (b:R) WHERE b.v < a.v + 3 "
                "AND b.k = a.k RETURN a.v, count(b)", optional))
    # A WITH over the join hides what it does not read, as an aggregation.
    out.append(("MATCH (a:Q), (b:Q) WHERE a.k = b.k AND a <> b WITH b.v AS w "
                "RETURN count(*), sum(w)", [[len(apart), sum(apart)]]))
    out.append(("MATCH (a:Q) WHERE a.v < 40 OPTIONAL MATCH (b:R) WHERE b.v < a.v + 3 "
                "AND b.k = a.k WITH a.v AS av, b RETURN av, count(b)", optional))
    return out


def test_aggregates_over_joins_match_brute_force(tmp_path):
    eq = equality_table(tmp_path)
    rng = random.Random(9)
    q_rows, r_rows = rows_of(rng, "Q", N_Q), rows_of(rng, "R", N_R)
    cases = aggregate_cases(q_rows, r_rows, eq)
    queries = [q for q, _ in cases]
    job = {"setup": setup_queries(q_rows, r_rows), "queries": queries, "explained": []}
    for row_only, out in both_pipelines(tmp_path, job):
        for (q, rows), got in zip(cases, out["answers"], strict=True):
            assert not isinstance(got, dict), (q, got)
            assert canonical(got) == canonical(rows), (row_only, q)


# A writing statement keys its joins the same way: the write clause gathers
# every joined row before its first write, and a side that writes is drained
# before the other side reads, so the keys are read in the state the
# Filter reads. What each write made is read back and compared with brute
# force; the plans key the joins.
def test_writes_over_value_joins_match_brute_force(tmp_path):
    eq = equality_table(tmp_path)
    rng = random.Random(31)
    q_rows, r_rows = rows_of(rng, "Q", N_Q), rows_of(rng, "R", N_R)

    def equal(a, b):
        return a is not None and b is not None and eq[index_of(a), index_of(b)]

    def num(x):
        return x is not None and not isinstance(x, bool)

    writes = [
        "MATCH (a:Q), (b:R) WHERE b.k = a.k CREATE (a)-[:J]->(b)",
        "MATCH (a:Q), (b:Q) WHERE a.n = b.n + 1 AND a.v < 200 CREATE (a)-[:K]->(b)",
        # The side that writes is drained first: the key reads the new value.
        "MATCH (a:Q) WHERE a.v % 3 = 0 SET a.w = a.n WITH a "
        "MATCH (b:R) WHERE b.n = a.w CREATE (a)-[:W]->(b)",
    ]
    reads = [
        "MATCH (a:Q)-[:J]->(b:R) RETURN a.v, b.v",
        "MATCH (a:Q)-[:K]->(b:Q) RETURN a.v, b.v",
        "MATCH (a:Q)-[:W]->(b:R) RETURN a.v, b.v",
    ]
    want = [
        [[a["v"], b["v"]] for a in q_rows for b in r_rows if equal(b["k"], a["k"])],
        [[a["v"], b["v"]] for a in q_rows for b in q_rows
         if a["v"] < 200 and num(a["n"]) and num(b["n"]) and a["n"] == b["n"] + 1],
        [[a["v"], b["v"]] for a in q_rows for b in r_rows
         if a["v"] % 3 == 0 and num(a["n"]) and num(b["n"]) and a["n"] == b["n"]],
    ]
    queries = [q for pair in zip(writes, reads) for q in pair]
    job = {"setup": setup_queries(q_rows, r_rows), "queries": queries, "explained": writes}
    for row_only, out in both_pipelines(tmp_path, job):
        for q, got in zip(queries, out["answers"], strict=True):
            assert not isinstance(got, dict), (q, got)
        for q, got, rows in zip(reads, out["answers"][1::2], want, strict=True):
            assert canonical(got) == canonical(rows), (row_only, q)
        for q, plan in zip(writes, out["plans"], strict=True):
            assert "HashJoin on " in plan, (q, plan)
