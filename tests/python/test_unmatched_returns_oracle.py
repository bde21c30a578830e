"""The nodes without a relationship, returned whole: whatever the RETURN
reads of them (the node, id(a), properties(a), a map, a.name), in both
spellings (OPTIONAL MATCH ... WITH a, r WHERE r IS NULL, and
WHERE size([(a)-->(x) | x]) = 0), after WITH * or a renaming WITH and with
filters on a; and rows of other matches handed whole to the operators
above them. Answers against brute force over the graph's lists, on both
pipelines.

Random multigraphs with two types and two labels: nodes with no
relationship, with only outgoing, with only incoming ones and with
self-loops; few distinct names, so ORDER BY meets ties (kept in the scan's
order, which is id order); twin nodes with equal properties, which a
DISTINCT keeps apart. Some relationships are deleted after the adjacency
snapshot and the property columns were built.
"""
import random

import pytest

from pipelines import assert_graph_answers, run_job

GRAPHS = [(21, 16, 36), (22, 170, 450), (23, 130, 100)]
TWINS = 3  # nodes of equal properties, {"name": "tw"}, after the others


def make_graph(seed, n, m):
    """(labels, names, relationships, deleted positions); the twins are the
    last TWINS nodes."""
    rng = random.Random(seed)
    labels = [rng.choice(["P", "P", "P", "Q"]) for _ in range(n)]
    names = [rng.choice(["ann", "bo", "cy", None]) for _ in range(n)]
    fifth = n // 5
    sources = list(range(fifth, 2 * fifth)) + list(range(3 * fifth, n))
    targets = list(range(2 * fifth, n))
    both = list(range(3 * fifth, n))
    rels = []
    for _ in range(m):
        a = rng.choice(sources)
        b = a if a in both and rng.random() < 0.1 else rng.choice(targets)
        rels.append((a, b, rng.choice(["R", "R", "S"])))
    deleted = {i for i in range(len(rels)) if rng.random() < 0.1}
    for gone in rng.sample(both, 3):
        deleted |= {i for i, (s, t, _) in enumerate(rels) if gone in (s, t)}
    # A node whose one relationship leads to itself, and twins: two with an
    # R relationship to a Q node, one with none.
    labels.append("P")
    names.append("cy")
    rels.append((n, n, "R"))
    q = next(i for i, lab in enumerate(labels) if lab == "Q")
    for t in range(TWINS):
        labels.append("P")
        names.append("tw")
        if t < 2:
            rels.append((n + 1 + t, q, "R"))
    return labels, names, rels, sorted(deleted)


def props(g, i):
    labels, names, _, _ = g
    if i >= len(labels) - TWINS:
        return {"name": "tw"}
    return {"k": i} if names[i] is None else {"k": i, "name": names[i]}


def expected(g):
    """(query, brute-force rows) pairs."""
    labels, names, all_rels, deleted = g
    gone = set(deleted)
    rels = [r for i, r in enumerate(all_rels) if i not in gone]
    ps = [i for i, lab in enumerate(labels) if lab == "P"]

    def k(i):
        return props(g, i).get("k")

    def name(i):
        return props(g, i).get("name")

    def degree(a, direction, types=None):
        n = 0
        for s, t, ty in rels:
            if types and ty not in types:
                continue
            if direction in ("out", "both") and s == a:
                n += 1
            if direction == "both" and s == t:
                continue
            if direction in ("in", "both") and t == a:
                n += 1
        return n

    def nulls_last(v):
        return (v is None, v if v is not None else "")

    def ordered(nodes, key, desc=False):
        """The nodes (in id order) sorted stably by key, nulls last (first
        when descending)."""
        return sorted(nodes, key=lambda i: nulls_last(key(i)), reverse=desc)

    # (OPTIONAL MATCH hop, comprehension hop, direction, types)
    hops = [("-[r:R]->()", "-[:R]->(x)", "out", ["R"]),
            ("<-[r]-()", "<--(x)", "in", None),
            ("-[r:R|S]-()", "-[:R|S]-(x)", "both", None)]
    out = []
    for hop, size_hop, direction, types in hops:
        lonely = [a for a in ps if degree(a, direction, types) == 0]
        spellings = [
            f"MATCH (a:P) OPTIONAL MATCH (a){hop} WITH a, r WHERE r IS NULL ",
            f"MATCH (a:P) WHERE size([(a){size_hop} | x]) = 0 ",
            f"MATCH (a:P) OPTIONAL MATCH (a){hop} WITH * WHERE r IS NULL ",
        ]
        by_name = ordered(lonely, name)
        for s in spellings:
            out += [
                (s + "RETURN a ORDER BY a.name LIMIT 3", [[props(g, a)] for a in by_name[:3]]),
                (s + "RETURN id(a) ORDER BY a.name DESC LIMIT 4",
                 [[a] for a in ordered(lonely, name, desc=True)[:4]]),
                (s + "RETURN properties(a), a.name ORDER BY a.k SKIP 2 LIMIT 3",
                 [[props(g, a), name(a)] for a in ordered(lonely, k)[2:5]]),
                (s + "RETURN {n: a.name, i: id(a)} AS m ORDER BY m.n, m.i",
                 [[{"n": name(a), "i": a}] for a in by_name]),
                (s + "RETURN a, id(a) ORDER BY a.name LIMIT 1000",
                 [[props(g, a), a] for a in by_name]),
                (s + "RETURN a", [[props(g, a)] for a in lonely]),
                (s + "RETURN id(a) LIMIT 2", [[a] for a in lonely[:2]]),
                (s + "RETURN DISTINCT a ORDER BY a.k", [[props(g, a)] for a in ordered(lonely, k)]),
            ]
        opt = f"MATCH (a:P) OPTIONAL MATCH (a){hop} "
        out += [
            # a renaming WITH
            (opt + "WITH a AS p, r WHERE r IS NULL RETURN p, id(p) ORDER BY p.name LIMIT 5",
             [[props(g, a), a] for a in by_name[:5]]),
            # filters on a, before and after the test
            (opt + "WITH a, r WHERE r IS NULL AND a.k > 20 RETURN a ORDER BY a.name",
             [[props(g, a)] for a in by_name if (k(a) or 0) > 20]),
            (opt + "WITH a, r WHERE r IS NULL AND a.name STARTS WITH 'b' RETURN id(a)",
             [[a] for a in lonely if (name(a) or "").startswith("b")]),
            (f"MATCH (a:P) WHERE a.name < 'c' OPTIONAL MATCH (a){hop} WITH a, r WHERE r IS NULL "
             "RETURN a ORDER BY a.k DESC",
             [[props(g, a)] for a in ordered([a for a in lonely if name(a) is not None and
                                              name(a) < "c"], k, desc=True)]),
            (opt + "WITH a, r WHERE r IS NULL WITH a WHERE a.k % 2 = 0 RETURN a, id(a)",
             [[props(g, a), a] for a in lonely if k(a) is not None and k(a) % 2 == 0]),
        ]
    with_r = {a: degree(a, "out", ["R"]) for a in ps}
    ends = {s: [] for s in range(len(labels))}
    for s, t, ty in rels:
        if ty == "R":
            ends[s].append(t)
    out += [
        # a hop first: one row per relationship into a
        ("MATCH (c:Q)-[:S]->(a:P) OPTIONAL MATCH (a)-[r:R]->() WITH c, a, r WHERE r IS NULL "
         "RETURN c, a ORDER BY c.k, a.k",
         [[props(g, s), props(g, t)] for s, t in sorted(
             ((s, t) for s, t, ty in rels
              if ty == "S" and labels[s] == "Q" and labels[t] == "P" and with_r[t] == 0),
             key=lambda st: (nulls_last(k(st[0])), nulls_last(k(st[1]))))]),
        # an optional hop not tested: its names null where it finds nothing
        ("MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->(b) RETURN a.k, id(b) ORDER BY a.k, id(b)",
         sorted(([k(a), b] for a in ps for b in (sorted(ends[a]) or [None])),
                key=lambda r: (nulls_last(r[0]), nulls_last(r[1])))),
        # the relationship read whole is null on the rows kept
        ("MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->() WITH a, r WHERE r IS NULL "
         "RETURN a.k, r ORDER BY a.k",
         [[k(a), None] for a in ordered([a for a in ps if with_r[a] == 0], k)]),
        # nodes of equal properties stay apart under DISTINCT, here and
        # over a grouping
        ("MATCH (a:P)-[:R]->(b) RETURN DISTINCT a ORDER BY a.k",
         [[props(g, a)] for a in ordered([a for a in ps if with_r[a] > 0], k)]),
        ("MATCH (a:P)-[:R]->(b) WITH a, count(*) AS c RETURN DISTINCT a ORDER BY a.k",
         [[props(g, a)] for a in ordered([a for a in ps if with_r[a] > 0], k)]),
        # a condition that can fail is tested on every node, as written
        ("MATCH (a:P) OPTIONAL MATCH (a)-[r]-() WITH a, r WHERE r IS NULL AND "
         "a.k / (a.k % 7) = 1 RETURN a",
         {"error": "math error: ArithmeticError: division by zero in "
                   f"{next(a for a in ps if a % 7 == 0)} / 0"}),
    ]
    return out


CHILD = r"""
import json, sys
import quilfen
from pipelines import answers
from test_unmatched_returns_oracle import props
job = json.load(open(sys.argv[1]))
out = []
for n, g in enumerate(job["graphs"]):
    labels, names, rels, deleted = g["graph"]
    db = quilfen.Quilfen(sys.argv[2] + "/" + str(n))
    ids = db.add_nodes([(lab, json.dumps(props(g["graph"], i))) for i, lab in enumerate(labels)])
    assert ids == list(range(len(labels)))
    edges = db.add_edges([(ids[a], ids[b], t, "{}") for a, b, t in rels])
    if sys.argv[3] == "warm":
        db.materialize_edge_statistics()
        db.materialize_property_columns()
        db.query("MATCH (a:P) OPTIONAL MATCH (a)-[r]-() WITH a, r WHERE r IS NULL RETURN count(a)")
    for i in deleted:
        db.delete_edge(edges[i])
    out.append(answers(db, g["queries"]))
    del db
json.dump(out, sys.stdout)
"""


@pytest.mark.parametrize("row_only", [False, True], ids=["chosen", "row-pipeline"])
def test_unmatched_returns_against_brute_force(tmp_path, row_only):
    graphs = [make_graph(*shape) for shape in GRAPHS]
    cases = [expected(g) for g in graphs]
    job = {"graphs": [{"graph": g, "queries": [q for q, _ in c]} for g, c in zip(graphs, cases)]}
    got = run_job(CHILD, job, tmp_path, row_only, "cold" if row_only else "warm")
    assert_graph_answers(GRAPHS, cases, got)
    # The graphs hold what the queries are about: self-loops, ties, and
    # nodes with and without the relationships asked for.
    for g, c in zip(graphs, cases):
        assert any(s == t for s, t, _ in g[2])
        assert 3 < len(c[4][1]) < sum(lab == "P" for lab in g[0])
