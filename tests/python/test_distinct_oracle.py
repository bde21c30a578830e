"""DISTINCT, count(DISTINCT ...) and grouping by a node, a relationship, an id
or a value, against a brute-force answer computed here, on both read
pipelines (as the engine chooses, with the adjacency snapshot and property
columns built, and the row pipeline alone).

DISTINCT compares canonical keys: integer-valued numbers are one value
whatever their representation (1, 1.0; 0, -0.0), other floats, strings,
booleans and lists stay apart ('1', true and [1] are not 1); a node and its
id, a node and a relationship with the same id, are different values.
"""
import collections
import json
import random

import pytest

from pipelines import GRAPH_CHILD, run_job

INT64_MAX = 2**63 - 1
# Property values of mixed types, with integers and floats that share keys.
VALUES = [1, 1.0, 2, 2.0, 2.5, "1", "2", True, False, -0.0, 0, -3, -3.0, [1], [1.0],
          2**62, float(2**62), INT64_MAX + 5, 9.5e18, None]


def key(v):
    """The canonical key of a value, as DISTINCT and grouping compare it."""
    if isinstance(v, dict) and "node" in v:
        return ("node", v["node"])
    if isinstance(v, dict) and "rel" in v:
        return ("rel", v["rel"])
    if isinstance(v, bool) or v is None or isinstance(v, (str, list)):
        return ("J", json.dumps(v, separators=(",", ":")))
    if isinstance(v, int):
        return ("N", v)
    if v == int(v) and -(2**63) <= v < 2**63:
        return ("N", int(v))
    return ("F", v)


def make_graph(seed, n, m):
    rng = random.Random(seed)
    nodes = []
    for i in range(n):
        props = {"k": i}
        v = rng.choice(VALUES)
        if v is not None:
            props["v"] = v
        nodes.append(("P" if rng.random() < 0.85 else "Q", props))
    rels = []
    for _ in range(m):
        a, b = rng.randrange(n), rng.randrange(n)
        rels.append((a, b, "R" if rng.random() < 0.8 else "S"))
    return nodes, rels


HOP = "MATCH (a:P)-[:R]->(b) "
QUERIES = [
    HOP + "RETURN count(DISTINCT id(b))",
    HOP + "RETURN count(DISTINCT b)",
    HOP + "WITH DISTINCT b RETURN count(*)",
    HOP + "RETURN DISTINCT id(b) AS i",
    "MATCH (a:P)-[r:R]->(b)-[:R]->(c) RETURN count(DISTINCT r)",
    "MATCH (a:P)-[r:R]->(b)-[:R]->(c) WITH DISTINCT r RETURN count(*)",
    HOP + "RETURN id(b) AS i, count(*) AS c",
    HOP + "RETURN b.k AS k, b, count(*) AS c",
    HOP + "RETURN a.v AS v, count(DISTINCT b) AS c",
    HOP + "RETURN a.v AS v, count(DISTINCT id(b)) AS c",
    HOP + "RETURN count(DISTINCT b.v)",
    HOP + "RETURN collect(DISTINCT id(b)) AS ids",
    HOP + "RETURN sum(DISTINCT id(b)), sum(id(b)), min(id(b)), max(id(b)), count(id(b))",
    HOP + "WITH DISTINCT b.v AS v RETURN count(*)",
    HOP + "WITH DISTINCT id(b) AS i RETURN count(*)",
    HOP + "RETURN id(b) % 3 AS m, count(DISTINCT id(a)) AS c",
    HOP + "RETURN b.v AS v, count(*) AS c",
    HOP + "UNWIND [b, id(b), b.v] AS x RETURN count(DISTINCT x)",
    HOP + "UNWIND [b, id(b), b.v] AS x WITH DISTINCT x RETURN count(*)",
    HOP + "UNWIND [b, id(b)] AS x RETURN x, count(*) AS c",
    "MATCH (a:P)-[r:R]->(b) UNWIND [b, r] AS x RETURN count(DISTINCT x)",
    HOP + "WITH collect(b) AS bs UNWIND bs AS x RETURN count(DISTINCT x)",
    HOP + "RETURN DISTINCT b.v",
    HOP + "WITH b.v AS w RETURN DISTINCT w",
    HOP + "RETURN DISTINCT b.k AS bk, a.k AS ak",
    "MATCH (a:P) RETURN DISTINCT a.v",
    "MATCH (a:P)-[r:R]->(b)-[s:R]->(c) RETURN count(r), count(DISTINCT id(r)), count(DISTINCT s)",
    "MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->(b) "
    "RETURN a.k % 2 AS g, count(DISTINCT r) AS d, count(r) AS c",
]


def oracle(nodes, rels, ids, rel_ids):
    """The expected answer of each query, in the form normalise gives."""
    p = {ids[i] for i, (label, _) in enumerate(nodes) if label == "P"}
    props = {ids[i]: pr for i, (_, pr) in enumerate(nodes)}
    hops = [(ids[a], rel_ids[j], ids[b]) for j, (a, b, t) in enumerate(rels)
            if t == "R" and ids[a] in p]
    by_src = collections.defaultdict(list)
    for j, (a, b, t) in enumerate(rels):
        if t == "R":
            by_src[ids[a]].append((rel_ids[j], ids[b]))
    # a match never binds one relationship twice
    two = [(r, b) for (a, r, b) in hops for (r2, _) in by_src[b] if r2 != r]
    two_rels = [(r, r2) for (a, r, b) in hops for (r2, _) in by_src[b] if r2 != r]
    optional = collections.defaultdict(list)
    for a in p:
        optional[props[a]["k"] % 2] += [r for r, _ in by_src[a]]
    bs = [b for _, _, b in hops]
    v = lambda n: props[n].get("v")  # noqa: E731
    distinct_b = set(bs)
    count_by_b = collections.Counter(bs)

    def grouped_distinct(group_of, item_of):
        seen = collections.defaultdict(set)
        for h in hops:
            seen[key(group_of(h))].add(item_of(h))
        return sorted((g, len(s)) for g, s in seen.items())

    mixed = [x for b in bs for x in ({"node": b}, b, v(b)) if x is not None]
    return [
        [[len(distinct_b)]],
        [[len(distinct_b)]],
        [[len(distinct_b)]],
        sorted([i] for i in distinct_b),
        [[len({r for r, _ in two})]],
        [[len({r for r, _ in two})]],
        sorted([i, c] for i, c in count_by_b.items()),
        sorted([props[b]["k"], props[b], c] for b, c in count_by_b.items()),
        grouped_distinct(lambda h: v(h[0]), lambda h: h[2]),
        grouped_distinct(lambda h: v(h[0]), lambda h: h[2]),
        [[len({key(v(b)) for b in bs if v(b) is not None})]],
        sorted(distinct_b),
        [[sum(distinct_b), sum(bs), min(bs), max(bs), len(bs)]] if bs else
        [[0, 0, None, None, 0]],
        [[len({key(v(b)) for b in bs})]],
        [[len(distinct_b)]],
        grouped_distinct(lambda h: h[2] % 3, lambda h: h[0]),
        sorted(collections.Counter(key(v(b)) for b in bs).items()),
        [[len({key(x) for x in mixed})]],
        [[len({key(x) for x in mixed} | ({key(None)} if any(v(b) is None for b in bs)
                                          else set()))]],
        sorted([[("node", b), c] for b, c in count_by_b.items()] +
               [[("N", b), c] for b, c in count_by_b.items()]),
        [[len(distinct_b) + len({r for _, r, _ in hops})]],
        [[len(distinct_b)]],
        sorted({key(v(b)) for b in bs}),
        sorted({key(v(b)) for b in bs}),
        sorted({(props[b]["k"], props[a]["k"]) for a, _, b in hops}),
        sorted({key(v(n)) for n in p}),
        [[len(two_rels), len({r for r, _ in two_rels}), len({s for _, s in two_rels})]],
        sorted([g, len(set(rs)), len(rs)] for g, rs in optional.items()),
    ]


def normalise(q, rows, props_by_k):
    """Rows in a form independent of row order and of which of 1 and 1.0 a
    group shows."""
    if "count(DISTINCT b) AS c" in q or "count(DISTINCT id(b)) AS c" in q or "% 3" in q:
        return sorted((key(r[0]), r[1]) for r in rows)
    if "collect(DISTINCT" in q:
        return sorted(rows[0][0])
    if q.endswith(("RETURN DISTINCT b.v", "RETURN DISTINCT w", "RETURN DISTINCT a.v")):
        keys = [key(r[0]) for r in rows]
        assert len(keys) == len(set(keys)), "a value twice"
        return sorted(keys)
    if q.endswith("RETURN b.v AS v, count(*) AS c"):
        return sorted((key(r[0]), r[1]) for r in rows)
    if q.endswith("RETURN x, count(*) AS c"):
        out = []
        for x, c in rows:
            # An unwound node is that node: it shows as its properties.
            k = x["k"] if isinstance(x, dict) else None
            out.append([("node", props_by_k[k]) if k is not None else ("N", x), c])
        return sorted(out)
    return sorted(rows)


# (seed, nodes, relationships): the larger graphs put more than 64 sources
# under a hop, where the column pipeline reads the in-memory adjacency, and
# ids far past the member count of a group's distinct set.
GRAPHS = [(1, 12, 30), (2, 90, 400), (3, 400, 2500)]


@pytest.mark.parametrize("row_only", [False, True], ids=["chosen", "row"])
def test_distinct_and_groups_equal_brute_force(tmp_path, row_only):
    graphs = [make_graph(*g) for g in GRAPHS]
    job = {"graphs": [{"nodes": n, "rels": r} for n, r in graphs], "queries": QUERIES}
    got = run_job(GRAPH_CHILD, job, tmp_path, row_only, "cold" if row_only else "warm")
    wrong = []
    for shape, (nodes, rels), result in zip(GRAPHS, graphs, got):
        ids, rel_ids = result["ids"], result["rel_ids"]
        props_by_k = {pr["k"]: ids[i] for i, (_, pr) in enumerate(nodes)}
        want = oracle(nodes, rels, ids, rel_ids)
        for q, have, expected in zip(QUERIES, result["answers"], want):
            if isinstance(have, dict):
                wrong.append(f"graph {shape}: {q}\n  failed: {have}")
                continue
            have = normalise(q, have, props_by_k)
            expected = [list(e) if isinstance(e, tuple) else e for e in expected]
            have = [list(h) if isinstance(h, tuple) else h for h in have]
            if json.dumps(have) != json.dumps(expected):
                wrong.append(f"graph {shape}: {q}\n  got  {str(have)[:300]}\n"
                             f"  want {str(expected)[:300]}")
    assert not wrong, f"{len(wrong)} differ:\n" + "\n".join(wrong[:8])


@pytest.mark.parametrize("row_only", [False, True], ids=["chosen", "row"])
def test_distinct_keys_of_mixed_values(tmp_path, row_only):
    items = [1, 1.0, -0.0, 0, 2.5, 2.50, "1", None, True, [1], [1.0], 4611686018427387904,
             4611686018427387904.0, INT64_MAX, -7, -7.0]
    text = "[" + ", ".join("null" if x is None else json.dumps(x) for x in items) + "]"
    queries = [f"UNWIND {text} AS x RETURN count(DISTINCT x)",
               f"UNWIND {text} AS x WITH DISTINCT x RETURN count(*)",
               f"UNWIND {text} AS x RETURN x, count(*) AS c",
               f"UNWIND {text} AS x RETURN collect(DISTINCT x)"]
    job = {"graphs": [{"nodes": [], "rels": []}], "queries": queries}
    got = run_job(GRAPH_CHILD, job, tmp_path, row_only, "cold")[0]["answers"]
    keys = {key(x) for x in items}
    assert got[0] == [[len(keys) - 1]]  # null is not counted
    assert got[1] == [[len(keys)]]  # but is a row of its own
    counts = collections.Counter(key(x) for x in items)
    assert sorted((key(x), c) for x, c in got[2]) == sorted(counts.items())
    # Each group shows its first value (1 before 1.0).
    shown = {key(x): x for x, _ in got[2]}
    assert json.dumps(shown[("N", 1)]) == "1" and json.dumps(shown[("N", -7)]) == "-7"
    first = {}
    for x in items:
        if x is not None:
            first.setdefault(key(x), x)
    assert json.dumps(got[3][0][0]) == json.dumps(list(first.values()))


# ---- The distinct terminals of a last hop, walked rather than expanded.

TERMINAL_HOPS = {
    "out R": ("MATCH (a:P)-[:R]->", "R", "out"),
    "in R": ("MATCH (a:P)<-[:R]-", "R", "in"),
    "both R": ("MATCH (a:P)-[:R]-", "R", "both"),
    "out R|S": ("MATCH (a:P)-[:R|S]->", "R|S", "out"),
    "out any": ("MATCH (a:P)-->", None, "out"),
}
# (label on b, filter on b): the text after the hop up to RETURN/WITH.
TERMINAL_ENDS = {
    "b": ("(b) ", lambda labels, k: True),
    "b:Q": ("(b:Q) ", lambda labels, k: "Q" in labels),
    "b.k < 25": ("(b) WHERE b.k < 25 ", lambda labels, k: k < 25),
    "b:Q:P, b.k % 2 = 0": ("(b:Q:P) WHERE b.k % 2 = 0 ",
                           lambda labels, k: "Q" in labels and "P" in labels and k % 2 == 0),
}
# (text after the pattern, answer from the multiset of terminals reached)
TERMINAL_TAILS = [
    ("RETURN count(DISTINCT b)", lambda bs, k: [[len(set(bs))]]),
    ("RETURN count(DISTINCT id(b))", lambda bs, k: [[len(set(bs))]]),
    ("WITH DISTINCT b RETURN count(*)", lambda bs, k: [[len(set(bs))]]),
    ("WITH DISTINCT id(b) AS i RETURN i ORDER BY i", lambda bs, k: [[b] for b in sorted(set(bs))]),
    ("WITH DISTINCT b RETURN b.k AS k ORDER BY k", lambda bs, k: sorted([k[b]] for b in set(bs))),
    ("RETURN b.k % 3 AS m, count(DISTINCT b) AS c ORDER BY m",
     lambda bs, k: sorted([m, len({b for b in set(bs) if k[b] % 3 == m})]
                          for m in {k[b] % 3 for b in bs})),
    ("RETURN collect(DISTINCT id(b)) AS ids", lambda bs, k: [[sorted(set(bs))]]),
    ("RETURN id(b) AS i, count(*) AS c ORDER BY i",
     lambda bs, k: sorted([b, c] for b, c in collections.Counter(bs).items())),
    # Groups come out in the order of their key texts ("N10" before "N9").
    ("RETURN id(b) AS i, count(*) AS c",
     lambda bs, k: sorted(([b, c] for b, c in collections.Counter(bs).items()),
                          key=lambda x: str(x[0]))),
    ("RETURN id(b) AS i, count(*) AS c ORDER BY c DESC, i LIMIT 3",
     lambda bs, k: sorted(([b, c] for b, c in collections.Counter(bs).items()),
                          key=lambda x: (-x[1], x[0]))[:3]),
]


def terminal_graph(seed, n, m):
    """Nodes labelled P, Q or both with k = position; relationships R and S
    with every tenth a self-loop and every seventh a copy of the one before
    (parallel)."""
    rng = random.Random(seed)
    nodes = [(rng.choice(["P", "Q", "P:Q"]), {"k": i}) for i in range(n)]
    rels = []
    for j in range(m):
        if j % 7 == 6:
            rels.append(rels[-1])
            continue
        a = rng.randrange(n)
        b = a if j % 10 == 0 else rng.randrange(n)
        rels.append((a, b, "R" if rng.random() < 0.7 else "S"))
    return nodes, rels


def terminals_reached(nodes, rels, alive_nodes, alive_rels, hop, end):
    """The terminal of every match of `hop` then `end`, one per match."""
    _, rel_type, direction = TERMINAL_HOPS[hop]
    test = TERMINAL_ENDS[end][1]
    labels = {i: set(lab.split(":")) for i, (lab, _) in enumerate(nodes)}
    types = set(rel_type.split("|")) if rel_type else None
    out = []
    for j, (s, d, t) in enumerate(rels):
        if j not in alive_rels or (types and t not in types):
            continue
        ends = {"out": [(s, d)], "in": [(d, s)], "both": [(s, d)] + ([(d, s)] if s != d else [])}
        for a, b in ends[direction]:
            if "P" in labels[a] and test(labels[b], nodes[b][1]["k"]):
                out.append(b)
    return out


def two_hop_terminals(nodes, rels, alive_rels, back):
    """(a:P)-[r1:R]->(x)-[r2:R]->(b), or (x)<-[r2:R]-(b) when `back`, with
    r1 and r2 different relationships."""
    p = {i for i, (lab, _) in enumerate(nodes) if "P" in lab.split(":")}
    live = [(j, s, d) for j, (s, d, t) in enumerate(rels) if j in alive_rels and t == "R"]
    out = []
    for j1, a, x in live:
        if a not in p:
            continue
        for j2, s, d in live:
            if j2 == j1:
                continue
            if not back and s == x:
                out.append(d)
            if back and d == x:
                out.append(s)
    return out


TERMINAL_CHILD = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
out = []
for g, graph in enumerate(job["graphs"]):
    db = quilfen.Quilfen(sys.argv[2] + "/" + str(g))
    ids = db.add_nodes([(lab.split(":"), json.dumps(p)) for lab, p in graph["nodes"]])
    rel_ids = db.add_edges([(ids[a], ids[b], t, "{}") for a, b, t in graph["rels"]])
    if sys.argv[3] == "warm":
        db.materialize_edge_statistics()
        db.materialize_property_columns()
    before = answers(db, job["queries"])
    # Deletions after the adjacency snapshot and columns were made: the
    # next reads see a state the snapshot does not show.
    db.query("MATCH (n) WHERE n.k IN $ks DETACH DELETE n",
             json.dumps({"ks": graph["deleted_nodes"]}))
    db.query("MATCH ()-[r]->() WHERE id(r) IN $rs DELETE r",
             json.dumps({"rs": [rel_ids[j] for j in graph["deleted_rels"]]}))
    after = answers(db, job["queries"])
    out.append({"ids": ids, "before": before, "after": after})
    del db
json.dump(out, sys.stdout)
"""


@pytest.mark.parametrize("row_only", [False, True], ids=["chosen", "row"])
def test_distinct_terminals_equal_brute_force(tmp_path, row_only):
    # 40 nodes put fewer than 64 sources under the hop (a snapshot behind the
    # statement's state is not waited for), 300 nodes more.
    shapes = [(11, 40, 160), (12, 300, 1500)]
    graphs = []
    for seed, n, m in shapes:
        nodes, rels = terminal_graph(seed, n, m)
        rng = random.Random(seed + 100)
        graphs.append({"nodes": nodes, "rels": rels,
                       "deleted_nodes": rng.sample(range(n), n // 10),
                       "deleted_rels": rng.sample(range(m), m // 10)})
    cases = []  # (query, function of (alive nodes, alive rels, ids) -> rows)
    for hop, (head, _, _) in TERMINAL_HOPS.items():
        for end, (middle, _) in TERMINAL_ENDS.items():
            for tail, answer in TERMINAL_TAILS:
                cases.append((head + middle + tail, hop, end, None, answer))
    for back, text in [(False, "MATCH (a:P)-[:R]->(x)-[:R]->(b) "),
                       (True, "MATCH (a:P)-[:R]->(x)<-[:R]-(b) ")]:
        for tail, answer in TERMINAL_TAILS[:5]:
            cases.append((text + tail, None, None, back, answer))
    # A writing statement before the read: the row pipeline reads in the
    # writer's transaction.
    cases.append(("CREATE (:Z {k: -1}) WITH count(*) AS one MATCH (a:P)-[:R]->(b) "
                  "RETURN count(DISTINCT b)", "out R", "b", None, TERMINAL_TAILS[0][1]))
    job = {"graphs": graphs, "queries": [c[0] for c in cases]}
    got = run_job(TERMINAL_CHILD, job, tmp_path, row_only, "cold" if row_only else "warm")
    wrong = []
    for shape, graph, result in zip(shapes, graphs, got):
        nodes, rels, ids = graph["nodes"], graph["rels"], result["ids"]
        for state in ("before", "after"):
            dead_nodes = set(graph["deleted_nodes"]) if state == "after" else set()
            alive_nodes = set(range(len(nodes))) - dead_nodes
            alive_rels = {j for j, (a, b, _) in enumerate(rels)
                          if a in alive_nodes and b in alive_nodes and
                          (state == "before" or j not in graph["deleted_rels"])}
            k = {ids[i]: nodes[i][1]["k"] for i in range(len(nodes))}
            for (q, hop, end, back, answer), have in zip(cases, result[state]):
                if hop is not None:
                    reached = terminals_reached(nodes, rels, alive_nodes, alive_rels, hop, end)
                else:
                    reached = two_hop_terminals(nodes, rels, alive_rels, back)
                want = answer([ids[b] for b in reached], k)
                if "collect(" in q and isinstance(have, list):
                    have = [[sorted(have[0][0])]]
                if have != want:
                    wrong.append(f"graph {shape} {state}: {q}\n  got  {str(have)[:200]}\n"
                                 f"  want {str(want)[:200]}")
    assert not wrong, f"{len(wrong)} differ:\n" + "\n".join(wrong[:8])
