"""A named path is its own pattern's path: one that starts where another
named path ends (or passes) holds only its own nodes and relationships.

Random multigraphs (self-loops, parallel relationships) are matched against
a table of queries where two named paths meet at a node: in one MATCH, with
a fixed hop, with ranges, with a zero-length range, in two MATCH clauses, in
OPTIONAL MATCH, in a pattern comprehension and under `WHERE length(q) = 1`.
Every answer is compared, as a multiset of rows, with a brute-force trail
enumerator in Python; the table runs in two processes, as the engine
chooses and with QUILFEN_ROW_PIPELINE_ONLY=1.
"""
import json
import random
from collections import Counter

import pytest

from graph_oracle import trails
from pipelines import run_job

GRAPHS = [(5, 8, 20), (6, 16, 40)]


def make_graph(seed, n, m):
    rng = random.Random(seed)
    es = []  # (src, dst, type); a relationship's e is its index
    for _ in range(m):
        a = rng.randrange(n)
        b = a if rng.random() < 0.1 else rng.randrange(n)
        es.append((a, b, "T"))
        if rng.random() < 0.2:  # a parallel relationship
            es.append((a, b, "T"))
    return n, es


def walks(g, start, lo, hi):
    """(end, node keys, relationship list) of every outgoing trail."""
    es = g[1]
    return [(end, [start] + [es[i][1] for i in used], list(used))
            for end, used in trails(es, start, lo, hi, "out")]


def meeting(g, p_range, q_range, one_clause):
    """(p's nodes, p's rels, q's nodes, q's rels) of p = (a)-[p_range]->(b)
    followed by q = (b)-[q_range]->(c); in one MATCH clause the two keep
    apart in their relationships."""
    out = []
    for a in range(g[0]):
        for b, pn, pr in walks(g, a, *p_range):
            for _, qn, qr in walks(g, b, *q_range):
                if one_clause and set(pr) & set(qr):
                    continue
                out.append((pn, pr, qn, qr))
    return out


SHOW = "[x IN nodes(p) | x.k], [x IN nodes(q) | x.k], [r IN relationships(q) | r.e], length(q)"


def shown(found):
    return [[pn, qn, qr, len(qr)] for pn, _, qn, qr in found]


# (Cypher, oracle: graph -> rows, column whose list is compared unordered).
CASES = [
    (f"MATCH p = (a)-[*1..1]->(b), q = (b)-[*1..1]->(c) RETURN {SHOW}",
     lambda g: shown(meeting(g, (1, 1), (1, 1), True)), None),
    (f"MATCH p = (a)-->(b), q = (b)-->(c) RETURN {SHOW}",
     lambda g: shown(meeting(g, (1, 1), (1, 1), True)), None),
    (f"MATCH p = (a)-->(b), q = (b)-[*1..2]->(c) RETURN {SHOW}",
     lambda g: shown(meeting(g, (1, 1), (1, 2), True)), None),
    (f"MATCH p = (a)-[*1..2]->(b), q = (b)-[*0..0]->(c) RETURN {SHOW}",
     lambda g: shown(meeting(g, (1, 2), (0, 0), True)), None),
    # Two clauses with no WITH between: no uniqueness across them.
    (f"MATCH p = (a)-->(b) MATCH q = (b)-[*1..2]->(c) RETURN {SHOW}",
     lambda g: shown(meeting(g, (1, 1), (1, 2), False)), None),
    (f"MATCH p = (a)-[*1..2]->(b) MATCH q = (b)-->(c) RETURN {SHOW}",
     lambda g: shown(meeting(g, (1, 2), (1, 1), False)), None),
    ("MATCH p = (a)-[*1..1]->(b), q = (b)-[*1..1]->(c) WHERE length(q) = 1 RETURN count(*)",
     lambda g: [[len(meeting(g, (1, 1), (1, 1), True))]], None),
    # q leaves from the middle of p.
    ("MATCH p = (a)-->(b)-->(c), q = (b)-[*1..1]->(d) "
     "RETURN [x IN nodes(p) | x.k], [x IN nodes(q) | x.k], length(p), length(q)",
     lambda g: [[pn, [pn[1], g[1][i][1]], 2, 1]
                for a in range(g[0]) for _, pn, pr in walks(g, a, 2, 2)
                for i, (s, _, _) in enumerate(g[1]) if s == pn[1] and i not in pr], None),
]


def optional(g, q_range):
    rows = []
    for a in range(g[0]):
        for b, pn, _ in walks(g, a, 1, 1):
            qs = walks(g, b, *q_range)
            rows += [[pn, qn, len(qr)] for _, qn, qr in qs] or [[pn, None, None]]
    return rows


for q_step in ("-->", "-[*1..1]->"):
    CASES.append((f"MATCH p = (a)-->(b) OPTIONAL MATCH q = (b){q_step}(c) "
                  "RETURN [x IN nodes(p) | x.k], [x IN nodes(q) | x.k], length(q)",
                  lambda g: optional(g, (1, 1)), None))


def comprehension(g, q_range):
    return [[pn, sorted(qn + qr for _, qn, qr in walks(g, b, *q_range))]
            for a in range(g[0]) for b, pn, _ in walks(g, a, 1, 1)]


for q_step, q_range in (("-->", (1, 1)), ("-[*1..2]->", (1, 2))):
    CASES.append((f"MATCH p = (a)-->(b) RETURN [x IN nodes(p) | x.k], "
                   f"[q = (b){q_step}(c) | [x IN nodes(q) | x.k] + [r IN relationships(q) | r.e]]",
                   lambda g, q_range=q_range: comprehension(g, q_range), 1))


# A path read whole rather than by element: returned, kept apart by
# DISTINCT, grouped, collected and unwound, compared with another path.
def one_step_paths(g):
    return [(pn, pr) for a in range(g[0]) for _, pn, pr in walks(g, a, 1, 2)]


def path_text(pn, pr):
    return {"__type__": "__Path__", "nodes": ["(:N {k: %d})" % k for k in pn],
            "relationships": [[":T {e: %d}" % e] for e in pr]}


KEYS = "[x IN nodes(p) | x.k], [r IN relationships(p) | r.e]"
CASES += [
    ("MATCH p = (a)-[*1..2]->(b) RETURN p",
     lambda g: [[path_text(pn, pr)] for pn, pr in one_step_paths(g)], None),
    (f"MATCH p = (a)-[*1..2]->(b) WITH DISTINCT p RETURN {KEYS}",
     lambda g: [[pn, pr] for pn, pr in one_step_paths(g)], None),
    ("MATCH p = (a)-[*1..2]->(b) RETURN DISTINCT p",
     lambda g: [[path_text(pn, pr)] for pn, pr in one_step_paths(g)], None),
    (f"MATCH p = (a)-[*1..2]->(b) WITH p, count(*) AS c RETURN {KEYS}, c",
     lambda g: [[pn, pr, 1] for pn, pr in one_step_paths(g)], None),
    ("MATCH p = (a)-[*1..2]->(b) WITH collect(p) AS ps UNWIND ps AS p "
     f"RETURN {KEYS}, length(p)",
     lambda g: [[pn, pr, len(pr)] for pn, pr in one_step_paths(g)], None),
    ("MATCH p = (a)-[*1..2]->(b) WITH p ORDER BY length(p) DESC LIMIT 1000 "
     "RETURN nodes(p)[0].k, relationships(p)[-1].e, nodes(p), size(nodes(p))",
     lambda g: [[pn[0], pr[-1], ["(:N {k: %d})" % k for k in pn], len(pn)]
                for pn, pr in one_step_paths(g)], None),
    # Two clauses: the same relationship twice gives equal paths.
    ("MATCH p = (a)-->(b) MATCH q = (a)-->(b) "
     "RETURN count(*), sum(CASE WHEN p = q THEN 1 ELSE 0 END), sum(CASE WHEN p <> q THEN 1 ELSE 0 END)",
     lambda g: [[sum(1 for x in g[1] for y in g[1] if x[:2] == y[:2]),
                 len(g[1]),
                 sum(1 for x in g[1] for y in g[1] if x[:2] == y[:2]) - len(g[1])]], None),
]


CHILD = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
out = []
for k, g in enumerate(job["graphs"]):
    db = quilfen.Quilfen(sys.argv[2] + "/" + str(k))
    ids = db.add_nodes([("N", json.dumps({"k": i})) for i in range(g["n"])])
    db.add_edges([(ids[a], ids[b], t, json.dumps({"e": i}))
                  for i, (a, b, t) in enumerate(g["es"])])
    out.append(answers(db, job["queries"]))
    del db
json.dump(out, sys.stdout)
"""


def canonical(rows, unordered):
    out = Counter()
    for r in rows:
        if unordered is not None and isinstance(r[unordered], list):
            r = r[:unordered] + [sorted(r[unordered])] + r[unordered + 1:]
        out[json.dumps(r)] += 1
    return out


@pytest.mark.parametrize("row_only", [False, True], ids=["default", "row-only"])
def test_meeting_named_paths_against_brute_force(tmp_path, row_only):
    graphs = [make_graph(*g) for g in GRAPHS]
    job = {"graphs": [{"n": g[0], "es": g[1]} for g in graphs],
           "queries": [q for q, _, _ in CASES]}
    got = run_job(CHILD, job, tmp_path, row_only)
    wrong = []
    for g, graph, answers in zip(GRAPHS, graphs, got):
        for (q, oracle, unordered), a in zip(CASES, answers):
            want = canonical(oracle(graph), unordered)
            have = a if isinstance(a, dict) else canonical(a, unordered)
            if have != want:
                wrong.append(f"graph {g}: {q}\n  got  {str(have)[:300]}\n  want {str(want)[:300]}")
    assert not wrong, f"{len(wrong)} of {len(CASES) * len(graphs)} differ:\n" + "\n".join(wrong)
