"""COPY of many narrow node rows: time per row against the row count.

Loads files of 1M, 2M, 4M and 8M one-column rows ("name" = user<i>) with
COPY, each into a fresh database in a child process of its own, and prints
the seconds, the time per row and, for each doubling, the ratio of its time
to the time of the half-size load (flat time per row gives 2.0; the goal is
at most 2.2). --width N makes the names N characters long, to show the time
per row does not depend on the width either. A load that takes longer than
--timeout seconds is stopped and shown as such. --reps R loads each size R
times and keeps the fastest (the machine may be shared).

  copy_rows_bench.py [--sizes 1000000,2000000,...] [--width N] [--timeout S] [--reps R]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time


def write_rows(path, n, width):
    with open(path, "w") as out:
        out.write("name\n")
        step = 1 << 16
        for start in range(0, n, step):
            if width:
                out.write("".join(f"user{i}".ljust(width, "x") + "\n"
                                  for i in range(start, min(n, start + step))))
            else:
                out.write("".join(f"user{i}\n" for i in range(start, min(n, start + step))))


def child(db, path):
    import quilfen
    q = quilfen.Quilfen(db, map_size_gb=16)
    cpu = time.process_time()
    t = time.perf_counter()
    r = json.loads(q.query(f"COPY U FROM '{path}'"))
    out = {"s": time.perf_counter() - t, "cpu_s": time.process_time() - cpu,
           "count": r["records"][0]["values"][2]}
    print(json.dumps(out))


def run(work, path, timeout):
    db = os.path.join(work, "db")
    shutil.rmtree(db, ignore_errors=True)
    cmd = [sys.executable, os.path.abspath(__file__), "--child", db, path]
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout,
                           env=dict(os.environ))
    except subprocess.TimeoutExpired:
        return None
    finally:
        shutil.rmtree(db, ignore_errors=True)
    if r.returncode != 0:
        raise SystemExit(f"load failed: {r.stderr.strip()[-500:]}")
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="1000000,2000000,4000000,8000000")
    ap.add_argument("--width", type=int, default=0)
    ap.add_argument("--timeout", type=float, default=600)
    ap.add_argument("--reps", type=int, default=1)
    ap.add_argument("--child", nargs=2)
    args = ap.parse_args()
    if args.child:
        child(*args.child)
        return
    sizes = [int(s) for s in args.sizes.split(",")]
    work = tempfile.mkdtemp(prefix="copy-rows-")
    print(f"COPY of one-column node rows ({'user<i>' if not args.width else f'{args.width} characters'}); "
          f"load average {os.getloadavg()[0]:.1f}")
    print(f"{'rows':>10}{'s':>9}{'cpu s':>9}{'ns/row':>9}{'x half':>9}")
    try:
        last = None
        for n in sizes:
            path = os.path.join(work, "rows.csv")
            write_rows(path, n, args.width)
            runs = [run(work, path, args.timeout) for _ in range(max(1, args.reps))]
            os.remove(path)
            r = None if None in runs else min(runs, key=lambda x: x["s"])
            if r is None:
                print(f"{n:>10}{'> ' + format(args.timeout, '.0f'):>9}   (stopped)")
                last = None
                continue
            assert r["count"] == n, r
            ratio = f"{r['s'] / last:9.2f}" if last else f"{'-':>9}"
            print(f"{n:>10}{r['s']:9.2f}{r['cpu_s']:9.2f}{r['s'] / n * 1e9:9.0f}{ratio}")
            last = r["s"]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
