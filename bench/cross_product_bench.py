"""Cross products (two node patterns with nothing between them) over n
labelled nodes each, beside SQLite's join of a table with itself in the same
run, as a ratio of times.

Each query runs in a fresh process that opened the database (or the SQLite
file) and warmed it; the process reports the time and the growth of its
peak resident memory (VmHWM) over the query, so the peak can be read
against the number of pairs:

  count(*)          MATCH (a:P), (b:P) RETURN count(*)
                    SELECT count(*) FROM p a, p b
  count(b)          MATCH (a:P), (b:P) RETURN count(b)        (every pair made)
                    SELECT count(b.v) FROM p a, p b
  limit 5           MATCH (a:P), (b:P) RETURN a.name, b.name LIMIT 5
                    SELECT a.name, b.name FROM p a, p b LIMIT 5
  no pair passes    MATCH (a:P), (b:P) WHERE a.v + b.v = -1 RETURN a.name, b.name
                    SELECT a.name, b.name FROM p a, p b WHERE a.v + b.v = -1

  cross_product_bench.py [--quick] [--sizes 10000,50000,200000]
                         [--pair-sizes 3000,10000] [--peer-pairs 3000000000]

--sizes are the node counts of count(*) and limit 5; --pair-sizes those of
the queries that make every pair (10^8 pairs at 10,000 nodes). SQLite's
count(*), which visits every pair, is left out above --peer-pairs. --quick
runs 10k and 50k, and 2k and 5k.
"""
import argparse
import json
import os
import sqlite3
import subprocess
import sys
import tempfile

import quilfen

QUERIES = [
    ("count(*)", "MATCH (a:P), (b:P) RETURN count(*)", "SELECT count(*) FROM p a, p b"),
    ("count(b)", "MATCH (a:P), (b:P) RETURN count(b)", "SELECT count(b.v) FROM p a, p b"),
    ("limit 5", "MATCH (a:P), (b:P) RETURN a.name, b.name LIMIT 5",
     "SELECT a.name, b.name FROM p a, p b LIMIT 5"),
    ("no pair passes", "MATCH (a:P), (b:P) WHERE a.v + b.v = -1 RETURN a.name, b.name",
     "SELECT a.name, b.name FROM p a, p b WHERE a.v + b.v = -1"),
]
EVERY_PAIR = {"count(b)", "no pair passes"}

CHILD = """
import json, sqlite3, sys, time
def hwm_kb():
    with open('/proc/self/status') as f:
        return next(int(l.split()[1]) for l in f if l.startswith('VmHWM'))
engine, path, query = sys.argv[1:4]
if engine == "quilfen":
    import quilfen
    db = quilfen.Quilfen(path, map_size_gb=8)
    db.query("MATCH (a:P) WHERE a.v < 3 RETURN a.name, a.v")
    run = lambda: json.loads(db.query(query))["records"]
else:
    db = sqlite3.connect(path)
    db.execute("SELECT count(*), sum(v), max(name) FROM p").fetchall()
    run = lambda: db.execute(query).fetchall()
before = hwm_kb()
started = time.perf_counter()
answer = run()
print(json.dumps({"seconds": time.perf_counter() - started,
                  "grown_mb": (hwm_kb() - before) / 1024, "answer": str(answer)[:40]}))
"""


def load(work, n):
    csv = os.path.join(work, f"p{n}.csv")
    with open(csv, "w") as f:
        f.write("name,v\n")
        for i in range(n):
            f.write(f"p{i},{i}\n")
    qpath = os.path.join(work, f"q{n}")
    db = quilfen.Quilfen(qpath, map_size_gb=8)
    db.query(f"COPY P FROM '{csv}'")
    del db
    spath = os.path.join(work, f"s{n}.sqlite")
    con = sqlite3.connect(spath)
    con.execute("CREATE TABLE p (name TEXT, v INTEGER)")
    con.executemany("INSERT INTO p VALUES (?, ?)", ((f"p{i}", i) for i in range(n)))
    con.commit()
    con.close()
    return qpath, spath


def measure(engine, path, query):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(quilfen.__file__)))
    r = subprocess.run([sys.executable, "-c", CHILD, engine, path, query], env=env,
                       capture_output=True, text=True)
    if r.returncode != 0:
        return {"error": r.stderr.strip()[-200:]}
    return json.loads(r.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--sizes", default=None)
    ap.add_argument("--pair-sizes", default=None)
    ap.add_argument("--peer-pairs", type=int, default=3_000_000_000,
                    help="the most pairs SQLite's count(*) is run over")
    args = ap.parse_args()
    sizes = [10_000, 50_000] if args.quick else [10_000, 50_000, 200_000]
    pair_sizes = [2_000, 5_000] if args.quick else [3_000, 10_000]
    if args.sizes:
        sizes = [int(s) for s in args.sizes.split(",")]
    if args.pair_sizes:
        pair_sizes = [int(s) for s in args.pair_sizes.split(",")]
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"  {'query':<16} {'nodes':>8} {'pairs':>16} {'quilfen':>11} {'peak +MiB':>9}"
          f" {'sqlite':>11} {'peak +MiB':>9} {'ratio':>8}")
    with tempfile.TemporaryDirectory() as work:
        for n in sorted(set(sizes) | set(pair_sizes)):
            qpath, spath = load(work, n)
            for label, cypher, sql in QUERIES:
                if n not in (pair_sizes if label in EVERY_PAIR else sizes):
                    continue
                q = measure("quilfen", qpath, cypher)
                if "error" in q:
                    print(f"  {label:<16} {n:>8}: {q['error']}")
                    continue
                if label == "count(*)" and n * n > args.peer_pairs:
                    # SQLite counts pair by pair (40 s for 2.5 billion).
                    print(f"  {label:<16} {n:>8} {n * n:>16,} {q['seconds'] * 1000:>9.1f}ms"
                          f" {q['grown_mb']:>9.1f}  (SQLite not run over {args.peer_pairs:,}"
                          " pairs)")
                    continue
                s = measure("sqlite", spath, sql)
                if "error" in s:
                    print(f"  {label:<16} {n:>8}: {s['error']}")
                    continue
                ratio = q["seconds"] / s["seconds"] if s["seconds"] > 0 else float("inf")
                print(f"  {label:<16} {n:>8} {n * n:>16,} {q['seconds'] * 1000:>9.1f}ms"
                      f" {q['grown_mb']:>9.1f} {s['seconds'] * 1000:>9.1f}ms"
                      f" {s['grown_mb']:>9.1f} {ratio:>7.2f}x")


if __name__ == "__main__":
    main()
