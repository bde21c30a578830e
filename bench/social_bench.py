"""Social-network queries in quilfen beside the peer engine Kuzu, same run.

Generates the data set of bench/social/generate.py, loads it into a fresh
quilfen database with the batch methods and into the peer with its COPY FROM,
then times every selected query of bench/social/queries.py warm in both
engines (median of the runs after one warm-up run), checks that both give the
same answer and prints a table with the ratio quilfen / peer, the geometric
mean of the ratios and the largest ratio. Beside the wall times the table
shows each engine's processor time over the same runs (every thread of its
process) and their ratio: on a loaded machine the one-thread processor times
show the work done where wall times mostly show the wait; the load average
follows each table.

  social_bench.py [--queries 1,3,8] [--persons 10000] [--reps 5] [--no-peer]
                  [--shape own|public|both] [--threads 8,1] [--quick]
                  [--keep-db] [--perf OUT.data] [--pipelines]

Two data shapes (generate.py): "own" and "public" (the public social
benchmark's counts); --shape both (the default) runs one after the other.
--threads lists the thread counts of the comparison, 8,1 by default: for
each, quilfen runs with set_thread_count(n) and the peer with n threads, and
the table shows both side by side with their ratio. --quick is --persons
10k --reps 3 without the sort memory section, for a shared machine.

--queries takes query numbers 1..9 (the nine multi-hop queries), query names,
"nine" or "shapes" (the column-pipeline shapes of queries.py); without it
every query runs, followed by the sort memory section.
--persons takes 1k, 10k, 100k or a number (default QF_BENCH_SOCIAL_SCALE or
100k). --keep-db keeps the loaded quilfen database in the build tree and
reuses it on the next run of the same scale (delete it after a change of the
storage format). --perf records a call-graph profile of the timed quilfen runs
only (perf record on this process), for `perf report -i OUT.data`.

The peer comes from npm (package kuzu, pinned below), installed into the build
tree on first use; without node or npm, or when the install fails, the peer
columns are skipped and quilfen is timed alone. QF_BENCH_THREADS sets the
default of --threads.
QF_BENCH_SOCIAL_REPS or --reps sets the number of timed runs (at least 1).

--pipelines times every query twice in quilfen: with the default pipelines,
then with the row pipeline alone (QUILFEN_ROW_PIPELINE_ONLY=1, which also
turns the counting rewrites off), and prints both beside the peer with the
ratios default / peer and row / default, whether the row pipeline alone gives
the same answer, and which road served the query: the counting leaf of the
plan, "column" when the plan has a shape the column pipeline runs, else "row"
(read from EXPLAIN, which shows some comparisons only as "expr": those are
taken as ones the column pipeline compiles). The switch is read once per thread, so the row-only runs
happen on a thread of their own started with the variable set.

Last, the peak memory of a sort over a million rows with LIMIT 10 against
LIMIT 500000, each in a fresh process.
"""
import argparse
import hashlib
import json
import math
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import quilfen

HERE = os.path.dirname(os.path.abspath(__file__))
SOCIAL = os.path.join(HERE, "social")
sys.path.insert(0, SOCIAL)
sys.path.insert(0, HERE)

import generate  # noqa: E402
import load  # noqa: E402
import npm_peer  # noqa: E402
import queries  # noqa: E402

PEER_PACKAGE = "kuzu"
PEER_VERSION = "0.11.3"


def build_dir():
    # The module sits in <build>/python.
    return os.path.dirname(os.path.dirname(os.path.abspath(quilfen.__file__)))


def generator_digest():
    with open(generate.__file__, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()[:12]


def shape_tag(shape):
    return "" if shape == "own" else f"-{shape}"


def data_dir(build, scale, shape="own"):
    """The CSV files of the scale and shape, generated once per generator
    version."""
    out = os.path.join(build, "bench", "social",
                       f"csv-{scale}{shape_tag(shape)}-{generator_digest()}")
    if not os.path.exists(os.path.join(out, ".complete")):
        shutil.rmtree(out, ignore_errors=True)
        generate.generate(out, persons_of(scale), shape=shape)
        open(os.path.join(out, ".complete"), "w").close()
    return out


def persons_of(scale):
    return generate.SCALES.get(scale) or int(scale)


def peer_module_dir(build):
    """The directory holding node_modules/kuzu, or (None, reason)."""
    def prepare(node, pkg):
        # The package ships prebuilt binaries; its install script puts the
        # one of this platform in place when npm did not run it.
        if not os.path.exists(os.path.join(pkg, "kuzujs.node")):
            subprocess.run([node, "install.js"], cwd=pkg, capture_output=True, text=True)

    return npm_peer.install(os.path.join(build, "bench", "peer"), PEER_PACKAGE, PEER_VERSION,
                            prepare)


def run_peer(module_dir, csv_dir, work, selected, reps, threads, more_threads=()):
    """The peer's load time and answers; with more_threads the queries run
    again at each of those thread counts (under "more_results")."""
    request = {"queries": [{"name": q.name, "cypher": q.cypher, "params": q.params}
                           for q in selected],
               "warmup": 1, "reps": reps, "threads": threads,
               "more_threads": list(more_threads)}
    r = subprocess.run(["node", os.path.join(SOCIAL, "peer_run.js"), module_dir, csv_dir,
                        os.path.join(work, "peer_db")],
                       input=json.dumps(request), capture_output=True, text=True)
    if r.returncode != 0:
        return None, "peer run failed: " + r.stderr.strip()[-300:]
    return json.loads(r.stdout), None


class Times(list):
    """Wall times in ms, with the processor times of the same runs (all
    threads of the process) in .cpu."""

    def __init__(self):
        super().__init__()
        self.cpu = []


def run_quilfen(db, q, reps):
    """(answer, times in ms) or (error text, None)."""
    params = json.dumps(q.params) if q.params else None
    try:
        text = db.query(q.cypher, params)
        times = Times()
        for _ in range(reps):
            c = time.process_time()
            t = time.perf_counter()
            text = db.query(q.cypher, params)
            times.append((time.perf_counter() - t) * 1e3)
            times.cpu.append((time.process_time() - c) * 1e3)
        answer = json.loads(text)
    except Exception as e:  # noqa: BLE001 - a failing query is reported, not fatal
        return str(e), None
    return {"columns": answer["columns"],
            "rows": [r["values"] for r in answer["records"]]}, times


ROW_ONLY_VARIABLE = "QUILFEN_ROW_PIPELINE_ONLY"


def on_row_pipeline(call):
    """call() on a new thread, which reads the row-pipeline switch from the
    environment on its first query; its result."""
    out = []
    previous = os.environ.get(ROW_ONLY_VARIABLE)
    os.environ[ROW_ONLY_VARIABLE] = "1"
    try:
        worker = threading.Thread(target=lambda: out.append(call()))
        worker.start()
        worker.join()
    finally:
        if previous is None:
            del os.environ[ROW_ONLY_VARIABLE]
        else:
            os.environ[ROW_ONLY_VARIABLE] = previous
    return out[0]


def run_row_only(db, selected, reps):
    """run_quilfen for every query on the row pipeline alone."""
    return on_row_pipeline(lambda: {q.name: run_quilfen(db, q, reps) for q in selected})


# Counting leaves that replace a whole plan; the plain leaves the column
# pipeline starts from; the operators it runs above them.
COUNTING_LEAVES = ("PathCount", "GroupedDegree", "TriangleCount", "VectorTopK")
COLUMN_LEAVES = ("LabelScan", "NodeByIdSeek", "NodeIndexScan", "NodeRangeScan")
_SIDE = r"(\$\w+|-?[0-9.]+|'[^']*'|\"[^\"]*\"|true|false|null|\w+\.\w+)"
_COMPARISON = re.compile(rf"^{_SIDE} (=|<>|<|>|<=|>=) {_SIDE}$")
_LABEL_TEST = re.compile(r"^\w+:\w+$")
_SINGLE_HOP = re.compile(r"^\w+(-|<-)\[\w+:[\w|*]+\](->|-)\w+$")
# A bounded variable-length hop (at most three relationships).
_RANGE_HOP = re.compile(r"^\w+(-|<-)\[\w+:[\w|]*\*\*?[1-3]\.\.[1-3]\](->|-)\w+$")
# A projection of bare names (a WITH passing variables on).
_BARE_NAMES = re.compile(r"^\[\w+(, \w+)*\]( \[barrier\])?$")


def served_by(db, q):
    """The road of a query as read from its EXPLAIN text: "leaf:<name>" for a
    counting leaf, "column" when the plan has the column pipeline's shape
    (the filters and items as that pipeline compiles them), else "row"."""
    try:
        lines = [line.strip() for line in db.explain(q.cypher).splitlines() if line.strip()]
    except Exception:  # noqa: BLE001 - the label is informative only
        return "?"
    ops = [tuple((line + " ").split(" ", 1)) for line in lines]
    for op, _ in ops:
        if op in COUNTING_LEAVES:
            return f"leaf:{op}"
    return "column" if column_shape([(op, rest.strip()) for op, rest in ops]) else "row"


def column_shape(ops):
    """A coarse reading of the column pipeline's shape rules over EXPLAIN lines
    (operator, rest of the line), root first."""
    ops = ops + [("", "")]  # a sentinel: no test below runs past the end
    i = 0
    if ops[i][0] == "Limit":
        i += 1
        if ops[i][0] != "Sort":
            return False
    if ops[i][0] == "Sort":
        i += 1
    if ops[i][0] == "Distinct":
        i += 1
    projects = 0
    while ops[i][0] == "Project":
        projects, i = projects + 1, i + 1
    if projects == 0 or (projects > 1 and ops[i][0] != "Aggregate"):
        return False
    if ops[i][0] == "Aggregate":
        i += 1
    hops = 0
    while True:
        while ops[i][0] in ("Filter", "Project"):
            rest = ops[i][1]
            if ops[i][0] == "Project":
                if not _BARE_NAMES.match(rest):
                    return False
            # EXPLAIN shows a general comparison as "expr"; taken as one the
            # pipeline compiles (over one node's properties and constants).
            elif not (_COMPARISON.match(rest) or _LABEL_TEST.match(rest) or "expr" in rest):
                return False
            i += 1
        if ops[i][0] != "Expand" or hops == 6:
            break
        if not (_SINGLE_HOP.match(ops[i][1]) or _RANGE_HOP.match(ops[i][1])):
            break
        hops, i = hops + 1, i + 1
    return ops[i][0] in COLUMN_LEAVES and i == len(ops) - 2


def same_value(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return a is b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    return a == b


def same_rows(a, b, ordered):
    if len(a) != len(b):
        return False
    if not ordered:
        key = lambda row: json.dumps(row, sort_keys=True)  # noqa: E731
        a, b = sorted(a, key=key), sorted(b, key=key)
    return all(same_value(x, y) for x, y in zip(a, b))


def peak_rss_mb(cypher):
    """Peak resident memory of a fresh process that runs one query."""
    # VmHWM of the child itself: ru_maxrss would carry the parent's peak
    # over the fork.
    code = (
        "import quilfen, sys, tempfile\n"
        "db = quilfen.Quilfen(tempfile.mkdtemp() + '/db')\n"
        "db.query(sys.argv[1])\n"
        "print(next(l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM')))\n"
    )
    r = subprocess.run([sys.executable, "-c", code, cypher], capture_output=True, text=True)
    if r.returncode != 0:
        return None
    return int(r.stdout.strip()) / 1024.0


def memory_section():
    rows = ("UNWIND range(1, 1000) AS a UNWIND range(1, 1000) AS b "
            "WITH a * 1000 + b AS x ORDER BY x DESC LIMIT {k} RETURN count(*)")
    print("\nsort of 1,000,000 rows, peak resident memory (fresh process each)")
    base = peak_rss_mb("RETURN 1")
    print(f"  {'baseline (RETURN 1)':<24}{_mb(base)}")
    for k in (10, 500_000):
        print(f"  {f'LIMIT {k}':<24}{_mb(peak_rss_mb(rows.format(k=k)))}")


def _mb(v):
    return "error" if v is None else f"{v:10.1f} MB"


def open_loaded_db(build, scale, csv_dir, work, keep, shape="own"):
    """A quilfen database holding the data set: a fresh one in `work`, or
    with `keep` the one kept in the build tree (loaded on first use)."""
    if keep:
        path = os.path.join(build, "bench", "social",
                            f"qfdb-{scale}{shape_tag(shape)}-{generator_digest()}")
        if os.path.exists(os.path.join(path, ".complete")):
            print(f"quilfen database reused: {path}")
            return quilfen.Quilfen(os.path.join(path, "db"), 8)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
    else:
        path = work
    db = quilfen.Quilfen(os.path.join(path, "db"), 8)
    t = time.perf_counter()
    nodes, rels = load.load(db, csv_dir)
    print(f"quilfen load: {nodes} nodes, {rels} relationships in "
          f"{time.perf_counter() - t:.1f} s")
    if keep:
        open(os.path.join(path, ".complete"), "w").close()
    return db


class PerfRecorder:
    """perf record (call graphs) attached to this process for the duration
    of a block."""

    def __init__(self, out):
        self.out = out
        self.proc = None

    def __enter__(self):
        if not self.out:
            return self
        perf = shutil.which("perf")
        if not perf:
            print("perf not found: no profile recorded")
            return self
        # DWARF unwinding: the release build keeps no frame pointers.
        self.proc = subprocess.Popen([perf, "record", "--call-graph", "dwarf,16384", "-F", "250",
                                      "-o", self.out, "-p", str(os.getpid())],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(1.0)  # perf attaches asynchronously
        return self

    def __exit__(self, *exc):
        if self.proc:
            self.proc.send_signal(signal.SIGINT)
            _, err = self.proc.communicate()
            if self.proc.returncode not in (0, -signal.SIGINT):
                print(f"perf failed: {err.decode(errors='replace').strip()[-300:]}")
            else:
                print(f"profile written: {self.out} (perf report -i {self.out})")
        return False


def print_table(selected, ours_by_name, peer):
    """Wall times and their ratio; then the processor times (every thread of
    each process, so at one thread they show the work without the machine's
    load) and theirs."""
    print(f"\n{'query':<16}{'quilfen ms':>12}{'peer ms':>12}{'ratio':>9}"
          f"{'cpu ms':>10}{'peer cpu':>10}{'cpu ratio':>10}  answer")
    ratios = []
    cpu_ratios = []
    for q in selected:
        ours, times = ours_by_name[q.name]
        if times is None:
            print(f"{q.name:<16}{'error':>12}  {ours[:100]}")
            continue
        ours_ms = statistics.median(times)
        theirs = peer["results"].get(q.name) if peer else None
        if not theirs:
            print(f"{q.name:<16}{ours_ms:>12.2f}{'-':>12}{'-':>9}")
        elif "error" in theirs:
            print(f"{q.name:<16}{ours_ms:>12.2f}{'error':>12}{'-':>9}  {theirs['error'][:80]}")
        else:
            peer_ms = statistics.median(theirs["times_ms"])
            ratio = ours_ms / peer_ms
            ratios.append((q.name, ratio))
            cpu = f"{'-':>10}{'-':>10}{'-':>10}"
            if getattr(times, "cpu", None) and theirs.get("cpu_ms"):
                ours_cpu = statistics.median(times.cpu)
                peer_cpu = statistics.median(theirs["cpu_ms"])
                if peer_cpu > 0 and ours_cpu > 0:
                    cpu_ratio = ours_cpu / peer_cpu
                    cpu_ratios.append((q.name, cpu_ratio))
                    cpu = f"{ours_cpu:>10.2f}{peer_cpu:>10.2f}{cpu_ratio:>10.2f}"
            same = same_rows(ours["rows"], theirs["rows"], q.ordered)
            print(f"{q.name:<16}{ours_ms:>12.2f}{peer_ms:>12.2f}{ratio:>9.2f}{cpu}  "
                  f"{'same' if same else 'DIFFERENT'}")
            if not same:
                print(f"    quilfen: {json.dumps(ours['rows'])[:300]}")
                print(f"    peer:    {json.dumps(theirs['rows'])[:300]}")
    nine = {q.name for q in queries.NINE}
    summarize("nine queries", [r for name, r in ratios if name in nine])
    if any(name not in nine for name, _ in ratios):
        summarize("all queries", [r for _, r in ratios])
    if cpu_ratios:
        summarize("nine queries, processor time",
                  [r for name, r in cpu_ratios if name in nine])
    print(f"load average: {os.getloadavg()[0]:.2f}")


def print_pipelines_table(selected, ours_by_name, row_by_name, peer, roads):
    """Default pipelines, row pipeline alone and the peer, side by side."""
    print(f"\n{'query':<14}{'default ms':>11}{'row ms':>11}{'peer ms':>11}"
          f"{'def/peer':>9}{'row/def':>9}  {'road':<20}answer")
    ratios, row_ratios, speedups = [], [], []
    for q in selected:
        ours, times = ours_by_name[q.name]
        row, row_times = row_by_name[q.name]
        if times is None:
            print(f"{q.name:<14}{'error':>11}  {ours[:100]}")
            continue
        ours_ms = statistics.median(times)
        row_ms = statistics.median(row_times) if row_times else None
        theirs = peer["results"].get(q.name) if peer else None
        peer_ms = None
        if theirs and "error" not in theirs:
            peer_ms = statistics.median(theirs["times_ms"])
        notes = []
        if row_times is None:
            notes.append(f"row pipeline failed: {row[:80]}")
        elif not same_rows(ours["rows"], row["rows"], q.ordered):
            notes.append("ROW PIPELINE DIFFERS")
        if theirs and "error" in theirs:
            notes.append(f"peer error: {theirs['error'][:60]}")
        elif theirs:
            notes.append("same" if same_rows(ours["rows"], theirs["rows"], q.ordered)
                         else "DIFFERENT from peer")
        speedup = row_ms / ours_ms if row_ms else None
        print(f"{q.name:<14}{ours_ms:>11.2f}{_ms(row_ms):>11}{_ms(peer_ms):>11}"
              f"{_ratio(peer_ms and ours_ms / peer_ms):>9}{_ratio(speedup):>9}  "
              f"{roads[q.name]:<20}{'; '.join(notes)}")
        if peer_ms:
            ratios.append((q.name, ours_ms / peer_ms))
            if row_ms:
                row_ratios.append((q.name, row_ms / peer_ms))
        if speedup and roads[q.name] == "column":
            speedups.append(speedup)
    nine = {q.name for q in queries.NINE}
    summarize("nine queries, default pipelines", [r for name, r in ratios if name in nine])
    summarize("nine queries, row pipeline alone", [r for name, r in row_ratios if name in nine])
    if any(name not in nine for name, _ in ratios):
        summarize("all queries, default pipelines", [r for _, r in ratios])
    if speedups:
        geo = math.exp(sum(math.log(x) for x in speedups) / len(speedups))
        print(f"column pipeline over the row pipeline alone, queries it serves: geometric mean "
              f"{geo:.2f}x, smallest {min(speedups):.2f}x over {len(speedups)} queries")


def _ms(v):
    return "-" if v is None else f"{v:.2f}"


def _ratio(v):
    return "-" if not v else f"{v:.2f}"


def summarize(label, ratios):
    if not ratios:
        return
    geo = math.exp(sum(math.log(r) for r in ratios) / len(ratios))
    within = sum(1 for r in ratios if r <= 2.0)
    print(f"geometric mean of the ratios, {label}: {geo:.2f} over {len(ratios)} queries; "
          f"largest {max(ratios):.2f}; {within} within 2x")


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--queries", default="",
                    help="query numbers 1..9 or names, comma-separated (default: all)")
    ap.add_argument("--persons", default=os.environ.get("QF_BENCH_SOCIAL_SCALE", "100k"),
                    help="1k, 10k, 100k or a number of persons (default 100k)")
    ap.add_argument("--reps", type=int, default=int(os.environ.get("QF_BENCH_SOCIAL_REPS", "5")),
                    help="timed runs per query after one warm-up (default 5)")
    ap.add_argument("--no-peer", action="store_true", help="time quilfen alone")
    ap.add_argument("--threads", default=os.environ.get("QF_BENCH_THREADS", "8,1"),
                    help="thread counts of quilfen and the peer, compared pairwise (default 8,1)")
    ap.add_argument("--shape", choices=("own", "public", "both"), default="both",
                    help="data shape (default: both, one after the other)")
    ap.add_argument("--quick", action="store_true",
                    help="10k persons, 3 runs, no memory section")
    ap.add_argument("--keep-db", action="store_true",
                    help="keep the loaded quilfen database in the build tree and reuse it")
    ap.add_argument("--perf", metavar="OUT",
                    help="record a perf call-graph profile of the timed quilfen runs")
    ap.add_argument("--no-memory", action="store_true", help="skip the sort memory section")
    ap.add_argument("--pipelines", action="store_true",
                    help="time quilfen with the default pipelines and with the row pipeline alone")
    return ap.parse_args()


def run_shape(args, build, shape, selected, reps, threads):
    scale = args.persons
    print(f"\n== shape {shape}: {persons_of(scale)} persons, median of {reps} warm runs")
    t = time.perf_counter()
    csv_dir = data_dir(build, scale, shape)
    print(f"data: {csv_dir} ({time.perf_counter() - t:.1f} s)")

    with tempfile.TemporaryDirectory() as work:
        db = open_loaded_db(build, scale, csv_dir, work, args.keep_db, shape)

        peer, reason = None, "--no-peer"
        if not args.no_peer:
            module_dir, reason = peer_module_dir(build)
            if module_dir:
                peer, reason = run_peer(module_dir, csv_dir, work, selected, reps,
                                        threads[0], threads[1:])
        if peer:
            print(f"peer ({PEER_PACKAGE} {PEER_VERSION}) load: {peer['load_s']:.1f} s")
        else:
            print(f"peer skipped: {reason}")

        for i, n in enumerate(threads):
            db.set_thread_count(n)
            ours_by_name = {}
            with PerfRecorder(args.perf if i == 0 else None):
                for q in selected:
                    ours_by_name[q.name] = run_quilfen(db, q, reps)
            peer_n = None
            if peer:
                peer_n = peer if i == 0 else {"results": peer["more_results"].get(str(n), {})}
            print(f"\n-- {shape}, {n} thread{'s' if n != 1 else ''} (quilfen and peer)")
            if args.pipelines and i == 0:
                # The default runs above have read the switch on this thread.
                roads = {q.name: served_by(db, q) for q in selected}
                row_by_name = run_row_only(db, selected, reps)
                print_pipelines_table(selected, ours_by_name, row_by_name, peer_n, roads)
            else:
                print_table(selected, ours_by_name, peer_n)
        db.set_thread_count(0)
        del db


def main():
    args = parse_args()
    if args.quick:
        args.persons, args.reps, args.no_memory = "10k", min(args.reps, 3), True
    selected = queries.select(args.queries)
    reps = max(1, args.reps)
    persons_of(args.persons)  # rejects a bad scale before any work
    threads = [int(x) for x in args.threads.split(",") if x.strip()]
    if not threads or any(n < 1 for n in threads):
        raise SystemExit("--threads takes positive counts, e.g. 8,1")
    build = build_dir()
    print(f"social network benchmark, {persons_of(args.persons)} persons, "
          f"threads {','.join(map(str, threads))}")
    shapes = generate.SHAPES if args.shape == "both" else (args.shape,)
    for shape in shapes:
        run_shape(args, build, shape, selected, reps, threads)

    if not args.queries and not args.no_memory:
        memory_section()


if __name__ == "__main__":
    main()
