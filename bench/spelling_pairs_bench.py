"""Spellings one step from a fast one, each timed beside that neighbour in
one run, as a ratio.

The graph: --persons Person nodes {i (indexed), name, age, city} and
--follows random FOLLOWS {w} among them. Each pair is (the neighbour the
engine runs fast, the other spelling), the second asking the same question
or one as near as the language allows. Every query runs once to warm up,
then --reps times; the best time is kept. The load average is printed with
the figures.

  spelling_pairs_bench.py [--persons 40000] [--follows 300000] [--reps 5]
                          [--build BUILD_DIR] [--only TEXT ...]
"""
import argparse
import json
import os
import random
import sys
import tempfile
import time

PAIRS = [
    ("WITH alias, WHERE",
     "MATCH (a:Person) WHERE a.age > 80 RETURN count(*)",
     "MATCH (a:Person) WITH a.age AS age WHERE age > 80 RETURN count(*)"),
    ("WITH aliases, aggregate",
     "MATCH (a:Person) RETURN a.city AS c, avg(a.age) AS g ORDER BY c LIMIT 3",
     "MATCH (a:Person) WITH a.city AS c, a.age AS g RETURN c, avg(g) ORDER BY c LIMIT 3"),
    ("degree through WITH",
     "MATCH (a:Person)<-[:FOLLOWS]-(x) RETURN a.name, count(x) AS d ORDER BY d DESC LIMIT 3",
     "MATCH (a:Person)<-[:FOLLOWS]-(x) WITH a, count(x) AS d "
     "RETURN a.name, d ORDER BY d DESC LIMIT 3"),
    ("IN a call of constants",
     "MATCH (a:Person) WHERE a.i >= 1 AND a.i <= 1000 RETURN count(a)",
     "MATCH (a:Person) WHERE a.i IN range(1, 1000) RETURN count(a)"),
    ("whole node under ORDER BY LIMIT",
     "MATCH (a:Person) RETURN a.name ORDER BY a.age DESC, a.i LIMIT 5",
     "MATCH (a:Person) RETURN a ORDER BY a.age DESC, a.i LIMIT 5"),
    ("WITH ... ORDER BY LIMIT",
     "MATCH (a:Person) RETURN a.name ORDER BY a.age DESC, a.i LIMIT 5",
     "MATCH (a:Person) WITH a ORDER BY a.age DESC, a.i LIMIT 5 RETURN a.name"),
    ("two sort keys",
     "MATCH (a:Person) RETURN a.name, a.age ORDER BY a.age DESC LIMIT 5",
     "MATCH (a:Person) RETURN a.name, a.age ORDER BY a.age DESC, a.name LIMIT 5"),
    ("pattern written from its far end",
     "MATCH (a:Person {i: 7})-[:FOLLOWS]->(b) RETURN b.name ORDER BY b.name",
     "MATCH (b)<-[:FOLLOWS]-(a:Person {i: 7}) RETURN b.name ORDER BY b.name"),
    ("cycle in two parts",
     "MATCH (a:Person)-[:FOLLOWS]->(b)-[:FOLLOWS]->(a) RETURN count(*)",
     "MATCH (a:Person)-[:FOLLOWS]->(b), (b)-[:FOLLOWS]->(a) RETURN count(*)"),
    ("two properties in one condition",
     "MATCH (a:Person) WHERE a.age > 80 OR a.age < 20 RETURN count(a)",
     "MATCH (a:Person) WHERE a.age > 80 XOR a.city = 'c1' RETURN count(a)"),
    ("sum of a relationship property",
     "MATCH (a:Person)-[r:FOLLOWS]->(b) WHERE r.w > 9.5 RETURN count(*)",
     "MATCH (a:Person)-[r:FOLLOWS]->(b) RETURN sum(r.w)"),
    ("node IN a collected list",
     "MATCH (a:Person) WHERE a.age > 88 MATCH (a)-[:FOLLOWS]->(b) RETURN count(b)",
     "MATCH (a:Person) WHERE a.age > 88 WITH collect(a) AS xs "
     "MATCH (x)-[:FOLLOWS]->(b) WHERE x IN xs RETURN count(b)"),
    ("condition over many values",
     "MATCH (a:Person) WHERE a.age > 80 RETURN count(*)",
     "MATCH (a:Person) WHERE a.name STARTS WITH 'p12' RETURN count(*)"),
    ("arithmetic over many values",
     "MATCH (a:Person) WHERE a.age > 80 RETURN count(*)",
     "MATCH (a:Person) WHERE a.i % 7 = 0 RETURN count(*)"),
    ("string range",
     "MATCH (a:Person) WHERE a.age > 80 RETURN count(*)",
     "MATCH (a:Person) WHERE a.name > 'p5' RETURN count(*)"),
    ("far node tested",
     "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN count(*)",
     "MATCH (a:Person)-[:FOLLOWS]->(b) WHERE b.age > 80 RETURN count(*)"),
    ("far node tested in OPTIONAL MATCH",
     "MATCH (a:Person)-[:FOLLOWS]->(b) WHERE b.age > 80 RETURN count(b)",
     "MATCH (a:Person) OPTIONAL MATCH (a)-[:FOLLOWS]->(b) WHERE b.age > 80 RETURN count(b)"),
    ("RETURN DISTINCT after a hop",
     "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN b.city, count(*)",
     "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN DISTINCT b.city"),
    ("RETURN DISTINCT of a WITH alias",
     "MATCH (a:Person) WITH DISTINCT a.city AS c RETURN c",
     "MATCH (a:Person) WITH a.city AS c RETURN DISTINCT c"),
    ("sort by a string",
     "MATCH (a:Person) RETURN a.name ORDER BY a.age DESC LIMIT 5",
     "MATCH (a:Person) RETURN a.name AS n ORDER BY n LIMIT 5"),
    ("sort by a relationship property",
     "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN b.name ORDER BY b.age DESC LIMIT 5",
     "MATCH (a:Person)-[r:FOLLOWS]->(b) RETURN b.name ORDER BY r.w DESC LIMIT 5"),
    ("type alternatives",
     "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN a.city, count(*)",
     "MATCH (a:Person)-[:FOLLOWS|KNOWS]->(b) RETURN a.city, count(*)"),
    ("undirected second hop",
     "MATCH (a:Person)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c) WHERE a.age > 85 RETURN count(*)",
     "MATCH (a:Person)-[:FOLLOWS]->(b)-[:FOLLOWS]-(c) WHERE a.age > 85 RETURN count(*)"),
    ("named path nothing reads",
     "MATCH (a:Person)-[:FOLLOWS*1..2]->(c) RETURN count(*)",
     "MATCH p = (a:Person)-[:FOLLOWS*1..2]->(c) RETURN count(*)"),
    ("count of a walk's list",
     "MATCH (a:Person)-[r:FOLLOWS*1..2]->(c) RETURN count(*)",
     "MATCH (a:Person)-[r:FOLLOWS*1..2]->(c) RETURN count(r)"),
    ("walk's list tested for null",
     "MATCH (a:Person)-[r:FOLLOWS*1..2]->(c) RETURN count(*)",
     "MATCH (a:Person)-[r:FOLLOWS*1..2]->(c) WHERE r IS NOT NULL RETURN count(*)"),
    ("node IN a list of every node",
     "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN count(*)",
     "MATCH (a:Person) WITH collect(a) AS xs "
     "MATCH (x)-[:FOLLOWS]->(b) WHERE x IN xs RETURN count(*)"),
    ("size() of a comprehension returned",
     "MATCH (a:Person)<-[:FOLLOWS]-(x) RETURN a.name, count(x) AS d ORDER BY d DESC, a.name LIMIT 3",
     "MATCH (a:Person) RETURN a.name, size([(a)<-[:FOLLOWS]-(x) | x]) AS d "
     "ORDER BY d DESC, a.name LIMIT 3"),
    ("DISTINCT of one of two WITH aliases",
     "MATCH (a:Person) RETURN DISTINCT a.age",
     "MATCH (a:Person) WITH a.city AS c, a.age AS g RETURN DISTINCT g"),
    ("comparison of two nodes' properties",
     "MATCH (a:Person)-[:FOLLOWS]->(b) WHERE b.age > 50 RETURN count(*)",
     "MATCH (a:Person)-[:FOLLOWS]->(b) WHERE a.age > b.age RETURN count(*)"),
    ("condition over two nodes",
     "MATCH (a:Person)-[:FOLLOWS]->(b) WHERE b.age > 50 RETURN count(*)",
     "MATCH (a:Person)-[:FOLLOWS]->(b) WHERE abs(a.age - b.age) < 5 RETURN count(*)"),
    ("count(DISTINCT r)",
     "MATCH (a:Person)-[r:FOLLOWS]->(b) RETURN count(DISTINCT b)",
     "MATCH (a:Person)-[r:FOLLOWS]->(b) RETURN count(DISTINCT r)"),
    ("a constant bound by WITH",
     "MATCH (a:Person)-[:FOLLOWS]->(b) WHERE b.age > 50 RETURN count(*)",
     "WITH 50 AS lim MATCH (a:Person)-[:FOLLOWS]->(b) WHERE b.age > lim RETURN count(*)"),
    ("a constant item nothing reads",
     "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN count(*)",
     "MATCH (a:Person) WITH a, 1 AS one MATCH (a)-[:FOLLOWS]->(b) RETURN count(*)"),
    ("a list bound by WITH",
     "MATCH (a:Person) WHERE a.i IN [81, 82] RETURN count(*)",
     "WITH [81, 82] AS xs MATCH (a:Person) WHERE a.i IN xs RETURN count(*)"),
    ("a property by subscript",
     "MATCH (a:Person) WHERE a.age > 80 RETURN count(*)",
     "MATCH (a:Person) WHERE a['age'] > 80 RETURN count(*)"),
    ("a property through properties()",
     "MATCH (a:Person)-[r:FOLLOWS]->(b) RETURN avg(r.w)",
     "MATCH (a:Person)-[r:FOLLOWS]->(b) RETURN avg(properties(r).w)"),
    ("count of a literal",
     "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN count(*)",
     "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN count(1)"),
    ("sort key computed from a property",
     "MATCH (a:Person) RETURN a.name ORDER BY a.age DESC LIMIT 5",
     "MATCH (a:Person) RETURN a.name ORDER BY -a.age LIMIT 5"),
    ("WITH ... ORDER BY ... LIMIT returned",
     "MATCH (a:Person)-[:FOLLOWS]->(b) WITH a, count(*) AS d RETURN a.name, d "
     "ORDER BY d DESC LIMIT 3",
     "MATCH (a:Person)-[:FOLLOWS]->(b) WITH a, count(*) AS d ORDER BY d DESC LIMIT 3 "
     "RETURN a.name, d"),
    ("pattern from its unlabelled end",
     "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN count(*)",
     "MATCH (b)<-[:FOLLOWS]-(a:Person) RETURN count(*)"),
    ("nodes compared by identity",
     "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN b.city, count(*)",
     "MATCH (a:Person)-[:FOLLOWS]->(b) WHERE a <> b RETURN b.city, count(*)"),
    ("ids compared",
     "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN b.city, count(*)",
     "MATCH (a:Person)-[:FOLLOWS]->(b) WHERE id(a) < id(b) RETURN b.city, count(*)"),
    ("count of a named path",
     "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN count(*)",
     "MATCH p = (a:Person)-[:FOLLOWS]->(b) RETURN count(p)"),
    ("a range of one step",
     "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN count(*)",
     "MATCH (a:Person)-[:FOLLOWS*1]->(b) RETURN count(*)"),
    ("WITH * between",
     "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN count(*)",
     "MATCH (a:Person)-[:FOLLOWS]->(b) WITH * RETURN count(*)"),
    ("an item that may fail, under a cut",
     "MATCH (a:Person) RETURN a.name, a.age ORDER BY a.age DESC LIMIT 5",
     "MATCH (a:Person) RETURN a.name + '!', a.age ORDER BY a.age DESC LIMIT 5"),
    ("a type tested by WHERE",
     "MATCH (a:Person)-[r:FOLLOWS]->(b) RETURN count(*)",
     "MATCH (a:Person)-[r]->(b) WHERE type(r) = 'FOLLOWS' RETURN count(*)"),
    ("a label tested as list membership",
     "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN count(*)",
     "MATCH (a)-[:FOLLOWS]->(b) WHERE 'Person' IN labels(a) RETURN count(*)"),
    ("a constant beside a grouping key",
     "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN b.city, count(*)",
     "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN b.city, count(*), 'x' AS t"),
    ("UNWIND of a collected list",
     "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN count(*)",
     "MATCH (a:Person) WITH collect(a) AS xs UNWIND xs AS x MATCH (x)-[:FOLLOWS]->(b) "
     "RETURN count(*)"),
    ("two hops, the end apart from the start",
     "MATCH (a:Person)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c) RETURN count(*)",
     "MATCH (a:Person)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c) WHERE a <> c RETURN count(*)"),
    ("two hops apart, grouped",
     "MATCH (a:Person)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c) RETURN a.city, count(*)",
     "MATCH (a:Person)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c) WHERE a <> c RETURN a.city, count(*)"),
    ("a constant as the only grouping key",
     "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN count(*)",
     "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN count(*), 1 AS one"),
    ("a grouping key computed from a property",
     "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN b.city, count(*)",
     "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN toUpper(b.city), count(*)"),
    ("a key computed from a number",
     "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN b.age, count(*)",
     "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN b.age / 10 AS decade, count(*)"),
]


def load(db, persons, follows):
    rng = random.Random(1)
    rows = [{"i": i, "name": f"p{i}", "age": rng.randrange(18, 90),
             "city": f"c{rng.randrange(50)}"} for i in range(persons)]
    db.query("UNWIND $rows AS r CREATE (:Person {i: r.i, name: r.name, age: r.age, city: r.city})",
             json.dumps({"rows": rows}))
    db.query("CREATE INDEX FOR (n:Person) ON (n.i)")
    edges = [{"a": rng.randrange(persons), "b": rng.randrange(persons), "w": rng.random() * 10}
             for _ in range(follows)]
    for k in range(0, follows, 50000):
        db.query("UNWIND $e AS e MATCH (a:Person {i: e.a}), (b:Person {i: e.b}) "
                 "CREATE (a)-[:FOLLOWS {w: e.w}]->(b)", json.dumps({"e": edges[k:k + 50000]}))


def best(db, query, reps):
    db.query(query)
    times = []
    for _ in range(reps):
        started = time.perf_counter()
        db.query(query)
        times.append(time.perf_counter() - started)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--persons", type=int, default=40000)
    parser.add_argument("--follows", type=int, default=300000)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--only", action="append", default=[],
                        help="run the pairs whose name holds this text (repeatable)")
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import quilfen

    db = quilfen.Quilfen(os.path.join(tempfile.mkdtemp(), "db"))
    load(db, args.persons, args.follows)
    print(f"{args.persons} persons, {args.follows} FOLLOWS; load {os.getloadavg()[0]:.1f}")
    print(f"{'pair':34s} {'neighbour ms':>12s} {'spelling ms':>12s} {'ratio':>7s}")
    for name, fast, other in PAIRS:
        if args.only and not any(part in name for part in args.only):
            continue
        a, b = best(db, fast, args.reps), best(db, other, args.reps)
        print(f"{name:34s} {a * 1000:12.2f} {b * 1000:12.2f} {b / a:7.2f}")
    print(f"load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
