"""Bulk SET over every relationship or node of a kind, beside SQLite's
UPDATE of the same table, same run.

Builds n :Person nodes {v} and m :FOLLOWS relationships {w} between random
persons in quilfen, and the same rows in a SQLite database file in the same
temporary directory (tables person(id, v, k) and follows(src, dst, w,
weight)). Then times each statement (median of the runs after a warm-up
run; every run rewrites every row) and its SQL form, checks that both
stores end with the same values, and prints the times, the ratio
quilfen / SQLite and the peak memory quilfen's statement added per matched
row (measured in a child process that opens the database and runs the
statement once; "mapped" counts the pages of the database file the
statement read, "heap" leaves them out):

  rels   MATCH ()-[r:FOLLOWS]->() SET r.weight = r.w + $bump   UPDATE follows SET weight = w + ?
  nodes  MATCH (n:Person) SET n.k = n.v + $bump              UPDATE person SET k = v + ?

with $bump (and ?) 1, 2, 3, ... run after run.

quilfen keeps a property-index entry for every property of every node, so
a node SET also moves an index entry a row. For scale, a last line times
the nodes statement against SQLite's UPDATE once person has an index on k
too (the reference the ratio is judged on stays the plain UPDATE above).

  bulk_set_bench.py [--nodes 400000] [--rels 400000] [--reps 3]
"""
import argparse
import json
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import quilfen

# Each run adds another $bump, so that every run changes every row.
STATEMENTS = [
    ("rels", "MATCH ()-[r:FOLLOWS]->() SET r.weight = r.w + $bump",
     "UPDATE follows SET weight = w + ?",
     "MATCH ()-[r:FOLLOWS]->() RETURN sum(r.weight)", "SELECT sum(weight) FROM follows"),
    ("nodes", "MATCH (n:Person) SET n.k = n.v + $bump", "UPDATE person SET k = v + ?",
     "MATCH (n:Person) RETURN sum(n.k)", "SELECT sum(k) FROM person"),
]

# Opens the database, runs the statement once and prints how far the
# process's peak resident memory rose above what it held before, in bytes
# (the peak is reset first: opening a database may pass a higher one), and
# that rise less the pages of the mapped database file the statement made
# resident (clean file pages, which the kernel takes back at will; they stay
# mapped, so their growth up to the end is their growth up to the peak).
PEAK_CHILD = r"""
import sys
import quilfen

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))

db = quilfen.Quilfen(sys.argv[1], map_size_gb=4)
db.query("RETURN 1")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS:")
file_before = status("RssFile:")
db.query(sys.argv[2], '{"bump": 1000}')
peak = status("VmHWM:") - before
print(peak, peak - (status("RssFile:") - file_before))
"""


def timed(run, reps):
    """Median seconds of run(bump) over reps runs after a warm-up, bump 1, 2, ..."""
    run(1)
    times = []
    for bump in range(2, reps + 2):
        started = time.perf_counter()
        run(bump)
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def load(work, n, m, seed):
    rng = random.Random(seed)
    pairs = [(rng.randrange(n), rng.randrange(n), rng.randrange(1000)) for _ in range(m)]
    path = os.path.join(work, "q")
    db = quilfen.Quilfen(path, map_size_gb=4)
    ids = db.add_nodes([("Person", json.dumps({"v": i})) for i in range(n)])
    db.add_edges([(ids[s], ids[d], "FOLLOWS", json.dumps({"w": w})) for s, d, w in pairs])
    con = sqlite3.connect(os.path.join(work, "peer.db"))
    con.execute("CREATE TABLE person (id INTEGER PRIMARY KEY, v INTEGER, k INTEGER)")
    con.execute("CREATE TABLE follows (src INTEGER, dst INTEGER, w INTEGER, weight INTEGER)")
    con.executemany("INSERT INTO person (id, v) VALUES (?, ?)", ((i, i) for i in range(n)))
    con.executemany("INSERT INTO follows (src, dst, w) VALUES (?, ?, ?)", pairs)
    con.commit()
    return path, db, con


def peak_per_row(path, statement, rows):
    """(peak, peak without the mapped file's pages), bytes a matched row."""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(quilfen.__file__)))
    done = subprocess.run([sys.executable, "-c", PEAK_CHILD, path, statement], env=env,
                          capture_output=True, text=True, check=True)
    peak, heap = (int(x) for x in done.stdout.split())
    return peak / rows, heap / rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--nodes", type=int, default=400_000)
    ap.add_argument("--rels", type=int, default=400_000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    print(f"{args.nodes:,} nodes, {args.rels:,} relationships; load average"
          f" {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory() as work:
        path, db, con = load(work, args.nodes, args.rels, args.seed)
        print(f"  {'statement':<10} {'quilfen':>10} {'sqlite':>10} {'ratio':>8}"
              f" {'peak/row':>10} {'heap/row':>10}  same values")
        for label, cypher, sql, check_cypher, check_sql in STATEMENTS:
            rows = args.rels if label == "rels" else args.nodes
            qt = timed(lambda bump, c=cypher: db.query(c, json.dumps({"bump": bump})), args.reps)

            def update(bump, s=sql):
                con.execute(s, (bump,))
                con.commit()

            st = timed(update, args.reps)
            got = json.loads(db.query(check_cypher))["records"][0]["values"][0]
            same = got == con.execute(check_sql).fetchone()[0]
            del db
            peak, heap = peak_per_row(path, cypher, rows)
            db = quilfen.Quilfen(path, map_size_gb=4)
            print(f"  {label:<10} {qt * 1000:>8.0f}ms {st * 1000:>8.0f}ms {qt / st:>7.2f}x"
                  f" {peak:>8.0f} B {heap:>8.0f} B  {'yes' if same else 'NO'}")
        # The same node statement against SQLite keeping an index on k, as
        # quilfen keeps one for every node property.
        con.execute("CREATE INDEX person_k ON person (k)")
        con.commit()
        qt = timed(lambda bump: db.query(STATEMENTS[1][1], json.dumps({"bump": bump})), args.reps)

        def indexed_update(bump):
            con.execute(STATEMENTS[1][2], (bump,))
            con.commit()

        st = timed(indexed_update, args.reps)
        print(f"  {'nodes, SQLite with an index on k':<10} {qt * 1000:>8.0f}ms {st * 1000:>8.0f}ms"
              f" {qt / st:>7.2f}x")
        del db
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
