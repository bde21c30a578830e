"""Cost of long generated query texts, by length.

Each shape is a text of n repeated items (clauses, pattern elements or
list items) on an empty database, for n = 500, 1000, 2000, 4000, 8000.
Printed per shape: seconds at each n and the ratio of each doubling; a
cost linear in the text keeps every ratio near 2 (the goal is at most 2.5).
Each run happens in a child process of its own, so that one slow or
failing shape does not hold up the others; a run over its time budget is
shown as such.

  long_text_bench.py [--max N] [--budget SECONDS] [--shapes a,b,...]
"""
import argparse
import json
import subprocess
import sys
import tempfile

SHAPES = {
    "hops": lambda n: "MATCH (a)" + "-->()" * n + " RETURN 1",
    "with": lambda n: "WITH 1 AS x " * n + "RETURN x",
    "match": lambda n: "".join(f"MATCH (a{i}) " for i in range(n)) + "RETURN 1",
    "optional": lambda n: "MATCH (a) " + "".join(
        f"OPTIONAL MATCH (a)-->(b{i}) " for i in range(n)) + "RETURN 1",
    "unwind": lambda n: "".join(f"UNWIND [1] AS x{i} " for i in range(n)) + "RETURN 1",
    "create": lambda n: "CREATE " + ", ".join(f"(a{i})" for i in range(n)),
    "set": lambda n: "CREATE (a) SET " + ", ".join(f"a.p{i} = {i}" for i in range(n)),
}

CHILD = r"""
import sys, tempfile, time
import quilfen
db = quilfen.Quilfen(tempfile.mkdtemp())
text = sys.stdin.read()
t = time.perf_counter()
try:
    db.query(text)
    print(time.perf_counter() - t)
except Exception as e:
    print("error: " + str(e)[:60])
"""


def run(text, budget):
    try:
        done = subprocess.run([sys.executable, "-c", CHILD], input=text, capture_output=True,
                              text=True, timeout=budget)
    except subprocess.TimeoutExpired:
        return None
    if done.returncode != 0:
        return f"exit {done.returncode}"
    out = done.stdout.strip()
    return float(out) if out and not out.startswith("error") else out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--max", type=int, default=8000)
    ap.add_argument("--budget", type=float, default=60.0)
    ap.add_argument("--shapes", default=",".join(SHAPES))
    args = ap.parse_args()
    sizes = []
    n = 500
    while n <= args.max:
        sizes.append(n)
        n *= 2
    print("long_text_bench: seconds per text length, and the ratio of each doubling")
    print(f"{'shape':10}" + "".join(f"{s:>10}" for s in sizes) + "   ratios")
    for name in args.shapes.split(","):
        times = []
        for s in sizes:
            t = run(SHAPES[name](s), args.budget) if not times or isinstance(times[-1], float) \
                else None
            times.append(t)
        cells = "".join(f"{t:>10.3f}" if isinstance(t, float) else f"{'>' + str(args.budget) if t is None else t:>10}"
                        for t in times)
        ratios = [b / a for a, b in zip(times, times[1:])
                  if isinstance(a, float) and isinstance(b, float) and a > 0]
        print(f"{name:10}{cells}   " + " ".join(f"{r:.1f}" for r in ratios), flush=True)


if __name__ == "__main__":
    main()
