"""DISTINCT and grouping by a node or an id over many rows, beside SQLite's
count(DISTINCT dst) on the same relationships in the same run, as a ratio,
at two sizes for the growth with the rows.

The graph: n nodes P and 10 n random relationships R (so nearly every node
is a target). SQLite holds the relationships as an in-memory table
r(src, dst). Each query is timed in quilfen on the pipeline the engine
chooses, and on the row pipeline alone (QUILFEN_ROW_PIPELINE_ONLY=1, a
process of its own), beside

  SELECT count(DISTINCT dst) FROM r

and the peer engine from npm (kuzu, the version of plans_bench.py) with one
thread, when it installs. The answer of every count is checked against
SQLite's. After each size the time over the smaller size's is printed: the
rows grow tenfold. Then the growth once more with both sizes' databases open
in one process and every query alternated between them, round after round
(medians), on each pipeline: both sizes meet the same machine load.

  distinct_bench.py [--sizes 30000,300000] [--reps 3] [--no-peer]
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plans_bench  # noqa: E402

# (label, our query, the peer's text, SQLite's query of the same answer)
QUERIES = [
    ("count(DISTINCT id(b))", "MATCH (a:P)-[:R]->(b) RETURN count(DISTINCT id(b))",
     "MATCH (a:P)-[:R]->(b) RETURN count(DISTINCT b.id)", "SELECT count(DISTINCT dst) FROM r"),
    ("count(DISTINCT b)", "MATCH (a:P)-[:R]->(b) RETURN count(DISTINCT b)",
     "MATCH (a:P)-[:R]->(b) RETURN count(DISTINCT b)", "SELECT count(DISTINCT dst) FROM r"),
    ("WITH DISTINCT b", "MATCH (a:P)-[:R]->(b) WITH DISTINCT b RETURN count(*)",
     "MATCH (a:P)-[:R]->(b) WITH DISTINCT b RETURN count(*)",
     "SELECT count(*) FROM (SELECT DISTINCT dst FROM r)"),
    ("group by b", "MATCH (a:P)-[:R]->(b) WITH b, count(*) AS c RETURN count(*), sum(c)",
     "MATCH (a:P)-[:R]->(b) WITH b, count(*) AS c RETURN count(*), sum(c)",
     "SELECT count(*), sum(c) FROM (SELECT dst, count(*) AS c FROM r GROUP BY dst)"),
    ("group by id(b)",
     "MATCH (a:P)-[:R]->(b) WITH id(b) AS i, count(*) AS c RETURN count(*), sum(c)",
     "MATCH (a:P)-[:R]->(b) WITH b.id AS i, count(*) AS c RETURN count(*), sum(c)",
     "SELECT count(*), sum(c) FROM (SELECT dst, count(*) AS c FROM r GROUP BY dst)"),
    ("b, count(*) top 3",
     "MATCH (a:P)-[:R]->(b) RETURN id(b) AS i, count(*) AS c ORDER BY c DESC, i LIMIT 3",
     "MATCH (a:P)-[:R]->(b) RETURN b.id AS i, count(*) AS c ORDER BY c DESC, i LIMIT 3",
     "SELECT dst, count(*) AS c FROM r GROUP BY dst ORDER BY c DESC, dst LIMIT 3"),
]

CHILD = """
import json, statistics, sys, time
import quilfen
path, reps = sys.argv[1], int(sys.argv[2])
queries = json.loads(sys.stdin.read())
db = quilfen.Quilfen(path, map_size_gb=8)
db.query("MATCH (a:P)-[:R]->(b) RETURN count(*)")
out = []
for q in queries:
    answer = json.loads(db.query(q))["records"]
    times = []
    for _ in range(reps):
        started = time.perf_counter()
        db.query(q)
        times.append(time.perf_counter() - started)
    out.append({"seconds": statistics.median(times), "answer": [r["values"] for r in answer]})
print(json.dumps(out))
"""


def ours(path, reps, row_only, texts=None):
    """Each query's median seconds and answer in a child process; `texts`
    (default: this bench's queries) are the query texts."""
    if texts is None:
        texts = [q for _, q, _, _ in QUERIES]
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(quilfen.__file__)))
    env.pop("QUILFEN_ROW_PIPELINE_ONLY", None)
    if row_only:
        env["QUILFEN_ROW_PIPELINE_ONLY"] = "1"
    r = subprocess.run([sys.executable, "-c", CHILD, path, str(reps)],
                       input=json.dumps(texts), env=env,
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(r.stderr.strip()[-400:])
    return json.loads(r.stdout)


def sqlite_table(work):
    """An in-memory SQLite database with the relationships as r(src, dst)."""
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE r (src INTEGER, dst INTEGER)")
    with open(os.path.join(work, "rels.csv")) as f:
        next(f)
        con.executemany("INSERT INTO r VALUES (?, ?)",
                        (tuple(map(int, line.split(","))) for line in f))
    con.commit()
    return con


def sql_median(con, sql, reps):
    """The median seconds of --reps runs of a SQLite query, and its rows."""
    answer = con.execute(sql).fetchall()
    times = []
    for _ in range(reps):
        started = time.perf_counter()
        con.execute(sql).fetchall()
        times.append(time.perf_counter() - started)
    return statistics.median(times), answer


def sqlite_times(work, reps):
    con = sqlite_table(work)
    out = []
    for _, _, _, sql in QUERIES:
        seconds, answer = sql_median(con, sql, reps)
        out.append({"seconds": seconds, "answer": [list(a) for a in answer]})
    con.close()
    return out


ALTERNATED = """
import json, statistics, sys, time
import quilfen
paths, rounds = json.loads(sys.argv[1]), int(sys.argv[2])
queries = json.loads(sys.stdin.read())
dbs = [quilfen.Quilfen(p, map_size_gb=8) for p in paths]
for db in dbs:
    for q in queries:
        db.query(q)
times = [[[] for _ in queries] for _ in dbs]
for _ in range(rounds):
    for i, q in enumerate(queries):
        for d, db in enumerate(dbs):
            started = time.perf_counter()
            db.query(q)
            times[d][i].append(time.perf_counter() - started)
print(json.dumps([[statistics.median(t) for t in per_db] for per_db in times]))
"""


def alternated(paths, rounds, row_only):
    """Per database, each query's median seconds, the databases opened in one
    process and every query run on each in turn, round after round."""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(quilfen.__file__)))
    env.pop("QUILFEN_ROW_PIPELINE_ONLY", None)
    if row_only:
        env["QUILFEN_ROW_PIPELINE_ONLY"] = "1"
    r = subprocess.run([sys.executable, "-c", ALTERNATED, json.dumps(paths), str(rounds)],
                       input=json.dumps([q for _, q, _, _ in QUERIES]), env=env,
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(r.stderr.strip()[-400:])
    return json.loads(r.stdout)


def run_size(args, nodes, work):
    rels = 10 * nodes
    plans_bench.load(work, nodes, rels, 80)
    path = os.path.join(work, "db")
    chosen = ours(path, args.reps, False)
    chosen_load = plans_bench.load_text()
    row = ours(path, args.reps, True)
    row_load = plans_bench.load_text()
    lite = sqlite_times(work, args.reps)
    lite_load = plans_bench.load_text()
    peer, why = (None, "--no-peer") if args.no_peer else plans_bench.run_peer(
        work, [p for _, _, p, _ in QUERIES], args.reps, 1)
    print(f"{nodes} nodes, {rels} relationships; loads: chosen pipeline {chosen_load}, "
          f"row pipeline {row_load}, SQLite {lite_load}")
    if peer is None:
        print(f"  (no peer: {why})")
    reference = lite[0]["seconds"]
    print(f"  SQLite count(DISTINCT dst): {reference * 1000:.1f} ms")
    print(f"  {'query':<22} {'chosen':>10} {'/ref':>6} {'row':>10} {'/ref':>6} "
          f"{'SQLite same':>11} {'peer 1 thr':>10}  answer")
    times = {}
    for i, (label, _, p, _) in enumerate(QUERIES):
        c, r, s = chosen[i], row[i], lite[i]
        ok = c["answer"] == s["answer"] and r["answer"] == s["answer"]
        got = (peer or {}).get(p) or {}
        peer_text = (f"{statistics.median(got['times_ms']):8.1f}ms" if "times_ms" in got
                     else f"{'-':>10}")
        print(f"  {label:<22} {c['seconds'] * 1000:8.1f}ms {c['seconds'] / reference:6.2f}"
              f" {r['seconds'] * 1000:8.1f}ms {r['seconds'] / reference:6.2f}"
              f" {s['seconds'] * 1000:9.1f}ms {peer_text}  "
              f"{json.dumps(c['answer'])[:30]}{'' if ok else '  ANSWER DIFFERS FROM SQLITE'}")
        times[label] = (c["seconds"], r["seconds"])
    return times


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--sizes", default="30000,300000", help="node counts (10x as many rels)")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--no-peer", action="store_true")
    args = ap.parse_args()
    random.seed(80)
    previous = None
    sizes = [int(s) for s in args.sizes.split(",")]
    with tempfile.TemporaryDirectory() as top:
        works = [os.path.join(top, str(n)) for n in sizes]
        for nodes, work in zip(sizes, works):
            os.mkdir(work)
            times = run_size(args, nodes, work)
            if previous:
                print("  growth over the previous size, separate runs (chosen, row):")
                for label, (c, r) in times.items():
                    pc, pr = previous[label]
                    print(f"    {label:<22} {c / pc:6.1f}x {r / pr:6.1f}x")
            previous = times
        if len(sizes) < 2:
            return
        # The growth again with the sizes alternated query by query in one
        # process, so that both sizes meet the same machine load.
        paths = [os.path.join(w, "db") for w in works]
        rounds = 3 * args.reps
        chosen = alternated(paths, rounds, False)
        chosen_load = plans_bench.load_text()
        row = alternated(paths, args.reps, True)
        row_load = plans_bench.load_text()
        print(f"growth, sizes alternated in one process (medians of {rounds} rounds chosen, "
              f"{args.reps} row; loads: chosen {chosen_load}, row {row_load}):")
        header = "".join(f" {s:>9}" for s in sizes)
        print(f"  {'query':<22}{header} chosen growth{header} row growth")
        for i, (label, _, _, _) in enumerate(QUERIES):
            c = [chosen[d][i] for d in range(len(sizes))]
            r = [row[d][i] for d in range(len(sizes))]
            ct = "".join(f" {x * 1000:7.1f}ms" for x in c)
            rt = "".join(f" {x * 1000:7.1f}ms" for x in r)
            growth = lambda xs: " ".join(f"{xs[k] / xs[k - 1]:5.1f}x" for k in range(1, len(xs)))  # noqa: E731
            print(f"  {label:<22}{ct} {growth(c):>12}{rt} {growth(r):>10}")


if __name__ == "__main__":
    main()
