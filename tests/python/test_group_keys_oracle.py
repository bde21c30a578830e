"""Grouping and DISTINCT keys of several items of mixed kinds, against a brute
force computed here, on both read pipelines (as the engine chooses, and the
row pipeline alone).

The items mix nodes, integers, floats equal to integers (1 and 1.0 group
together), other floats, strings, booleans, lists and nulls, read through
expressions, through one variable alone, and from variables bound as they
stand (UNWIND). Groups without ORDER BY come out in the byte order of their
key texts, item after item; that order is checked where the key texts of
the values are known here. A key of more than 32 parts checks that parts
whose words are equal but whose kinds differ (0 and the first text met)
stay apart.
"""
import collections
import json
import random

import pytest

from pipelines import GRAPH_CHILD, run_job
from test_distinct_oracle import INT64_MAX, key

VALUES = [0, 1, 1.0, 2, 2.0, 2.5, -3, -3.0, 10, 9, "1", "a", "", True, False, [1], [1, 2],
          2**62, float(2**62), INT64_MAX + 5, None]


def key_text(k):
    """The key text whose byte order orders groups; None where it is not
    known here (floats that are not integers)."""
    kind, v = k
    if kind == "node":
        return "@n%d" % v
    if kind == "N":
        return "N%d" % v
    if kind == "J":
        return "J" + v
    return None


def make_graph(seed, n, m):
    rng = random.Random(seed)
    nodes = []
    for i in range(n):
        props = {"k": i, "w": rng.randrange(4)}
        v = rng.choice(VALUES)
        if v is not None:
            props["v"] = v
        nodes.append(("P" if rng.random() < 0.8 else "Q", props))
    rels = [(rng.randrange(n), rng.randrange(n), "R") for _ in range(m)]
    return nodes, rels


HOP = "MATCH (a:P)-[:R]->(b) "
# (query, item functions of a hop (a, b) -> value, grouped (else DISTINCT),
#  order checked)
CASES = [
    (HOP + "RETURN a.v AS x, b.w AS y, count(*) AS c",
     [lambda a, b: a["v"], lambda a, b: b["w"]], True, True),
    (HOP + "RETURN b, a.v AS y, count(*) AS c",
     [lambda a, b: {"node": b["k"]}, lambda a, b: a["v"]], True, True),
    (HOP + "RETURN b.v AS x, b.w % 2 AS y, count(*) AS c",
     [lambda a, b: b["v"], lambda a, b: b["w"] % 2], True, True),
    (HOP + "RETURN a.v AS x, count(*) AS c", [lambda a, b: a["v"]], True, True),
    (HOP + "RETURN a.w + 0.5 AS x, b.v AS y, count(*) AS c",
     [lambda a, b: a["w"] + 0.5, lambda a, b: b["v"]], True, False),
    # keys computed from one property (a code's value computed once), two
    # codes giving one key (w 0 and 2, 1 and 3), and a key of constants
    (HOP + "RETURN b.w % 2 = 0 AS x, a.w * 2 AS y, count(*) AS c",
     [lambda a, b: b["w"] % 2 == 0, lambda a, b: a["w"] * 2], True, True),
    (HOP + "RETURN toString(b.w * 1.5) AS x, count(*) AS c",
     [lambda a, b: repr(b["w"] * 1.5)], True, True),
    (HOP + "RETURN CASE WHEN b.w > 1 THEN 1 ELSE 1.0 END AS x, a.v AS y, count(*) AS c",
     [lambda a, b: 1, lambda a, b: a["v"]], True, True),
    (HOP + "RETURN 7 AS x, count(*) AS c", [lambda a, b: 7], True, True),
    # integer keys of every length and both signs up to 19 digits, a float
    # key equal to integers, and two keys where one text is a prefix of
    # another ("N1", "N12"): ordered as their texts
    (HOP + "RETURN (a.k - 200) * 46116860184273879 AS x, count(*) AS c",
     [lambda a, b: (a["k"] - 200) * 46116860184273879], True, True),
    (HOP + "RETURN a.k AS x, b.k * 1.0 AS y, count(*) AS c",
     [lambda a, b: a["k"], lambda a, b: b["k"] * 1.0], True, True),
    (HOP + "RETURN b, a.k - 9 AS y, count(*) AS c",
     [lambda a, b: {"node": b["k"]}, lambda a, b: a["k"] - 9], True, True),
    # group rows renamed by the next WITH: names swapped, one read twice
    (HOP + "WITH a.v AS x, b.w AS y, count(*) AS c WITH y AS x, x AS y, c RETURN y, x, c",
     [lambda a, b: a["v"], lambda a, b: b["w"]], True, True),
    (HOP + "WITH a.k AS x, count(*) AS c WITH x AS y, x AS z, c AS n RETURN y, z, n",
     [lambda a, b: a["k"], lambda a, b: a["k"]], True, True),
    (HOP + "UNWIND [a.v, b.w] AS x RETURN x, count(*) AS c", None, True, True),
    (HOP + "UNWIND [a.v, b.w] AS x RETURN x, b, count(*) AS c", None, True, True),
    (HOP + "RETURN DISTINCT a.v AS x, b.w AS y",
     [lambda a, b: a["v"], lambda a, b: b["w"]], False, False),
    (HOP + "WITH DISTINCT a.v AS x, b AS y RETURN x, y",
     [lambda a, b: a["v"], lambda a, b: {"node": b["k"]}], False, False),
    (HOP + "WITH DISTINCT b.v AS x RETURN x", [lambda a, b: b["v"]], False, False),
    (HOP + "UNWIND [a.v, b.w] AS x WITH DISTINCT x, b.w AS y RETURN x, y", None, False, False),
]


def unwound(q, a, b):
    """The rows of the UNWIND cases before grouping."""
    rows = [[a.get("v")], [b["w"]]]
    if "RETURN x, b," in q:
        return [r + [{"node": b["k"]}] for r in rows]
    if "b.w AS y" in q:
        return [r + [b["w"]] for r in rows]
    return rows


def oracle(nodes, rels, q, items, grouped):
    p = {i for i, (label, _) in enumerate(nodes) if label == "P"}
    props = [dict(pr) for _, pr in nodes]
    for pr in props:
        pr.setdefault("v", None)
    rows = []
    for a, b, _ in rels:
        if a not in p:
            continue
        if items is None:
            rows += unwound(q, props[a], props[b])
        else:
            rows.append([f(props[a], props[b]) for f in items])
    counts = collections.Counter(tuple(key(v) for v in r) for r in rows)
    return counts if grouped else collections.Counter(set(counts))


def shown(v):
    """A returned value in key form; a node shows as its properties."""
    if isinstance(v, dict):
        return ("node", v["k"])
    return key(v)


@pytest.mark.parametrize("row_only", [False, True], ids=["chosen", "row"])
def test_mixed_keys_equal_brute_force(tmp_path, row_only):
    shapes = [(1, 15, 40), (2, 120, 700), (3, 400, 3000)]
    graphs = [make_graph(*s) for s in shapes]
    job = {"graphs": [{"nodes": n, "rels": r} for n, r in graphs],
           "queries": [c[0] for c in CASES]}
    got = run_job(GRAPH_CHILD, job, tmp_path, row_only, "cold" if row_only else "warm")
    wrong = []
    for shape, (nodes, rels), result in zip(shapes, graphs, got):
        for (q, items, grouped, ordered), have in zip(CASES, result["answers"]):
            if isinstance(have, dict):
                wrong.append(f"graph {shape}: {q}\n  failed: {have}")
                continue
            width = len(have[0]) - 1 if grouped and have else None
            keyed = [tuple(shown(v) for v in (r[:width] if grouped else r)) for r in have]
            got_counts = (collections.Counter(dict(zip(keyed, (r[-1] for r in have))))
                          if grouped else collections.Counter(keyed))
            if len(set(keyed)) != len(keyed):
                wrong.append(f"graph {shape}: {q}\n  a key twice")
            want = oracle(nodes, rels, q, items, grouped)
            if got_counts != want:
                wrong.append(f"graph {shape}: {q}\n  got  {sorted(got_counts.items())[:8]}\n"
                             f"  want {sorted(want.items())[:8]}")
            texts = [tuple(key_text(k) for k in ks) for ks in keyed]
            if ordered and all(None not in t for t in texts) and texts != sorted(texts):
                wrong.append(f"graph {shape}: {q}\n  groups out of key order: {texts[:8]}")
    assert not wrong, f"{len(wrong)} differ:\n" + "\n".join(wrong[:8])


@pytest.mark.parametrize("row_only", [False, True], ids=["chosen", "row"])
def test_long_keys_tell_kinds_apart(tmp_path, row_only):
    """33 items, and 17 columns of a whole-row DISTINCT (34 parts with their
    names): one item is a string, 0.0, a node, its id or an integer 0..39,
    so that parts of equal words and different kinds meet, in the first run
    of 32 parts' kinds and past it."""
    head = ("MATCH (n:P) WITH n ORDER BY n.k LIMIT 1 "
            "UNWIND ['s', 0.0, n, id(n), 't'] + range(0, 39) AS x ")
    same = ", ".join(f"{i} AS c{i}" for i in range(32))
    sixteen = ", ".join(f"{i} AS c{i}" for i in range(16))
    queries = [
        head + f"RETURN {same}, x, count(*) AS c",
        head + f"RETURN DISTINCT x, {same}",
        head + f"WITH DISTINCT {sixteen}, x RETURN count(*)",
        head + f"WITH {sixteen}, x, count(*) AS c RETURN count(*), sum(c)",
    ]
    job = {"graphs": [{"nodes": [("P", {"k": 0})], "rels": []}], "queries": queries}
    got = run_job(GRAPH_CHILD, job, tmp_path, row_only, "cold")[0]
    node_id = got["ids"][0]
    grouped, distinct, whole, counted = got["answers"]
    ints = set(range(40)) | {node_id}  # 0.0 is 0
    want = sorted(["Js", "Jt"] + ["node"] + [str(i) for i in ints])

    def text(v):
        return "node" if isinstance(v, dict) else "J" + v if isinstance(v, str) else str(int(v))

    assert all(r[:32] == list(range(32)) for r in grouped)
    assert sorted(text(r[32]) for r in grouped) == want
    assert sum(r[-1] for r in grouped) == 45
    # the distinct key's first part, in the first run of kinds
    assert all(r[1:] == list(range(32)) for r in distinct)
    assert sorted(text(r[0]) for r in distinct) == want
    assert whole == [[len(want)]] and counted == [[len(want), 45]]


def test_failing_keys_and_arguments_fail_at_the_first_row(tmp_path):
    """Keys and aggregation arguments that fail on some kinds of values:
    the statement fails at the first failing row, its keys before its
    arguments and one argument before the next, whatever the pipeline.
    The messages name the failing value, so another row's error shows."""
    fails = ["b.v - 1", "b.v AND true", "b.v * 2", "-b.v", "b.v + b.w"]
    queries = []
    for key in ["a.w % 2 AS g, ", "a.v * 2 AS g, ", "a.v - a.w AS g, ", ""]:
        for i, x in enumerate(fails):
            y = fails[(i + 2) % len(fails)]
            queries += [HOP + f"RETURN {key}sum({x}), max({y})",
                        HOP + f"RETURN {key}count(DISTINCT {x}), collect({y})",
                        HOP + f"RETURN {key}count(DISTINCT b), min({x})"]
    graphs = [make_graph(seed, 200, 900) for seed in (4, 5)]
    job = {"graphs": [{"nodes": n, "rels": r} for n, r in graphs], "queries": queries}
    runs = {}
    for row_only in (False, True):
        folder = tmp_path / f"run-{row_only}"
        folder.mkdir()
        runs[row_only] = run_job(GRAPH_CHILD, job, folder, row_only, "warm")
    wrong = []
    for chosen, rows in zip(runs[False], runs[True]):
        assert sum(isinstance(a, dict) for a in rows["answers"]) > len(queries) // 2
        wrong += [f"{q}\n  got  {str(a)[:160]}\n  want {str(b)[:160]}"
                  for q, a, b in zip(queries, chosen["answers"], rows["answers"], strict=True)
                  if a != b]
    assert not wrong, f"{len(wrong)} differ:\n" + "\n".join(wrong[:8])
