"""A randomized write workload checked against a networkx mirror.

Every statement (CREATE, SET/REMOVE of properties and labels, DELETE,
DETACH DELETE, MERGE of nodes and relationships, label-wide SET) runs through
`query` and is applied to a networkx MultiDiGraph by the rules of the
language; after each one the graph read back through `query` must equal the
mirror. Every few statements, and at the end, the database is closed and the
store's invariants are checked (store_check.py): label and type counters
equal the actual counts, the label and type indexes and both adjacency sides
hold exactly the stored entities, and the property index holds exactly the
entries a scan gives.

QUILFEN_MIRROR_SEED picks another seed; QUILFEN_MIRROR_STEPS another length.
"""
import json
import os
import random

import networkx as nx
import pytest

import quilfen
from store_check import check_store

LABELS = ["A", "B", "C"]
TYPES = ["R", "S"]
KEYS = ["k", "v", "w"]
# Merged values avoid booleans: Python's True == 1 is not the language's.
MERGE_VALUES = [0, 1, 2, 3, 1.0, 2.5, "a", "b", -0.0]
SET_VALUES = MERGE_VALUES + [True, False, None, [1, 2], "x" * 500, 2**53 + 1, -7]


# --- the workload ------------------------------------------------------------


def run(db, text, params=None):
    return json.loads(db.query(text, json.dumps(params or {})))


def records(db, text, params=None):
    return [r["values"] for r in run(db, text, params)["records"]]


def cypher_equal(a, b):
    """`=` of two non-null scalars as the language has it."""
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, str) or isinstance(b, str):
        return a == b
    return a == b


class Workload:
    def __init__(self, db, rng):
        self.db, self.rng, self.g = db, rng, nx.MultiDiGraph()

    def node(self):
        return self.rng.choice(list(self.g.nodes)) if self.g else None

    def props(self, n=2):
        out = {}
        for k in self.rng.sample(KEYS, self.rng.randint(0, n)):
            v = self.rng.choice(SET_VALUES)
            if v is not None:
                out[k] = v
        return out

    def create_node(self):
        labels = sorted(self.rng.sample(LABELS, self.rng.randint(0, 2)))
        props = self.props()
        body = "{" + ", ".join(f"{k}: ${k}" for k in props) + "}"
        text = "CREATE (n%s %s) RETURN id(n)" % ("".join(":" + l for l in labels), body)
        (nid,), = records(self.db, text, props)
        self.g.add_node(nid, labels=set(labels), props=props)

    def create_edge(self):
        a, b = self.node(), self.rng.choice([self.node(), None])
        if a is None:
            return
        b = a if b is None else b  # self-loops now and then
        t = self.rng.choice(TYPES)
        w = self.rng.choice([0, 1, "z"])
        (rid,), = records(self.db, f"MATCH (a), (b) WHERE id(a) = $a AND id(b) = $b "
                          f"CREATE (a)-[r:{t} {{w: $w}}]->(b) RETURN id(r)",
                          {"a": a, "b": b, "w": w})
        self.g.add_edge(a, b, key=rid, type=t, props={"w": w})

    def set_property(self):
        n = self.node()
        if n is None:
            return
        k, v = self.rng.choice(KEYS), self.rng.choice(SET_VALUES)
        run(self.db, f"MATCH (n) WHERE id(n) = $id SET n.{k} = $v", {"id": n, "v": v})
        if v is None:
            self.g.nodes[n]["props"].pop(k, None)
        else:
            self.g.nodes[n]["props"][k] = v

    def set_label_wide(self):
        label, k, v = self.rng.choice(LABELS), self.rng.choice(KEYS), self.rng.choice(MERGE_VALUES)
        run(self.db, f"MATCH (n:{label}) SET n.{k} = $v, n:C", {"v": v})
        for _, data in self.g.nodes(data=True):
            if label in data["labels"]:
                data["props"][k] = v
                data["labels"].add("C")

    def remove(self):
        n = self.node()
        if n is None:
            return
        if self.rng.random() < 0.5:
            k = self.rng.choice(KEYS)
            run(self.db, f"MATCH (n) WHERE id(n) = $id REMOVE n.{k}", {"id": n})
            self.g.nodes[n]["props"].pop(k, None)
        else:
            label = self.rng.choice(LABELS)
            run(self.db, f"MATCH (n) WHERE id(n) = $id REMOVE n:{label}", {"id": n})
            self.g.nodes[n]["labels"].discard(label)

    def add_label(self):
        n = self.node()
        if n is None:
            return
        label = self.rng.choice(LABELS)
        run(self.db, f"MATCH (n) WHERE id(n) = $id SET n:{label}", {"id": n})
        self.g.nodes[n]["labels"].add(label)

    def delete_node(self):
        n = self.node()
        if n is None:
            return
        connected = self.g.degree(n) > 0
        if self.rng.random() < 0.5:
            try:
                run(self.db, "MATCH (n) WHERE id(n) = $id DELETE n", {"id": n})
                assert not connected, n
            except RuntimeError as e:
                assert connected and "DeleteConnectedNode" in str(e), e
                return
        else:
            run(self.db, "MATCH (n) WHERE id(n) = $id DETACH DELETE n", {"id": n})
        self.g.remove_node(n)

    def delete_edge(self):
        if not self.g.number_of_edges():
            return
        a, b, rid = self.rng.choice(list(self.g.edges(keys=True)))
        run(self.db, "MATCH ()-[r]->() WHERE id(r) = $id DELETE r", {"id": rid})
        self.g.remove_edge(a, b, key=rid)

    def merge_node(self):
        label, k = self.rng.choice(LABELS), self.rng.choice(KEYS)
        v = self.rng.choice(MERGE_VALUES)
        got = sorted(i for (i,) in records(
            self.db, f"MERGE (n:{label} {{{k}: $v}}) ON MATCH SET n.hit = true RETURN id(n)",
            {"v": v}))
        found = sorted(n for n, d in self.g.nodes(data=True)
                       if label in d["labels"] and k in d["props"]
                       and cypher_equal(d["props"][k], v))
        if found:
            assert got == found, (label, k, v, got, found)
            for n in found:
                self.g.nodes[n]["props"]["hit"] = True
        else:
            assert len(got) == 1 and got[0] not in self.g, got
            self.g.add_node(got[0], labels={label}, props={k: v})

    def merge_edge(self):
        a, b = self.node(), self.node()
        if a is None:
            return
        t = self.rng.choice(TYPES)
        got = sorted(i for (i,) in records(
            self.db, f"MATCH (a), (b) WHERE id(a) = $a AND id(b) = $b "
            f"MERGE (a)-[r:{t}]->(b) RETURN id(r)", {"a": a, "b": b}))
        found = sorted(key for key, d in self.g.get_edge_data(a, b, default={}).items()
                       if d["type"] == t)
        if found:
            assert got == found, (a, b, t, got, found)
        else:
            assert len(got) == 1, got
            self.g.add_edge(a, b, key=got[0], type=t, props={})

    def step(self):
        ops = [(self.create_node, 6), (self.create_edge, 6), (self.set_property, 4),
               (self.set_label_wide, 1), (self.remove, 3), (self.add_label, 2),
               (self.delete_node, 2), (self.delete_edge, 2), (self.merge_node, 4),
               (self.merge_edge, 2)]
        op = self.rng.choices([o for o, _ in ops], weights=[w for _, w in ops])[0]
        op()
        return op.__name__


def same_value(a, b):
    return type(a) is type(b) and a == b


def same_props(a, b):
    return a.keys() == b.keys() and all(same_value(a[k], b[k]) for k in a)


def check_graph(db, g, what):
    nodes = {i: (set(ls), p) for i, ls, p in records(
        db, "MATCH (n) RETURN id(n), labels(n), properties(n)")}
    assert nodes.keys() == set(g.nodes), what
    for n, d in g.nodes(data=True):
        labels, props = nodes[n]
        assert labels == d["labels"] and same_props(props, d["props"]), (what, n, nodes[n], d)
    edges = {r: (a, t, b, p) for r, a, t, b, p in records(
        db, "MATCH (a)-[r]->(b) RETURN id(r), id(a), type(r), id(b), properties(r)")}
    want = {r: (a, d["type"], b, d["props"]) for a, b, r, d in g.edges(keys=True, data=True)}
    assert edges.keys() == want.keys(), what
    for r, (a, t, b, p) in want.items():
        assert edges[r][:3] == (a, t, b) and same_props(edges[r][3], p), (what, r, edges[r])


def test_randomized_writes_match_the_mirror(tmp_path):
    seed = int(os.environ.get("QUILFEN_MIRROR_SEED", "23"))
    steps = int(os.environ.get("QUILFEN_MIRROR_STEPS", "300"))
    path = str(tmp_path / "db")
    w = Workload(quilfen.Quilfen(path), random.Random(seed))
    for i in range(steps):
        name = w.step()
        check_graph(w.db, w.g, f"seed {seed}, step {i}: {name}")
        if i % 25 == 24 or i == steps - 1:
            w.db = None  # the store checks need the database closed
            check_store(path)
            w.db = quilfen.Quilfen(path)
    assert w.g.number_of_nodes() > 20 and w.g.number_of_edges() > 10


@pytest.mark.parametrize("values", [[1, 1.0, 1], ["a", "a"], [2.5, 2.5, 3]])
def test_merge_in_one_statement_sees_its_own_rows(tmp_path, values):
    """One MERGE statement over several rows creates each distinct value once,
    with and without a uniqueness constraint on the key."""
    for constrained in (False, True):
        db = quilfen.Quilfen(str(tmp_path / f"db{constrained}{len(values)}"))
        if constrained:
            run(db, "CREATE CONSTRAINT ON (n:P) ASSERT n.k IS UNIQUE")
        ids = [i for (i,) in records(db, "UNWIND $xs AS x MERGE (n:P {k: x}) RETURN id(n)",
                                     {"xs": values})]
        distinct = []
        for v in values:
            if not any(v == d for d in distinct):
                distinct.append(v)
        assert len(set(ids)) == len(distinct), (values, ids)
        assert records(db, "MATCH (n:P) RETURN count(n)") == [[len(distinct)]]
        del db
