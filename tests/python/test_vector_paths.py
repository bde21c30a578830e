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
import struct
import tempfile

import lmdb
import pytest

import quilfen

N = 2400
# label -> how many nodes carry it (every node also has label All); :Most
# holds nine nodes in ten, too many for the exact road
LABELS = {"Rare": 6, "Few": 60}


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
        labels += ["Most"] if i % 10 != 5 else []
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
    ("Most", None, anything, None, anything, "index"),
    (None, None, anything, None, anything, "index"),
    ("All", {"year": 2020}, json_2020, "n.year = 2020", query_2020, "exact"),
    ("Most", {"year": 2020}, json_2020, "n.year = 2020.0", query_2020, "exact"),
    ("Most", {"year": 1950}, lambda p: p["year"] == 1950, "n.year = 1950",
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


# ---- answers short of k --------------------------------------------------

def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def exact_distance(metric, a, b):
    dot = sum(x * y for x, y in zip(a, b))
    if metric == "dot":
        return 1 - dot
    if metric == "l2":
        return sum((x - y) ** 2 for x, y in zip(a, b))
    return cosine(a, b)


def numpy_nearest(np, data, ids, admit, q, metric, k):
    """The k admitted ids nearest q by numpy in doubles (ties by id), and
    their distances."""
    sub, sub_ids = data[admit].astype(np.float64), ids[admit]
    if metric == "l2":
        dist = ((sub - q) ** 2).sum(axis=1)
    elif metric == "dot":
        dist = 1 - sub @ q
    else:
        dist = 1 - sub @ q / (np.linalg.norm(sub, axis=1) * np.linalg.norm(q))
    order = np.lexsort((sub_ids, dist))[:k]
    return [int(sub_ids[j]) for j in order], [float(dist[j]) for j in order]


def mem_db():
    home = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    return home, quilfen.Quilfen(os.path.join(home, "db"))


def entries(db, q, k, g, label=None):
    """The node ids of every entry that filters by property or label: the
    Python method, the rewrite (the value as a literal and as a parameter,
    which plans path=index) and, for a label, hybrid retrieval and its
    procedure."""
    kw = {"label": label} if label else {"properties": json.dumps({"g": g})}
    out = {"vector_search": [h["node"] for h in json.loads(db.vector_search(q, k, **kw))]}
    scan = f"MATCH (n:{label})" if label else "MATCH (n)"
    where = "" if label else " WHERE n.g = {}"
    text = scan + where + f" RETURN id(n) ORDER BY vector_dist(n, $q) LIMIT {k}"
    for name, query, params in (("literal", text.format(g), {"q": q}),
                                ("parameter", text.format("$g"), {"q": q, "g": g})):
        got = json.loads(db.query(query, json.dumps(params)))["records"]
        out[name] = [r["values"][0] for r in got]
    if label:
        seeds = json.loads(db.retrieve_hybrid(vector=q, vector_k=k, vector_label=label, hops=0))
        out["retrieve_hybrid"] = sorted(seeds["nodes"])
        got = json.loads(db.query("CALL quilfen.retrieve.hybrid($q, null, $c)", json.dumps(
            {"q": q, "c": {"vectorK": k, "textK": 0, "hops": 0, "vectorLabel": label}})))
        out["procedure"] = sorted(r["values"][0] for r in got["records"])
    return out


def test_a_property_filter_without_a_label_returns_every_admitted_node():
    """1,200 nodes :A {g}, 40 with g = 1, 4-d Gaussian vectors under dot: a
    k of 45 returns the 40, in exact order, from the method and from the
    rewrite planned either way; the literal plans the exact path, found
    from the property index without a label."""
    home, db = mem_db()
    try:
        db.configure_vector_index("dot", "float32")
        rng = random.Random(68)
        ids = db.add_nodes([("A", json.dumps({"g": 1 if i % 30 == 0 else 0}))
                            for i in range(1200)])
        vectors = {n: [f32(rng.gauss(0, 1)) for _ in range(4)] for n in ids}
        for n, v in vectors.items():
            db.upsert_vector(n, v)
        admitted = [n for i, n in enumerate(ids) if i % 30 == 0]
        for _ in range(20):
            q = [f32(rng.gauss(0, 1)) for _ in range(4)]
            want = sorted(admitted, key=lambda n: (f32(exact_distance("dot", vectors[n], q)), n))
            for entry, got in entries(db, q, 45, 1).items():
                assert got == want, entry
        text = "MATCH (n) WHERE n.g = {} RETURN id(n) ORDER BY vector_dist(n, $q) LIMIT 45"
        assert "path=exact" in db.explain(text.format(1))
        assert "path=index" in db.explain(text.format("$g"))
        del db
    finally:
        shutil.rmtree(home, ignore_errors=True)


@pytest.mark.parametrize("metric", ["cosine", "l2", "dot"])
@pytest.mark.parametrize("quantization", ["float32", "float16", "int8"])
def test_random_filters_return_every_admitted_node(metric, quantization):
    """Random graphs of 4-d vectors where a filter admits from 1 to 60 nodes,
    by property (every node labelled, or some without a label, which keeps
    the index path) or by a label most of whose nodes have no vector (the
    index path by the counts): a k that covers the admitted nodes returns
    them all, on every entry; a smaller k finds the true nearest on the
    exact path and most of them on the index path."""
    rng = random.Random(f"{metric}/{quantization}")
    found = wanted = 0
    for trial in range(4):
        home, db = mem_db()
        try:
            db.configure_vector_index(metric, quantization)
            n = rng.choice([600, 1200])
            share = rng.choice([1, 3, 10, 20, 60])
            unlabelled = trial % 2 == 1
            specs = []
            for i in range(n):
                g = 1 if i % (n // share) == 0 else 0
                labels = ["A", "B"] if g else [] if unlabelled and i % 2 else ["A"]
                specs.append((labels, json.dumps({"g": g})))
            ids = db.add_nodes(specs)
            # :B also holds nodes without vectors: its count says "many".
            db.add_nodes([(["A", "B"], "{}")] * n)
            vectors = {node: [f32(rng.gauss(0, 1)) for _ in range(4)] for node in ids}
            for node, v in vectors.items():
                db.upsert_vector(node, v)
            admitted = [node for node, (_, p) in zip(ids, specs) if json.loads(p)["g"] == 1]
            for _ in range(6):
                q = [f32(rng.gauss(0, 1)) for _ in range(4)]
                order = sorted(admitted, key=lambda m: (f32(exact_distance(metric, vectors[m], q)), m))
                for label in (None, "B"):
                    for entry, got in entries(db, q, len(admitted) + 3, 1, label).items():
                        assert sorted(got) == sorted(admitted), (trial, label, entry)
                        if entry in ("vector_search", "literal", "parameter"):
                            assert got == order, (trial, label, entry)
                    k = max(1, len(admitted) // 2)
                    got = [h["node"] for h in json.loads(db.vector_search(q, k, **(
                        {"label": label} if label else {"properties": '{"g": 1}'})))]
                    if label is None and not unlabelled:  # the exact path
                        assert got == order[:k], trial
                    found += len(set(got) & set(order[:k]))
                    wanted += k
            del db
        finally:
            shutil.rmtree(home, ignore_errors=True)
    # The index path is approximate, least so under dot (0.95 to 1.0 here).
    assert found / wanted >= 0.9


def test_string_and_boolean_filters_read_only_the_matching_nodes():
    """A string or boolean value's index key is shared by equal values only,
    so the nodes the property index lists for it are ranked without reading
    their records: values that merely look alike (another case, a list, the
    number 1 for true, another key), a node deleted or changed after its
    vector was stored, and a node of several labels (listed once) must
    still come out right."""
    home, db = mem_db()
    try:
        rng = random.Random(9)
        values = ["p", "P", ["p"], "p ", True, 1, False, None]
        specs = []
        for i in range(1500):
            v = values[i % len(values)] if i % 3 == 0 else "x"
            p = {"t": v} if v is not None else {"u": "p"}
            specs.append((["A", "B"] if i % 7 == 0 else ["A"], p))
        ids = db.add_nodes([(labels, json.dumps(p)) for labels, p in specs])
        vectors = {n: [f32(rng.gauss(0, 1)) for _ in range(4)] for n in ids}
        for n, v in vectors.items():
            db.upsert_vector(n, v)
        props = dict(zip(ids, (p for _, p in specs)))
        matching = {"p": [n for n in ids if props[n].get("t") == "p"],
                    True: [n for n in ids if props[n].get("t") is True]}
        db.delete_node(matching["p"][0])
        db.update_node(matching["p"][1], json.dumps({"t": "q"}))
        db.update_node(matching[True][0], json.dumps({"t": 1}))
        for value in matching:
            matching[value] = matching[value][2 if value == "p" else 1:]
        for _ in range(5):
            q = [f32(rng.gauss(0, 1)) for _ in range(4)]
            for value, admitted in matching.items():
                want = sorted(admitted, key=lambda n: (f32(cosine(vectors[n], q)), n))
                filt = json.dumps({"t": value})
                assert [h["node"] for h in json.loads(db.vector_search(q, 10, None, filt))] == \
                    want[:10], value
                got = [h["node"] for h in json.loads(db.vector_search(q, 500, "A", filt))]
                assert got == want, value
        del db
    finally:
        shutil.rmtree(home, ignore_errors=True)


def test_a_property_filter_without_a_label_is_exact_whatever_the_labels():
    """On a graph split between two labels a selective property filter
    without a label plans the exact path; a node without a label (which the
    property index does not list) sends it back to the index path until no
    such node is left. Each write that gives or takes a node's last label
    is followed, and every answer holds every admitted node, the unlabelled
    one included, in exact order. A database without the stored count
    (written before it was kept) stays on the index path."""
    home, db = mem_db()
    try:
        rng = random.Random(75)
        ids = db.add_nodes([(["A" if i % 2 else "B"], json.dumps({"g": 1 if i % 40 == 0 else 0}))
                            for i in range(1200)])
        vectors = {}

        def vector(n):
            vectors[n] = [f32(rng.gauss(0, 1)) for _ in range(4)]
            db.upsert_vector(n, vectors[n])

        for n in ids:
            vector(n)
        admitted = {n for i, n in enumerate(ids) if i % 40 == 0}
        bare = db.add_node([], json.dumps({"g": 1}))
        vector(bare)
        made = json.loads(db.query("CREATE (n:C {g: 0}) RETURN id(n)"))["records"][0]["values"][0]
        vector(made)
        steps = [  # (the write, nodes admitted after it, the planned path)
            (lambda: None, admitted | {bare}, "index"),
            (lambda: db.add_label(bare, "A"), admitted | {bare}, "exact"),
            (lambda: db.remove_label(bare, "A"), admitted | {bare}, "index"),
            (lambda: db.delete_node(bare), admitted, "exact"),
            (lambda: db.query(f"MATCH (n) WHERE id(n) = {made} REMOVE n:C"), admitted, "index"),
            (lambda: db.query(f"MATCH (n) WHERE id(n) = {made} SET n:A"), admitted, "exact"),
            (lambda: db.add_nodes([([], json.dumps({"g": 0}))] * 3), admitted, "index"),
            (lambda: db.query("MATCH (n) WHERE size(labels(n)) = 0 DELETE n"), admitted, "exact"),
        ]
        text = "MATCH (n) WHERE n.g = 1 RETURN id(n) ORDER BY vector_dist(n, $q) LIMIT {}"
        for step, (write, want, path) in enumerate(steps):
            write()
            assert f"path={path}" in db.explain(text.format(len(want))), step
            q = [f32(rng.gauss(0, 1)) for _ in range(4)]
            order = sorted(want, key=lambda n: (f32(cosine(vectors[n], q)), n))
            got = json.loads(db.query(text.format(len(want)), json.dumps({"q": q})))["records"]
            assert [r["values"][0] for r in got] == order, step
            hits = json.loads(db.vector_search(q, len(want), properties='{"g": 1}'))
            assert sorted(h["node"] for h in hits) == sorted(order), step
        bare = db.add_node([], json.dumps({"g": 1}))
        vector(bare)
        del db
        # A database written before the count of labelled nodes was kept
        # holds none: it counts too few from then on, and keeps the index
        # path even once every node has a label.
        env = lmdb.open(os.path.join(home, "db"), max_dbs=16, subdir=True)
        with env.begin(write=True) as txn:
            assert txn.delete(b"stats:labelled", db=env.open_db(b"meta", txn=txn))
        env.close()
        db = quilfen.Quilfen(os.path.join(home, "db"))
        db.add_label(bare, "B")
        assert "path=index" in db.explain(text.format(len(admitted) + 1))
        hits = json.loads(db.vector_search(vectors[bare], len(admitted) + 1,
                                           properties='{"g": 1}'))
        assert sorted(h["node"] for h in hits) == sorted(admitted | {bare})
        del db
    finally:
        shutil.rmtree(home, ignore_errors=True)


# ---- one distance per node -----------------------------------------------

@pytest.mark.parametrize("metric, quantization", [
    ("cosine", "float32"), ("l2", "float32"), ("dot", "float32"), ("cosine", "int8"),
])
def test_a_node_has_one_distance_whichever_path_measured_it(metric, quantization):
    """2,000 nodes :A with 37-d Gaussian vectors, one in 20 also :Few. The
    distance of a node is the same to the last bit from the unfiltered
    index search, the filtered index search (:A), the exact path (:Few)
    and vector_dist(), for every node two of them return."""
    home, db = mem_db()
    try:
        db.configure_vector_index(metric, quantization)
        rng = random.Random(81)
        ids = db.add_nodes([(["A", "Few"] if i % 20 == 0 else ["A"], "{}") for i in range(2000)])
        for n in ids:
            db.upsert_vector(n, [rng.gauss(0, 1) for _ in range(37)])
        for _ in range(8):
            q = [rng.gauss(0, 1) for _ in range(37)]
            seen = {}
            for kw, k in (({}, 400), ({"label": "A"}, 100), ({"label": "Few"}, 100)):
                for h in json.loads(db.vector_search(q, k, **kw)):
                    seen.setdefault(h["node"], set()).add(h["distance"])
            got = json.loads(db.query("UNWIND $ids AS i MATCH (n) WHERE id(n) = i "
                                      "RETURN i, vector_dist(n, $q)",
                                      json.dumps({"ids": list(seen), "q": q})))["records"]
            for node, dist in (r["values"] for r in got):
                seen[node].add(dist)
            assert all(len(d) == 1 for d in seen.values()), {
                n: sorted(d) for n, d in seen.items() if len(d) > 1}
        # The label :Few is ranked by the exact path, :A by the index.
        top = "MATCH (n:{}) RETURN id(n) ORDER BY vector_dist(n, $q) LIMIT 100"
        assert "path=exact" in db.explain(top.format("Few"))
        assert "path=index" in db.explain(top.format("A"))
        del db
    finally:
        shutil.rmtree(home, ignore_errors=True)


# ---- the two roads against numpy -----------------------------------------

@pytest.mark.parametrize("metric", ["cosine", "l2", "dot"])
@pytest.mark.parametrize("quantization", ["float32", "float16", "int8"])
def test_both_roads_match_numpy_and_every_entry_takes_the_same(metric, quantization):
    """3,000 nodes :A of 8-d vectors; :Few holds one in ten, :Most nine in
    ten, and g = 1 marks another one in ten (an integer, which the exact road
    tests again on the node). The cost of each road picks exact for the tenths
    and the index for :Most and for no filter; the exact road's answer is
    numpy's brute force over the admitted rows to the node and to the last
    distance bit's order, the index road finds nearly all of it, and the
    Python method, the rewrite and hybrid retrieval, each taking the road
    EXPLAIN shows, give one answer."""
    np = pytest.importorskip("numpy")
    home, db = mem_db()
    try:
        db.configure_vector_index(metric, quantization)
        rng = np.random.default_rng(abs(hash((metric, quantization))) % 2**32)
        n, k = 3000, 5
        specs = [(["A"] + (["Few"] if i % 10 == 0 else []) + (["Most"] if i % 10 else []),
                  json.dumps({"g": int(i % 10 == 3)})) for i in range(n)]
        ids = db.add_nodes(specs)
        data = rng.standard_normal((n, 8)).astype(np.float32)
        if quantization == "int8":
            data /= np.linalg.norm(data, axis=1, keepdims=True)  # int8 keeps [-1, 1]
        for node, v in zip(ids, data):
            db.upsert_vector(node, v.tolist())
        ids = np.array(ids)
        rows = {"Few": np.arange(n) % 10 == 0, "Most": np.arange(n) % 10 != 0,
                "g": np.arange(n) % 10 == 3, None: np.ones(n, dtype=bool)}
        roads = {"Few": "exact", "g": "exact", "Most": "index", None: "index"}
        found = wanted = 0
        for _ in range(6):
            q = rng.standard_normal(8).astype(np.float32)
            for name, admit in rows.items():
                truth, truth_distances = numpy_nearest(np, data, ids, admit, q, metric, k)
                label = name if name in ("Few", "Most") else None
                kw = {"label": label} if label else {}
                if name == "g":
                    kw["properties"] = json.dumps({"g": 1})
                hits = json.loads(db.vector_search(q.tolist(), k, **kw))
                got = [h["node"] for h in hits]
                text = (f"MATCH (n{':' + label if label else ''})" +
                        (" WHERE n.g = 1" if name == "g" else "") +
                        f" RETURN id(n) ORDER BY vector_dist(n, $q) LIMIT {k}")
                assert f"path={roads[name]}" in db.explain(text), (name, db.explain(text))
                rewritten = json.loads(db.query(text, json.dumps({"q": q.tolist()})))["records"]
                assert [r["values"][0] for r in rewritten] == got, name
                if name != "g":
                    seeds = json.loads(db.retrieve_hybrid(vector=q.tolist(), vector_k=k, hops=0,
                                                          **({"vector_label": label} if label
                                                             else {})))
                    assert sorted(seeds["nodes"]) == sorted(got), name
                if roads[name] == "exact":
                    assert got == truth, name
                    assert [h["distance"] for h in hits] == pytest.approx(
                        truth_distances, rel=1e-5, abs=1e-6)
                found += len(set(got) & set(truth))
                wanted += k
        assert found / wanted >= 0.95
        del db
    finally:
        shutil.rmtree(home, ignore_errors=True)


# ---- the exact road after writes -----------------------------------------

WRITER_CHILD = r"""
import json, sys
import quilfen
db = quilfen.Quilfen(sys.argv[1])
for op, node, v in json.loads(sys.argv[2]):
    if op == "upsert":
        db.upsert_vector(node, v)
    elif op == "remove":
        db.remove_vector(node)
    else:
        db.delete_node(node)
"""


@pytest.mark.parametrize("metric", ["cosine", "l2", "dot"])
def test_the_exact_road_follows_every_write_of_embeddings(metric):
    """2,000 nodes :A, one in eight also :Few with g = 1 (the exact road,
    which ranks a packed copy of the stored embeddings and keeps it between
    searches). Each round of writes, made in this process or in another one,
    moves the query's nearest admitted node far away, removes the second's
    embedding, deletes the third node and gives a node without an embedding
    the query's direction; a last run of writes changes more embeddings than
    are patched one by one. After each round the method, the rewrite and the
    property filter answer as the brute force over what is stored then."""
    import subprocess
    import sys

    home, db = mem_db()
    path = os.path.join(home, "db")
    try:
        db.configure_vector_index(metric, "float32")
        rng = random.Random(metric)
        ids = db.add_nodes([(["A", "Few"] if i % 8 == 0 else ["A"],
                             json.dumps({"g": int(i % 8 == 0)})) for i in range(2000)])
        few = [n for i, n in enumerate(ids) if i % 8 == 0]
        bare = few[-12:]  # admitted nodes without an embedding, for now
        vectors = {}

        def vec():
            return [f32(rng.gauss(0, 1)) for _ in range(8)]

        for n in ids:
            if n not in bare:
                vectors[n] = vec()
                db.upsert_vector(n, vectors[n])
        text = "MATCH (n:Few) RETURN id(n) ORDER BY vector_dist(n, $q) LIMIT 10"
        assert "path=exact" in db.explain(text)

        def nearest(q):
            return sorted(vectors.keys() & set(few),
                          key=lambda n: (f32(exact_distance(metric, vectors[n], q)), n))[:10]

        def check(step, q):
            for query in (q, vec()):
                want = nearest(query)
                for kw in ({"label": "Few"}, {"properties": '{"g": 1}'}):
                    hits = json.loads(db.vector_search(query, 10, **kw))
                    assert [h["node"] for h in hits] == want, (step, kw)
                got = json.loads(db.query(text, json.dumps({"q": query})))["records"]
                assert [r["values"][0] for r in got] == want, step

        def round_of_writes(q):
            """The writes of one round, applied to `vectors` as they will be
            to the store."""
            top = nearest(q)
            scale = 1 if metric == "l2" else 3  # the nearest under dot too
            steps = [("upsert", top[0], [-3 * x for x in q]),
                     ("remove", top[1], None),
                     ("delete", top[2], None),
                     ("upsert", bare.pop(), [f32(scale * x) for x in q])]
            for op, node, v in steps:
                if op == "upsert":
                    vectors[node] = v
                else:
                    vectors.pop(node)
                if op == "delete":
                    few.remove(node)
            return steps

        def in_this_process(steps):
            for op, node, v in steps:
                {"upsert": lambda: db.upsert_vector(node, v),
                 "remove": lambda: db.remove_vector(node),
                 "delete": lambda: db.delete_node(node)}[op]()

        def in_another_process(steps):
            done = subprocess.run([sys.executable, "-c", WRITER_CHILD, path, json.dumps(steps)],
                                  capture_output=True, text=True, timeout=120)
            assert done.returncode == 0, done.stderr

        check("before", vec())
        for step, write in enumerate([in_this_process, in_another_process, in_this_process,
                                      in_another_process]):
            q = vec()
            write(round_of_writes(q))
            check(step, q)
        # More changes than a search patches: the copy is read again.
        for n in list(vectors)[:400]:
            vectors[n] = vec()
            db.upsert_vector(n, vectors[n])
        check("many", vec())
        del db
    finally:
        shutil.rmtree(home, ignore_errors=True)


# ---- the index road's filter after writes ----------------------------------

FILTER_WRITER_CHILD = r"""
import json, sys
import quilfen
db = quilfen.Quilfen(sys.argv[1])
for text, node in json.loads(sys.argv[2]):
    db.query(text, json.dumps({"id": node}))
"""

ADMIT = "MATCH (n) WHERE id(n) = $id SET n:Most, n.g = 1"
DEMOTE = "MATCH (n) WHERE id(n) = $id REMOVE n:Most SET n.g = 0"
DELETE = "MATCH (n) WHERE id(n) = $id DETACH DELETE n"


def test_the_index_road_filter_follows_every_write_of_labels_and_properties():
    """2,000 nodes of 3-d vectors, nine in ten :Most with g = 1 (one in ten of
    those the float 1.0, which the query language's equality admits and
    JSON's does not): the filters take the index road, whose walk tests a
    node in memory once searches of one state have tested enough of them in
    storage. Each round searches many times (so the walk's sets of admitted
    nodes are made for that state), then, in this process or in another
    one, admits a node lying in the query's direction, takes the nearest
    admitted node out of the filter and deletes the next; every search after
    it, the method with the label, the property or both and the rewrite of
    the last (the same filter but for the equality), ranks the nodes its
    filter admits then: the new node first, the two others nowhere, and the
    rest as the brute force."""
    import subprocess
    import sys

    home, db = mem_db()
    path = os.path.join(home, "db")
    try:
        rng = random.Random(7)
        n = 2000
        ids = db.add_nodes([(["A", "Most"] if i % 10 else ["A"],
                             json.dumps({"g": (1.0 if i % 10 == 5 else 1) if i % 10 else 0}))
                            for i in range(n)])
        vectors = {node: [rng.uniform(-1, 1) for _ in range(3)] for node in ids}
        for node, v in vectors.items():
            db.upsert_vector(node, v)
        most = {node for i, node in enumerate(ids) if i % 10}
        floats = {node for i, node in enumerate(ids) if i % 10 == 5}
        text = "MATCH (n:Most) WHERE n.g = 1 RETURN id(n) ORDER BY vector_dist(n, $q) LIMIT 10"
        assert "path=index" in db.explain(text)

        def nearest(admitted, q):
            return sorted(admitted, key=lambda x: (cosine(vectors[x], q), x))[:10]

        def answers(q):
            """(answer, the nodes its filter admits) of each entry."""
            out = [([h["node"] for h in json.loads(db.vector_search(q, 10, **kw))], admitted)
                   for kw, admitted in (({"label": "Most"}, most),
                                        ({"properties": '{"g": 1}'}, most - floats),
                                        ({"label": "Most", "properties": '{"g": 1}'},
                                         most - floats))]
            got = json.loads(db.query(text, json.dumps({"q": q})))["records"]
            return out + [([r["values"][0] for r in got], most)]

        def searches(first=None):
            """Many searches of one state; each ranks as the brute force (the
            3-d index walk finds the true nearest but for a rare miss)."""
            found = 0
            for i in range(40):
                q = first if first is not None and i % 4 == 0 else \
                    [rng.uniform(-1, 1) for _ in range(3)]
                for got, admitted in answers(q):
                    assert not set(got) - admitted
                    found += len(set(got) & set(nearest(admitted, q)))
            assert found >= 0.97 * 40 * 4 * 10

        searches()
        for step, other in enumerate([False, True, False, True]):
            q = [rng.uniform(-1, 1) for _ in range(3)]
            top = nearest(most - floats, q)
            newcomer = next(x for x in ids if x not in most and x in vectors)
            vectors[newcomer] = [2 * x for x in q]
            db.upsert_vector(newcomer, vectors[newcomer])
            writes = [(ADMIT, newcomer), (DEMOTE, top[0]), (DELETE, top[1])]
            if other:
                done = subprocess.run([sys.executable, "-c", FILTER_WRITER_CHILD, path,
                                       json.dumps(writes)], capture_output=True, text=True,
                                      timeout=120)
                assert done.returncode == 0, done.stderr
            else:
                for w, node in writes:
                    db.query(w, json.dumps({"id": node}))
            most |= {newcomer}
            most -= {top[0], top[1]}
            vectors.pop(top[1])
            for got, _ in answers(q):
                assert got[0] == newcomer and top[0] not in got and top[1] not in got, (step, got)
            searches(first=q)
        del db
    finally:
        shutil.rmtree(home, ignore_errors=True)


# ---- the index road's check against a sample of the admitted nodes ---------

def test_the_index_road_finds_clusters_its_walk_does_not_enter():
    """20,000 16-d vectors in 100 tight clusters, stored cluster after
    cluster and indexed on one thread: the graph links some clusters so
    poorly that a walk filtered to :F (one node in three, the index road)
    finds few or none of their nodes for a query inside them. The true 10
    nearest of every query lie in its own cluster; the walk's answer is
    checked against a sample of the admitted nodes and a miss is searched
    again, so every answer lies there too."""
    np = pytest.importorskip("numpy")
    home, db = mem_db()
    try:
        db.set_thread_count(1)
        rng = np.random.default_rng(7)
        clusters, per, dim, k = 100, 200, 16, 10
        centres = rng.standard_normal((clusters, dim)).astype(np.float32)
        data = np.repeat(centres, per, axis=0)
        data = (data + 0.1 * rng.standard_normal(data.shape)).astype(np.float32)
        n = len(data)
        ids = db.add_nodes([(["A"] + (["F"] if i % 3 == 0 else []) +
                             (["G"] if i % 10 == 1 else []), "{}") for i in range(n)])
        assert ids == list(range(n))
        for node, v in zip(ids, data):
            db.upsert_vector(node, v.tolist())
        text = "MATCH (n:{}) RETURN id(n) ORDER BY vector_dist(n, $q) LIMIT 10"
        assert "path=index" in db.explain(text.format("F"))
        assert "path=exact" in db.explain(text.format("G"))
        # An exact ranking of :G reads the packed copy the check measures.
        db.vector_search(centres[0].tolist(), k, label="G")
        admitted = np.flatnonzero(np.arange(n) % 3 == 0)
        unit = data[admitted] / np.linalg.norm(data[admitted], axis=1, keepdims=True)
        queries = centres + 0.1 * rng.standard_normal(centres.shape).astype(np.float32)
        for _ in range(2):  # the second pass walks with the admitted set built
            strays = {}
            for c, q in enumerate(queries):
                truth = admitted[np.argsort(-(unit @ (q / np.linalg.norm(q))))[:k]]
                assert all(t // per == c for t in truth)
                got = [h["node"] for h in json.loads(db.vector_search(q.tolist(), k, label="F"))]
                outside = [g for g in got if g // per != c]
                if len(got) != k or outside:
                    strays[c] = outside
        assert not strays
        del db
    finally:
        shutil.rmtree(home, ignore_errors=True)


# ---- the exact road's kept candidate rows ---------------------------------

@pytest.mark.parametrize("metric", ["cosine", "l2", "dot"])
def test_the_exact_road_answers_alike_before_and_after_it_keeps_its_candidates(metric):
    """2,000 nodes :A of 8-d vectors with g = i % 7 and h = i % 3 (integers,
    which the road tests on the node): the filter {g: 3, h: 1} lists the g = 3
    nodes, two in three of which fail h. Repeated searches of one state keep
    the candidates' rows, then keep only those that pass; every answer is
    numpy's over the admitted rows. A deleted node and a changed property
    leave the next state's answers."""
    np = pytest.importorskip("numpy")
    home, db = mem_db()
    try:
        db.configure_vector_index(metric)
        rng = np.random.default_rng(11)
        n, k = 2000, 5
        g, h = np.arange(n) % 7, np.arange(n) % 3
        ids = np.array(db.add_nodes([(["A"], json.dumps({"g": int(g[i]), "h": int(h[i])}))
                                     for i in range(n)]))
        data = rng.standard_normal((n, 8)).astype(np.float32)
        for node, v in zip(ids, data):
            db.upsert_vector(int(node), v.tolist())
        admit = (g == 3) & (h == 1)
        kw = {"properties": json.dumps({"g": 3, "h": 1})}
        text = "MATCH (n) WHERE n.g = 3 AND n.h = 1 RETURN id(n) ORDER BY vector_dist(n, $q) LIMIT 5"
        assert "path=exact" in db.explain(text)

        def truth(q):
            return numpy_nearest(np, data, ids, admit, q, metric, k)[0]

        queries = rng.standard_normal((20, 8)).astype(np.float32)
        for q in queries:
            got = [h["node"] for h in json.loads(db.vector_search(q.tolist(), k, **kw))]
            assert got == truth(q)
        q = queries[0]
        first, second = truth(q)[:2]
        db.query("MATCH (n) WHERE id(n) = $id DETACH DELETE n", json.dumps({"id": first}))
        db.query("MATCH (n) WHERE id(n) = $id SET n.h = 2", json.dumps({"id": second}))
        admit[[first, second]] = False
        for q in queries[:5]:
            got = [h["node"] for h in json.loads(db.vector_search(q.tolist(), k, **kw))]
            assert got == truth(q)
        del db
    finally:
        shutil.rmtree(home, ignore_errors=True)
