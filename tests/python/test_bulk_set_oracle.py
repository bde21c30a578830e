"""SET over every matched node or relationship, as a bulk statement runs it,
against a brute-force model of the graph.

A random multigraph (parallel relationships, self-loops, properties missing
here and there) goes through a list of statements; after each one the whole
graph (every node's and every relationship's properties) and the
statement's answer must equal what the model gives. The SETs cover the ways
a bulk SET is written: over relationships and over nodes, reading the old
value, setting null (which removes), several items in one clause, an entity
matched more than once, values read through another variable of a hop, and
a SET whose rows a RETURN or a later WITH ... MATCH reads, and label items
between property items of the same node. A failing SET
reports the error of the first failing row in match order, the same as the
SET with RETURN (whose rows are read and so written in order) reports, and
changes nothing. The list runs as the engine chooses and with
QUILFEN_ROW_PIPELINE_ONLY=1, and both runs must give the same answers.
"""
import json
import random

import pytest

from pipelines import run_job

CHILD = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
db = quilfen.Quilfen(sys.argv[2] + "/g")
ids = db.add_nodes([("P", json.dumps(p)) for p in job["nodes"]])
rids = db.add_edges([(ids[a], ids[b], t, json.dumps(p)) for a, b, t, p in job["rels"]])
node_of = {i: k for k, i in enumerate(ids)}
rel_of = {i: k for k, i in enumerate(rids)}

def state():
    nodes = json.loads(db.query("MATCH (n) RETURN id(n), properties(n), labels(n)"))["records"]
    rels = json.loads(db.query("MATCH ()-[r]->() RETURN id(r), properties(r)"))["records"]
    return {"nodes": sorted([node_of[r["values"][0]], r["values"][1], sorted(r["values"][2])]
                            for r in nodes),
            "rels": sorted([rel_of[r["values"][0]], r["values"][1]] for r in rels)}
out = []
for q in job["queries"]:
    out.append({"answer": answers(db, [q])[0], "state": state()})
json.dump(out, sys.stdout)
"""


def run_both_pipelines(child, job, tmp_path):
    """The child's outputs on the engine's choice, which must equal the row pipeline's."""
    runs = []
    for row_only in (False, True):
        folder = tmp_path / ("row" if row_only else "any")
        folder.mkdir()
        runs.append(run_job(child, job, folder, row_only))
    assert runs[0] == runs[1]
    return runs[0]


def make_graph(seed, n=40, m=160):
    rng = random.Random(seed)
    nodes = [{"v": rng.randrange(-5, 20)} if rng.random() < 0.85 else {} for _ in range(n)]
    rels = []
    for _ in range(m):
        a = rng.randrange(n)
        t = rng.choice(["R", "R", "S"])
        # Self-loops only of S: an undirected hop matches a loop once.
        b = a if t == "S" and rng.random() < 0.1 else rng.choice([x for x in range(n) if x != a])
        props = {"w": rng.randrange(0, 9)} if rng.random() < 0.85 else {}
        if rng.random() < 0.1:
            props["q"] = f"s{len(rels)}"  # names its relationship in an error
        rels.append((a, b, t, props))
        if rng.random() < 0.15:
            rels.append((a, b, t, {"w": rng.randrange(0, 9)}))  # a parallel one
    return nodes, rels


class Model:
    """The graph as property dicts, and the statements applied to it."""

    def __init__(self, nodes, rels):
        self.nodes = [dict(p) for p in nodes]
        self.labels = [["P"] for _ in nodes]
        self.rels = [(a, b, t, dict(p)) for a, b, t, p in rels]

    def state(self):
        return {"nodes": sorted([k, p, sorted(self.labels[k])] for k, p in enumerate(self.nodes)),
                "rels": sorted([k, p] for k, (_, _, _, p) in enumerate(self.rels))}

    def of(self, t):
        return [(k, a, b, p) for k, (a, b, tt, p) in enumerate(self.rels) if tt == t]


def put(props, key, value):
    if value is None:
        props.pop(key, None)
    else:
        props[key] = value


def add(x, y):
    return None if x is None or y is None else x + y


def steps(model):
    """(query, apply) pairs: apply changes the model and gives the answer."""
    def each_r(f):
        def run():
            for _, _, _, p in model.of("R"):
                f(p)
            return []
        return run

    def weight_from_w(p):
        put(p, "weight", p.get("w"))

    def doubled(p):
        put(p, "w", None if p.get("w") is None else p["w"] * 2)
        put(p, "z", p.get("w"))  # the second item reads the first one's value

    def undirected_count():
        for k, a, b, p in model.of("R"):
            p["c"] = p.get("c", 0) + 2  # once from each end
        return []

    def hop_sum():
        for _, a, b, p in model.of("S"):
            va, vb = model.nodes[a].get("v"), model.nodes[b].get("v")
            if va is not None and vb is not None and va < vb:
                put(p, "w", va + vb)
        return []

    def node_k():
        for p in model.nodes:
            put(p, "k", add(p.get("v"), 1))
        return []

    def node_degree():
        for _, a, _, _ in model.of("R"):
            model.nodes[a]["deg"] = model.nodes[a].get("deg", 0) + 1
        return []

    def set_then_return():
        for _, _, _, p in model.of("R"):
            put(p, "weight", add(p.get("w"), 1))
        return [[sum(p["weight"] for _, _, _, p in model.of("R") if "weight" in p)]]

    def set_then_match():
        for _, _, _, p in model.of("R"):
            put(p, "m", p.get("w"))
        rows = len(model.of("R"))
        return [[rows, sum(p["m"] for _, _, _, p in model.of("R") if "m" in p)]]

    def clear_weight():
        for _, _, _, p in model.of("R"):
            p.pop("weight", None)
        return []

    def nothing():
        return []

    def labels_between():
        # The label items write the record between the property items'
        # reads and writes of the same node.
        for k, p in enumerate(model.nodes):
            if "L" not in model.labels[k]:
                model.labels[k].append("L")
            put(p, "b", add(p.get("v"), 2))
            p["c"] = 1
        return []

    return [
        ("MATCH ()-[r:R]->() SET r.weight = r.w", each_r(weight_from_w)),
        ("MATCH ()-[r:R]->() SET r.w = r.w * 2, r.z = r.w", each_r(doubled)),
        ("MATCH (a)-[r:R]-(b) SET r.c = coalesce(r.c, 0) + 1", undirected_count),
        ("MATCH (a:P)-[r:S]->(b) WHERE a.v < b.v SET r.w = a.v + b.v", hop_sum),
        ("MATCH (n:P) SET n.k = n.v + 1", node_k),
        ("MATCH (n:P)-[:R]->() SET n.deg = coalesce(n.deg, 0) + 1", node_degree),
        ("MATCH ()-[r:R]->() SET r.weight = r.w + 1 RETURN sum(r.weight)", set_then_return),
        ("MATCH ()-[r:R]->() SET r.m = r.w WITH count(*) AS c "
         "MATCH ()-[s:R]->() RETURN c, sum(s.m)", set_then_match),
        ("MATCH ()-[r:R]->() SET r.weight = null", clear_weight),
        ("MATCH (n:P) OPTIONAL MATCH (x:Nothing) "
         "SET x.a = n.v, n:L, n.b = n.v + 2, n.c = 1", labels_between),
        # Fails on the relationships with a text q, each with an error text
        # of its own; no change survives, and the error is that of the
        # first failing row, as the form with RETURN gives it.
        ("MATCH ()-[r:R]->() SET r.bad = 1, r.t = r.w - r.q", nothing),
        ("MATCH ()-[r:R]->() SET r.bad = 1, r.t = r.w - r.q RETURN count(*)", nothing),
    ]


@pytest.mark.parametrize("seed", [3, 11])
def test_bulk_set_matches_model_on_both_pipelines(tmp_path, seed):
    nodes, rels = make_graph(seed)
    model = Model(nodes, rels)
    expected = []
    for query, apply in steps(model):
        answer = apply()
        expected.append((query, answer, json.loads(json.dumps(model.state()))))
    job = {"nodes": nodes, "rels": [list(r) for r in rels],
           "queries": [q for q, _, _ in expected]}
    got = run_both_pipelines(CHILD, job, tmp_path)
    for (query, answer, state), out in zip(expected, got):
        if "r.w - r.q" in query:
            assert "cannot apply" in out["answer"]["error"], query
            assert out["state"] == state, query
            continue
        assert out["answer"] == answer, query
        assert out["state"] == state, query
    # The bulk SET and the SET with RETURN fail with the same row's error.
    assert got[-2]["answer"] == got[-1]["answer"]


# Bulk SETs over nodes, with nothing, a property index or a unique
# constraint declared on the property they write, and reads through the
# property index after each (in a statement of its own and in the SET's own
# statement): the index must hold exactly the values the nodes hold, however
# the writes were ordered and batched.
NODE_CHILD = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
db = quilfen.Quilfen(sys.argv[2] + "/g")
ids = db.add_nodes([("P", json.dumps(p)) for p in job["nodes"]])
db.add_edges([(ids[a], ids[b], "R", "{}") for a, b in job["rels"]])
for q in job["setup"]:
    db.query(q)
def state():
    rows = json.loads(db.query("MATCH (n:P) RETURN n.u, properties(n)"))["records"]
    return sorted(r["values"] for r in rows)
out = []
for q in job["queries"]:
    answer = answers(db, [q])[0]
    out.append({"answer": answer, "state": state(), "lookups": answers(db, job["lookups"])})
json.dump(out, sys.stdout)
"""

DECLARATIONS = {
    "none": [],
    "index": ["CREATE INDEX FOR (n:P) ON (n.k)"],
    "unique": ["CREATE CONSTRAINT ON (n:P) ASSERT n.k IS UNIQUE"],
}


def node_graph(seed, n=60, m=200):
    rng = random.Random(seed)
    nodes = []
    for u in range(n):
        p = {"u": u, "v": rng.randrange(0, 12)}
        if rng.random() < 0.1:
            p["q"] = f"n{u}"  # makes n.v - n.q fail, naming the node
        nodes.append(p)
    rels = [(rng.randrange(n), rng.randrange(n)) for _ in range(m)]
    return nodes, rels


def node_steps(nodes, rels, unique):
    """(query, apply): apply changes `nodes` and gives the answer, or the
    string "unique" where the unique constraint must fail the statement."""
    def scan(value_of):
        # Label scan order is node order: a unique constraint sees each
        # write against the values the earlier rows left.
        def run():
            new = [dict(p) for p in nodes]
            for p in new:
                put(p, "k", value_of(p))
                held = [x.get("k") for x in new if x is not p]
                if unique and p.get("k") is not None and p["k"] in held:
                    return "unique"
            nodes[:] = new
            return []
        return run

    def hop_count():
        for _, b in rels:
            nodes[b]["h"] = nodes[b].get("h", 0) + 1
        return []

    def set_then_read():
        for p in nodes:
            p["k"] = p["u"] + 2000
        return [[len(nodes), sum(1 for p in nodes if 2005 <= p["k"] < 2010)]]

    def fails():
        return "fails"

    return [
        ("MATCH (n:P) SET n.k = n.u + 1000", scan(lambda p: p["u"] + 1000)),
        ("MATCH (a:P)-[:R]->(n) SET n.h = coalesce(n.h, 0) + 1", hop_count),
        ("MATCH (n:P) SET n.k = n.k + 1", scan(lambda p: p["k"] + 1)),
        ("MATCH (n:P) SET n.k = n.k - 1", scan(lambda p: p["k"] - 1)),
        ("MATCH (n:P) SET n.k = n.v - 3", scan(lambda p: p["v"] - 3)),
        ("MATCH (n:P) SET n.k = n.u * -100000000000 - 7",
         scan(lambda p: p["u"] * -100000000000 - 7)),
        ("MATCH (n:P) SET n.k = n.u * -1000 - 40", scan(lambda p: p["u"] * -1000 - 40)),
        ("MATCH (n:P) SET n.k = n.u * 70000 + 0.5", scan(lambda p: p["u"] * 70000 + 0.5)),
        ("MATCH (n:P) SET n.k = null", scan(lambda p: None)),
        ("MATCH (n:P) WHERE n.v > 8 SET n.k = n.v",
         scan(lambda p: p["v"] if p["v"] > 8 else p.get("k"))),
        ("MATCH (n:P) SET n.k = n.u + 2000 WITH count(*) AS c "
         "MATCH (m:P) WHERE m.k >= 2005 AND m.k < 2010 RETURN c, count(m)", set_then_read),
        ("MATCH (a:P)-[:R]->(n) SET n.k = n.u + 3000, n.t = n.v - n.q", fails),
        ("MATCH (a:P)-[:R]->(n) SET n.k = n.u + 3000, n.t = n.v - n.q RETURN count(*)", fails),
    ]


def node_lookups(nodes):
    """(query, expected rows) of reads through the property index."""
    out = []
    for lo, hi in [(1000, 1030), (1, 12), (2000, 2060), (0, 4000), (-4, 3),
                   (-3 * 10**12, -10**11), (70000, 400000), (-60000, -30),
                   (-10**13, 10**13)]:  # a node listed twice holds a stale entry
        out.append((f"MATCH (n:P) WHERE n.k >= {lo} AND n.k < {hi} RETURN n.u ORDER BY n.u",
                    [[p["u"]] for p in nodes if p.get("k") is not None and lo <= p["k"] < hi]))
    for x in [1003, 1004, 9, 2010, -2, -200000000007, 140000.5, -40, -1040, -59040]:
        out.append((f"MATCH (n:P {{k: {x}}}) RETURN n.u ORDER BY n.u",
                    [[p["u"]] for p in nodes if p.get("k") == x]))
    return out


@pytest.mark.parametrize("declared", sorted(DECLARATIONS))
@pytest.mark.parametrize("seed", [5])
def test_bulk_node_set_keeps_property_index_exact(tmp_path, seed, declared):
    nodes, rels = node_graph(seed)
    model = [dict(p) for p in nodes]
    unique = declared == "unique"
    lookup_texts = [q for q, _ in node_lookups(model)]
    expected = []
    for query, apply in node_steps(model, rels, unique):
        answer = apply()
        state = sorted([p["u"], dict(p)] for p in model)
        expected.append((query, answer, state, [rows for _, rows in node_lookups(model)]))
    job = {"nodes": nodes, "rels": rels, "setup": DECLARATIONS[declared],
           "queries": [q for q, *_ in expected], "lookups": lookup_texts}
    got = run_both_pipelines(NODE_CHILD, job, tmp_path)
    for (query, answer, state, lookups), out in zip(expected, got):
        if answer == "unique":
            assert "unique constraint violation" in out["answer"]["error"], query
        elif answer == "fails":
            assert "cannot apply" in out["answer"]["error"], query
        else:
            assert out["answer"] == answer, query
        assert out["state"] == json.loads(json.dumps(state)), query
        assert out["lookups"] == lookups, query
    # The bulk SET in storage order fails with the error of the same row as
    # the SET whose rows are read (and so written in their own order).
    assert got[-2]["answer"] == got[-1]["answer"]
