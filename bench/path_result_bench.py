"""The peak memory of a long path returned whole, against its answer's text.

A chain of --chains nodes (:C {i}) joined by :N {w} relationships; from its
first node the walk to its last is matched as a named path, and each form
runs in a fresh process after a warm-up walk: RETURN length(p) (the walk
alone), RETURN p (the path returned whole) and RETURN r (its relationship
list). For each: the answer's text length, how far the process's peak
resident size grew, and that growth over the answer; for p, also what it
adds beyond the walk alone, over the answer.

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
started = time.perf_counter()
text = db.query(sys.argv[3])
seconds = time.perf_counter() - started
print(json.dumps({"text": len(text), "grown": (hwm_kb() - before) * 1024, "seconds": seconds}))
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
            warm = "MATCH (a:C {i: 0})-[*1..2]->(b) RETURN count(*)"
            alone = peak(env, path, warm, walk + "length(p)")
            print(f"chain of {n} nodes ({plans_bench.load_text()}):")
            for form in ("length(p)", "p", "r"):
                got = alone if form == "length(p)" else peak(env, path, warm, walk + form)
                mib = got["grown"] / 2**20
                line = (f"  RETURN {form:<10} answer {got['text'] / 2**20:6.2f} MiB  peak "
                        f"+{mib:7.1f} MiB  {got['seconds']:6.2f} s")
                if form != "length(p)":
                    beyond = got["grown"] - alone["grown"]
                    line += (f"  {got['grown'] / got['text']:5.1f}x the answer, beyond the walk "
                             f"+{beyond / 2**20:.1f} MiB = {beyond / got['text']:.1f}x")
                print(line, flush=True)


if __name__ == "__main__":
    main()
