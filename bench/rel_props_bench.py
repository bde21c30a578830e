"""Relationship properties read row by row, beside SQLite's join, same run.

Builds one graph in quilfen and the same data in an in-memory SQLite
database (tables p(id, v) and r(src, dst, w)): n nodes (:P {v}) and m
relationships (:R {w}) between random nodes, w a random integer below 1000.
Then times, warm (median of the runs after one warm-up run), each query in
quilfen on the pipelines the engine chooses and on the row pipeline alone
(QUILFEN_ROW_PIPELINE_ONLY=1, read once per thread, so those runs happen on
a thread of their own), and its SQL form in SQLite, checks that the answers
are equal and prints the times and the ratios quilfen / SQLite:

  rel filter   MATCH (a:P)-[r:R]->(b) WHERE r.w < 100 RETURN count(*)
  rel top-k    MATCH (a:P)-[r:R]->(b) RETURN a.v, b.v, r.w
               ORDER BY r.w DESC, a.v, b.v LIMIT 10
  node filter  MATCH (a:P)-[r:R]->(b) WHERE b.v < 200 RETURN count(*)
  node top-k   MATCH (a:P)-[r:R]->(b) RETURN a.v, b.v ORDER BY b.v DESC, a.v LIMIT 10
               (node properties in the same shapes, for comparison)
  two hops     MATCH (a:P)-[r:R]->(b)-[s:R]->(c) WHERE r.w < 10 AND s.w < 10 RETURN count(*)
  undirected   MATCH (a:P)-[r:R]-(b) WHERE r.w < 100 RETURN count(*)
  range        MATCH (a:P)-[r:R]->(b) WHERE r.w >= 100 AND r.w < 300 RETURN count(*)
  types        MATCH (a:P)-[r:R|S]->(b) WHERE r.w < 100 RETURN count(*)
  in list      MATCH (a:P)-[r:R]->(b) WHERE r.w IN [1, 5, 77, null] RETURN count(*)
  is null      MATCH (a:P)-[r:R]->(b) WHERE r.x IS NULL RETURN count(*)
               (every relationship but one in ten has no x)
  anonymous    MATCH ()-[r:R]->() WHERE r.w > 5 RETURN count(*)
  anon undir   MATCH ()-[r:R]-() WHERE r.w > 5 RETURN count(*)
  undir 2 hops MATCH ()-[r:R]-()-[s:R]-() WHERE r.w < 10 AND s.w < 10
               RETURN count(*)
  two props    MATCH (a:P)-[r:R]->(b) WHERE r.w < r.w2 RETURN count(*)
  two, anon    MATCH ()-[r:R]->() WHERE r.w < r.w2 RETURN count(*)

SQLite holds the same data in memory, with indexes on both ends of r.

  rel_props_bench.py [--nodes 2000] [--rels 300000] [--reps 5]
"""
import argparse
import json
import os
import random
import sqlite3
import statistics
import tempfile
import time

import quilfen

import social_bench  # noqa: E402  (the row-pipeline runner)

QUERIES = [
    ("rel filter", "MATCH (a:P)-[r:R]->(b) WHERE r.w < 100 RETURN count(*)",
     "SELECT count(*) FROM r JOIN p a ON a.id = r.src JOIN p b ON b.id = r.dst WHERE r.w < 100"),
    ("rel top-k",
     "MATCH (a:P)-[r:R]->(b) RETURN a.v, b.v, r.w ORDER BY r.w DESC, a.v, b.v LIMIT 10",
     "SELECT a.v, b.v, r.w FROM r JOIN p a ON a.id = r.src JOIN p b ON b.id = r.dst"
     " ORDER BY r.w DESC, a.v, b.v LIMIT 10"),
    ("node filter", "MATCH (a:P)-[r:R]->(b) WHERE b.v < 200 RETURN count(*)",
     "SELECT count(*) FROM r JOIN p a ON a.id = r.src JOIN p b ON b.id = r.dst WHERE b.v < 200"),
    ("node top-k", "MATCH (a:P)-[r:R]->(b) RETURN a.v, b.v ORDER BY b.v DESC, a.v LIMIT 10",
     "SELECT a.v, b.v FROM r JOIN p a ON a.id = r.src JOIN p b ON b.id = r.dst"
     " ORDER BY b.v DESC, a.v LIMIT 10"),
    ("two hops", "MATCH (a:P)-[r:R]->(b)-[s:R]->(c) WHERE r.w < 10 AND s.w < 10 RETURN count(*)",
     "SELECT count(*) FROM r JOIN p a ON a.id = r.src JOIN r s ON s.src = r.dst"
     " AND s.rowid <> r.rowid JOIN p c ON c.id = s.dst WHERE r.w < 10 AND s.w < 10"),
    ("undirected", "MATCH (a:P)-[r:R]-(b) WHERE r.w < 100 RETURN count(*)",
     "SELECT count(*) FROM (SELECT src, dst, w FROM r UNION ALL"
     " SELECT dst, src, w FROM r WHERE src <> dst) e"
     " JOIN p a ON a.id = e.src JOIN p b ON b.id = e.dst WHERE e.w < 100"),
    ("range", "MATCH (a:P)-[r:R]->(b) WHERE r.w >= 100 AND r.w < 300 RETURN count(*)",
     "SELECT count(*) FROM r JOIN p a ON a.id = r.src JOIN p b ON b.id = r.dst"
     " WHERE r.w >= 100 AND r.w < 300"),
    ("types", "MATCH (a:P)-[r:R|S]->(b) WHERE r.w < 100 RETURN count(*)",
     "SELECT count(*) FROM r JOIN p a ON a.id = r.src JOIN p b ON b.id = r.dst WHERE r.w < 100"),
    ("in list", "MATCH (a:P)-[r:R]->(b) WHERE r.w IN [1, 5, 77, null] RETURN count(*)",
     "SELECT count(*) FROM r JOIN p a ON a.id = r.src JOIN p b ON b.id = r.dst"
     " WHERE r.w IN (1, 5, 77, NULL)"),
    ("is null", "MATCH (a:P)-[r:R]->(b) WHERE r.x IS NULL RETURN count(*)",
     "SELECT count(*) FROM r JOIN p a ON a.id = r.src JOIN p b ON b.id = r.dst WHERE r.x IS NULL"),
    ("anonymous", "MATCH ()-[r:R]->() WHERE r.w > 5 RETURN count(*)",
     "SELECT count(*) FROM r JOIN p a ON a.id = r.src JOIN p b ON b.id = r.dst WHERE r.w > 5"),
    ("anon undir", "MATCH ()-[r:R]-() WHERE r.w > 5 RETURN count(*)",
     "SELECT count(*) FROM (SELECT src, dst, w FROM r UNION ALL"
     " SELECT dst, src, w FROM r WHERE src <> dst) e"
     " JOIN p a ON a.id = e.src JOIN p b ON b.id = e.dst WHERE e.w > 5"),
    ("undir 2 hops",
     "MATCH ()-[r:R]-()-[s:R]-() WHERE r.w < 10 AND s.w < 10 RETURN count(*)",
     "WITH e AS (SELECT rowid AS id, src, dst, w FROM r UNION ALL"
     " SELECT rowid, dst, src, w FROM r WHERE src <> dst)"
     " SELECT count(*) FROM e e1 JOIN e e2 ON e2.src = e1.dst AND e2.id <> e1.id"
     " JOIN p a ON a.id = e1.src JOIN p c ON c.id = e2.dst WHERE e1.w < 10 AND e2.w < 10"),
    ("two props", "MATCH (a:P)-[r:R]->(b) WHERE r.w < r.w2 RETURN count(*)",
     "SELECT count(*) FROM r JOIN p a ON a.id = r.src JOIN p b ON b.id = r.dst WHERE r.w < r.w2"),
    ("two, anon", "MATCH ()-[r:R]->() WHERE r.w < r.w2 RETURN count(*)",
     "SELECT count(*) FROM r JOIN p a ON a.id = r.src JOIN p b ON b.id = r.dst WHERE r.w < r.w2"),
]


def timed(run, reps):
    """(answer, median seconds) over reps runs after one warm-up run."""
    answer = run()
    times = []
    for _ in range(reps):
        started = time.perf_counter()
        answer = run()
        times.append(time.perf_counter() - started)
    return answer, statistics.median(times)


def quilfen_run(db, cypher, reps):
    return timed(lambda: [r["values"] for r in json.loads(db.query(cypher))["records"]], reps)


def interleaved(db, con, reps):
    """Per query, its three runs one after the other (engine's choice, row
    pipeline alone, SQLite), so a change in the machine's load between
    queries touches all three alike."""
    runs = {}
    for label, cypher, sql in QUERIES:
        default = quilfen_run(db, cypher, reps)
        row_only = social_bench.on_row_pipeline(lambda c=cypher: quilfen_run(db, c, reps))
        peer = timed(lambda: [list(t) for t in con.execute(sql).fetchall()], reps)
        runs[label] = (default, row_only, peer)
    return runs


def load(work, n, m, seed):
    rng = random.Random(seed)
    values = list(range(n))
    rng.shuffle(values)
    pairs = [(rng.randrange(n), rng.randrange(n), rng.randrange(1000), rng.randrange(1000))
             for _ in range(m)]
    pairs = [(s, d, w, w if i % 10 == 0 else None, w2) for i, (s, d, w, w2) in enumerate(pairs)]
    db = quilfen.Quilfen(os.path.join(work, "q"), map_size_gb=4)
    ids = db.add_nodes([("P", json.dumps({"v": v})) for v in values])
    db.add_edges([(ids[s], ids[d], "R",
                   json.dumps({"w": w, "w2": w2} if x is None else {"w": w, "x": x, "w2": w2}))
                  for s, d, w, x, w2 in pairs])
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE p (id INTEGER PRIMARY KEY, v INTEGER)")
    con.execute("CREATE TABLE r (src INTEGER, dst INTEGER, w INTEGER, x INTEGER, w2 INTEGER)")
    con.executemany("INSERT INTO p VALUES (?, ?)", enumerate(values))
    con.executemany("INSERT INTO r VALUES (?, ?, ?, ?, ?)", pairs)
    con.execute("CREATE INDEX r_src ON r(src)")
    con.execute("CREATE INDEX r_dst ON r(dst)")
    con.commit()
    return db, con


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--nodes", type=int, default=2000)
    ap.add_argument("--rels", type=int, default=300_000)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    reps = max(1, args.reps)
    print(f"{args.nodes:,} nodes, {args.rels:,} relationships; load average"
          f" {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory() as work:
        db, con = load(work, args.nodes, args.rels, args.seed)
        runs = interleaved(db, con, reps)
        print(f"  {'query':<12} {'default':>10} {'row only':>10} {'sqlite':>10}"
              f" {'default/sq':>10} {'row/sq':>8}  same answers")
        for label, _, _ in QUERIES:
            (qa, qt), (ra, rt), (sa, st) = runs[label]
            same = qa == sa and ra == sa
            print(f"  {label:<12} {qt * 1000:>8.1f}ms {rt * 1000:>8.1f}ms {st * 1000:>8.1f}ms"
                  f" {qt / st:>9.2f}x {rt / st:>7.2f}x  {'yes' if same else 'NO'}")
        del db
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
