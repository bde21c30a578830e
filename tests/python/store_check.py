"""Invariants of a closed database directory, checked against its raw LMDB
databases (read with the lmdb binding, without locking) and the entities read
back through the module.

- every label of every node has its "label_idx" key, and no other key is
  there; "stats:l:" counters equal the number of nodes per label, and
  "stats:labelled" the number of nodes with at least one label;
- the same for edge types, "type_idx" and "stats:t:";
- "out_adj" and "in_adj" hold exactly one entry per edge, each naming the
  edge's type and other end (so the two sides are mirror images);
- "node_prop_idx" holds exactly one entry per (label, property) of every
  node with a number, boolean or string of at most 480 bytes, and none for
  lists and maps (null values are not used by the tests that call this).

check_store(path) raises AssertionError naming the first difference.
"""
import json
import struct
from collections import Counter

import lmdb

import quilfen


def read_raw(path):
    """Every key/value pair of the databases the checks look at."""
    env = lmdb.open(path, readonly=True, lock=False, max_dbs=16, subdir=True)
    try:
        raw = {}
        with env.begin() as txn:
            for name in ("nodes", "edges", "out_adj", "in_adj", "label_idx", "type_idx",
                         "node_prop_idx", "meta"):
                dupsort = name in ("out_adj", "in_adj")
                db = env.open_db(name.encode(), txn=txn, create=False, dupsort=dupsort)
                raw[name] = list(txn.cursor(db).iternext(keys=True, values=True))
        return raw
    finally:
        env.close()


def u64be(b):
    return struct.unpack(">Q", b)[0]


def catalog(meta, prefix, size):
    fmt = ">I" if size == 4 else ">Q"
    out = {}
    for k, v in meta:
        if k.startswith(prefix):
            assert len(v) == size, (k, v)
            out[k[len(prefix):].decode()] = struct.unpack(fmt, v)[0]
    return out


def ordered_double(x):
    b = struct.unpack(">Q", struct.pack(">d", float(x)))[0]
    return b ^ 0x8000000000000000 if b >> 63 == 0 else ~b & 0xFFFFFFFFFFFFFFFF


def indexed_prefix(value):
    """The leading bytes of the index encoding of `value`, None when the
    checks do not model its encoding (it must then not be indexed at all)."""
    if isinstance(value, bool):
        return b"\x02" if value else b"\x01"
    if isinstance(value, (int, float)):
        return b"\x03" + struct.pack(">Q", ordered_double(value))
    if isinstance(value, str) and len(value.encode()) <= 480:
        return b"\x04" + value.encode() + b"\x00"
    return None


def check_store(path):
    raw = read_raw(path)
    meta = raw["meta"]
    label_ids = catalog(meta, b"label:", 4)
    type_ids = catalog(meta, b"type:", 4)
    prop_ids = catalog(meta, b"prop_key:", 4)
    stats_l = {int(k): v for k, v in catalog(meta, b"stats:l:", 8).items()}
    stats_t = {int(k): v for k, v in catalog(meta, b"stats:t:", 8).items()}

    db = quilfen.Quilfen(path)
    try:
        want_label_idx, want_prop_idx = set(), {}
        for key, _ in raw["nodes"]:
            nid = u64be(key)
            props = json.loads(db.get_node(nid))
            for label in db.node_labels(nid):
                lid = label_ids[label]
                want_label_idx.add((lid, nid))
                for name, value in props.items():
                    prefix = indexed_prefix(value)
                    if prefix is not None:
                        want_prop_idx[(lid, prop_ids[name], nid)] = prefix
        want_type_idx, want_out, want_in = set(), Counter(), Counter()
        for key, _ in raw["edges"]:
            eid = u64be(key)
            e = json.loads(db.get_edge(eid))
            tid = type_ids[e["type"]]
            want_type_idx.add((tid, eid))
            want_out[(e["src"], tid, e["dst"], eid)] += 1
            want_in[(e["dst"], tid, e["src"], eid)] += 1
    finally:
        del db

    got_label_idx = {struct.unpack(">IQ", k) for k, _ in raw["label_idx"]}
    assert got_label_idx == want_label_idx, ("label_idx", got_label_idx ^ want_label_idx)
    got_type_idx = {struct.unpack(">IQ", k) for k, _ in raw["type_idx"]}
    assert got_type_idx == want_type_idx, ("type_idx", got_type_idx ^ want_type_idx)

    per_label = Counter(lid for lid, _ in want_label_idx)
    for lid in set(per_label) | set(stats_l):
        assert stats_l.get(lid, 0) == per_label[lid], ("stats:l", lid, stats_l.get(lid), per_label[lid])
    labelled = dict(meta).get(b"stats:labelled", bytes(8))
    assert struct.unpack(">Q", labelled)[0] == len({nid for _, nid in want_label_idx}), (
        "stats:labelled", labelled)
    per_type = Counter(tid for tid, _ in want_type_idx)
    for tid in set(per_type) | set(stats_t):
        assert stats_t.get(tid, 0) == per_type[tid], ("stats:t", tid, stats_t.get(tid), per_type[tid])

    for name, want in (("out_adj", want_out), ("in_adj", want_in)):
        got = Counter()
        for k, v in raw[name]:
            assert len(v) == 20, (name, k, v)
            tid, other, eid = struct.unpack("<IQQ", v)
            got[(u64be(k), tid, other, eid)] += 1
        assert got == want, (name, got - want, want - got)

    got_prop_idx = {}
    for k, _ in raw["node_prop_idx"]:
        lid, pid = struct.unpack(">II", k[:8])
        got_prop_idx[(lid, pid, u64be(k[-8:]))] = k[8:-8]
    assert got_prop_idx.keys() == want_prop_idx.keys(), (
        "node_prop_idx", got_prop_idx.keys() ^ want_prop_idx.keys())
    for key, prefix in want_prop_idx.items():
        assert got_prop_idx[key].startswith(prefix), ("node_prop_idx value", key, got_prop_idx[key])
