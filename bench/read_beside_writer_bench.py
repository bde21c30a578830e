"""An expanding read beside a writer, against the same read on an idle
database: the ratio is the cost of reading one consistent state while
another thread commits.

Builds N pairs (:W)-[:TO]->(:T) (default 100k; --quick 20k), then times
  MATCH (w:W) OPTIONAL MATCH (w)-[r:TO]->() RETURN count(DISTINCT w), count(r)
first idle, then while one thread runs CREATE (:X) in a loop. Reports the
median of --reps runs each (default 5), the writer's commits during the
timed reads, and the ratio (goal: within 2x).

    python3 bench/read_beside_writer_bench.py [--quick] [--pairs N] [--reps R]
"""
import argparse
import json
import os
import shutil
import statistics
import tempfile
import threading
import time

import quilfen

READ = "MATCH (w:W) OPTIONAL MATCH (w)-[r:TO]->() RETURN count(DISTINCT w), count(r)"


def timed_reads(db, reps, pairs):
    """Medians of the wall time and of the reading thread's processor time
    (the statement runs on the calling thread; the second figure is the one
    a loaded machine moves least)."""
    times, cpu = [], []
    for _ in range(reps):
        t0, c0 = time.perf_counter(), time.thread_time()
        values = json.loads(db.query(READ))["records"][0]["values"]
        times.append(time.perf_counter() - t0)
        cpu.append(time.thread_time() - c0)
        assert values[0] == values[1] == pairs, values
    return statistics.median(times), statistics.median(cpu)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--pairs", type=int)
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()
    pairs = args.pairs or (20_000 if args.quick else 100_000)
    work = tempfile.mkdtemp(prefix="qf_read_writer_")
    try:
        db = quilfen.Quilfen(work + "/db")
        step = 10_000
        for start in range(0, pairs, step):
            db.query("UNWIND range($a, $b) AS j CREATE (:W {j: j})-[:TO]->(:T {j: j})",
                     json.dumps({"a": start, "b": min(pairs, start + step) - 1}))
        timed_reads(db, 1, pairs)  # warm: snapshot and caches built
        idle = timed_reads(db, args.reps, pairs)

        stop = threading.Event()
        commits = [0]

        def writer():
            while not stop.is_set():
                db.query("CREATE (:X)")
                commits[0] += 1

        t = threading.Thread(target=writer)
        t.start()
        time.sleep(0.2)
        before = commits[0]
        busy = timed_reads(db, args.reps, pairs)
        during = commits[0] - before
        stop.set()
        t.join()
        print(f"expanding OPTIONAL MATCH over {pairs} pairs, median of {args.reps}"
              f" (load average {os.getloadavg()[0]:.1f})")
        print(f"                   wall ms   reader cpu ms")
        print(f"  idle            {idle[0] * 1000:9.1f}   {idle[1] * 1000:9.1f}")
        print(f"  beside a writer {busy[0] * 1000:9.1f}   {busy[1] * 1000:9.1f}"
              f"  ({during} commits meanwhile)")
        print(f"  ratio           {busy[0] / idle[0]:9.2f}x  {busy[1] / idle[1]:9.2f}x"
              f"  (goal <= 2x)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
