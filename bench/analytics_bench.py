"""Graph analytics against igraph on the FOLLOWS graph of the social data.

The Person nodes and FOLLOWS relationships of bench/social/generate.py are
loaded into a quilfen database and into an igraph Graph (built once, not
timed). Each algorithm is timed through `query` (CALL ...) twice over:
cold, on a freshly opened database, so the call builds the adjacency
snapshot and the GraphBLAS matrices from storage; and warm, with the
matrices already current. igraph runs the same algorithm on its in-memory
graph in the same process. A quilfen time is that of `query`, which returns
the complete result (one row per node) as its JSON text; the parse by
Python's json module is timed apart (column "parse ms", not in the ratios).
Times are medians in milliseconds; the ratio is quilfen / igraph (below 1 is
faster).

The directed 3-cycle count is timed against the peer Kuzu instead, with the
existing peer runner (bench/social/peer_run.js, the whole social data set):
MATCH (a)-->(b)-->(c)-->(a) RETURN count(*) there, CALL
quilfen.triangleCount() here (only FOLLOWS relationships form cycles, so the
counts agree).

Last, the thread team on a busy machine: PageRank and the weakly connected
components (warm) with the default team, with a team of every processor
(set_thread_count(os.cpu_count()): the default before it took only the
processors free) and with set_thread_count(1), on the machine as it is
("quiet") and with eight busy processes beside it (each `while 1: pass`);
the ratios are each team's time over the one thread's in the same
conditions. --team-only runs
this part alone.

Usage: analytics_bench.py [--persons 100k|10k|1k|N] [--reps R] [--quick] [--no-peer]
                          [--team-only]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import quilfen

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "social"))
sys.path.insert(0, HERE)

import generate  # noqa: E402
import social_bench  # noqa: E402

try:
    import igraph
except ImportError:  # the peer comes from Debian's python3-igraph
    igraph = None


def build_dir():
    return os.path.dirname(os.path.dirname(os.path.abspath(quilfen.__file__)))


def follows_csv(scale):
    persons = generate.SCALES.get(scale) or int(scale)
    out = social_bench.data_dir(build_dir(), scale)
    return persons, out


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


def parsed(text):
    return [r["values"] for r in json.loads(text)["records"]]


def partition(labels):
    groups = {}
    for node, comp in labels:
        groups.setdefault(comp, []).append(node)
    return sorted(sorted(g) for g in groups.values())


def three_cycles(db, csv_dir, work, reps):
    cypher = "MATCH (a)-->(b)-->(c)-->(a) RETURN count(*)"
    module_dir, why = social_bench.peer_module_dir(build_dir())
    if module_dir is None:
        print(f"3-cycles: peer unavailable ({why})")
        return
    q = social_bench.queries.Query("three_cycles", cypher, {}, False)
    peer, why = social_bench.run_peer(module_dir, csv_dir, work, [q], reps, 0)
    if peer is None:
        print(f"3-cycles: {why}")
        return
    result = peer["results"]["three_cycles"]
    if "error" in result:
        print(f"3-cycles: peer error {result['error']}")
        return
    peer_ms = statistics.median(result["times_ms"])
    ours, ours_ms = timed(lambda: parsed(db.query("CALL quilfen.triangleCount()")), reps)
    print(f"{'directed 3-cycles (vs Kuzu)':<30}{peer_ms:11.1f}{'':>10}{ours_ms:10.1f}"
          f"{'':>9}{ours_ms / peer_ms:9.3f}  {ours[0][0] == result['rows'][0][0]}"
          f" ({ours[0][0]} cycles)")


TEAM_CASES = [("pagerank 20 iterations", "CALL quilfen.pageRank({iterations: 20})"),
              ("weakly connected components", "CALL quilfen.wcc()")]


def load_text():
    return "load {:.1f} {:.1f} {:.1f}".format(*os.getloadavg())


class BusyProcesses:
    """`count` processes that keep a processor busy each while in scope."""

    def __init__(self, count):
        self.count = count
        self.procs = []

    def __enter__(self):
        self.procs = [subprocess.Popen([sys.executable, "-c", "while 1: pass"])
                      for _ in range(self.count)]
        time.sleep(1.0)  # every one running
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


def team_section(db, reps):
    """The default team, a team of every processor (the default before it
    took the processors free) and one thread, quiet and beside 8 busy
    processes; the three run in turn, `reps` times, so that a change of
    the machine's load meanwhile falls on each alike."""
    every = os.cpu_count()
    print(f"thread team ({every} processors), medians of {reps} warm runs, in turn:")
    print(f"{'algorithm':<30}{'machine':<10}{'default ms':>11}{f'{every} threads ms':>15}"
          f"{'1 thread ms':>12}{'default/1':>10}{f'{every}/1':>7}")
    for busy in (0, 8):
        with BusyProcesses(busy):
            for name, cypher in TEAM_CASES:
                times = {0: [], every: [], 1: []}
                for setting in times:
                    db.set_thread_count(setting)
                    db.query(cypher)
                for _ in range(reps):
                    for setting, out in times.items():
                        db.set_thread_count(setting)
                        t = time.perf_counter()
                        db.query(cypher)
                        out.append((time.perf_counter() - t) * 1000)
                db.set_thread_count(0)
                default, full, one = (statistics.median(times[k]) for k in (0, every, 1))
                machine = f"{busy} busy" if busy else "quiet"
                print(f"{name:<30}{machine:<10}{default:11.1f}{full:15.1f}{one:12.1f}"
                      f"{default / one:10.2f}{full / one:7.2f}  ({load_text()})", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--persons", default=os.environ.get("QF_BENCH_ANALYTICS_SCALE", "100k"))
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="10k persons, 3 repetitions")
    ap.add_argument("--no-peer", action="store_true", help="skip the 3-cycle count against Kuzu")
    ap.add_argument("--team-only", action="store_true", help="only the thread team's part")
    args = ap.parse_args()
    if args.quick:
        args.persons, args.reps = "10k", 3
    if igraph is None and not args.team_only:
        print("analytics bench: igraph not installed (python3-igraph); skipped")
        return
    persons, csv_dir = follows_csv(args.persons)
    follows = read_follows(os.path.join(csv_dir, "follows.csv"))
    work = tempfile.mkdtemp(prefix="qf-analytics-")
    try:
        db_path = os.path.join(work, "db")
        t = time.perf_counter()
        db, ids = load(db_path, persons, follows)
        print(f"analytics bench: {persons} persons, {len(follows)} FOLLOWS "
              f"(loaded in {time.perf_counter() - t:.1f} s), {args.reps} repetitions")
        if args.team_only:
            team_section(db, args.reps)
            del db
            return
        g = igraph.Graph(n=persons, edges=follows, directed=True)
        position = {node: i for i, node in enumerate(ids)}
        # BFS from the most followed person to one nobody follows (and who
        # is not the source): the search runs until nothing new is reached.
        indeg = g.indegree()
        source = max(range(persons), key=lambda i: indeg[i])
        sink = next((i for i in range(persons) if indeg[i] == 0 and i != source), source)
        top = 20

        def same_top(ours, peer):
            mine = [position[n] for n, _ in sorted(ours, key=lambda r: -r[1])[:top]]
            theirs = sorted(range(persons), key=lambda i: -peer[i])[:top]
            return len(set(mine) & set(theirs)) >= top - 2

        cases = [
            ("weakly connected components", "CALL quilfen.wcc()",
             lambda: g.connected_components(mode="weak").membership,
             lambda ours, peer: partition((position[n], c) for n, c in ours) ==
             partition(enumerate(peer))),
            ("strongly connected components", "CALL quilfen.scc()",
             lambda: g.connected_components(mode="strong").membership,
             lambda ours, peer: partition((position[n], c) for n, c in ours) ==
             partition(enumerate(peer))),
            ("pagerank 20 iterations", "CALL quilfen.pageRank({iterations: 20})",
             lambda: g.pagerank(damping=0.85), same_top),
            ("bfs from one source", f"CALL quilfen.shortestPath({ids[source]}, {ids[sink]})",
             lambda: g.distances(source=[source], mode="out"),
             lambda ours, peer: ours == [] and peer[0][sink] == float("inf")),
        ]
        print(f"{'algorithm':<30}{'igraph ms':>11}{'cold ms':>10}{'warm ms':>10}"
              f"{'cold/ig':>9}{'warm/ig':>9}{'parse ms':>10}  agree")
        for name, cypher, peer_fn, agree in cases:
            peer, peer_ms = timed(peer_fn, args.reps)
            cold = []
            for _ in range(args.reps):
                del db
                db = quilfen.Quilfen(db_path, 8)
                t = time.perf_counter()
                db.query(cypher)
                cold.append((time.perf_counter() - t) * 1000)
            cold_ms = statistics.median(cold)
            text, warm_ms = timed(lambda: db.query(cypher), args.reps)
            ours, parse_ms = timed(lambda: parsed(text), 1)
            print(f"{name:<30}{peer_ms:11.1f}{cold_ms:10.1f}{warm_ms:10.1f}"
                  f"{cold_ms / peer_ms:9.2f}{warm_ms / peer_ms:9.2f}{parse_ms:10.1f}"
                  f"  {agree(ours, peer)}")
        if not args.no_peer:
            three_cycles(db, csv_dir, work, args.reps)
        team_section(db, args.reps)
        del db
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
