"""Two builds of the module side by side on the social queries, in one run.

Generates the social data set, loads it once with the new build into a
temporary directory, then in every round runs each query in one child
process per build (old first in odd rounds, new first in even ones), each
opening the same database, running the query once to warm up and timing it
--reps times. Prints per query the median of all timed runs of each build,
in wall-clock time and in processor time (every thread of the process), the
ratios new / old, and whether both builds gave the same answer. On a busy
machine the processor time is the steadier of the two.

  build_ab.py --old OLD_BUILD_DIR --new NEW_BUILD_DIR [--persons 10k]
              [--reps 3] [--rounds 3] [--queries nine] [--instructions]

--instructions counts instead the instructions one run of each query
executes, under valgrind's callgrind (the difference between a process that
runs the query three times and one that runs it once, halved): a figure the
machine's load does not move.

A build directory is one holding python/quilfen.abi3.so (the `build/` of a
worktree after `make demo`).
"""
import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "social"))

import generate  # noqa: E402
import queries  # noqa: E402


def child_env(build):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(os.path.abspath(build), "python")
    return env


def run_child(build, *args, prefix=()):
    r = subprocess.run([*prefix, sys.executable, os.path.abspath(__file__), "--child", *args],
                       env=child_env(build), capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"child failed ({build}): {r.stderr.strip()[-400:]}")
    return json.loads(r.stdout) if not prefix else r.stderr


def instructions(build, db_path, name, runs):
    """Instructions of a process that opens the database and runs the query
    once plus `runs` times."""
    out = run_child(build, "query", db_path, name, str(runs),
                    prefix=("valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"))
    for line in out.splitlines():
        if "Collected :" in line:
            return int(line.split("Collected :")[1].strip())
    raise SystemExit(f"no instruction count from valgrind: {out[-300:]}")


def print_instructions(selected, build_of, db_path):
    print(f"\n{'query':<8}{'old Minstr':>12}{'new Minstr':>12}{'new/old':>9}")
    worst = 0.0
    for q in selected:
        per_run = {}
        for side in ("old", "new"):
            one = instructions(build_of[side], db_path, q.name, 0)
            three = instructions(build_of[side], db_path, q.name, 2)
            per_run[side] = (three - one) / 2
        ratio = per_run["new"] / per_run["old"]
        worst = max(worst, ratio)
        print(f"{q.name:<8}{per_run['old'] / 1e6:>12.1f}{per_run['new'] / 1e6:>12.1f}{ratio:>9.3f}")
    print(f"\nlargest ratio new/old: {worst:.3f}")


def child_main(argv):
    import quilfen
    mode, db_path = argv[0], argv[1]
    db = quilfen.Quilfen(db_path, 8)
    if mode == "load":
        import load
        nodes, rels = load.load(db, argv[2])
        print(json.dumps({"nodes": nodes, "rels": rels}))
        return
    q = next(q for q in queries.QUERIES if q.name == argv[2])
    reps = int(argv[3])
    params = json.dumps(q.params) if q.params else None
    text = db.query(q.cypher, params)
    times, cpu = [], []
    for _ in range(reps):
        t, c = time.perf_counter(), time.process_time()
        text = db.query(q.cypher, params)
        cpu.append((time.process_time() - c) * 1e3)
        times.append((time.perf_counter() - t) * 1e3)
    answer = json.loads(text)
    rows = sorted(json.dumps(r["values"], sort_keys=True) for r in answer["records"])
    digest = hashlib.sha256("\n".join(rows).encode()).hexdigest()[:12]
    print(json.dumps({"times": times, "cpu": cpu, "answer": digest}))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--old", required=True, help="build directory of the old module")
    ap.add_argument("--new", required=True, help="build directory of the new module")
    ap.add_argument("--persons", default="10k", help="1k, 10k, 100k or a number")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--queries", default="nine")
    ap.add_argument("--instructions", action="store_true",
                    help="count instructions under valgrind instead of timing")
    args = ap.parse_args()
    selected = queries.select(args.queries)
    persons = generate.SCALES.get(args.persons) or int(args.persons)

    with tempfile.TemporaryDirectory() as work:
        csv_dir = os.path.join(work, "csv")
        generate.generate(csv_dir, persons)
        db_path = os.path.join(work, "db")
        loaded = run_child(args.new, "load", db_path, csv_dir)
        print(f"{persons} persons: {loaded['nodes']} nodes, {loaded['rels']} relationships")
        if args.instructions:
            if not shutil.which("valgrind"):
                raise SystemExit("--instructions needs valgrind (apt install valgrind)")
            print_instructions(selected, {"old": args.old, "new": args.new}, db_path)
            return
        print(f"{args.rounds} rounds x {args.reps} timed runs per build")
        times = {q.name: {"old": [], "new": []} for q in selected}
        cpu = {q.name: {"old": [], "new": []} for q in selected}
        answers = {q.name: {} for q in selected}
        for rnd in range(args.rounds):
            order = ("old", "new") if rnd % 2 == 0 else ("new", "old")
            for q in selected:
                for side in order:
                    out = run_child(getattr(args, side), "query", db_path, q.name, str(args.reps))
                    times[q.name][side] += out["times"]
                    cpu[q.name][side] += out["cpu"]
                    answers[q.name].setdefault(side, out["answer"])

    print(f"\n{'':<8}{'wall ms':>28}{'processor ms':>30}")
    print(f"{'query':<8}{'old':>10}{'new':>10}{'new/old':>9}{'old':>11}{'new':>10}{'new/old':>9}"
          "  answer")
    worst = {"wall": 0.0, "cpu": 0.0}
    for q in selected:
        row = []
        for kind, table in (("wall", times), ("cpu", cpu)):
            old = statistics.median(table[q.name]["old"])
            new = statistics.median(table[q.name]["new"])
            ratio = new / old if old > 0 else float("nan")
            worst[kind] = max(worst[kind], ratio)
            row.append(f"{old:>10.1f}{new:>10.1f}{ratio:>9.2f}")
        same = "same" if answers[q.name]["old"] == answers[q.name]["new"] else "DIFFERENT"
        print(f"{q.name:<8}{row[0]}{' ' + row[1]}  {same}")
    print(f"\nlargest ratio new/old: wall {worst['wall']:.2f}, processor {worst['cpu']:.2f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child_main(sys.argv[2:])
    else:
        main()
