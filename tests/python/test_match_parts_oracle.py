"""One MATCH clause binds each relationship at most once, across all of its
comma-separated parts; separate MATCH and OPTIONAL MATCH clauses are
independent of each other.

Random multigraphs (two labels, two relationship types, self-loops and
parallel relationships) are matched against a table of multi-part patterns;
every answer is compared with a brute-force enumerator in Python that
applies the rule. Each pattern is asked five ways (its rows, count(*),
count(*) grouped by its last node and by its first, and its last node
counted by its first) so that the counting rewrites, the column pipeline
and the row pipeline all meet it; the whole table runs in
two processes, as the engine chooses and with QUILFEN_ROW_PIPELINE_ONLY=1.
"""
import json
import random
from collections import Counter

import pytest

from graph_oracle import trails
from pipelines import run_job

# Graphs: (seed, nodes, relationships). The large one puts more than 64
# nodes under a hop, where the column pipeline reads the in-memory adjacency.
GRAPHS = [(1, 9, 24), (2, 12, 30), (3, 70, 110)]

# A step: (relationship, direction '>' '<' '-', types or None, range or None,
# target node). A node is "v" or "v:Label". A part: (first node, steps). A
# clause: (kind, parts) or (kind, parts, where), kind "MATCH" or "OPTIONAL
# MATCH"; a where is (its Cypher text, the same test of the clause's node
# bindings, each a node's k, in Python).
M, OPT = "MATCH", "OPTIONAL MATCH"
PATTERNS = [
    # a join on both ends: parallel relationships
    [(M, [("a", [("r1", ">", None, None, "b")]), ("a", [("r2", ">", None, None, "b")])])],
    # a second part that returns to the first: its last hop closes the cycle
    [(M, [("a", [("r1", ">", None, None, "b")]), ("b", [("r2", ">", None, None, "a")])])],
    [(M, [("a:A", [("r1", "-", None, None, "b")]), ("b", [("r2", "-", ["T"], None, "a")])])],
    [(M, [("a", [("r1", ">", None, None, "b")])]), (M, [("b", [("r2", "<", None, None, "a")])])],
    # a cross product
    [(M, [("a", [("r1", ">", ["T"], None, "b")]), ("c", [("r2", ">", ["T"], None, "d")])])],
    # two-hop paths written as two parts (grafted into one chain)
    [(M, [("a", [("r1", ">", None, None, "b")]), ("b", [("r2", ">", None, None, "c")])])],
    [(M, [("a:A", [("r1", ">", None, None, "b")]), ("b", [("r2", ">", ["T"], None, "c:B")])])],
    [(M, [("a", [("r1", "-", None, None, "b")]), ("b", [("r2", "-", None, None, "c")])])],
    # a cycle closed by a later part
    [(M, [("a", [("r1", ">", None, None, "b")]),
          ("b", [("r2", ">", None, None, "c"), ("r3", ">", None, None, "b")])])],
    [(M, [("a", [("r1", ">", None, None, "b"), ("r2", ">", None, None, "c")]),
          ("c", [("r3", ">", None, None, "a")])])],
    [(M, [("a", [("r1", ">", ["T"], None, "b")]), ("b", [("r2", ">", ["T"], None, "c")]),
          ("c", [("r3", ">", ["T"], None, "a")])])],
    # a star of three parts and a chain of three
    [(M, [("a", [("r1", "<", None, None, "b")]), ("a", [("r2", ">", ["T"], None, "c")]),
          ("a", [("r3", ">", None, None, "d")])])],
    [(M, [("a", [("r1", ">", None, None, "b")]), ("b", [("r2", ">", None, None, "c")]),
          ("c", [("r3", ">", None, None, "d")])])],
    # variable-length steps: their relationships count one by one
    [(M, [("a", [("r1", ">", None, (1, 2), "b")]), ("b", [("r2", ">", None, None, "c")])])],
    [(M, [("a", [("r1", ">", ["T"], None, "b")]), ("c", [("r2", "-", ["U"], (1, 2), "d")])])],
    [(M, [("a", [("r1", ">", None, (0, 2), "b")]), ("a", [("r2", ">", None, (1, 1), "b")])])],
    # separate clauses do not keep their relationships apart
    [(M, [("a", [("r1", ">", None, None, "b")])]), (M, [("a", [("r2", ">", None, None, "b")])])],
    [(M, [("a", [("r1", ">", None, None, "b")])]),
     (M, [("b", [("r2", "-", None, None, "c")]), ("c", [("r3", ">", None, None, "d")])])],
    [(M, [("a", [("r1", ">", None, None, "b")])]),
     (OPT, [("b", [("r2", "-", None, None, "c")]), ("c", [("r3", "-", None, None, "b")])])],
    [(M, [("a:A", [])]),
     (OPT, [("a", [("r1", ">", None, None, "b")]), ("b", [("r2", "<", None, None, "c")])])],
    # OPTIONAL MATCH from a node an earlier clause bound, expanded from each
    # row: nodes without a trail, outer rows sharing a node, a null node from
    # an earlier OPTIONAL MATCH, and a WHERE that rejects every trail of a row
    [(M, [("a:A", [])]), (OPT, [("a", [("r1", ">", None, (1, 2), "b")])])],
    [(M, [("a", [])]), (OPT, [("a", [("r1", "<", ["U"], (1, 3), "b")])])],
    [(M, [("a", [("r1", ">", ["U"], None, "b")])]),
     (OPT, [("b", [("r2", ">", ["U"], None, "c")])])],
    [(M, [("a:A", [])]), (OPT, [("a", [("r1", ">", ["U"], None, "b")])]),
     (OPT, [("b", [("r2", "-", None, (1, 2), "c")])])],
    [(M, [("a:B", [])]),
     (OPT, [("a", [("r1", ">", None, None, "b")]), ("b", [("r2", ">", None, (1, 2), "c:A")])])],
    [(M, [("a:A", [])]),
     (OPT, [("a", [("r1", ">", ["T"], (1, 2), "b")])], ("b.k > a.k", lambda n: n["b"] > n["a"]))],
    [(M, [("a", [("r1", "<", None, None, "x")])]),
     (OPT, [("a", [("r2", ">", None, None, "b")])], ("b.k % 3 = 0", lambda n: n["b"] % 3 == 0))],
]


def node_of(token):
    var, _, label = token.partition(":")
    return var, label or None


def step_text(rel, direction, types, rng, dst):
    inner = rel + (":" + "|".join(types) if types else "")
    if rng:
        inner += f"*{rng[0]}..{rng[1]}"
    left, right = ("<-", "-") if direction == "<" else ("-", "->" if direction == ">" else "-")
    return f"{left}[{inner}]{right}({dst})"


def cypher_match(clauses):
    return " ".join(kind + " " + ", ".join(f"({first})" + "".join(step_text(*s) for s in steps)
                                           for first, steps in parts)
                    + "".join(f" WHERE {text}" for text, _ in where)
                    for kind, parts, *where in clauses)


def names(clauses):
    """(node variables, (relationship variable, has a range)) in order."""
    nodes, rels = [], []
    for _, parts, *_ in clauses:
        for first, steps in parts:
            for token in [first] + [s[4] for s in steps]:
                v = node_of(token)[0]
                if v not in nodes:
                    nodes.append(v)
            for s in steps:
                rels.append((s[0], s[3] is not None))
    return nodes, rels


def queries(clauses):
    """A pattern's five queries: its rows, count(*), count(*) grouped by its
    last node and by its first, and its last node counted by its first."""
    match = cypher_match(clauses)
    nodes, rels = names(clauses)
    cols = [f"{v}.k" for v in nodes] + [f"[x IN {r} | x.e]" if ranged else f"{r}.e"
                                        for r, ranged in rels]
    return [f"{match} RETURN {', '.join(cols)}",
            f"{match} RETURN count(*) AS c",
            f"{match} RETURN {nodes[-1]}.k AS g, count(*) AS c",
            f"{match} RETURN {nodes[0]}.k AS g, count(*) AS c",
            f"{match} RETURN {nodes[0]}.k AS g, count({nodes[-1]}) AS c"]


def oracle(clauses, graph):
    """The answers of the five queries, by brute force."""
    bindings = [({}, {})]
    for kind, parts, *where in clauses:
        out = []
        for nodes, rels in bindings:
            found = [(n, r) for n, r in match_parts(parts, 0, dict(nodes), dict(rels), set(), graph)
                     if all(test(n) for _, test in where)]
            if not found and kind == OPT:
                clause_nodes, clause_rels = names([(kind, parts)])
                nodes = dict(nodes)
                rels = dict(rels)
                for v in clause_nodes:
                    nodes.setdefault(v, None)
                for r, _ in clause_rels:
                    rels[r] = None
                found = [(nodes, rels)]
            out += found
        bindings = out
    node_vars, rel_vars = names(clauses)
    rows = Counter()
    by_last, by_first, last_by_first = Counter(), Counter(), Counter()
    for nodes, rels in bindings:
        row = [nodes[v] for v in node_vars]  # a node's k is its index
        for r, ranged in rel_vars:
            val = rels[r]
            row.append(None if val is None else (list(val) if ranged else val))
        rows[json.dumps(row)] += 1
        by_last[json.dumps([nodes[node_vars[-1]]])] += 1
        by_first[json.dumps([nodes[node_vars[0]]])] += 1
        last_by_first[json.dumps([nodes[node_vars[0]]])] += nodes[node_vars[-1]] is not None
    return [rows, Counter([json.dumps([len(bindings)])])] + [
        Counter(json.dumps(json.loads(g) + [c]) for g, c in groups.items())
        for groups in (by_last, by_first, last_by_first)]


def match_parts(parts, i, nodes, rels, used, graph):
    """The bindings of parts i.. of one clause; `used` holds the clause's
    relationships bound so far, none of which is bound again."""
    if i == len(parts):
        yield nodes, rels
        return
    n, _, label_of = graph
    first, steps = parts[i]
    var, label = node_of(first)
    starts = [nodes[var]] if var in nodes else range(n)
    for s in starts:
        if s is None or (label and label_of[s] != label):
            continue
        bound = dict(nodes)
        bound[var] = s
        for nb, rb, ub in match_steps(steps, 0, s, bound, dict(rels), set(used), graph):
            yield from match_parts(parts, i + 1, nb, rb, ub, graph)


def match_steps(steps, j, at, nodes, rels, used, graph):
    if j == len(steps):
        yield nodes, rels, used
        return
    rel, direction, types, rng, dst_token = steps[j]
    dst, label = node_of(dst_token)
    lo, hi = rng if rng else (1, 1)
    label_of = graph[2]
    word = {">": "out", "<": "in", "-": "both"}[direction]
    for end, path in trails(graph[1], at, lo, hi, word, types):
        if used & set(path):
            continue
        if dst in nodes and nodes[dst] != end:
            continue
        if label and label_of[end] != label:
            continue
        nb = dict(nodes)
        nb[dst] = end
        rb = dict(rels)
        rb[rel] = path if rng else path[0]
        yield from match_steps(steps, j + 1, end, nb, rb, used | set(path), graph)


def make_graph(seed, n, m):
    rng = random.Random(seed)
    labels = ["A" if rng.random() < 0.5 else "B" for _ in range(n)]
    es = []
    for _ in range(m):
        a = rng.randrange(n)
        b = a if rng.random() < 0.1 else rng.randrange(n)
        es.append((a, b, rng.choice(["T", "T", "U"])))
        if rng.random() < 0.2:
            es.append((a, b, "T"))  # a parallel relationship
    return n, es, labels


CHILD = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
out = []
for k, g in enumerate(job["graphs"]):
    db = quilfen.Quilfen(sys.argv[2] + "/" + str(k))
    ids = db.add_nodes([(lab, json.dumps({"k": i})) for i, lab in enumerate(g["labels"])])
    db.add_edges([(ids[a], ids[b], t, json.dumps({"e": i})) for i, (a, b, t) in enumerate(g["es"])])
    if sys.argv[3] == "warm":
        db.materialize_edge_statistics()
        db.materialize_property_columns()
    out.append(answers(db, job["queries"]))
    del db
json.dump(out, sys.stdout)
"""


@pytest.mark.parametrize("row_only", [False, True], ids=["default", "row-only"])
def test_match_parts_against_brute_force(tmp_path, row_only):
    graphs = [make_graph(*g) for g in GRAPHS]
    qs = [q for clauses in PATTERNS for q in queries(clauses)]
    job = {"graphs": [{"labels": g[2], "es": g[1]} for g in graphs], "queries": qs}
    got = run_job(CHILD, job, tmp_path, row_only, "cold" if row_only else "warm")
    wrong = []
    for g, graph, answers in zip(GRAPHS, graphs, got):
        want = [w for clauses in PATTERNS for w in oracle(clauses, graph)]
        for q, a, w in zip(qs, answers, want):
            have = a if isinstance(a, dict) else Counter(json.dumps(r) for r in a)
            if have != w:
                wrong.append(f"graph {g}: {q}\n  got  {str(have)[:300]}\n  want {str(w)[:300]}")
    assert not wrong, f"{len(wrong)} of {len(qs) * len(graphs)} differ:\n" + "\n".join(wrong[:10])
