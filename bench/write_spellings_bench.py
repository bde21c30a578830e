"""Writes beside their reading twins, in one run, as ratios.

A write clause reads its rows first (a MATCH, a grouping, a join) and then
writes them. Each write statement here is timed beside two references in
the same run: its reading twin, the same clauses returning the rows the
write takes, and the plain write of what the twin returned, each entity
sought by its id (the same pages change; its read costs next to nothing).
The ratio is write ÷ (twin + plain write): near 1 when the write's read
costs what the twin costs.

The join writes are also timed beside SQLite's UPDATE ... FROM / INSERT
... SELECT of the same join (in memory, indexes on the joined columns).

The graph: --persons :P {id, k} (k of 100 values) and as many :Q {id, s},
and --follows random :N relationships among the persons. Every statement
runs on a fresh copy of the database (a write changes it) after its twin
has read it once (so the in-memory copies of that state are built, as for
the twin's own timing), --reps times, the median kept; with --against BUILD_DIR, that build of quilfen (another
commit's build tree) runs the same statements in a process of its own
beside this one. The load average is printed with each run.

  write_spellings_bench.py [--persons 20000] [--follows 100000] [--reps 3]
                           [--build BUILD_DIR] [--against BUILD_DIR]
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

HERE = os.path.dirname(os.path.abspath(__file__))

# (label, write, reading twin, plain write, SQLite statement or None). The
# plain write writes what the twin returned ($rows, the first column as
# $ids), each entity sought by its id: the same pages change, and its read
# costs next to nothing.
BY_ID = "UNWIND $rows AS x MATCH (a) WHERE id(a) = x[0] "
CASES = [
    ("join SET",
     "MATCH (a:P), (b:Q) WHERE a.id = b.id SET a.q = b.s",
     "MATCH (a:P), (b:Q) WHERE a.id = b.id RETURN id(a), b.s",
     BY_ID + "SET a.q = x[1]",
     "UPDATE p SET q = q2.s FROM q AS q2 WHERE p.id = q2.id"),
    ("join CREATE, a.id = b.id + 1",
     "MATCH (a:P), (b:P) WHERE a.id = b.id + 1 AND a.k < 10 CREATE (a)-[:NEXT]->(b)",
     "MATCH (a:P), (b:P) WHERE a.id = b.id + 1 AND a.k < 10 RETURN id(a), id(b)",
     BY_ID + "MATCH (b) WHERE id(b) = x[1] CREATE (a)-[:NEXT]->(b)",
     "INSERT INTO next SELECT a.id, b.id FROM p a, p b WHERE a.id = b.id + 1 AND a.k < 10"),
    ("degree SET",
     "MATCH (a:P)<-[:N]-(b) WITH a, count(b) AS d SET a.deg = d",
     "MATCH (a:P)<-[:N]-(b) WITH a, count(b) AS d RETURN id(a), d",
     BY_ID + "SET a.deg = x[1]", None),
    ("friends of friends SET",
     "MATCH (a:P)-[:N]->(b)-[:N]->(c) WHERE a <> c WITH a, count(DISTINCT c) AS f "
     "SET a.fof = f",
     "MATCH (a:P)-[:N]->(b)-[:N]->(c) WHERE a <> c WITH a, count(DISTINCT c) AS f "
     "RETURN id(a), f",
     BY_ID + "SET a.fof = x[1]", None),
    ("hop filter SET",
     "MATCH (a:P)-[:N]->(b) WHERE b.k < 10 SET a.near = true",
     "MATCH (a:P)-[:N]->(b) WHERE b.k < 10 RETURN id(a)",
     BY_ID + "SET a.near = true", None),
    ("relationship SET",
     "MATCH (a:P)-[r:N]->(b:P) WHERE a.k = b.k SET r.same = true",
     "MATCH (a:P)-[r:N]->(b:P) WHERE a.k = b.k RETURN id(r)",
     "MATCH ()-[r:N]->() WHERE id(r) IN $ids SET r.same = true", None),
    ("top-k SET",
     "MATCH (a:P) WITH a ORDER BY a.id DESC LIMIT 100 SET a.top = true",
     "MATCH (a:P) WITH a ORDER BY a.id DESC LIMIT 100 RETURN id(a)",
     BY_ID + "SET a.top = true", None),
    ("anti-join SET",
     "MATCH (a:P) OPTIONAL MATCH (a)-[:N]->(b) WITH a, b WHERE b IS NULL SET a.leaf = true",
     "MATCH (a:P) OPTIONAL MATCH (a)-[:N]->(b) WITH a, b WHERE b IS NULL RETURN id(a)",
     BY_ID + "SET a.leaf = true", None),
]

CHILD = r"""
import json, os, shutil, statistics, sys, time
import quilfen
base, work, reps = sys.argv[1], sys.argv[2], int(sys.argv[3])
cases = json.loads(sys.argv[4])

def timed(q, fresh, warm, params=None):
    times = []
    for _ in range(reps + 1):
        if fresh or not times:
            shutil.rmtree(work, ignore_errors=True)
            shutil.copytree(base, work)
        db = quilfen.Quilfen(work)
        db.query(warm)
        started = time.perf_counter()
        db.query(q, params)
        times.append(time.perf_counter() - started)
        del db
    return statistics.median(times[1:])

out = []
for write, twin, plain in cases:
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(base, work)
    db = quilfen.Quilfen(work)
    rows = [r["values"] for r in json.loads(db.query(twin))["records"]]
    del db
    params = json.dumps({"rows": rows, "ids": [r[0] for r in rows]})
    # Each write starts from the state its twin has read once: the
    # in-memory copies of that state are built, as for the twin's timing.
    out.append([timed(write, True, twin), timed(twin, False, twin),
                timed(plain, True, twin, params)])
print(json.dumps(out))
"""


def load_avg():
    return os.getloadavg()[0]


def build_graph(path, persons, follows):
    import quilfen
    rng = random.Random(95)
    db = quilfen.Quilfen(path)
    ps = db.add_nodes([("P", json.dumps({"id": i, "k": i % 100})) for i in range(1, persons + 1)])
    db.add_nodes([("Q", json.dumps({"id": i, "s": f"q{i}"})) for i in range(1, persons + 1)])
    db.add_edges([(ps[rng.randrange(persons)], ps[rng.randrange(persons)], "N", "{}")
                  for _ in range(follows)])
    del db


def sqlite_times(persons, reps):
    out = {}
    for label, _, _, _, sql in CASES:
        if not sql:
            continue
        times = []
        for _ in range(reps):
            lite = sqlite3.connect(":memory:")
            lite.execute("CREATE TABLE p (id INTEGER PRIMARY KEY, k INTEGER, q TEXT)")
            lite.execute("CREATE TABLE q (id INTEGER PRIMARY KEY, s TEXT)")
            lite.execute("CREATE TABLE next (a INTEGER, b INTEGER)")
            lite.executemany("INSERT INTO p (id, k) VALUES (?, ?)",
                             ((i, i % 100) for i in range(1, persons + 1)))
            lite.executemany("INSERT INTO q VALUES (?, ?)",
                             ((i, f"q{i}") for i in range(1, persons + 1)))
            lite.execute("CREATE INDEX p_k ON p (k)")
            lite.commit()
            started = time.perf_counter()
            lite.execute(sql)
            lite.commit()
            times.append(time.perf_counter() - started)
            lite.close()
        out[label] = statistics.median(times)
    return out


def run_build(pythonpath, base, work, reps):
    env = dict(os.environ, PYTHONPATH=pythonpath)
    cases = json.dumps([[w, t, p] for _, w, t, p, _ in CASES])
    done = subprocess.run([sys.executable, "-c", CHILD, base, work, str(reps), cases],
                          env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--persons", type=int, default=20000)
    ap.add_argument("--follows", type=int, default=100000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--against", help="another build directory (its python/ is used)")
    args = ap.parse_args()
    builds = [("this build", os.path.join(os.path.abspath(args.build), "python"))]
    if args.against:
        builds.append(("against", os.path.join(os.path.abspath(args.against), "python")))
    with tempfile.TemporaryDirectory() as work:
        base = os.path.join(work, "base")
        sys.path.insert(0, builds[0][1])
        build_graph(base, args.persons, args.follows)
        print(f"{args.persons} :P, {args.persons} :Q, {args.follows} :N (load {load_avg():.1f})")
        lite = sqlite_times(args.persons, args.reps)
        results = {}
        for name, path in builds:
            results[name] = run_build(path, base, os.path.join(work, "run"), args.reps)
            print(f"  {name} ran (load {load_avg():.1f})")
        head = "  write (ms)  twin  plain  write/(twin+plain)"
        print(f"{'':32}" + "".join(f"{name:>44}" for name, _ in builds))
        print(f"{'':32}" + head * len(builds) + "   SQLite")
        for k, (label, _, _, _, _) in enumerate(CASES):
            cells = []
            for name, _ in builds:
                w, t, p = results[name][k]
                cells.append(f"{w * 1000:12.1f} {t * 1000:7.1f} {p * 1000:6.1f} "
                             f"{w / (t + p):9.2f}x        ")
            peer = ""
            if label in lite:
                w = results[builds[0][0]][k][0]
                peer = f"{lite[label] * 1000:8.1f} ms ({w / lite[label]:.2f}x)"
            print(f"  {label:<30}" + "".join(cells) + peer)


if __name__ == "__main__":
    main()
