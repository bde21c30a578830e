"""Filtered vector search takes one of two paths: the HNSW index, or an exact
ranking of the nodes the filter admits when the stored counts say they are
few. Every entry that filters (the Python method, the top-k rewrite of
ORDER BY vector_dist(...) LIMIT k, the retrieval procedures) must give the
true k nearest admitted nodes on either path, with its own equality for
property values. The vectors have three dimensions, where the index's
search is exact, so both paths must agree with a brute force here."""
import json
import math
import os
import random
import shutil
import tempfile

import pytest

import quilfen

N = 2400
# label -> how many nodes carry it (every node also has label All)
LABELS = {"Rare": 6, "Few": 60, "Half": 1200}


def cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(y * y for y in b))
    return 1.0 if na == 0 or nb == 0 else max(0.0, 1 - dot / (na * nb))


@pytest.fixture(scope="module")
def graph():
    home = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    db = quilfen.Quilfen(os.path.join(home, "db"))
    rng = random.Random(63)
    specs, props = [], []
    for i in range(N):
        labels = ["All"] + [name for name, n in LABELS.items() if i % (N // n) == 0]
        # year: one node in 40 holds 2020, half of those as the float 2020.0
        year = 2020 if i % 40 == 0 else 1900 + i % 97
        p = {"i": i, "year": float(year) if i % 80 == 0 else year}
        specs.append((labels, json.dumps(p)))
        props.append(p)
    ids = [db.add_node(labels, p) for labels, p in specs]
    vectors = {}
    for node in ids:
        vectors[node] = [rng.uniform(-1, 1) for _ in range(3)]
        db.upsert_vector(node, vectors[node])
    info = {node: (set(specs[k][0]), props[k]) for k, node in enumerate(ids)}
    yield db, vectors, info
    del db
    shutil.rmtree(home, ignore_errors=True)


def brute(vectors, info, q, k, label, admit):
    pool = [(cosine(vectors[n], q), n) for n, (labels, p) in info.items()
            if (label is None or label in labels) and admit(p)]
    return [n for _, n in sorted(pool)[:k]]


json_2020 = lambda p: type(p["year"]) is int and p["year"] == 2020  # noqa: E731
query_2020 = lambda p: p["year"] == 2020  # noqa: E731
anything = lambda p: True  # noqa: E731

# (label, properties for the Python method, its admission, Cypher condition,
#  its admission, the path the plan takes with the value as a literal)
CASES = [
    ("Rare", None, anything, None, anything, "exact"),
    ("Few", None, anything, None, anything, "exact"),
    ("Half", None, anything, None, anything, "index"),
    (None, None, anything, None, anything, "index"),
    ("All", {"year": 2020}, json_2020, "n.year = 2020", query_2020, "exact"),
    ("Half", {"year": 2020}, json_2020, "n.year = 2020.0", query_2020, "exact"),
    ("Half", {"year": 1950}, lambda p: p["year"] == 1950, "n.year = 1950",
     lambda p: p["year"] == 1950, "exact"),
    ("Few", {"year": None}, lambda p: False, "n.year = null", lambda p: False, "exact"),
]


@pytest.mark.parametrize("label,props,admit,cond,cond_admit,planned", CASES)
@pytest.mark.parametrize("k", [1, 10, 80])
def test_every_entry_gives_the_true_nearest_on_either_path(graph, label, props, admit, cond,
                                                           cond_admit, planned, k):
    db, vectors, info = graph
    rng = random.Random(k)
    for _ in range(3):
        q = [rng.uniform(-1, 1) for _ in range(3)]
        want = brute(vectors, info, q, k, label, admit)
        kw = {"label": label} if label else {}
        if props is not None:
            kw["properties"] = json.dumps(props)
        hits = json.loads(db.vector_search(q, k, **kw))
        assert [h["node"] for h in hits] == want, (label, props, k)

        # The rewrite: planned with the value as a literal, and with it as a
        # parameter (then only the label bounds the estimate).
        scan = f"MATCH (n:{label})" if label else "MATCH (n)"
        where = f" WHERE {cond}" if cond else ""
        text = f"{scan}{where} RETURN id(n) ORDER BY vector_dist(n, $q) LIMIT {k}"
        plan = db.explain(text)
        assert f"path={planned}" in plan, plan
        want = brute(vectors, info, q, k, label, cond_admit)
        got = json.loads(db.query(text, json.dumps({"q": q})))["records"]
        assert [r["values"][0] for r in got] == want, (text, k)
        if cond and "null" not in cond:
            key, value = cond.split(" = ")
            param = text.replace(f"{key} = {value}", f"{key} = $p")
            by_label = "exact" if label in ("Rare", "Few") else "index"
            assert f"path={by_label}" in db.explain(param)
            got = json.loads(db.query(param, json.dumps({"q": q, "p": json.loads(value)})))
            assert [r["values"][0] for r in got["records"]] == want, (param, k)

        if props is None:
            config = {"vectorK": k, "textK": 0, "hops": 0}
            if label:
                config["vectorLabel"] = label
            rows = json.loads(db.query("CALL quilfen.retrieve.hybrid($q, null, $c)",
                                       json.dumps({"q": q, "c": config})))["records"]
            assert {r["values"][0] for r in rows} == set(brute(vectors, info, q, k, label,
                                                               anything))


@pytest.mark.parametrize("quantization", ["float16", "int8"])
def test_quantized_indexes_rank_the_exact_path_on_stored_floats(quantization):
    home = tempfile.mkdtemp()
    try:
        db = quilfen.Quilfen(os.path.join(home, "db"))
        db.configure_vector_index("cosine", quantization)
        rng = random.Random(5)
        ids = db.add_nodes([("Doc", "{}")] * 40)
        vectors = {n: [rng.uniform(-1, 1) for _ in range(16)] for n in ids}
        for n, v in vectors.items():
            db.upsert_vector(n, v)
        q = [rng.uniform(-1, 1) for _ in range(16)]
        hits = json.loads(db.vector_search(q, 40, label="Doc"))
        assert [h["node"] for h in hits] == sorted(ids, key=lambda n: cosine(vectors[n], q))
        for h in hits:  # exact distances of the float32 vectors, not the quantized ones
            assert h["distance"] == pytest.approx(cosine(vectors[h["node"]], q), abs=1e-6)
        del db
    finally:
        shutil.rmtree(home, ignore_errors=True)
