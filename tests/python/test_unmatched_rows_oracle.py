"""The nodes an OPTIONAL MATCH hop leaves unextended, returned
(OPTIONAL MATCH (a)-[r]->() WITH a, r WHERE r IS NULL RETURN a.k ...), and
the forms that look alike but keep other rows: answers against brute force
over the graph's lists, on both pipelines.

Random multigraphs with two types and two labels, self-loops, parallel
relationships, nodes with no relationship, with only outgoing and with only
incoming ones; some relationships are deleted after the adjacency snapshot
and the property columns were built, among them every relationship of a
few nodes. Every query runs in two processes, as the engine chooses and
with QUILFEN_ROW_PIPELINE_ONLY=1.
"""
import random

import pytest

from pipelines import assert_graph_answers, run_job

# (seed, nodes, relationships); the larger ones put more than 64 sources
# under the hop, where the column pipeline counts on the adjacency snapshot.
GRAPHS = [(11, 14, 30), (12, 160, 420), (13, 120, 90)]


def make_graph(seed, n, m):
    """(labels, names, relationships, deleted positions)."""
    rng = random.Random(seed)
    labels = [rng.choice(["P", "P", "P", "Q"]) for _ in range(n)]
    names = [rng.choice(["ann", "bo", "cy", None]) for _ in range(n)]
    # A fifth has no relationship, a fifth only outgoing, a fifth only
    # incoming ones.
    fifth = n // 5
    sources = list(range(fifth, 2 * fifth)) + list(range(3 * fifth, n))
    targets = list(range(2 * fifth, n))
    both = list(range(3 * fifth, n))
    rels = []
    for _ in range(m):
        a = rng.choice(sources)
        b = a if a in both and rng.random() < 0.1 else rng.choice(targets)
        rels.append((a, b, rng.choice(["R", "R", "S"])))
        if rng.random() < 0.2:
            rels.append((a, b, "R"))
    deleted = {i for i in range(len(rels)) if rng.random() < 0.1}
    for gone in rng.sample(both, 3):
        deleted |= {i for i, (s, t, _) in enumerate(rels) if gone in (s, t)}
    # Two nodes whose one relationship leads to themselves, one of each type.
    for ty in ("R", "S"):
        labels.append("P")
        names.append("ann")
        rels.append((len(labels) - 1, len(labels) - 1, ty))
    return labels, names, rels, sorted(deleted)


def nulls_last(key):
    return (key is None, key if key is not None else "")


def expected(g):
    """(query, brute-force rows) pairs."""
    labels, names, all_rels, deleted = g
    gone = set(deleted)
    rels = [r for i, r in enumerate(all_rels) if i not in gone]
    ps = [i for i, lab in enumerate(labels) if lab == "P"]

    def degree(a, direction, types=None, end_label=None):
        """Relationships one hop of the given direction matches from a
        ("out", "in", or "both" meeting a self-loop once)."""
        n = 0
        for s, t, ty in rels:
            if types and ty not in types:
                continue
            if direction in ("out", "both") and s == a and (not end_label or labels[t] == end_label):
                n += 1
            if direction == "both" and s == t:
                continue
            if direction in ("in", "both") and t == a and (not end_label or labels[s] == end_label):
                n += 1
        return n

    def keys(pred, among=ps):
        return [[a] for a in among if pred(a)]

    opt = "MATCH (a:P) OPTIONAL MATCH (a){} WITH a, {} WHERE {} IS NULL "
    out = [
        (opt.format("-[r:R]->()", "r", "r") + "RETURN a.k ORDER BY a.k",
         keys(lambda a: degree(a, "out", "R") == 0)),
        (opt.format("<-[r:R]-()", "r", "r") + "RETURN a.k ORDER BY a.k",
         keys(lambda a: degree(a, "in", "R") == 0)),
        (opt.format("-[r]-()", "r", "r") + "RETURN a.k ORDER BY a.k DESC",
         keys(lambda a: degree(a, "both") == 0)[::-1]),
        (opt.format("<-[r]-()", "r", "r") + "RETURN a.k ORDER BY a.k",
         keys(lambda a: degree(a, "in") == 0)),
        (opt.format("-[r:R|S]->()", "r", "r") + "RETURN a.k ORDER BY a.k",
         keys(lambda a: degree(a, "out") == 0)),
        (opt.format("-[r]->(:Q)", "r", "r") + "RETURN a.k ORDER BY a.k",
         keys(lambda a: degree(a, "out", None, "Q") == 0)),
        (opt.format("-[r:R]-(b)", "b", "b") +
         "RETURN a.k, a.name ORDER BY a.name, a.k DESC LIMIT 5",
         sorted(([a, names[a]] for a in ps if degree(a, "both", "R") == 0),
                key=lambda r: (nulls_last(r[1]), -r[0]))[:5]),
        (opt.format("-[r:S]->()", "r", "r") + "RETURN DISTINCT a.name ORDER BY a.name",
         sorted(([n] for n in {names[a] for a in ps if degree(a, "out", "S") == 0}),
                key=lambda r: nulls_last(r[0]))),
        # a property filter on a, in the MATCH and in the WITH
        ("MATCH (a:P) WHERE a.k % 3 = 0 OPTIONAL MATCH (a)<-[r]-() WITH a, r WHERE r IS NULL "
         "RETURN a.k ORDER BY a.k", keys(lambda a: a % 3 == 0 and degree(a, "in") == 0)),
        (opt.format("-[r:R]->()", "r", "r").replace("WHERE r IS NULL",
                                                    "WHERE r IS NULL AND a.name = 'ann'") +
         "RETURN a.k ORDER BY a.k",
         keys(lambda a: names[a] == "ann" and degree(a, "out", "R") == 0)),
        ("MATCH (a:P) OPTIONAL MATCH (a)-[r]-() WITH a, r WHERE a.k > 20 AND r IS NULL "
         "RETURN a.k ORDER BY a.k", keys(lambda a: a > 20 and degree(a, "both") == 0)),
        # conditions that cannot fail, tested on the rows the hop keeps
        (opt.format("-[r:R]->()", "r", "r").replace(
            "WHERE r IS NULL", "WHERE r IS NULL AND (a.name CONTAINS 'o' OR a.k < 10)") +
         "RETURN a.k ORDER BY a.k",
         keys(lambda a: degree(a, "out", "R") == 0 and
              ((names[a] is not None and "o" in names[a]) or a < 10))),
        ([opt.format("<-[r]-()", "r", "r").replace(
            "WHERE r IS NULL", "WHERE r IS NULL AND a.name ENDS WITH $end") +
          "RETURN a.k ORDER BY a.k", {"end": "y"}],
         keys(lambda a: degree(a, "in") == 0 and (names[a] or "").endswith("y"))),
        # after a hop: one row per relationship into a
        ("MATCH (c:Q)-[:S]->(a:P) OPTIONAL MATCH (a)-[r:R]->() WITH c, a, r WHERE r IS NULL "
         "RETURN c.k, a.k ORDER BY c.k, a.k",
         sorted([s, t] for s, t, ty in rels
                if ty == "S" and labels[s] == "Q" and labels[t] == "P" and
                degree(t, "out", "R") == 0)),
    ]
    # Forms that keep other rows.
    with_r = {a: degree(a, "out", "R") for a in ps}
    out += [
        # r read after the test: null on every row
        (opt.format("-[r:R]->()", "r", "r") + "RETURN a.k, r ORDER BY a.k",
         [[a, None] for a in ps if with_r[a] == 0]),
        # no test: a row per relationship, a node without one once
        ("MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->() WITH a, r RETURN a.k ORDER BY a.k",
         [[a] for a in ps for _ in range(max(with_r[a], 1))]),
        # IS NOT NULL: a row per relationship
        ("MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->() WITH a, r WHERE r IS NOT NULL "
         "RETURN a.k ORDER BY a.k", [[a] for a in ps for _ in range(with_r[a])]),
        ("MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->(:Q) WITH a, r WHERE r IS NOT NULL "
         "RETURN a.k ORDER BY a.k", [[a] for a in ps for _ in range(degree(a, "out", "R", "Q"))]),
        # OR with a condition on a: the extended rows of the nodes passing it
        ("MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->() WITH a, r WHERE r IS NULL OR a.k < 40 "
         "RETURN a.k ORDER BY a.k",
         [[a] for a in ps for _ in range(1 if with_r[a] == 0 else (with_r[a] if a < 40 else 0))]),
        # a relationship to itself
        ("MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->(a) WITH a, r WHERE r IS NULL "
         "RETURN a.k ORDER BY a.k",
         keys(lambda a: not any(s == a and t == a and ty == "R" for s, t, ty in rels))),
        # the test inside the OPTIONAL MATCH: every node once, unextended
        ("MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->() WHERE r IS NULL RETURN a.k ORDER BY a.k",
         [[a] for a in ps]),
        # a condition on the far node inside the OPTIONAL MATCH
        ("MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->(b) WHERE b.k > 50 WITH a, b WHERE b IS NULL "
         "RETURN a.k ORDER BY a.k",
         keys(lambda a: not any(s == a and ty == "R" and t > 50 for s, t, ty in rels))),
        # a condition that can fail is tested on every node, as written
        (opt.format("-[r]-()", "r", "r").replace(
            "WHERE r IS NULL", "WHERE r IS NULL AND a.k / (a.k % 7) = 1") + "RETURN a.k",
         {"error": "math error: ArithmeticError: division by zero in "
                   f"{next(a for a in ps if a % 7 == 0)} / 0"}),
        # so is one reading a parameter that is not set, even where the hop
        # keeps no row
        ("MATCH (c:Q)-[:S]->(a:P) OPTIONAL MATCH (a)<-[r:S]-() WITH c, a, r "
         "WHERE r IS NULL AND a.name STARTS WITH $nope RETURN a.k",
         {"error": "execution error: missing parameter: nope"}
         if any(ty == "S" and labels[s] == "Q" and labels[t] == "P" for s, t, ty in rels)
         else []),
        # a hop after the test
        ("MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->() WITH a, r WHERE r IS NULL "
         "MATCH (a)<-[:S]-(c) RETURN a.k, c.k ORDER BY a.k, c.k",
         sorted([t, s] for s, t, ty in rels if ty == "S" and t in with_r and with_r[t] == 0)),
    ]
    # Several parts, each tested or not, in any order and mixed with
    # size(...) = 0 tests.
    out_r = {a: degree(a, "out", "R") for a in ps}
    in_s = {a: degree(a, "in", "S") for a in ps}
    in_q = {a: degree(a, "in", None, "Q") for a in ps}
    both_s = {a: degree(a, "both", "S") for a in ps}
    two = "MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->() OPTIONAL MATCH (a)<-[s:S]-() WITH a, r, s "
    three = ("MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->() OPTIONAL MATCH (a)<-[s]-(:Q) "
             "OPTIONAL MATCH (a)-[:S]-(x) WITH a, r, s, x ")
    out += [
        (two + "WHERE r IS NULL AND s IS NULL RETURN a.k ORDER BY a.k",
         keys(lambda a: out_r[a] == 0 and in_s[a] == 0)),
        (two + "WHERE s IS NULL AND r IS NULL RETURN count(*)",
         [[sum(1 for a in ps if out_r[a] == 0 and in_s[a] == 0)]]),
        (three + "WHERE r IS NULL AND s IS NULL AND x IS NULL RETURN a.k ORDER BY a.k",
         keys(lambda a: out_r[a] == 0 and in_q[a] == 0 and both_s[a] == 0)),
        # the null names read after the tests
        (three + "WHERE x IS NULL AND s IS NULL AND r IS NULL RETURN a.k, r, s, x ORDER BY a.k",
         [[a, None, None, None] for a in ps
          if out_r[a] == 0 and in_q[a] == 0 and both_s[a] == 0]),
        # each test after its own part, with a condition on a between
        ("MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->() WITH a, r WHERE r IS NULL "
         "OPTIONAL MATCH (a)<-[s:S]-() WITH a, s WHERE s IS NULL AND a.k > 10 "
         "OPTIONAL MATCH (a)-[:S]-(x) WITH a, x WHERE x IS NULL RETURN a.k ORDER BY a.k",
         keys(lambda a: out_r[a] == 0 and in_s[a] == 0 and a > 10 and both_s[a] == 0)),
        # mixed with size(...) = 0
        (two + "WHERE r IS NULL AND size([(a)-[:S]-(z) | z]) = 0 AND s IS NULL "
         "RETURN a.k ORDER BY a.k",
         keys(lambda a: out_r[a] == 0 and in_s[a] == 0 and both_s[a] == 0)),
        ("MATCH (a:P) WHERE size([(a)<-[:R]-(z) | z]) = 0 OPTIONAL MATCH (a)-[r:R]->() "
         "OPTIONAL MATCH (a)<-[s:S]-() WITH a, r, s WHERE r IS NULL AND s IS NULL "
         "AND size([(a)-[:S]->(z) | z.k]) = 0 RETURN a.k ORDER BY a.k",
         keys(lambda a: degree(a, "in", "R") == 0 and out_r[a] == 0 and in_s[a] == 0 and
              degree(a, "out", "S") == 0)),
        # one part kept unextended, the other extended: a row per relationship
        (two + "WHERE r IS NULL AND s IS NOT NULL RETURN a.k ORDER BY a.k",
         [[a] for a in ps if out_r[a] == 0 for _ in range(in_s[a])]),
        ("MATCH (a:P) OPTIONAL MATCH (a)<-[s:S]-() OPTIONAL MATCH (a)-[r:R]->() WITH a, r, s "
         "WHERE r IS NULL AND s IS NOT NULL RETURN a.k ORDER BY a.k",
         [[a] for a in ps if out_r[a] == 0 for _ in range(in_s[a])]),
        # one part tested, the other not: its rows stay, a node without one once
        (two + "WHERE r IS NULL RETURN a.k ORDER BY a.k",
         [[a] for a in ps if out_r[a] == 0 for _ in range(max(in_s[a], 1))]),
        # one of the two names of a part tested, a condition that cannot
        # fail waiting for both parts
        ("MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->(b) OPTIONAL MATCH (a)<-[s:S]-() "
         "WITH a, b, s WHERE b IS NULL AND s IS NULL AND a.name STARTS WITH 'b' "
         "RETURN a.k ORDER BY a.k",
         keys(lambda a: out_r[a] == 0 and in_s[a] == 0 and (names[a] or "").startswith("b"))),
        # parts from two different nodes, after a hop
        ("MATCH (c:Q)-[:S]->(a:P) OPTIONAL MATCH (a)-[r:R]->() OPTIONAL MATCH (c)<-[s]-() "
         "WITH c, a, r, s WHERE r IS NULL AND s IS NULL RETURN c.k, a.k ORDER BY c.k, a.k",
         sorted([s_, t] for s_, t, ty in rels
                if ty == "S" and labels[s_] == "Q" and labels[t] == "P" and out_r[t] == 0 and
                degree(s_, "in") == 0)),
        # a part starting from the null node of another
        ("MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->(b) OPTIONAL MATCH (b)-[s:S]->() "
         "WITH a, b, s WHERE b IS NULL AND s IS NULL RETURN a.k ORDER BY a.k",
         keys(lambda a: out_r[a] == 0)),
        # a missing parameter fails as written
        (two + "WHERE r IS NULL AND s IS NULL AND a.name ENDS WITH $nope RETURN a.k",
         {"error": "execution error: missing parameter: nope"}),
    ]

    # No null test: conditions on the far node inside the OPTIONAL MATCH
    # choose the relationships that extend a row; a node none extends stays
    # once.
    def far(a, test, direction="out", types=("R",)):
        out_ = [t for s, t, ty in rels if s == a and ty in types and test(t)]
        in_ = [s for s, t, ty in rels if t == a and ty in types and test(s)]
        return out_ if direction == "out" else in_

    def named_b(b):
        return labels[b] == "Q" and (names[b] or "").startswith("b")

    opt_far = "MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->(b) WHERE {} "
    fails_at_5 = any(s in ps and t == 5 and ty == "R" for s, t, ty in rels)
    out += [
        (opt_far.format("b.k > 50") + "RETURN count(b)",
         [[sum(len(far(a, lambda b: b > 50)) for a in ps)]]),
        (opt_far.format("b.k > 50") + "RETURN count(*)",
         [[sum(max(1, len(far(a, lambda b: b > 50))) for a in ps)]]),
        (opt_far.format("b:Q AND b.name STARTS WITH 'b'") + "RETURN a.k, b.k ORDER BY a.k, b.k",
         [[a, b] for a in ps for b in (sorted(far(a, named_b)) or [None])]),
        ("MATCH (a:P) OPTIONAL MATCH (a)<-[r]-(b) WHERE b.k % 2 = 0 "
         "RETURN a.k, count(b) ORDER BY a.k",
         [[a, len(far(a, lambda b: b % 2 == 0, "in", ("R", "S")))] for a in ps]),
        # DISTINCT aggregates of the far node skip the unextended rows' nulls.
        (opt_far.format("b.k > 50") + "RETURN count(DISTINCT b), count(DISTINCT b.name)",
         [[len({b for a in ps for b in far(a, lambda b: b > 50)}),
           len({names[b] for a in ps for b in far(a, lambda b: b > 50)} - {None})]]),
        ("MATCH (a:P) WHERE a.k < 0 OPTIONAL MATCH (a)-[r:R]->(b) "
         "RETURN count(DISTINCT b), collect(DISTINCT b.k)", [[0, []]]),
        (opt_far.format("b.k / (b.k - 5) > 0") + "RETURN count(b)",
         {"error": "math error: ArithmeticError: division by zero in 5 / 0"} if fails_at_5
         else [[sum(len(far(a, lambda b: b / (b - 5) > 0)) for a in ps)]]),
    ]
    return out


CHILD = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
out = []
for k, g in enumerate(job["graphs"]):
    labels, names, rels, deleted = g["graph"]
    db = quilfen.Quilfen(sys.argv[2] + "/" + str(k))
    props = [{"k": i} if n is None else {"k": i, "name": n} for i, n in enumerate(names)]
    ids = db.add_nodes([(lab, json.dumps(p)) for lab, p in zip(labels, props)])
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
def test_unmatched_rows_against_brute_force(tmp_path, row_only):
    graphs = [make_graph(*shape) for shape in GRAPHS]
    cases = [expected(g) for g in graphs]
    job = {"graphs": [{"graph": g, "queries": [q for q, _ in c]} for g, c in zip(graphs, cases)]}
    got = run_job(CHILD, job, tmp_path, row_only, "cold" if row_only else "warm")
    assert_graph_answers(GRAPHS, cases, got)
    # The graphs hold what the queries are about: self-loops, and nodes
    # with and without the relationships asked for.
    assert all(any(s == t for s, t, _ in g[2]) for g in graphs[:2])
    assert all(0 < len(c[0][1]) < sum(lab == "P" for lab in g[0]) for g, c in zip(graphs, cases))
