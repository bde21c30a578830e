"""The peak memory of a long path returned whole, against its answer's text.

A chain of --chains nodes (:C {i}) joined by :N {w} relationships; from its
first node the walk to its last is matched as a named path, and each form
runs in a fresh process after a warm-up: RETURN length(p) (the walk
alone), RETURN p (the path returned whole), RETURN r (the step's
relationship list), RETURN nodes(p) and RETURN relationships(p) (the path's
lists). For each: the answer's text length, how far the process's peak
resident size grew ("peak") and the part of it the statement allocated
("heap": the growth less the database file's pages it mapped, which are
clean pages of the file, not memory the statement holds), and each over
the answer; for the others, also what they add to the heap beyond the walk
alone, over the answer.

The warm-up reads every node's relationships, which builds the adjacency
snapshot: a cache of the database that outlives the statement and whose
size follows the graph, not the path (the walk would otherwise build it
and be charged for it). It is not the walk itself, which would leave freed
memory behind for the measured statement to reuse. For the same reason the
child builds the node property columns before it measures: the filter on
the walk's last node would otherwise build them, for every node.

  path_result_bench.py [--chains 30000,100000]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import quilfen

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plans_bench  # noqa: E402

CHILD = plans_bench.PEAK_PRELUDE + """
import time
# The property columns, like the snapshot, are a cache sized by the graph.
db.materialize_property_columns()
before = hwm_kb()
def file_kb():
    with open('/proc/self/status') as f:
        return next(int(l.split()[1]) for l in f if l.startswith('RssFile'))
file_before = file_kb()
started = time.perf_counter()
text = db.query(sys.argv[3])
seconds = time.perf_counter() - started
grown = (hwm_kb() - before) * 1024
heap = grown - (file_kb() - file_before) * 1024
print(json.dumps({"text": len(text), "grown": grown, "heap": heap, "seconds": seconds}))
"""


def peak(env, path, warm, q):
    r = subprocess.run([sys.executable, "-c", CHILD, path, warm, q], env=env,
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"{q}: {r.stderr.strip()[-300:]}")
    return json.loads(r.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--chains", default="30000,100000")
    args = ap.parse_args()
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(quilfen.__file__)))
    with tempfile.TemporaryDirectory() as work:
        for n in (int(c) for c in args.chains.split(",")):
            path = plans_bench.chain_db(os.path.join(work, f"chain{n}"), n, weighted=True)
            walk = f"MATCH p = (a:C {{i: 0}})-[r*]->(b:C {{i: {n - 1}}}) RETURN "
            # Builds the adjacency snapshot (see the docstring), not the walk.
            warm = "MATCH (a:C)-[r]->(b) RETURN count(*)"
            alone = peak(env, path, warm, walk + "length(p)")
            print(f"chain of {n} nodes ({plans_bench.load_text()}):")
            for form in ("length(p)", "p", "r", "nodes(p)", "relationships(p)"):
                got = alone if form == "length(p)" else peak(env, path, warm, walk + form)
                line = (f"  RETURN {form:<17} answer {got['text'] / 2**20:6.2f} MiB  peak "
                        f"+{got['grown'] / 2**20:6.1f} MiB  heap +{got['heap'] / 2**20:6.1f} MiB"
                        f"  {got['seconds']:6.2f} s")
                if form != "length(p)":
                    beyond = got["heap"] - alone["heap"]
                    line += (f"  peak {got['grown'] / got['text']:5.1f}x the answer, heap "
                             f"{got['heap'] / got['text']:5.1f}x, heap beyond the walk "
                             f"+{beyond / 2**20:.1f} MiB = {beyond / got['text']:.1f}x")
                print(line + f"  ({plans_bench.load_text()})", flush=True)


if __name__ == "__main__":
    main()
