"""A damaged database file: stored records, index entries, adjacency values
and counters are overwritten in a closed database through the lmdb binding,
then the database is reopened and read. Every read gives a value or a
RuntimeError (the storage errors), never a crash; values whose size is fixed
give the corruption error that names them.

Damaged records are written under fresh ids next to intact ones: one copy of
a real record per damage (each byte flipped in turn with several masks, and
every truncation), so one reopening reads them all.
"""
import json
import os
import struct
import subprocess
import sys

import lmdb
import pytest

import quilfen

MASKS = (0xFF, 0x80, 0x01, 0x7F)
FIRST_DAMAGED = 1_000_000


def u64be(n):
    return struct.pack(">Q", n)


def damages(value):
    """Every single-byte flip by each mask, every truncation and two extensions."""
    for i in range(len(value)):
        for m in MASKS:
            yield value[:i] + bytes([value[i] ^ m]) + value[i + 1:]
    for n in range(len(value)):
        yield value[:n]
    yield value + b"\x00"
    yield value + b"\xc1\xc1\xc1"


def build(path):
    db = quilfen.Quilfen(path)
    a = db.add_node(["P", "Q"], json.dumps({"name": "ann", "age": 41, "tags": ["x", 1.5],
                                              "nested": {"k": [True, None]}}))
    b = db.add_node("P", json.dumps({"name": "bob", "age": -3, "score": 2.25}))
    e = db.add_edge(a, b, "KNOWS", json.dumps({"since": 2020, "w": [1, 2]}))
    c = db.add_node("L", "{}")  # no edges: its adjacency keys are free for damaged values
    del db
    return a, b, e, c


def edit(path, fn):
    env = lmdb.open(path, max_dbs=16, subdir=True)
    try:
        dbs = {name: env.open_db(name.encode(), create=False, dupsort=name in ("out_adj", "in_adj"))
               for name in ("nodes", "edges", "out_adj", "in_adj", "label_idx", "type_idx",
                            "node_prop_idx", "meta")}
        with env.begin(write=True) as txn:
            fn(txn, dbs)
    finally:
        env.close()


def read_or_error(fn, *args):
    """The call's value, or the RuntimeError text; any other outcome fails."""
    try:
        return fn(*args)
    except RuntimeError as e:
        return e


READ_QUERIES = [
    "MATCH (n) RETURN n",
    "MATCH (n:P) RETURN n.name, labels(n)",
    "MATCH (a)-[r]->(b) RETURN a, r, b",
    "MATCH (a)<-[r:KNOWS]-(b) RETURN count(*)",
    "MATCH (n:P) WHERE n.age = 41 RETURN n",
    "MATCH (n:P {name: 'bob'}) RETURN id(n)",
    "MATCH ()-[r:KNOWS]-() RETURN r.since",
]


def read_everything(db, node_ids, edge_ids):
    for nid in node_ids:
        read_or_error(db.get_node, nid)
        read_or_error(db.node_labels, nid)
    for eid in edge_ids:
        read_or_error(db.get_edge, eid)
    for q in READ_QUERIES:
        read_or_error(db.query, q)


def test_damaged_node_and_edge_records_read_as_errors(tmp_path):
    path = str(tmp_path / "db")
    a, b, e, _ = build(path)
    node_ids, edge_ids = [], []

    def damage(txn, dbs):
        for template, db_name, out in ((txn.get(u64be(a), db=dbs["nodes"]), "nodes", node_ids),
                                       (txn.get(u64be(e), db=dbs["edges"]), "edges", edge_ids)):
            for i, bad in enumerate(damages(template)):
                txn.put(u64be(FIRST_DAMAGED + i), bad, db=dbs[db_name])
                out.append(FIRST_DAMAGED + i)

    edit(path, damage)
    db = quilfen.Quilfen(path)
    outcomes = [read_or_error(db.get_node, nid) for nid in node_ids]
    outcomes += [read_or_error(db.get_edge, eid) for eid in edge_ids]
    errors = [str(x) for x in outcomes if isinstance(x, RuntimeError)]
    # A damaged record is "decode: " + the decoder's text; a damaged property
    # blob inside an intact record is the decoder's text alone.
    assert any(t.startswith("decode: ") for t in errors), sorted(set(errors))[:5]
    assert all(t for t in errors)
    for x in outcomes:
        if isinstance(x, str):
            json.loads(x)
    read_everything(db, node_ids + [a, b], edge_ids + [e])
    # The intact entities are untouched by their damaged neighbours.
    assert json.loads(db.get_node(b))["name"] == "bob"
    assert json.loads(db.get_edge(e))["props"]["since"] == 2020
    del db


def test_damaged_index_entries_and_adjacency_never_crash(tmp_path):
    path = str(tmp_path / "db")
    a, b, e, c = build(path)

    def damage(txn, dbs):
        for name in ("label_idx", "type_idx", "node_prop_idx"):
            for k, _ in list(txn.cursor(db=dbs[name])):
                for bad in damages(k):
                    if bad:
                        txn.put(bad, b"", db=dbs[name])
        entry = txn.get(u64be(a), db=dbs["out_adj"])
        for bad in damages(entry):
            if len(bad) == 20:
                txn.put(u64be(a), bad, db=dbs["out_adj"])
                txn.put(u64be(b), bad, db=dbs["in_adj"])

    edit(path, damage)
    db = quilfen.Quilfen(path)
    read_everything(db, [a, b, c], [e])
    for write in (lambda: db.delete_node(b), lambda: db.add_label(a, "Z"),
                  lambda: db.update_node(a, '{"age": 1}'), lambda: db.delete_edge(e)):
        read_or_error(write)
    read_everything(db, [a, b, c], [e])
    del db


# A fixed-size value of the wrong size, the read that meets it, and its error.
WRONG_SIZES = [
    ("label_idx", lambda get, ids: (get(b"label:P") + u64be(ids[0])[:7], b""),
     lambda db, ids: db.query("MATCH (n:P) RETURN n"), "label_idx key has wrong length"),
    ("label_idx", lambda get, ids: (get(b"label:P") + u64be(ids[0]) + b"\x00", b""),
     lambda db, ids: db.query("MATCH (n:P) RETURN n"), "label_idx key has wrong length"),
    ("out_adj", lambda get, ids: (u64be(ids[3]), b"\x00" * 19),
     lambda db, ids: db.delete_node(ids[3]), "AdjEntry value is not exactly 20 bytes"),
    ("in_adj", lambda get, ids: (u64be(ids[3]), b"\x00" * 21),
     lambda db, ids: db.delete_node(ids[3]), "AdjEntry value is not exactly 20 bytes"),
    ("meta", lambda get, ids: (b"next_node_id", b"\x00" * 7),
     lambda db, ids: db.add_node("P", "{}"), "counter must be 8 bytes"),
    ("meta", lambda get, ids: (b"label:P", b"\x00" * 3),
     lambda db, ids: db.add_node("P", "{}"), "label id must be 4 bytes"),
    ("meta", lambda get, ids: (b"type:KNOWS", b"\x00" * 5),
     lambda db, ids: db.add_edge(ids[0], ids[1], "KNOWS", "{}"), "type id must be 4 bytes"),
    ("meta", lambda get, ids: (b"prop_key:age", b"\x01"),
     lambda db, ids: db.add_node("P", '{"age": 5}'), "prop key id must be 4 bytes"),
]


@pytest.mark.parametrize("db_name, entry, read, text", WRONG_SIZES,
                         ids=[f"{w[0]}-{w[3]}" for w in WRONG_SIZES])
def test_wrong_size_values_give_their_corruption_error(tmp_path, db_name, entry, read, text):
    path = str(tmp_path / "db")
    ids = build(path)

    def damage(txn, dbs):
        key, value = entry(lambda k: txn.get(k, db=dbs["meta"]), ids)
        txn.put(key, value, db=dbs[db_name])

    edit(path, damage)
    db = quilfen.Quilfen(path)
    with pytest.raises(RuntimeError) as err:
        read(db, ids)
    assert str(err.value).endswith("corrupt storage: " + text), str(err.value)
    del db


# A key shorter than 8 bytes in the node or the outgoing-adjacency table ends
# every scan of that table with a decoding error: no reader skips the entry
# or reads it as another id (an export wrote it as a second row of id 0).
SHORT_KEYS = [
    ("nodes", "MATCH (n) RETURN n.name", "node key shorter than 8 bytes"),
    ("nodes", "EXPORT DATABASE '{out}'", "node key shorter than 8 bytes"),
    ("out_adj", "EXPORT DATABASE '{out}'", "adjacency key shorter than 8 bytes"),
]


@pytest.mark.parametrize("db_name, query, text", SHORT_KEYS)
def test_short_table_keys_end_the_scan(tmp_path, db_name, query, text):
    path = str(tmp_path / "db")
    a = build(path)[0]

    def damage(txn, dbs):
        txn.put(u64be(a)[:7], txn.get(u64be(a), db=dbs[db_name]), db=dbs[db_name])

    edit(path, damage)
    db = quilfen.Quilfen(path)
    with pytest.raises(RuntimeError, match=text):
        db.query(query.format(out=tmp_path / "out"))
    del db


TRUNCATED_READER = r"""
import sys
import quilfen
try:
    db = quilfen.Quilfen(sys.argv[1])
    db.query("MATCH (a)-[r]->(b) RETURN count(r)")
    print("opened")
except Exception as e:
    print("error:", e)
"""


def test_truncated_data_file_is_refused_at_open(tmp_path):
    path = str(tmp_path / "db")
    db = quilfen.Quilfen(path)
    db.query("UNWIND range(1, 20000) AS i CREATE (:P {i: i, s: 'some padding text'})-[:R]->(:P)")
    del db
    data = os.path.join(path, "data.mdb")
    size = os.path.getsize(data)
    with open(data, "r+b") as f:
        f.truncate(size // 2)
    # A child process: before the check, the first expansion faulted on
    # the missing pages.
    out = subprocess.run([sys.executable, "-c", TRUNCATED_READER, path], capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("error:") and "corrupt storage: " in out.stdout, out.stdout
