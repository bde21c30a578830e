"""ORDER BY ... LIMIT over a projection, against brute force computed here, on
both read pipelines (as the engine chooses, with statistics and property
columns built, and the row pipeline alone).

The graph has many ties: node values and relationship weights of mixed
types (numbers, strings, booleans, lists, null and missing) drawn from small
pools, self-loops and parallel relationships, and more rows than one batch,
so the kept rows' cut moves many times while rows stream past it. Keys name
projected columns (an alias may shadow a variable), read variables a
projection passes on or keeps, or read what a WITH hid; SKIP, LIMIT 0,
DISTINCT and aggregates sit in front of the cut. Where the keys leave ties
the bounded answer must be the first rows of the engine's own unbounded
sort. A row that fails in a projection item or a key fails the statement
even when it orders after the cut. Some keys are computed from one
property (-a.v, coalesce(a.v, ...), b.v IS NULL).
"""
import functools
import json
import random

import pytest

from pipelines import run_job

N_NODES = 60
N_RELS = 3000
NODE_VALUES = [0, 1, 2, 3, 4.5, "a", "b", True, [1, 2], None, "missing"]
REL_VALUES = [-2, 0, 7, 7, 7, 8.5, "x", "y", False, [3], None, "missing"]

RANK = {dict: 0, list: 1, str: 2, bool: 3, int: 4, float: 4, type(None): 5}


def compare(x, y):
    """ORDER BY's order of two property values: strings before booleans before
    numbers, null last."""
    kx, ky = (RANK[type(x)], x if x is not None else 0), (RANK[type(y)], y if y is not None else 0)
    return (kx > ky) - (kx < ky)


def sort_rows(rows, keys):
    """Stable sort by key positions, each (index, ascending)."""
    def cmp(r, s):
        for i, up in keys:
            c = compare(r[i], s[i])
            if c:
                return c if up else -c
        return 0
    return sorted(rows, key=functools.cmp_to_key(cmp))


def hashable(v):
    return (type(v).__name__, json.dumps(v))


def make_graph():
    rng = random.Random(11)
    nodes = []
    for _ in range(N_NODES):
        v = rng.choice(NODE_VALUES)
        nodes.append({} if v == "missing" else {"v": v})
        if len(nodes) % 4:
            nodes[-1]["s"] = f"n{len(nodes) % 5}"  # strings or missing
        nodes[-1]["t"] = True if len(nodes) % 7 == 0 else "t"  # strings and booleans
    rels = []
    for i in range(N_RELS):
        s = rng.randrange(N_NODES)
        d = s if rng.random() < 0.05 else rng.randrange(N_NODES)
        props = {"i": i}
        w = rng.choice(REL_VALUES)
        if w != "missing":
            props["w"] = w
        rels.append([s, d, props])
    return nodes, rels


SCRIPT = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
db = quilfen.Quilfen(sys.argv[2] + "/db")
nodes = db.add_nodes([("P", json.dumps(p)) for p in job["nodes"]])
db.add_edges([(nodes[s], nodes[d], "R", json.dumps(p)) for s, d, p in job["rels"]])
if job["columns"]:
    db.materialize_edge_statistics()
    db.materialize_property_columns()
print(json.dumps(answers(db, job["queries"])))
"""

HOP = "MATCH (a:P)-[r:R]->(b) "


def brute_cases(nodes, rels):
    """(query, wanted rows) pairs whose keys decide every order."""
    def v(n):
        return nodes[n].get("v")

    full = [(v(s), v(d), p.get("w"), p["i"], s, d) for s, d, p in rels]
    by_w = sort_rows(full, [(2, False), (0, True), (1, True), (3, True)])
    by_a = sort_rows(full, [(0, True), (2, False), (3, True)])
    by_w_up = sort_rows(full, [(2, True), (3, True)])
    distinct_w = []
    for w in (p.get("w") for _, _, p in rels):
        if hashable(w) not in {hashable(x) for x in distinct_w}:
            distinct_w.append(w)
    counts = {}
    for s, _, _ in rels:
        counts.setdefault(hashable(v(s)), [v(s), 0])[1] += 1
    groups = sort_rows([tuple(g) for g in counts.values()], [(1, False), (0, True)])
    cut = [list(t[:4]) for t in by_w]
    return [
        (HOP + "RETURN a.v, b.v, r.w, r.i ORDER BY r.w DESC, a.v, b.v, r.i LIMIT 10", cut[:10]),
        (HOP + "RETURN a.v, b.v, r.w, r.i ORDER BY r.w DESC, a.v, b.v, r.i SKIP 7 LIMIT 30",
         cut[7:37]),
        (HOP + "RETURN a.v, b.v, r.w, r.i ORDER BY r.w DESC, a.v, b.v, r.i SKIP 2990 LIMIT 50",
         cut[2990:]),
        (HOP + "RETURN a.v, b.v, r.w, r.i ORDER BY r.w DESC, a.v, b.v, r.i LIMIT 0", []),
        (HOP + "RETURN a.v, r.w, r.i ORDER BY a.v, r.w DESC, r.i LIMIT 40",
         [[t[0], t[2], t[3]] for t in by_a[:40]]),
        # Nulls and missing weights last ascending, first descending.
        (HOP + "RETURN r.w, r.i ORDER BY r.w, r.i LIMIT 2800",
         [[t[2], t[3]] for t in by_w_up[:2800]]),
        (HOP + "RETURN r.w, r.i ORDER BY r.w DESC, r.i DESC LIMIT 400",
         [[t[2], t[3]] for t in sort_rows(full, [(2, False), (3, False)])[:400]]),
        # An alias shadows the node a; the keys name the projected columns.
        (HOP + "RETURN r.w AS a, b.v AS k, r.i AS i, a.v AS x "
               "ORDER BY a DESC, x, k, i LIMIT 12",
         [[t[2], t[1], t[3], t[0]] for t in by_w[:12]]),
        (HOP + "RETURN a, r.w AS w, r.i ORDER BY w DESC, a.v, b.v, r.i LIMIT 5",
         [[nodes[t[4]], t[2], t[3]] for t in by_w[:5]]),
        # The alias a is the node b: a.v reads b's value.
        (HOP + "RETURN b AS a, r.w AS w, r.i ORDER BY a.v, w DESC, a.v, r.i LIMIT 6",
         [[nodes[t[5]], t[2], t[3]] for t in sort_rows(full, [(1, True), (2, False), (3, True)])[:6]]),
        (HOP + "WITH a, b, r ORDER BY r.w DESC, a.v, b.v, r.i LIMIT 6 RETURN a.v, b.v, r.w, r.i",
         cut[:6]),
        (HOP + "WITH r.w AS w, r.i AS i, a.v AS x, b.v AS y "
               "ORDER BY w DESC, x, y, i LIMIT 8 RETURN x, y, w, i", cut[:8]),
        (HOP + "WITH a.v AS x, r ORDER BY r.w DESC, x, b.v, r.i LIMIT 9 RETURN x, r.w, r.i",
         [[t[0], t[2], t[3]] for t in by_w[:9]]),
        (HOP + "WITH a.v AS x, b.v AS y, r.i AS i ORDER BY r.w DESC, x, y, i LIMIT 9 "
               "RETURN x, y, i", [[t[0], t[1], t[3]] for t in by_w[:9]]),
        (HOP + "RETURN DISTINCT r.w ORDER BY r.w DESC LIMIT 5",
         [list(w) for w in sort_rows([(w,) for w in distinct_w], [(0, False)])[:5]]),
        (HOP + "RETURN a.v AS v, count(*) AS c ORDER BY c DESC, v LIMIT 4",
         [list(g) for g in groups[:4]]),
        # Keys computed from one property.
        (HOP + "RETURN a.v, b.v ORDER BY coalesce(a.v, 'zz'), b.v LIMIT 20",
         [list(t[:2]) for t in sort_rows(
             [(t[0], t[1], "zz" if t[0] is None else t[0]) for t in full], [(2, True), (1, True)])
          [:20]]),
        (HOP + "RETURN a.v, b.v ORDER BY b.v DESC, a.v IS NULL DESC, a.v LIMIT 15",
         [list(t[:2]) for t in sort_rows(
             [(t[0], t[1], t[0] is None) for t in full], [(1, False), (2, False), (0, True)])[:15]]),
        # Items that may fail, each of one node property, under the cut.
        (HOP + "RETURN coalesce(a.v, 'none'), r.i ORDER BY r.i DESC LIMIT 7",
         [["none" if t[0] is None else t[0], t[3]]
          for t in sorted(full, key=lambda t: -t[3])[:7]]),
        # ... which the kinds of the property rule out of failing.
        (HOP + "RETURN toUpper(a.s) + '!', r.i ORDER BY r.i DESC LIMIT 6",
         [[None if "s" not in nodes[sn] else nodes[sn]["s"].upper() + "!", p["i"]]
          for sn, _, p in sorted(rels, key=lambda t: -t[2]["i"])[:6]]),
        ("MATCH (a:P) WHERE a.v IN [0, 1, 2, 3, 4.5] RETURN a.v AS x ORDER BY -a.v LIMIT 3",
         [[x] for x in sorted((n["v"] for n in nodes if n.get("v") in (0, 1, 2, 3, 4.5)
                               and not isinstance(n.get("v"), bool)), reverse=True)[:3]]),
    ]


# Queries whose keys leave ties: the bounded answer is the unbounded one cut.
TIED = [
    (HOP + "RETURN a.v, r.w, r.i ORDER BY r.w DESC", 10, 0),
    (HOP + "RETURN a.v, r.w, r.i ORDER BY r.w", 25, 0),
    (HOP + "RETURN b.v, r.i ORDER BY b.v", 20, 4),
    (HOP + "RETURN a.v AS x, r.i ORDER BY x DESC", 15, 3),
    (HOP + "WITH a, r ORDER BY r.w DESC", 7, 0),
    (HOP + "RETURN a, r.w AS w, r.i ORDER BY w", 30, 2),
    # Counts per node, sorted through the projections above the groups.
    (HOP + "WITH a, count(b) AS d RETURN a.v, d ORDER BY d DESC", 5, 1),
    (HOP + "WITH a, count(*) AS d RETURN a.v AS x, d AS e ORDER BY e, x", 9, 0),
    (HOP + "WITH a, count(b) AS d WITH a, d, a.v AS x RETURN x, d ORDER BY d DESC", 3, 0),
    # Node keys under whole nodes, ids and maps: the hops hand over only
    # the rows the order keeps.
    (HOP + "RETURN a, b.v ORDER BY b.v DESC, a.v", 7, 2),
    (HOP + "RETURN id(b), a.v ORDER BY a.v, b.v DESC", 12, 0),
    (HOP + "RETURN b, a.v AS x, properties(a) ORDER BY x DESC, b.v", 5, 3),
    (HOP + "RETURN labels(b), a.v AS x ORDER BY x DESC, b.v", 5, 3),
    (HOP + "WITH a, b, r ORDER BY b.v, a.v DESC", 9, 1),
    (HOP + "WITH a.v AS x, b.v AS y, r.i AS i WHERE y IS NOT NULL "
           "RETURN x, y, i ORDER BY y DESC, x", 6, 2),
    (HOP + "WITH a, b.v AS y RETURN a.v, y ORDER BY y, a.v DESC", 8, 0),
    # Node properties alone: later keys read only for the rows the first keeps.
    (HOP + "RETURN a.v, b.v ORDER BY b.v DESC, a.v", 11, 3),
    (HOP + "RETURN b.v, a.v ORDER BY a.v, b.v DESC", 40, 0),
]

# A row past the cut that fails in an item or a key fails the statement.
FAILING = [
    HOP + "WITH r, CASE WHEN r.i = 2999 THEN 5 ELSE b END AS x "
          "RETURN r.w, x.v ORDER BY r.w DESC, r.i LIMIT 1",
    HOP + "WITH r, CASE WHEN r.i = 2999 THEN 5 ELSE b END AS x "
          "RETURN r.w, r.i ORDER BY r.w DESC, r.i, x.v LIMIT 1",
    HOP + "RETURN r.w, r.i, CASE WHEN r.i = 2999 THEN 1 / 0 ELSE 1 END "
          "ORDER BY r.w DESC, r.i LIMIT 1",
    HOP + "WITH a, count(b) AS d RETURN d, CASE WHEN d < 50 THEN 1 / 0 ELSE 1 END "
          "ORDER BY d DESC LIMIT 1",
    HOP + "RETURN a.v, b.v ORDER BY b.v DESC, -a.v LIMIT 1",
    "MATCH (a:P) RETURN a.v ORDER BY -a.v LIMIT 1",
    HOP + "RETURN a.v * 2, r.i ORDER BY r.i DESC LIMIT 1",
    "MATCH (a:P) RETURN a.v * 2 AS x, a.v ORDER BY a.v LIMIT 1",
    "MATCH (a:P) RETURN a.t + '!' AS x ORDER BY a.s LIMIT 1",
    "MATCH (a:P) RETURN toString(a.v) AS x ORDER BY a.s DESC LIMIT 1",
]


def tied_queries():
    out = []
    for text, limit, skip in TIED:
        ret = "" if " RETURN " in text else " RETURN a.v, r.w, r.i"
        out.append(text + f" SKIP {skip} LIMIT {limit}" + ret)
        out.append(text + ret)
    return out


@pytest.mark.parametrize("row_only", [False, True], ids=["default", "row-only"])
def test_top_k_matches_brute_force(tmp_path, row_only):
    nodes, rels = make_graph()
    cases = brute_cases(nodes, rels)
    queries = [q for q, _ in cases] + tied_queries() + FAILING
    got = run_job(SCRIPT, {"nodes": nodes, "rels": rels, "queries": queries,
                           "columns": not row_only}, tmp_path, row_only)
    wrong = []
    for (q, want), have in zip(cases, got):
        if have != want:
            wrong.append(f"{q}\n  got  {str(have)[:300]}\n  want {str(want)[:300]}")
    tied = got[len(cases):len(cases) + 2 * len(TIED)]
    for (text, limit, skip), bounded, whole in zip(TIED, tied[0::2], tied[1::2]):
        if bounded != whole[skip:skip + limit]:
            wrong.append(f"{text} SKIP {skip} LIMIT {limit}\n  got  {str(bounded)[:300]}\n"
                         f"  want {str(whole[skip:skip + limit])[:300]}")
    for q, have in zip(FAILING, got[len(cases) + 2 * len(TIED):]):
        if not isinstance(have, dict):
            wrong.append(f"{q}\n  no error: {str(have)[:200]}")
    assert not wrong, f"{len(wrong)} differ:\n" + "\n".join(wrong)
