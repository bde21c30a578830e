"""Graph analytics against igraph on the FOLLOWS graph of the social data.

The Person nodes and FOLLOWS relationships of bench/social/generate.py are
loaded into a quilfen database and into an igraph Graph (built once, not
timed). Each algorithm is timed through `query` (CALL ...) twice over:
cold, on a freshly opened database, so the call builds the adjacency
snapshot and the GraphBLAS matrices from storage; and warm, with the
matrices already current. igraph runs the same algorithm on its in-memory
graph in the same process. Times are medians in milliseconds; the ratio is
quilfen / igraph (below 1 is faster).

Usage: analytics_bench.py [--persons 100k|10k|1k|N] [--reps R] [--quick]
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

import quilfen

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "social"))

import generate  # noqa: E402

try:
    import igraph
except ImportError:  # the peer comes from Debian's python3-igraph
    igraph = None


def build_dir():
    return os.path.dirname(os.path.dirname(os.path.abspath(quilfen.__file__)))


def follows_csv(scale):
    persons = generate.SCALES.get(scale) or int(scale)
    out = os.path.join(build_dir(), "bench", "analytics", f"csv-{persons}")
    if not os.path.exists(os.path.join(out, ".complete")):
        shutil.rmtree(out, ignore_errors=True)
        generate.generate(out, persons)
        open(os.path.join(out, ".complete"), "w").close()
    return persons, os.path.join(out, "follows.csv")


def read_follows(path):
    with open(path) as f:
        next(f)
        return [tuple(int(x) - 1 for x in line.split(",")) for line in f]


def load(path, persons, follows):
    db = quilfen.Quilfen(path, 8)
    ids = []
    for start in range(0, persons, 50_000):
        ids.extend(db.add_nodes([("Person", "{}")] * min(50_000, persons - start)))
    for start in range(0, len(follows), 100_000):
        db.add_edges([(ids[a], ids[b], "FOLLOWS", "{}") for a, b in follows[start:start + 100_000]])
    return db, ids


def timed(fn, reps):
    times, out = [], None
    for _ in range(reps):
        t = time.perf_counter()
        out = fn()
        times.append((time.perf_counter() - t) * 1000)
    return out, statistics.median(times)


def call(db, cypher):
    return [r["values"] for r in json.loads(db.query(cypher))["records"]]


def partition(labels):
    groups = {}
    for node, comp in labels:
        groups.setdefault(comp, []).append(node)
    return sorted(sorted(g) for g in groups.values())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--persons", default=os.environ.get("QF_BENCH_ANALYTICS_SCALE", "100k"))
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="10k persons, 3 repetitions")
    args = ap.parse_args()
    if args.quick:
        args.persons, args.reps = "10k", 3
    if igraph is None:
        print("analytics bench: igraph not installed (python3-igraph); skipped")
        return
    persons, csv_path = follows_csv(args.persons)
    follows = read_follows(csv_path)
    work = tempfile.mkdtemp(prefix="qf-analytics-")
    try:
        db_path = os.path.join(work, "db")
        t = time.perf_counter()
        db, ids = load(db_path, persons, follows)
        print(f"analytics bench: {persons} persons, {len(follows)} FOLLOWS "
              f"(loaded in {time.perf_counter() - t:.1f} s), {args.reps} repetitions")
        g = igraph.Graph(n=persons, edges=follows, directed=True)
        position = {node: i for i, node in enumerate(ids)}

        cases = [
            ("weakly connected components", "CALL quilfen.wcc()",
             lambda: g.connected_components(mode="weak").membership,
             lambda ours, peer: partition((position[n], c) for n, c in ours) ==
             partition(enumerate(peer))),
        ]
        print(f"{'algorithm':<30}{'igraph ms':>11}{'cold ms':>10}{'warm ms':>10}"
              f"{'cold/ig':>9}{'warm/ig':>9}  agree")
        for name, cypher, peer_fn, agree in cases:
            peer, peer_ms = timed(peer_fn, args.reps)
            cold = []
            for _ in range(args.reps):
                del db
                db = quilfen.Quilfen(db_path, 8)
                t = time.perf_counter()
                call(db, cypher)
                cold.append((time.perf_counter() - t) * 1000)
            cold_ms = statistics.median(cold)
            ours, warm_ms = timed(lambda: call(db, cypher), args.reps)
            print(f"{name:<30}{peer_ms:11.1f}{cold_ms:10.1f}{warm_ms:10.1f}"
                  f"{cold_ms / peer_ms:9.2f}{warm_ms / peer_ms:9.2f}  {agree(ours, peer)}")
        del db
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
