"""Hybrid retrieval through `retrieve_hybrid` and through CALL
quilfen.retrieve.hybrid / quilfen.retrieve.vector: the fused scores, the
expansion, the node cap and the result text, against a brute force that
takes the two rankings from `vector_search` and `text_search` and does the
fusion (in 32-bit floats), the capped breadth-first expansion and the edge
selection itself; the worked values; every argument error."""
import json
import random
import struct

import pytest

from graph_oracle import error_of, rows

INF32 = 3.4028234663852886e38


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def retrieve(db, **kw):
    text = db.retrieve_hybrid(**kw)
    pairs = json.loads(text, object_pairs_hook=lambda p: p)
    assert [k for k, _ in pairs] == ["edges", "nodes", "scores", "truncated"]
    out = dict(pairs)
    keys = [k for k, _ in out["scores"]]
    assert keys == sorted(keys) and len(set(keys)) == len(keys)
    out["scores"] = {int(k): v for k, v in out["scores"]}
    assert len(set(out["nodes"])) == len(out["nodes"])
    assert len(set(out["edges"])) == len(out["edges"])
    return out


# ------------------------------------------------------------------ oracle

class Graph:
    """What the oracle knows of a graph: its live relationships."""

    def __init__(self, db, edge_ids):
        self.edges = []  # (id, src, dst)
        for e in edge_ids:
            text = db.get_edge(e)
            if text is not None:
                rec = json.loads(text)
                self.edges.append((e, rec["src"], rec["dst"]))


def expected(db, graph, vector=None, text_query=None, vector_k=10, text_k=10, text_label=None,
             text_property=None, vector_label=None, hops=2, max_distance=None, max_nodes=None,
             fusion_strategy="rrf", rrf_k=60, vector_weight=0.5, text_weight=0.5):
    vranks, tranks = {}, {}
    if vector and vector_k > 0:
        hits = json.loads(db.vector_search(vector, vector_k, vector_label))
        cap = INF32 if max_distance is None else f32(max_distance)
        for i, h in enumerate(hits):
            if h["distance"] <= cap:
                vranks.setdefault(h["node"], i)
    if text_query and text_k > 0:
        hits = json.loads(db.text_search(text_query, text_label, text_property, text_k))
        for i, h in enumerate(hits):
            tranks.setdefault(h["node"], i)
    scores = {}
    for node in set(vranks) | set(tranks):
        s = 0.0
        for ranks, k, w in ((vranks, vector_k, vector_weight), (tranks, text_k, text_weight)):
            if node not in ranks:
                continue
            r = ranks[node]
            if fusion_strategy.lower() == "rrf":
                part = f32(1.0 / (rrf_k + r + 1))
            else:
                kk = max(k, 1)
                part = f32(f32(w) * f32((kk - r) / kk))
            s = f32(s + part)
        scores[node] = s
    seeds = sorted(scores, key=lambda n: (-scores[n], n))
    nodes, truncated = expand(graph, seeds, hops, max_nodes)
    return {"nodes": nodes, "truncated": truncated,
            "scores": {n: s for n, s in scores.items() if n in nodes},
            "edges": sorted(e for e, a, b in graph.edges if a in nodes and b in nodes)}


def expand(graph, seeds, hops, cap):
    """Breadth-first over outgoing relationships; seeds in order count
    towards the cap, a level that overflows it gives its lowest ids."""
    visited, truncated = set(), False
    live = {a for _, a, _ in graph.edges} | {b for _, _, b in graph.edges} | graph.nodes
    for s in seeds:
        if s in visited or s not in live:
            continue
        if cap is not None and len(visited) >= cap:
            truncated = True
            break
        visited.add(s)
    if not visited:
        return [], False
    for _ in range(hops):
        if truncated:
            break
        level = sorted({b for _, a, b in graph.edges if a in visited} - visited)
        if not level:
            break
        if cap is not None:
            if cap <= len(visited):
                truncated = True
                break
            if len(visited) + len(level) > cap:
                visited |= set(level[:cap - len(visited)])
                truncated = True
                break
        visited |= set(level)
    return sorted(visited), truncated


WORDS = ["graph", "vector", "search", "database", "node", "edge", "index", "query"]


@pytest.fixture(scope="module")
def seeded(tmp_path_factory):
    import quilfen
    db = quilfen.Quilfen(str(tmp_path_factory.mktemp("retrieval") / "db"))
    rng = random.Random(38)
    items = []
    for i in range(60):
        label = "Doc" if i % 5 else "Note"
        props = {}
        if i % 7:
            props["t"] = " ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 6)))
        items.append((label, json.dumps(props)))
    ids = db.add_nodes(items)
    for i in ids:
        if i % 6:
            db.upsert_vector(i, [rng.uniform(-1, 1) for _ in range(4)])
    edges = []
    for _ in range(110):
        a = rng.choice(ids)
        b = a if rng.random() < 0.08 else rng.choice(ids)
        edges.append((a, b, "R", "{}"))
    edge_ids = db.add_edges(edges)
    db.create_text_index("Doc", "t")
    db.create_text_index("Note", "t")
    for victim in (ids[13], ids[44]):
        db.delete_node(victim)
    graph = Graph(db, edge_ids)
    graph.nodes = {i for i in ids if db.get_node(i) is not None}
    return db, graph, rng


CASES = [
    dict(vector=[0.3, -0.2, 0.5, 0.1], text_query="graph search"),
    dict(vector=[0.9, 0.1, -0.4, 0.0], text_query="edge", vector_k=5, text_k=8,
         fusion_strategy="weighted", vector_weight=0.7, text_weight=0.3),
    dict(vector=[0.1, 0.1, 0.1, 0.1], text_query="index node", fusion_strategy="WEIGHTED_SUM",
         hops=1),
    dict(text_query="database query", hops=1, rrf_k=0),
    dict(vector=[-0.5, 0.5, 0.5, -0.5], vector_k=20, max_distance=0.6, hops=0),
    dict(vector=[0.2, 0.7, -0.1, 0.3], text_query="vector", vector_label="Doc", text_label="Note",
         text_property="t"),
    dict(vector=[0.3, -0.2, 0.5, 0.1], text_query="graph search", max_nodes=5),
    dict(vector=[0.3, -0.2, 0.5, 0.1], text_query="graph search", vector_k=3, text_k=3,
         max_nodes=15, hops=3),
    dict(vector=[0.6, 0.6, 0.0, 0.1], text_query="search", vector_k=3, text_k=0, max_nodes=2),
    dict(text_query="graph", vector=[], hops=255),
]


@pytest.mark.parametrize("case", CASES, ids=range(len(CASES)))
def test_method_equals_brute_force(seeded, case):
    db, graph, _ = seeded
    got = retrieve(db, **case)
    want = expected(db, graph, **case)
    assert got["nodes"] == want["nodes"]
    assert sorted(got["edges"]) == want["edges"]
    assert got["scores"] == want["scores"]
    assert got["truncated"] == want["truncated"]


def call_config(case):
    """The CALL form of a method case: (vector, text, configuration map)."""
    names = {"vector_k": "vectorK", "text_k": "textK", "text_label": "textLabel",
             "text_property": "textProperty", "vector_label": "vectorLabel", "hops": "hops",
             "max_distance": "maxDistance", "max_nodes": "maxNodes"}
    config = {names[k]: v for k, v in case.items() if k in names}
    strategy = case.get("fusion_strategy", "rrf").lower()
    if strategy == "rrf":
        config["fusion"] = {"rrfK": case.get("rrf_k", 60)}
    else:
        config["fusion"] = {"vectorWeight": case.get("vector_weight", 0.5),
                            "textWeight": case.get("text_weight", 0.5)}
    return case.get("vector") or None, case.get("text_query"), config


@pytest.mark.parametrize("case", CASES, ids=range(len(CASES)))
def test_call_equals_brute_force(seeded, case):
    db, graph, _ = seeded
    vector, text, config = call_config(case)
    cols, got = rows(db, "CALL quilfen.retrieve.hybrid($v, $q, $c)",
                     {"v": vector, "q": text, "c": config})
    assert cols == ["nodeId", "score"]
    want = expected(db, graph, **case)
    scored = sorted(want["scores"], key=lambda n: (-want["scores"][n], n))
    unscored = [n for n in want["nodes"] if n not in want["scores"]]
    assert got == [[n, want["scores"][n]] for n in scored] + [[n, None] for n in unscored]


def test_vector_procedure_orders_by_distance(seeded):
    db, graph, _ = seeded
    q = [0.4, 0.4, -0.3, 0.2]
    hits = json.loads(db.vector_search(q, 6))
    cap = hits[3]["distance"]
    _, got = rows(db, "CALL quilfen.retrieve.vector($v, {k: 6, hops: 1, maxDistance: $d})",
                  {"v": q, "d": cap})
    seeds = [h for h in hits if h["distance"] <= f32(cap)]
    nodes, _ = expand(graph, [h["node"] for h in seeds], 1, None)
    assert got[:len(seeds)] == [[h["node"], h["distance"]] for h in seeds]
    assert got[len(seeds):] == [[n, None] for n in nodes if n not in {h["node"] for h in seeds}]
    # hops above 255 expand 255 hops; k 0 finds nothing.
    _, far = rows(db, "CALL quilfen.retrieve.vector($v, {hops: 1000})", {"v": q})
    _, most = rows(db, "CALL quilfen.retrieve.vector($v, {hops: 255})", {"v": q})
    assert far == most
    assert rows(db, "CALL quilfen.retrieve.vector($v, {k: 0})", {"v": q})[1] == []


# ------------------------------------------------------------ worked values

@pytest.fixture
def small(db):
    """a -> b -> c -> d, e -> a; a alone holds 'graph'; embeddings rank
    a, b, c, d nearest first from [1, 0]; e has none."""
    ids = db.add_nodes([("Doc", '{"t": "graph databases"}'), ("Doc", '{"t": "vector"}'),
                        ("Doc", '{"t": "search"}'), ("Doc", '{"t": "index"}'),
                        ("Doc", '{"t": "other"}')])
    a, b, c, d, e = ids
    db.add_edges([(a, b, "R", "{}"), (b, c, "R", "{}"), (c, d, "R", "{}"), (e, a, "R", "{}")])
    db.create_text_index("Doc", "t")
    for node, v in zip(ids, [[1, 0], [1, 0.2], [1, 0.5], [0, 1]]):
        db.upsert_vector(node, v)
    return ids


def test_worked_scores(db, small):
    a, b, c, d, e = small
    r = retrieve(db, text_query="graph", hops=0)
    assert r["scores"] == {a: f32(1 / 61)}
    r = retrieve(db, vector=[1, 0], text_query="graph", hops=0)
    assert r["scores"][a] == f32(2 / 61)
    r = retrieve(db, vector=[1, 0], text_query="graph", hops=0, fusion_strategy="Weighted")
    assert r["scores"][a] == 1.0
    assert r["scores"][c] == f32(0.4)
    _, got = rows(db, "CALL quilfen.retrieve.hybrid([1, 0], 'graph', {hops: 0})")
    assert got[0] == [a, f32(2 / 61)]
    _, got = rows(db, "CALL quilfen.retrieve.hybrid([1, 0], 'graph', {hops: 0, "
                      "fusion: {vectorWeight: 0.5, textWeight: 0.5}})")
    assert got[0] == [a, 1.0] and [c, f32(0.4)] in got


def test_expansion_follows_outgoing_relationships_within_hops(db, small):
    a, b, c, d, e = small
    ab, bc, cd = (json.loads(db.get_edge(i)) for i in range(3))
    for hops, nodes, edges in ((0, [a], []), (1, [a, b], [0]), (2, [a, b, c], [0, 1]),
                               (9, [a, b, c, d], [0, 1, 2])):
        r = retrieve(db, text_query="graph", hops=hops)
        assert (r["nodes"], sorted(r["edges"]), r["truncated"]) == (nodes, edges, False)
        assert r["scores"] == {a: f32(1 / 61)}  # nodes reached by expansion have no score
    _, got = rows(db, "CALL quilfen.retrieve.hybrid(null, 'graph', {hops: 1})")
    assert got == [[a, f32(1 / 61)], [b, None]]


def test_node_cap_keeps_the_better_seeds(db, small):
    a, b, c, d, e = small
    # Seeds a (rank 0 on both sides) and then b, c, d by distance.
    r = retrieve(db, vector=[1, 0], text_query="graph", vector_k=3, hops=0, max_nodes=1)
    assert (r["nodes"], r["truncated"], list(r["scores"])) == ([a], True, [a])
    r = retrieve(db, vector=[1, 0], text_query="graph", vector_k=3, hops=0, max_nodes=2)
    assert (r["nodes"], r["truncated"], r["edges"]) == ([a, b], True, [0])
    r = retrieve(db, vector=[1, 0], text_query="graph", max_nodes=0)
    assert r == {"edges": [], "nodes": [], "scores": {}, "truncated": False}
    for cap in (None, 100):
        r = retrieve(db, vector=[1, 0], text_query="graph", max_nodes=cap)
        assert not r["truncated"] and r["nodes"] == [a, b, c, d]
    # The expansion stops at the cap: seed a, two hops, three nodes.
    r = retrieve(db, text_query="graph", hops=5, max_nodes=3)
    assert (r["nodes"], r["truncated"]) == ([a, b, c], True)


def test_scores_that_are_not_numbers_rank_last(db, small):
    a, b, c, d, e = small
    nan = float("nan")
    # a and b hold text hits, so their weighted scores are NaN; c and d are
    # vector hits only (ranks 2 and 3).
    kw = dict(vector=[1, 0], text_query="graph vector", hops=0, fusion_strategy="weighted",
              text_weight=nan)
    text = db.retrieve_hybrid(**kw)
    assert f'"{a}":null' in text and f'"{b}":null' in text
    r = retrieve(db, max_nodes=2, **kw)
    assert (r["nodes"], r["scores"], r["truncated"]) == ([c, d], {c: f32(0.4), d: f32(0.35)}, True)
    # Weights beyond 32 bits become infinities: c and d score +inf, a and b
    # inf - inf (NaN), all reported as null, the NaNs last.
    _, got = rows(db, "CALL quilfen.retrieve.hybrid([1, 0], 'graph vector', {hops: 0, "
                      "fusion: {vectorWeight: 1e308, textWeight: -1e308}})")
    assert got == [[c, None], [d, None], [a, None], [b, None]]


def test_writes_after_a_retrieval_are_seen(db, small):
    a, b, c, d, e = small
    assert retrieve(db, text_query="graph", hops=1)["nodes"] == [a, b]
    f = db.add_node("Doc", '{"t": "graph again"}')
    ae = db.add_edge(a, e, "R", "{}")
    r = retrieve(db, text_query="graph", hops=1)
    assert r["nodes"] == [a, b, e, f] and sorted(r["edges"]) == [0, 3, ae]
    assert set(r["scores"]) == {a, f}
    db.delete_node(b)
    assert retrieve(db, text_query="graph", hops=1)["nodes"] == [a, e, f]


def test_empty_results(db, small):
    # No hit within the distance cap and no text side.
    r = retrieve(db, vector=[1, 0], max_distance=-1.0)
    assert r == {"edges": [], "nodes": [], "scores": {}, "truncated": False}
    r = retrieve(db, text_query="absent")
    assert r == {"edges": [], "nodes": [], "scores": {}, "truncated": False}
    assert retrieve(db, vector=[1, 0], max_distance=None) == retrieve(db, vector=[1, 0])


def test_result_text_orders_score_keys_as_strings(db):
    ids = db.add_nodes([("Doc", json.dumps({"t": "zeta" if i in (2, 9, 10) else "eta"}))
                        for i in range(11)])
    assert ids == list(range(11))
    db.create_text_index("Doc", "t")
    text = db.retrieve_hybrid(text_query="zeta", hops=0)
    assert text.startswith('{"edges":[],"nodes":[2,9,10],"scores":{"10":')
    assert text.index('"10"') < text.index('"2"') < text.index('"9"')
    assert text.endswith(',"truncated":false}') and " " not in text


def test_text_only_never_touches_the_vector_index(db):
    db.add_node("Doc", '{"t": "graph"}')
    db.create_text_index("Doc", "t")
    assert retrieve(db, text_query="graph")["nodes"] == [0]
    assert retrieve(db, vector=[1.0], vector_k=0, text_query="graph")["nodes"] == [0]


# ------------------------------------------------------------------ errors

EMPTY = ("vector index error: vector index is empty: this graph has no stored embeddings, "
         "upsert vectors before searching")
MISSING = "at least one of the text query or the query vector is required"


@pytest.mark.parametrize("kwargs, exc, message", [
    ({}, ValueError, MISSING),
    ({"vector": [], "text_query": ""}, ValueError, MISSING),
    ({"vector": [1.0], "vector_k": 0}, ValueError, MISSING),
    ({"text_query": "graph", "text_k": 0}, ValueError, MISSING),
    ({"text_query": "graph", "fusion_strategy": "sum"}, ValueError,
     "invalid fusion strategy: sum"),
    ({"text_query": "graph", "fusion_strategy": "RRF "}, ValueError,
     "invalid fusion strategy: rrf "),
    # Conversions come first, in parameter order; the fusion name after them.
    ({"fusion_strategy": "sum", "text_weight": "x"}, TypeError, None),
    ({"text_query": "graph", "hops": 256}, OverflowError,
     "out of range integral type conversion attempted"),
    ({"text_query": "graph", "hops": -1}, OverflowError,
     "out of range integral type conversion attempted"),
    ({"text_query": "graph", "hops": 1.0}, TypeError, None),
    ({"text_query": "graph", "rrf_k": 4294967296}, OverflowError,
     "out of range integral type conversion attempted"),
    ({"text_query": "graph", "rrf_k": -1}, OverflowError, None),
    ({"vector": [1.0, "a"]}, TypeError, None),
    ({"vector": "ab"}, TypeError, None),
    ({"text_query": 5}, TypeError, None),
    ({"text_query": "graph", "vector_k": None}, TypeError, None),
    ({"text_query": "graph", "vector_k": -1}, OverflowError, None),
    ({"text_query": "graph", "text_k": 2 ** 64}, OverflowError, None),
    ({"text_query": "graph", "fusion_strategy": None}, TypeError, None),
    ({"text_query": "graph", "rrf_k": None}, TypeError, None),
    ({"text_query": "graph", "vector_weight": None}, TypeError, None),
    ({"text_query": "graph", "max_distance": "far"}, TypeError, None),
    ({"text_query": "graph", "max_nodes": -1}, OverflowError, None),
    ({"text_query": "graph", "text_label": 1}, TypeError, None),
    # Failures of the retrieval.
    ({"vector": [1.0, 0.0], "text_query": "graph"}, RuntimeError, EMPTY),
    ({"text_query": "graph"}, RuntimeError, "text search error: no text indexes exist in this graph"),
    ({"text_query": "  "}, RuntimeError, "text search error: text query must not be empty"),
])
def test_argument_errors(db, kwargs, exc, message):
    with pytest.raises(exc) as info:
        db.retrieve_hybrid(**kwargs)
    if message is not None:
        assert str(info.value) == message


def test_retrieval_failures_after_setup(db, small):
    with pytest.raises(RuntimeError) as info:
        db.retrieve_hybrid([1.0, 2.0, 3.0])
    assert str(info.value) == "vector index error: dimension mismatch: index expects 2, got 3"
    with pytest.raises(RuntimeError) as info:
        db.retrieve_hybrid(text_query="graph", text_label="Nope")
    assert str(info.value) == "text search error: no text index found for label Nope"
    # Accepted edge values: hops 0 and 255, rrf_k 0 and 2**32 - 1, any case of the names.
    for kw in ({"hops": 0}, {"hops": 255}, {"rrf_k": 0}, {"rrf_k": 2 ** 32 - 1},
               {"fusion_strategy": "WEIGHTED"}, {"fusion_strategy": "Weighted_Sum"}):
        assert retrieve(db, text_query="graph", **kw)["nodes"]
    assert "takes from 0 to 14 positional arguments but 15 were given" in error_text(
        lambda: db.retrieve_hybrid(*range(15)))


def error_text(fn):
    with pytest.raises(TypeError) as info:
        fn()
    return str(info.value)


def test_call_errors_need_embeddings(db, small):
    assert "dimension mismatch: index expects 2, got 1" in error_of(
        db, "CALL quilfen.retrieve.hybrid([1.0], 'graph')")


def test_retrievals_beside_writers(db):
    """Retrievals on several threads while a writer adds documents,
    relationships and embeddings: every answer is well formed, its scores
    belong to its nodes and its relationships join two of its nodes."""
    import threading
    ids = db.add_nodes([("Doc", '{"t": "graph"}')] * 20)
    db.create_text_index("Doc", "t")
    for i in ids:
        db.upsert_vector(i, [1.0, float(i)])
    stop = threading.Event()
    failures = []

    def writer():
        rng = random.Random(7)
        try:
            while not stop.is_set():
                new = db.add_nodes([("Doc", '{"t": "graph search"}')] * 5)
                db.add_edges([(rng.choice(new), rng.choice(ids + new), "R", "{}")
                              for _ in range(8)])
                for n in new:
                    db.upsert_vector(n, [rng.random(), rng.random()])
                ids.extend(new)
        except Exception as e:  # pragma: no cover - reported below
            failures.append(e)

    def reader(seed):
        rng = random.Random(seed)
        try:
            for _ in range(40):
                r = retrieve(db, vector=[rng.random(), 1.0], text_query="graph",
                             max_nodes=rng.choice([None, 5]))
                assert set(r["scores"]) <= set(r["nodes"])
                for e in r["edges"]:
                    rec = json.loads(db.get_edge(e))
                    assert rec["src"] in r["nodes"] and rec["dst"] in r["nodes"]
        except Exception as e:  # pragma: no cover - reported below
            failures.append(e)

    w = threading.Thread(target=writer)
    readers = [threading.Thread(target=reader, args=(s,)) for s in range(3)]
    w.start()
    for t in readers:
        t.start()
    for t in readers:
        t.join()
    stop.set()
    w.join()
    assert failures == []
