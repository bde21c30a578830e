"""Cost of long generated query texts, by length.

Each shape is a text of n repeated items (clauses, pattern elements or
list items) on an empty database, for n = 500, 1000, 2000, 4000, 8000.
Printed per shape: seconds at each n and the ratio of each step; a
cost linear in the text keeps every ratio near 2 (the goal is at most 2.5).
Each run happens in a child process of its own, so that one slow or
failing shape does not hold up the others; a run over its time budget is
shown as such ("error" for a text refused with an error, "-" for lengths
not tried after a failed or timed-out run). Errors are listed at the end.

With --repeat k each length runs k times and the least time is shown: on a
machine loaded by other work the spread between runs of one text is often
larger than a step's ratio.

  long_text_bench.py [--max N] [--sizes n,n,...] [--budget SECONDS] [--shapes a,b,...] [--cpu]
                     [--repeat K]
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
    # A labelled node: every changed key also moves its property-index entry.
    "set_labelled": lambda n: "CREATE (a:L) SET " + ", ".join(f"a.p{i} = {i}" for i in range(n)),
    "set_remove": lambda n: "CREATE (a) SET " + ", ".join(f"a.p{i} = {i}" for i in range(n)) +
    " REMOVE " + ", ".join(f"a.p{i}" for i in range(0, n, 2)),
    "create_clauses": lambda n: "".join(f"CREATE (a{i}) " for i in range(n)),
    "merge": lambda n: "".join(f"MERGE (a{i}:M {{k: {i % 3}}}) " for i in range(n)),
    "set_clauses": lambda n: "CREATE (a) " + "".join(f"SET a.p{i} = {i} " for i in range(n)),
}

CHILD = r"""
import sys, tempfile, time
import quilfen
db = quilfen.Quilfen(tempfile.mkdtemp())
text = sys.stdin.read()
t, c = time.perf_counter(), time.process_time()
try:
    db.query(text)
    print(time.perf_counter() - t, time.process_time() - c)
except Exception as e:
    print("error: " + str(e)[:60])
"""


def run(text, budget, cpu, repeat=1):
    """The least of `repeat` runs; a failed or timed-out run ends the tries."""
    best = None
    for _ in range(repeat):
        t = run_once(text, budget, cpu)
        if not isinstance(t, float):
            return t
        best = t if best is None else min(best, t)
    return best


def run_once(text, budget, cpu):
    try:
        done = subprocess.run([sys.executable, "-c", CHILD], input=text, capture_output=True,
                              text=True, timeout=budget)
    except subprocess.TimeoutExpired:
        return None
    if done.returncode != 0:
        return f"exit {done.returncode}"
    out = done.stdout.strip()
    if not out or out.startswith("error"):
        return out
    wall, processor = out.split()
    return float(processor if cpu else wall)


def cell(t, budget):
    """A time, '>budget' for a run out of time, 'error' or the exit status."""
    if isinstance(t, float):
        return f"{t:.3f}"
    if t is None:
        return f">{budget:g}"
    return "error" if t.startswith("error") else t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--max", type=int, default=8000)
    ap.add_argument("--sizes", help="text lengths to run instead of 500 doubling up to --max")
    ap.add_argument("--budget", type=float, default=60.0)
    ap.add_argument("--shapes", default=",".join(SHAPES))
    ap.add_argument("--cpu", action="store_true",
                    help="processor seconds of the child (all threads) instead of wall seconds; "
                    "steadier on a loaded machine")
    ap.add_argument("--repeat", type=int, default=1,
                    help="runs per length; the least time is shown")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")] if args.sizes else []
    n = 500
    while not args.sizes and n <= args.max:
        sizes.append(n)
        n *= 2
    what = "processor" if args.cpu else "wall"
    print(f"long_text_bench: {what} seconds per text length, and the ratio of each step")
    print(f"{'shape':15}" + "".join(f"{s:>10}" for s in sizes) + "   ratios")
    errors = []
    for name in args.shapes.split(","):
        times = []
        for s in sizes:
            # After a run that failed or ran out of time, longer texts are not tried.
            t = run(SHAPES[name](s), args.budget, args.cpu, args.repeat) \
                if not times or isinstance(times[-1], float) else "-"
            times.append(t)
            if isinstance(t, str) and t.startswith("error"):
                errors.append(f"{name} at {s}: {t}")
        cells = "".join(f"{cell(t, args.budget):>10}" for t in times)
        ratios = [b / a for a, b in zip(times, times[1:])
                  if isinstance(a, float) and isinstance(b, float) and a > 0]
        print(f"{name:15}{cells}   " + " ".join(f"{r:.1f}" for r in ratios), flush=True)
    for e in errors:
        print(e)


if __name__ == "__main__":
    main()
