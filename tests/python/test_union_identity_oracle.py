"""UNION and RETURN DISTINCT tell nodes and relationships apart by identity,
on both read pipelines (as the engine chooses, with the property columns
built, and the row pipeline alone), against a brute-force answer computed
here. The graphs give many nodes and relationships equal properties, so a
comparison of the records' values alone merges what must stay apart.
"""
import collections
import json
import random

from pipelines import GRAPH_CHILD, run_job

HOP = "MATCH (a:P)-[r:R]->(b) "
QUERIES = [
    HOP + "WITH DISTINCT b RETURN b UNION MATCH (b:P) WHERE b.v = 1 RETURN b",
    HOP + "WITH DISTINCT b RETURN DISTINCT b",
    HOP + "RETURN r UNION MATCH (a)-[r:R]->(b:P) RETURN r",
    HOP + "RETURN b, count(*) AS c UNION MATCH (b:P) RETURN b, 1 AS c",
    "MATCH (b:P) RETURN b UNION RETURN {v: 1} AS b",
    HOP + "RETURN b.v AS b UNION MATCH (b:P) RETURN b",
]


def make_graph(seed, n, m):
    rng = random.Random(seed)
    nodes = [("P" if rng.random() < 0.8 else "Q", {"v": rng.randrange(3)}) for _ in range(n)]
    rels = [(rng.randrange(n), rng.randrange(n), "R" if rng.random() < 0.8 else "S")
            for _ in range(m)]
    return nodes, rels


def oracle(nodes, rels, ids):
    """Each query's records as a multiset of JSON texts: the entities each
    side yields, by id, rendered as their property maps once per identity."""
    props = {ids[i]: pr for i, (_, pr) in enumerate(nodes)}
    p = {ids[i] for i, (label, _) in enumerate(nodes) if label == "P"}
    hops = [(ids[a], j, ids[b]) for j, (a, b, t) in enumerate(rels) if t == "R" and ids[a] in p]
    into_p = [j for j, (a, b, t) in enumerate(rels) if t == "R" and ids[b] in p]
    targets = {b for _, _, b in hops}
    count_by_b = collections.Counter(b for _, _, b in hops)

    def texts(values):
        return collections.Counter(json.dumps(v, sort_keys=True) for v in values)

    union_nodes = targets | {n for n in p if props[n]["v"] == 1}
    rel_ids = {j for _, j, _ in hops} | set(into_p)
    # (node, count) pairs; a node of count 1 on both sides is one record.
    pairs = {(b, c) for b, c in count_by_b.items()} | {(b, 1) for b in p}
    values = {json.dumps(props[b]["v"]) for b in targets}
    return [
        texts([[props[b]] for b in union_nodes]),
        texts([[props[b]] for b in targets]),
        texts([[{}] for _ in rel_ids]),
        texts([[props[b], c] for b, c in pairs]),
        texts([[props[b]] for b in p] + [[{"v": 1}]]),
        texts([[json.loads(v)] for v in values] + [[props[b]] for b in p]),
    ]


def test_union_and_distinct_keep_entities_apart(tmp_path):
    graphs = [make_graph(seed, n, m) for seed, n, m in [(1, 12, 30), (2, 40, 90), (3, 5, 0)]]
    job = {"graphs": [{"nodes": ns, "rels": rs} for ns, rs in graphs], "queries": QUERIES}
    for label, row_only, warm in [("engine", False, "warm"), ("engine", False, "cold"),
                                  ("row", True, "cold")]:
        folder = tmp_path / f"{label}-{warm}"
        folder.mkdir()
        results = run_job(GRAPH_CHILD, job, folder, row_only, warm)
        for (nodes, rels), got in zip(graphs, results, strict=True):
            want = oracle(nodes, rels, got["ids"])
            for q, rows_got, rows_want in zip(QUERIES, got["answers"], want, strict=True):
                have = collections.Counter(json.dumps(r, sort_keys=True) for r in rows_got)
                assert have == rows_want, (label, warm, q)
