"""Filtered vector search: filters admitting 1 % to 30 % of the nodes, by
label, by property value and by both, beside an exact numpy scan of the
admitted vectors (one thread) and hnswlib's filtered search, in the same
run; optionally two builds of the module side by side (old and new).

Data (our own seeded generator, numpy): N vectors of DIM float32 components
around 100 gaussian centres (a centre plus noise of a tenth of the spread),
cosine, k = 10, Q queries drawn the same way. Every node is a :Doc. Three
independent random ranks r1, r2, r3 in [0, 1) per node decide the rest:
  label  p %: label Lp on the nodes with r1 < p;
  prop   p %: property sp = 1 on the nodes with r2 < p (0 elsewhere), an
              integer, searched without a label;
  both   p %: label H on the nodes with r3 < 0.5 and property t(2p) = 1 on
              those with r2 < 2p: about p % of the nodes pass both.

quilfen: vector_search(q, 10, label=..., properties=...) from Python, one
call per query, on a database in memory (/dev/shm when present), in a child
process per build (--old / --new build directories, each holding
python/quilfen.abi3.so; --new defaults to this worktree's build). The
database is written once by the new build and opened by every child; the
builds alternate in each round. The road a search took is read from EXPLAIN
of the same filter as ORDER BY vector_dist(...) LIMIT 10.

The children build the index on the caller's thread settings (all
processors by default), as hnswlib builds its own; every search is one call
on one thread.

numpy (one thread, OPENBLAS/OMP threads 1): the admitted vectors, normalised
beforehand and held as one matrix, scored against the query with one
product and an argpartition. hnswlib (Debian's python3-hnswlib 0.6, which
has no filter argument): the same vectors, M 16, ef_construction 128, ef 64
(the defaults of the index quilfen uses); its filtered search runs with
every node the filter does not admit marked deleted, which its search walks
through and skips as results, as a filter does. Recall@10 is against the
exact answer over the admitted vectors; each child builds its index afresh on
several threads, so builds differ from round to round, and a build now and
then leaves a cluster hard to enter: the table shows the lowest recall over
the rounds, and every round's follows it.

  vector_filter_bench.py [--old DIR] [--new DIR] [--rounds 3] [--size 60000x128]

Timings: per filter the median over rounds of each round's median of REPS
passes (QF_BENCH_VECTOR_REPS, default 3) over the Q queries, in ms per
query; numpy and hnswlib run in every round too, beside the builds. The
load average is printed before, after each round and at the end.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

# numpy's scan runs on one thread; the quilfen children get the caller's
# settings back, so that their index is built on the machine's threads as
# hnswlib's is (add_items uses every core), while each search runs on one.
THREAD_VARS = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")
CALLER_THREADS = {var: os.environ.get(var) for var in THREAD_VARS}
if "--child" not in sys.argv:
    for var in THREAD_VARS:
        os.environ[var] = "1"

HERE = os.path.dirname(os.path.abspath(__file__))
K = 10
Q = 100
SHARES = [0.01, 0.05, 0.10, 0.20, 0.30]


def filters():
    """(name, label, properties, admits(r1, r2, r3) as a predicate)."""
    out = [("none", None, None, lambda r1, r2, r3: True)]
    for p in SHARES:
        tag = f"{p * 100:g}"
        out.append((f"label {tag}%", f"L{tag.replace('.', '_')}", None,
                    lambda r1, r2, r3, p=p: r1 < p))
    for p in SHARES:
        tag = f"{p * 100:g}"
        out.append((f"prop {tag}%", None, {f"s{tag.replace('.', '_')}": 1},
                    lambda r1, r2, r3, p=p: r2 < p))
    for p in SHARES:
        tag = f"{p * 200:g}"
        out.append((f"both {p * 100:g}%", "H", {f"t{tag.replace('.', '_')}": 1},
                    lambda r1, r2, r3, p=p: r3 < 0.5 and r2 < 2 * p))
    return out


def node_spec(r1, r2, r3):
    labels = ["Doc"] + [f"L{p * 100:g}".replace(".", "_") for p in SHARES if r1 < p]
    if r3 < 0.5:
        labels.append("H")
    props = {f"s{p * 100:g}".replace(".", "_"): int(r2 < p) for p in SHARES}
    props.update({f"t{p * 200:g}".replace(".", "_"): int(r2 < 2 * p) for p in SHARES})
    return labels, props


def generate(np, n, dim, seed=63):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((100, dim), dtype=np.float32)
    pick = rng.integers(0, 100, size=n + Q)
    data = (centres[pick] + rng.standard_normal((n + Q, dim), dtype=np.float32) *
            np.float32(0.1)).astype(np.float32)
    ranks = rng.random((n, 3))
    return np.ascontiguousarray(data[:n]), np.ascontiguousarray(data[n:]), ranks


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def timed(fn, reps):
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        fn()
        times.append((time.perf_counter() - start) * 1000 / Q)
    return median(times)


def recall(got, truth):
    hit = sum(len(set(g[:K]) & set(t)) for g, t in zip(got, truth))
    return hit / max(1, sum(len(t) for t in truth))


# ---- child: one build's searches ------------------------------------------

def child_load(work):
    import numpy as np
    import quilfen
    base = np.load(os.path.join(work, "base.npy"))
    ranks = np.load(os.path.join(work, "ranks.npy"))
    db = quilfen.Quilfen(os.path.join(work, "db"), map_size_gb=4)
    specs = [node_spec(*ranks[i]) for i in range(len(base))]
    ids = []
    for start in range(0, len(specs), 5000):
        ids += db.add_nodes([(labels, json.dumps(p)) for labels, p in specs[start:start + 5000]])
    assert ids == list(range(len(base))), "node ids are expected to run from 0"
    for i in range(len(base)):
        db.upsert_vector(i, base[i].tolist())


def child_search(work, reps):
    import numpy as np
    import quilfen
    queries = [q.tolist() for q in np.load(os.path.join(work, "queries.npy"))]
    db = quilfen.Quilfen(os.path.join(work, "db"), map_size_gb=4)
    db.vector_search(queries[0], K)  # the index is built on first use
    out = {}
    for name, label, props, _ in filters():
        kw = {}
        if label:
            kw["label"] = label
        if props:
            kw["properties"] = json.dumps(props)
        got = []

        def run():
            got[:] = [[h["node"] for h in json.loads(db.vector_search(q, K, **kw))]
                      for q in queries]
        run()  # warm
        ms = timed(run, reps)
        where = " AND ".join(f"n.{k} = {v}" for k, v in (props or {}).items())
        text = (f"MATCH (n{':' + label if label else ''})" + (f" WHERE {where}" if where else "") +
                " RETURN id(n) ORDER BY vector_dist(n, $q) LIMIT 10")
        plan = db.explain(text)
        road = "exact" if "path=exact" in plan else "index" if "path=index" in plan else "-"
        out[name] = {"ms": ms, "hits": got, "road": road}
    print(json.dumps(out))


def run_child(build, *args):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(os.path.abspath(build), "python")
    for var, value in CALLER_THREADS.items():
        if value is None:
            env.pop(var, None)
        else:
            env[var] = value
    r = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", *args], env=env,
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"child failed ({build}): {r.stderr.strip()[-600:]}")
    return json.loads(r.stdout) if r.stdout.strip() else None


# ---- parent ----------------------------------------------------------------

def hnsw_index(np, hnswlib, base):
    if hnswlib is None:
        return None
    n, dim = base.shape
    peer = hnswlib.Index(space="cosine", dim=dim)
    peer.init_index(max_elements=n, M=16, ef_construction=128)
    peer.add_items(base, np.arange(n))
    peer.set_ef(64)
    peer.set_num_threads(1)
    return peer


def peers(np, peer, base, ranks, queries, reps):
    """Per filter: admitted ids, exact answers, numpy and hnswlib figures."""
    n = len(base)
    normed_all = base / np.linalg.norm(base, axis=1, keepdims=True)
    out = {}
    for name, _, _, admits in filters():
        keep = np.array([i for i in range(n) if admits(*ranks[i])], dtype=np.int64)
        normed = np.ascontiguousarray(normed_all[keep])

        def exact():
            res = []
            for q in queries:
                sims = normed @ (q / np.linalg.norm(q))
                top = np.argpartition(-sims, K - 1)[:K]
                res.append(keep[top[np.argsort(-sims[top])]].tolist())
            return res
        truth = exact()
        row = {"admitted": len(keep), "truth": truth, "numpy_ms": timed(exact, reps)}
        if peer is not None:
            dropped = np.setdiff1d(np.arange(n), keep)
            for i in dropped:
                peer.mark_deleted(int(i))
            found = []

            def walk():
                found[:] = [peer.knn_query(q, k=K, num_threads=1)[0][0].tolist()
                            for q in queries]
            row["hnswlib_ms"] = timed(walk, reps)
            row["hnswlib_recall"] = recall(found, truth)
            for i in dropped:
                peer.unmark_deleted(int(i))
        out[name] = row
    return out


def main():
    if "--child" in sys.argv:
        i = sys.argv.index("--child")
        what, work = sys.argv[i + 1], sys.argv[i + 2]
        if what == "load":
            child_load(work)
        else:
            child_search(work, int(sys.argv[i + 3]))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--old")
    ap.add_argument("--new", default=os.path.join(os.path.dirname(HERE), "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--size", default=os.environ.get("QF_BENCH_VECTOR_FILTER_SIZE", "60000x128"))
    args = ap.parse_args()
    try:
        import numpy as np
    except ImportError:
        print("vector_filter_bench: numpy missing, skipped")
        return
    try:
        import hnswlib
    except ImportError:
        hnswlib = None
        print("vector_filter_bench: hnswlib missing (Debian python3-hnswlib): peer column skipped")
    reps = int(os.environ.get("QF_BENCH_VECTOR_REPS", "3"))
    n, dim = (int(x) for x in args.size.split("x"))
    builds = [("new", args.new)] + ([("old", args.old)] if args.old else [])
    print(f"vector_filter_bench: {n}x{dim}, k={K}, {Q} queries, cosine, clustered data, "
          f"builds: {', '.join(f'{b}={d}' for b, d in builds)}")
    print("load average before {:.1f} {:.1f} {:.1f}".format(*os.getloadavg()), flush=True)
    work = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        base, queries, ranks = generate(np, n, dim)
        np.save(os.path.join(work, "base.npy"), base)
        np.save(os.path.join(work, "queries.npy"), queries)
        np.save(os.path.join(work, "ranks.npy"), ranks)
        run_child(args.new, "load", work)
        peer = hnsw_index(np, hnswlib, base)
        # The peers run in every round beside the builds, so that each ratio
        # compares figures taken under the same load.
        refs = []
        runs = {b: [] for b, _ in builds}
        for r in range(args.rounds):
            refs.append(peers(np, peer, base, ranks, queries, reps))
            order = builds if r % 2 == 0 else builds[::-1]
            for b, d in order:
                runs[b].append(run_child(d, "search", work, str(reps)))
            print("load average after round {}: {:.1f} {:.1f} {:.1f}".format(
                r + 1, *os.getloadavg()), flush=True)
        ref = refs[0]
        for name in ref:
            for key in ("numpy_ms", "hnswlib_ms"):
                if key in ref[name]:
                    ref[name][key] = median([x[name][key] for x in refs])
        report(ref, runs)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("load average after {:.1f} {:.1f} {:.1f}".format(*os.getloadavg()), flush=True)


def worst(runs, truth):
    """The lowest recall of one filter's answers over the rounds."""
    return min(recall(run["hits"], truth) for run in runs)


def report(ref, runs):
    head = (f"{'filter':<11} {'admits':>6} {'road':>5} {'new ms':>7} {'rec':>5} "
            f"{'numpy':>6} {'/numpy':>6} {'hnswlib':>7} {'rec':>5} {'rate/h':>6}")
    if "old" in runs:
        head += f" {'old ms':>7} {'rec':>5} {'new/old':>7}"
    print(head)
    for name, *_ in filters():
        r = ref[name]
        new = [run[name] for run in runs["new"]]
        ms = median([x["ms"] for x in new])
        line = (f"{name:<11} {r['admitted']:>6} {new[0]['road']:>5} {ms:7.3f} "
                f"{worst(new, r['truth']):5.3f} {r['numpy_ms']:6.3f} "
                f"{ms / r['numpy_ms']:6.2f}")
        if "hnswlib_ms" in r:
            line += (f" {r['hnswlib_ms']:7.3f} {r['hnswlib_recall']:5.3f} "
                     f"{r['hnswlib_ms'] / ms:6.2f}")
        if "old" in runs:
            old = [run[name] for run in runs["old"]]
            oms = median([x["ms"] for x in old])
            line += f" {oms:7.3f} {worst(old, r['truth']):5.3f} {ms / oms:7.2f}"
        print(line, flush=True)
    print("rec: the lowest recall@10 over the rounds (each child builds its own index); "
          "recall of every round, new:")
    for name, *_ in filters():
        rows = [f"{recall(run[name]['hits'], ref[name]['truth']):.3f}" for run in runs["new"]]
        line = f"  {name:<11} " + " ".join(rows)
        if "old" in runs:
            line += "   old: " + " ".join(
                f"{recall(run[name]['hits'], ref[name]['truth']):.3f}" for run in runs["old"])
        print(line)
    print("/numpy: time over numpy's exact scan of the admitted rows (target <= 2); rate/h: "
          "hnswlib's time over ours, our rate as a share of hnswlib's (target >= 0.5); "
          "new/old: time of the new build over the old")


if __name__ == "__main__":
    main()
