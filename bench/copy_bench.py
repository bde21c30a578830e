"""COPY FROM, EXPORT DATABASE: quilfen beside the peer engine Kuzu, same run.

Writes the social network of bench/social/generate.py in quilfen's import
layout, as CSV and as JSON Lines: node files whose "_id" column is the node
id the row gets in a fresh database (ids are given in file order from 0),
relationship files "_from,_to" over those ids. The peer loads the very same
CSV files with its COPY FROM (it binds columns by position, so "_id" fills
its primary key and "_from,_to" its endpoints).

Timed, each in a fresh database:
  quilfen COPY of the CSV files, quilfen COPY of the JSON Lines files,
  the peer's COPY of the CSV files (bench/social/peer_run.js), and
  quilfen EXPORT DATABASE of the loaded database (JSON Lines and CSV).
Printed: seconds, relationships per second, the ratios quilfen / peer and
export / copy, and the processor time of each load (every thread of the
process) with its ratio to the peer's, which a loaded machine distorts far
less than the wall time, and the load average. Every quilfen load runs in
a child process of its own, which reports its peak memory: the resident
set (getrusage) and the peak of the anonymous resident memory, i.e. beyond
the mapped database file (sampled from /proc/self/status every 10 ms).

  copy_bench.py [--persons 100k|300000|N] [--quick] [--no-peer] [--scaling]
                [--map-gb N]

--quick: 10k persons. --scaling: the CSV COPY at 100k and at 300k persons
(map of --map-gb GiB, default 3), with the time per relationship of both and
their ratio, and the ratio to the peer at both scales. Each load also reports
its data file against a compacted backup (backup_compact) of it.
QF_BENCH_COPY_SCALE sets the default scale.
"""
import argparse
import csv
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "social"))

import social_bench  # noqa: E402  (data set and peer helpers)

NODE_FILES = [("persons", "Person"), ("cities", "City"), ("states", "State"),
              ("countries", "Country"), ("interests", "Interest")]
REL_FILES = [("follows", "FOLLOWS", "persons", "persons"),
             ("lives_in", "LIVES_IN", "persons", "cities"),
             ("has_interest", "HAS_INTEREST", "persons", "interests"),
             ("city_in", "CITY_IN", "cities", "states"),
             ("state_in", "STATE_IN", "states", "countries")]
CONVERT = {"id": int, "age": int, "lat": float, "lng": float, "population": int,
           "isMarried": lambda s: s == "true"}


def import_layout(src, out):
    """The generator's files in the import layout, CSV and JSON Lines."""
    if os.path.exists(os.path.join(out, ".complete")):
        return
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    offset, first = 0, {}
    for name, _ in NODE_FILES:
        first[name] = base = offset
        with open(os.path.join(src, name + ".csv"), newline="", encoding="utf-8") as f, \
             open(os.path.join(out, name + ".csv"), "w", newline="", encoding="utf-8") as c, \
             open(os.path.join(out, name + ".jsonl"), "w", encoding="utf-8") as j:
            reader = csv.reader(f)
            header = next(reader)
            w = csv.writer(c, lineterminator="\n")
            w.writerow(["_id"] + header[1:])
            for row in reader:
                gid = base + int(row[0]) - 1
                w.writerow([gid] + row[1:])
                obj = {"_id": gid}
                obj.update({k: CONVERT.get(k, str)(v) for k, v in zip(header[1:], row[1:])})
                j.write(json.dumps(obj, separators=(",", ":")) + "\n")
                offset = max(offset, gid + 1)
    for name, _, src_table, dst_table in REL_FILES:
        a0, b0 = first[src_table] - 1, first[dst_table] - 1
        with open(os.path.join(src, name + ".csv"), newline="", encoding="utf-8") as f, \
             open(os.path.join(out, name + ".csv"), "w", encoding="utf-8") as c, \
             open(os.path.join(out, name + ".jsonl"), "w", encoding="utf-8") as j:
            lines = iter(f)
            next(lines)
            c.write("_from,_to\n")
            for line in lines:
                a, b = line.rstrip("\n").split(",")
                a, b = int(a) + a0, int(b) + b0
                c.write(f"{a},{b}\n")
                j.write(f'{{"_from":{a},"_to":{b}}}\n')
    with open(os.path.join(out, "copy.cypher"), "w") as f:
        for name, label in NODE_FILES:
            f.write(f"COPY {label} FROM '{name}.csv';\n")
        for name, rel, _, _ in REL_FILES:
            f.write(f"COPY {rel} FROM '{name}.csv';\n")
    open(os.path.join(out, ".complete"), "w").close()


# ---- The child process: one load, its times and peak memory -------------

def anon_rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return 0


def child(args):
    import quilfen
    peak = [anon_rss_kb()]
    done = threading.Event()

    def sample():
        while not done.wait(0.01):
            peak[0] = max(peak[0], anon_rss_kb())

    threading.Thread(target=sample, daemon=True).start()
    db = quilfen.Quilfen(args.db, map_size_gb=args.map_gb)
    ext = args.child
    out = {"nodes_s": 0.0, "rels_s": 0.0, "nodes": 0, "rels": 0}
    cpu_start = time.process_time()
    if ext == "import":
        # One IMPORT DATABASE of the CSV files: the same COPY statements,
        # with one snapshot rebuild at the end instead of one per file.
        t = time.perf_counter()
        r = json.loads(db.query(f"IMPORT DATABASE '{args.data}'"))
        out["rels_s"] = time.perf_counter() - t
        for target, kind, count in (rec["values"] for rec in r["records"]):
            out["rels" if kind == "relationships" else "nodes"] += count
        ext = None
    for name, label in NODE_FILES if ext else []:
        path = os.path.join(args.data, f"{name}.{ext}")
        t = time.perf_counter()
        r = json.loads(db.query(f"COPY {label} FROM '{path}'"))
        out["nodes_s"] += time.perf_counter() - t
        out["nodes"] += r["records"][0]["values"][2]
    out["per_type"] = {}
    for name, rel, _, _ in REL_FILES if ext else []:
        path = os.path.join(args.data, f"{name}.{ext}")
        t = time.perf_counter()
        r = json.loads(db.query(f"COPY {rel} FROM '{path}'"))
        took = time.perf_counter() - t
        out["rels_s"] += took
        out["rels"] += r["records"][0]["values"][2]
        out["per_type"][rel] = (r["records"][0]["values"][2], took)
    out["cpu_s"] = time.process_time() - cpu_start
    # The data file against a compacted backup of it: what is not in the
    # backup is free pages the loads left behind.
    backup = os.path.join(os.path.dirname(args.db), "compact.mdb")
    db.backup_compact(backup)
    out["file_mb"] = os.path.getsize(os.path.join(args.db, "data.mdb")) / 2**20
    out["compact_mb"] = os.path.getsize(backup) / 2**20
    os.remove(backup)
    if args.export:
        for fmt in ("jsonl", "csv"):
            target = os.path.join(os.path.dirname(args.db), f"export-{fmt}")
            t = time.perf_counter()
            db.query(f"EXPORT DATABASE '{target}' WITH {{format: '{fmt}'}}")
            out[f"export_{fmt}_s"] = time.perf_counter() - t
    done.set()
    peak[0] = max(peak[0], anon_rss_kb())
    out["maxrss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    out["anon_peak_mb"] = peak[0] / 1024
    out["db_mb"] = sum(os.path.getsize(os.path.join(args.db, f)) for f in os.listdir(args.db)) / 2**20
    print(json.dumps(out))


def run_child(build, data, fmt, work, map_gb, export=False):
    db = os.path.join(work, f"q-{fmt}")
    shutil.rmtree(db, ignore_errors=True)
    cmd = [sys.executable, os.path.abspath(__file__), "--child", fmt, "--data", data, "--db", db,
           "--map-gb", str(map_gb)] + (["--export"] if export else [])
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    r = subprocess.run(cmd, capture_output=True, text=True, env=env)
    shutil.rmtree(db, ignore_errors=True)
    if r.returncode != 0:
        raise SystemExit(f"quilfen {fmt} load failed: {r.stderr.strip()[-500:]}")
    return json.loads(r.stdout.strip().splitlines()[-1])


def run_peer(build, data, work):
    module_dir, why = social_bench.peer_module_dir(build)
    if module_dir is None:
        return None, why
    result, why = social_bench.run_peer(module_dir, data, work, [], 1, 0)
    if result is None:
        return None, why
    return (result["load_s"], result.get("load_cpu_s")), None


def measure(build, persons, work, peer, map_gb, export=True):
    src = social_bench.data_dir(build, str(persons))
    data = src + "-import"
    import_layout(src, data)
    res = {"csv": run_child(build, data, "csv", work, map_gb, export=export),
           "jsonl": run_child(build, data, "jsonl", work, map_gb),
           "import": run_child(build, data, "import", work, map_gb)}
    peer_times, res["peer_note"] = run_peer(build, data, work) if peer else (None, "--no-peer")
    res["peer_s"], res["peer_cpu_s"] = peer_times or (None, None)
    res["load_average"] = os.getloadavg()[0]
    return res


def report(persons, res):
    rels = res["csv"]["rels"]
    print(f"\nCOPY of the social network, {persons} persons: "
          f"{res['csv']['nodes']} nodes, {rels} relationships")
    print(f"{'load':<22}{'nodes s':>9}{'rels s':>9}{'total s':>9}{'rels/s':>12}"
          f"{'/ peer':>8}{'cpu s':>8}{'/ peer':>8}{'RSS MB':>9}{'anon MB':>9}")
    peer, peer_cpu = res["peer_s"], res.get("peer_cpu_s")
    for fmt, title in (("csv", "quilfen COPY csv"), ("jsonl", "quilfen COPY jsonl"),
                       ("import", "quilfen IMPORT csv")):
        r = res[fmt]
        total = r["nodes_s"] + r["rels_s"]
        ratio = f"{total / peer:8.2f}" if peer else f"{'-':>8}"
        nodes_s = f"{r['nodes_s']:9.2f}" if fmt != "import" else f"{'':>9}"
        rels_s = f"{r['rels_s']:9.2f}" if fmt != "import" else f"{'':>9}"
        rate = r["rels"] / (r["rels_s"] if fmt != "import" else total)
        cpu_ratio = f"{r['cpu_s'] / peer_cpu:8.2f}" if peer_cpu else f"{'-':>8}"
        print(f"{title:<22}{nodes_s}{rels_s}{total:9.2f}"
              f"{rate:12,.0f}{ratio}{r['cpu_s']:8.2f}{cpu_ratio}"
              f"{r['maxrss_mb']:9.0f}{r['anon_peak_mb']:9.0f}")
    if peer:
        cpu = f"{peer_cpu:8.2f}{1.0:8.2f}" if peer_cpu else ""
        print(f"{'peer COPY csv':<22}{'':>9}{'':>9}{peer:9.2f}{'':>12}{1.0:8.2f}{cpu}")
    else:
        print(f"peer skipped: {res['peer_note']}")
    csv_total = res["csv"]["nodes_s"] + res["csv"]["rels_s"]
    for fmt in ("jsonl", "csv"):
        t = res["csv"].get(f"export_{fmt}_s")
        if t is not None:
            print(f"EXPORT DATABASE {fmt:<6} {t:8.2f} s   export / COPY csv = {t / csv_total:.2f}")
    print(f"database file: {res['csv']['db_mb']:.0f} MB; load average "
          f"{res['load_average']:.1f} (processor time is every thread's: the peer loads "
          f"with several)")
    for fmt in ("csv", "jsonl", "import"):
        r = res[fmt]
        print(f"{fmt:<7} data file {r['file_mb']:7.0f} MB, compacted backup {r['compact_mb']:7.0f} MB,"
              f" file / compacted {r['file_mb'] / r['compact_mb']:.3f}")
    per = "  ".join(f"{rel} {n / took:,.0f}/s" for rel, (n, took) in res["csv"]["per_type"].items())
    print(f"CSV relationships per second: {per}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--persons", default=os.environ.get("QF_BENCH_COPY_SCALE", "100k"))
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--no-peer", action="store_true")
    ap.add_argument("--scaling", action="store_true")
    ap.add_argument("--child")
    ap.add_argument("--data")
    ap.add_argument("--db")
    ap.add_argument("--map-gb", type=int, default=None)
    ap.add_argument("--export", action="store_true")
    args = ap.parse_args()
    if args.child:
        child(args)
        return
    import quilfen  # noqa: F401  (the build under test)
    build = social_bench.build_dir()
    work = tempfile.mkdtemp(prefix="copy-bench-")
    try:
        if args.scaling:
            map_gb = args.map_gb or 3
            small = measure(build, 100_000, work, not args.no_peer, map_gb)
            report(100_000, small)
            large = measure(build, 300_000, work, not args.no_peer, map_gb, export=False)
            report(300_000, large)
            per = [r["csv"]["rels_s"] / r["csv"]["rels"] * 1e9 for r in (small, large)]
            print(f"\ntime per relationship (CSV, map {map_gb} GiB): 100k {per[0]:.0f} ns, "
                  f"300k {per[1]:.0f} ns, ratio {per[1] / per[0]:.2f}")
            if small["peer_s"] and large["peer_s"]:
                ratios = [(r["csv"]["nodes_s"] + r["csv"]["rels_s"]) / r["peer_s"] for r in (small, large)]
                print(f"quilfen / peer (CSV COPY): 100k {ratios[0]:.2f}, 300k {ratios[1]:.2f}")
            return
        persons = 10_000 if args.quick else social_bench.persons_of(args.persons)
        map_gb = args.map_gb or (8 if persons > 150_000 else 4)
        report(persons, measure(build, persons, work, not args.no_peer, map_gb,
                                export=persons <= 150_000 or True))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
