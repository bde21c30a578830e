"""Differential tests: every query answered two ways must agree.

A random multigraph (two labels, two relationship types, self-loops and
parallel relationships, a few missing properties) is stored once. A corpus of
generated queries runs over it in two fresh processes: once as the engine
chooses (rewrites, counting operators, any pipeline), once with
QUILFEN_ROW_PIPELINE_ONLY=1 (the row pipeline alone, no counting rewrites).
The answers must be equal: in order when ORDER BY covers every returned
column, else as multisets; an error must be the same error.

Triangle, path and grouped-degree counts are also checked against a brute
force over the same graph held in networkx.

QF_DIFF_SEED picks another graph and corpus, QF_DIFF_QUERIES makes the corpus
larger (both for a longer hunt by hand; the defaults keep the test to
seconds). To add a query shape, add a generator to SHAPES: it takes the
random source and returns (cypher, ordered).
"""
import json
import os
import random
import subprocess
import sys
from collections import Counter

import networkx as nx
import pytest

import quilfen

SEED = int(os.environ.get("QF_DIFF_SEED", "20261213"))
QUERIES = int(os.environ.get("QF_DIFF_QUERIES", "150"))
NODES = 14
EDGES = 40
LABELS = ["A", "B"]
TYPES = ["R", "S"]


# ----------------------------------------------------------------- the graph

def make_graph(rng):
    """(nodes, edges): nodes as (labels, props), edges as (src, dst, type, props)."""
    nodes = []
    for k in range(NODES):
        labels = [l for l in LABELS if rng.random() < 0.55]
        props = {"k": k, "name": rng.choice(["ann", "bob", "cy", "dee"])}
        if rng.random() < 0.8:
            props["x"] = rng.randrange(5)
        nodes.append((labels, props))
    edges = []
    for i in range(EDGES):
        a, b = rng.randrange(NODES), rng.randrange(NODES)
        edges.append((a, b, rng.choice(TYPES), {"w": rng.randrange(3), "e": i}))
    edges += [(2, 2, "R", {"w": 1, "e": EDGES}), (3, 4, "S", {"w": 0, "e": EDGES + 1}),
              (3, 4, "S", {"w": 2, "e": EDGES + 2})]
    return nodes, edges


def store(path, nodes, edges):
    db = quilfen.Quilfen(path)
    ids = db.add_nodes([(labels, json.dumps(props)) for labels, props in nodes])
    db.add_edges([(ids[a], ids[b], t, json.dumps(p)) for a, b, t, p in edges])
    del db


def as_networkx(nodes, edges):
    g = nx.MultiDiGraph()
    for k, (labels, props) in enumerate(nodes):
        g.add_node(k, labels=set(labels), **props)
    for i, (a, b, t, p) in enumerate(edges):
        g.add_edge(a, b, key=i, type=t, **p)
    return g


# ---------------------------------------------------------------- the corpus

def node(rng, var, label_p=0.5):
    label = ":" + rng.choice(LABELS) if rng.random() < label_p else ""
    return f"({var}{label})"


def rel(rng, var=""):
    typ = rng.choice(["", ":R", ":S", ":R|S", ":R"])
    left, right = rng.choice([("-", "->"), ("<-", "-"), ("-", "-"), ("-", "->")])
    return f"{left}[{var}{typ}]{right}"


def condition(rng, var):
    return rng.choice([
        f"{var}.x > {rng.randrange(4)}",
        f"{var}.x = {rng.randrange(4)}",
        f"{var}.x <= {rng.randrange(4)}",
        f"{var}.name = '{rng.choice(['ann', 'bob', 'cy'])}'",
        f"{var}.x IS NULL",
        f"{var}.k < {rng.randrange(NODES)}",
        f"id({var}) = {rng.randrange(NODES)}",
    ])


def chain(rng, hops, close=False):
    names = [chr(ord("a") + i) for i in range(hops + 1)]
    text = node(rng, names[0])
    for i in range(1, hops + 1):
        target = names[0] if close and i == hops else names[i]
        text += rel(rng, f"r{i}") + (f"({target})" if target == names[0] else node(rng, target))
    used = names[: hops if close else hops + 1]
    return text, used


def where(rng, variables):
    if rng.random() < 0.4:
        return ""
    conds = [condition(rng, rng.choice(variables)) for _ in range(rng.randrange(1, 3))]
    return " WHERE " + " AND ".join(conds)


def shape_rows(rng):
    text, vs = chain(rng, rng.randrange(1, 4))
    cols = ", ".join(f"{v}.k" for v in vs)
    return f"MATCH {text}{where(rng, vs)} RETURN {cols}", False


def shape_count(rng):
    text, vs = chain(rng, rng.randrange(1, 4))
    return f"MATCH {text}{where(rng, vs)} RETURN count(*) AS n", False


def shape_cycle(rng):
    text, vs = chain(rng, rng.randrange(2, 4), close=True)
    ret = rng.choice(["count(*) AS n", ", ".join(f"{v}.k" for v in vs)])
    return f"MATCH {text}{where(rng, vs)} RETURN {ret}", False


def shape_grouped(rng):
    text, vs = chain(rng, 1)
    g = rng.choice(vs)
    counted = rng.choice(["count(*)", f"count({vs[0]})", f"count({vs[0]}.x)"])
    tail = ""
    ordered = False
    if rng.random() < 0.5:
        tail = f" ORDER BY n {rng.choice(['DESC', 'ASC'])}, {g}.name LIMIT {rng.randrange(1, 4)}"
        ordered = True
    return f"MATCH {text}{where(rng, vs)} RETURN {g}.name, {counted} AS n{tail}", ordered


def shape_ordered(rng):
    text, vs = chain(rng, rng.randrange(1, 3))
    cols = [f"{v}.k" for v in vs]
    order = ", ".join(f"{c} {rng.choice(['ASC', 'DESC'])}" for c in cols)
    return f"MATCH {text}{where(rng, vs)} RETURN {', '.join(cols)} ORDER BY {order} " \
           f"LIMIT {rng.randrange(1, 8)}", True


def shape_optional(rng):
    first = node(rng, "a", 0.7)
    cond = where(rng, ["a"])
    second = f"(a){rel(rng, 'r')}{node(rng, 'b')}"
    return f"MATCH {first}{cond} OPTIONAL MATCH {second} RETURN a.k, b.k", False


def shape_two_patterns(rng):
    text, _ = chain(rng, 1)
    other = f"(b){rel(rng, 'q')}{node(rng, 'c')}"
    return f"MATCH {text}, {other} RETURN a.k, b.k, c.k", False


def shape_join_on_property(rng):
    la, lb = rng.choice(LABELS), rng.choice(LABELS)
    eq = rng.choice(["b.x = a.x", "b.name = a.name", "id(b) = a.x", "a.k = b.x"])
    return f"MATCH (a:{la}), (b:{lb}) WHERE {eq} RETURN a.k, b.k", False


SHAPES = [shape_rows, shape_count, shape_cycle, shape_grouped, shape_ordered, shape_optional,
          shape_two_patterns, shape_join_on_property]


def corpus(rng, n):
    out = []
    for i in range(n):
        out.append(SHAPES[i % len(SHAPES)](rng))
    return out


# ------------------------------------------------------------------ running

CHILD = r"""
import json, sys
import quilfen
db = quilfen.Quilfen(sys.argv[1])
out = []
for q in json.load(open(sys.argv[2])):
    try:
        out.append({"result": json.loads(db.query(q))})
    except Exception as e:
        out.append({"error": str(e)})
json.dump(out, sys.stdout)
"""


def run_corpus(path, queries_file, row_only):
    env = dict(os.environ)
    env.pop("QUILFEN_ROW_PIPELINE_ONLY", None)
    if row_only:
        env["QUILFEN_ROW_PIPELINE_ONLY"] = "1"
    done = subprocess.run([sys.executable, "-c", CHILD, path, queries_file], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def freeze(v):
    if isinstance(v, list):
        return tuple(freeze(x) for x in v)
    if isinstance(v, dict):
        return tuple(sorted((k, freeze(x)) for k, x in v.items()))
    return v


def normalized(answer, ordered):
    if "error" in answer:
        return ("error", answer["error"])
    rows = [freeze(r["values"]) for r in answer["result"]["records"]]
    return (answer["result"]["columns"], rows if ordered else Counter(rows))


@pytest.fixture(scope="module")
def graph(tmp_path_factory):
    rng = random.Random(SEED)
    nodes, edges = make_graph(rng)
    path = str(tmp_path_factory.mktemp("differential") / "db")
    store(path, nodes, edges)
    return path, nodes, edges, rng


def test_both_roads_agree(graph, tmp_path):
    path, _, _, rng = graph
    queries = corpus(random.Random(rng.random()), QUERIES)
    queries_file = tmp_path / "queries.json"
    queries_file.write_text(json.dumps([q for q, _ in queries]))
    default = run_corpus(path, str(queries_file), False)
    row_only = run_corpus(path, str(queries_file), True)
    mismatches = []
    for (q, ordered), a, b in zip(queries, default, row_only):
        if normalized(a, ordered) != normalized(b, ordered):
            mismatches.append(f"{q}\n  default:  {a}\n  row only: {b}")
    assert not mismatches, f"{len(mismatches)} of {len(queries)} differ:\n" + "\n".join(mismatches[:5])


# ------------------------------------------------------- counts vs networkx

def typed_edges(g, t):
    return [(u, v, k) for u, v, k, d in g.edges(keys=True, data=True) if t is None or d["type"] == t]


def labelled(g, n, label):
    return label is None or label in g.nodes[n]["labels"]


def brute_triangles(g, t, labels):
    es = typed_edges(g, t)
    out_of = {}
    for u, v, k in es:
        out_of.setdefault(u, []).append((v, k))
    n = 0
    for a, b, k1 in es:
        for c, k2 in out_of.get(b, []):
            for a2, k3 in out_of.get(c, []):
                if a2 == a and len({k1, k2, k3}) == 3 and \
                        all(labelled(g, x, l) for x, l in zip((a, b, c), labels)):
                    n += 1
    return n


def brute_paths(g, types, labels, pred):
    """Directed paths of len(types) hops with distinct relationships."""
    def walk(at, depth, used):
        if not labelled(g, at, labels[depth]) or not pred(depth, at):
            return 0
        if depth == len(types):
            return 1
        return sum(walk(v, depth + 1, used | {k})
                   for u, v, k in typed_edges(g, types[depth]) if u == at and k not in used)
    return sum(walk(n, 0, frozenset()) for n in g.nodes)


def brute_grouped(g, t, group_label, counted_label, incoming):
    """name of the grouped end -> number of its typed relationships to counted ends."""
    out = Counter()
    for u, v, k in typed_edges(g, t):
        grouped, counted = (u, v) if incoming else (v, u)
        if labelled(g, grouped, group_label) and labelled(g, counted, counted_label):
            out[g.nodes[grouped]["name"]] += 1
    return out


def count_of(db, q):
    return json.loads(db.query(q))["records"][0]["values"][0]


def test_counts_against_networkx(graph):
    path, nodes, edges, _ = graph
    g = as_networkx(nodes, edges)
    db = quilfen.Quilfen(path)
    for t, la in [("R", None), ("S", None), ("R", "A"), (None, None)]:
        typ = f":{t}" if t else ""
        lab = f":{la}" if la else ""
        q = f"MATCH (a{lab})-[{typ}]->(b)-[{typ}]->(c)-[{typ}]->(a) RETURN count(*)"
        assert count_of(db, q) == brute_triangles(g, t, (la, None, None)), q
    x_ok = lambda depth, n: depth != 1 or g.nodes[n].get("x") is not None and g.nodes[n]["x"] >= 2
    path_cases = [
        ("MATCH (a)-[:R]->(b) RETURN count(*)", ["R"], [None, None], lambda d, n: True),
        ("MATCH (a:A)-[:S]->(b:B) RETURN count(*)", ["S"], ["A", "B"], lambda d, n: True),
        ("MATCH (a)-[:R]->(b)-[:R]->(c) RETURN count(*)", ["R", "R"], [None] * 3,
         lambda d, n: True),
        ("MATCH (a:A)-[:R]->(b:B)-[]->(c) WHERE b.x >= 2 RETURN count(*)", ["R", None],
         ["A", "B", None], x_ok),
        ("MATCH (a)-[]->(b)-[:S]->(c:A) RETURN count(*)", [None, "S"], [None, None, "A"],
         lambda d, n: True),
    ]
    for q, types, labels, pred in path_cases:
        assert count_of(db, q) == brute_paths(g, types, labels, pred), q
    for t, gl, cl, incoming in [("R", None, None, False), ("S", "A", None, False),
                                ("R", "B", "A", True)]:
        arrow = f"(c{':' + cl if cl else ''})<-[:{t}]-(p{':' + gl if gl else ''})" if incoming \
            else f"(p{':' + cl if cl else ''})-[:{t}]->(c{':' + gl if gl else ''})"
        grouped = "p" if incoming else "c"
        q = f"MATCH {arrow} RETURN {grouped}.name AS name, count(*) AS n"
        got = {r["values"][0]: r["values"][1] for r in json.loads(db.query(q))["records"]}
        assert got == dict(brute_grouped(g, t, gl, cl, incoming)), q
    del db
