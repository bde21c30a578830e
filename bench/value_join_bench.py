"""Joins on an equality of values, and the index choice over conditions in
any order, each beside its reference in the same run, as a ratio.

1. Two parts of a MATCH, or a part and a value of an earlier WITH, joined by
   an equality of values, on --q nodes :Q {k, v} (k drawn from --q / 3
   values, v distinct), beside SQLite's join of the same table with itself
   (in memory, indexes on k and v):

     MATCH (a:Q), (b:Q) WHERE a.k = b.k AND a.v < b.v RETURN count(*)
     MATCH (a:Q), (b:Q) WHERE a.v = b.v + 1 RETURN count(*)
     MATCH (a:Q) WITH a.k AS g MATCH (b:Q) WHERE b.k = g RETURN count(*)
     MATCH (a:Q), (b:Q) WHERE a.k = b.k AND a.v < b.v RETURN a.v, b.v
       (every pair made into a row)

   and the row pipeline alone (QUILFEN_ROW_PIPELINE_ONLY=1) beside the same.

2. Conditions on a scanned node written before an indexed equality or range
   (WHERE a.bio IS NOT NULL AND a.age = 44, ...) beside the same conditions
   with the indexed one first, on the social graph of --persons persons
   (bench/social, every property indexed).

  value_join_bench.py [--q 3000] [--persons 40000] [--reps 5] [--items 1,2]

Times are the median of --reps warm runs, the load average printed with
each section.
"""
import argparse
import json
import os
import random
import sqlite3
import statistics
import sys
import tempfile
import time

import quilfen

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "social"))
import distinct_bench  # noqa: E402

JOINS = [
    ("a.k = b.k AND a.v < b.v",
     "MATCH (a:Q), (b:Q) WHERE a.k = b.k AND a.v < b.v RETURN count(*)",
     "SELECT count(*) FROM q a, q b WHERE a.k = b.k AND a.v < b.v"),
    ("a.v = b.v + 1",
     "MATCH (a:Q), (b:Q) WHERE a.v = b.v + 1 RETURN count(*)",
     "SELECT count(*) FROM q a, q b WHERE a.v = b.v + 1"),
    ("WITH a.k AS g ... b.k = g",
     "MATCH (a:Q) WITH a.k AS g MATCH (b:Q) WHERE b.k = g RETURN count(*)",
     "SELECT count(*) FROM q a, q b WHERE b.k = a.k"),
    ("a.k = b.k AND a.v < b.v, rows",
     "MATCH (a:Q), (b:Q) WHERE a.k = b.k AND a.v < b.v RETURN a.v, b.v",
     "SELECT a.v, b.v FROM q a, q b WHERE a.k = b.k AND a.v < b.v"),
]

# (label, spelling, its fast spelling)
ORDERS = [
    ("IS NOT NULL before =",
     "MATCH (a:Person) WHERE a.bio IS NOT NULL AND a.age = 44 RETURN count(*)",
     "MATCH (a:Person) WHERE a.age = 44 AND a.bio IS NOT NULL RETURN count(*)"),
    ("range before =",
     "MATCH (a:Person) WHERE a.age > 20 AND a.id = 77 RETURN a.name",
     "MATCH (a:Person) WHERE a.id = 77 AND a.age > 20 RETURN a.name"),
    ("unindexed before range",
     "MATCH (a:Person) WHERE a.name STARTS WITH 'A' AND a.age >= 70 RETURN count(*)",
     "MATCH (a:Person) WHERE a.age >= 70 AND a.name STARTS WITH 'A' RETURN count(*)"),
    ("bounds apart",
     "MATCH (a:Person) WHERE a.age >= 40 AND a.isMarried AND a.age < 42 RETURN count(*)",
     "MATCH (a:Person) WHERE a.age >= 40 AND a.age < 42 AND a.isMarried RETURN count(*)"),
]

def load_avg():
    return os.getloadavg()[0]


def timed_sqlite(db, sql, reps):
    answer = db.execute(sql).fetchall()
    times = []
    for _ in range(reps):
        started = time.perf_counter()
        db.execute(sql).fetchall()
        times.append(time.perf_counter() - started)
    return statistics.median(times), answer


def quilfen_times(path, queries, reps, row_only):
    """(median seconds, answer summary) per query, in a child process."""
    out = []
    for r in distinct_bench.ours(path, reps, row_only, queries):
        rows = r["answer"]
        one = len(rows) == 1 and len(rows[0]) == 1
        out.append([r["seconds"], rows[0][0] if one else f"{len(rows)} rows"])
    return out


def item1(args, work):
    rng = random.Random(95)
    n = args.q
    rows = [(rng.randrange(max(n // 3, 1)), i) for i in range(n)]
    path = os.path.join(work, "q")
    db = quilfen.Quilfen(path)
    db.query("UNWIND $rows AS r CREATE (:Q {k: r[0], v: r[1]})", json.dumps({"rows": rows}))
    del db
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE q (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER)")
    lite.executemany("INSERT INTO q (k, v) VALUES (?, ?)", rows)
    lite.execute("CREATE INDEX q_k ON q (k)")
    lite.execute("CREATE INDEX q_v ON q (v)")
    lite.execute("ANALYZE")
    print(f"1. joins on values, {n} x {n} :Q nodes, k of {n // 3} values "
          f"(load {load_avg():.1f})")
    peer = [timed_sqlite(lite, sql, args.reps) for _, _, sql in JOINS]
    for row_only in (False, True):
        ours = quilfen_times(path, [q for _, q, _ in JOINS], args.reps, row_only)
        print(f"  {'row pipeline' if row_only else 'engine choice'} (load {load_avg():.1f})")
        for (label, _, _), (t, answer), (pt, rows) in zip(JOINS, ours, peer):
            theirs = rows[0][0] if len(rows) == 1 and len(rows[0]) == 1 else f"{len(rows)} rows"
            same = "" if answer == theirs else f"ANSWERS DIFFER ({theirs})"
            print(f"    {label:<34} {t * 1000:9.2f} ms   SQLite {pt * 1000:9.2f} ms"
                  f"   {t / pt:6.2f}x   {answer} {same}")


def item2(args, work):
    import generate as social_generate
    import load as social_load
    csv_dir = os.path.join(work, "social")
    social_generate.generate(csv_dir, args.persons)
    path = os.path.join(work, "social_db")
    db = quilfen.Quilfen(path, map_size_gb=8)
    social_load.load(db, csv_dir)
    del db
    print(f"2. index choice over conditions in any order, {args.persons} persons "
          f"(load {load_avg():.1f})")
    queries = [q for _, slow, fast in ORDERS for q in (slow, fast)]
    for row_only in (False, True):
        ours = quilfen_times(path, queries, args.reps, row_only)
        print(f"  {'row pipeline' if row_only else 'engine choice'} (load {load_avg():.1f})")
        for k, (label, _, _) in enumerate(ORDERS):
            (t, text), (ft, ftext) = ours[2 * k], ours[2 * k + 1]
            same = "" if text == ftext else "ANSWERS DIFFER"
            print(f"    {label:<26} {t * 1000:9.3f} ms   swapped {ft * 1000:9.3f} ms"
                  f"   {t / ft:6.2f}x   {text} {same}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--q", type=int, default=3000)
    ap.add_argument("--persons", type=int, default=40000)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--items", default="1,2")
    args = ap.parse_args()
    items = {int(i) for i in args.items.split(",")}
    with tempfile.TemporaryDirectory() as work:
        if 1 in items:
            item1(args, work)
        if 2 in items:
            item2(args, work)


if __name__ == "__main__":
    main()
