"""Differential tests: every query answered two ways must agree.

Each workload stores a graph and runs a list of steps (queries with their
parameters, and for one workload writes in between) in two fresh processes:
once as the engine chooses (rewrites, counting operators, the column
pipeline), once with QUILFEN_ROW_PIPELINE_ONLY=1 (the row pipeline alone, no
counting rewrites). The answers must be equal under the step's comparison
mode; an error must be the same error.

Workloads:
- "small": a generated multigraph of 30 nodes (two labels, two relationship
  types, self-loops, parallel relationships, missing and mixed-type
  properties) and a generated corpus from SHAPES. Every hop starts from at
  most 64 nodes.
- "large": the same generator with 160 nodes, so hops start from more than
  64 nodes and the in-memory adjacency is read; the engine's side builds
  its statistics and property columns first, and writes (new relationships,
  a new node, a deleted relationship, a changed property) land between
  thirds of the corpus, so later queries meet a changed graph.
- "fixed": a hand-written list of queries over a fixed graph, one per
  behaviour worth pinning (FIXED_CASES).

Comparison modes: "bag" compares records as multisets; "ordered" compares
them in order (generated queries order on every returned column, so ties
cannot reorder what is seen); ("column", j) compares only the sequence of
column j (ORDER BY the count alone, where tied groups may legally differ);
"count" compares only the number of records (LIMIT without ORDER BY).
Columns whose name starts with "bag" hold collected lists whose order is
not defined: their lists are compared sorted.

Triangle, path and grouped-degree counts are also checked against a brute
force over the same graph held in networkx.

QF_DIFF_SEED picks other graphs and corpora, QF_DIFF_QUERIES makes the
generated corpora larger (both for a longer hunt by hand; the defaults keep
the test to seconds). To add a query shape, add a generator to SHAPES: it
takes the random source and the variable-name count and returns
(cypher, mode).
"""
import json
import os
import random
from collections import Counter

import networkx as nx
import pytest

import quilfen
from pipelines import run_script

SEED = int(os.environ.get("QF_DIFF_SEED", "20261213"))
QUERIES = int(os.environ.get("QF_DIFF_QUERIES", "240"))
LABELS = ["A", "B"]
TYPES = ["R", "S"]
NAMES = ["ann", "bob", "cy", "dee"]
# No integer and float here are equal: 1 and 1.0 tie under ORDER BY and
# group together, and which spelling comes out would depend on row order.
MIXED = [0, 1, 2, 2.5, -0.5, "x", "q", "", True, False, [1, 2]]
PARAMS = {"lo": 2, "name": "bob", "nul": None, "lim": 3, "sk": 1, "hi": 2.5}
SIZES = {"small": (30, 75), "large": (160, 240)}


# ---------------------------------------------------------------- the graphs

def make_graph(rng, n_nodes, n_edges):
    """(nodes, edges): nodes as (labels, props), edges as (src, dst, type, props)."""
    nodes = []
    for k in range(n_nodes):
        labels = [l for l in LABELS if rng.random() < 0.55]
        props = {"k": k, "name": rng.choice(NAMES)}
        if rng.random() < 0.8:
            props["x"] = rng.randrange(5)
        if rng.random() < 0.7:
            props["m"] = rng.choice(MIXED)
        if rng.random() < 0.6:
            props["p"] = rng.randrange(3)
        nodes.append((labels, props))
    edges = []
    for i in range(n_edges):
        a, b = rng.randrange(n_nodes), rng.randrange(n_nodes)
        edges.append((a, b, rng.choice(TYPES), {"w": rng.randrange(3), "e": i}))
    # Self-loops, parallel relationships and a two-cycle, whatever the seed.
    extra = [(2, 2, "R", 1), (5, 5, "S", 0), (3, 4, "S", 0), (3, 4, "S", 2), (6, 7, "R", 1),
             (7, 6, "R", 2), (2, 3, "R", 0)]
    edges += [(a, b, t, {"w": w, "e": n_edges + i}) for i, (a, b, t, w) in enumerate(extra)]
    return nodes, edges


def fixed_graph():
    """The graph of FIXED_CASES: labels P and Q, types K and L, props name,
    g (1 and 1.0 both occur), age, p and mixed."""
    rng = random.Random(26)
    nodes = []
    for k in range(40):
        props = {"name": f"n{k}", "g": rng.choice([1, 2, 3, 1.0, "x"])}
        if rng.random() < 0.85:
            props["age"] = rng.randrange(0, 50)
        if rng.random() < 0.6:
            props["p"] = rng.randrange(5)
        props["mixed"] = rng.choice([1, 2.5, "x", True, None, [1]])
        if props["mixed"] is None:
            del props["mixed"]
        nodes.append((["P" if k % 3 else "Q"], props))
    edges = []
    for _ in range(150):
        a, b = rng.randrange(40), rng.randrange(40)
        edges.append((a, b, rng.choice(["K", "K", "L"]), {"w": rng.randrange(10)}))
    edges += [(5, 5, "K", {"w": 1}), (6, 7, "L", {"w": 2}), (7, 6, "L", {"w": 3}),
              (8, 9, "K", {"w": 4}), (8, 9, "K", {"w": 5}), (9, 8, "K", {"w": 6})]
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


# -------------------------------------------------------- generated queries

OPS = ["=", "<>", "<", ">", "<=", ">="]
VARS = "abcdefgh"


def node(rng, var, label_p=0.25):
    label = ":" + rng.choice(LABELS) if rng.random() < label_p else ""
    return f"({var}{label})"


def rel(rng, var="", directed=True):
    typ = rng.choice(["", ":R", ":S", ":R|S", ":R", ":S"])
    if not directed:
        return f"-[{var}{typ}]-"
    return rng.choice([f"-[{var}{typ}]->", f"<-[{var}{typ}]-"])


def chain(rng, hops, label_p=0.25, directed_p=0.95):
    """A path of `hops` hops over a, b, c, ...; returns (text, node names, rel names)."""
    names = list(VARS[: hops + 1])
    rels = [f"r{i}" for i in range(1, hops + 1)]
    text = node(rng, names[0], label_p)
    for i in range(1, hops + 1):
        directed = hops > 2 or rng.random() < directed_p
        text += rel(rng, rels[i - 1], directed) + node(rng, names[i], label_p)
    return text, names, rels


def constant_for(rng, key):
    if key == "x":
        return str(rng.choice([-1, 0, 1, 2, 3, 4, 5, 2.5, -0.5]))
    if key == "k":
        return str(rng.randrange(-1, 40))
    if key == "name":
        return repr(rng.choice(NAMES + ["zz", ""]))
    return rng.choice(["1", "2.5", "'x'", "true", "[1, 2]", "-0.5", "''"])


def stage_filter(rng, names):
    """One filter a column stage can take (mostly) over the bound names."""
    v, u = rng.choice(names), rng.choice(names)
    key = rng.choice(["x", "x", "k", "name", "m"])
    op = rng.choice(OPS)
    return rng.choice([
        lambda: f"{v}.{key} {op} {constant_for(rng, key)}",
        lambda: f"{constant_for(rng, key)} {op} {v}.{key}",
        lambda: f"{u}.x {op} {v}.x",
        lambda: f"{u}.name {rng.choice(['=', '<>'])} {v}.name",
        lambda: f"{u}.k {op} {v}.x",
        lambda: f"{v}.m {op} {u}.m",
        lambda: f"{v}.x {op} $lo",
        lambda: f"{v}.m {op} $hi",
        lambda: f"$name {rng.choice(['=', '<>', '<'])} {v}.name",
        lambda: rng.choice([f"{v}.x {op} $nul", f"{v}.x {op} null", f"null {op} {v}.name"]),
        lambda: rng.choice(["1 = 1", "2 < 1", "'a' < 'b'", "$lo > 1"]),
        lambda: f"{v}:{rng.choice(LABELS)}",
        lambda: f"{v}:{rng.choice(LABELS)}",
        # Conditions over one variable's properties, decided per value or node.
        lambda: rng.choice([f"{v}.x IS NULL", f"{v}.x IN [1, 3]", f"toLower({v}.name) = toLower($name)",
                            f"{v}.x + 1 >= $lo", f"coalesce({v}.m, 'x') = 'x'",
                            f"({v}.x = 1 OR {v}.k > 20)", f"toUpper({v}.name) STARTS WITH 'B'",
                            f"size({v}.name) > {v}.x"]),
        # Filters the column stages do not take: the query must still agree.
        lambda: rng.choice([f"NOT {v}:A", f"({v}.x = 1 OR {u}.x = 2)", f"id({v}) < 9"]),
    ])()


def where(rng, names, p=0.6):
    if rng.random() > p:
        return ""
    return " WHERE " + " AND ".join(stage_filter(rng, names) for _ in range(rng.randrange(1, 3)))


def prop_items(rng, names, n):
    """n distinct property items over the names, a few with aliases."""
    items = []
    while len(items) < n:
        v = rng.choice(names)
        expr = f"{v}.{rng.choice(['k', 'x', 'name', 'm', 'p'])}"
        text = f"{expr} AS {v}_{expr[2:]}" if rng.random() < 0.25 else expr
        if expr not in [i.split(" AS ")[0] for i in items]:
            items.append(text)
    return items


def item_name(item):
    return item.split(" AS ")[1] if " AS " in item else item


def hops_for(rng, most=6):
    return rng.choice([1, 1, 2, 2, 3, 3] + list(range(4, most + 1)))


def cut(rng):
    """ORDER BY's companion: nothing, or a SKIP/LIMIT pair in one of its edge forms."""
    return rng.choice(["", " LIMIT 3", " SKIP 2 LIMIT 4", " LIMIT 0", " SKIP 1000 LIMIT 3",
                       " SKIP $sk LIMIT $lim", " LIMIT 1", " SKIP 0 LIMIT 50", " SKIP 3"])


def total_order(rng, keys, lead=()):
    """An ORDER BY over every key (so no tie can reorder what is returned),
    after the lead items, which come with their directions."""
    keys = [f"{k} {rng.choice(['ASC', 'DESC', ''])}".strip() for k in rng.sample(keys, len(keys))]
    return " ORDER BY " + ", ".join(list(lead) + keys)


def shape_rows(rng):
    text, names, _ = chain(rng, rng.choice([1, 2, 3, 4, 5, 6, 7]))
    items = prop_items(rng, names, rng.randrange(1, 4))
    return f"MATCH {text}{where(rng, names)} RETURN {', '.join(items)}", "bag"


def shape_ordered(rng):
    text, names, _ = chain(rng, hops_for(rng))
    items = prop_items(rng, names, rng.randrange(1, 4))
    # Sometimes a key that is not returned leads; the returned ones follow.
    extra = [f"{rng.choice(names)}.x {rng.choice(['ASC', 'DESC'])}"] if rng.random() < 0.3 else []
    order = total_order(rng, [item_name(i) if rng.random() < 0.5 else i.split(" AS ")[0]
                              for i in items], extra)
    return f"MATCH {text}{where(rng, names)} RETURN {', '.join(items)}{order}{cut(rng)}", "ordered"


def shape_limit_only(rng):
    text, names, _ = chain(rng, hops_for(rng, 3))
    items = prop_items(rng, names, 2)
    return f"MATCH {text}{where(rng, names)} RETURN {', '.join(items)} LIMIT {rng.randrange(6)}", \
        "count"


def shape_distinct(rng):
    text, names, _ = chain(rng, hops_for(rng, 4))
    items = prop_items(rng, names, rng.randrange(1, 3))
    ret = f"MATCH {text}{where(rng, names)} RETURN DISTINCT {', '.join(items)}"
    form = rng.randrange(3)
    if form == 0:
        return ret, "bag"
    order = total_order(rng, [item_name(i) for i in items])
    return ret + order + (cut(rng) if form == 1 else f" LIMIT {rng.randrange(5)}"), "ordered"


SIMPLE_AGGS = ["count(*)", "count({v})", "count({v}.p)", "sum({v}.x)", "avg({v}.x)", "min({v}.m)",
               "max({v}.m)", "min({v}.name)", "max({v}.x)", "collect({v}.k) AS bag_{i}",
               "count(DISTINCT {v}.x)", "sum(DISTINCT {v}.x)", "collect(DISTINCT {v}.name) AS bag_{i}",
               "sum({v}.m)", "avg(DISTINCT {v}.p)", "count(DISTINCT {v}.m)"]


def aggregate_items(rng, names, pool, n):
    out = []
    for i in range(n):
        a = rng.choice(pool).format(v=rng.choice(names), i=i)
        out.append(a if " AS " in a else f"{a} AS agg_{i}")
    return out


def ordered_aggregate(rng, keys, aggs):
    """An ORDER BY over every returned column, aggregates first or last, and a cut."""
    names = [item_name(k) for k in keys] + [item_name(a) for a in aggs if
                                            not item_name(a).startswith("bag")]
    if any(item_name(a).startswith("bag") for a in aggs):
        return "", "bag"
    return total_order(rng, names) + cut(rng), "ordered"


def shape_simple_aggregate(rng):
    text, names, _ = chain(rng, hops_for(rng, 4))
    keys = prop_items(rng, names, rng.randrange(0, 3))
    aggs = aggregate_items(rng, names, SIMPLE_AGGS, rng.randrange(1, 4))
    tail, mode = ordered_aggregate(rng, keys, aggs) if rng.random() < 0.5 else ("", "bag")
    return f"MATCH {text}{where(rng, names)} RETURN {', '.join(keys + aggs)}{tail}", mode


GENERAL_KEYS = ["{v}.x + 1 AS gx", "{v}.x % 2 AS par", "toUpper({v}.name) AS up",
                "CASE WHEN {v}.x > 2 THEN 'hi' ELSE 'lo' END AS band", "coalesce({v}.x, -1) AS cx",
                "{v}.x IS NULL AS nx", "size({v}.name) AS len", "{r}.w AS rw", "{v}.name + '!' AS bang"]
GENERAL_AGGS = ["sum({v}.x * 2 + {u}.k)", "count(*)", "max({r}.w)", "avg({v}.x + 0.5)",
                "collect({v}.k + {u}.k) AS bag_{i}", "min({v}.name + {u}.name)", "sum({r}.w)",
                "count({v}.x + {u}.x)", "sum(CASE WHEN {v}.p IS NULL THEN 1 ELSE 0 END)",
                "count(DISTINCT {v}.x * {u}.x)", "sum({v}.x)", "count({v})"]


def general_items(rng, pool, names, rels, n, prefix):
    out = []
    for i in range(n):
        a = rng.choice(pool).format(v=rng.choice(names), u=rng.choice(names), r=rng.choice(rels),
                                    i=i)
        out.append(a if " AS " in a else f"{a} AS {prefix}_{i}")
    # Two keys may have drawn the same alias: number them apart.
    return [item if " AS " not in item else f"{item}{j}" if item_name(item) in
            [item_name(o) for o in out[:j]] else item for j, item in enumerate(out)]


def shape_general_aggregate(rng):
    text, names, rels = chain(rng, hops_for(rng, 3))
    keys = general_items(rng, GENERAL_KEYS, names, rels, rng.randrange(0, 3), "key")
    aggs = general_items(rng, GENERAL_AGGS, names, rels, rng.randrange(1, 3), "agg")
    cond = where(rng, names, 0.4)
    if rng.random() < 0.3 and keys:
        # Two projections over the aggregate.
        inner = [item_name(k) for k in keys] + [item_name(a) for a in aggs]
        tail, mode = ordered_aggregate(rng, [], [f"{n} AS {n}" for n in inner]) \
            if rng.random() < 0.6 else ("", "bag")
        return f"MATCH {text}{cond} WITH {', '.join(keys + aggs)} RETURN {', '.join(inner)}{tail}", \
            mode
    tail, mode = ordered_aggregate(rng, keys, aggs) if rng.random() < 0.5 else ("", "bag")
    return f"MATCH {text}{cond} RETURN {', '.join(keys + aggs)}{tail}", mode


def shape_collapse(rng):
    """A grouped count over the last hop: count(*), count(t), count(t.p) with p missing."""
    hops = rng.choice([1, 1, 2, 2, 3, 4, 5])
    text, names, _ = chain(rng, hops)
    terminal, inner = names[-1], names[:-1]
    conds = [stage_filter(rng, inner) for _ in range(rng.randrange(0, 2))]
    conds += rng.choice([[], [], [f"{terminal}.x > {rng.randrange(4)}"], [f"{terminal}:A"],
                         [f"{terminal}.name = $name"], [f"{terminal}.m <> 'x'"]])
    cond = " WHERE " + " AND ".join(conds) if conds else ""
    keys = prop_items(rng, inner, rng.randrange(0, 3))
    counted = rng.choice(["count(*)", f"count({terminal})", f"count({terminal}.p)",
                          f"count({terminal}.x)"])
    ret = f"MATCH {text}{cond} RETURN {', '.join(keys + [counted + ' AS n'])}"
    form = rng.randrange(4)
    if form == 0 or not keys:
        return ret, "bag"
    if form == 1:
        return ret + total_order(rng, [item_name(k) for k in keys], ["n DESC"]) + cut(rng), "ordered"
    if form == 2:
        # Only the count orders: tied groups may come in either order, so
        # only the sequence of counts is compared.
        return ret + f" ORDER BY n {rng.choice(['DESC', 'ASC'])} LIMIT {rng.randrange(1, 4)}", \
            ("column", len(keys))
    return ret + total_order(rng, [item_name(k) for k in keys]) + cut(rng), "ordered"


def shape_wide_collapse(rng):
    """A grouped count whose last hop starts from every node or a whole
    label: on the large graph that is more than 64 sources."""
    first = node(rng, "a", 0.5)
    typ = rng.choice(["", ":R", ":S"])
    arrow = rng.choice([f"-[r1{typ}]->", f"<-[r1{typ}]-"])
    terminal = rng.choice(["(b)", "(b:A)", "(b:B)"])
    cond = rng.choice(["", "", " WHERE b.x >= $lo", " WHERE a.x < 3", " WHERE b:A AND b.x <> 1"])
    keys = prop_items(rng, ["a"], rng.randrange(0, 2))
    counted = rng.choice(["count(*)", "count(b)", "count(b.p)", "count(b.m)"])
    ret = f"MATCH {first}{arrow}{terminal}{cond} RETURN {', '.join(keys + [counted + ' AS n'])}"
    if keys and rng.random() < 0.5:
        return ret + total_order(rng, [item_name(k) for k in keys], ["n DESC"]) + cut(rng), "ordered"
    return ret, "bag"


def shape_seek(rng):
    """Hops from one node (a seek or a property match): few start ids."""
    text, names, _ = chain(rng, hops_for(rng, 4))
    k = rng.randrange(30)
    start = rng.choice([f"id(a) = {k}", f"a.k = {k}", f"a.k IN [{k}, {k + 1}]"])
    cond = where(rng, names)
    cond = f" WHERE {start}" + (" AND " + cond[7:] if cond else "")
    if rng.random() < 0.5:
        return f"MATCH {text}{cond} RETURN {names[-2]}.name, count(*) AS n", "bag"
    items = prop_items(rng, names, 2)
    return f"MATCH {text}{cond} RETURN {', '.join(items)}", "bag"


def shape_cycle(rng):
    hops = rng.randrange(2, 4)
    text, names, _ = chain(rng, hops - 1)
    text += rel(rng, f"r{hops}") + "(a)"
    ret = rng.choice(["count(*) AS n", ", ".join(f"{v}.k" for v in names)])
    return f"MATCH {text}{where(rng, names, 0.4)} RETURN {ret}", "bag"


def shape_optional(rng):
    first = node(rng, "a", 0.7)
    cond = where(rng, ["a"], 0.5)
    second = f"(a){rel(rng, 'r')}{node(rng, 'b')}"
    return f"MATCH {first}{cond} OPTIONAL MATCH {second} RETURN a.k, b.k", "bag"


def shape_optional_condition(rng):
    """OPTIONAL MATCH whose WHERE reads names bound before it: with and
    without a shared variable, one or two optional clauses, after WITH."""
    la, lb = node(rng, "a", 0.6), node(rng, "b", 0.5)
    cmp = rng.choice(["=", "<", ">="])
    form = rng.randrange(5)
    if form == 0:
        return f"MATCH {la} OPTIONAL MATCH {lb} WHERE b.x {cmp} a.x RETURN a.k, b.k", "bag"
    if form == 1:
        return (f"MATCH {la} OPTIONAL MATCH (a2){rel(rng, 'r')}(b) WHERE a2 = a "
                f"RETURN a.k, b.k"), "bag"
    if form == 2:
        return (f"MATCH {la}, (z:{rng.choice(LABELS)}) OPTIONAL MATCH (a){rel(rng, 'r')}(b) "
                f"WHERE b.x {cmp} z.x RETURN a.k, z.k, b.k"), "bag"
    if form == 3:
        return (f"MATCH {la} OPTIONAL MATCH {lb} WHERE b.x = a.x "
                f"OPTIONAL MATCH (b){rel(rng, 'r')}(c) WHERE c.k {cmp} a.k RETURN a.k, b.k, c.k"), \
            "bag"
    return (f"MATCH {la} WITH a.k AS ak, a.x AS ax WHERE ak < 12 "
            f"OPTIONAL MATCH (b){rel(rng, 'r')}(c) WHERE b.x = ax AND c.k {cmp} ak "
            f"RETURN ak, b.k, c.k"), "bag"


def shape_two_patterns(rng):
    text, _, _ = chain(rng, 1)
    other = f"(b){rel(rng, 'q')}{node(rng, 'c')}"
    return f"MATCH {text}, {other} RETURN a.k, b.k, c.k", "bag"


def shape_join_on_property(rng):
    la, lb = rng.choice(LABELS), rng.choice(LABELS)
    eq = rng.choice(["b.x = a.x", "b.name = a.name", "id(b) = a.x", "a.k = b.x"])
    return f"MATCH (a:{la}), (b:{lb}) WHERE {eq} RETURN a.k, b.k", "bag"


def shape_correlated_patterns(rng):
    """Comma-separated patterns whose property conditions read another
    pattern's names or an UNWIND variable (correlated seeks)."""
    la, lb = node(rng, "a", 0.5)[2:-1], node(rng, "b", 0.5)[2:-1]
    form = rng.randrange(3)
    if form == 0:
        pairs = [[rng.choice(NAMES + ["zz"]), rng.choice(NAMES)] for _ in range(rng.randrange(1, 4))]
        return (f"UNWIND {json.dumps(pairs)} AS pr MATCH (a{la} {{name: pr[0]}}), "
                f"(b{lb} {{name: pr[1]}}) RETURN pr[0], a.k, b.k"), "bag"
    if form == 1:
        text, names, _ = chain(rng, rng.randrange(1, 3))
        last = names[-1]
        return (f"MATCH {text}, (z{lb} {{x: {last}.x}}) WHERE a.k < 12 "
                f"RETURN a.k, {last}.k, z.k"), "bag"
    return (f"UNWIND range(0, 6) AS i MATCH (a{la} {{k: i}}), (b{lb}), (c) "
            f"WHERE id(b) = a.x AND c.k = b.k + 1 RETURN i, a.k, b.k, c.k"), "bag"


def shape_optional_bound(rng):
    """OPTIONAL MATCH from nodes bound before it, written from them or
    towards them, one or two hops, with a condition of its own."""
    first = node(rng, "a", 0.6)
    second = rng.choice([f"(a){rel(rng, 'r')}{node(rng, 'b')}", f"{node(rng, 'b')}{rel(rng, 'r')}(a)",
                         f"(a){rel(rng, 'r')}(b){rel(rng, 's')}{node(rng, 'c')}",
                         f"{node(rng, 'c')}{rel(rng, 's')}(b){rel(rng, 'r')}(a)"])
    names = ["b", "c"] if "(c" in second else ["b"]
    return (f"MATCH {first} WHERE a.k < {rng.randrange(3, 20)} OPTIONAL MATCH {second}"
            f"{where(rng, names, 0.5)} RETURN a.k, {', '.join(v + '.k' for v in names)}"), "bag"


def var_hop(rng):
    """A directed variable-length hop of a bounded range, sometimes typed."""
    typ = rng.choice(["", ":R", ":S", ":R|S"])
    lo = rng.choice([1, 1, 2])
    hi = rng.choice([lo, lo + 1, 3])
    body = f"[{typ}*{lo}..{hi}]" if rng.random() < 0.8 else f"[{typ}*{lo}]"
    return rng.choice([f"-{body}->", f"<-{body}-"])


def shape_var_length(rng):
    """A chain with one variable-length hop (first, middle or last) whose
    end is filtered, then rows, a grouped aggregate or a general one. The
    graph's self-loops and two-cycles test that a trail never reuses the
    single hop's relationship."""
    pre = rng.choice(["", f"{rel(rng, 'r1')}(b)", f"{rel(rng, 'r1')}(b){rel(rng, 'r2')}(c)"])
    names = ["a"] + (["b"] if "(b)" in pre else []) + (["c"] if "(c)" in pre else [])
    end = chr(ord(names[-1]) + 1)
    post = f"{rel(rng, 'r9')}(z)" if rng.random() < 0.2 else ""
    text = f"{node(rng, 'a', 0.5)}{pre}{var_hop(rng)}{node(rng, end, 0.5)}{post}"
    names.append(end)
    conds = rng.choice([[], [f"{end}:{rng.choice(LABELS)}"], [f"{end}.x >= $lo"],
                        [f"{end}.name = $name", f"{end}:A"], [stage_filter(rng, names)]])
    cond = " WHERE " + " AND ".join(conds) if conds else ""
    form = rng.randrange(4)
    if form == 0:
        items = prop_items(rng, names, rng.randrange(1, 3))
        return f"MATCH {text}{cond} RETURN {', '.join(items)}", "bag"
    if form == 1:
        items = prop_items(rng, names, 2)
        order = total_order(rng, [item_name(i) for i in items])
        return f"MATCH {text}{cond} RETURN {', '.join(items)}{order}{cut(rng)}", "ordered"
    if form == 2:
        keys = prop_items(rng, names, rng.randrange(0, 2))
        aggs = aggregate_items(rng, names, SIMPLE_AGGS[:9], rng.randrange(1, 3))
        return f"MATCH {text}{cond} RETURN {', '.join(keys + aggs)}", "bag"
    return f"MATCH {text}{cond} RETURN {names[0]}.x + 1 AS k, count(*) AS n", "bag"


def shape_counted_chain(rng):
    """Two hops in one direction counted per path, keys on the middle node
    or none: the first hop may be counted rather than expanded (self-loops
    and parallel relationships of the graph included)."""
    typ = rng.choice(["", ":R", ":S"])
    typ2 = rng.choice([typ, typ, ":R"])
    out = rng.random() < 0.5
    a, b, c = node(rng, "a", 0.5), f"(b:{rng.choice(LABELS)})", node(rng, "c", 0.5)
    text = (f"{a}-[r1{typ}]->{b}-[r2{typ2}]->{c}" if out
            else f"{a}<-[r1{typ}]-{b}<-[r2{typ2}]-{c}")
    conds = rng.choice([[], ["b.x < 3"], ["b.name <> $name", "c.x > 0"], ["a.x >= 1"],
                        ["c:A"]])
    cond = " WHERE " + " AND ".join(conds) if conds else ""
    key = rng.choice(["", "b.name AS k, ", "b.x AS k, "])
    counted = rng.choice(["count(*)", "count(c)", "count(c.p)"])
    return f"MATCH {text}{cond} RETURN {key}{counted} AS n", "bag"


def shape_through_with(rng):
    """A match, a WITH passing node variables on (all, some, reordered),
    and a second match from one of them, with conditions on both sides."""
    text, names, _ = chain(rng, rng.choice([1, 1, 2]))
    kept = rng.sample(names, rng.randrange(1, len(names) + 1))
    start = rng.choice(kept)
    later = f"({start}){rel(rng, 's1')}{node(rng, 'y', 0.4)}"
    if rng.random() < 0.3:
        later += f"{var_hop(rng)}{node(rng, 'w', 0.4)}"
    after = kept + ["y"] + (["w"] if "(w" in later else [])
    with_where = f" WHERE {stage_filter(rng, kept)}" if rng.random() < 0.3 else ""
    ret = rng.choice([
        f"count(*) AS n",
        f"{after[-1]}.name AS nm, count({start}) AS n",
        f"{start}.x AS sx, count(y.k) AS n, sum(y.x) AS t",
        ", ".join(f"{v}.k" for v in after),
    ])
    return (f"MATCH {text}{where(rng, names, 0.5)} WITH {', '.join(kept)}{with_where} "
            f"MATCH {later}{where(rng, after, 0.5)} RETURN {ret}"), "bag"


SHAPES = [shape_rows, shape_ordered, shape_collapse, shape_simple_aggregate,
          shape_general_aggregate, shape_distinct, shape_rows, shape_ordered, shape_collapse,
          shape_simple_aggregate, shape_wide_collapse, shape_seek, shape_limit_only, shape_cycle,
          shape_optional,
          shape_optional_condition, shape_two_patterns, shape_join_on_property,
          shape_correlated_patterns, shape_optional_bound, shape_var_length, shape_through_with,
          shape_var_length, shape_through_with, shape_counted_chain, shape_counted_chain]


def corpus(rng, n):
    return [SHAPES[i % len(SHAPES)](rng) for i in range(n)]


# Writes between thirds of the "large" corpus, by property k (stable over
# seeds); the relationship removed is picked by a total order so both sides
# remove the same one.
LATE_WRITES = [
    [
        "MATCH (a {k: 1}), (b {k: 2}) CREATE (a)-[:R {w: 1, e: 1001}]->(b), (b)-[:S {w: 2, e: 1002}]->(a)",
        "CREATE (:A:B {k: 1000, name: 'zed', x: 99, m: 'late', p: 1})",
        "MATCH (a {k: 1000}), (b) WHERE b.k < 5 CREATE (a)-[:R {w: 0, e: 2000 + b.k}]->(b)",
    ],
    [
        "MATCH (a {k: 3})-[r]->() WITH r ORDER BY r.e LIMIT 1 DELETE r",
        "MATCH (n {k: 7}) SET n.x = -7",
        "MATCH (n) WHERE n.k >= 8 AND n.k < 12 SET n.name = 'eve'",
    ],
]


# ---------------------------------------------------------- the fixed cases

CHAIN = "MATCH (a:P)" + "".join(f"-[:K]->(v{i})" for i in range(1, 7))

# (query, mode) over fixed_graph(), with the parameter x = 12.
FIXED_CASES = [
    # 1 to 6 hops
    ("MATCH (a:P)-[:K]->(b) RETURN a.name, b.name", "bag"),
    ("MATCH (a:P)-[:K]->(b)<-[:L]-(c) RETURN a.name, b.name, c.name", "bag"),
    ("MATCH (a)-[:K]->(b)-[:K]->(c)-[:K]->(d) RETURN a.name, d.name", "bag"),
    ("MATCH (a:P)-[:K]->(b)-[:K]->(c)-[:K]->(d)-[:K]->(e) RETURN a.name, e.name", "bag"),
    ("MATCH (a:P)-[:K]->(b)-[:K]->(c)-[:K]->(d)-[:K]->(e)-[:K]->(f) RETURN a.name, f.age", "bag"),
    (CHAIN + " RETURN a.name, v6.name", "bag"),
    ("MATCH (a:P)-[:K|L]->(b) RETURN a.name, b.name", "bag"),
    # relationship uniqueness across hops (self-loops, 2-cycles)
    ("MATCH (a)-[:K]->(b)-[:K]->(c) RETURN a.name, b.name, c.name", "bag"),
    ("MATCH (a)-[:L]->(b)<-[:L]-(c) RETURN a.name, c.name", "bag"),
    # stage filters and label tests
    ("MATCH (a:P)-[:K]->(b) WHERE b.age > 20 RETURN a.name, b.age", "bag"),
    ("MATCH (a:P)-[:K]->(b) WHERE a.age < b.age RETURN a.name, b.name", "bag"),
    ("MATCH (a:P)-[:K]->(b:Q) RETURN a.name, b.name", "bag"),
    ("MATCH (a:P)-[:K]->(b) WHERE b:Q AND b.age >= 10 RETURN a.name, b.name", "bag"),
    ("MATCH (a:P)-[:K]->(b) WHERE b.age = $x RETURN a.name, b.name", "bag"),
    ("MATCH (a:P)-[:K]->(b) WHERE b.name <> 'n3' RETURN b.name", "bag"),
    ("MATCH (a:P) WHERE a.age > 1000 RETURN a.name", "bag"),
    ("MATCH (a:P) WHERE a.age <= -5 RETURN a.name", "bag"),
    ("MATCH (a:P) WHERE a.mixed > 1 RETURN a.name, a.mixed", "bag"),
    ("MATCH (a:P) WHERE a.mixed = 'x' RETURN a.name", "bag"),
    ("MATCH (a:P)-[:K]->(b) WHERE b.age = null RETURN a.name", "bag"),
    ("MATCH (a:Nope)-[:K]->(b) RETURN a.name", "bag"),
    # ORDER BY, SKIP, LIMIT
    ("MATCH (a:P)-[:K]->(b) RETURN a.name, b.name ORDER BY b.name DESC, a.name", "ordered"),
    ("MATCH (a:P)-[:K]->(b) RETURN a.name, b.name ORDER BY a.name, b.name SKIP 3 LIMIT 5", "ordered"),
    ("MATCH (a:P)-[:K]->(b) RETURN a.age AS x, b.name AS y ORDER BY x DESC, y LIMIT 7", "ordered"),
    ("MATCH (a:P)-[:K]->(b) RETURN a.name, b.name ORDER BY a.name, b.name SKIP 500 LIMIT 2", "ordered"),
    ("MATCH (a:P)-[:K]->(b) RETURN a.name, b.name ORDER BY a.name, b.name LIMIT 0", "ordered"),
    ("MATCH (a:P) RETURN a.mixed, a.name ORDER BY a.mixed, a.name LIMIT 12", "ordered"),
    ("MATCH (a:P) RETURN a.age, a.name ORDER BY a.age DESC, a.name LIMIT 6", "ordered"),
    # DISTINCT, under LIMIT and alone
    ("MATCH (a:P)-[:K]->(b) RETURN DISTINCT b.g ORDER BY b.g LIMIT 3", "ordered"),
    ("MATCH (a:P)-[:K]->(b) RETURN DISTINCT b.g, a.g ORDER BY b.g DESC, a.g SKIP 1 LIMIT 4", "ordered"),
    ("MATCH (a:P)-[:K]->(b) RETURN DISTINCT b.g", "bag"),
    # simple aggregation
    ("MATCH (a:P)-[:K]->(b) RETURN count(*)", "ordered"),
    ("MATCH (a:Nope)-[:K]->(b) RETURN count(*)", "ordered"),
    ("MATCH (a:Nope)-[:K]->(b) RETURN a.g, count(*)", "ordered"),
    ("MATCH (a:P)-[:K]->(b) RETURN a.g, count(*), sum(b.age), min(b.name), max(b.age)", "bag"),
    ("MATCH (a:P)-[:K]->(b) RETURN a.g, count(DISTINCT b.age) AS d ORDER BY d DESC, a.g", "ordered"),
    ("MATCH (a:P)-[:K]->(b) RETURN b.g, avg(a.age) AS m ORDER BY b.g", "ordered"),
    ("MATCH (a:P)-[:K]->(b) RETURN a.g, b.g, count(b) AS c ORDER BY c DESC, a.g, b.g LIMIT 4", "ordered"),
    ("MATCH (a:P)-[:K]->(b) RETURN a.g, sum(b.mixed)", "bag"),
    ("MATCH (a:P)-[:K]->(b) RETURN a.g, percentileDisc(b.age, 2.0)", "bag"),
    ("MATCH (a:P)-[:K]->(b) RETURN a.g, percentileDisc(b.age, 0.5) AS pd ORDER BY a.g", "bag"),
    # general aggregation
    ("MATCH (a:P)-[:K]->(b) RETURN a.g, sum(a.age * 2 + b.age) AS s", "bag"),
    ("MATCH (a:P)-[:K]->(b)-[:L]->(c) RETURN a.g + 1 AS k, count(*) AS n ORDER BY n DESC, k SKIP 1 LIMIT 3", "ordered"),
    ("MATCH (a:P)-[r:K]->(b) RETURN a.g, sum(r.w) AS s ORDER BY s, a.g", "ordered"),
    ("MATCH (a:P)-[:K]->(b) WITH a.g AS g, count(*) AS c RETURN g, c", "bag"),
    ("MATCH (a:P)-[:K]->(b) RETURN CASE WHEN b.age > 20 THEN 'old' ELSE 'young' END AS k, count(*)", "bag"),
    ("MATCH (a:P)-[:K]->(b) RETURN a.g, collect(b.age * 1.5) AS bag_ages", "bag"),
    ("MATCH (a:P)-[:K]->(b) RETURN a.g, sum(b.mixed + 1) AS s", "bag"),
    # mixed types and nulls under DISTINCT and top-k
    ("MATCH (a:P)-[:K]->(b) RETURN DISTINCT b.mixed, a.g ORDER BY b.mixed, a.g LIMIT 5", "ordered"),
    ("MATCH (a:P)-[:K]->(b) RETURN a.mixed AS m, b.g AS g, b.name AS n, a.name AS o "
     "ORDER BY m DESC, g, n, o SKIP 2 LIMIT 6", "ordered"),
    # collapse of the last hop into grouped counts
    ("MATCH (a:P)-[:K]->(b)-[:K]->(c) RETURN a.g, count(c)", "bag"),
    ("MATCH (a:P)-[:K]->(b)-[:K]->(c) RETURN a.g, count(c.p)", "bag"),
    ("MATCH (a:P)-[:K]->(b)-[:L]->(c:Q) RETURN a.name, count(*) AS n ORDER BY n DESC, a.name LIMIT 3", "ordered"),
    ("MATCH (a:P)-[:K]->(b)-[:K]->(c) WHERE c.age > 15 RETURN b.g, count(*) AS n ORDER BY n, b.g LIMIT 2", "ordered"),
    ("MATCH (a:P)-[:K]->(b)-[:K]->(c) RETURN count(*)", "ordered"),
    ("MATCH (a:P)-[:K]->(b)-[:K]->(c)-[:K]->(d) RETURN a.g, count(d.p) AS n ORDER BY n DESC, a.g LIMIT 2", "ordered"),
    ("MATCH (a:P)-[:K]->(b)-[:K|L]->(c) RETURN a.g, count(*)", "bag"),
    ("MATCH (a:P)-[:K]->(b)-[:L]->(c) RETURN a.name, count(c) AS n ORDER BY n DESC LIMIT 1", ("column", 1)),
    # the collapsed hop may not reuse an earlier hop's relationship (the
    # self-loop on n5, the two-cycles n6-n7 and n8-n9)
    ("MATCH (a)-[:K]->(b)-[:K]->(c) RETURN a.name, count(*) AS n", "bag"),
    ("MATCH (a)-[:K]->(b)<-[:K]-(c) RETURN a.name, count(c) AS n", "bag"),
    ("MATCH (a)-[:L]->(b)-[:L]->(c) RETURN a.name, count(c.p) AS n", "bag"),
    ("MATCH (a)-[:K]->(b)-[:K]->(c)-[:K]->(d) RETURN b.name, count(*) AS n ORDER BY n DESC, b.name LIMIT 4", "ordered"),
    ("MATCH (a)<-[:K]-(b)-[:K]->(c) RETURN count(*)", "ordered"),
    # grouped counts keyed by the node itself, through WITH
    ("MATCH (a:P)-[:K]->(b) RETURN b, count(*)", "bag"),
    ("MATCH (a)-[:K]->(b:P) WITH b, count(a.age) AS n ORDER BY n DESC, b.name LIMIT 3 "
     "MATCH (b)-[:L]->(c) RETURN b.name, n, c.name", "bag"),
    ("MATCH (a:P)<-[:K]-(b) WITH a, count(b.p) AS n RETURN a.name, n ORDER BY n, a.name", "ordered"),
    # seek and index leaves
    ("MATCH (a:P {name: 'n4'})-[:K]->(b) RETURN b.name", "bag"),
    ("MATCH (a:P)-[:K]->(b) WHERE a.age >= 30 AND a.age < 40 RETURN a.name, b.name", "bag"),
    # variable-length hops: end filters decided before rows grow, trails that
    # may not reuse the first hop's relationship (n5's self-loop, n6-n7)
    ("MATCH (p:P)-[:K]->(c)-[*1..2]->(e:Q) WHERE e.age > 10 RETURN c.name, avg(p.age) AS m "
     "ORDER BY m, c.name LIMIT 5", "ordered"),
    ("MATCH (a)-[:K]->(b)-[:K*1..3]->(c) RETURN a.name, b.name, c.name", "bag"),
    ("MATCH (a)-[:L]->(b)-[:L*2..2]->(c) RETURN a.name, c.name", "bag"),
    ("MATCH (a:P)<-[*1..2]-(b:Q) RETURN b.g, count(a) AS n", "bag"),
    ("MATCH (a:P {name: 'n4'})-[:K*1..2]->(b)-[:L]->(c) RETURN b.name, c.name", "bag"),
    # two-hop counts whose first hop is counted: the self-loop on n5 and the
    # parallel relationships n8-n9 stand for paths of their own
    ("MATCH (a:P)-[:K]->(b:P)-[:K]->(c) RETURN count(*)", "ordered"),
    ("MATCH (a)-[:K]->(b:P)-[:K]->(c:P) WHERE b.age < 30 AND c.age > 10 RETURN b.g, count(c)",
     "bag"),
    ("MATCH (a:P)<-[:K]-(b:P)<-[:K]-(c) RETURN b.name, count(c.p) AS n ORDER BY n DESC, b.name",
     "ordered"),
    ("MATCH (a:P)-[:L]->(b:P)-[:L]->(c) RETURN count(*)", "ordered"),
    # WITH passing node variables on, then conditions over one variable
    ("MATCH (a:P)-[:K]->(b) WHERE toLower(b.name) = 'n3' WITH a, b MATCH (b)-[:L]->(c) "
     "RETURN count(a) AS n", "ordered"),
    ("MATCH (a:P)-[:K]->(b) WITH b MATCH (b)-[:K]->(a) RETURN b.name, a.name", "bag"),
    ("MATCH (a)-[r:K]->(b) WITH a, b MATCH (b)<-[s:K]-(a) RETURN a.name, b.name", "bag"),
    ("MATCH (a:P)-[:K]->(b:Q) WITH b, a WHERE a.age + 1 > 20 MATCH (a)-[:L]->(c) "
     "RETURN c.g AS g, count(b.p) AS n ORDER BY n DESC, g", "ordered"),
    ("MATCH (a:P)-[:K]->(b) WHERE toUpper(b.mixed) = 'X' RETURN a.name, b.name", "bag"),
    ("MATCH (a:P)-[:K]->(b) WHERE b.mixed + 1 > 2 RETURN a.name", "bag"),
    # shapes that decline must still answer
    ("MATCH (a:P)-[:K]->(b) RETURN a.name, b LIMIT 3", "count"),
    ("MATCH (a:P)-[:K*1..2]->(b) RETURN a.name, b.name", "bag"),
    ("MATCH (a:P)-[:K]-(b) RETURN a.name, b.name", "bag"),
    ("MATCH (a:P)-[:K]->(b) RETURN a.name AS n ORDER BY a LIMIT 5", "ordered"),
]


# ------------------------------------------------------------------ running

CHILD = r"""
import json, sys
import quilfen
db = quilfen.Quilfen(sys.argv[1])
if sys.argv[3] == "warm":
    db.materialize_edge_statistics()
    db.materialize_property_columns()
out = []
for step in json.load(open(sys.argv[2])):
    try:
        out.append({"result": json.loads(db.query(step["q"], json.dumps(step["params"])))})
    except Exception as e:
        out.append({"error": str(e)})
json.dump(out, sys.stdout)
"""


def run_steps(path, steps_file, row_only, warm):
    return json.loads(run_script(CHILD, [path, steps_file, "warm" if warm else "cold"],
                                 row_only, timeout=300))


def canonical(value):
    return json.dumps(value, sort_keys=True)


def normalized(answer, mode):
    if "error" in answer:
        return ("error", answer["error"])
    columns = answer["result"]["columns"]
    rows = []
    for record in answer["result"]["records"]:
        values = [sorted(v, key=canonical) if c.startswith("bag") and isinstance(v, list) else v
                  for c, v in zip(columns, record["values"])]
        rows.append(canonical(values))
    if mode == "ordered":
        return columns, rows
    if mode == "count":
        return columns, len(rows)
    if isinstance(mode, tuple):
        return columns, [json.loads(r)[mode[1]] for r in rows]
    return columns, Counter(rows)


def workload_steps(name, rng):
    """(graph nodes, graph edges, steps, warm) of a workload."""
    if name == "fixed":
        nodes, edges = fixed_graph()
        return nodes, edges, [(q, mode, {"x": 12}) for q, mode in FIXED_CASES], True
    n_nodes, n_edges = SIZES[name]
    nodes, edges = make_graph(rng, n_nodes, n_edges)
    queries = [(q, mode, PARAMS) for q, mode in corpus(rng, QUERIES)]
    if name == "small":
        return nodes, edges, queries, False
    third = len(queries) // 3
    steps = queries[:third]
    for i, writes in enumerate(LATE_WRITES):
        steps += [(w, "bag", {}) for w in writes]
        steps += queries[third * (i + 1): third * (i + 2) if i == 0 else None]
    return nodes, edges, steps, True


@pytest.mark.parametrize("workload", ["small", "large", "fixed"])
def test_both_pipelines_agree(workload, tmp_path):
    rng = random.Random(f"{SEED}-{workload}")
    nodes, edges, steps, warm = workload_steps(workload, rng)
    steps_file = tmp_path / "steps.json"
    steps_file.write_text(json.dumps([{"q": q, "params": p} for q, _, p in steps]))
    answers = []
    for row_only in (False, True):
        # The writes change the graph: each side gets its own copy.
        path = str(tmp_path / f"db-{row_only}")
        store(path, nodes, edges)
        answers.append(run_steps(path, str(steps_file), row_only, warm and not row_only))
    mismatches = []
    for (q, mode, _), a, b in zip(steps, *answers):
        if normalized(a, mode) != normalized(b, mode):
            mismatches.append(f"{q}\n  default:  {a}\n  row only: {b}")
    errors = sum("error" in b for b in answers[1])
    assert not mismatches, \
        f"{len(mismatches)} of {len(steps)} differ:\n" + "\n".join(m[:2000] for m in mismatches[:8])
    # A corpus that mostly fails would agree trivially.
    assert errors < len(steps) // 10, [(s[0], b) for s, b in zip(steps, answers[1]) if "error" in b]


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


def brute_paths(g, types, labels, pred, group=None):
    """Directed paths of len(types) hops with distinct relationships: their
    number, or with `group` (start node -> key) their number per key."""
    def walk(at, depth, used):
        if not labelled(g, at, labels[depth]) or not pred(depth, at):
            return 0
        if depth == len(types):
            return 1
        return sum(walk(v, depth + 1, used | {k})
                   for u, v, k in typed_edges(g, types[depth]) if u == at and k not in used)
    if group is None:
        return sum(walk(n, 0, frozenset()) for n in g.nodes)
    out = Counter()
    for n in g.nodes:
        out[group(n)] += walk(n, 0, frozenset())
    return {key: c for key, c in out.items() if c}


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


def test_counts_against_networkx(tmp_path):
    nodes, edges = make_graph(random.Random(SEED), *SIZES["small"])
    path = str(tmp_path / "db")
    store(path, nodes, edges)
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
    # Grouped counts over chains through the self-loops and two-cycles: the
    # last hop may not reuse a relationship of an earlier one.
    name = lambda n: g.nodes[n]["name"]
    for q, types, labels in [
            ("MATCH (a)-[:R]->(b)-[:R]->(c) RETURN a.name, count(*)", ["R", "R"], [None] * 3),
            ("MATCH (a)-[]->(b)-[]->(c)-[]->(d) RETURN a.name, count(d)", [None] * 3, [None] * 4),
            ("MATCH (a:A)-[:S]->(b)-[:S]->(c:B) RETURN a.name, count(c)", ["S", "S"],
             ["A", None, "B"])]:
        got = {r["values"][0]: r["values"][1] for r in json.loads(db.query(q))["records"]}
        assert got == brute_paths(g, types, labels, lambda d, n: True, name), q
    for t, gl, cl, incoming in [("R", None, None, False), ("S", "A", None, False),
                                ("R", "B", "A", True)]:
        arrow = f"(c{':' + cl if cl else ''})<-[:{t}]-(p{':' + gl if gl else ''})" if incoming \
            else f"(p{':' + cl if cl else ''})-[:{t}]->(c{':' + gl if gl else ''})"
        grouped = "p" if incoming else "c"
        q = f"MATCH {arrow} RETURN {grouped}.name AS name, count(*) AS n"
        got = {r["values"][0]: r["values"][1] for r in json.loads(db.query(q))["records"]}
        assert got == dict(brute_grouped(g, t, gl, cl, incoming)), q
    del db


# ------------------------------------------ optional conditions vs brute force

def brute_optional(nodes, edges, query):
    """The rows of OPTIONAL_CASES' queries, by nested loops over the lists:
    a condition that is null or false keeps the outer row once, with nulls."""
    def prop(n, key):
        return None if n is None else nodes[n][1].get(key)

    def has(n, label):
        return label is None or label in nodes[n][0]

    def cmp(a, b, op):
        if a is None or b is None:
            return False
        return {"=": a == b, "<": a < b, ">": a > b}[op]

    def out_of(n, t):
        return [(i, v) for i, (u, v, typ, _) in enumerate(edges) if u == n and typ in t]

    def optional(rows):
        return rows if rows else [None]

    def k(n):
        return prop(n, "k")

    everyone = range(len(nodes))
    rows = []
    if query == 0:
        for a in everyone:
            if has(a, "A"):
                for b in optional([b for b in everyone if has(b, "B") and
                                   cmp(prop(b, "x"), prop(a, "x"), "=")]):
                    rows.append((k(a), k(b)))
    elif query == 1:
        for a1 in everyone:
            for e in optional(out_of(a1, {"R"})):
                rows.append((k(a1), k(e and e[1])))
    elif query == 2:
        for a in everyone:
            for e in optional([e for e in out_of(a, {"S"}) if cmp(prop(e[1], "x"), prop(a, "x"), "<")]):
                rows.append((k(a), k(e and e[1])))
    elif query == 3:
        for a in everyone:
            if not has(a, "A"):
                continue
            for b in optional([b for b in everyone if has(b, "B") and
                               cmp(prop(b, "x"), prop(a, "x"), "=")]):
                cs = [] if b is None else [v for _, v in out_of(b, {"R"}) if cmp(k(v), k(a), ">")]
                for c in optional(cs):
                    rows.append((k(a), k(b), k(c)))
    elif query == 4:
        for a in everyone:
            if k(a) >= 10:
                continue
            pairs = [(u, v) for u, v, _, _ in edges
                     if cmp(prop(u, "x"), prop(a, "x"), "=") and k(v) == k(a)]
            for p in optional(pairs):
                rows.append((k(a), k(p and p[0]), k(p and p[1])))
    elif query == 5:
        for a in everyone:
            if not has(a, "A"):
                continue
            for z in everyone:
                if not has(z, "B"):
                    continue
                for e in optional([e for e in out_of(a, {"R", "S"})
                                   if cmp(prop(e[1], "x"), prop(z, "x"), ">")]):
                    rows.append((k(a), k(z), k(e and e[1])))
    elif query == 6:
        for a in everyone:
            if not has(a, "B"):
                continue
            found = [(b, c) for b, c, t, _ in edges if t == "S" and has(b, "A") and
                     (cmp(k(b), k(a) + 1, "=") or c == a)]
            for p in optional(found):
                rows.append((k(a), k(p and p[0]), k(p and p[1])))
    return Counter(json.dumps(list(r)) for r in rows)


OPTIONAL_CASES = [
    "MATCH (a:A) OPTIONAL MATCH (b:B) WHERE b.x = a.x RETURN a.k, b.k",
    "MATCH (a1) OPTIONAL MATCH (a2)-[:R]->(b2) WHERE a1 = a2 RETURN a1.k, b2.k",
    "MATCH (a) OPTIONAL MATCH (a)-[:S]->(b) WHERE b.x < a.x RETURN a.k, b.k",
    "MATCH (a:A) OPTIONAL MATCH (b:B) WHERE b.x = a.x "
    "OPTIONAL MATCH (b)-[:R]->(c) WHERE c.k > a.k RETURN a.k, b.k, c.k",
    "MATCH (a) WITH a.k AS ak, a.x AS ax WHERE ak < 10 "
    "OPTIONAL MATCH (b)-[r]->(c) WHERE b.x = ax AND c.k = ak RETURN ak, b.k, c.k",
    "MATCH (a:A), (z:B) OPTIONAL MATCH (a)-[:R|S]->(b) WHERE b.x > z.x RETURN a.k, z.k, b.k",
    "MATCH (a:B) OPTIONAL MATCH (b:A)-[:S]->(c) WHERE b.k = a.k + 1 OR c = a "
    "RETURN a.k, b.k, c.k",
]


def answers_on_both_pipelines(tmp_path, seed, queries):
    """(row_only, answers) of the queries over a small generated graph, with
    the engine's choices and then on the row pipeline alone."""
    nodes, edges = make_graph(random.Random(f"{SEED}-{seed}"), *SIZES["small"])
    steps_file = tmp_path / "steps.json"
    steps_file.write_text(json.dumps([{"q": q, "params": {}} for q in queries]))
    path = str(tmp_path / "db")
    store(path, nodes, edges)
    for row_only in (False, True):
        yield row_only, run_steps(path, str(steps_file), row_only, False)


def test_optional_conditions_against_brute_force(tmp_path):
    nodes, edges = make_graph(random.Random(f"{SEED}-optional"), *SIZES["small"])
    for row_only, answers in answers_on_both_pipelines(tmp_path, "optional", OPTIONAL_CASES):
        for i, (q, answer) in enumerate(zip(OPTIONAL_CASES, answers)):
            assert "error" not in answer, (q, answer)
            got = Counter(json.dumps(r["values"]) for r in answer["result"]["records"])
            assert got == brute_optional(nodes, edges, i), (row_only, q)


# ------------------------------------------------ a lone WITH * vs named items

# Each query with a lone `WITH *`, answered on both pipelines, must equal the
# same query with the names bound before it listed by hand.
STAR_CASES = [
    ("MATCH (a:A) WITH * MATCH (a)-[:R]->(b) RETURN a.k, b.k", "a"),
    ("MATCH (a) MATCH (b:B) WITH * OPTIONAL MATCH (a)-[r]-(b) RETURN a.k, b.k, r.w", "a, b"),
    ("MATCH (a)-[r1]->(b) WITH * WHERE a.x = b.x MATCH (b)-[r2]->(c) RETURN a.k, c.k", "a, b, r1"),
    ("MATCH (a:B) WITH * MATCH (b) WHERE b.k = a.k + 1 RETURN a.k, b.k", "a"),
    ("MATCH (a:A) WITH * OPTIONAL MATCH (b:B) WHERE b.x = a.x RETURN a.k, b.k", "a"),
    ("MATCH (a:A) WITH * WITH * MATCH (a)<-[:S]-(b) RETURN a.k, count(*) AS n", "a"),
    ("MATCH (a:A) WITH * CALL quilfen.degree() YIELD nodeId, score "
     "WITH * WHERE nodeId = id(a) RETURN a.k, score", "a"),
]


def test_lone_star_keeps_names(tmp_path):
    steps = []
    for query, names in STAR_CASES:
        steps += [query, query.replace("WITH *", f"WITH {names}", 1)]
    for row_only, answers in answers_on_both_pipelines(tmp_path, "star", steps):
        for i, (query, _) in enumerate(STAR_CASES):
            star, named = answers[2 * i], answers[2 * i + 1]
            assert "error" not in named, (query, named)
            assert normalized(star, "bag")[1] == normalized(named, "bag")[1], (row_only, query)
