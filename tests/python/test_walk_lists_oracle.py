"""A walk's list read element by element, and the hops after a walk.

r[i], head(r) and last(r) of a variable-length step's list, and
relationships(p)[i] and nodes(p)[i] of a named path, are read in place; the
hops and walks after a walk keep apart from its relationships through an
index of the walk's list. Every answer is compared, as a multiset of rows,
with a brute-force trail enumerator in Python, on small random multigraphs
(self-loops, parallel relationships, cycles) from every node and on a long
graph from its first node: a chain with a parallel pair, a cycle back into
its middle and a leaf off every seventh node, whose trails are longer than
a list that is searched directly, so indexes, hops and walks after the walk
meet both the deep links and the branches. Indexes run in and out of range,
negative, null and given as parameters. The table runs in two processes, as
the engine chooses and with QUILFEN_ROW_PIPELINE_ONLY=1.

A returned walk list shares each relationship's map among the rows that
hold it: the peak memory of RETURN r down a chain stays within three times
the answer's text, where a map per element held eight times as much.
"""
import json
import random
from collections import Counter

import pytest

from pipelines import SANITIZED, run_job, run_script


def random_graph(seed, n, m):
    rng = random.Random(seed)
    es = []
    for _ in range(m):
        a = rng.randrange(n)
        b = a if rng.random() < 0.1 else rng.randrange(n)
        es.append((a, b))
        if rng.random() < 0.15:
            es.append((a, b))  # a parallel relationship
    return n, es


def long_graph():
    n = 60
    es = [(i, i + 1) for i in range(n - 1)]
    es.append((45, 46))  # a parallel pair: two trails past 45
    es.append((n - 1, 30))  # a cycle back into the middle
    leaf = n
    for i in range(0, n, 7):
        es.append((i, leaf))
        leaf += 1
    return leaf, es


def steps(es, node, direction):
    for i, (a, b) in enumerate(es):
        if direction in (">", "-") and a == node:
            yield i, b
        if direction in ("<", "-") and b == node and not (direction == "-" and a == b):
            yield i, a


def trails(es, start, lo, hi, direction=">", avoid=()):
    """Every (end, relationships, nodes) of a trail from start taking no
    relationship of `avoid`."""
    out = []

    def go(node, rels, nodes):
        if lo <= len(rels):
            out.append((node, rels, nodes))
        if len(rels) == hi:
            return
        for i, nxt in steps(es, node, direction):
            if i not in rels and i not in avoid:
                go(nxt, rels + [i], nodes + [nxt])

    go(start, [], [start])
    return out


def at(items, i):
    """items[i] as the query language reads it: null outside the list."""
    if i is None or not -len(items) <= i < len(items):
        return None
    return items[i]


# The walk of each graph: its text, and (start, end, relationships, nodes)
# per trail.
WALKS = {
    "random": ("(a)-[r*1..3]->(b)",
               lambda g: [(s, *t) for s in range(g[0]) for t in trails(g[1], s, 1, 3)]),
    "long": ("(a {k: 0})-[r*]->(b)", lambda g: [(0, *t) for t in trails(g[1], 0, 1, 999)]),
}

# (return text, params, oracle: graph, walk rows -> answer rows).
CASES = [
    ("a.k, b.k, r[0].e, r[1].e, r[-1].e, r[-2].e, r[40].e, r[-41].e, r[99], r[-99], "
     "head(r).e, last(r).e, size(r)", None,
     lambda g, w: [[s, e, at(rs, 0), at(rs, 1), at(rs, -1), at(rs, -2), at(rs, 40), at(rs, -41),
                    None, None, rs[0], rs[-1], len(rs)] for s, e, rs, _ in w]),
    ("b.k, r[$i].e, r[$j].e, r[$none], r[null]", {"i": 35, "j": -35, "none": None},
     lambda g, w: [[e, at(rs, 35), at(rs, -35), None, None] for _, e, rs, _ in w]),
    # An element's property by a key given as a value, one it lacks, and a
    # null index or key.
    ("b.k, r[0][$key], last(r)[$key], r[-2]['e'], head(r).none, r[$none].e, r[0][$none]",
     {"key": "e", "none": None},
     lambda g, w: [[e, rs[0], rs[-1], at(rs, -2), None, None, None] for _, e, rs, _ in w]),
]
PATH_CASES = [
    ("b.k, relationships(p)[0].e, relationships(p)[-1].e, relationships(p)[33].e, "
     "relationships(p)[-34].e, nodes(p)[0].k, nodes(p)[-1].k, nodes(p)[34].k, nodes(p)[-35].k, "
     "nodes(p)[99], head(relationships(p)).e, last(relationships(p)).e, head(nodes(p)).k, "
     "last(nodes(p)).k, relationships(p)[null]", None,
     lambda g, w: [[e, rs[0], rs[-1], at(rs, 33), at(rs, -34), ns[0], ns[-1], at(ns, 34),
                    at(ns, -35), None, rs[0], rs[-1], ns[0], ns[-1], None]
                   for _, e, rs, ns in w]),
]
# (the pattern after the walk, return text, oracle).
AFTER_CASES = [
    ("-[s]->(c)", "a.k, b.k, c.k, s.e, size(r)",
     lambda g, w: [[a, e, y, i, len(rs)] for a, e, rs, _ in w
                   for i, y in steps(g[1], e, ">") if i not in rs]),
    ("<-[s]-(c)", "b.k, c.k, s.e, last(r).e",
     lambda g, w: [[e, y, i, rs[-1]] for _, e, rs, _ in w
                   for i, y in steps(g[1], e, "<") if i not in rs]),
    ("-[s]-(c)", "b.k, c.k, s.e, size(r)",
     lambda g, w: [[e, y, i, len(rs)] for _, e, rs, _ in w
                   for i, y in steps(g[1], e, "-") if i not in rs]),
    ("-[s]->(c)-[t]->(d)", "b.k, s.e, t.e, d.k, size(r)",
     lambda g, w: [[e, i, j, z, len(rs)] for _, e, rs, _ in w
                   for i, y in steps(g[1], e, ">") if i not in rs
                   for j, z in steps(g[1], y, ">") if j not in rs and j != i]),
    ("-[t*1..2]->(c)", "b.k, c.k, [x IN t | x.e], size(r)",
     lambda g, w: [[e, c, ts, len(rs)] for _, e, rs, _ in w
                   for c, ts, _ in trails(g[1], e, 1, 2, avoid=set(rs))]),
    ("-[s]->(c) WHERE c.k <> a.k", "count(*)",
     lambda g, w: [[sum(1 for a, e, rs, _ in w for i, y in steps(g[1], e, ">")
                        if i not in rs and y != a)]]),
]
# A hop before the walk: the walk keeps apart from it.
BEFORE = {
    "random": ("MATCH (x)-[s]->(a)-[r*1..3]->(b) RETURN x.k, b.k, s.e, [y IN r | y.e]",
               lambda g: [[x, e, i, rs] for i, (x, a) in enumerate(g[1])
                          for e, rs, _ in trails(g[1], a, 1, 3, avoid={i})]),
    "long": ("MATCH (x {k: 0})-[s]->(a)-[r*]->(b) RETURN b.k, s.e, size(r), last(r).e",
             lambda g: [[e, i, len(rs), rs[-1]] for i, (x, a) in enumerate(g[1]) if x == 0
                        for e, rs, _ in trails(g[1], a, 1, 999, avoid={i})]),
}
# Indexes that are no integer fail as they do on a list laid out first, and
# so does an element indexed in turn by an integer.
BAD_INDEXES = ["[1.5]", "['x']", "[true]", "[[0]]", "[0][1]", "[-1][0]"]
# A writing statement reads the values it has just set.
WRITE = ("MATCH ()-[s]->() SET s.e = s.e + 1000 WITH count(*) AS c "
         "MATCH {walk} RETURN b.k, r[0].e, last(r).e, r[$i].e")
# A path's element reads what the statement set after the path was matched.
WRITE_PATH = "MATCH p = {walk} SET b.m = b.k + 1000 RETURN b.k, nodes(p)[-1].m, last(nodes(p)).m"


def queries(kind):
    """(query, params, oracle: graph -> rows) of one graph kind."""
    walk, rows = WALKS[kind]
    out = []
    for ret, params, oracle in CASES:
        out.append((f"MATCH {walk} RETURN {ret}", params, lambda g, o=oracle: o(g, rows(g))))
    for ret, params, oracle in PATH_CASES:
        out.append((f"MATCH p = {walk} RETURN {ret}", params,
                    lambda g, o=oracle: o(g, rows(g))))
    for after, ret, oracle in AFTER_CASES:
        out.append((f"MATCH {walk}{after} RETURN {ret}", None,
                    lambda g, o=oracle: o(g, rows(g))))
    out.append((BEFORE[kind][0], None, BEFORE[kind][1]))
    return out


CHILD = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
out = []
for k, g in enumerate(job["graphs"]):
    db = quilfen.Quilfen(sys.argv[2] + "/" + str(k))
    ids = db.add_nodes([("N", json.dumps({"k": i})) for i in range(g["n"])])
    db.add_edges([(ids[a], ids[b], "T", json.dumps({"e": i})) for i, (a, b) in enumerate(g["es"])])
    out.append(answers(db, g["queries"]))
    del db
json.dump(out, sys.stdout)
"""


@pytest.mark.parametrize("row_only", [False, True], ids=["default", "row-only"])
def test_walk_lists_against_brute_force(tmp_path, row_only):
    graphs = [("random", random_graph(1, 9, 24)), ("random", random_graph(2, 14, 36)),
              ("long", long_graph())]
    bad = [f"MATCH {WALKS['long'][0]} RETURN r{x}" for x in BAD_INDEXES]
    laid_out = [f"MATCH {WALKS['long'][0]} RETURN [y IN r | y]{x}" for x in BAD_INDEXES]
    # The write goes last: it changes what the others read.
    job = {"graphs": [{"n": g[0], "es": g[1],
                       "queries": [[q, p] for q, p, _ in queries(kind)] + bad + laid_out +
                       [[WRITE.format(walk=WALKS[kind][0]), {"i": 35}],
                        WRITE_PATH.format(walk=WALKS[kind][0])]}
                      for kind, g in graphs]}
    got = run_job(CHILD, job, tmp_path, row_only)
    wrong = []
    for (kind, graph), answers in zip(graphs, got):
        cases = queries(kind)
        for (q, _, oracle), a in zip(cases, answers):
            want = Counter(json.dumps(r) for r in oracle(graph))
            have = a if isinstance(a, dict) else Counter(json.dumps(r) for r in a)
            if have != want:
                wrong.append(f"{kind}: {q}\n  got  {str(have)[:300]}\n  want {str(want)[:300]}")
        errors = answers[len(cases):-2]
        for q, a, b in zip(bad, errors, errors[len(bad):]):
            if not isinstance(a, dict) or a != b:
                wrong.append(f"{kind}: {q}\n  got  {a}\n  want {b}")
        want = Counter(json.dumps([e] + [None if x is None else x + 1000
                                         for x in (rs[0], rs[-1], at(rs, 35))])
                       for _, e, rs, _ in WALKS[kind][1](graph))
        have = answers[-2]
        have = have if isinstance(have, dict) else Counter(json.dumps(r) for r in have)
        if have != want:
            wrong.append(f"{kind}: {WRITE}\n  got  {str(have)[:300]}\n  want {str(want)[:300]}")
        want = Counter(json.dumps([e, e + 1000, e + 1000]) for _, e, _, _ in WALKS[kind][1](graph))
        have = answers[-1]
        have = have if isinstance(have, dict) else Counter(json.dumps(r) for r in have)
        if have != want:
            wrong.append(f"{kind}: {WRITE_PATH}\n  got  {str(have)[:300]}\n  want {str(want)[:300]}")
    assert not wrong, f"{len(wrong)} differ:\n" + "\n".join(wrong[:10])


PEAK_CHILD = r"""
import json, sys
import quilfen
def hwm_kb():
    with open('/proc/self/status') as f:
        return next(int(l.split()[1]) for l in f if l.startswith('VmHWM'))
db = quilfen.Quilfen(sys.argv[1])
n = int(sys.argv[2])
ids = db.add_nodes([("C", json.dumps({"i": i})) for i in range(n)])
db.add_edges([(ids[i], ids[i + 1], "N", json.dumps({"w": i})) for i in range(n - 1)])
db.query("MATCH (a:C {i: 0})-[*1..2]->(b) RETURN count(*)")
before = hwm_kb()
text = db.query("MATCH (a:C {i: 0})-[r*]->(b) RETURN r")
grown = (hwm_kb() - before) * 1024
records = json.loads(text)["records"]
rows = sorted([x["properties"]["w"] for x in r["values"][0]] for r in records)
print(json.dumps({"text": len(text), "grown": grown,
                  "rows": rows == [list(range(d)) for d in range(1, n)]}))
"""


def test_a_returned_walk_list_shares_its_relationships(tmp_path):
    n = 1000
    got = json.loads(run_script(PEAK_CHILD, [str(tmp_path / "db"), str(n)], False, timeout=600))
    assert got["rows"], got
    # A map per element held some eight times the answer's text here.
    assert SANITIZED or got["grown"] < 3 * got["text"], got
