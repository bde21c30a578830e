"""Every DISTINCT aggregate beside count(DISTINCT b) of the same rows, and
SQLite's count(DISTINCT dst), in one run, as ratios.

The graph: n nodes P {name, k = 7 i} and 10 n random relationships R (the
graph of distinct_bench.py). Each query runs in quilfen on the pipeline the
engine chooses and on the row pipeline alone (QUILFEN_ROW_PIPELINE_ONLY=1,
a process of its own), the median of --reps warm runs; its ratio is to
count(DISTINCT b) of the same rows on the same pipeline (ungrouped, or
grouped by a.k % 10 for the grouped forms). A list only measured by size(),
directly or through a WITH's name, is counted instead of collected; a
collect(DISTINCT b) whose elements are read builds a node map per distinct
b: the time to build those maps alone (a list of the nodes of a scan whose
elements are read) is printed beside it, as the part of its time that would
be building the answer. Answers are checked against SQLite's.

  distinct_aggregates_bench.py [--nodes 300000] [--reps 3]
"""
import argparse
import json
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import distinct_bench  # noqa: E402
import plans_bench  # noqa: E402

HOP = "MATCH (a:P)-[:R]->(b) "
GROUP = "(src * 7) % 10"
# (label, our query, SQLite's query of the same answer or None, reference label)
QUERIES = [
    ("count(DISTINCT b)", HOP + "RETURN count(DISTINCT b)",
     "SELECT count(DISTINCT dst) FROM r", None),
    ("size(collect(DISTINCT b))", HOP + "RETURN size(collect(DISTINCT b))",
     "SELECT count(DISTINCT dst) FROM r", "count(DISTINCT b)"),
    ("size(collect(DISTINCT id(b)))", HOP + "RETURN size(collect(DISTINCT id(b)))",
     "SELECT count(DISTINCT dst) FROM r", "count(DISTINCT b)"),
    ("WITH collect(DISTINCT b): size", HOP + "WITH collect(DISTINCT b) AS c RETURN size(c)",
     "SELECT count(DISTINCT dst) FROM r", "count(DISTINCT b)"),
    ("WITH collect(b): size", HOP + "WITH collect(b) AS c RETURN size(c)",
     "SELECT count(dst) FROM r", "count(DISTINCT b)"),
    ("sum(DISTINCT b.k)", HOP + "RETURN sum(DISTINCT b.k)",
     "SELECT 7 * sum(DISTINCT dst) FROM r", "count(DISTINCT b)"),
    ("count(DISTINCT b.k)", HOP + "RETURN count(DISTINCT b.k)",
     "SELECT count(DISTINCT dst) FROM r", "count(DISTINCT b)"),
    ("min, max(DISTINCT b.k)", HOP + "RETURN min(DISTINCT b.k), max(DISTINCT b.k)",
     "SELECT 7 * min(dst), 7 * max(dst) FROM r", "count(DISTINCT b)"),
    ("avg, stDev(DISTINCT b.k)", HOP + "RETURN round(avg(DISTINCT b.k)), "
     "round(stDev(DISTINCT b.k))", None, "count(DISTINCT b)"),
    ("node maps alone", "MATCH (b:P) RETURN size([x IN collect(b) | x])", None, None),
    ("g, count(DISTINCT b)", HOP + "RETURN a.k % 10 AS g, count(DISTINCT b) ORDER BY g",
     f"SELECT {GROUP} AS g, count(DISTINCT dst) FROM r GROUP BY g ORDER BY g", None),
    ("g, size(collect(DISTINCT b))",
     HOP + "RETURN a.k % 10 AS g, size(collect(DISTINCT b)) ORDER BY g",
     f"SELECT {GROUP} AS g, count(DISTINCT dst) FROM r GROUP BY g ORDER BY g",
     "g, count(DISTINCT b)"),
    ("g, collect(DISTINCT id(b))",
     HOP + "RETURN a.k % 10 AS g, size(collect(DISTINCT id(b))) ORDER BY g",
     f"SELECT {GROUP} AS g, count(DISTINCT dst) FROM r GROUP BY g ORDER BY g",
     "g, count(DISTINCT b)"),
    ("g, WITH collect(DISTINCT b)",
     HOP + "WITH a.k % 10 AS g, collect(DISTINCT b) AS c RETURN g, size(c) ORDER BY g",
     f"SELECT {GROUP} AS g, count(DISTINCT dst) FROM r GROUP BY g ORDER BY g",
     "g, count(DISTINCT b)"),
    ("g, sum(DISTINCT b.k)", HOP + "RETURN a.k % 10 AS g, sum(DISTINCT b.k) ORDER BY g",
     f"SELECT {GROUP} AS g, 7 * sum(DISTINCT dst) FROM r GROUP BY g ORDER BY g",
     "g, count(DISTINCT b)"),
]

def ours(path, reps, row_only):
    return distinct_bench.ours(path, reps, row_only, [q for _, q, _, _ in QUERIES])


def sqlite_run(work, reps):
    con = distinct_bench.sqlite_table(work)
    answers = [con.execute(sql).fetchall() if sql else None for _, _, sql, _ in QUERIES]
    times = []
    for _ in range(reps):
        started = time.perf_counter()
        con.execute("SELECT count(DISTINCT dst) FROM r").fetchall()
        times.append(time.perf_counter() - started)
    con.close()
    return answers, statistics.median(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--nodes", type=int, default=300000, help="nodes (10x as many rels)")
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as work:
        plans_bench.load(work, args.nodes, 10 * args.nodes, 80, with_k=True)
        path = os.path.join(work, "db")
        chosen = ours(path, args.reps, False)
        chosen_load = plans_bench.load_text()
        row = ours(path, args.reps, True)
        row_load = plans_bench.load_text()
        lite, lite_s = sqlite_run(work, args.reps)
        lite_load = plans_bench.load_text()
    print(f"{args.nodes} nodes, {10 * args.nodes} relationships; loads: chosen pipeline "
          f"{chosen_load}, row pipeline {row_load}, SQLite {lite_load}")
    print(f"  SQLite count(DISTINCT dst): {lite_s * 1000:.1f} ms")
    print(f"  {'query':<30} {'chosen':>10} {'/ref':>6} {'/SQLite':>8} {'row':>10} {'/ref':>6}"
          "  answer")
    index = {label: i for i, (label, _, _, _) in enumerate(QUERIES)}
    for i, (label, _, sql, ref) in enumerate(QUERIES):
        c, r = chosen[i], row[i]
        ok = c["answer"] == r["answer"]
        if sql is not None:
            ok = ok and c["answer"] == [list(a) for a in lite[i]]
        rc = c["seconds"] / chosen[index[ref]]["seconds"] if ref else 1.0
        rr = r["seconds"] / row[index[ref]]["seconds"] if ref else 1.0
        print(f"  {label:<30} {c['seconds'] * 1000:8.1f}ms {rc:6.2f} "
              f"{c['seconds'] / lite_s:8.2f} {r['seconds'] * 1000:8.1f}ms {rr:6.2f}  "
              f"{json.dumps(c['answer'])[:30]}{'' if ok else '  ANSWER DIFFERS'}")


if __name__ == "__main__":
    main()
