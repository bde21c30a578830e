"""Spellings one step from a fast neighbour answer as brute force does, on
both read pipelines (as the engine chooses, with statistics and property
columns built, and the row pipeline alone):

- a named path that nothing reads, and one that is read;
- count(), IS NULL and IS NOT NULL of a variable-length list, matched and
  optional, with an empty list (a zero-length step) counted;
- a node tested against a list bound before its MATCH (`x IN xs`,
  `id(x) IN xs`, `x = y`): duplicates, nulls and non-node elements in the
  list, an empty list, a null list, one list per group, a label on x, and
  a value that is no list (the error IN gives, where some row is tested);
- DISTINCT and ORDER BY over one of two WITH aliases, the other read or
  not.
"""
import collections
import random

import pytest

from pipelines import GRAPH_CHILD, run_job


def make_graph(seed, n, m):
    rng = random.Random(seed)
    nodes = [("P" if rng.random() < 0.8 else "Q", {"k": i, "g": rng.randrange(3)})
             for i in range(n)]
    # self-loops and repeated pairs included
    rels = [(rng.randrange(n), rng.randrange(n), "F" if rng.random() < 0.85 else "G")
            for _ in range(m)]
    return nodes, rels


def queries_and_answers(nodes, rels, ids, rel_ids):
    """(query, wanted rows) pairs; rows compare as sorted lists."""
    label = {ids[i]: lab for i, (lab, _) in enumerate(nodes)}
    k = {ids[i]: p["k"] for i, (_, p) in enumerate(nodes)}
    g = {ids[i]: p["g"] for i, (_, p) in enumerate(nodes)}
    out_f = collections.defaultdict(list)  # node -> [(rel, other)]
    for j, (a, b, t) in enumerate(rels):
        if t == "F":
            out_f[ids[a]].append((rel_ids[j], ids[b]))
    ps = [n for n in ids if label[n] == "P"]

    def walks(start, lo, hi):
        """(relationship list, end) of the trails of F from start."""
        found, stack = [], [((), start)]
        while stack:
            rs, at = stack.pop()
            if lo <= len(rs) <= hi:
                found.append((rs, at))
            if len(rs) < hi:
                for r, nxt in out_f[at]:
                    if r not in rs:
                        stack.append((rs + (r,), nxt))
        return found

    w12 = [(a, rs, c) for a in ps for rs, c in walks(a, 1, 2)]
    w01 = [(a, rs, c) for a in ps for rs, c in walks(a, 0, 1)]
    unmatched = [a for a in ps if not walks(a, 1, 2)]
    by_end = collections.Counter(k[c] for _, _, c in w12)
    by_length = collections.Counter(len(rs) for _, rs, _ in w12)

    def hop_count(xs):
        """Rows of (x)-[:F]->(b) with x in the node set xs."""
        return sum(len(out_f[x]) for x in xs)

    old = {n for n in ps if k[n] % 3 == 0}
    q_old = {n for n in old if label[n] == "Q"}
    end_rows = [b for a in ps for _, b in out_f[a]]
    ends = set(end_rows)
    per_group = collections.Counter()
    for n in old:
        per_group[g[n]] += len(out_f[n])
    cases = [
        # named paths
        ("MATCH p = (a:P)-[:F*1..2]->(c) RETURN count(*)", [[len(w12)]]),
        ("MATCH p = (a:P)-[:F*1..2]->(c) RETURN c.k, count(*)",
         sorted([e, n] for e, n in by_end.items())),
        ("MATCH p = (a:P)-[:F*1..2]->(c) WITH a, c RETURN count(*)", [[len(w12)]]),
        ("MATCH p = (a:P)-[:F*1..2]->(c) RETURN a.k, c.k",
         sorted([k[a], k[c]] for a, _, c in w12)),
        ("MATCH p = (a:P)-[:F*1..2]->(c) RETURN length(p), count(*)",
         sorted([n, c] for n, c in by_length.items())),
        ("MATCH p = (a:P)-[:F*1..2]->(c) RETURN size(relationships(p)) AS s ORDER BY s DESC "
         "LIMIT 1", [[max(by_length)]] if by_length else []),
        # variable-length lists counted and tested
        ("MATCH (a:P)-[r:F*1..2]->(c) RETURN count(r)", [[len(w12)]]),
        ("MATCH (a:P)-[r:F*1..2]->(c) WHERE r IS NOT NULL RETURN count(*)", [[len(w12)]]),
        ("MATCH (a:P)-[r:F*1..2]->(c) WHERE r IS NULL RETURN count(*)", [[0]]),
        ("MATCH (a:P)-[r:F*1..2]->(c) RETURN sum(size(r))", [[sum(len(rs) for _, rs, _ in w12)]]),
        ("MATCH (a:P)-[r:F*0..1]->(c) RETURN count(r), count(c)", [[len(w01), len(w01)]]),
        ("MATCH (a:P) OPTIONAL MATCH (a)-[r:F*1..2]->(c) RETURN count(r), count(*)",
         [[len(w12), len(w12) + len(unmatched)]]),
        ("MATCH (a:P) OPTIONAL MATCH (a)-[r:F*1..2]->(c) WITH a, r WHERE r IS NULL "
         "RETURN count(*)", [[len(unmatched)]]),
        ("MATCH (a:P) OPTIONAL MATCH (a)-[r:F*1..2]->(c) WHERE r IS NOT NULL "
         "RETURN count(c), count(*)", [[len(w12), len(w12) + len(unmatched)]]),
        # a node tested against a list bound before its MATCH
        ("MATCH (a:P) WHERE a.k % 3 = 0 WITH collect(a) AS xs "
         "MATCH (x)-[:F]->(b) WHERE x IN xs RETURN count(*)", [[hop_count(old)]]),
        ("MATCH (a:P) WHERE a.k % 3 = 0 WITH collect(a) + collect(a) + [null, 1, 'x'] + [collect(a)] "
         "AS xs MATCH (x)-[:F]->(b) WHERE x IN xs RETURN count(*)", [[hop_count(old)]]),
        ("MATCH (a) WHERE a.k % 3 = 0 WITH collect(a) AS xs "
         "MATCH (x:Q)-[:F]->(b) WHERE x IN xs RETURN count(*)",
         [[hop_count({n for n in ids if k[n] % 3 == 0 and label[n] == "Q"})]]),
        ("MATCH (a:P) WHERE a.k % 3 = 0 WITH collect(a) AS xs "
         "MATCH (x:Q)-[:F]->(b) WHERE x IN xs RETURN count(*)", [[hop_count(q_old)]]),
        ("MATCH (a:P) WHERE a.k < 0 WITH collect(a) AS xs "
         "MATCH (x)-[:F]->(b) WHERE x IN xs RETURN count(*)", [[0]]),
        ("MATCH (a:P) WHERE a.k % 3 = 0 WITH collect(id(a)) AS xs "
         "MATCH (x)-[:F]->(b) WHERE id(x) IN xs RETURN count(*)", [[hop_count(old)]]),
        ("MATCH (a:P) WHERE a.k % 3 = 0 WITH a.g AS g, collect(a) AS xs "
         "MATCH (x)-[:F]->(b) WHERE x IN xs RETURN g, count(*)",
         sorted([gg, c] for gg, c in per_group.items() if c)),
        ("MATCH (a:P) WHERE a.k % 3 = 0 WITH a AS y "
         "MATCH (x)-[:F]->(b) WHERE x = y RETURN count(*)", [[hop_count(old)]]),
        ("MATCH (a:P) WHERE a.k % 3 = 0 WITH collect(a) AS xs "
         "MATCH (x)-[:F]->(b) WHERE x IN xs RETURN x.k, b.k",
         sorted([k[x], k[b]] for x in old for _, b in out_f[x])),
        # collected with repeats (each end of a hop), DISTINCT, beside
        # another condition, the list read after, a list of relationships
        ("MATCH (a:P)-[:F]->(y) WITH collect(y) AS xs "
         "MATCH (x)-[:F]->(b) WHERE x IN xs RETURN count(*)", [[hop_count(ends)]]),
        ("MATCH (a:P)-[:F]->(y) WITH collect(DISTINCT y) AS xs "
         "MATCH (x:P)-[:F]->(b) WHERE x IN xs AND b.g = 1 RETURN count(*)",
         [[sum(1 for x in ends if label[x] == "P" for _, b in out_f[x] if g[b] == 1)]]),
        ("MATCH (a:P)-[:F]->(y) WITH collect(y) AS xs "
         "MATCH (x)-[:F]->(b) WHERE x IN xs RETURN count(*), size(xs)",
         [[hop_count(ends), len(end_rows)]] if hop_count(ends) else []),
        ("MATCH (a:P)-[:F]->(y) WITH collect(y) AS xs "
         "MATCH (x)-[:F]->(b) WHERE x IN xs AND b IN xs RETURN count(*)",
         [[sum(1 for x in ends for _, b in out_f[x] if b in ends)]]),
        ("MATCH (a:P)-[r:F]->(y) WITH collect(r) AS xs "
         "MATCH (x)-[:F]->(b) WHERE x IN xs RETURN count(*)", [[0]]),
        ("MATCH (a:P)-[:F]->(y) WITH collect(y) AS xs "
         "MATCH (b)<-[:F]-(x) WHERE x IN xs RETURN b.k, count(*)",
         sorted([kk, c] for kk, c in collections.Counter(
             k[b] for x in ends for _, b in out_f[x]).items())),
        ("WITH null AS xs MATCH (x)-[:F]->(b) WHERE x IN xs RETURN count(*)", [[0]]),
        ("WITH 5 AS xs MATCH (x)-[:F]->(b) WHERE x IN xs RETURN count(*)",
         "error" if any(out_f.values()) else [[0]]),
        # one of two WITH aliases
        ("MATCH (a:P) WITH a.g AS g, a.k AS k RETURN DISTINCT g",
         sorted([x] for x in {g[n] for n in ps})),
        ("MATCH (a:P) WITH a.g AS g, a.k AS k RETURN k ORDER BY g, k",
         [[k[n]] for n in sorted(ps, key=lambda n: (g[n], k[n]))]),
        ("MATCH (a:P) WITH a.g AS g, a.k AS k RETURN DISTINCT k ORDER BY k DESC LIMIT 2",
         [[x] for x in sorted({k[n] for n in ps}, reverse=True)[:2]]),
        ("MATCH (a:P) WITH a.g AS g, a.k AS k RETURN g, count(k)",
         sorted([x, c] for x, c in collections.Counter(g[n] for n in ps).items())),
    ]
    return cases


SHAPES = [(1, 0, 0), (2, 12, 30), (3, 30, 90), (4, 40, 60)]
ORDERED = ("ORDER BY", "LIMIT")


@pytest.mark.parametrize("row_only", [False, True], ids=["chosen", "row"])
def test_neighbour_spellings_equal_brute_force(tmp_path, row_only):
    graphs = [make_graph(*s) for s in SHAPES]
    # The ids are known once the child made the graphs; the queries do not
    # depend on them.
    nodes, rels = graphs[0]
    template = queries_and_answers(nodes, rels, list(range(len(nodes))), list(range(len(rels))))
    job = {"graphs": [{"nodes": n, "rels": r} for n, r in graphs],
           "queries": [q for q, _ in template]}
    got = run_job(GRAPH_CHILD, job, tmp_path, row_only, "cold" if row_only else "warm")
    wrong = []
    for shape, (nodes, rels), have in zip(SHAPES, graphs, got, strict=True):
        cases = queries_and_answers(nodes, rels, have["ids"], have["rel_ids"])
        for (q, want), h in zip(cases, have["answers"], strict=True):
            if want == "error":
                ok = isinstance(h, dict) and "IN requires a list" in h["error"]
            else:
                ok = not isinstance(h, dict) and (
                    h == want if any(w in q for w in ORDERED) else sorted(h) == want)
            if not ok:
                wrong.append(f"graph {shape}: {q}\n  got  {str(h)[:200]}\n  want {str(want)[:200]}")
    assert not wrong, f"{len(wrong)} differ:\n" + "\n".join(wrong)
