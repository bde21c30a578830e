"""Chains of MATCH, OPTIONAL MATCH and WITH (ORDER BY, SKIP, LIMIT, DISTINCT,
a name rebound) whose later clauses share names with the earlier ones: a
shared name is one variable, and a node or relationship an OPTIONAL MATCH
left null matches nothing in a later MATCH.

Each chain runs on small random multigraphs (two labels, two relationship
types, self-loops and parallel relationships) and its rows are compared, as
a multiset, with a brute-force evaluator of the clauses in Python; the whole
table runs in two processes, as the engine chooses and with
QUILFEN_ROW_PIPELINE_ONLY=1.
"""
import json
import random
import re
from collections import Counter

import pytest

from pipelines import run_job

GRAPHS = [(11, 8, 16), (12, 9, 20), (13, 7, 14)]

# Each WITH that orders names every name it passes on, in order, so that its
# SKIP and LIMIT choose the same rows in the engine and in the evaluator.
CHAINS = [
    # an OPTIONAL MATCH that begins the statement, then a MATCH on its names
    ["OPTIONAL MATCH (a:A)", "MATCH (a)-[r]->(b)"],
    ["OPTIONAL MATCH (a:A)-[r:T]->(b:A)", "MATCH (b)"],
    ["OPTIONAL MATCH (a:B)-[r:T]->(b:B)", "MATCH (c)<-[s]-(a)"],
    ["OPTIONAL MATCH (a)-[r:U]->(b:B)", "MATCH (c)-[r]->(d)"],
    ["OPTIONAL MATCH (a:B)<-[r:T]-(b)", "MATCH (c:A), (a)-[s]-(c)"],
    ["OPTIONAL MATCH (a:A)", "OPTIONAL MATCH (a)-[r:U]->(b)"],
    ["OPTIONAL MATCH (a:A)-[r:T]->(b:A)", "WITH DISTINCT a", "MATCH (a)"],
    # a null from an OPTIONAL MATCH after a MATCH
    ["MATCH (a:A)", "OPTIONAL MATCH (a)-[r:U]->(b)", "MATCH (b)"],
    ["MATCH (a:A)", "OPTIONAL MATCH (a)-[r:U]->(b)", "MATCH (b:B)-[s]->(c)"],
    ["MATCH (a)", "OPTIONAL MATCH (a)-[r:T]->(b:B)", "MATCH (c)-[r]-(d)"],
    ["MATCH (a)", "OPTIONAL MATCH (a)<-[r:T]-(b)", "WITH a, b ORDER BY a.k, b.k SKIP 2",
     "MATCH (b)-[s]-(c)"],
    # a LIMIT or a name rebound between the clauses
    ["MATCH (a:A)", "WITH a ORDER BY a.k LIMIT 2", "OPTIONAL MATCH (a)-[r:U]->(b)",
     "MATCH (a)-[s:U]->(b)"],
    ["MATCH (a:B)", "WITH a ORDER BY a.k SKIP 1 LIMIT 2", "MATCH (a)-[r]-(b)"],
    ["MATCH (a)-[r]->(b)", "WITH b AS a, r", "MATCH (c:A)-[s:U]->(a)"],
    ["MATCH (a)-[r:T]->(b)", "WITH b AS a", "OPTIONAL MATCH (a)-[t:U]->(x)", "MATCH (c)-[s]->(a)"],
    ["MATCH (a)-[r]->(b:A)", "WITH DISTINCT b AS a", "MATCH (a)-[s:U]->(c)"],
]

NODE = re.compile(r"\((\w*)(?::(\w+))?\)")
STEP = re.compile(r"(<?)-\[(\w*)(?::(\w+))?\]-(>?)")


def parse_part(text):
    """(first node, steps) of one comma-separated part; a node is (variable or
    None, label or None), a step (relationship variable or None, direction
    '>' '<' or '-', type or None, target node)."""
    m = NODE.match(text)
    first, at, steps = (m[1] or None, m[2]), m.end(), []
    while at < len(text):
        s = STEP.match(text, at)
        n = NODE.match(text, s.end())
        direction = "<" if s[1] else ">" if s[4] else "-"
        steps.append((s[2] or None, direction, s[3], (n[1] or None, n[2])))
        at = n.end()
    return first, steps


def parse_clause(text):
    if text.startswith(("MATCH ", "OPTIONAL MATCH ")):
        kind, _, rest = text.partition("MATCH ")
        return ("OPTIONAL" if kind else "MATCH", [parse_part(p) for p in rest.split(", ")])
    m = re.fullmatch(r"WITH( DISTINCT)? (.*?)( ORDER BY .*?)?(?: SKIP (\d+))?(?: LIMIT (\d+))?",
                     text)
    items = [(i.split(" AS ")[0], i.split(" AS ")[-1]) for i in m[2].split(", ")]
    return ("WITH", items, bool(m[1]), bool(m[3]), int(m[4] or 0),
            int(m[5]) if m[5] else None)


def kinds(chain):
    """Every name of the chain: 'n' for a node, 'r' for a relationship."""
    out = {}
    for c in map(parse_clause, chain):
        if c[0] == "WITH":
            out.update({new: out[old] for old, new in c[1]})
            continue
        for first, steps in c[1]:
            out.setdefault(first[0], "n")
            for rel, _, _, node in steps:
                out.setdefault(rel, "r")
                out.setdefault(node[0], "n")
    out.pop(None, None)
    return out


def visible(chain):
    """The names the chain's last clause leaves bound, sorted."""
    bound = set()
    for c in map(parse_clause, chain):
        if c[0] == "WITH":
            bound = {new for _, new in c[1]}
        else:
            for first, steps in c[1]:
                bound |= {first[0]} | {x for rel, _, _, node in steps for x in (rel, node[0])}
    return sorted(bound - {None})


def query(chain):
    kind = kinds(chain)
    cols = ", ".join(f"{v}.{'k' if kind[v] == 'n' else 'e'}" for v in visible(chain))
    return " ".join(chain) + " RETURN " + cols


def evaluate(chain, graph):
    """The chain's rows by brute force: dicts of name -> node or relationship
    index (None where an OPTIONAL MATCH found nothing)."""
    rows = [{}]
    for c in map(parse_clause, chain):
        if c[0] == "WITH":
            _, items, distinct, ordered, skip, limit = c
            rows = [{new: r[old] for old, new in items} for r in rows]
            names = [new for _, new in items]
            if distinct:
                rows = list({tuple(r[n] for n in names): r for r in rows}.values())
            if ordered:  # nulls last, as ORDER BY puts them
                rows.sort(key=lambda r: [(r[n] is None, r[n] or 0) for n in names])
            rows = rows[skip:] if limit is None else rows[skip:skip + limit]
            continue
        out = []
        for row in rows:
            found = list(match_parts(c[1], 0, row, set(), graph))
            if not found and c[0] == "OPTIONAL":
                found = [{**{v: None for v in clause_names(c[1])}, **row}]
            out += found
        rows = out
    return rows


def clause_names(parts):
    for first, steps in parts:
        yield from (v for v in [first[0]] + [x for s in steps for x in (s[0], s[3][0])] if v)


def match_parts(parts, i, row, used, graph):
    """The rows extending `row` by parts i.. of one clause; `used` holds the
    relationships the clause bound so far, none of which it binds again."""
    if i == len(parts):
        yield row
        return
    labels, _ = graph
    (var, label), steps = parts[i]
    for s in [row[var]] if var in row else range(len(labels)):
        if s is None or (label and labels[s] != label):
            continue
        start = {**row, var: s} if var else row
        for r, u in match_steps(steps, 0, s, start, used, graph):
            yield from match_parts(parts, i + 1, r, u, graph)


def match_steps(steps, j, at, row, used, graph):
    if j == len(steps):
        yield row, used
        return
    labels, rels = graph
    rel, direction, rel_type, (dst, label) = steps[j]
    for e, (a, b, t) in enumerate(rels):
        if e in used or (rel_type and t != rel_type) or (rel in row and row[rel] != e):
            continue
        ends = ([b] if direction in ">-" and a == at else []) + \
               ([a] if direction in "<-" and b == at and not (direction == "-" and a == b) else [])
        for end in ends:
            if (dst in row and row[dst] != end) or (label and labels[end] != label):
                continue
            bound = {**row, **({rel: e} if rel else {}), **({dst: end} if dst else {})}
            yield from match_steps(steps, j + 1, end, bound, used | {e}, graph)


def make_graph(seed, n, m):
    rng = random.Random(seed)
    labels = [rng.choice("AB") for _ in range(n)]
    rels = []
    for _ in range(m):
        a = rng.randrange(n)
        b = a if rng.random() < 0.1 else rng.randrange(n)
        rels.append((a, b, rng.choice("TTU")))
        if rng.random() < 0.2:
            rels.append((a, b, "T"))  # a parallel relationship
    return labels, rels


CHILD = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
out = []
for k, (labels, rels) in enumerate(job["graphs"]):
    db = quilfen.Quilfen(sys.argv[2] + "/" + str(k))
    ids = db.add_nodes([(lab, json.dumps({"k": i})) for i, lab in enumerate(labels)])
    db.add_edges([(ids[a], ids[b], t, json.dumps({"e": i})) for i, (a, b, t) in enumerate(rels)])
    if sys.argv[3] == "warm":
        db.materialize_edge_statistics()
        db.materialize_property_columns()
    out.append(answers(db, job["queries"]))
    del db
json.dump(out, sys.stdout)
"""


@pytest.mark.parametrize("row_only", [False, True], ids=["default", "row-only"])
def test_chains_against_brute_force(tmp_path, row_only):
    graphs = [make_graph(*g) for g in GRAPHS]
    qs = [query(chain) for chain in CHAINS]
    job = {"graphs": graphs, "queries": qs}
    got = run_job(CHILD, job, tmp_path, row_only, "cold" if row_only else "warm")
    wrong = []
    for g, graph, answers in zip(GRAPHS, graphs, got, strict=True):
        for chain, q, have in zip(CHAINS, qs, answers, strict=True):
            names = visible(chain)
            want = Counter(json.dumps([r[n] for n in names]) for r in evaluate(chain, graph))
            have = have if isinstance(have, dict) else Counter(json.dumps(r) for r in have)
            if have != want:
                wrong.append(f"graph {g}: {q}\n  got  {str(have)[:300]}\n  want {str(want)[:300]}")
    assert not wrong, f"{len(wrong)} of {len(qs) * len(graphs)} differ:\n" + "\n".join(wrong)
