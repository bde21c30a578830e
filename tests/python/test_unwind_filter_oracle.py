"""Filters over UNWIND'd and WITH-projected values, checked against a
Python brute force of the query language's rules on both read pipelines.

Random conditions (arithmetic with integers at the edge of 64 bits, floats,
division by zero, abs(), coalesce(), comparisons, AND/OR/NOT, CASE, IS NULL,
over nulls, missing keys and strings where numbers are expected) are asked
in five spellings of the same nested loop: over the unwound maps' properties
with the filter straight after the UNWINDs, counted alone and with a sum of
the passing pairs, and after a WITH that renames the maps; over variables a
WITH computed; and over variables of a WITH that only passes them on, one
of them the inner UNWIND's own. Where the
brute force meets an error on some pair, the query must fail with one of
the pairs' messages; otherwise the answers must match.

A table of fixed cases covers chains of UNWIND / WITH / WHERE, lists,
variables bound to nodes and the shared value of a constant UNWIND.
"""
import json
import random
import re

import pytest

from pipelines import run_job
from test_cross_computed_oracle import brute_force, gen, make_nodes

SCRIPT = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
db = quilfen.Quilfen(sys.argv[2] + "/db")
for q in job.get("setup", []):
    db.query(q)
print(json.dumps(answers(db, job["queries"])))
"""


def as_variables(cond, b_key=None):
    """The condition over variables ax, ay, bx, by in place of the maps'
    properties (b.y read as bx when b_key is "x")."""
    def name(m):
        var, key = m.group(1), m.group(2)
        if var == "b" and b_key:
            key = b_key
        return f"{var}{key}"
    return re.sub(r"\b([ab])\.([xy])\b", name, cond)


def renamed(cond):
    """The condition over maps c and d in place of a and b."""
    return re.sub(r"\b([ab])\.", lambda m: {"a": "c", "b": "d"}[m.group(1)] + ".", cond)


def cases():
    rng = random.Random(5087)
    ps, qs = make_nodes(rng, 11), make_nodes(rng, 13)
    # The inner side as one value per element: its x alone (y reads it too).
    qx = [{"i": q["i"], **({"x": q["x"], "y": q["x"]} if "x" in q else {})} for q in qs]
    out = []
    while len(out) < 100:
        text, f = gen(rng, 3, boolean=True)
        bare = len(out) % 2 == 0 and f.__name__ == "comparison"
        text = text[1:-1] if bare else f"coalesce({text}, false)"
        want = brute_force(ps, qs, f)
        want_x = brute_force(ps, qx, f)
        if want is not None and want_x is not None:
            out.append((text, want, want_x))
    return ps, qs, qx, out


def spellings(cond):
    """(query, which answer: "pairs" / "count" over qs, "count_x" over qx)."""
    v = as_variables(cond)
    vx = as_variables(cond, "x")
    return [
        (f"UNWIND $ps AS a UNWIND $qs AS b WITH a, b WHERE {cond} "
         "RETURN count(*), sum(a.i * 1000 + b.i)", "pairs"),
        (f"UNWIND $ps AS a UNWIND $qs AS b WITH a, b WHERE {cond} RETURN count(*)", "count"),
        ("UNWIND $ps AS a UNWIND $qs AS b WITH a AS c, b AS d "
         f"WHERE {renamed(cond)} RETURN count(*), sum(c.i * 1000 + d.i)", "pairs"),
        ("UNWIND $ps AS a UNWIND $qs AS b "
         "WITH a.i * 1000 + b.i AS k, a.x AS ax, a.y AS ay, b.x AS bx, b.y AS by "
         f"WHERE {v} RETURN count(*), sum(k)", "pairs"),
        ("UNWIND $ps AS a WITH a.x AS ax, a.y AS ay "
         f"UNWIND $qx AS bx WITH ax, ay, bx WHERE {vx} RETURN count(*)", "count_x"),
    ]


def expected(how, want, want_x):
    verdict, value = want_x if how == "count_x" else want
    if verdict == "rows" and how != "pairs":
        return verdict, [[value[0][0]]]
    return verdict, value


@pytest.mark.parametrize("row_only", [False, True], ids=["default", "row-only"])
def test_unwound_filters_match_brute_force(tmp_path, row_only):
    ps, qs, qx, conds = cases()
    params = {"ps": ps, "qs": qs, "qx": [q.get("x") for q in qx]}
    queries, wants = [], []
    for cond, want, want_x in conds:
        for text, how in spellings(cond):
            queries.append([text, params])
            wants.append((text, expected(how, want, want_x)))
    got = run_job(SCRIPT, {"queries": queries}, tmp_path, row_only)
    errors = 0
    for (text, (verdict, want)), answer in zip(wants, got):
        if verdict == "rows":
            assert answer == want, text
            continue
        errors += 1
        assert isinstance(answer, dict), (text, answer)
        assert any(answer["error"].endswith(": " + m) for m in want), (text, answer, want)
    # The cases hold both answers and failures.
    assert 40 < errors < len(queries) - 40


# (query, expected rows or an error's ending); computed in Python beside
# each where it is not plain.
N = 40
FIXED = [
    # The target shape and its neighbours: UNWIND twice, a WITH that passes
    # the variables on or renames them, then a filter.
    (f"UNWIND range(1, {N}) AS x UNWIND range(1, {N}) AS y WITH x, y WHERE x < y "
     "RETURN count(*)", [[sum(1 for x in range(1, N + 1) for y in range(1, N + 1) if x < y)]]),
    (f"UNWIND range(1, {N}) AS x UNWIND range(1, {N}) AS y WITH y AS p, x AS q WHERE q < p "
     "RETURN count(*), sum(p * 100 + q)",
     [[sum(1 for x in range(1, N + 1) for y in range(1, N + 1) if x < y),
       sum(y * 100 + x for x in range(1, N + 1) for y in range(1, N + 1) if x < y)]]),
    ("UNWIND range(1, 3) AS x UNWIND range(1, 3) AS y WITH x AS y, y AS x WHERE x < y "
     "RETURN count(*), sum(x * 10 + y)", [[3, 12 + 13 + 23]]),
    (f"UNWIND range(1, {N}) AS x UNWIND range(x, {N}) AS y WITH x, y WHERE (x + y) % 3 = 0 "
     "AND y <> x RETURN count(*)",
     [[sum(1 for x in range(1, N + 1) for y in range(x, N + 1) if (x + y) % 3 == 0 and y != x)]]),
    # Chains of UNWIND / WITH / WHERE.
    ("UNWIND range(1, 10) AS x WITH x WHERE x % 2 = 0 UNWIND range(1, x) AS y "
     "WITH x, y WHERE y > 2 WITH x, y, x * y AS z WHERE z < 30 RETURN count(*), sum(z)",
     [[len(r := [x * y for x in range(2, 11, 2) for y in range(3, x + 1) if x * y < 30]),
       sum(r)]]),
    ("UNWIND [1, 2, 3] AS x UNWIND [x, null, 'a', 2.5] AS y WITH x, y WHERE y >= x "
     "RETURN x, y ORDER BY x, y", [[1, 1], [1, 2.5], [2, 2], [2, 2.5], [3, 3]]),
    # Strings where numbers are expected: a comparison is false, arithmetic fails.
    ("UNWIND [1, 'a'] AS x UNWIND [2] AS y WITH x, y WHERE x < y RETURN count(*)", [[1]]),
    ("UNWIND [1, 'a'] AS x UNWIND [2] AS y WITH x, y WHERE x - y < 0 RETURN count(*)",
     "TypeError: cannot apply '-' to \"a\" and 2"),
    ("UNWIND [9223372036854775807] AS x UNWIND [1] AS y WITH x, y WHERE x + y > 0 "
     "RETURN count(*)", "ArithmeticError: integer overflow in 9223372036854775807 + 1"),
    ("UNWIND [1, 2] AS x UNWIND [0, 1] AS y WITH x, y WHERE x / y = 1 RETURN count(*)",
     "ArithmeticError: division by zero in 1 / 0"),
    ("UNWIND [1, null] AS x UNWIND [1, 2] AS y WITH x, y WHERE x IS NULL OR x < y "
     "RETURN count(*)", [[3]]),
    ("UNWIND [1, 2] AS x UNWIND [3] AS y WITH x, y WHERE x + 'b' RETURN count(*)", [[0]]),
    ("UNWIND [1, 2] AS x UNWIND [3] AS y WITH x, y WHERE NOT x RETURN count(*)",
     "TypeError: NOT requires a boolean operand, got 1"),
    # A failing condition fails the query though no row would pass the next.
    ("UNWIND [1, 'a'] AS x UNWIND [2] AS y WITH x, y WHERE x - y > 0 AND y > 100 "
     "RETURN count(*)", "TypeError: cannot apply '-' to \"a\" and 2"),
    ("UNWIND [1, 'a'] AS x UNWIND [2] AS y WITH x AS p, y AS q WHERE p - q > 0 AND q > 100 "
     "RETURN count(*)", "TypeError: cannot apply '-' to \"a\" and 2"),
    # Lists, whole and by element.
    ("UNWIND [[1, 2], [3], null, []] AS l UNWIND [1, 3] AS x WITH l, x WHERE x IN l "
     "RETURN count(*)", [[2]]),
    ("UNWIND [[1, 2], [3], []] AS l UNWIND range(0, 2) AS i WITH l, i WHERE l[i] > 1 "
     "AND size(l) > i RETURN count(*)", [[2]]),
    ("UNWIND [[1, 2], [3]] AS l UNWIND l AS x WITH l, x WHERE x = l[0] RETURN count(*)", [[2]]),
    # An element that is not a list is one row; null is none.
    ("UNWIND [1, 2] AS x UNWIND 5 AS y WITH x, y WHERE x < y RETURN count(*)", [[2]]),
    ("UNWIND [1, 2] AS x UNWIND null AS y WITH x, y WHERE x < 3 RETURN count(*)", [[0]]),
    # Variables bound to nodes and to their values, read whole by the filter.
    ("MATCH (n:P) UNWIND [1, 2, 3] AS x WITH n, x WHERE n.v < x AND n = n RETURN count(*)",
     [[6]]),
    ("MATCH (n:P) WITH n, n.v AS v UNWIND range(0, 4) AS x WITH n, v, x WHERE x > v "
     "AND n IS NOT NULL RETURN count(*), sum(x)", [[9, 26]]),
    ("MATCH (n:P) UNWIND [1, 2, 3] AS x WITH n AS m, x AS y WHERE m.v < y AND m = m "
     "RETURN count(*), sum(m.v * 10 + y)", [[6, 1 + 2 + 3 + 12 + 13 + 23]]),
    ("MATCH (n:P) WITH collect(n) AS ns UNWIND ns AS m UNWIND [0, 1, 2] AS x "
     "WITH m, x WHERE m.v = x RETURN count(*)", [[3]]),
    # Label tests of unwound nodes, with a condition on each side.
    ("MATCH (n:P) WITH collect(n) AS ns UNWIND ns AS m UNWIND [0, 1, 2] AS x "
     "WITH m, x WHERE m.v < x AND m:P AND NOT m:Q RETURN count(*)", [[3]]),
    # A missing parameter fails on the first row, as the evaluator fails.
    ("UNWIND [1, 2] AS x UNWIND [1] AS y WITH x, y WHERE x < $nope RETURN count(*)",
     "missing parameter: nope"),
    # A constant UNWIND below rows that differ: every row unwinds the same list.
    ("UNWIND range(1, 3) AS x UNWIND [1, 2] + [3] AS y WITH x, y WHERE y <> x "
     "RETURN count(*)", [[6]]),
    ("UNWIND range(1, 3) AS x UNWIND range(1, x) AS y RETURN count(*)", [[6]]),
]


@pytest.mark.parametrize("row_only", [False, True], ids=["default", "row-only"])
def test_fixed_unwind_chains(tmp_path, row_only):
    setup = ["UNWIND [0, 1, 2] AS v CREATE (:P {v: v})"]
    got = run_job(SCRIPT, {"setup": setup, "queries": [q for q, _ in FIXED]}, tmp_path,
                  row_only)
    for (query, want), answer in zip(FIXED, got):
        if isinstance(want, str):
            assert isinstance(answer, dict) and answer["error"].endswith(want), (query, answer)
        else:
            assert answer == want, query


@pytest.mark.parametrize("row_only", [False, True], ids=["default", "row-only"])
def test_unwound_lists_read_per_batch(tmp_path, row_only):
    """The list an UNWIND unwinds is read for a batch of rows at once: every
    row, across batches, unwinds its own list, and a row whose list fails
    gives the error evaluating it alone gives."""
    xs = [(i * 7) % 5 for i in range(600)]
    setup = [f"UNWIND range(0, {len(xs) - 1}) AS i CREATE (:P {{i: i, x: (i * 7) % 5}})"]
    queries = [
        "MATCH (a:P) UNWIND range(0, a.x) AS y RETURN a.i, y",
        "MATCH (a:P) UNWIND range(0, a.x) AS y RETURN count(*)",
        "MATCH (a:P) UNWIND [a.x, a.i] AS y WITH a, y WHERE y > 3 RETURN count(*)",
        # One node in the middle of the third batch holds a string.
        "MATCH (a:P) WITH a, CASE WHEN a.i = 555 THEN 'x' ELSE a.x END AS x "
        "UNWIND range(0, x) AS y RETURN count(*)",
        "MATCH (a:P) UNWIND range(0, CASE WHEN a.i = 555 THEN 'x' ELSE a.x END) AS y "
        "RETURN count(*)",
        "RETURN range(0, 'x')",
    ]
    got = run_job(SCRIPT, {"setup": setup, "queries": queries}, tmp_path, row_only)
    pairs = [[i, y] for i, x in enumerate(xs) for y in range(x + 1)]
    assert sorted(got[0]) == sorted(pairs)
    assert got[1] == [[len(pairs)]]
    assert got[2] == [[sum(1 for i, x in enumerate(xs) for y in (x, i) if y > 3)]]
    error = got[5]["error"]
    assert got[3] == {"error": error} and got[4] == {"error": error}, got[3:]
