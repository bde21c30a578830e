"""Spellings the planner reads as a faster neighbour answer as brute force
does, on both read pipelines (as the engine chooses, with statistics and
property columns built, and the row pipeline alone):

- a name a WITH binds to a literal, a parameter or a written list, read by
  a later WHERE, a hop's condition, a grouping key, an aggregate or the
  answer, through further WITHs, beside an OPTIONAL MATCH, shadowed by a
  comprehension's own name, and unread;
- a grouping with only constant keys over no rows (no row, not one), and
  a constant key beside others;
- count() of a literal or a written list (the rows, or none of null);
- a missing parameter bound and never read (still the error it was);
- nodes compared by identity (a <> b, a = b, id(a) < id(b)) across one or
  two hops and in an optional part, and count() of a named path;
- a hop's relationship type tested by a WHERE (=, either way round, and
  IN a list; undirected; over a hop whose type is written); a label tested
  as 'L' IN labels(v) (and of a relationship, still the error);
- a ranged step of exactly one relationship, unnamed (a single hop) and
  named (a list of one);
- UNWIND of collect(v): plain, DISTINCT, over a sort, with the list read
  again, and of an optional part's nulls (which collect skips);
- WITH *, alone, under a WHERE, over an optional part;
- v['k'] and properties(v).k of a node or relationship, as v.k, and the
  same spellings on values that are no entity (maps, null, a number, a
  list), which keep their own rules.
"""
import collections
import random

import pytest

from pipelines import GRAPH_CHILD, run_job


def make_graph(seed, n, m):
    rng = random.Random(seed)
    nodes = [("P" if rng.random() < 0.8 else "Q", {"k": i, "g": rng.randrange(4)})
             for i in range(n)]
    rels = [(rng.randrange(n), rng.randrange(n), "F" if rng.random() < 0.8 else "G",
             {"w": rng.randrange(5)}) for _ in range(m)]
    return nodes, rels


def queries_and_answers(nodes, rels, ids):
    """(query, wanted rows) pairs; unordered rows compare sorted."""
    label = {ids[i]: lab for i, (lab, _) in enumerate(nodes)}
    k = {ids[i]: p["k"] for i, (_, p) in enumerate(nodes)}
    g = {ids[i]: p["g"] for i, (_, p) in enumerate(nodes)}
    ps = [n for n in ids if label[n] == "P"]
    hops = [(ids[a], ids[b], p["w"]) for a, b, t, p in rels if label[ids[a]] == "P" and t == "F"]
    g_rels = [(ids[a], ids[b]) for a, b, t, _ in rels if t == "G"]
    by_g = collections.Counter(g[n] for n in ps if k[n] > 2)
    out_degree = collections.Counter(a for a, _, _ in hops)
    every = [(j, ids[a], ids[b]) for j, (a, b, t, _) in enumerate(rels) if t == "F"]
    pairs = [(a, c) for j, a, b in every if label[a] == "P"
             for k, b2, c in every if b2 == b and k != j]
    two_hops = len(pairs)
    two_hops_apart = sum(1 for a, c in pairs if a != c)
    return [
        ("WITH 2 AS lim MATCH (a:P) WHERE a.k > lim RETURN count(*)",
         [[sum(1 for n in ps if k[n] > 2)]]),
        (["WITH $lim AS lim MATCH (a:P) WHERE a.k > lim RETURN count(*), lim", {"lim": 3}],
         [[c, 3] for c in [sum(1 for n in ps if k[n] > 3)] if c]),
        ("WITH 2 AS lim, 'x' AS t MATCH (a:P)-[r:F]->(b) WHERE r.w >= lim RETURN count(*)",
         [[sum(1 for _, _, w in hops if w >= 2)]]),
        ("WITH [1, 2, 2, null] AS xs MATCH (a:P) WHERE a.g IN xs RETURN count(*)",
         [[sum(1 for n in ps if g[n] in (1, 2))]]),
        ("WITH 1 AS one MATCH (a:P) WHERE a.k > 2 RETURN a.g, one, count(*) AS c",
         sorted([x, 1, c] for x, c in by_g.items())),
        ("MATCH (a:P) WITH a, 1 AS one MATCH (a)-[:F]->(b) RETURN count(*)", [[len(hops)]]),
        ("MATCH (a:P) WITH a, 7 AS s MATCH (a)-[:F]->(b) RETURN sum(s), count(*)",
         [[7 * len(hops), len(hops)]]),
        ("MATCH (a:P) WITH a, 7 AS s WITH a, s AS t MATCH (a)-[:F]->(b) RETURN t, count(*)",
         [[7, len(hops)]] if hops else []),
        ("MATCH (a:P) WITH a, 3 AS c RETURN c, count(*)", [[3, len(ps)]] if ps else []),
        ("MATCH (a:P) WITH 3 AS c, count(*) AS n RETURN c, n", [[3, len(ps)]] if ps else []),
        ("MATCH (a:Nope) WITH 3 AS c, count(*) AS n RETURN c, n", []),
        ("MATCH (a:Nope) RETURN count(*)", [[0]]),
        ("MATCH (a:Nope) RETURN count(*), 1 AS one", []),
        ("MATCH (a:P)-[:F]->(b) RETURN b.g, count(*), 'x' AS t",
         sorted([x, c, "x"] for x, c in collections.Counter(g[b] for _, b, _ in hops).items())),
        ("MATCH (a:P)-[:F]->(b) WITH b.g AS x, 2 AS two, count(*) AS c RETURN x, c * two",
         sorted([x, 2 * c] for x, c in collections.Counter(g[b] for _, b, _ in hops).items())),
        ("WITH 2 AS lim MATCH (a:P) OPTIONAL MATCH (a)-[r:F]->(b) WHERE r.w > lim "
         "RETURN count(b)", [[sum(1 for _, _, w in hops if w > 2)]]),
        ("WITH 2 AS x MATCH (a:P) WHERE a.k = 0 RETURN [x IN range(5, 6) | x + 1], x",
         [[[6, 7], 2]] if any(k[n] == 0 for n in ps) else []),
        ("WITH 2 AS lim MATCH (a:P) WHERE all(lim IN [a.k] WHERE lim >= 0) AND a.k > lim "
         "RETURN count(*)", [[sum(1 for n in ps if k[n] > 2)]]),
        ("MATCH (a:P)-[:F]->(b) RETURN count(1), count('x'), count([1]), count(null), "
         "count(DISTINCT 1)", [[len(hops), len(hops), len(hops), 0, 1 if hops else 0]]),
        ("MATCH (a:P) RETURN a.g, count(2) AS c",
         sorted([x, c] for x, c in collections.Counter(g[n] for n in ps).items())),
        ("WITH $missing AS x RETURN 1", "missing parameter"),
        ("WITH $missing AS x MATCH (a:P) RETURN count(*)", "missing parameter"),
        # nodes compared by identity; named paths counted
        ("MATCH (a:P)-[:F]->(b) WHERE a <> b RETURN b.g, count(*)",
         sorted([x, c] for x, c in collections.Counter(g[b] for a, b, _ in hops if a != b).items())),
        ("MATCH (a:P)-[:F]->(b) WHERE a = b RETURN count(*)", [[sum(1 for a, b, _ in hops if a == b)]]),
        ("MATCH (a:P)-[:F]->(b) WHERE id(a) < id(b) RETURN count(*)",
         [[sum(1 for a, b, _ in hops if a < b)]]),
        # a node is no number, whatever its id
        ("MATCH (a:P)-[:F]->(b) WHERE a = 3 RETURN count(*)", [[0]]),
        ("MATCH (a:P)-[:F]->(b) WHERE b = id(a) RETURN count(*)", [[0]]),
        ("MATCH (a:P)-[:F]->(b) WHERE id(a) = 3 RETURN count(*)",
         [[sum(1 for a, _, _ in hops if a == 3)]]),
        ("MATCH (a:P)-[:F]->(b)-[:F]->(c) WHERE a <> c RETURN count(*)", [[two_hops_apart]]),
        ("MATCH (a:P) OPTIONAL MATCH (a)-[:F]->(b) WHERE a <> b RETURN count(b), count(*)",
         [[sum(1 for a, b, _ in hops if a != b),
           sum(max(1, sum(1 for x, y, _ in hops if x == n and x != y)) for n in ps)]]),
        ("MATCH p = (a:P)-[:F]->(b)-[:F]->(c) RETURN count(p)", [[two_hops]]),
        # relationship types tested by a WHERE
        ("MATCH (a:P)-[r]->(b) WHERE type(r) = 'F' RETURN count(*)", [[len(hops)]]),
        ("MATCH (a)-[:F]->(b) WHERE 'P' IN labels(a) AND b.k >= 0 RETURN count(*)",
         [[len(hops)]]),
        ("MATCH (a:P)-[r:F]->(b) WHERE 'F' IN labels(r) RETURN count(*)",
         "labels() requires a node"),
        ("MATCH (a:P)-[r]->(b) WHERE type(r) IN ['G', 'H'] RETURN count(*)",
         [[sum(1 for a, _ in g_rels if label[a] == "P")]]),
        ("MATCH (a:P)-[r]-(b) WHERE 'G' = type(r) AND b.k >= 0 RETURN count(*)",
         [[sum(1 for a, _ in g_rels if label[a] == "P") +
           sum(1 for a, b in g_rels if label[b] == "P" and a != b)]]),
        ("MATCH (a:P)-[r:F]->(b) WHERE type(r) = 'G' RETURN count(*)", [[0]]),
        # one-step ranges
        ("MATCH (a:P)-[:F*1]->(b) RETURN count(*)", [[len(hops)]]),
        ("MATCH (a:P)-[:F*1..1 {w: 2}]->(b) RETURN count(*)",
         [[sum(1 for _, _, w in hops if w == 2)]]),
        ("MATCH (a:P)-[r:F*1]->(b) RETURN size(r), count(*)", [[1, len(hops)]] if hops else []),
        ("MATCH p = (a:P)-[:F*1]->(b) RETURN length(p), count(*)",
         [[1, len(hops)]] if hops else []),
        # a collected list unwound
        ("MATCH (a:P) WHERE a.k > 2 WITH collect(a) AS xs UNWIND xs AS x "
         "MATCH (x)-[:F]->(b) RETURN count(*)", [[sum(1 for a, _, _ in hops if k[a] > 2)]]),
        ("MATCH (a:P)-[:F]->(b) WITH collect(DISTINCT b) AS xs UNWIND xs AS x RETURN count(*)",
         [[len({b for _, b, _ in hops})]]),
        ("MATCH (a:P) WITH collect(a) AS xs UNWIND xs AS x RETURN count(x), max(size(xs))",
         [[len(ps), len(ps) if ps else None]]),
        ("MATCH (a:P) WITH a ORDER BY a.k DESC WITH collect(a) AS xs UNWIND xs AS x "
         "RETURN x.k LIMIT 3", [[k[n]] for n in sorted(ps, key=lambda n: -k[n])[:3]]),
        ("MATCH (a:P) OPTIONAL MATCH (a)-[:F]->(b) WITH collect(b) AS xs UNWIND xs AS x "
         "RETURN count(*)", [[len(hops)]]),
        # WITH *
        ("MATCH (a:P)-[:F]->(b) WITH * RETURN count(*)", [[len(hops)]]),
        ("MATCH (a:P)-[:F]->(b) WITH * WHERE b.k > 2 WITH * RETURN count(*)",
         [[sum(1 for _, b, _ in hops if k[b] > 2)]]),
        ("MATCH (a:P) OPTIONAL MATCH (a)-[:F]->(b) WITH * WHERE b.k > 2 RETURN count(*)",
         [[sum(1 for _, b, _ in hops if k[b] > 2)]]),
        # keys of entities
        ("MATCH (a:P) WHERE a['k'] > 2 RETURN a['g'], count(*)",
         sorted([x, c] for x, c in by_g.items())),
        ("MATCH (a:P)-[r:F]->(b) RETURN sum(r['w']), sum(properties(r).w), count(r['nope'])",
         [[sum(w for _, _, w in hops), sum(w for _, _, w in hops), 0]]),
        ("MATCH (a:P)-[r:F]->(b) RETURN a['k'] AS x, count(*) ORDER BY count(*) DESC, x LIMIT 2",
         [[k[a], c] for a, c in sorted(out_degree.items(), key=lambda t: (-t[1], k[t[0]]))[:2]]),
        ("MATCH (a:P) WITH a ORDER BY a['k'] DESC LIMIT 1 RETURN properties(a).k",
         [[max(k[n] for n in ps)]] if ps else []),
        ("MATCH (a:P) WHERE a.k = 0 WITH {k: 9} AS a RETURN a['k'], properties(a).k",
         [[9, 9]] if any(k[n] == 0 for n in ps) else []),
        ("WITH null AS a RETURN a['k'], properties(a).k", [[None, None]]),
        ("WITH 5 AS a RETURN a['k']", [[None]]),
        ("MATCH (a:P) WHERE a.k = 0 RETURN [a IN [{k: 4}] | a['k']], a['k']",
         [[[4], 0]] if any(k[n] == 0 for n in ps) else []),
        ("WITH [1, 2] AS a RETURN a['k']", "list index must be an integer"),
    ]


SHAPES = [(1, 0, 0), (2, 10, 25), (3, 40, 120)]
ORDERED = ("ORDER BY", "LIMIT")


@pytest.mark.parametrize("row_only", [False, True], ids=["chosen", "row"])
def test_constant_names_and_entity_keys_equal_brute_force(tmp_path, row_only):
    graphs = [make_graph(*s) for s in SHAPES]
    nodes, _ = graphs[0]
    template = queries_and_answers(nodes, [], list(range(len(nodes))))
    job = {"graphs": [{"nodes": n, "rels": r} for n, r in graphs],
           "queries": [q for q, _ in template]}
    got = run_job(GRAPH_CHILD, job, tmp_path, row_only, "cold" if row_only else "warm")
    wrong = []
    for shape, (nodes, rels), have in zip(SHAPES, graphs, got, strict=True):
        for (q, want), h in zip(queries_and_answers(nodes, rels, have["ids"]), have["answers"],
                                strict=True):
            text = q if isinstance(q, str) else q[0]
            if isinstance(want, str):
                ok = isinstance(h, dict) and want in h["error"]
            else:
                ok = not isinstance(h, dict) and (
                    h == want if any(w in text for w in ORDERED) else sorted(h) == want)
            if not ok:
                wrong.append(f"graph {shape}: {text}\n  got  {h}\n  want {want}")
    assert not wrong, f"{len(wrong)} differ:\n" + "\n".join(wrong)
