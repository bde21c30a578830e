"""Parquet bulk I/O in quilfen beside its peers, same run.

COPY: the social network of bench/social/generate.py is written by DuckDB as
one Parquet file per table (bench/parquet/duckdb_tool.js: node files start
with a globally unique "_id", relationship files hold "_from" and "_to");
quilfen loads them with IMPORT DATABASE over a copy.cypher of ten COPY lines
(one id map across the files, one snapshot rebuild at the end), the peer Kuzu
with its COPY FROM of the same files into its tables (bench/parquet/
kuzu_copy.js). Beside it, in the same run and alternating with it, quilfen
loads the same network from the CSV files of bench/copy_bench.py (IMPORT
DATABASE over the same ten COPY lines), so that the two input formats
compare under the same load. EXPORT: quilfen's EXPORT DATABASE ... WITH {format: 'parquet'}
of the loaded graph beside DuckDB's COPY ... TO ... (FORMAT parquet) of the
same tables held in memory, with the sizes of the files.

  parquet_bench.py [--persons 100k] [--reps 3] [--no-peer] [--no-csv]

Times are the median of --reps runs (default 3), each on a fresh database
(COPY) or into a fresh directory (EXPORT). The COPY's processor time (every
thread of the process) is printed too, with the load average, since a
loaded machine distorts wall times far more. Node and npm provide DuckDB
(npm @duckdb/node-api) and Kuzu (npm kuzu, the version of social_bench.py),
installed into the build tree on first use; without them the peer columns
are skipped, and without DuckDB the Parquet files cannot be made and the
benchmark says so.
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
sys.path.insert(0, HERE)

import copy_bench  # noqa: E402
import npm_peer  # noqa: E402
import social_bench  # noqa: E402

TOOLS = os.path.join(HERE, "parquet")
DUCKDB_PACKAGE = "@duckdb/node-api"
DUCKDB_VERSION = "1.5.6-r.1"


def duckdb_module_dir(build):
    return npm_peer.install(os.path.join(build, "bench", "duckdb"), DUCKDB_PACKAGE, DUCKDB_VERSION)


def node_json(args):
    r = subprocess.run(["node"] + args, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.strip()[-500:])
    return json.loads(r.stdout) if r.stdout.strip() else None


def parquet_dir(build, duck, scale):
    csv_dir = social_bench.data_dir(build, scale)
    out = csv_dir + "-parquet"
    if not os.path.exists(os.path.join(out, ".complete")):
        shutil.rmtree(out, ignore_errors=True)
        node_json([os.path.join(TOOLS, "duckdb_tool.js"), duck, "convert", csv_dir, out])
        open(os.path.join(out, ".complete"), "w").close()
    return out


def import_dir(files, work):
    """A directory holding the Parquet files (hard links, else copies) and a
    copy.cypher loading them; IMPORT reads only files inside its directory."""
    with open(os.path.join(TOOLS, "tables.json")) as f:
        tables = json.load(f)
    out = os.path.join(work, "import")
    os.makedirs(out, exist_ok=True)
    lines = []
    entries = [(t[0], t[1]) for t in tables["nodes"]] + [(t[0], t[1]) for t in tables["relationships"]]
    for target, file in entries:
        src, dst = os.path.join(files, file + ".parquet"), os.path.join(out, file + ".parquet")
        try:
            os.link(src, dst)
        except OSError:
            shutil.copyfile(src, dst)
        lines.append(f"COPY {target} FROM '{file}.parquet';")
    with open(os.path.join(out, "copy.cypher"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return out


def quilfen_copy(directory, work, run):
    db = quilfen.Quilfen(os.path.join(work, f"db{run}"))
    t, cpu = time.perf_counter(), time.process_time()
    result = json.loads(db.query(f"IMPORT DATABASE '{directory}'"))
    seconds, cpu_seconds = time.perf_counter() - t, time.process_time() - cpu
    nodes = sum(r["values"][2] for r in result["records"] if r["values"][1] == "nodes")
    rels = sum(r["values"][2] for r in result["records"] if r["values"][1] == "relationships")
    return db, seconds, cpu_seconds, nodes, rels


def quilfen_export(db, out):
    shutil.rmtree(out, ignore_errors=True)
    t = time.perf_counter()
    db.query(f"EXPORT DATABASE '{out}' WITH {{format: 'parquet'}}")
    seconds = time.perf_counter() - t
    size = sum(os.path.getsize(os.path.join(out, f)) for f in ("nodes.parquet", "edges.parquet"))
    return seconds, size


def row(name, ours, peer, extra=""):
    ratio = f"{ours / peer:6.2f}x" if peer else "     -"
    peer_text = f"{peer:8.3f} s" if peer else "       -  "
    print(f"{name:<34} {ours:8.3f} s {peer_text}   {ratio} {extra}")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--persons", default=os.environ.get("QF_BENCH_PARQUET_SCALE", "100k"))
    p.add_argument("--reps", type=int, default=int(os.environ.get("QF_BENCH_PARQUET_REPS", "3")))
    p.add_argument("--no-peer", action="store_true")
    p.add_argument("--no-csv", action="store_true", help="skip the CSV load of the same network")
    args = p.parse_args()
    reps = max(1, args.reps)
    build = social_bench.build_dir()
    duck, reason = duckdb_module_dir(build)
    if duck is None:
        print(f"parquet_bench: skipped: DuckDB writes the input files and is not available ({reason})")
        return
    files = parquet_dir(build, duck, args.persons)
    kuzu, kuzu_reason = (None, "--no-peer") if args.no_peer else social_bench.peer_module_dir(build)
    input_bytes = sum(os.path.getsize(os.path.join(files, f)) for f in os.listdir(files) if f.endswith(".parquet"))
    print(f"parquet_bench: {social_bench.persons_of(args.persons)} persons, {input_bytes / 1e6:.1f} MB of Parquet"
          f" input, median of {reps} runs")

    with tempfile.TemporaryDirectory(prefix="parquet-bench-", dir=os.path.join(build, "bench")) as work:
        directory = import_dir(files, work)
        csv_directory = None
        if not args.no_csv:
            csv_directory = social_bench.data_dir(build, args.persons) + "-import"
            copy_bench.import_layout(social_bench.data_dir(build, args.persons), csv_directory)
        copy_times, copy_cpu, csv_times, csv_cpu, db = [], [], [], [], None

        def csv_load(run):
            csv_db, seconds, cpu_seconds, _, _ = quilfen_copy(csv_directory, work, f"csv{run}")
            del csv_db
            shutil.rmtree(os.path.join(work, f"dbcsv{run}"), ignore_errors=True)
            csv_times.append(seconds)
            csv_cpu.append(cpu_seconds)

        for run in range(reps):
            # The formats take turns going first: the first load of a process
            # also pays for its fresh heap.
            if csv_directory and run % 2 == 1:
                csv_load(run)
            db, seconds, cpu_seconds, nodes, rels = quilfen_copy(directory, work, run)
            copy_times.append(seconds)
            copy_cpu.append(cpu_seconds)
            if csv_directory and run % 2 == 0:
                csv_load(run)
        peer_copy, peer_cpu, peer_counts = None, None, None
        if kuzu:
            times, cpus = [], []
            for run in range(reps):
                out = node_json([os.path.join(TOOLS, "kuzu_copy.js"), kuzu, files, os.path.join(work, f"kuzu{run}")])
                times.append(out["seconds"])
                cpus.append(out["cpu_seconds"])
                peer_counts = (out["nodes"], out["relationships"])
                shutil.rmtree(os.path.join(work, f"kuzu{run}"), ignore_errors=True)
            peer_copy, peer_cpu = statistics.median(times), statistics.median(cpus)

        export_times, size = [], 0
        for run in range(reps):
            seconds, size = quilfen_export(db, os.path.join(work, f"export{run}"))
            export_times.append(seconds)
        duck_times, duck_size = [], 0
        for run in range(reps):
            out = node_json([os.path.join(TOOLS, "duckdb_tool.js"), duck, "export", files,
                             os.path.join(work, f"duck{run}")])
            duck_times.append(out["seconds"])
            duck_size = out["bytes"]

    print(f"{'':<34} {'quilfen':>10} {'peer':>10}   {'ratio':>7}   (load average {os.getloadavg()[0]:.1f})")
    note = f"({nodes} nodes, {rels} relationships"
    if peer_counts:
        note += f"; peer {peer_counts[0]}, {peer_counts[1]}"
    row("COPY from Parquet (peer: Kuzu)", statistics.median(copy_times), peer_copy,
        note + ")" if kuzu else note + f"; peer skipped: {kuzu_reason})")
    row("  processor time (all threads)", statistics.median(copy_cpu), peer_cpu)
    if csv_times:
        # The same network from CSV; the ratio column is Parquet / CSV here.
        print(f"{'quilfen COPY from CSV, same network':<34} {statistics.median(csv_times):8.3f} s"
              f"   processor {statistics.median(csv_cpu):.3f} s;  Parquet / CSV: wall "
              f"{statistics.median(copy_times) / statistics.median(csv_times):.2f}x, processor "
              f"{statistics.median(copy_cpu) / statistics.median(csv_cpu):.2f}x")
    row("EXPORT to Parquet (peer: DuckDB)", statistics.median(export_times), statistics.median(duck_times),
        f"(files: quilfen {size / 1e6:.1f} MB, DuckDB {duck_size / 1e6:.1f} MB)")


if __name__ == "__main__":
    main()
