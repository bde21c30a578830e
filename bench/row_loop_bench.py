"""Shapes that run on the row pipeline one row at a time, beside SQLite on the
same numbers in the same run, as a ratio of times.

  unwind pairs      UNWIND range(1,n) AS x UNWIND range(1,n) AS y
                      WITH x, y WHERE x < y RETURN count(*)
                    the same nested loop over a table of 1..n joined with itself
  unwind renamed    the same after WITH x AS a, y AS b (filter a < b)
  unwind sum        the same returning sum(y): every passing row is made
  filtered cross    MATCH (a:P), (b:P) WHERE a.v < b.v RETURN count(*)
                    SELECT count(*) FROM p a, p b WHERE a.v < b.v
  computed cross    MATCH (a:P), (b:P) WHERE abs(a.v - b.v) < 10 RETURN count(*)
                    SELECT count(*) FROM p a, p b WHERE abs(a.v - b.v) < 10
  rel filter        MATCH (a:P)-[r:R]->(b) WHERE r.w < 100 RETURN count(*)
                    SELECT count(*) FROM r WHERE w < 100   (over the edge table)
  rel top-k         MATCH (a:P)-[r:R]->(b) RETURN a.v, b.v, r.w ORDER BY r.w DESC LIMIT 10
                    the join of the edge table with its nodes, ORDER BY w DESC LIMIT 10

Each query runs in a fresh process that opened the database and warmed it
(best of --reps runs), so the figures are the query's own time.

  row_loop_bench.py [--quick] [--pairs 3000] [--nodes 2000] [--rels 300000]
"""
import argparse
import json
import os
import random
import sqlite3
import subprocess
import sys
import tempfile

import quilfen

CHILD = """
import json, sqlite3, sys, time
engine, path, query, reps = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
if engine == "quilfen":
    import quilfen
    db = quilfen.Quilfen(path, map_size_gb=8)
    db.query("MATCH (a:P) WHERE a.v < 3 RETURN a.v")
    run = lambda: json.loads(db.query(query))["records"]
else:
    db = sqlite3.connect(path)
    db.execute("SELECT count(*), sum(v) FROM p").fetchall()
    run = lambda: db.execute(query).fetchall()
best, answer = None, None
for _ in range(reps):
    started = time.perf_counter()
    answer = run()
    took = time.perf_counter() - started
    best = took if best is None else min(best, took)
print(json.dumps({"seconds": best, "answer": str(answer)[:60]}))
"""


def queries(pairs):
    return [
        ("unwind pairs",
         f"UNWIND range(1,{pairs}) AS x UNWIND range(1,{pairs}) AS y "
         "WITH x, y WHERE x < y RETURN count(*)",
         f"WITH RECURSIVE s(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM s WHERE v < {pairs}) "
         "SELECT count(*) FROM s x, s y WHERE x.v < y.v"),
        ("unwind renamed",
         f"UNWIND range(1,{pairs}) AS x UNWIND range(1,{pairs}) AS y "
         "WITH x AS a, y AS b WHERE a < b RETURN count(*)",
         f"WITH RECURSIVE s(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM s WHERE v < {pairs}) "
         "SELECT count(*) FROM s x, s y WHERE x.v < y.v"),
        ("unwind sum",
         f"UNWIND range(1,{pairs}) AS x UNWIND range(1,{pairs}) AS y "
         "WITH x, y WHERE x < y RETURN sum(y)",
         f"WITH RECURSIVE s(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM s WHERE v < {pairs}) "
         "SELECT sum(y.v) FROM s x, s y WHERE x.v < y.v"),
        ("filtered cross", "MATCH (a:P), (b:P) WHERE a.v < b.v RETURN count(*)",
         "SELECT count(*) FROM p a, p b WHERE a.v < b.v"),
        ("computed cross", "MATCH (a:P), (b:P) WHERE abs(a.v - b.v) < 10 RETURN count(*)",
         "SELECT count(*) FROM p a, p b WHERE abs(a.v - b.v) < 10"),
        ("rel filter", "MATCH (a:P)-[r:R]->(b) WHERE r.w < 100 RETURN count(*)",
         "SELECT count(*) FROM r JOIN p a ON a.id = r.src JOIN p b ON b.id = r.dst "
         "WHERE r.w < 100"),
        ("rel top-k",
         "MATCH (a:P)-[r:R]->(b) RETURN a.v, b.v, r.w ORDER BY r.w DESC LIMIT 10",
         "SELECT a.v, b.v, r.w FROM r JOIN p a ON a.id = r.src JOIN p b ON b.id = r.dst "
         "ORDER BY r.w DESC LIMIT 10"),
    ]


def load(work, nodes, rels):
    """The same nodes (v = 0..nodes-1) and relationships (random ends, w a
    random integer below 1000) in a quilfen database and a SQLite file."""
    rng = random.Random(7)
    edges = [(rng.randrange(nodes), rng.randrange(nodes), rng.randrange(1000))
             for _ in range(rels)]
    qpath = os.path.join(work, "q")
    db = quilfen.Quilfen(qpath, map_size_gb=8)
    ids = db.add_nodes([("P", json.dumps({"v": i})) for i in range(nodes)])
    db.add_edges([(ids[s], ids[d], "R", json.dumps({"w": w})) for s, d, w in edges])
    del db
    spath = os.path.join(work, "s.sqlite")
    con = sqlite3.connect(spath)
    con.execute("CREATE TABLE p (id INTEGER PRIMARY KEY, v INTEGER)")
    con.execute("CREATE TABLE r (src INTEGER, dst INTEGER, w INTEGER)")
    con.executemany("INSERT INTO p VALUES (?, ?)", ((i, i) for i in range(nodes)))
    con.executemany("INSERT INTO r VALUES (?, ?, ?)", edges)
    con.commit()
    con.close()
    return qpath, spath


def measure(engine, path, query, reps):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(quilfen.__file__)))
    r = subprocess.run([sys.executable, "-c", CHILD, engine, path, query, str(reps)], env=env,
                       capture_output=True, text=True)
    if r.returncode != 0:
        return {"error": r.stderr.strip()[-200:]}
    return json.loads(r.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--pairs", type=int, default=None, help="n of the unwind pairs")
    ap.add_argument("--nodes", type=int, default=None, help="nodes of the filtered cross product")
    ap.add_argument("--rels", type=int, default=None)
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()
    pairs = args.pairs or (1000 if args.quick else 3000)
    nodes = args.nodes or (1000 if args.quick else 2000)
    rels = args.rels or (30_000 if args.quick else 300_000)
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; "
          f"{pairs} unwound, {nodes} nodes, {rels:,} relationships")
    print(f"  {'query':<16} {'quilfen':>11} {'sqlite':>11} {'ratio':>8}  answers")
    with tempfile.TemporaryDirectory() as work:
        qpath, spath = load(work, nodes, rels)
        for label, cypher, sql in queries(pairs):
            q = measure("quilfen", qpath, cypher, args.reps)
            s = measure("sqlite", spath, sql, args.reps)
            if "error" in q or "error" in s:
                print(f"  {label:<16}: {q.get('error') or s.get('error')}")
                continue
            ratio = q["seconds"] / s["seconds"] if s["seconds"] > 0 else float("inf")
            print(f"  {label:<16} {q['seconds'] * 1000:>9.1f}ms {s['seconds'] * 1000:>9.1f}ms"
                  f" {ratio:>7.2f}x  {q['answer'][:30]} | {s['answer'][:30]}")
    print(f"load average {os.getloadavg()[0]:.1f} after the run")


if __name__ == "__main__":
    main()
