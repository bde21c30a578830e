"""Graph patterns checked against independent oracles.

One small random multigraph (two relationship types, self-loops, parallel
relationships) goes into quilfen and into an sqlite3 edge table. Fixed-length
patterns are compared with self-joins over the edge table (distinct edge ids:
a match never uses a relationship twice); variable-length patterns and
pattern comprehensions with a brute-force trail enumerator in Python.
Results are compared as multisets.
"""
import json
import random
import sqlite3
from collections import Counter

import pytest

import quilfen
from graph_oracle import trails

N = 9


def edges():
    rng = random.Random(11)
    out = []
    for _ in range(26):
        a, b = rng.randrange(N), rng.randrange(N)
        out.append((a, b, rng.choice(["T", "T", "U"])))
    out += [(3, 3, "T"), (4, 5, "U"), (4, 5, "U")]  # a self-loop, parallel edges
    return out


@pytest.fixture(scope="module")
def engines(tmp_path_factory):
    db = quilfen.Quilfen(str(tmp_path_factory.mktemp("expand") / "db"))
    ids = db.add_nodes([("N" if k % 2 else "M", json.dumps({"k": k})) for k in range(N)])
    es = edges()
    db.add_edges([(ids[a], ids[b], t, json.dumps({"e": i})) for i, (a, b, t) in enumerate(es)])
    sql = sqlite3.connect(":memory:")
    sql.execute("CREATE TABLE e (eid INTEGER, s INTEGER, d INTEGER, t TEXT)")
    sql.executemany("INSERT INTO e VALUES (?, ?, ?, ?)", [(i, a, b, t) for i, (a, b, t) in enumerate(es)])
    yield db, sql, es
    del db


def rows(db, cypher):
    def freeze(v):
        return tuple(freeze(x) for x in v) if isinstance(v, list) else v
    return Counter(freeze(r["values"]) for r in json.loads(db.query(cypher))["records"])


SQL_CASES = [
    ("MATCH (a)-[:T]->(b) RETURN a.k, b.k",
     "SELECT s, d FROM e WHERE t = 'T'"),
    ("MATCH (a)<-[:U]-(b) RETURN a.k, b.k",
     "SELECT d, s FROM e WHERE t = 'U'"),
    ("MATCH (a)-[:T | U]->(b) RETURN a.k, b.k",
     "SELECT s, d FROM e"),
    ("MATCH (a)-[:U|Nope]->(b) RETURN a.k, b.k",
     "SELECT s, d FROM e WHERE t = 'U'"),
    # Undirected: a self-loop once, any other relationship from both ends.
    ("MATCH (a)-[:T]-(b) RETURN a.k, b.k",
     "SELECT s, d FROM e WHERE t = 'T' UNION ALL SELECT d, s FROM e WHERE t = 'T' AND s <> d"),
    ("MATCH (a)-[:T]->(b)-[:T]->(c) RETURN a.k, b.k, c.k",
     "SELECT x.s, x.d, y.d FROM e x JOIN e y ON y.s = x.d AND y.eid <> x.eid "
     "WHERE x.t = 'T' AND y.t = 'T'"),
    ("MATCH (a)-[:T]->(b)<-[:U]-(c) RETURN a.k, b.k, c.k",
     "SELECT x.s, x.d, y.s FROM e x JOIN e y ON y.d = x.d WHERE x.t = 'T' AND y.t = 'U'"),
    ("MATCH (a)-->(b)-->(c)-->(d) RETURN count(*)",
     "SELECT count(*) FROM e x JOIN e y ON y.s = x.d JOIN e z ON z.s = y.d "
     "WHERE x.eid <> y.eid AND y.eid <> z.eid AND x.eid <> z.eid"),
    ("MATCH (a)-[:T]->(b)-[:T]->(c)-[:T]->(a) RETURN count(*)",
     "SELECT count(*) FROM e x JOIN e y ON y.s = x.d JOIN e z ON z.s = y.d AND z.d = x.s "
     "WHERE x.t = 'T' AND y.t = 'T' AND z.t = 'T' "
     "AND x.eid <> y.eid AND y.eid <> z.eid AND x.eid <> z.eid"),
    ("MATCH (a:M), (b:N) RETURN a.k, b.k",
     "SELECT a.v, b.v FROM (SELECT value AS v FROM generate) a, (SELECT value AS v FROM generate) b "
     "WHERE a.v % 2 = 0 AND b.v % 2 = 1"),
    ("MATCH (a) OPTIONAL MATCH (a)-[:U]->(b) RETURN a.k, b.k",
     "SELECT g.value, e.d FROM generate g LEFT JOIN e ON e.s = g.value AND e.t = 'U'"),
]


@pytest.mark.parametrize("cypher,query", SQL_CASES, ids=[c for c, _ in SQL_CASES])
def test_against_sqlite(engines, cypher, query):
    db, sql, _ = engines
    sql.execute("CREATE TEMP TABLE IF NOT EXISTS generate (value INTEGER)")
    if not sql.execute("SELECT count(*) FROM generate").fetchone()[0]:
        sql.executemany("INSERT INTO generate VALUES (?)", [(k,) for k in range(N)])
    want = Counter(tuple(r) for r in sql.execute(query).fetchall())
    assert rows(db, cypher) == want


VAR_CASES = [
    ("-[*0..1]->", 0, 1, "out", None),
    ("-[*2..2]->", 2, 2, "out", None),
    ("-[:T*1..3]->", 1, 3, "out", {"T"}),
    ("<-[*1..2]-", 1, 2, "in", None),
    ("-[:U*1..2]-", 1, 2, "both", {"U"}),
    ("-[*0..3]-", 0, 3, "both", None),
]


@pytest.mark.parametrize("pat,lo,hi,direction,types", VAR_CASES, ids=[c[0] for c in VAR_CASES])
def test_var_length_against_trails(engines, pat, lo, hi, direction, types):
    db, _, es = engines
    got = rows(db, f"MATCH (a){pat}(b) RETURN a.k, b.k")
    want = Counter((s, end) for s in range(N) for end, _ in trails(es, s, lo, hi, direction, types))
    assert got == want
    # Each path: its relationships, in order, are those of a trail.
    got_paths = rows(db, f"MATCH p = (a){pat}(b) RETURN a.k, [r IN relationships(p) | r.e]")
    want_paths = Counter((s, rs) for s in range(N) for _, rs in trails(es, s, lo, hi, direction, types))
    assert got_paths == want_paths


def test_var_length_skips_relationships_the_row_binds(engines):
    # Rows sharing the variable-length source bind different relationships
    # before it; each row's trails avoid its own.
    db, _, es = engines
    got = rows(db, "MATCH p = (x)-[r:T]->(a)-[*1..2]-(b) "
                   "RETURN x.k, a.k, b.k, [q IN relationships(p) | q.e]")
    want = Counter()
    for i, (x, a, t) in enumerate(es):
        if t == "T":
            for end, used in trails(es, a, 1, 2, "both"):
                if i not in used:
                    want[(x, a, end, (i,) + used)] += 1
    assert got == want


def pattern_paths(es, start_label, steps):
    """Every path of a pattern, brute force: (node ks, relationship es,
    length). A step is (lo, hi, direction, types, label of its end node);
    no relationship occurs twice in one path."""
    def label_ok(node, label):
        return label is None or ("N" if node % 2 else "M") == label

    out = []

    def match(i, node, nodes, rels):
        if i == len(steps):
            out.append((tuple(nodes), tuple(rels), len(rels)))
            return
        lo, hi, direction, types, label = steps[i]
        for end, used in trails(es, node, lo, hi, direction, types):
            if label_ok(end, label) and not set(used) & set(rels):
                walked = [node]
                for e in used:  # the nodes each relationship of the trail reaches
                    a, b, _ = es[e]
                    walked.append(b if a == walked[-1] else a)
                match(i + 1, end, nodes + walked[1:], rels + list(used))

    for s in range(N):
        if label_ok(s, start_label):
            match(0, s, [s], [])
    return Counter(out)


# A named path holds its whole pattern, whichever steps have a range.
PATH_CASES = [
    ("(a:M)-[:T]->()-[:T*2..2]->(:N)", "M", [(1, 1, "out", {"T"}, None), (2, 2, "out", {"T"}, "N")]),
    ("(a)-[:T*1..2]->(b)-[:U]->(c)", None, [(1, 2, "out", {"T"}, None), (1, 1, "out", {"U"}, None)]),
    ("(a:N)-[:T]->(b)-[*0..2]->(c)<-[:T]-(d)", "N",
     [(1, 1, "out", {"T"}, None), (0, 2, "out", None, None), (1, 1, "in", {"T"}, None)]),
    ("(a)-[:T*1..2]->(b)-[:U*1..2]-(c)", None,
     [(1, 2, "out", {"T"}, None), (1, 2, "both", {"U"}, None)]),
    ("(a:M)-[*0..0]->(b)-[:U]-(c)", "M", [(0, 0, "out", None, None), (1, 1, "both", {"U"}, None)]),
    ("(a)<-[:T*0..1]-(b:N)-[*1..1]-(c)-[:T]->(d:M)", None,
     [(0, 1, "in", {"T"}, "N"), (1, 1, "both", None, None), (1, 1, "out", {"T"}, "M")]),
    ("(a:N)-[*2..3]-(b)", "N", [(2, 3, "both", None, None)]),
]


@pytest.mark.parametrize("pattern,start,steps", PATH_CASES, ids=[c[0] for c in PATH_CASES])
def test_named_path_holds_the_whole_pattern(engines, pattern, start, steps):
    db, _, es = engines
    got = rows(db, f"MATCH p = {pattern} "
                   "RETURN [x IN nodes(p) | x.k], [r IN relationships(p) | r.e], length(p)")
    assert got == pattern_paths(es, start, steps)


def test_pattern_comprehension_counts_two_hop_trails(engines):
    db, _, es = engines
    got = rows(db, "MATCH (a) RETURN a.k, size([(a)-->()-->(c) | c])")
    want = Counter((s, len(trails(es, s, 2, 2, "out"))) for s in range(N))
    assert got == want
    got = rows(db, "MATCH (a) RETURN a.k, [(a)-[:U]->(c:N) WHERE c.k > 2 | c.k]")
    want = Counter()
    for s in range(N):
        ks = [b for (x, b, t) in es if x == s and t == "U" and b % 2 == 1 and b > 2]
        want[(s, tuple(sorted(ks)))] += 1
    assert Counter({(k[0], tuple(sorted(k[1]))): v for k, v in got.items()}) == want


def list_reads(rs, p_rels):
    """What the read-back query below returns for a relationship list `rs`
    (relationship numbers) whose path's list is `p_rels`."""
    return (tuple(rs), len(rs), rs[0] if rs else None, rs[-1] if rs else None,
            tuple(rs[1:]), all(e >= 0 for e in rs), any(e == 3 for e in rs),
            tuple(rs) == tuple(p_rels))


LIST_READS = ("[x IN {v} | x.e], size({v}), {v}[0].e, {v}[-1].e, [x IN {v}[1..] | x.e], "
              "all(x IN {v} WHERE x.e >= 0), any(x IN {v} WHERE x.e = 3), {v} = relationships(p)")


def test_walk_relationship_list_reads_as_a_list(engines):
    # One step, and two steps whose relationships stay apart: every way of
    # reading a list gives what the trails' lists give.
    db, _, es = engines
    got = rows(db, "MATCH p = (a)-[r*0..3]-(b) RETURN a.k, " + LIST_READS.format(v="r"))
    want = Counter((s,) + list_reads(rs, rs) for s in range(N) for _, rs in trails(es, s, 0, 3, "both"))
    assert got == want
    got = rows(db, "MATCH p = (a)-[r:T*1..2]->(b)-[s*1..2]-(c) RETURN "
                   + LIST_READS.format(v="r") + ", " + LIST_READS.format(v="s"))
    want = Counter()
    for a in range(N):
        for b, rs in trails(es, a, 1, 2, "out", {"T"}):
            for _, ss in trails(es, b, 1, 2, "both"):
                if not set(rs) & set(ss):
                    want[list_reads(rs, rs + ss) + list_reads(ss, rs + ss)] += 1
    assert got == want


def test_walk_relationship_list_groups_and_prints_its_relationships(engines):
    db, _, es = engines
    # Grouped by the list itself: an undirected trail is found from both
    # ends, a self-loop alone once.
    got = rows(db, "MATCH (a)-[r*1..2]-(b) WITH r, count(*) AS n RETURN [x IN r | x.e], n")
    want = Counter(rs for s in range(N) for _, rs in trails(es, s, 1, 2, "both"))
    assert got == Counter((rs, n) for rs, n in want.items())
    # Returned, each relationship is its map, in the compact text of maps.
    text = db.query("MATCH (a)-[r*0..2]-(b) RETURN a.k, r")
    assert text == json.dumps(json.loads(text), separators=(",", ":"))
    ids = {e["properties"]["e"]: e["id"] for rec in json.loads(text)["records"]
           for e in rec["values"][1]}
    nodes = {k: v for k, v in rows(db, "MATCH (n) RETURN n.k, id(n)")}
    got = Counter((rec["values"][0], tuple((x["properties"]["e"], x["id"], x["startNode"], x["endNode"])
                                          for x in rec["values"][1]))
                  for rec in json.loads(text)["records"])
    want = Counter((s, tuple((e, ids[e], nodes[es[e][0]], nodes[es[e][1]]) for e in rs))
                   for s in range(N) for _, rs in trails(es, s, 0, 2, "both"))
    assert got == want
