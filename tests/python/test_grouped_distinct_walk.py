"""DISTINCT aggregates and WITH DISTINCT per group, where the groups are keys
of the nodes before the last hop (several keys, expressions over one or two
nodes, the node itself) and the arguments read the last node alone, against
a brute force over the expanded rows computed here, on both read pipelines.

The graph has self-loops and parallel relationships, so that the last hop
meets terminals it reached already in the group and relationships an earlier
hop bound; its grouping property mixes 1 and 1.0 (one group), strings and
nulls. Lists are compared as bags; the two pipelines must also agree on the
order of every list.
"""
import collections
import random
import re

import pytest

from pipelines import GRAPH_CHILD, run_job
from test_distinct_oracle import key

VS = [1, 1.0, 2, "x", None, 3.5]


def make_graph(seed, n=70, m=260):
    rng = random.Random(seed)
    nodes = [("P" if rng.random() < 0.8 else "Q", {"k": i, "v": rng.choice(VS), "w": i % 3})
             for i in range(n)]
    for props in nodes:
        if props[1]["v"] is None:
            del props[1]["v"]
    rels = [(rng.randrange(n), rng.randrange(n), "R" if rng.random() < 0.85 else "S")
            for _ in range(m)]
    rels += [(i, i, "R") for i in range(0, n, 9)]  # self-loops
    rels += rels[:20]  # parallel relationships
    return nodes, rels


def canon(v):
    return key(v) if not isinstance(v, list) else ("L", tuple(sorted(canon(x) for x in v)))


def distinct_by_key(values):
    seen, out = set(), []
    for v in values:
        if v is not None and key(v) not in seen:
            seen.add(key(v))
            out.append(v)
    return out


def nums(values):
    return [v for v in values if isinstance(v, (int, float)) and not isinstance(v, bool)]


# (query, keys over the bound row, aggregates over a group's rows); a row
# binds a, (m,) b as node indexes. Aggregates answer from the distinct
# values of their argument, as DISTINCT does.
ONE = "MATCH (a:P)-[:R]->(b) "
TWO = "MATCH (a:P)-[:R]->(m)-[:R]->(b) "
CASES = [
    (ONE + "RETURN a.k % 3 AS g, a.v AS h, count(DISTINCT b), collect(DISTINCT b.k)",
     lambda r, p: [p[r["a"]]["k"] % 3, p[r["a"]].get("v")],
     [lambda rows, p: len({r["b"] for r in rows}),
      lambda rows, p: distinct_by_key(p[r["b"]]["k"] for r in rows)]),
    (TWO + "RETURN (a.k + m.k) % 4 AS g, count(DISTINCT b), sum(DISTINCT b.k % 5)",
     lambda r, p: [(p[r["a"]]["k"] + p[r["m"]]["k"]) % 4],
     [lambda rows, p: len({r["b"] for r in rows}),
      lambda rows, p: sum(distinct_by_key(p[r["b"]]["k"] % 5 for r in rows))]),
    (TWO + "RETURN m.v AS g, collect(DISTINCT b), min(DISTINCT b.k), avg(DISTINCT b.k)",
     lambda r, p: [p[r["m"]].get("v")],
     [lambda rows, p: distinct_by_key({"node": r["b"]} for r in rows),
      lambda rows, p: min(p[r["b"]]["k"] for r in rows),
      lambda rows, p: (lambda xs: sum(xs) / len(xs))(distinct_by_key(p[r["b"]]["k"]
                                                                     for r in rows))]),
    (ONE + "WHERE b.k % 3 <> 1 RETURN a.k % 4 AS g, b.k % 2 AS h, count(DISTINCT b.v), "
     "collect(DISTINCT id(b) % 7)",
     lambda r, p: [p[r["a"]]["k"] % 4, p[r["b"]]["k"] % 2],
     [lambda rows, p: len(distinct_by_key(p[r["b"]].get("v") for r in rows)),
      lambda rows, p: distinct_by_key(r["bid"] % 7 for r in rows)]),
    (ONE + "WITH a, collect(DISTINCT b.v) AS c, max(DISTINCT b.k) AS x RETURN a.k, c, x",
     lambda r, p: [p[r["a"]]["k"]],
     [lambda rows, p: distinct_by_key(p[r["b"]].get("v") for r in rows),
      lambda rows, p: max(p[r["b"]]["k"] for r in rows)]),
    (ONE + "WITH DISTINCT a.k % 5 AS g, b RETURN g, count(*)",
     lambda r, p: [p[r["a"]]["k"] % 5],
     [lambda rows, p: len({r["b"] for r in rows})]),
    (TWO + "WITH a.k % 2 AS g, count(DISTINCT b) AS c, sum(DISTINCT b.v) AS s RETURN g, c, s",
     lambda r, p: [p[r["a"]]["k"] % 2],
     [lambda rows, p: len({r["b"] for r in rows}),
      lambda rows, p: sum(nums(distinct_by_key(p[r["b"]].get("v") for r in rows)))]),
    ("MATCH (a:P)-[:R]->(m)-[:R]-(b) RETURN m.k % 3 AS g, count(DISTINCT b)",
     lambda r, p: [p[r["m"]]["k"] % 3],
     [lambda rows, p: len({r["b"] for r in rows})]),
    # node keys: one whose values 1 and 1.0 are coded apart but group
    # together (a terminal they share counts once), computed keys, and a
    # property coded one to one
    (ONE + "RETURN a.v AS g, count(DISTINCT b), collect(DISTINCT id(b)) AS ids",
     lambda r, p: [p[r["a"]].get("v")],
     [lambda rows, p: len({r["b"] for r in rows}),
      lambda rows, p: distinct_by_key(r["bid"] for r in rows)]),
    (TWO + "RETURN m.k % 5 AS g, a.k % 2 AS h, count(DISTINCT b), collect(DISTINCT b)",
     lambda r, p: [p[r["m"]]["k"] % 5, p[r["a"]]["k"] % 2],
     [lambda rows, p: len({r["b"] for r in rows}),
      lambda rows, p: distinct_by_key({"node": r["b"]} for r in rows)]),
    (TWO + "RETURN a.w AS g, count(DISTINCT b), count(DISTINCT id(b)), collect(DISTINCT b)",
     lambda r, p: [p[r["a"]]["w"]],
     [lambda rows, p: len({r["b"] for r in rows}), lambda rows, p: len({r["b"] for r in rows}),
      lambda rows, p: distinct_by_key({"node": r["b"]} for r in rows)]),
]


def rows_of(query, nodes, rels, ids):
    """The rows the query's pattern binds (relationships unique per row)."""
    p = [pr for _, pr in nodes]
    out = collections.defaultdict(list)
    for j, (s, d, t) in enumerate(rels):
        if t == "R":
            out[s].append((j, d))
    undirected = collections.defaultdict(list)
    for j, (s, d, t) in enumerate(rels):
        if t == "R":
            undirected[s].append((j, d))
            if s != d:
                undirected[d].append((j, s))
    starts = [i for i, (label, _) in enumerate(nodes) if label == "P"]
    rows = []
    if query.startswith(ONE):
        for a in starts:
            for _, b in out[a]:
                rows.append({"a": a, "b": b})
    else:
        last = undirected if "-(b)" in query else out
        for a in starts:
            for j1, m in out[a]:
                for j2, b in last[m]:
                    if j1 != j2:
                        rows.append({"a": a, "m": m, "b": b})
    if "WHERE b.k % 3 <> 1" in query:
        rows = [r for r in rows if p[r["b"]]["k"] % 3 != 1]
    for r in rows:
        r["bid"] = ids[r["b"]]
    return rows


def expected(case, nodes, rels, ids):
    query, keys, aggs = case
    p = [pr for _, pr in nodes]
    groups = collections.defaultdict(list)
    shown = {}
    for r in rows_of(query, nodes, rels, ids):
        k = keys(r, p)
        c = tuple(key(v) for v in k)
        groups[c].append(r)
        shown.setdefault(c, k)
    answer = []
    for c, rows in groups.items():
        values = [f(rows, p) for f in aggs]
        answer.append([canon(v) for v in shown[c] + values])
    return sorted(answer)


# Nodes come back as text; collect(DISTINCT b) is compared by the k in it.
def node_k(text):
    return int(re.search(r"\bk: (\d+)", text).group(1))


def answer_form(rows):
    out = []
    for row in rows:
        vals = []
        for v in row:
            if isinstance(v, list) and v and isinstance(v[0], str) and v[0].startswith("("):
                v = [{"node": node_k(x)} for x in v]
            vals.append(canon(v))
        out.append(vals)
    return sorted(out)


@pytest.mark.parametrize("seed", [3, 8])
def test_grouped_distinct_terminals_match_brute_force(tmp_path, seed):
    nodes, rels = make_graph(seed)
    queries = [q for q, _, _ in CASES]
    runs = {}
    # The column pipeline walks the adjacency snapshot ("warm") or, for a
    # few sources before it is built, the stored lists ("cold").
    for row_only, mode in ((False, "warm"), (False, "cold"), (True, "warm")):
        folder = tmp_path / f"{row_only}-{mode}"
        folder.mkdir()
        job = {"graphs": [{"nodes": nodes, "rels": rels}], "queries": queries}
        runs[row_only, mode] = run_job(GRAPH_CHILD, job, folder, row_only, mode)[0]
    ids = runs[False, "warm"]["ids"]
    wrong = []
    for i, case in enumerate(CASES):
        want = expected(case, nodes, rels, ids)
        for run in runs:
            got = runs[run]["answers"][i]
            assert not isinstance(got, dict), (case[0], got)
            have = answer_form(got)
            if have != want:
                wrong.append(f"{case[0]} ({run})\n got  {have}\n want {want}")
            assert got == runs[True, "warm"]["answers"][i], (case[0], run)
    assert not wrong, "\n".join(wrong)


def test_a_key_failing_on_a_row_without_terminal_fails_nothing(tmp_path):
    """The key is evaluated over rows before the last hop; a row that
    reaches no terminal never existed for the aggregation, so its failing
    key is no error, while the same key on a row that does reach one is."""
    nodes = [("P", {"k": 1}), ("P", {"k": "text"}), ("P", {"k": 2})]
    graphs = [{"nodes": nodes, "rels": [(0, 2, "R"), (2, 0, "R"), (0, 0, "R")]},
              {"nodes": nodes, "rels": [(0, 2, "R"), (1, 2, "R")]}]
    queries = ["MATCH (a:P)-[:R]->(b) RETURN a.k % 2 AS g, count(DISTINCT b) ORDER BY g",
               "MATCH (a:P)-[:R]->(b) WITH a.k - 1 AS g, collect(DISTINCT b.k) AS c "
               "RETURN g, size(c) ORDER BY g"]
    for row_only in (False, True):
        folder = tmp_path / str(row_only)
        folder.mkdir()
        got = run_job(GRAPH_CHILD, {"graphs": graphs, "queries": queries}, folder, row_only,
                      "warm")
        assert got[0]["answers"] == [[[0, 1], [1, 2]], [[0, 2], [1, 1]]], row_only
        assert all("error" in a for a in got[1]["answers"]), (row_only, got[1]["answers"])
