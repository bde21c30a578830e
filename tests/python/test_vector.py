"""Vector embeddings, the vector index and its search, through the Python
methods and queries.

Stored bytes are read and damaged through the lmdb binding on a closed
database. Search answers are checked against an exact k-nearest-neighbour
brute force written here in Python over the same float32 values.
"""
import gc
import json
import math
import random
import re
import struct

import lmdb
import pytest

import quilfen

EMPTY = ("vector index is empty: this graph has no stored embeddings, upsert vectors "
         "before searching")
RESERVED = 2**64 - 1


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def exact(metric, a, b):
    """The exact distance in the index's metric (doubles; tests allow slack)."""
    if metric == "l2":
        return sum((x - y) ** 2 for x, y in zip(a, b))
    dot = sum(x * y for x, y in zip(a, b))
    if metric == "dot":
        return 1 - dot
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(y * y for y in b))
    if na == 0 or nb == 0:
        return 1.0
    return max(0.0, 1 - dot / (na * nb))


def brute_knn(metric, vectors, q, k):
    return [i for _, i in sorted((exact(metric, v, q), i) for i, v in vectors.items())[:k]]


def close(handle):
    """Closes a handle nobody else holds (callers drop their own names)."""
    del handle
    gc.collect()


def raw_env(path):
    return lmdb.open(path, max_dbs=16, subdir=True)


def raw_put(path, db_name, pairs):
    env = raw_env(path)
    try:
        with env.begin(write=True) as txn:
            db = env.open_db(db_name, txn=txn, create=False)
            for k, v in pairs:
                txn.put(k, v, db=db)
    finally:
        env.close()


def raw_get(path, db_name, key):
    env = raw_env(path)
    try:
        with env.begin() as txn:
            return txn.get(key, db=env.open_db(db_name, txn=txn, create=False))
    finally:
        env.close()


def be64(i):
    return struct.pack(">Q", i)


def le_floats(values):
    return struct.pack("<%df" % len(values), *values)


def nodes(db, n, label="Doc", props=lambda i: {}):
    return db.add_nodes([(label, json.dumps(props(i))) for i in range(n)])


@pytest.fixture
def mem_db_path(tmp_path):
    """A database path in memory where the machine has one: the tests that
    write thousands of embeddings one commit each would otherwise wait on
    the disk's syncs."""
    import os
    import shutil
    import tempfile
    if not os.path.isdir("/dev/shm"):
        yield str(tmp_path / "db")
        return
    home = tempfile.mkdtemp(dir="/dev/shm")
    yield os.path.join(home, "db")
    shutil.rmtree(home, ignore_errors=True)


def search(db, q, k, **kw):
    return json.loads(db.vector_search(q, k, **kw))


# ------------------------------------------------------------ stored formats

def test_stored_bytes_and_configuration_record(db_path):
    db = quilfen.Quilfen(db_path)
    db.configure_vector_index("L2")
    nodes(db, 301)
    db.upsert_vector(7, [1.0, -2.5])
    db.upsert_vector(300, [0.5, 0.5])
    db.upsert_vector(300, [0.25, 0.5])  # replaces
    del db
    gc.collect()
    assert raw_get(db_path, b"vectors", be64(7)) == bytes.fromhex("0000803F000020C0")
    assert raw_get(db_path, b"vectors", be64(300)) == le_floats([0.25, 0.5])
    assert raw_get(db_path, b"meta", b"vector_config") == bytes([1, 0])

    # A new process rebuilds the index from storage: one vector per node,
    # the later one.
    db = quilfen.Quilfen(db_path)
    hits = search(db, [0.25, 0.5], 5)
    assert [h["node"] for h in hits] == [300, 7]
    assert hits[0]["distance"] == 0.0
    del db
    gc.collect()


@pytest.mark.parametrize("key,value,message", [
    (b"vector_config", bytes([0, 0, 0]), "usearch library fault: vector config must be 2 bytes, got 3"),
    (b"vector_config", bytes([3, 0]), "usearch library fault: unknown vector metric tag 3"),
    (b"vector_config", bytes([3, 9]), "usearch library fault: unknown vector metric tag 3"),
    (b"vector_config", bytes([0, 7]), "usearch library fault: unknown vector quantization tag 7"),
])
def test_damaged_configuration(db_path, key, value, message):
    close(quilfen.Quilfen(db_path))
    raw_put(db_path, b"meta", [(key, value)])
    db = quilfen.Quilfen(db_path)
    with pytest.raises(RuntimeError) as e:
        db.vector_search([1.0], 1)
    assert str(e.value) == message
    with pytest.raises(RuntimeError) as e:
        db.query("RETURN vector_dist([1], [2]) AS d")
    assert message in str(e.value)
    del db
    gc.collect()


@pytest.mark.parametrize("value,message", [
    (b"\x00" * 6, "usearch library fault: stored embedding byte length must be divisible by 4, got 6"),
    (b"", "usearch library fault: embedding must not be empty"),
])
def test_damaged_embedding(db_path, value, message):
    close(quilfen.Quilfen(db_path))
    raw_put(db_path, b"vectors", [(be64(1), le_floats([1.0, 2.0])), (be64(2), value)])
    db = quilfen.Quilfen(db_path)
    nodes(db, 3)
    for call in (lambda: db.vector_search([1.0, 2.0], 1), lambda: db.upsert_vector(5, [1.0, 1.0])):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == message  # every build fails the same way
    if value:
        with pytest.raises(RuntimeError) as e:
            db.query("MATCH (n) WHERE id(n) = 2 RETURN vector_dist(n, [1.0]) AS d")
        assert message in str(e.value)
    del db
    gc.collect()


# ------------------------------------------------------------ errors

def test_upsert_errors_store_nothing(db_path):
    db = quilfen.Quilfen(db_path)
    nodes(db, 3)
    with pytest.raises(RuntimeError) as e:
        db.upsert_vector(1, [])
    assert str(e.value) == "usearch library fault: embedding must not be empty"
    with pytest.raises(RuntimeError) as e:
        db.vector_search([0.1, 0.2, 0.3], 3)
    assert str(e.value) == EMPTY
    db.upsert_vector(1, [0.1, 0.2, 0.3])
    with pytest.raises(RuntimeError) as e:
        db.upsert_vector(2, [0.1, 0.2, 0.3, 0.4])
    assert str(e.value) == "dimension mismatch: index expects 3, got 4"
    with pytest.raises(RuntimeError) as e:
        db.vector_search([0.1, 0.2], 3)
    assert str(e.value) == "dimension mismatch: index expects 3, got 2"
    with pytest.raises(RuntimeError) as e:
        db.vector_search([0.1, 0.2], 3, label="Doc")
    assert str(e.value) == "dimension mismatch: index expects 3, got 2"
    with pytest.raises(RuntimeError) as e:
        db.upsert_vector(RESERVED, [1.0, 2.0, 3.0])
    assert "18446744073709551615" in str(e.value) and "reserved" in str(e.value)
    db.remove_vector(RESERVED)  # never stored: nothing to do
    with pytest.raises(TypeError):
        db.upsert_vector(1, "abc")
    with pytest.raises(TypeError):
        db.upsert_vector(1, [1.0, "x", 2.0])
    with pytest.raises(OverflowError):
        db.upsert_vector(-1, [1.0])
    with pytest.raises(ValueError) as e:
        db.vector_search([0.1, 0.2, 0.3], 3, properties="[1]")
    assert str(e.value).startswith("properties must be a JSON object: ")
    with pytest.raises(ValueError) as e:
        db.vector_search([0.1, 0.2, 0.3], 3, properties="{")
    assert str(e.value) == ("properties must be a JSON object: EOF while parsing an object"
                            " at line 1 column 1")
    del db
    gc.collect()
    for key in (2, RESERVED):
        assert raw_get(db_path, b"vectors", be64(key)) is None


def test_configuration_changes(db_path):
    db = quilfen.Quilfen(db_path)
    with pytest.raises(ValueError) as e:
        db.configure_vector_index("Manhattan", "bogus")
    assert str(e.value) == ("invalid vector configuration: unknown metric 'manhattan' "
                            "(expected 'cosine', 'l2', or 'dot')")
    with pytest.raises(ValueError) as e:
        db.configure_vector_index("IP", "FP8")
    assert str(e.value) == ("invalid vector configuration: unknown quantization 'fp8' "
                            "(expected 'float32', 'float16', or 'int8')")
    with pytest.raises(TypeError):
        db.configure_vector_index("cosine", None)
    with pytest.raises(TypeError):
        db.configure_vector_index("cosine", "float32", 1)

    # Without embeddings a change is stored and the index starts empty.
    db.configure_vector_index("l2", "float32")
    with pytest.raises(RuntimeError) as e:
        db.vector_search([1.0], 1)
    assert str(e.value) == EMPTY
    db.configure_vector_index("cosine")
    nodes(db, 2)
    db.upsert_vector(0, [1.0, 0.0])
    db.upsert_vector(1, [0.0, 1.0])

    # With embeddings only the current options are accepted.
    db.configure_vector_index("COSINE", "Float32")
    with pytest.raises(RuntimeError) as e:
        db.configure_vector_index("dot", "int8")
    assert str(e.value) == (
        "vector index already configured (VectorIndexOptions { metric: Cosine, quantization: "
        "Float32 }); cannot change to VectorIndexOptions { metric: Dot, quantization: Int8 } "
        "while vectors exist, use configure_vector_index('dot', 'int8', reindex=True) to rebuild "
        "under the new configuration")
    assert json.loads(db.query("RETURN vector_dist([1, 0], [-1, 0]) AS d"))["records"][0][
        "values"] == [2.0]
    # The call the message names exists and makes the change: asking for the
    # same options again is then no change at all.
    call = re.search(r"use (configure_vector_index\(.*\)) to rebuild", str(e.value)).group(1)
    eval("db." + call)
    db.configure_vector_index("dot", "int8")

    # Reindexing changes the metric of the index and of vector_dist().
    db.configure_vector_index("l2", reindex=True)
    assert json.loads(db.query("RETURN vector_dist([0, 0], [3, 4]) AS d"))["records"][0][
        "values"] == [25.0]
    del db
    gc.collect()
    assert raw_get(db_path, b"meta", b"vector_config") == bytes([1, 0])


def test_failed_reindex_keeps_configuration(db_path):
    close(quilfen.Quilfen(db_path))
    raw_put(db_path, b"vectors", [(be64(9), le_floats([1.0, 2.0, 3.0])),
                                  (be64(3), le_floats([1.0, 2.0]))])
    db = quilfen.Quilfen(db_path)
    with pytest.raises(RuntimeError) as e:
        db.configure_vector_index("dot", reindex=True)
    assert str(e.value) == "dimension mismatch: index expects 2, got 3"  # node 9, after node 3
    del db
    gc.collect()
    assert raw_get(db_path, b"meta", b"vector_config") is None


# ------------------------------------------------------------ distances

@pytest.mark.parametrize("metric,a,b,expected", [
    ("cosine", [1, 0], [0, 1], 1.0),
    ("cosine", [1, 0], [-1, 0], 2.0),
    ("cosine", [1, 0], [2, 0], 0.0),
    ("cosine", [1, 0], [0, 0], 1.0),
    ("cosine", [], [], 1.0),
    ("l2", [0, 0], [3, 4], 25.0),
    ("dot", [1, 2], [3, 4], -10.0),
])
def test_vector_dist_under_each_metric(db, metric, a, b, expected):
    db.configure_vector_index(metric)
    out = json.loads(db.query("RETURN vector_dist($a, $b) AS d", json.dumps({"a": a, "b": b})))
    assert out["records"][0]["values"] == [expected]


def test_vector_dist_reads_node_embeddings(db):
    [a, b, c] = nodes(db, 3)
    db.upsert_vector(a, [1.0, 0.0])
    db.upsert_vector(b, [0.0, 1.0])
    rows = json.loads(db.query(
        "MATCH (x), (y) WHERE id(x) = $a AND id(y) IN [$b, $c] "
        "RETURN id(y) AS y, vector_dist(x, y) AS d ORDER BY y",
        json.dumps({"a": a, "b": b, "c": c})))["records"]
    assert [r["values"] for r in rows] == [[b, 1.0], [c, None]]  # c has no embedding
    with pytest.raises(RuntimeError) as e:
        db.query("RETURN vector_dist([1, 2], [1, 2, 3]) AS d")
    assert "dimension mismatch: index expects 2, got 3" in str(e.value)


# ------------------------------------------------------------ search

def random_vectors(rng, n, dim):
    return {i: [f32(rng.gauss(0, 1)) for _ in range(dim)] for i in range(n)}


def unit(v):
    norm = math.sqrt(sum(x * x for x in v))
    return [f32(x / norm) for x in v]


@pytest.mark.parametrize("metric", ["cosine", "l2", "dot"])
@pytest.mark.parametrize("quantization", ["float32", "float16", "int8"])
def test_search_against_brute_force(db_path, metric, quantization):
    rng = random.Random(hash((metric, quantization)) & 0xFFFF)
    dim, n, k = 12, 400, 10
    # Unit vectors: int8 keeps components in [-1, 1].
    vectors = {i: unit(v) for i, v in random_vectors(rng, n, dim).items()}
    close(quilfen.Quilfen(db_path))
    raw_put(db_path, b"vectors", [(be64(i), le_floats(v)) for i, v in vectors.items()])
    db = quilfen.Quilfen(db_path)
    db.configure_vector_index(metric, quantization, reindex=True)
    nodes(db, n)
    found = total = 0
    for _ in range(15):
        q = [f32(rng.gauss(0, 1)) for _ in range(dim)]
        hits = search(db, q, k)
        assert len(hits) == k
        want = brute_knn(metric, vectors, q, k)
        found += len({h["node"] for h in hits} & set(want))
        total += k
        dists = [h["distance"] for h in hits]
        assert dists == sorted(dists)
        if quantization != "float32":
            # Re-scored on the stored floats: exact distances.
            for h in hits:
                assert h["distance"] == pytest.approx(exact(metric, vectors[h["node"]], q),
                                                      rel=1e-4, abs=1e-4)
    assert found / total >= 0.9
    del db
    gc.collect()


def test_recall_on_ten_thousand_vectors(db_path):
    rng = random.Random(11)
    dim, n, k = 16, 10_000, 10
    vectors = random_vectors(rng, n, dim)
    close(quilfen.Quilfen(db_path))
    raw_put(db_path, b"vectors", [(be64(i), le_floats(v)) for i, v in vectors.items()])
    db = quilfen.Quilfen(db_path)
    db.configure_vector_index("l2", reindex=True)
    nodes(db, n)
    found = 0
    queries = 20
    for _ in range(queries):
        q = [f32(rng.gauss(0, 1)) for _ in range(dim)]
        hits = search(db, q, k)
        found += len({h["node"] for h in hits} & set(brute_knn("l2", vectors, q, k)))
    assert found / (queries * k) >= 0.95
    del db
    gc.collect()


def test_rescore_factor(db):
    db.configure_vector_index("l2", "int8")
    nodes(db, 50)
    rng = random.Random(5)
    vectors = {i: [f32(rng.uniform(-1, 1)) for _ in range(4)] for i in range(50)}
    for i, v in vectors.items():
        db.upsert_vector(i, v)  # grows the native index past its first 64 slots too
    q = [0.1, -0.2, 0.3, 0.05]
    # Factor 1 leaves the library's quantized distances; 3 re-scores exactly.
    approx = search(db, q, 5, rescore_factor=1)
    rescored = search(db, q, 5, rescore_factor=3)
    assert len(approx) == len(rescored) == 5
    for h in rescored:
        assert h["distance"] == pytest.approx(exact("l2", vectors[h["node"]], q), rel=1e-5)
    assert [h["distance"] for h in rescored] == sorted(h["distance"] for h in rescored)
    # With every vector a candidate the ranking is exact.
    assert [h["node"] for h in search(db, q, 5, rescore_factor=20)] == brute_knn("l2", vectors, q, 5)
    assert search(db, q, 0) == []


def test_filters_and_deleted_nodes(db):
    ages = [30, 30.0, 31, 30, None, 30]
    ids = []
    for i, age in enumerate(ages):
        props = {"i": i} if age is None else {"i": i, "age": age}
        ids.append(db.add_node("Person" if i % 2 == 0 else ["Person", "Admin"], json.dumps(props)))
    other = db.add_node("City", json.dumps({"age": 30}))
    for i, node in enumerate(ids + [other]):
        db.upsert_vector(node, [1.0, float(i)])
    q = [1.0, 0.0]
    by_age = search(db, q, 10, properties='{"age": 30}')
    assert sorted(h["node"] for h in by_age) == sorted([ids[0], ids[3], ids[5], other])
    both = search(db, q, 10, label="Person", properties='{"age": 30}')
    assert sorted(h["node"] for h in both) == sorted([ids[0], ids[3], ids[5]])
    admins = search(db, q, 10, label="Admin")
    assert sorted(h["node"] for h in admins) == [ids[1], ids[3], ids[5]]
    assert search(db, q, 10, label="Nobody") == []
    assert len(search(db, q, 10, properties="{}")) == 7  # an empty filter filters nothing

    # A deleted node never comes back, plain or filtered, and plain searches
    # still fill k from the other vectors.
    db.delete_node(ids[0])
    plain = search(db, q, 6)
    assert ids[0] not in [h["node"] for h in plain] and len(plain) == 6
    assert ids[0] not in [h["node"] for h in search(db, q, 10, label="Person")]
    assert ids[0] not in [h["node"] for h in search(db, q, 10, properties='{"age": 30}')]

    # A removed vector is gone at once; removing an unknown id does nothing.
    db.remove_vector(ids[3])
    db.remove_vector(12345)
    assert ids[3] not in [h["node"] for h in search(db, q, 10)]


def test_result_text(db):
    [a] = nodes(db, 1)
    db.configure_vector_index("dot")
    db.upsert_vector(a, [0.9])
    # 1 - 0.9 in 32-bit floats, widened: the float rule of the JSON writer.
    text = db.vector_search([1.0], 3, rescore_factor=2)
    assert text == '[{"distance":0.10000002384185791,"node":%d}]' % a


# ------------------------------------------------------------ concurrency

def test_concurrent_searches_upserts_and_removes(db_path):
    import threading

    rng = random.Random(3)
    dim, n = 8, 600
    vectors = {i: unit(v) for i, v in random_vectors(rng, n, dim).items()}
    close(quilfen.Quilfen(db_path))
    raw_put(db_path, b"vectors", [(be64(i), le_floats(v)) for i, v in vectors.items()])
    db = quilfen.Quilfen(db_path)
    nodes(db, n + 200)

    removed = set()
    removed_lock = threading.Lock()
    writers_done = threading.Event()
    failures = []

    def searcher(seed):
        r = random.Random(seed)
        try:
            while not writers_done.is_set():
                with removed_lock:
                    gone = set(removed)
                q = [r.gauss(0, 1) for _ in range(dim)]
                kw = {"label": "Doc"} if r.random() < 0.5 else {}
                hits = search(db, q, 10, **kw)
                assert len(hits) == 10
                assert not gone & {h["node"] for h in hits}, "a removed vector was returned"
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(repr(e))

    def remover(ids):
        try:
            for i in ids:
                db.remove_vector(i)
                with removed_lock:
                    removed.add(i)
        except Exception as e:  # noqa: BLE001
            failures.append(repr(e))

    def upserter(ids):
        try:
            for i in ids:
                db.upsert_vector(i, unit([rng.gauss(0, 1) for _ in range(dim)]))
        except Exception as e:  # noqa: BLE001
            failures.append(repr(e))

    writers = [threading.Thread(target=remover, args=(range(k, 200, 4),)) for k in range(4)]
    writers += [threading.Thread(target=upserter, args=(range(n + k, n + 60, 4),))
                for k in range(4)]
    searchers = [threading.Thread(target=searcher, args=(s,)) for s in range(8)]
    for t in searchers + writers:
        t.start()
    for t in writers:
        t.join()
    writers_done.set()
    for t in searchers:
        t.join()
    assert failures == []
    hits = search(db, vectors[0], 600)
    found = {h["node"] for h in hits}
    assert not found & set(range(200)) and set(range(n, n + 60)) <= found
    del db
    gc.collect()


# ------------------------------------------------------------ the vector top-k leaf

TOPK = "MATCH (n:Doc) RETURN n.i AS i ORDER BY vector_dist(n, $q) LIMIT 5"
# The same order, but not the rewritten shape: every node is sorted.
SORTED = "MATCH (n:Doc) RETURN n.i AS i ORDER BY vector_dist(n, $q) + 0 LIMIT 5"

ROW_ONLY_CHILD = r"""
import json, sys
import quilfen
db = quilfen.Quilfen(sys.argv[1])
print(json.dumps([json.loads(db.query(q, p)) for q, p in json.loads(sys.argv[2])]))
"""


def rows(db, text, params):
    return [r["values"] for r in json.loads(db.query(text, json.dumps(params)))["records"]]


def test_vector_top_k_leaf(db_path):
    import os
    import subprocess
    import sys

    db = quilfen.Quilfen(db_path)
    q = {"q": [0.3, -0.1, 0.8]}
    # Without embeddings the leaf gives no rows instead of failing.
    assert rows(db, TOPK, q) == []
    rng = random.Random(8)
    ids = db.add_nodes([("Doc", json.dumps({"i": i, "lang": "en" if i % 3 else "de"}))
                        for i in range(40)])
    others = db.add_nodes([("Other", json.dumps({"i": 100 + i})) for i in range(10)])
    for node in ids + others:
        db.upsert_vector(node, [rng.uniform(-1, 1) for _ in range(3)])

    assert "VectorTopK n:Doc" in db.explain(TOPK)
    assert "VectorTopK" not in db.explain(SORTED)
    top = rows(db, TOPK, q)
    assert len(top) == 5 and top == rows(db, SORTED, q)

    filtered = "MATCH (n:Doc {lang: 'de'}) RETURN n.i AS i ORDER BY vector_dist($q, n) SKIP 1 LIMIT 3"
    assert "VectorTopK n:Doc {n.lang = 'de'}" in db.explain(filtered)
    assert rows(db, filtered, q) == rows(db, filtered.replace("vector_dist($q, n)",
                                                              "vector_dist($q, n) + 0"), q)

    # The row pipeline alone gives the same rows.
    steps = [[TOPK, json.dumps(q)], [filtered, json.dumps(q)]]
    expected = [json.loads(db.query(t, p)) for t, p in steps]
    del db
    gc.collect()
    env = dict(os.environ, QUILFEN_ROW_PIPELINE_ONLY="1")
    done = subprocess.run([sys.executable, "-c", ROW_ONLY_CHILD, db_path, json.dumps(steps)],
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == expected

    db = quilfen.Quilfen(db_path)
    assert rows(db, TOPK, {"q": None}) == []
    for query, message in ([[1, "a"], "vector query must hold numbers: component 1 is not a number"],
                           [{"a": 1}, "vector query must be a list of numbers"],
                           [[1, 2], "dimension mismatch: index expects 3, got 2"]):
        with pytest.raises(RuntimeError) as e:
            db.query(TOPK, json.dumps({"q": query}))
        assert message in str(e.value)
    # Integer components are read as floats.
    assert rows(db, TOPK, {"q": [1, 0, 2]}) == rows(db, SORTED, {"q": [1, 0, 2]})
    del db
    gc.collect()


# ------------------------------------------------------------ non-finite vectors

NAN, INF = float("nan"), float("inf")
# 1e300 is a finite double but no 32-bit float: it would be stored as inf.
NON_FINITE = [[NAN, 0.0, 0.0], [0.0, INF, 0.0], [0.0, 0.0, -INF], [1e300, 0.0, 0.0]]


@pytest.mark.parametrize("bad", NON_FINITE, ids=["nan", "inf", "-inf", "too-large"])
def test_non_finite_vectors_are_refused_everywhere(db_path, bad):
    db = quilfen.Quilfen(db_path)
    a, b, c = db.add_nodes([("Doc", json.dumps({"i": i})) for i in range(3)])
    db.upsert_vector(a, [1.0, 0.0, 0.0])
    db.upsert_vector(b, [0.0, 1.0, 0.0])
    component = next(i for i, x in enumerate(bad) if not math.isfinite(x) or abs(x) > 3.5e38)
    shown = "nan" if math.isnan(bad[component]) else ("inf" if bad[component] > 0 else "-inf")

    with pytest.raises(ValueError) as e:
        db.upsert_vector(c, bad)
    assert str(e.value) == f"embedding must hold finite numbers: component {component} is {shown}"
    # A vector already stored is not replaced either.
    with pytest.raises(ValueError):
        db.upsert_vector(a, bad)
    query_error = f"query vector must hold finite numbers: component {component} is {shown}"
    with pytest.raises(ValueError) as e:
        db.vector_search(bad, 2)
    assert str(e.value) == query_error
    with pytest.raises(ValueError) as e:
        db.vector_search(bad, 2, label="Doc")
    assert str(e.value) == query_error
    for kw in ({}, {"text_query": "anything"}):
        with pytest.raises(ValueError) as e:
            db.retrieve_hybrid(vector=bad, **kw)
        assert str(e.value) == query_error

    # From Cypher: the procedures' argument error, and the vector top-k leaf.
    params = json.dumps({"q": bad}) if all(math.isfinite(x) for x in bad) else None
    literal = "[" + ", ".join("1e300" if x == 1e300 else "0.0/0.0" if math.isnan(x)
                              else "1.0/0.0" if x == INF else "-1.0/0.0" if x == -INF
                              else repr(x) for x in bad) + "]"
    for proc in ("quilfen.retrieve.vector(%s)", "quilfen.retrieve.hybrid(%s, 'x')"):
        with pytest.raises(RuntimeError) as e:
            db.query("CALL " + proc % literal)
        assert "ProcedureCallFailed: procedure `quilfen.retrieve." in str(e.value)
        # A literal NaN or infinity is a number the language computed, or an
        # error before the call.
        assert (query_error in str(e.value)
                or "query vector must hold numbers: component" in str(e.value))
    if params:
        # Every reader of a vector refuses it in the same words.
        with pytest.raises(RuntimeError) as e:
            db.query("MATCH (n:Doc) RETURN n ORDER BY vector_dist(n, $q) LIMIT 2", params)
        assert query_error.replace("query vector", "vector query") in str(e.value)
        with pytest.raises(RuntimeError) as e:
            db.query("CALL quilfen.retrieve.vector($q)", params)
        assert query_error in str(e.value)

    # Nothing was stored, and the stored vectors rank as before.
    assert [h["node"] for h in search(db, [1.0, 0.0, 0.0], 3)] == [a, b]
    del db
    gc.collect()
    assert raw_get(db_path, b"vectors", be64(c)) is None
    assert raw_get(db_path, b"vectors", be64(a)) == le_floats([1.0, 0.0, 0.0])


# ------------------------------------------------------------ concurrent writers

def test_index_ends_equal_to_storage_under_concurrent_writers(mem_db_path):
    """Six writers upsert and remove at random over 24 nodes; afterwards a
    search for all 24 finds exactly the stored vectors, each at the distance
    of its stored floats. Repeated, since a wrong interleaving (or a graph
    churned out of reach) is a matter of luck."""
    import threading

    dim, n = 4, 24
    for rep in range(12):
        path = f"{mem_db_path}{rep}"
        db = quilfen.Quilfen(path)
        ids = nodes(db, n)
        db.upsert_vector(ids[0], [1.0, 0.0, 0.0, 0.0])  # the index exists from the start

        def writer(seed):
            r = random.Random(seed)
            for _ in range(250):
                node = r.choice(ids)
                if r.random() < 0.3:
                    db.remove_vector(node)
                else:
                    db.upsert_vector(node, [r.uniform(-1, 1) for _ in range(dim)])

        threads = [threading.Thread(target=writer, args=(rep * 10 + k,)) for k in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        q = [0.3, -0.2, 0.9, 0.1]
        try:
            hits = search(db, q, n)
        except RuntimeError as e:
            hits = []
            assert str(e) == EMPTY
        del db
        gc.collect()
        stored = {}
        for node in ids:
            raw = raw_get(path, b"vectors", be64(node))
            if raw is not None:
                stored[node] = list(struct.unpack("<%df" % (len(raw) // 4), raw))
        assert sorted(h["node"] for h in hits) == sorted(stored), rep
        for h in hits:
            assert h["distance"] == pytest.approx(exact("cosine", stored[h["node"]], q),
                                                  abs=1e-4), (rep, h)


def test_upsert_for_a_missing_node_stores_nothing(db_path):
    """An embedding needs its node: an id no node has (never created, or
    deleted) is refused, and a node that later takes the id has none."""
    db = quilfen.Quilfen(db_path)
    a, b = nodes(db, 2)
    db.upsert_vector(a, [1.0, 0.0])
    gone = nodes(db, 1)[0]
    db.delete_node(gone)
    for missing in (gone, b + 5):
        with pytest.raises(RuntimeError, match=f"^node {missing} not found$"):
            db.upsert_vector(missing, [0.0, 1.0])
    assert b + 5 in nodes(db, 10)  # the refused id is a node now
    assert [h["node"] for h in search(db, [0.0, 1.0], 5)] == [a]
    del db
    gc.collect()
    for missing in (gone, b + 5):
        assert raw_get(db_path, b"vectors", be64(missing)) is None


def test_huge_components_keep_their_direction(mem_db_path):
    """[1e19] * 8 has a sum of squares beyond the 32-bit range; under cosine it
    is still at its true distance from every query, in the index (over more
    vectors than the exact path takes), in the exact path (a rare label) and
    in vector_dist."""
    rng = random.Random(8)
    db = quilfen.Quilfen(mem_db_path)
    ids = nodes(db, 1500)
    vectors = {}
    for node in ids:
        vectors[node] = [rng.uniform(-1, 1) for _ in range(8)]
        db.upsert_vector(node, vectors[node])
    huge = db.add_node(["Rare"], "{}")
    vectors[huge] = [1e19] * 8
    db.upsert_vector(huge, vectors[huge])
    for _ in range(5):
        q = [rng.uniform(-1, 1) for _ in range(8)]
        for kw in ({}, {"label": "Rare"}):
            for h in search(db, q, 10, **kw):
                assert h["distance"] == pytest.approx(exact("cosine", vectors[h["node"]], q),
                                                      abs=1e-4), (kw, h)
    q = [1.0] + [0.0] * 7
    got = rows(db, "MATCH (n:Rare) RETURN vector_dist(n, $q) AS d", {"q": q})
    assert got[0][0] == pytest.approx(exact("cosine", vectors[huge], q), abs=1e-6)  # 0.646...
    del db


@pytest.mark.parametrize("metric", ["l2", "dot"])
def test_vectors_too_long_to_measure_are_refused(db_path, metric):
    """Under l2 and dot a distance grows with the square of the lengths:
    [3e38] * 4 would measure as infinity (a null distance, ranked anywhere).
    Vectors longer than 4.6e18 are refused like non-finite ones; those
    within it are measured exactly, by the search and by vector_dist."""
    db = quilfen.Quilfen(db_path)
    db.configure_vector_index(metric)
    a, b, c = db.add_nodes([("Doc", json.dumps({"i": i})) for i in range(3)])
    db.upsert_vector(a, [2e18] * 4)  # length 4e18
    db.upsert_vector(b, [0.0, 1.0, 0.0, 0.0])
    for bad, component in (([3e38] * 4, 0), ([3e18, 3e18, 3e18, 0.0], 2)):
        tail = (f"must be short enough for {metric} distances to stay finite: component "
                f"{component} takes its length past 4.6e18")
        with pytest.raises(ValueError) as e:
            db.upsert_vector(c, bad)
        assert str(e.value) == "embedding " + tail
        for call in (lambda: db.vector_search(bad, 2), lambda: db.vector_search(bad, 2, label="Doc"),
                     lambda: db.retrieve_hybrid(vector=bad)):
            with pytest.raises(ValueError) as e:
                call()
            assert str(e.value) == "query vector " + tail
        for text in ("MATCH (n:Doc) RETURN n ORDER BY vector_dist(n, $q) LIMIT 2",
                     "CALL quilfen.retrieve.vector($q)"):
            with pytest.raises(RuntimeError) as e:
                db.query(text, json.dumps({"q": bad}))
            assert tail in str(e.value)
    q = [-2e18] * 4
    hits = search(db, q, 2)
    want = {a: exact(metric, [f32(2e18)] * 4, [f32(-2e18)] * 4),
            b: exact(metric, [0.0, 1.0, 0.0, 0.0], [f32(-2e18)] * 4)}
    assert sorted(h["node"] for h in hits) == sorted(want)
    for h in hits:
        assert h["distance"] == pytest.approx(want[h["node"]], rel=1e-6)
    got = rows(db, "MATCH (n:Doc) WHERE n.i = 0 RETURN vector_dist(n, $q) AS d", {"q": q})
    assert got[0][0] == pytest.approx(want[a], rel=1e-6)
    del db
    gc.collect()
    assert raw_get(db_path, b"vectors", be64(c)) is None


def test_reindex_refuses_a_stored_vector_the_new_metric_cannot_measure(db_path):
    db = quilfen.Quilfen(db_path)
    a, b = nodes(db, 2)
    db.upsert_vector(a, [1e19] * 8)  # fine under cosine
    db.upsert_vector(b, [1.0] * 8)
    with pytest.raises(ValueError) as e:
        db.configure_vector_index("l2", reindex=True)
    assert str(e.value) == (f"embedding of node {a} must be short enough for l2 distances to "
                            "stay finite: component 0 takes its length past 4.6e18")
    assert search(db, [1.0] * 8, 2)[0]["distance"] == pytest.approx(0.0, abs=1e-6)  # still cosine
    del db


def test_churned_index_still_reaches_every_stored_vector(mem_db_path):
    """Upserts and removals over an index too large for the exact path: a
    removed or replaced vector's slot is never rewired for another, so every
    stored vector stays reachable and is its own nearest node."""
    rng = random.Random(12)
    db = quilfen.Quilfen(mem_db_path)
    ids = nodes(db, 600)
    stored = {}
    for step in range(15000):
        node = ids[step] if step < len(ids) else rng.choice(ids)
        if step >= len(ids) and rng.random() < 0.3:
            db.remove_vector(node)
            stored.pop(node, None)
        else:
            stored[node] = [rng.uniform(-1, 1) for _ in range(4)]
            db.upsert_vector(node, stored[node])
    missed = [node for node, v in stored.items() if search(db, v, 1)[0]["node"] != node]
    assert missed == []
    del db


# ------------------------------------------------------------ threads of a build

BUILD_THREADS_CHILD = r"""
import json, os, sys, threading, time
import quilfen

def settled_threads():
    # The threads of this process once none has started or ended for 50 ms:
    # a thread the previous call let go may still be ending, and counting it
    # as running before the next call would take one from that call's count.
    last, since = -1, time.monotonic()
    while True:
        n = len(os.listdir("/proc/self/task"))
        if n != last:
            last, since = n, time.monotonic()
        elif time.monotonic() - since > 0.05:
            return n
        time.sleep(0.001)

def most_threads_during(call):
    # The most threads this process ran at once during the call, beyond
    # those it ran before (the caller and this sampler).
    before = settled_threads() + 1
    most, done = [0], threading.Event()
    def sample():
        while not done.is_set():
            most[0] = max(most[0], len(os.listdir("/proc/self/task")))
            time.sleep(0.0002)
    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        call()
    finally:
        done.set()
        sampler.join()
    return most[0] - before

db = quilfen.Quilfen(sys.argv[1])
db.set_thread_count(int(sys.argv[2]))
q = [0.5] * 8
out = {"search": most_threads_during(lambda: db.vector_search(q, 3)),
       "reindex": most_threads_during(lambda: db.configure_vector_index("l2", reindex=True))}
# A cached index over one embedding, then an import of all of them: the
# next search catches the index up.
other = quilfen.Quilfen(sys.argv[4])
other.set_thread_count(int(sys.argv[2]))
other.upsert_vector(other.add_node("V", "{}"), q)
other.vector_search(q, 1)
other.query(f"IMPORT DATABASE '{sys.argv[3]}'")
out["catch-up"] = most_threads_during(lambda: other.vector_search(q, 3))
print(json.dumps(out))
"""


def test_a_build_uses_the_thread_count_it_is_given(mem_db_path, tmp_path):
    """The index built by the first search of a process, by a reindex, and
    a cached index catching up with 16,384 imported embeddings, add their
    vectors on as many threads as set_thread_count allows (enough vectors
    for five build threads), counted in /proc by a child process."""
    import subprocess
    import sys

    db = quilfen.Quilfen(mem_db_path)
    rng = random.Random(76)
    ids = db.add_nodes([("V", "{}")] * 16384)
    for node in ids:
        db.upsert_vector(node, [rng.uniform(-1, 1) for _ in range(8)])
    exported = tmp_path / "export"
    db.query(f"EXPORT DATABASE '{exported}'")
    del db
    gc.collect()
    for threads in (1, 2, 4):
        done = subprocess.run([sys.executable, "-c", BUILD_THREADS_CHILD, mem_db_path,
                               str(threads), str(exported), str(tmp_path / f"other{threads}")],
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        extra = json.loads(done.stdout)
        assert extra == {"search": threads - 1, "reindex": threads - 1,
                         "catch-up": threads - 1}, (threads, extra)
