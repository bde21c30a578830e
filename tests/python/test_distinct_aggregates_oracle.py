"""Every DISTINCT aggregate (collect, sum, avg, stDev, min, max, count) of a
node, an id, a property, a relationship or an expression of one entity,
grouped and not, against a brute-force answer computed here, on both read
pipelines; and the two pipelines' answers equal to each other.

DISTINCT takes each canonical key once (1 and 1.0 are one key, a node is
keyed by its id), skips nulls, and keeps the first value of a key; which of
1 and 1.0 comes first depends on row order, so numbers are compared by value.
"""
import collections
import json
import math
import re

import pytest
import quilfen

from pipelines import GRAPH_CHILD, run_job
from test_distinct_oracle import key as scalar_key
from test_distinct_oracle import make_graph

HOP = "MATCH (a:P)-[:R]->(b) "
QUERIES = [
    HOP + "RETURN collect(DISTINCT b) AS c",
    HOP + "RETURN size(collect(DISTINCT b)) AS c",
    HOP + "RETURN collect(DISTINCT id(b)) AS c",
    HOP + "RETURN collect(DISTINCT b.v) AS c",
    HOP + "RETURN sum(DISTINCT b.v), avg(DISTINCT b.v), stDev(DISTINCT b.v), count(DISTINCT b.v)",
    HOP + "RETURN min(DISTINCT b.k), max(DISTINCT id(b)), sum(DISTINCT id(b)), min(DISTINCT b)",
    HOP + "RETURN collect(DISTINCT b.k % 5 * 2.0) AS c",
    HOP + "RETURN collect(DISTINCT {m: b.k % 3}) AS c",
    HOP + "RETURN collect(DISTINCT CASE WHEN b.k % 2 = 0 THEN [b.k % 4] END) AS c",
    "MATCH (a:P)-[r:R]->(b) RETURN size(collect(DISTINCT r)), collect(DISTINCT id(r)) AS c",
    HOP + "UNWIND [b, id(b)] AS x RETURN size(collect(DISTINCT x))",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:S]->(b) RETURN collect(DISTINCT b) AS c",
    # grouped by a node property (mixed types), an expression, a node
    HOP + "RETURN a.v AS g, collect(DISTINCT b) AS c",
    HOP + "RETURN a.k % 3 AS g, collect(DISTINCT id(b)) AS c",
    HOP + "RETURN a.k % 3 AS g, sum(DISTINCT b.k), count(DISTINCT b), size(collect(DISTINCT b))",
    HOP + "RETURN a.k % 3 AS g, sum(DISTINCT b.v) AS s",
    HOP + "RETURN a AS g, collect(DISTINCT b.k % 4) AS c",
    HOP + "RETURN a.k % 2 AS g, sum(DISTINCT (a.k + b.k) % 7) AS s",
    # a list only measured holds ids; one whose elements are read, maps
    HOP + "WITH collect(DISTINCT b) AS c RETURN size(c), size([x IN c WHERE x.k >= 0 | x.k])",
    HOP + "RETURN size(collect(b)) AS n, count(b), size(collect(DISTINCT b)) + 1",
    # grouped by an expression, with bare nodes (and a node an optional hop
    # leaves null) in the arguments; with a relationship property beside
    "MATCH (a:P) OPTIONAL MATCH (a)-[:S]->(b) "
    "RETURN a.k % 3 AS g, count(DISTINCT b), size(collect(DISTINCT b)), count(b)",
    "MATCH (a:P)-[r:R]->(b) "
    "RETURN a.k % 3 AS g, count(DISTINCT b), collect(DISTINCT r.w), size(collect(DISTINCT b))",
    HOP + "RETURN a.k % 2 AS g, collect(DISTINCT b) AS c",
    HOP + "RETURN a.k % 2 AS g, min(DISTINCT id(b)), max(DISTINCT b.k), sum(id(b)), count(a)",
    HOP + "RETURN size(collect(DISTINCT b)) AS n, size([x IN collect(DISTINCT b) WHERE x.k >= 0])",
    # grouped by a node, a property of mixed values (nulls, 1 and 1.0,
    # strings, booleans, lists) and an id, each group taking its own keys
    HOP + "RETURN a AS g, collect(DISTINCT b.v) AS c",
    HOP + "RETURN a AS g, sum(DISTINCT b.v), count(DISTINCT b.v), count(DISTINCT id(b))",
    HOP + "RETURN a.v AS g, collect(DISTINCT b.v) AS c",
    # grouped by expressions: few groups and more groups than get sets of
    # their own; properties absent, null, 1 and 1.0; the WITH form
    HOP + "RETURN a.k % 3 AS g, collect(DISTINCT b.v) AS c",
    HOP + "RETURN a.k * 100 + b.k % 10 AS g, count(DISTINCT b.v), sum(DISTINCT b.v), "
    "count(DISTINCT b)",
    HOP + "RETURN a.k % 4 AS g, count(DISTINCT b.k), sum(DISTINCT b.k), count(DISTINCT id(b))",
    HOP + "WITH a.k % 3 AS g, collect(DISTINCT b) AS c RETURN g, size(c), size(c) - 1",
]


def key(v):
    """The canonical key of a value; a map's is its JSON text, keys sorted."""
    if isinstance(v, dict):
        return ("J", json.dumps(v, separators=(",", ":"), sort_keys=True))
    return scalar_key(v)


def node_k(text):
    """The k of a node shown as its text, (:P {k: 3, ...})."""
    return int(re.search(r"\bk: (\d+)", text).group(1))


def canon(v):
    """A value in a form where 1 and 1.0 compare equal and lists compare."""
    k = key(v)
    if k[0] == "J":
        return ("J", json.dumps(json.loads(k[1]), sort_keys=True))
    return (k[0], float(k[1]) if k[0] in ("N", "F") else k[1])


def distinct(values):
    """The first value of each key, nulls skipped, in order."""
    seen, out = set(), []
    for v in values:
        if v is None or key(v) in seen:
            continue
        seen.add(key(v))
        out.append(v)
    return out


def numbers(values):
    return [float(v) for v in values if isinstance(v, (int, float)) and not isinstance(v, bool)]


def stdev(xs):
    if len(xs) < 2:
        return 0.0
    mean = sum(xs) / len(xs)
    return math.sqrt(sum((x - mean) ** 2 for x in xs) / (len(xs) - 1))


def oracle(nodes, rels, ids):
    """The expected answer of each query, in the form `normal` gives."""
    k_of = {ids[i]: pr["k"] for i, (_, pr) in enumerate(nodes)}
    v_of = {ids[i]: pr.get("v") for i, (_, pr) in enumerate(nodes)}
    p = {ids[i] for i, (label, _) in enumerate(nodes) if label == "P"}
    hops = [(ids[a], j, ids[b]) for j, (a, b, t) in enumerate(rels) if t == "R" and ids[a] in p]
    bs = [b for _, _, b in hops]
    by_s = collections.defaultdict(set)
    s_hops = collections.defaultdict(list)
    for a, b, t in rels:
        if t == "S" and ids[a] in p:
            by_s[ids[a]].add(ids[b])
            s_hops[ids[a]].append(ids[b])
    optional = collections.defaultdict(list)  # per k % 3 of a: its S neighbours
    for a in p:
        optional[k_of[a] % 3].extend(s_hops[a])
    counted = collections.Counter(k_of[a] % 3 for a in p)
    vs = distinct(v_of[b] for b in bs)
    nums = numbers(vs)

    def grouped(group_of, answer_of):
        groups = collections.defaultdict(list)
        for h in hops:
            groups[canon(group_of(h))].append(h[2])
        return sorted([g, answer_of(members)] for g, members in groups.items())

    def bag(values):
        return sorted(canon(v) for v in distinct(values))

    return [
        sorted({k_of[b] for b in bs}),
        len(set(bs)),
        sorted(set(bs)),
        bag(v_of[b] for b in bs),
        [sum(nums), sum(nums) / len(nums) if nums else None, stdev(nums), len(vs)],
        [min(k_of[b] for b in bs), max(bs), sum(set(bs))] if bs else [None, None, 0],
        bag(k_of[b] % 5 * 2.0 for b in bs),
        bag({"m": k_of[b] % 3} for b in bs),
        bag([k_of[b] % 4] if k_of[b] % 2 == 0 else None for b in bs),
        [len(hops), sorted({j for _, j, _ in hops})],
        2 * len(set(bs)),
        sorted({k_of[b] for s in by_s.values() for b in s}),
        grouped(lambda h: v_of[h[0]], lambda m: sorted({k_of[b] for b in m})),
        grouped(lambda h: k_of[h[0]] % 3, lambda m: sorted(set(m))),
        grouped(lambda h: k_of[h[0]] % 3,
                lambda m: [sum({k_of[b] for b in m}), len(set(m)), len(set(m))]),
        grouped(lambda h: k_of[h[0]] % 3, lambda m: sum(numbers(distinct(v_of[b] for b in m)))),
        grouped(lambda h: k_of[h[0]], lambda m: bag(k_of[b] % 4 for b in m)),
        sorted([[canon(g), sum({(k_of[a] + k_of[b]) % 7 for a, _, b in hops
                                if k_of[a] % 2 == g})]
                for g in {k_of[a] % 2 for a, _, _ in hops}]),
        [len(set(bs)), len(set(bs))],
        [len(hops), len(hops), len(set(bs)) + 1],
        sorted([[canon(g), [len(set(m)), len(set(m)), len(m)]]
                for g, m in optional.items() if counted[g]]),
        grouped(lambda h: k_of[h[0]] % 3, lambda m: [len(set(m)), [], len(set(m))]),
        grouped(lambda h: k_of[h[0]] % 2, lambda m: sorted({k_of[b] for b in m})),
        sorted([[canon(g), [min(set(m)), max(k_of[b] for b in m), sum(m), len(m)]]
                for g, m in _by(hops, lambda h: k_of[h[0]] % 2).items()]),
        [len(set(bs)), len(set(bs))],
        grouped(lambda h: k_of[h[0]], lambda m: bag(v_of[b] for b in m)),
        grouped(lambda h: k_of[h[0]],
                lambda m: [sum(numbers(distinct(v_of[b] for b in m))),
                           len(distinct(v_of[b] for b in m)), len(set(m))]),
        grouped(lambda h: v_of[h[0]], lambda m: bag(v_of[b] for b in m)),
        grouped(lambda h: k_of[h[0]] % 3, lambda m: bag(v_of[b] for b in m)),
        sorted([[canon(g), [len(distinct(v_of[b] for b in m)),
                            sum(numbers(distinct(v_of[b] for b in m))), len(set(m))]]
                for g, m in _by(hops, lambda h: k_of[h[0]] * 100 + k_of[h[2]] % 10).items()]),
        grouped(lambda h: k_of[h[0]] % 4,
                lambda m: [len({k_of[b] for b in m}), sum({k_of[b] for b in m}), len(set(m))]),
        grouped(lambda h: k_of[h[0]] % 3, lambda m: [len(set(m)), len(set(m)) - 1]),
    ]


def _by(hops, group_of):
    """The terminals of the hops per group."""
    groups = collections.defaultdict(list)
    for h in hops:
        groups[group_of(h)].append(h[2])
    return groups


def normal(i, rows, rel_ids):
    """The answer of query i in the oracle's form."""
    q = QUERIES[i]
    if i == 0 or i == 11:
        return sorted(node_k(t) for t in rows[0][0])
    if i in (1, 10):
        return rows[0][0]
    if i in (18, 19, 24):
        return rows[0]
    if i == 2:
        return sorted(rows[0][0])
    if i == 4:
        return rows[0]
    if i == 5:  # min(DISTINCT b) is compared between the pipelines only
        return rows[0][:3]
    if i == 9:
        return [rows[0][0], sorted(rel_ids.index(r) for r in rows[0][1])]
    if "AS g" in q:
        out = []
        for row in rows:
            # a node shows its properties
            g = ("N", float(row[0]["k"])) if i in (16, 25, 26) else canon(row[0])
            rest = row[1:]
            if i in (25, 27, 28):
                rest = sorted(canon(v) for v in rest[0])
            elif i == 26:
                pass
            elif i in (12, 22):
                rest = sorted(node_k(t) for t in rest[0])
            elif i == 13:
                rest = sorted(rest[0])
            elif i in (15, 17):
                rest = rest[0]
            elif i == 16:
                rest = sorted(canon(v) for v in rest[0])
            out.append([g, rest])
        return sorted(out)
    return sorted(canon(v) for v in rows[0][0])


# A list only measured by size() is counted instead (size(collect(x)) is
# count(x)), directly or through WITH names; read any other way it is built.
# Each answer against brute force, as sorted rows. The lists of residues
# (one value each per b) group apart by a grouping or DISTINCT WITH, which a
# count by size would merge.
MEASURED = [
    # nulls, 1 and 1.0, strings, booleans, lists
    HOP + "RETURN size(collect(DISTINCT b.v)), size(collect(b.v)), count(DISTINCT b.v)",
    # maps and lists holding those values (never null themselves)
    HOP + "RETURN size(collect(DISTINCT {m: b.v})), size(collect(DISTINCT [b.v, 1]))",
    # entities and ids
    "MATCH (a:P)-[r:R]->(b) "
    "RETURN size(collect(DISTINCT r)), size(collect(DISTINCT id(b))), size(collect(b)), "
    "size(collect(DISTINCT b))",
    # grouped, and in ORDER BY
    HOP + "RETURN a.k % 3 AS g, size(collect(DISTINCT b.v)), size(collect(DISTINCT b)) "
    "ORDER BY size(collect(DISTINCT b)), g",
    # renamed through WITHs, read in WHERE, in an aggregate and in ORDER BY
    HOP + "WITH a, collect(DISTINCT b.v) AS c WITH a.k % 3 AS g, c AS d WHERE size(d) > 1 "
    "RETURN g, sum(size(d)) AS s ORDER BY g",
    HOP + "WITH a, collect(DISTINCT b) AS c, collect(b) AS e "
    "RETURN a.k AS k, size(c), size(e) ORDER BY size(c) DESC, k LIMIT 5",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:S]->(b) WITH a, collect(b) AS c "
    "RETURN sum(size(c)), count(*)",
    HOP + "WITH collect(DISTINCT b) AS c RETURN size(c)",
    # a property of a variable holding nodes and maps
    HOP + "UNWIND [b, {k: -1 - b.k % 2}] AS x "
    "RETURN size(collect(DISTINCT x.k)), sum(DISTINCT x.k)",
    # read otherwise: the list itself
    HOP + "WITH b, collect(DISTINCT b.k % 3) AS c WITH c, count(*) AS n RETURN size(c), n",
    HOP + "WITH b, collect(DISTINCT b.k % 3) AS c WITH DISTINCT c RETURN count(*), sum(size(c))",
    HOP + "WITH collect(DISTINCT b.k % 3) AS c RETURN size(c), c",
    HOP + "WITH a, collect(DISTINCT b.v) AS c "
    "RETURN sum(size(c)), sum(size([x IN c WHERE x IS NOT NULL]))",
]


def measured_oracle(nodes, rels, ids):
    k_of = {ids[i]: pr["k"] for i, (_, pr) in enumerate(nodes)}
    v_of = {ids[i]: pr.get("v") for i, (_, pr) in enumerate(nodes)}
    p = {ids[i] for i, (label, _) in enumerate(nodes) if label == "P"}
    hops = [(ids[a], j, ids[b]) for j, (a, b, t) in enumerate(rels) if t == "R" and ids[a] in p]
    bs = [b for _, _, b in hops]
    vs = [v_of[b] for b in bs]
    per_a = _by(hops, lambda h: h[0])
    per_g = _by(hops, lambda h: k_of[h[0]] % 3)
    s_count = sum(1 for a, _, t in rels if t == "S" and ids[a] in p)
    residues = collections.Counter(k_of[b] % 3 for b in set(bs))
    ks = {k_of[b] for b in bs} | {-1 - k_of[b] % 2 for b in bs}
    sums = collections.Counter()
    for a, m in per_a.items():
        n = len(distinct(v_of[b] for b in m))
        if n > 1:
            sums[k_of[a] % 3] += n
    sizes = sorted(([k_of[a], len(set(m)), len(m)] for a, m in per_a.items()),
                   key=lambda r: (-r[1], r[0]))[:5]
    return [
        [[len(distinct(vs)), sum(v is not None for v in vs), len(distinct(vs))]],
        [[len(distinct({"m": v} for v in vs)), len(distinct([v, 1] for v in vs))]],
        [[len(hops), len(set(bs)), len(bs), len(set(bs))]],
        sorted([g, len(distinct(v_of[b] for b in m)), len(set(m))] for g, m in per_g.items()),
        sorted([g, s] for g, s in sums.items()),
        sorted(sizes),
        [[s_count, len(p)]],
        [[len(set(bs))]],
        [[len(ks), sum(ks)]],
        sorted([1, n] for n in residues.values()),
        [[len(residues), len(residues)]] if bs else [[0, 0]],
        [[len(residues), sorted(residues)]],
        [[sum(len(distinct(v_of[b] for b in m)) for m in per_a.values())] * 2],
    ]


def measured_normal(i, rows):
    if i == 11:
        return [[rows[0][0], sorted(rows[0][1])]]
    return sorted(rows)


def close(have, want):
    """Equal, numbers compared by value within rounding."""
    if isinstance(want, float) and isinstance(have, (int, float)) and not isinstance(have, bool):
        return math.isclose(have, want, rel_tol=1e-9, abs_tol=1e-9)
    if isinstance(want, int) and isinstance(have, (int, float)) and not isinstance(have, bool):
        return float(have) == float(want)
    if isinstance(want, (list, tuple)) and isinstance(have, (list, tuple)):
        return len(have) == len(want) and all(close(h, w) for h, w in zip(have, want))
    return have == want


# (seed, nodes, relationships): the larger graphs put more than 64 sources
# under a hop, where the column pipeline reads the in-memory adjacency.
GRAPHS = [(1, 12, 30), (2, 90, 400), (3, 400, 2500)]


@pytest.fixture(scope="module")
def answers(tmp_path_factory):
    """Per pipeline (chosen, row), each graph's result."""
    graphs = [make_graph(*g) for g in GRAPHS]
    job = {"graphs": [{"nodes": n, "rels": r} for n, r in graphs],
           "queries": QUERIES + MEASURED}
    out = {}
    for name, row_only in (("chosen", False), ("row", True)):
        folder = tmp_path_factory.mktemp(name)
        out[name] = run_job(GRAPH_CHILD, job, folder, row_only, "warm" if not row_only else "cold")
    return graphs, out


@pytest.mark.parametrize("pipeline", ["chosen", "row"])
def test_distinct_aggregates_equal_brute_force(answers, pipeline):
    graphs, got = answers
    wrong = []
    for shape, (nodes, rels), result in zip(GRAPHS, graphs, got[pipeline]):
        ids, rel_ids = result["ids"], result["rel_ids"]
        want = oracle(nodes, rels, ids)
        for i, (q, have, expected) in enumerate(zip(QUERIES, result["answers"], want)):
            if isinstance(have, dict):
                wrong.append(f"graph {shape}: {q}\n  failed: {have}")
                continue
            have = normal(i, have, rel_ids)
            have = json.loads(json.dumps(have))
            expected = json.loads(json.dumps(expected))
            if not close(have, expected):
                wrong.append(f"graph {shape}: {q}\n  got  {str(have)[:300]}\n"
                             f"  want {str(expected)[:300]}")
    assert not wrong, f"{len(wrong)} differ:\n" + "\n".join(wrong[:8])


@pytest.mark.parametrize("pipeline", ["chosen", "row"])
def test_measured_lists_equal_brute_force(answers, pipeline):
    graphs, got = answers
    wrong = []
    for shape, (nodes, rels), result in zip(GRAPHS, graphs, got[pipeline]):
        want = measured_oracle(nodes, rels, result["ids"])
        have_all = result["answers"][len(QUERIES):]
        for i, (q, have, expected) in enumerate(zip(MEASURED, have_all, want)):
            if isinstance(have, dict):
                wrong.append(f"graph {shape}: {q}\n  failed: {have}")
                continue
            have = json.loads(json.dumps(measured_normal(i, have)))
            expected = json.loads(json.dumps(expected))
            if not close(have, expected):
                wrong.append(f"graph {shape}: {q}\n  got  {str(have)[:300]}\n"
                             f"  want {str(expected)[:300]}")
    assert not wrong, f"{len(wrong)} differ:\n" + "\n".join(wrong[:8])


def test_measured_lists_are_counted(tmp_path):
    """Both pipelines run the plan's count where only the size of the list
    is read; a list read otherwise is still collected."""
    db = quilfen.Quilfen(str(tmp_path / "db"))
    for i, q in enumerate(MEASURED):
        aggregates = [line for line in db.explain(q).splitlines() if "Aggregate" in line]
        assert any("collect(" in a for a in aggregates) == (i >= 9), (q, aggregates)


def test_both_pipelines_answer_alike(answers):
    """The fast paths answer exactly as the row pipeline: the same values in
    the same order (collect keeps the first of each key, in arrival order)."""
    _, got = answers
    for chosen, row in zip(got["chosen"], got["row"]):
        for q, c, r in zip(QUERIES + MEASURED, chosen["answers"], row["answers"]):
            assert json.dumps(c) == json.dumps(r), q
