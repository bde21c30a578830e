"""DISTINCT aggregates per group when the groups' rows come in runs: one run
per group, runs of groups that come back later, and groups interleaved row
by row; more groups than get sets of their own and a handful. Values mix
small and wide integers, negatives, 1 and 1.0, strings, lists and nulls;
arguments are nodes, properties and expressions. Each answer against brute
force computed here, on both read pipelines."""
import collections
import random

import pytest

from pipelines import GRAPH_CHILD, run_job
from test_distinct_oracle import key

HOP = "MATCH (a:P)-[:R]->(b) "
QUERIES = [
    HOP + "RETURN a.g AS g, count(DISTINCT b.v) AS c, count(DISTINCT b) AS n, "
    "sum(DISTINCT b.k) AS s",
    HOP + "RETURN a.g AS g, collect(DISTINCT b.v) AS l",
    HOP + "WITH a.g AS g, count(DISTINCT b.k % 50) AS c RETURN g, c",
    HOP + "RETURN a.g AS g, max(DISTINCT b.w), collect(DISTINCT id(b)) AS l",
]
UNWIND = "UNWIND $xs AS x RETURN x[0] AS g, count(DISTINCT x[1]) AS c, collect(DISTINCT x[1]) AS l"


def value(rng, j):
    return rng.choice([j % 40, -(j % 9), 2**40 + j % 30, float(j % 40), j % 7 + 0.5,
                       f"s{j % 11}", [j % 3], None, True])


def group_of(shape, i, rng):
    """The group of the i-th source: one run each, runs coming back, or
    interleaved."""
    if shape == "runs":
        return i // 2
    if shape == "back":
        return rng.randrange(i // 40 + 1) if rng.random() < 0.2 else i // 40
    return i % 7


def make(shape, seed):
    rng = random.Random(seed)
    nodes, rels = [], []
    sources = 2600
    for i in range(sources):
        nodes.append(("P", {"g": group_of(shape, i, rng), "k": i}))
    targets = 1500
    for j in range(targets):
        props = {"k": j, "w": j % 13}
        v = value(rng, j)
        if v is not None:
            props["v"] = v
        nodes.append(("Q", props))
    for i in range(sources):
        for _ in range(rng.randrange(1, 9)):
            rels.append((i, sources + rng.randrange(targets), "R"))
    xs = []
    for i in range(6000):
        xs.append([group_of(shape, i // 3, rng), value(rng, rng.randrange(300))])
    return {"nodes": nodes, "rels": rels}, xs


def distinct_keys(values):
    return {key(v) for v in values if v is not None}


def oracle(graph, ids, xs):
    nodes = graph["nodes"]
    groups = collections.defaultdict(list)
    for a, b, _ in graph["rels"]:
        groups[nodes[a][1]["g"]].append(b)
    v = lambda b: nodes[b][1].get("v")  # noqa: E731
    prop = lambda b, k: nodes[b][1][k]  # noqa: E731
    by_x = collections.defaultdict(list)
    for g, x in xs:
        by_x[g].append(x)
    return [
        sorted([g, len(distinct_keys(v(b) for b in m)), len(set(m)),
                sum({prop(b, "k") for b in m})] for g, m in groups.items()),
        sorted([g, sorted(distinct_keys(v(b) for b in m))] for g, m in groups.items()),
        sorted([g, len({prop(b, "k") % 50 for b in m})] for g, m in groups.items()),
        sorted([g, max(prop(b, "w") for b in m), sorted({ids[b] for b in m})]
               for g, m in groups.items()),
        sorted([g, len(distinct_keys(m)), sorted(distinct_keys(m))] for g, m in by_x.items()),
    ]


def normal(i, rows):
    if i == 1:
        return sorted([g, sorted({key(v) for v in l})] for g, l in rows)
    if i == 3:
        return sorted([g, w, sorted(l)] for g, w, l in rows)
    if i == 4:
        out = []
        for g, c, l in rows:
            keys = [key(v) for v in l]
            assert len(keys) == len(set(keys)), "a key taken twice"
            out.append([g, c, sorted(keys)])
        return sorted(out)
    return sorted(rows)


@pytest.mark.parametrize("shape", ["runs", "back", "interleaved"])
def test_distinct_aggregates_of_groups_in_runs_match_brute_force(tmp_path, shape):
    graph, xs = make(shape, 5)
    queries = QUERIES + [[UNWIND, {"xs": xs}]]
    for row_only in (False, True):
        folder = tmp_path / str(row_only)
        folder.mkdir()
        out = run_job(GRAPH_CHILD, {"graphs": [graph], "queries": queries}, folder, row_only,
                      "cold")[0]
        want = oracle(graph, out["ids"], xs)
        for i, (got, w) in enumerate(zip(out["answers"], want, strict=True)):
            assert not isinstance(got, dict), got
            assert flat(normal(i, got)) == flat(w), (shape, row_only, i)


def flat(x):
    """Lists and tuples alike as tuples, all the way down."""
    if isinstance(x, (list, tuple)):
        return tuple(flat(y) for y in x)
    return x


def test_more_pairs_than_one_bitmap_holds(tmp_path):
    """7,000 groups by 6,600 distinct values: more (group, value) pairs
    than one bitmap of every pair covers. Groups by a.k come in one run
    each; groups by a.k % 3000 come back once, later."""
    rng = random.Random(11)
    n = 7000
    nodes = [("P", {"k": i}) for i in range(n)] + [("Q", {"k": j}) for j in range(n)]
    rels = [(i, n + rng.randrange(n), "R") for i in range(n) for _ in range(3)]
    queries = [HOP + "WITH a.k AS g, count(DISTINCT b.k) AS c, sum(DISTINCT b.k) AS s "
               "RETURN g, c, s",
               HOP + "WITH a.k % 3000 AS g, count(DISTINCT b.k) AS c RETURN g, c"]
    by_a = collections.defaultdict(set)
    for a, b, _ in rels:
        by_a[a].add(b - n)
    by_mod = collections.defaultdict(set)
    for a, m in by_a.items():
        by_mod[a % 3000] |= m
    want = [sorted([a, len(m), sum(m)] for a, m in by_a.items()),
            sorted([g, len(m)] for g, m in by_mod.items())]
    for row_only in (False, True):
        folder = tmp_path / str(row_only)
        folder.mkdir()
        got = run_job(GRAPH_CHILD, {"graphs": [{"nodes": nodes, "rels": rels}],
                                    "queries": queries}, folder, row_only, "cold")[0]["answers"]
        assert [sorted(rows) for rows in got] == want, row_only


def test_sums_leaving_the_integers_answer_as_the_rows_do(tmp_path):
    """Integer sums per group that pass 64 bits and go on as floats, floats
    met before integers, negatives and the integers' ends, in sum() and
    sum(DISTINCT), answer on the column pipeline as on the row pipeline."""
    values = [2**62, 2**62 + 1, 2**62 + 2, 3, -5, 1.5, 2**63 - 1, -2**63, 7, 3]
    nodes = [("P", {"g": i % 3}) for i in range(6)] + [("Q", {"v": v}) for v in values]
    rels = [(i, 6 + j, "R") for i in range(6) for j in range(len(values))
            if i == 0 or (i + j) % 3 != 0]
    queries = [HOP + "WITH a.g AS g, sum(b.v) AS s, sum(DISTINCT b.v) AS d RETURN g, s, d",
               HOP + "WITH a, sum(DISTINCT b.v) AS d RETURN collect(d)",
               HOP + "WHERE b.v < 2 ^ 62 WITH a, sum(b.v) AS s RETURN collect(s)"]
    answers = []
    for row_only in (False, True):
        folder = tmp_path / str(row_only)
        folder.mkdir()
        answers.append(run_job(GRAPH_CHILD, {"graphs": [{"nodes": nodes, "rels": rels}],
                                             "queries": queries}, folder, row_only,
                               "cold")[0]["answers"])
    assert answers[0] == answers[1]
    assert all(not isinstance(a, dict) for a in answers[0]), answers[0]
