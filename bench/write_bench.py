"""Write statements in quilfen beside the peer engine Kuzu, same run.

  create        UNWIND range(1, N) AS i CREATE (:P {k: i})  on an empty label
                with a uniqueness constraint on k (the peer: primary key k)
  merge         UNWIND range(1, N) AS i MERGE (:P {k: i})   same, every row new
  merge again   the same MERGE once more: every row finds its node
  set           MATCH (n:Q) SET n.v = n.k + 1 over M nodes made beforehand
  commits       C statements CREATE (:P {k: <i>}), one row and one commit
                each: what a transaction costs beside its rows
  add_node      C calls of add_node, one commit each (quilfen alone: the
                peer has no such call)

Each statement runs once on a fresh database (writes cannot be repeated on the
same state); the figures are the best of QF_BENCH_WRITE_REPS fresh runs
(default 3), with the process CPU time of the best run beside it, for both
engines (on a loaded machine the CPU ratio is the steadier one; the load
average is printed before and after). N and M
come from QF_BENCH_WRITE_ROWS and QF_BENCH_WRITE_SET_ROWS (defaults 100000
and 1000000), C from QF_BENCH_WRITE_COMMITS (default 3000). The databases go
to the temporary directory: TMPDIR=/dev/shm (a tmpfs, where a commit does
not wait for a disk) shows what the work around a commit costs. The headline ratio is quilfen's MERGE per row
over its own CREATE per row; the peer column gives the same statements there.

The peer is installed as bench/social_bench.py installs it (npm, pinned
version, into the build tree); without it the peer column is skipped.
"""
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import quilfen

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import social_bench  # noqa: E402

ROWS = int(os.environ.get("QF_BENCH_WRITE_ROWS", "100000"))
SET_ROWS = int(os.environ.get("QF_BENCH_WRITE_SET_ROWS", "1000000"))
REPS = max(1, int(os.environ.get("QF_BENCH_WRITE_REPS", "3")))
COMMITS = int(os.environ.get("QF_BENCH_WRITE_COMMITS", "3000"))

CREATE = f"UNWIND range(1, {ROWS}) AS i CREATE (:P {{k: i}})"
MERGE = f"UNWIND range(1, {ROWS}) AS i MERGE (:P {{k: i}})"
FILL = f"UNWIND range(1, {SET_ROWS}) AS i CREATE (:Q {{k: i}})"
SET = "MATCH (n:Q) SET n.v = n.k + 1"

# One case per line of the table: (name, setup statements, timed statement
# or list of statements run one after another, rows). The peer gets the same
# texts after its own schema.
CASES = [
    ("create", [], CREATE, ROWS),
    ("merge", [], MERGE, ROWS),
    ("merge again", [MERGE], MERGE, ROWS),
    ("set", [FILL], SET, SET_ROWS),
    ("commits", [], [f"CREATE (:P {{k: {i}}})" for i in range(COMMITS)], COMMITS),
]

PEER_SCRIPT = r"""
const path = require("path");
const fs = require("fs");
const [moduleDir, work] = process.argv.slice(1);
const kuzu = require(path.join(moduleDir, "node_modules", "kuzu"));
const request = JSON.parse(fs.readFileSync(0, "utf8"));
const results = {};
for (const c of request.cases) {
  let best = null;
  try {
    for (let rep = 0; rep < request.reps; rep++) {
      const dir = path.join(work, "peer_db");
      fs.rmSync(dir, { recursive: true, force: true });
      const db = new kuzu.Database(dir);
      const conn = new kuzu.Connection(db);
      for (const s of request.schema) conn.querySync(s).close();
      for (const s of c.setup) conn.querySync(s).close();
      const texts = Array.isArray(c.cypher) ? c.cypher : [c.cypher];
      const start = process.hrtime.bigint();
      const cpu0 = process.cpuUsage();
      for (const t of texts) conn.querySync(t).close();
      const ms = Number(process.hrtime.bigint() - start) / 1e6;
      const used = process.cpuUsage(cpu0);
      const cpu = (used.user + used.system) / 1e3;
      if (best === null || ms < best.ms) best = { ms, cpu };
      conn.closeSync && conn.closeSync();
      db.closeSync && db.closeSync();
    }
    results[c.name] = best;
  } catch (e) {
    results[c.name] = { error: String(e && e.message ? e.message : e) };
  }
}
process.stdout.write(JSON.stringify(results));
"""

PEER_SCHEMA = [
    "CREATE NODE TABLE P(k INT64, PRIMARY KEY (k))",
    "CREATE NODE TABLE Q(k INT64, v INT64, PRIMARY KEY (k))",
]


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def time_quilfen(setup, cypher):
    """Best wall-clock ms of the fresh runs and the process CPU ms of that
    run (on a shared machine the CPU time is the steadier figure)."""
    texts = [cypher] if isinstance(cypher, str) else cypher
    return best_run(setup, lambda db: [db.query(t) for t in texts])


def time_add_node():
    """time_quilfen's figures for COMMITS calls of add_node."""
    return best_run([], lambda db: [db.add_node("P", "{}") for _ in range(COMMITS)])


def best_run(setup, timed):
    best = None
    for _ in range(REPS):
        with tempfile.TemporaryDirectory() as work:
            db = quilfen.Quilfen(os.path.join(work, "db"), 8)
            db.query("CREATE CONSTRAINT ON (n:P) ASSERT n.k IS UNIQUE")
            for s in setup:
                db.query(s)
            t, c = time.perf_counter(), cpu_seconds()
            timed(db)
            ms = (time.perf_counter() - t) * 1e3
            cpu = (cpu_seconds() - c) * 1e3
            del db
        if best is None or ms < best[0]:
            best = (ms, cpu)
    return best


def time_peer(build):
    module_dir, reason = social_bench.peer_module_dir(build)
    if not module_dir:
        return None, reason
    request = {"schema": PEER_SCHEMA, "reps": REPS,
               "cases": [{"name": n, "setup": s, "cypher": c} for n, s, c, _ in CASES]}
    with tempfile.TemporaryDirectory() as work:
        r = subprocess.run([shutil.which("node"), "-e", PEER_SCRIPT, module_dir, work],
                           input=json.dumps(request), capture_output=True, text=True)
    if r.returncode != 0:
        return None, "peer run failed: " + r.stderr.strip()[-300:]
    return json.loads(r.stdout), None


def main():
    build = social_bench.build_dir()
    print(f"write benchmark: best of {REPS} fresh runs, {ROWS} merge rows, {SET_ROWS} set rows, "
          f"{COMMITS} commits, in {tempfile.gettempdir()}")
    peer, reason = time_peer(build)
    if peer is None:
        print(f"peer skipped: {reason}")
    ours = {}
    print(f"load average before: {os.getloadavg()[0]:.2f}")
    print(f"\n{'statement':<14}{'quilfen ms':>12}{'us/row':>9}{'cpu ms':>10}{'peer ms':>12}"
          f"{'us/row':>9}{'cpu ms':>10}{'ratio':>8}{'cpu ratio':>10}")
    for name, setup, cypher, rows in CASES:
        ms, cpu = time_quilfen(setup, cypher)
        ours[name] = ms
        line = f"{name:<14}{ms:>12.1f}{ms * 1e3 / rows:>9.2f}{cpu:>10.1f}"
        p = (peer or {}).get(name)
        if p and "ms" in p:
            line += (f"{p['ms']:>12.1f}{p['ms'] * 1e3 / rows:>9.2f}{p['cpu']:>10.1f}"
                     f"{ms / p['ms']:>8.2f}{cpu / p['cpu']:>10.2f}")
        elif p:
            line += f"  peer error: {p['error'][:60]}"
        print(line)
    ms, cpu = time_add_node()
    print(f"{'add_node':<14}{ms:>12.1f}{ms * 1e3 / COMMITS:>9.2f}{cpu:>10.1f}  (no peer call)")
    print(f"load average after: {os.getloadavg()[0]:.2f}")
    ratio = ours["merge"] / ours["create"]
    print(f"\nquilfen MERGE per row / CREATE per row: {ratio:.2f} (goal: at most 3)")


if __name__ == "__main__":
    main()
