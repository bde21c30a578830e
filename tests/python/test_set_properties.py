"""SET and REMOVE of node properties over many nodes.

After each clause the stored property maps equal what a Python oracle
applies to the maps before it, and the store's invariants hold
(store_check.py: the property index holds exactly the entries the stored
values give). The fixture's maps are chosen where patching stored bytes can
go wrong: an empty map, a map of 15 keys and one of 16 (the two header
sizes), keys that sort before, between and after the stored ones, a key
outside ASCII, two labels on one node. The clauses mix kinds of values,
removal, repeated keys and values read from the node; labels that declare
a constraint or a full-text index, and list values, take the way of the
whole map, and must agree all the same.
"""
import json

import pytest

import quilfen
from store_check import check_store

WIDE15 = {f"a{i:02}": i for i in range(15)}
WIDE16 = {f"a{i:02}": f"s{i}" for i in range(16)}
NODES = [
    (["Q"], {}),
    (["Q"], {"k": 1}),
    (["Q", "R"], {"k": 2, "z": "last"}),
    (["Q"], WIDE15),
    (["Q"], WIDE16),
    (["Q"], {"b": "x", "d": 2.5, "é": "u", "k": -3}),
    (["P"], {"k": 100}),  # not matched
]


def plus_one(props):
    return None if not isinstance(props.get("k"), int) else props["k"] + 1


# (SET or REMOVE clause after MATCH (n:Q), the oracle: a list of (key,
# value-or-function) changes applied in order; None removes).
CASES = [
    ("SET n.m = n.k + 1", [("m", plus_one)]),
    ("SET n.k = n.k + 1", [("k", plus_one)]),
    ("SET n.a = 'first'", [("a", "first")]),
    ("SET n.zz = true", [("zz", True)]),
    ("SET n.a07 = null", [("a07", None)]),
    ("REMOVE n.a15", [("a15", None)]),
    ("SET n.a15 = 0", [("a15", 0)]),
    ("SET n.ü = 'v', n.a = -0.0", [("ü", "v"), ("a", -0.0)]),
    ("SET n.k = 1.5, n.k = 9007199254740993", [("k", 9007199254740993)]),
    ("SET n.k = null, n.k = 'back'", [("k", "back")]),
    ("SET n.k = 'x' + n.k", [("k", lambda p: None if p.get("k") is None else "x" + str(p["k"]))]),
    ("SET n.long = $long", [("long", "y" * 500)]),
    ("SET n.k = n.k", [("k", lambda p: p.get("k"))]),
    ("SET n.k = [1, n.k]", [("k", lambda p: [1, p.get("k")])]),
    ("SET n.z = 'a', n.k = [1], n.b = 3", [("z", "a"), ("k", [1]), ("b", 3)]),
]
# Many constant items of one node are written in one merge with the stored
# keys: keys before, among and after them, replaced, new and removed ones.
MANY = [(f"a{i:02}", None if i % 5 == 0 else i * 10) for i in range(20)] + \
    [("0", "zero"), ("b", None), ("k", 7), ("é", "e"), ("zz", False), ("a03x", 1.5)]
CASES.append(("SET " + ", ".join(f"n.`{k}` = {'null' if v is None else json.dumps(v)}"
                                 for k, v in MANY), MANY))


def oracle(props, changes):
    out = dict(props)
    for key, value in changes:
        v = value(out) if callable(value) else value
        if v is None:
            out.pop(key, None)
        else:
            out[key] = v
    return out


def stored(db):
    rows = json.loads(db.query("MATCH (n) RETURN id(n), properties(n) ORDER BY id(n)"))
    return [r["values"][1] for r in rows["records"]]


def make(path, declare=None):
    db = quilfen.Quilfen(str(path))
    if declare:
        declare(db)
    for labels, props in NODES:
        db.add_node(labels, json.dumps(props))
    return db


@pytest.mark.parametrize("declare", [
    None,
    lambda db: db.query("CREATE CONSTRAINT ON (n:R) ASSERT n.u IS UNIQUE"),
    lambda db: db.create_text_index("Q", "b"),
], ids=["plain", "constraint", "text index"])
def test_set_over_many_nodes_matches_the_oracle_and_the_index(tmp_path, declare):
    for i, (clause, changes) in enumerate(CASES):
        path = tmp_path / f"db{i}"
        db = make(path, declare)
        before = stored(db)
        db.query(f"MATCH (n:Q) {clause}", json.dumps({"long": "y" * 500}))
        want = [oracle(p, changes) if "Q" in labels else p
                for (labels, _), p in zip(NODES, before)]
        assert stored(db) == want, clause
        del db
        check_store(str(path))


def test_reads_after_set_in_the_same_statement_see_the_new_values(tmp_path):
    db = make(tmp_path / "db")
    got = json.loads(db.query(
        "MATCH (n:Q) WHERE n.k IS NOT NULL SET n.k = n.k * 10 "
        "WITH n MATCH (m:Q) WHERE m.k = n.k RETURN n.k, m.k ORDER BY n.k"))
    assert [r["values"] for r in got["records"]] == [[-30, -30], [10, 10], [20, 20]]
    got = json.loads(db.query("CREATE (n:Q {k: 1}) SET n.k = 2, n.j = n.k "
                          "RETURN properties(n)"))
    assert got["records"][0]["values"][0] == {"k": 2, "j": 2}


def test_set_on_nodes_created_in_the_same_statement_moves_their_index_entries(tmp_path):
    db = quilfen.Quilfen(str(tmp_path / "db"))
    db.query("CREATE (n:Q {k: 1}) SET n.k = 2")
    db.query("UNWIND range(1, 300) AS i CREATE (n:Q {k: i, j: i}) SET n.k = -i REMOVE n.j")
    db.query("MERGE (n:Q {k: 'm'}) ON CREATE SET n.k = 'c'")
    got = json.loads(db.query("MATCH (n:Q) RETURN count(*), count(n.j)"))
    assert got["records"][0]["values"] == [302, 0]
    del db
    check_store(str(tmp_path / "db"))


def test_a_failing_row_leaves_every_node_as_it_was(tmp_path):
    db = make(tmp_path / "db",
              lambda db: db.query("CREATE CONSTRAINT ON (n:Q) ASSERT n.k IS UNIQUE"))
    before = stored(db)
    with pytest.raises(Exception, match="(?i)unique|constraint|already"):
        db.query("MATCH (n:Q) SET n.k = 5, n.seen = true")
    with pytest.raises(Exception):
        db.query("MATCH (n:Q) SET n.seen = true, n.k = 1 / (n.k - 2)")
    assert stored(db) == before
    del db
    check_store(str(tmp_path / "db"))
