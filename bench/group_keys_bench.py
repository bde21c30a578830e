"""Grouping and DISTINCT keys on the row pipeline, this build beside another
build of quilfen in the same run, as ratios.

The keys are of every kind the row Aggregate and Distinct operators meet:
one or two integers, nodes, an integer beside a node, strings, numbers of
which some are integral floats, and the key of a whole row. Each query is
timed in a process of its own per build (QUILFEN_ROW_PIPELINE_ONLY=1, or
the pipeline the engine chooses with --chosen), round after round, the
builds alternating which goes first; the median of the rounds. Answers are
compared between the builds.

With --instructions each query's instructions are counted instead, under
valgrind's callgrind: a process that runs it three times less one that runs
it once, halved. That figure does not move with the machine's load.

The graph: --persons Person nodes {name, age, k} and --follows random
FOLLOWS among them (the graph of grouping_bench.py).

  group_keys_bench.py --against BUILD_DIR [--build BUILD_DIR] [--persons 40000]
                      [--follows 300000] [--rounds 5] [--chosen] [--instructions]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import distinct_bench  # noqa: E402
import grouping_bench  # noqa: E402

HOP = "MATCH (a:Person)-[:FOLLOWS]->(b) "
RANGE = "UNWIND range(1, 300000) AS x "
TAIL = ", count(*) AS c RETURN count(*), sum(c)"

# (label, query); every answer is one row
QUERIES = [
    ("group x % 1000", RANGE + "WITH x % 1000 AS g" + TAIL),
    ("group x % 100, x % 7", RANGE + "WITH x % 100 AS g, x % 7 AS h" + TAIL),
    ("group x, x % 3", RANGE + "WITH x AS g, x % 3 AS h" + TAIL),
    ("group toString(x % 1000)", RANGE + "WITH toString(x % 1000) AS g" + TAIL),
    ("group x % 1000 / 2.0", RANGE + "WITH x % 1000 / 2.0 AS g" + TAIL),
    ("group b", HOP + "WITH b" + TAIL),
    ("group a.age + b.age", HOP + "WITH a.age + b.age AS g" + TAIL),
    ("group a, b.age", HOP + "WITH a, b.age AS g" + TAIL),
    ("group a.k % 10, b", HOP + "WITH a.k % 10 AS g, b" + TAIL),
    ("group b.name", HOP + "WITH b.name AS g" + TAIL),
    ("distinct b", HOP + "WITH DISTINCT b RETURN count(*)"),
    ("distinct x % 1000", RANGE + "WITH DISTINCT x % 1000 AS g RETURN count(*)"),
    ("distinct x % 100, x % 7", RANGE + "WITH DISTINCT x % 100 AS g, x % 7 AS h RETURN count(*)"),
    ("distinct a.age, b.age", HOP + "WITH DISTINCT a.age AS p, b.age AS q RETURN count(*)"),
    ("distinct toString(x % 1000)",
     RANGE + "WITH DISTINCT toString(x % 1000) AS g RETURN count(*)"),
    ("distinct a, b", HOP + "WITH DISTINCT a, b RETURN count(*)"),
]

# Runs one query `runs` times after opening the database (for callgrind).
COUNTED = """
import sys
import quilfen
path, query, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
db = quilfen.Quilfen(path, map_size_gb=8)
for _ in range(runs):
    db.query(query)
"""


def child_env(module_dir, row_only):
    env = dict(os.environ, PYTHONPATH=module_dir)
    env.pop("QUILFEN_ROW_PIPELINE_ONLY", None)
    if row_only:
        env["QUILFEN_ROW_PIPELINE_ONLY"] = "1"
    return env


def load(module_dir, work, data):
    path = os.path.join(work, "db-" + str(abs(hash(module_dir))))
    if not os.path.exists(path):
        subprocess.run([sys.executable, "-c", grouping_bench.LOADER, path, data],
                       env=child_env(module_dir, False), check=True)
    return path


def timed(module_dir, path, row_only):
    done = subprocess.run([sys.executable, "-c", distinct_bench.CHILD, path, "3"],
                          env=child_env(module_dir, row_only), check=True,
                          input=json.dumps([q for _, q in QUERIES]), capture_output=True,
                          text=True)
    return json.loads(done.stdout)


def instructions(module_dir, path, query, runs, row_only):
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                        sys.executable, "-c", COUNTED, path, query, str(runs)],
                       env=child_env(module_dir, row_only), capture_output=True, text=True)
    for line in r.stderr.splitlines():
        if "Collected :" in line:
            return int(line.split(":")[-1].strip())
    raise SystemExit(r.stderr[-400:])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build"))
    ap.add_argument("--against", required=True)
    ap.add_argument("--persons", type=int, default=40000)
    ap.add_argument("--follows", type=int, default=300000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--chosen", action="store_true",
                    help="the pipeline the engine chooses instead of the row pipeline")
    ap.add_argument("--instructions", action="store_true")
    ap.add_argument("--only", help="the queries whose label contains this text")
    args = ap.parse_args()
    global QUERIES
    if args.only:
        QUERIES = [q for q in QUERIES if args.only in q[0]]
    row_only = not args.chosen
    builds = [("this", os.path.join(os.path.abspath(args.build), "python")),
              ("against", os.path.join(os.path.abspath(args.against), "python"))]
    graph = grouping_bench.make_graph(args.persons, args.follows)
    with tempfile.TemporaryDirectory() as work:
        data = os.path.join(work, "graph.json")
        with open(data, "w") as f:
            json.dump(graph, f)
        paths = {name: load(d, work, data) for name, d in builds}
        pipe = "chosen pipeline" if args.chosen else "row pipeline"
        if args.instructions:
            print(f"{args.persons} persons, {args.follows} FOLLOWS, {pipe}; instructions per run")
            print(f"  {'query':<30} {'this':>14} {'against':>14} {'this/it':>8}")
            for label, q in QUERIES:
                n = {}
                for name, d in builds:
                    one = instructions(d, paths[name], q, 1, row_only)
                    three = instructions(d, paths[name], q, 3, row_only)
                    n[name] = (three - one) / 2
                print(f"  {label:<30} {n['this']:>14,.0f} {n['against']:>14,.0f} "
                      f"{n['this'] / n['against']:>8.3f}")
            return
        rounds = {name: [] for name, _ in builds}
        loads = []
        for r in range(args.rounds):
            order = builds if r % 2 == 0 else builds[::-1]
            for name, d in order:
                rounds[name].append(timed(d, paths[name], row_only))
            loads.append(os.getloadavg()[0])
    print(f"{args.persons} persons, {args.follows} FOLLOWS, {pipe}, {args.rounds} rounds; "
          f"load (1 min) {min(loads):.1f}-{max(loads):.1f}")
    print(f"  {'query':<30} {'this ms':>9} {'against ms':>11} {'this/it':>8}  answer")
    for i, (label, _) in enumerate(QUERIES):
        t = {name: statistics.median(g[i]["seconds"] for g in got) for name, got in rounds.items()}
        same = rounds["this"][0][i]["answer"] == rounds["against"][0][i]["answer"]
        print(f"  {label:<30} {t['this'] * 1e3:>9.2f} {t['against'] * 1e3:>11.2f} "
              f"{t['this'] / t['against']:>8.3f}  {'same' if same else 'DIFFERS'}")


if __name__ == "__main__":
    main()
