"""Helpers of the procedure and pattern tests: query rows, error texts,
random multigraphs written through the methods (self-loops, parallel
relationships, deleted nodes leaving gaps in the ids), and a brute-force
enumerator of trails."""
import json
import random

import pytest


def rows(db, cypher, params=None):
    out = json.loads(db.query(cypher, json.dumps(params) if params else None))
    return out["columns"], [r["values"] for r in out["records"]]


def error_of(db, cypher):
    with pytest.raises(RuntimeError) as info:
        db.query(cypher)
    return str(info.value)


def random_multigraph(db, seed, n=40, m=90, deletions=5):
    """Nodes and relationships written through the methods; returns the
    surviving node ids and the (src, dst, weight) list of surviving
    relationships. Each relationship carries {"weight": 1..9}; some are
    self-loops, some parallel, some reciprocal."""
    rng = random.Random(seed)
    ids = db.add_nodes([("N", "{}")] * n)
    edges = []

    def rel(a, b):
        edges.append((a, b, "T", json.dumps({"weight": rng.randint(1, 9)})))

    for _ in range(m):
        a = rng.choice(ids)
        b = a if rng.random() < 0.1 else rng.choice(ids)
        rel(a, b)
        if rng.random() < 0.15:  # a parallel relationship
            rel(a, b)
        if rng.random() < 0.1:  # a reciprocal one
            rel(b, a)
    edge_ids = db.add_edges(edges)
    for victim in rng.sample(ids, deletions):
        db.delete_node(victim)
    ids = sorted(v for v in ids if db.get_node(v) is not None)
    triples = []
    for e in edge_ids:
        text = db.get_edge(e)
        if text is not None:
            rec = json.loads(text)
            triples.append((rec["src"], rec["dst"], rec["props"]["weight"]))
    return ids, triples


def hop_matches(rels, direction, types=None):
    """(start, key, end) of every match of one hop, brute force: `rels`
    holds (key, (src, dst, type, ...)) pairs; direction 'out', 'in', or
    'both' (a self-loop once); `types` the types allowed (None: any)."""
    out = []
    for key, (s, d, t, *_) in rels:
        if types and t not in types:
            continue
        if direction in ("out", "both"):
            out.append((s, key, d))
        if direction == "in" or (direction == "both" and s != d):
            out.append((d, key, s))
    return out


def trails(es, start, lo, hi, direction, types=None, ok=None):
    """Every (end, relationship list) of a trail from start, brute force.
    A relationship is (src, dst, type) or (src, dst, type, props); with `ok`,
    the walk takes only relationships whose props it passes."""
    out = []

    def steps(node):
        for i, (a, b, t, *props) in enumerate(es):
            if (types and t not in types) or (ok and not ok(props[0])):
                continue
            if direction in ("out", "both") and a == node:
                yield i, b
            if direction in ("in", "both") and b == node and not (direction == "both" and a == b):
                yield i, a

    def walk(node, used):
        if lo <= len(used) <= hi:
            out.append((node, tuple(used)))
        if len(used) == hi:
            return
        for i, nxt in steps(node):
            if i not in used:
                walk(nxt, used + [i])

    walk(start, [])
    return out
