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

Then writes chosen by a WHERE (--chosen-nodes persons {age}, --chosen-rels
F relationships {w} between random persons), each statement run in a fresh
process on a fresh copy of the database after one read of the properties
it filters on, beside SQLite on disk with synchronous FULL and indexes on
both ends of the relationship table, run the same way:

  MATCH ()-[r:F]->() WHERE r.w < 2.5 DELETE r            DELETE FROM f WHERE w < 2.5
  MATCH ()-[r:F]->() WHERE r.w < 2.5 SET r.weight = r.w  UPDATE f SET weight = w WHERE w < 2.5
  MATCH (n:P) WHERE n.age < 30 SET n.flag = true         UPDATE p SET flag = 1 WHERE age < 30
  MATCH (n:P) WHERE n.age >= 80 DETACH DELETE n          the same three DELETEs in SQL

and the peak memory quilfen's statement added per changed or deleted row.
The commit of a statement starts the background rebuild of the adjacency
snapshot when none is published yet (as in a fresh process that has only
read properties), and that rebuild's memory counts in the peak too.

  bulk_set_bench.py [--nodes 400000] [--rels 400000] [--reps 3]
                    [--chosen-nodes 100000] [--chosen-rels 400000] [--chosen-only]
"""
import argparse
import json
import os
import random
import shutil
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


# The chosen writes: name, warm-up read, statement, the SQL warm-up and
# statements (one transaction), and how many rows the statement changes or
# deletes (computed from the generated data).
CHOSEN = [
    ("delete r", "MATCH ()-[r:F]->() RETURN sum(r.w)",
     "MATCH ()-[r:F]->() WHERE r.w < 2.5 DELETE r",
     "SELECT sum(w) FROM f", ["DELETE FROM f WHERE w < 2.5"]),
    ("set r", "MATCH ()-[r:F]->() RETURN sum(r.w)",
     "MATCH ()-[r:F]->() WHERE r.w < 2.5 SET r.weight = r.w",
     "SELECT sum(w) FROM f", ["UPDATE f SET weight = w WHERE w < 2.5"]),
    ("set n", "MATCH (n:P) RETURN sum(n.age)",
     "MATCH (n:P) WHERE n.age < 30 SET n.flag = true",
     "SELECT sum(age) FROM p", ["UPDATE p SET flag = 1 WHERE age < 30"]),
    ("detach n", "MATCH (n:P) RETURN sum(n.age)",
     "MATCH (n:P) WHERE n.age >= 80 DETACH DELETE n",
     "SELECT sum(age) FROM p",
     ["DELETE FROM f WHERE src IN (SELECT id FROM p WHERE age >= 80)",
      "DELETE FROM f WHERE dst IN (SELECT id FROM p WHERE age >= 80)",
      "DELETE FROM p WHERE age >= 80"]),
]

# Opens the copy, reads the properties the statement filters on, then runs
# the statement once: prints its seconds and how far the peak resident
# memory rose above what the process held before it, less the pages of the
# mapped database file (as PEAK_CHILD).
CHOSEN_CHILD = r"""
import sys, time
import quilfen

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))

db = quilfen.Quilfen(sys.argv[1], map_size_gb=4)
db.query(sys.argv[2])
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS:")
file_before = status("RssFile:")
started = time.perf_counter()
db.query(sys.argv[3])
took = time.perf_counter() - started
peak = status("VmHWM:") - before
print(took, peak - (status("RssFile:") - file_before))
"""

SQL_CHILD = r"""
import sqlite3, sys, time
con = sqlite3.connect(sys.argv[1])
con.execute("PRAGMA synchronous = FULL")
con.execute(sys.argv[2]).fetchall()
started = time.perf_counter()
for s in sys.argv[3:]:
    con.execute(s)
con.commit()
print(time.perf_counter() - started)
"""


def load_chosen(work, n, m, seed):
    """The persons and F relationships in quilfen and SQLite; (quilfen path,
    SQLite path, rows each statement of CHOSEN changes)."""
    rng = random.Random(seed)
    ages = [rng.randrange(100) for _ in range(n)]
    pairs = [(rng.randrange(n), rng.randrange(n), rng.uniform(0, 10)) for _ in range(m)]
    path = os.path.join(work, "chosen")
    db = quilfen.Quilfen(path, map_size_gb=4)
    ids = db.add_nodes([("P", json.dumps({"age": a})) for a in ages])
    db.add_edges([(ids[s], ids[d], "F", json.dumps({"w": w})) for s, d, w in pairs])
    del db
    peer = os.path.join(work, "chosen.db")
    con = sqlite3.connect(peer)
    con.execute("CREATE TABLE p (id INTEGER PRIMARY KEY, age INTEGER, flag INTEGER)")
    con.execute("CREATE TABLE f (src INTEGER, dst INTEGER, w REAL, weight REAL)")
    con.executemany("INSERT INTO p (id, age) VALUES (?, ?)", enumerate(ages))
    con.executemany("INSERT INTO f VALUES (?, ?, ?, NULL)", pairs)
    con.execute("CREATE INDEX f_src ON f (src)")
    con.execute("CREATE INDEX f_dst ON f (dst)")
    con.commit()
    con.close()
    old = {i for i, a in enumerate(ages) if a >= 80}
    light = sum(1 for _, _, w in pairs if w < 2.5)
    detached = sum(1 for s, d, _ in pairs if s in old or d in old)
    return path, peer, [light, light, sum(1 for a in ages if a < 30), len(old) + detached]


def run_child(code, *args):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(quilfen.__file__)))
    done = subprocess.run([sys.executable, "-c", code, *args], env=env, capture_output=True,
                          text=True, check=True)
    return [float(x) for x in done.stdout.split()]


def chosen(args):
    print(f"writes chosen by a WHERE: {args.chosen_nodes:,} persons, {args.chosen_rels:,} F;"
          f" load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"  {'statement':<10} {'rows':>8} {'quilfen':>10} {'sqlite':>10} {'ratio':>8}"
          f" {'heap/row':>10}")
    with tempfile.TemporaryDirectory() as work:
        path, peer, counts = load_chosen(work, args.chosen_nodes, args.chosen_rels, args.seed)
        for (name, warm, cypher, sql_warm, sql), rows in zip(CHOSEN, counts):
            q_times, s_times, heaps = [], [], []
            for _ in range(args.reps):
                copy = os.path.join(work, "copy")
                shutil.rmtree(copy, ignore_errors=True)
                shutil.copytree(path, copy)
                took, heap = run_child(CHOSEN_CHILD, copy, warm, cypher)
                q_times.append(took)
                heaps.append(heap)
                peer_copy = os.path.join(work, "copy.db")
                shutil.copyfile(peer, peer_copy)
                s_times.append(run_child(SQL_CHILD, peer_copy, sql_warm, *sql)[0])
            qt, st = statistics.median(q_times), statistics.median(s_times)
            print(f"  {name:<10} {rows:>8,} {qt * 1000:>8.0f}ms {st * 1000:>8.0f}ms"
                  f" {qt / st:>7.2f}x {statistics.median(heaps) / rows:>8.0f} B")
    print(f"load average after: {os.getloadavg()[0]:.1f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--nodes", type=int, default=400_000)
    ap.add_argument("--rels", type=int, default=400_000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--chosen-nodes", type=int, default=100_000)
    ap.add_argument("--chosen-rels", type=int, default=400_000)
    ap.add_argument("--chosen-only", action="store_true")
    args = ap.parse_args()
    chosen(args)
    if args.chosen_only:
        return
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
