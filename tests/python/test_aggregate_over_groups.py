"""An aggregation over the rows of a grouping (WITH a, count(b) AS d RETURN
d, count(*)) answers as the row pipeline's operators do over those rows:
the same values, the same groups in the same order, the same errors. Each
query runs on the engine's choice and on the row pipeline alone, over a
few random graphs whose values mix integers, floats equal to integers,
other floats, strings, booleans, lists and nulls; a few answers are also computed here.

The cases cover keys and no keys above the grouping, DISTINCT above it,
collect() and float sums (whose answers depend on the order the groups
are met), renaming WITHs between, a map key, an argument that fails, a
percentile that fails at its final value, an empty input, and forms that
read the grouping otherwise (a node key, a Filter between).
"""
import collections
import random

import pytest

from pipelines import GRAPH_CHILD, run_job
# P and Q nodes {k, w in 0..3, v of mixed kinds}, random R relationships
from test_group_keys_oracle import make_graph

HOP = "MATCH (a:P)-[:R]->(b) "
QUERIES = [
    # the degree histogram: keys above a count per source (the collapse)
    HOP + "WITH a, count(b) AS d RETURN d, count(*)",
    HOP + "WITH a, count(*) AS d RETURN d, count(*) ORDER BY d DESC",
    # above a simple aggregation (distinct per source), with and without keys
    HOP + "WITH a, count(DISTINCT b.w) AS d RETURN d, count(*), sum(d)",
    HOP + "WITH a.k AS g, count(DISTINCT b.v) AS c RETURN sum(c), count(*), max(c)",
    HOP + "WITH a.w AS g, collect(DISTINCT b.w) AS c RETURN sum(size(c)), collect(g)",
    # the groups' order: collect() and float sums
    HOP + "WITH a.w AS g, count(*) AS c RETURN collect(c), collect(g)",
    HOP + "WITH a.v AS g, count(*) AS c RETURN collect(g), collect(c)",
    HOP + "WITH a, avg(b.w * 0.1) AS x RETURN sum(x), avg(x), min(x), max(x)",
    HOP + "WITH a.v AS g, sum(b.w * 0.3) AS x RETURN collect(x), sum(x)",
    # DISTINCT above, keys computed above, several keys below
    HOP + "WITH a, count(b) AS d RETURN count(DISTINCT d), collect(DISTINCT d % 3)",
    HOP + "WITH a.w AS g, count(*) AS c RETURN c % 2 AS p, sum(c), collect(g)",
    HOP + "WITH a.w AS g, b.w AS h, count(*) AS c RETURN g, sum(c), count(DISTINCT h)",
    HOP + "WITH a.v AS g, count(*) AS c RETURN toString(g) AS t, sum(c)",
    # WITHs that rename or pass the names on between
    HOP + "WITH a.v AS x, count(*) AS c WITH c AS n, x RETURN n, count(*), collect(x)",
    HOP + "WITH a.w AS x, count(*) AS c WITH x AS y, c RETURN sum(c + y)",
    # a map key, nulls, an argument that fails, a percentile that fails
    HOP + "WITH a.w AS g, count(*) AS c RETURN {c: c} AS m, count(*)",
    HOP + "WITH a.v AS g, count(*) AS c RETURN g IS NULL AS n, sum(c)",
    HOP + "WITH a.w AS g, count(*) AS c RETURN sum(c / (g - g))",
    HOP + "WITH a.w AS g, count(*) AS c RETURN percentileCont(c, 0.5), percentileDisc(c, 0.25)",
    HOP + "WITH a.w AS g, count(*) AS c RETURN percentileCont(c, 2)",
    # no input: one row without keys, none with
    "MATCH (a:Nothing)-[:R]->(b) WITH a, count(b) AS d RETURN count(*), sum(d), collect(d)",
    "MATCH (a:Nothing)-[:R]->(b) WITH a, count(b) AS d RETURN d, count(*)",
    # read otherwise: a node key, a Filter between, a property of the key
    HOP + "WITH a, count(b) AS d RETURN count(a), sum(d)",
    HOP + "WITH a, count(b) AS d WHERE d > 1 RETURN count(*), sum(d)",
    HOP + "WITH a, count(b) AS d RETURN a.w AS w, sum(d)",
    # a parameter and a second aggregation stacked above
    [HOP + "WITH a, count(b) AS d RETURN d * $m AS e, count(*)", {"m": 2}],
    HOP + "WITH a, count(b) AS d WITH d, count(*) AS n RETURN sum(d * n), count(*)",
]


def brute_force(nodes, rels):
    """The answers of the first and third queries, as sets of rows."""
    out_of = collections.defaultdict(list)
    for s, d, _ in rels:
        if nodes[s][0] == "P":
            out_of[s].append(d)
    degrees = collections.Counter(len(ends) for ends in out_of.values())
    histogram = sorted([d, n] for d, n in degrees.items())
    distinct = collections.Counter(len({nodes[e][1]["w"] for e in ends})
                                   for ends in out_of.values())
    per_distinct = sorted([d, n, d * n] for d, n in distinct.items())
    return histogram, per_distinct


SHAPES = [(1, 30, 60), (2, 200, 700), (3, 400, 3000)]


def test_aggregations_over_groups_answer_as_the_rows_do(tmp_path):
    graphs = [make_graph(*s) for s in SHAPES]
    job = {"graphs": [{"nodes": n, "rels": r} for n, r in graphs], "queries": QUERIES}
    runs = {}
    for row_only in (False, True):
        folder = tmp_path / f"run-{row_only}"
        folder.mkdir()
        runs[row_only] = run_job(GRAPH_CHILD, job, folder, row_only,
                                 "cold" if row_only else "warm")
    wrong = []
    for shape, (nodes, rels), chosen, rows in zip(SHAPES, graphs, runs[False], runs[True]):
        for q, got, want in zip(QUERIES, chosen["answers"], rows["answers"], strict=True):
            if got != want:
                wrong.append(f"graph {shape}: {q}\n  got  {str(got)[:160]}\n  want {str(want)[:160]}")
        histogram, per_distinct = brute_force(nodes, rels)
        for answers in (chosen["answers"], rows["answers"]):
            assert sorted(answers[0]) == histogram, shape
            assert sorted(answers[2]) == per_distinct, shape
            # The failing argument and percentile fail on both pipelines.
            assert isinstance(answers[17], dict) and isinstance(answers[19], dict), shape
    assert not wrong, f"{len(wrong)} differ:\n" + "\n".join(wrong)


@pytest.mark.parametrize("seed", [11, 12])
def test_random_chains_over_groups(tmp_path, seed):
    """Random stacks: a grouping, renaming WITHs, an aggregation above it
    with or without keys, then ORDER BY or nothing."""
    rng = random.Random(seed)
    # node keys (the simple aggregation and the collapse) and computed keys
    # (the general aggregation, whose group rows are read in place)
    lower_keys = ["a", "a.w", "a.v", "b.w", "a.w, b.w AS h", "a.w % 2 AS g", "toString(a.v) AS g",
                  "a.k % 7 AS g, b.v AS h"]
    lower_aggs = ["count(*)", "count(b)", "count(DISTINCT b.w)", "sum(b.w)", "avg(b.w)",
                  "collect(DISTINCT b.v)", "min(b.v)", "max(b.w * 1.5)"]
    upper_aggs = ["count(*)", "sum(c)", "avg(c)", "collect(c)", "count(DISTINCT c)", "min(c)",
                  "max(c)", "stDev(c)"]
    queries = []
    for _ in range(60):
        key = rng.choice(lower_keys)
        agg = rng.choice(lower_aggs)
        if "collect" in agg:
            agg = "size(" + agg + ")"
        q = HOP + f"WITH {key}, {agg} AS c "
        if rng.random() < 0.4:
            q += "WITH c AS c, c % 2 AS p "
            above_key = rng.choice(["", "p, ", "c % 3 AS q, "])
        else:
            above_key = rng.choice(["", "c % 2 AS p, ", "toString(c) AS t, "])
        q += "RETURN " + above_key + ", ".join(rng.sample(upper_aggs, 2))
        queries.append(q)
    graphs = [make_graph(seed, 150, 600)]
    job = {"graphs": [{"nodes": n, "rels": r} for n, r in graphs], "queries": queries}
    runs = {}
    for row_only in (False, True):
        folder = tmp_path / f"run-{row_only}"
        folder.mkdir()
        runs[row_only] = run_job(GRAPH_CHILD, job, folder, row_only, "warm")[0]["answers"]
    wrong = [f"{q}\n  got  {str(a)[:160]}\n  want {str(b)[:160]}"
             for q, a, b in zip(queries, runs[False], runs[True], strict=True) if a != b]
    assert not wrong, f"{len(wrong)} differ:\n" + "\n".join(wrong)
