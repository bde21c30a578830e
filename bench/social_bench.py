"""Social-network queries in quilfen beside the peer engine Kuzu, same run.

Generates the data set of bench/social/generate.py (scale from
QF_BENCH_SOCIAL_SCALE: 1k, 10k or 100k, default 100k), loads it into a fresh
quilfen database with the batch methods and into the peer with its COPY FROM,
then times every query of bench/social/queries.py warm in both engines
(median of QF_BENCH_SOCIAL_REPS runs, at least 5, after one warm-up run),
checks that both give the same answer and prints the ratio quilfen / peer.

The peer comes from npm (package kuzu, pinned below), installed into the build
tree on first use; without node or npm, or when the install fails, the peer
columns are skipped and quilfen is timed alone. QF_BENCH_PEER_THREADS sets the
peer's thread count (default: its own default).

Last, the peak memory of a sort over a million rows with LIMIT 10 against
LIMIT 500000, each in a fresh process.
"""
import hashlib
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import quilfen

HERE = os.path.dirname(os.path.abspath(__file__))
SOCIAL = os.path.join(HERE, "social")
sys.path.insert(0, SOCIAL)

import generate  # noqa: E402
import load  # noqa: E402
from queries import QUERIES  # noqa: E402

PEER_PACKAGE = "kuzu"
PEER_VERSION = "0.11.3"
SCALE = os.environ.get("QF_BENCH_SOCIAL_SCALE", "100k")
REPS = max(5, int(os.environ.get("QF_BENCH_SOCIAL_REPS", "5")))
PEER_THREADS = int(os.environ.get("QF_BENCH_PEER_THREADS", "0"))


def build_dir():
    # The module sits in <build>/python.
    return os.path.dirname(os.path.dirname(os.path.abspath(quilfen.__file__)))


def data_dir(build):
    """The CSV files of the scale, generated once per generator version."""
    with open(generate.__file__, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:12]
    out = os.path.join(build, "bench", "social", f"csv-{SCALE}-{digest}")
    if not os.path.exists(os.path.join(out, ".complete")):
        shutil.rmtree(out, ignore_errors=True)
        persons = generate.SCALES.get(SCALE) or int(SCALE)
        generate.generate(out, persons)
        open(os.path.join(out, ".complete"), "w").close()
    return out


def peer_module_dir(build):
    """The directory holding node_modules/kuzu, or (None, reason)."""
    node, npm = shutil.which("node"), shutil.which("npm")
    if not node or not npm:
        return None, "node or npm not found"
    root = os.path.join(build, "bench", "peer")
    pkg = os.path.join(root, "node_modules", PEER_PACKAGE)
    try:
        with open(os.path.join(pkg, "package.json")) as f:
            installed = json.load(f).get("version")
    except OSError:
        installed = None
    if installed != PEER_VERSION:
        os.makedirs(root, exist_ok=True)
        with open(os.path.join(root, "package.json"), "w") as f:
            json.dump({"name": "quilfen-bench-peer", "private": True}, f)
        r = subprocess.run([npm, "install", "--no-audit", "--no-fund", "--no-save",
                            f"{PEER_PACKAGE}@{PEER_VERSION}"],
                           cwd=root, capture_output=True, text=True)
        if r.returncode != 0:
            return None, "npm install failed: " + r.stderr.strip()[-300:]
    # The package ships prebuilt binaries; its install script puts the one of
    # this platform in place when npm did not run it.
    if not os.path.exists(os.path.join(pkg, "kuzujs.node")):
        subprocess.run([node, "install.js"], cwd=pkg, capture_output=True, text=True)
    r = subprocess.run([node, "-e", f"require({json.dumps(pkg)})"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        return None, "peer module does not load: " + r.stderr.strip()[-300:]
    return root, None


def run_peer(module_dir, csv_dir, work):
    request = {"queries": [{"name": q.name, "cypher": q.cypher} for q in QUERIES],
               "warmup": 1, "reps": REPS, "threads": PEER_THREADS}
    r = subprocess.run(["node", os.path.join(SOCIAL, "peer_run.js"), module_dir, csv_dir,
                        os.path.join(work, "peer_db")],
                       input=json.dumps(request), capture_output=True, text=True)
    if r.returncode != 0:
        return None, "peer run failed: " + r.stderr.strip()[-300:]
    return json.loads(r.stdout), None


def run_quilfen(db, cypher):
    """(answer, times in ms) or (error text, None)."""
    try:
        answer = json.loads(db.query(cypher))
        times = []
        for _ in range(REPS):
            t = time.perf_counter()
            text = db.query(cypher)
            times.append((time.perf_counter() - t) * 1e3)
        answer = json.loads(text)
    except Exception as e:  # noqa: BLE001 - a failing query is reported, not fatal
        return str(e), None
    return {"columns": answer["columns"],
            "rows": [r["values"] for r in answer["records"]]}, times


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


def main():
    build = build_dir()
    print(f"social network benchmark, scale {SCALE}, median of {REPS} warm runs")
    t = time.perf_counter()
    csv_dir = data_dir(build)
    print(f"data: {csv_dir} ({time.perf_counter() - t:.1f} s)")

    with tempfile.TemporaryDirectory() as work:
        db = quilfen.Quilfen(os.path.join(work, "db"), 8)
        t = time.perf_counter()
        nodes, rels = load.load(db, csv_dir)
        print(f"quilfen load: {nodes} nodes, {rels} relationships in "
              f"{time.perf_counter() - t:.1f} s")

        peer, reason = None, None
        module_dir, reason = peer_module_dir(build)
        if module_dir:
            peer, reason = run_peer(module_dir, csv_dir, work)
        if peer:
            threads = PEER_THREADS or "default"
            print(f"peer ({PEER_PACKAGE} {PEER_VERSION}, threads {threads}) load: "
                  f"{peer['load_s']:.1f} s")
        else:
            print(f"peer skipped: {reason}")

        print(f"\n{'query':<20}{'quilfen ms':>12}{'peer ms':>12}{'ratio':>9}  answer")
        for q in QUERIES:
            ours, times = run_quilfen(db, q.cypher)
            if times is None:
                print(f"{q.name:<20}{'error':>12}  {ours[:100]}")
                continue
            ours_ms = statistics.median(times)
            theirs = peer["results"].get(q.name) if peer else None
            if not theirs:
                print(f"{q.name:<20}{ours_ms:>12.2f}{'-':>12}{'-':>9}")
            elif "error" in theirs:
                print(f"{q.name:<20}{ours_ms:>12.2f}{'error':>12}{'-':>9}  {theirs['error'][:80]}")
            else:
                peer_ms = statistics.median(theirs["times_ms"])
                same = same_rows(ours["rows"], theirs["rows"], q.ordered)
                print(f"{q.name:<20}{ours_ms:>12.2f}{peer_ms:>12.2f}{ours_ms / peer_ms:>9.2f}  "
                      f"{'same' if same else 'DIFFERENT'}")
                if not same:
                    print(f"    quilfen: {json.dumps(ours['rows'])[:300]}")
                    print(f"    peer:    {json.dumps(theirs['rows'])[:300]}")
        del db

    memory_section()


if __name__ == "__main__":
    main()
