"""A MATCH after a writing clause beside the same statement without the
write, in the same run, as a ratio: the MATCH seeks per row of the clauses
before it in both.

Graph: --nodes :P nodes with a distinct integer v (indexed under the label,
as every node property is), at each scale of --scales. Forms, each asked
with `CREATE (:Z) ` in front and without it:
  - one pair: WITH 1 AS y UNWIND [[1, 2]] AS p MATCH (a:P {v: p[0]}),
    (b:P {v: p[1]}) RETURN count(*)
  - --pairs random pairs given as a parameter, the same MATCH (how
    relationships are loaded after a write).
The write's own cost, `CREATE (:Z)` alone (a write transaction and its
commit), is printed beside them: the one-pair form cannot be cheaper than
that plus its read, and on a disk the commit's flush outweighs the read
many times over; --dir /dev/shm (a memory file system) leaves the
statements' own work to compare. Times are the median of --reps warm runs, the two forms
run in turn; each answer is checked equal to the read form's; the load
average is printed beside every line.

  match_after_write_bench.py [--scales 3000,30000] [--pairs 1000] [--reps 9]
                             [--dir DIR]
"""
import argparse
import json
import os
import random
import statistics
import sys
import tempfile
import time

import quilfen

MATCH = "MATCH (a:P {v: p[0]}), (b:P {v: p[1]}) RETURN count(*)"
FORMS = [
    ("one pair", "WITH 1 AS y UNWIND [[1, 2]] AS p " + MATCH),
    ("pairs", "WITH 1 AS y UNWIND $pairs AS p " + MATCH),
]


def timed(db, text, params, reps):
    """The median seconds of `reps` runs of each of the texts, run in turn,
    and each one's records."""
    answers = [json.loads(db.query(t, params))["records"] for t in text]
    times = [[] for _ in text]
    for _ in range(reps):
        for t, out in zip(text, times):
            started = time.perf_counter()
            db.query(t, params)
            out.append(time.perf_counter() - started)
    return [statistics.median(t) for t in times], answers


def run_scale(work, nodes, args):
    db = quilfen.Quilfen(os.path.join(work, f"db{nodes}"), map_size_gb=4)
    db.query("UNWIND range(1, $n) AS i CREATE (:P {v: i})", json.dumps({"n": nodes}))
    rng = random.Random(nodes)
    pairs = [[rng.randint(1, nodes), rng.randint(1, nodes)] for _ in range(args.pairs)]
    params = json.dumps({"pairs": pairs})
    (alone,), _ = timed(db, ["CREATE (:Z)"], None, args.reps)
    print(f"{nodes} :P nodes; CREATE (:Z) alone {alone * 1000:.2f} ms; median of {args.reps}")
    worst = 0.0
    for name, read in FORMS:
        (t_write, t_read), (a_write, a_read) = timed(db, ["CREATE (:Z) " + read, read], params,
                                                     args.reps)
        if a_write != a_read:
            print(f"ANSWERS DIFFER: {name}\n  {a_write}\n  {a_read}")
            sys.exit(1)
        ratio = t_write / t_read if t_read > 0 else float("inf")
        worst = max(worst, ratio)
        print(f"  {name:<10} with write {t_write * 1000:9.3f} ms  read {t_read * 1000:9.3f} ms  "
              f"ratio {ratio:7.2f}  (write - CREATE alone) / read "
              f"{max(t_write - alone, 0.0) / t_read:6.2f}  load {os.getloadavg()[0]:.2f}")
    del db
    return worst


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scales", default="3000,30000")
    ap.add_argument("--pairs", type=int, default=1000)
    ap.add_argument("--reps", type=int, default=9)
    ap.add_argument("--dir", default=None, help="folder for the databases (default: a temp dir)")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as work:
        for nodes in (int(s) for s in args.scales.split(",")):
            run_scale(work, nodes, args)


if __name__ == "__main__":
    main()
