"""Filters on relationship properties over one hop in any direction, over
type alternatives and over two hops, checked against Python brute force on
both read pipelines.

The relationships carry a property `w` of every kind (integers, floats,
strings, booleans, lists, null, missing) and an integer `w2` or none, and
have one of two types; some are
deleted before the first round and more after it, once the relationship
property columns exist. Each query is a conjunction of comparisons, ranges
(equal bounds too), IN lists holding null, IS NULL and comparisons with the
row's own node, comparisons of two properties of one relationship, fixed
ones and random chains of them, with the ends named, labelled or anonymous.
"""
import random

import pytest

from graph_oracle import hop_matches
from pipelines import run_job

N_NODES = 30
N_RELS = 2500


def is_number(w):
    return isinstance(w, (int, float)) and not isinstance(w, bool)


def w_value(rng):
    kind = rng.randrange(10)
    if kind < 5:
        return rng.randrange(-20, 120)
    if kind == 5:
        return rng.randrange(-20, 120) + 0.5
    if kind == 6:
        return rng.choice(["a", "b"])
    if kind == 7:
        return rng.choice([True, False, [1, 2], None])
    return "missing"


def make_rels():
    rng = random.Random(17)
    rels = []
    for i in range(N_RELS):
        props = {"i": i}
        w = w_value(rng)
        if w != "missing":
            props["w"] = w
        if i % 3:
            props["w2"] = rng.randrange(0, 100)
        s, d = rng.randrange(N_NODES), rng.randrange(N_NODES)
        if i % 50 == 0:
            d = s  # self-loops
        rels.append([s, d, "R" if rng.random() < 0.7 else "S", props])
    return rels


# A condition on the relationship variable `{r}` (its start node `{a}`):
# (Cypher text, brute force over w and the start node's v).
def conditions(rng):
    c = rng.randrange(-10, 110)
    c2 = rng.randrange(-10, 110)
    return [
        ("{r}.w < %d" % c, lambda w, v: is_number(w) and w < c),
        ("{r}.w >= %d" % c, lambda w, v: is_number(w) and w >= c),
        ("%d > {r}.w" % c, lambda w, v: is_number(w) and c > w),
        ("{r}.w = %d" % c, lambda w, v: is_number(w) and w == c),
        ("{r}.w <> %d" % c, lambda w, v: w is not None and not (is_number(w) and w == c)),
        ("{r}.w IN [%d, %d.5, null]" % (c, c2),
         lambda w, v: is_number(w) and w in (c, c2 + 0.5)),
        ("{r}.w IN ['a', %d]" % c, lambda w, v: w == "a" or (is_number(w) and w == c)),
        ("{r}.w IS NULL", lambda w, v: w is None),
        ("{r}.w IS NOT NULL", lambda w, v: w is not None),
        ("NOT ({r}.w < %d)" % c, lambda w, v: is_number(w) and not w < c),
        ("{r}.w = 'b'", lambda w, v: w == "b"),
        ("{r}.w > {a}.v", lambda w, v: is_number(w) and w > v),
        ("{r}.w >= %d AND {r}.w <= %d" % (c, c), lambda w, v: is_number(w) and w == c),
    ]


# Comparisons of two properties of `{r}`: (Cypher text, brute force over its
# properties).
def two_property_conditions(rng):
    c = rng.randrange(0, 100)

    def num(p, k):
        return p.get(k) if is_number(p.get(k)) else None
    return [
        ("{r}.w < {r}.w2", lambda p: num(p, "w") is not None and num(p, "w2") is not None
         and p["w"] < p["w2"]),
        ("{r}.w2 = {r}.w", lambda p: num(p, "w") is not None and num(p, "w2") is not None
         and p["w"] == p["w2"]),
        ("{r}.w2 >= {r}.w AND {r}.w > %d" % c,
         lambda p: num(p, "w") is not None and num(p, "w2") is not None
         and p["w2"] >= p["w"] and p["w"] > c),
        ("{r}.w <> {r}.w2", lambda p: "w" in p and p["w"] is not None and "w2" in p and
         not (is_number(p["w"]) and p["w"] == p["w2"])),
    ]


def hop_text(direction, types, r):
    t = f"{r}:{types}" if types else r
    return {"out": f"-[{t}]->", "in": f"<-[{t}]-", "both": f"-[{t}]-"}[direction]


def hop_pairs(rels, direction, types):
    """(start, relationship index, end) of every match of one hop."""
    return hop_matches(rels.items(), direction, types.split("|") if types else None)


def one_hop(rng, direction, types, n_conds):
    picked = rng.sample(conditions(rng), n_conds)
    text = " AND ".join(c.format(r="r", a="a") for c, _ in picked)
    query = (f"MATCH (a:P){hop_text(direction, types, 'r')}(b) WHERE {text} "
             "RETURN count(*), sum(a.v * 100 + b.v)")

    def oracle(rels):
        rows = [(a, b) for a, i, b in hop_pairs(rels, direction, types)
                if all(f(rels[i][3].get("w"), a) for _, f in picked)]
        return [[len(rows), sum(a * 100 + b for a, b in rows) if rows else 0]]
    return query, oracle


def two_hops(rng, first, second, types):
    c1, f1 = rng.choice(conditions(rng))
    c2, f2 = rng.choice(conditions(rng))
    query = (f"MATCH (a:P){hop_text(first, types, 'r')}(b){hop_text(second, None, 's')}(c) "
             f"WHERE {c1.format(r='r', a='a')} AND {c2.format(r='s', a='b')} "
             "RETURN count(*), sum(c.v)")

    def oracle(rels):
        by_start = {}
        for b, j, c in hop_pairs(rels, second, None):
            by_start.setdefault(b, []).append((j, c))
        rows = [c for a, i, b in hop_pairs(rels, first, types)
                if f1(rels[i][3].get("w"), a)
                for j, c in by_start.get(b, []) if j != i and f2(rels[j][3].get("w"), b)]
        return [[len(rows), sum(rows) if rows else 0]]
    return query, oracle


def ends_hop(rng, direction, types, ends, two):
    """One hop with its ends named, labelled or anonymous, under a
    condition of one property or of two, counted."""
    if two:
        text, f = rng.choice(two_property_conditions(rng))
        text = text.format(r="r")
    else:
        text, g = rng.choice([c for c in conditions(rng) if "{a}" not in c[0]])
        text = text.format(r="r")

        def f(p, g=g):
            return g(p.get("w"), None)
    query = f"MATCH {ends[0]}{hop_text(direction, types, 'r')}{ends[1]} WHERE {text} RETURN count(*)"

    def oracle(rels):
        return [[sum(1 for _, i, _ in hop_pairs(rels, direction, types) if f(rels[i][3]))]]
    return query, oracle


def two_anonymous_hops(rng, first, second):
    """()-[r]-()-[s]-() with conditions on both relationships."""
    c1, f1 = rng.choice(two_property_conditions(rng))
    c2, f2 = rng.choice([c for c in conditions(rng) if "{a}" not in c[0]])
    query = (f"MATCH (){hop_text(first, 'R', 'r')}(){hop_text(second, None, 's')}() "
             f"WHERE {c1.format(r='r')} AND {c2.format(r='s')} RETURN count(*)")

    def oracle(rels):
        by_start = {}
        for b, j, _ in hop_pairs(rels, second, None):
            by_start.setdefault(b, []).append(j)
        return [[sum(1 for _, i, b in hop_pairs(rels, first, "R") if f1(rels[i][3])
                     for j in by_start.get(b, []) if j != i and f2(rels[j][3].get("w"), None))]]
    return query, oracle


def make_queries():
    rng = random.Random(23)
    out = []
    # Every condition alone, in each direction and over both types.
    for direction in ("out", "in", "both"):
        for types in ("R", "R|S"):
            for k in range(len(conditions(rng))):
                picked = conditions(rng)[k]
                text = picked[0].format(r="r", a="a")
                query = (f"MATCH (a:P){hop_text(direction, types, 'r')}(b) WHERE {text} "
                         "RETURN count(*), sum(a.v * 100 + b.v)")
                f = picked[1]

                def oracle(rels, direction=direction, types=types, f=f):
                    rows = [(a, b) for a, i, b in hop_pairs(rels, direction, types)
                            if f(rels[i][3].get("w"), a)]
                    return [[len(rows), sum(a * 100 + b for a, b in rows) if rows else 0]]
                out.append((query, oracle))
    # Random chains of them, on one hop and over two.
    for _ in range(30):
        out.append(one_hop(rng, rng.choice(["out", "in", "both"]),
                           rng.choice(["R", "S", "R|S", None]), rng.randrange(2, 4)))
    for _ in range(12):
        out.append(two_hops(rng, rng.choice(["out", "both"]), rng.choice(["out", "in", "both"]),
                            rng.choice(["R", "R|S"])))
    # Ends named, labelled or anonymous; one property or two.
    for direction in ("out", "in", "both"):
        for ends in (("()", "()"), ("(:P)", "()"), ("(a)", "(b:P)"), ("(a:P)", "(b)")):
            for two in (False, True):
                out.append(ends_hop(rng, direction, rng.choice(["R", None]), ends, two))
    for first, second in (("both", "both"), ("out", "both"), ("both", "in")):
        out.append(two_anonymous_hops(rng, first, second))
    return out


SCRIPT = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
db = quilfen.Quilfen(sys.argv[2] + "/db")
nodes = db.add_nodes([("P", json.dumps({"v": v})) for v in range(job["nodes"])])
rel_ids = db.add_edges([(nodes[s], nodes[d], t, json.dumps(p)) for s, d, t, p in job["rels"]])
for i in job["deleted"]:
    db.delete_edge(rel_ids[i])
out = {"first": answers(db, job["queries"])}
for i in job["deleted_late"]:
    db.delete_edge(rel_ids[i])
out["later"] = answers(db, job["queries"])
print(json.dumps(out))
"""


@pytest.mark.parametrize("row_only", [False, True], ids=["default", "row-only"])
def test_relationship_filters_match_brute_force(tmp_path, row_only):
    rels = make_rels()
    rng = random.Random(3)
    deleted = rng.sample(range(N_RELS), 40)
    deleted_late = rng.sample(sorted(set(range(N_RELS)) - set(deleted)), 40)
    queries = make_queries()
    job = {"nodes": N_NODES, "rels": rels, "deleted": deleted, "deleted_late": deleted_late,
           "queries": [q for q, _ in queries]}
    got = run_job(SCRIPT, job, tmp_path, row_only)

    live = {i: r for i, r in enumerate(rels) if i not in set(deleted)}
    for (query, oracle), answer in zip(queries, got["first"]):
        assert answer == oracle(live), query
    for i in deleted_late:
        del live[i]
    for (query, oracle), answer in zip(queries, got["later"]):
        assert answer == oracle(live), query
