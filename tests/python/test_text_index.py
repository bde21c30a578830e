"""Full-text indexes through the Python methods and the index statements:
the stored layout (read raw with the lmdb binding while the database is
closed) after every kind of node write, index management, and the error
texts of the methods.

The texts use words that the English stemmer leaves as they are, so the
expected terms are the lower-cased words without stop words."""
import gc
import json
import re
import struct

import lmdb
import pytest

import quilfen

STOP = {"the", "a", "and", "of", "is"}


def terms(text):
    out = {}
    for w in re.findall(r"[a-z0-9]+", text.lower()):
        if w not in STOP:
            out[w] = out.get(w, 0) + 1
    return out


def read_raw(path):
    env = lmdb.open(path, readonly=True, lock=False, max_dbs=16, subdir=True)
    try:
        with env.begin() as txn:
            out = {}
            for name, dup in (("meta", False), ("fts_postings", True), ("fts_docs", False)):
                db = env.open_db(name.encode(), txn=txn, create=False, dupsort=dup)
                out[name] = list(txn.cursor(db).iternext(keys=True, values=True))
            return out
    finally:
        env.close()


def ids(meta, prefix, name):
    for k, v in meta:
        if k == prefix + name.encode():
            return struct.unpack(">I", v)[0]
    raise AssertionError(f"no id for {name}")


def fts_layout(path, label, prop):
    """The stored records of one index, keyed as in storage."""
    raw = read_raw(path)
    lid, pid = ids(raw["meta"], b"label:", label), ids(raw["meta"], b"prop_key:", prop)
    text_keys = [f"fts_meta:node:l:{lid}:p:{pid}".encode()] + [
        f"fts_stats:node:l:{lid}:p:{pid}:{s}".encode() for s in ("N", "sum_dl")]
    prefix = struct.pack(">II", lid, pid)
    return {
        "meta": {k: v for k, v in raw["meta"] if k in text_keys},
        "postings": sorted((k, v) for k, v in raw["fts_postings"] if k.startswith(prefix)),
        "docs": sorted((k, v) for k, v in raw["fts_docs"] if k.startswith(prefix)),
        "ids": (lid, pid),
    }


def expected_layout(lid, pid, docs, tag=1):
    """docs: node id -> text of every node that should be indexed."""
    prefix = struct.pack(">II", lid, pid)
    postings, doc_rows, total, count = [], [], 0, 0
    for node, text in docs.items():
        t = terms(text)
        if not t:
            continue
        dl = sum(t.values())
        doc_rows.append((prefix + struct.pack(">Q", node), struct.pack(">I", dl)))
        postings += [(prefix + term.encode(), struct.pack(">QI", node, n)) for term, n in t.items()]
        total += dl
        count += 1
    meta = {
        f"fts_meta:node:l:{lid}:p:{pid}".encode(): bytes([tag]),
        f"fts_stats:node:l:{lid}:p:{pid}:N".encode(): struct.pack(">Q", count),
        f"fts_stats:node:l:{lid}:p:{pid}:sum_dl".encode(): struct.pack(">Q", total),
    }
    return {"meta": meta, "postings": sorted(postings), "docs": sorted(doc_rows), "ids": (lid, pid)}


class Db:
    """A database reopened between steps, so its files can be read raw."""

    def __init__(self, path):
        self.path = path
        self.handle = quilfen.Quilfen(path)

    def close(self):
        self.handle = None
        gc.collect()

    def check(self, docs, label="Doc", prop="body", tag=1):
        self.close()
        got = fts_layout(self.path, label, prop)
        assert got == expected_layout(*got["ids"], docs, tag)
        self.handle = quilfen.Quilfen(self.path)


def test_stored_layout_follows_every_node_write(db_path):
    d = Db(db_path)
    a = d.handle.add_node("Doc", json.dumps({"body": "hello brave world"}))
    b = d.handle.add_node(["Doc", "Other"], json.dumps({"body": "quick brown fox fox"}))
    d.handle.add_node("Doc", json.dumps({"body": 42}))
    d.handle.add_node("Doc", json.dumps({"body": "the and a"}))  # only stop words
    d.handle.add_node("Doc", json.dumps({"title": "hello"}))
    d.handle.add_node("Other", json.dumps({"body": "hello"}))
    d.handle.create_text_index("Doc", "body")
    docs = {a: "hello brave world", b: "quick brown fox fox"}
    d.check(docs)

    c = d.handle.add_node("Doc", json.dumps({"body": "green cat green dog"}))
    docs[c] = "green cat green dog"
    d.check(docs)

    d.handle.update_node(a, json.dumps({"body": "hello red bird"}))
    docs[a] = "hello red bird"
    d.check(docs)

    d.handle.update_node(b, json.dumps({"body": 7}))
    del docs[b]
    d.handle.query(f"MATCH (n) WHERE id(n) = {c} SET n.body = 'blue jump'")
    docs[c] = "blue jump"
    d.check(docs)

    other = d.handle.add_node("Other", json.dumps({"body": "lone cat"}))
    d.handle.add_label(other, "Doc")
    docs[other] = "lone cat"
    d.check(docs)

    d.handle.remove_label(a, "Doc")
    del docs[a]
    d.handle.delete_node(c)
    del docs[c]
    d.check(docs)

    # A second index of the label survives the drop of the first.
    d.handle.create_text_index("Doc", "title", "french")
    d.handle.create_text_index("Doc", "body", "french")  # exists: stays English
    d.check(docs)
    assert json.loads(d.handle.list_text_indexes()) == [
        {"label": "Doc", "language": "english", "property": "body"},
        {"label": "Doc", "language": "french", "property": "title"},
    ]
    d.handle.drop_text_index("Doc", "body")
    d.close()
    got = fts_layout(db_path, "Doc", "body")
    assert got["meta"] == {} and got["postings"] == [] and got["docs"] == []
    title = fts_layout(db_path, "Doc", "title")
    assert title["docs"] != []  # the node with a title only (and "lone cat" has none)


def test_layout_when_keys_arrive_before_stored_ones(db_path):
    # Index writes append where their keys come last; here they do not: the
    # second back-fill's keys sort before the first's, and the updated node
    # sorts before postings already stored under its terms.
    d = Db(db_path)
    a = d.handle.add_node("A", json.dumps({"body": "red fox"}))
    b = d.handle.add_node("B", json.dumps({"body": "red fox fox"}))
    d.handle.create_text_index("B", "body")
    d.handle.create_text_index("A", "body")
    a2 = d.handle.add_node("A", json.dumps({"body": "red owl"}))
    d.handle.update_node(a, json.dumps({"body": "red owl fox"}))
    d.check({a: "red owl fox", a2: "red owl"}, label="A")
    d.check({b: "red fox fox"}, label="B")


def test_counters_never_go_below_zero_and_wrong_sizes_are_corrupt(db_path):
    q = quilfen.Quilfen(db_path)
    q.create_text_index("Doc", "body")
    n = q.add_node("Doc", json.dumps({"body": "hello world"}))
    del q
    gc.collect()
    lid_pid = fts_layout(db_path, "Doc", "body")["ids"]
    env = lmdb.open(db_path, max_dbs=16, subdir=True)
    with env.begin(write=True) as txn:
        meta = env.open_db(b"meta", txn=txn)
        txn.put(f"fts_stats:node:l:{lid_pid[0]}:p:{lid_pid[1]}:N".encode(), struct.pack(">Q", 0), db=meta)
        txn.put(f"fts_stats:node:l:{lid_pid[0]}:p:{lid_pid[1]}:sum_dl".encode(), struct.pack(">Q", 1), db=meta)
    env.close()
    q = quilfen.Quilfen(db_path)
    q.delete_node(n)
    del q
    gc.collect()
    got = fts_layout(db_path, "Doc", "body")
    assert set(got["meta"].values()) >= {struct.pack(">Q", 0)}
    assert all(v in (b"\x01", struct.pack(">Q", 0)) for v in got["meta"].values())

    # A statistics value of the wrong size: the search and the writes that
    # read it fail with a corrupt-storage error.
    q = quilfen.Quilfen(db_path)
    q.add_node("Doc", json.dumps({"body": "hello"}))
    del q
    gc.collect()
    env = lmdb.open(db_path, max_dbs=16, subdir=True)
    with env.begin(write=True) as txn:
        meta = env.open_db(b"meta", txn=txn)
        txn.put(f"fts_stats:node:l:{lid_pid[0]}:p:{lid_pid[1]}:N".encode(), b"\x01", db=meta)
    env.close()
    q = quilfen.Quilfen(db_path)
    with pytest.raises(RuntimeError, match="^core storage error: corrupt storage: fts stats n: wrong byte length$"):
        q.text_search("hello")
    with pytest.raises(RuntimeError, match="fts stats n: wrong byte length"):
        q.add_node("Doc", json.dumps({"body": "hello"}))


def test_wrong_sized_posting_and_doc_length_are_corrupt(db_path):
    q = quilfen.Quilfen(db_path)
    q.create_text_index("Doc", "body")
    node = q.add_node("Doc", json.dumps({"body": "hello"}))
    del q
    gc.collect()
    lid, pid = fts_layout(db_path, "Doc", "body")["ids"]
    prefix = struct.pack(">II", lid, pid)
    env = lmdb.open(db_path, max_dbs=16, subdir=True)
    with env.begin(write=True) as txn:
        docs = env.open_db(b"fts_docs", txn=txn)
        postings = env.open_db(b"fts_postings", txn=txn, dupsort=True)
        txn.put(prefix + b"bad", b"x" * 8, db=postings)
        txn.put(prefix + struct.pack(">Q", node), b"\x00\x01", db=docs)
    env.close()
    q = quilfen.Quilfen(db_path)
    with pytest.raises(RuntimeError, match="^core storage error: corrupt storage: fts posting value must be 12 bytes$"):
        q.text_search("bad")
    with pytest.raises(RuntimeError, match="fts doc val must be 4 bytes"):
        q.text_search("hello")


def test_methods_and_their_errors(db):
    assert db.list_text_indexes() == "[]"
    assert db.has_text_index("Doc", "body") is False
    with pytest.raises(RuntimeError, match="^no text indexes exist in this graph$"):
        db.text_search("hello")
    db.create_text_index("Doc", "body", "GerMAN")
    db.create_text_index("Note", "text", None)
    assert db.has_text_index("Doc", "body") is True
    assert db.list_text_indexes() == (
        '[{"label":"Doc","language":"german","property":"body"},'
        '{"label":"Note","language":"english","property":"text"}]')
    for lang in ("en", "klingon", "ENGLİSH"):
        with pytest.raises(ValueError) as e:
            db.create_text_index("X", "y", lang)
        lowered = lang.lower()
        assert str(e.value) == (f"invalid argument: unknown language '{lowered}' (expected one of: "
                                "english, spanish, french, german, italian, portuguese)")
    assert db.has_text_index("X", "y") is False

    cases = [
        (("   ",), {}, "text query must not be empty"),
        (("\u3000\u2028\t",), {}, "text query must not be empty"),
        (("x",), {"label": "Doc", "property": "title"}, "index not found for label Doc and property title"),
        (("x",), {"label": "Missing"}, "no text index found for label Missing"),
        (("x",), {"property": "missing"}, "no text index found for property missing"),
        (("x",), {"label": "Doc", "property": "text"}, "index not found for label Doc and property text"),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(RuntimeError) as e:
            db.text_search(*args, **kwargs)
        assert str(e.value) == message
    with pytest.raises(TypeError):
        db.text_search("x", limit=None)
    with pytest.raises(OverflowError):
        db.text_search("x", limit=-1)
    with pytest.raises(TypeError):
        db.create_text_index("Doc", 3)
    with pytest.raises(TypeError):
        db.list_text_indexes(1)

    db.add_node("Note", json.dumps({"text": "hello world"}))
    assert db.text_search("hello", limit=0) == "[]"
    assert db.text_search("!!! ...") == "[]"
    assert db.text_search("the and of") == "[]"
    hits = json.loads(db.text_search("hello"))
    assert [list(h) for h in hits] == [["label", "node", "property", "score"]]
    db.drop_text_index("Doc", "body")
    db.drop_text_index("Never", "seen")
    assert db.has_text_index("Doc", "body") is False


def test_limit_defaults_to_ten(db):
    db.create_text_index("Doc", "body")
    db.add_nodes([("Doc", json.dumps({"body": f"word filler{i}"})) for i in range(25)])
    assert len(json.loads(db.text_search("word"))) == 10
    assert len(json.loads(db.text_search("word", limit=30))) == 25


def test_several_indexes_are_merged(db):
    db.create_text_index("Doc", "title")
    db.create_text_index("Doc", "body")
    both = db.add_node("Doc", json.dumps({"title": "green", "body": "green cat"}))
    body_only = db.add_node("Doc", json.dumps({"body": "green dog bird"}))
    title = json.loads(db.text_search("green", label="Doc", property="title"))
    body = json.loads(db.text_search("green", label="Doc", property="body"))
    merged = json.loads(db.text_search("green", label="Doc"))
    score = {h["node"]: h["score"] for h in body}
    title_score = title[0]["score"]
    assert [h["node"] for h in merged] == [both, body_only]
    assert merged[0]["score"] == pytest.approx(title_score + score[both], rel=1e-6)
    best = "title" if title_score > score[both] else "body"
    assert merged[0]["property"] == best
    assert json.loads(db.text_search("green")) == merged  # every index, same two


def test_index_statements_back_fill_and_drop(db):
    n = db.add_node("Doc", json.dumps({"body": "hello brave world"}))
    assert json.loads(db.query("CREATE INDEX FOR (n:Doc) ON (n.body)"))["records"] == []
    assert [h["node"] for h in json.loads(db.text_search("brave", label="Doc"))] == [n]
    db.create_text_index("Doc", "body", "spanish")  # exists: stays English
    assert json.loads(db.list_text_indexes())[0]["language"] == "english"
    db.query("DROP INDEX FOR (n:Doc) ON (n.body)")
    assert db.has_text_index("Doc", "body") is False
    with pytest.raises(RuntimeError, match="no text index found for label Doc"):
        db.text_search("brave", label="Doc")


def test_export_writes_the_indexes_and_import_rebuilds_them(db, tmp_path):
    db.create_text_index("Doc", "body")
    db.create_text_index("Doc", "title")
    db.add_node("Doc", json.dumps({"body": "hello brave world", "title": "green"}))
    out = tmp_path / "out"
    db.query(f"EXPORT DATABASE '{out}'")
    assert (out / "index.cypher").read_text() == (
        "CREATE INDEX FOR (n:`Doc`) ON (n.`body`);\n"
        "CREATE INDEX FOR (n:`Doc`) ON (n.`title`);\n")
    other = quilfen.Quilfen(str(tmp_path / "copy"))
    other.query(f"IMPORT DATABASE '{out}'")
    assert json.loads(other.list_text_indexes()) == json.loads(db.list_text_indexes())
    assert json.loads(other.text_search("brave"))[0]["score"] == json.loads(db.text_search("brave"))[0]["score"]


def test_docstring_names_every_field_a_hit_has(db):
    db.add_node(["Doc"], json.dumps({"body": "hello world"}))
    db.create_text_index("Doc", "body")
    hits = json.loads(db.text_search("hello"))
    assert hits and hits[0]["label"] == "Doc" and hits[0]["property"] == "body"
    doc = quilfen.Quilfen.text_search.__doc__
    for field in hits[0]:
        assert f'"{field}"' in doc, field
