"""A statement run from a worker thread against the same statement run from
the main thread: processor time and minor page faults of the calling thread.

A graph of --nodes (:P {i}) nodes and --rels :F relationships (targets
favour the first nodes) is loaded once. In a fresh process, after one
statement that builds the adjacency snapshot, each statement runs --reps
times on the main thread and --reps times on a worker thread (one thread
for all of its runs, as a thread pool's worker would), each after a first
run on that thread whose faults are shown apart (the first statement on a
thread makes its allocator arena). For each run, the calling thread's
processor time (its clock) and minor page faults (getrusage with
RUSAGE_THREAD): the statement runs on the calling thread. The table gives
the medians and the worker's time over the main thread's. The same figures
from a process run with MALLOC_ARENA_MAX=1 (one allocator arena for every
thread: what a process-wide setting would give) stand beside them as the
reference.

Targets: processor time from a worker at most 1.2x the main thread's, at
most 500 minor page faults a statement.

    worker_thread_bench.py [--nodes 60000] [--rels 420000] [--reps 9]
"""
import argparse
import json
import os
import random
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import quilfen

STATEMENTS = [
    "MATCH (a:P {i: 7})-[:F]-(b)-[:F]-(c) RETURN count(DISTINCT c)",
    "MATCH (a:P {i: 7})-[:F]-(b)-[:F]-(c) RETURN c.i % 1000 AS k, count(*) AS n "
    "ORDER BY n DESC, k LIMIT 3",
    "MATCH (a:P)-[:F]->(b) WHERE a.i < 30000 RETURN count(DISTINCT b)",
    "MATCH (a:P) RETURN a.i ORDER BY a.i DESC LIMIT 3",
]

# Builds what the statements read that outlives a statement (the adjacency
# snapshot), before any is measured.
WARM = "MATCH (a:P)-[:F]->(b) RETURN count(*)"


def load(path, nodes, rels):
    db = quilfen.Quilfen(path, map_size_gb=4)
    ids = []
    for start in range(0, nodes, 50_000):
        count = min(50_000, nodes - start)
        ids.extend(db.add_nodes([("P", json.dumps({"i": start + k})) for k in range(count)]))
    rnd = random.Random(7)
    for start in range(0, rels, 100_000):
        count = min(100_000, rels - start)
        # Targets favour the first nodes (as followers favour a few
        # accounts), so that node 7's second neighbourhood is most of the
        # graph.
        db.add_edges([(ids[rnd.randrange(nodes)], ids[int(nodes * rnd.random() ** 3)], "F", "{}")
                      for _ in range(count)])
    del db


def usage():
    # The thread's clock: getrusage's times count in scheduler ticks.
    return time.thread_time(), resource.getrusage(resource.RUSAGE_THREAD).ru_minflt


def runs(db, q, reps):
    """Medians of (processor seconds, minor faults) of `reps` runs of `q`
    on the calling thread, after its first run there, and the first run's
    minor faults."""
    c0, f0 = usage()
    db.query(q)
    first = usage()[1] - f0
    cpu, faults = [], []
    for _ in range(reps):
        c0, f0 = usage()
        db.query(q)
        c1, f1 = usage()
        cpu.append(c1 - c0)
        faults.append(f1 - f0)
    return statistics.median(cpu), statistics.median(faults), first


def measure(path, reps):
    """{statement: {"main": (cpu, faults), "worker": (cpu, faults)}}."""
    db = quilfen.Quilfen(path, map_size_gb=4)
    db.query(WARM)
    out = {q: {"main": runs(db, q, reps)} for q in STATEMENTS}

    def worker():
        for q in STATEMENTS:
            out[q]["worker"] = runs(db, q, reps)

    t = threading.Thread(target=worker)
    t.start()
    t.join()
    return out


def child(path, reps, env_extra):
    env = dict(os.environ, **env_extra)
    env["PYTHONPATH"] = os.path.dirname(os.path.abspath(quilfen.__file__))
    r = subprocess.run([sys.executable, __file__, "--child", path, "--reps", str(reps)], env=env,
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(r.stderr.strip()[-500:])
    return json.loads(r.stdout)


def load_text():
    return "load {:.1f} {:.1f} {:.1f}".format(*os.getloadavg())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--nodes", type=int, default=60_000)
    ap.add_argument("--rels", type=int, default=420_000)
    ap.add_argument("--reps", type=int, default=9)
    ap.add_argument("--child")
    args = ap.parse_args()
    if args.child:
        print(json.dumps(measure(args.child, args.reps)))
        return
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "db")
        load(path, args.nodes, args.rels)
        ours = child(path, args.reps, {})
        ours_load = load_text()
        ref = child(path, args.reps, {"MALLOC_ARENA_MAX": "1"})
        ref_load = load_text()
    print(f"worker thread vs main thread: {args.nodes} nodes, {args.rels} relationships, "
          f"medians of {args.reps} runs (processor ms, minor faults a statement)")
    for q in STATEMENTS:
        print(f"  {q}")
        for name, got, when in (("quilfen", ours, ours_load),
                                ("MALLOC_ARENA_MAX=1", ref, ref_load)):
            (mc, mf, m1), (wc, wf, w1) = got[q]["main"], got[q]["worker"]
            print(f"    {name:<19} main {mc * 1000:7.1f} ms {mf:6.0f} faults   worker "
                  f"{wc * 1000:7.1f} ms {wf:6.0f} faults   worker/main {wc / max(mc, 1e-9):5.2f}x"
                  f"   first run's faults: main {m1}, worker {w1}  ({when})")


if __name__ == "__main__":
    main()
