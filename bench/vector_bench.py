"""Vector search: index build and k-nearest-neighbour queries, beside raw
usearch in the same run, with recall against an exact brute force.

Data (our own seeded generator, numpy): N base vectors of DIM float32
components, and Q queries, in two sets: "gaussian" (independent standard
normal components) and "clustered" (100 gaussian centres, each vector a
centre plus noise of a tenth of the spread). The metric is cosine, k = 10.

quilfen: the base vectors are written into a fresh database's "vectors"
store through the lmdb binding (one transaction, the stored format of one
embedding per node: 8-byte big-endian node id -> little-endian floats; the
nodes themselves are created with add_nodes), so that the build timed is
the index build alone: configure_vector_index("cosine", reindex=True),
which reads every stored embedding and builds the HNSW index. Queries are
single vector_search calls from Python, one after another.

The peer is raw usearch (npm package usearch, the same release as the
library; installed into the build tree on first use; without node or npm
the peer column is skipped). It builds with index.add over the same vectors
and the same connectivity and expansion (the library's defaults on both
sides), on as many threads as quilfen builds with (one per processor, at
most 64), and answers the queries with one single-query search call each.
Recall@k of both is measured against an exact brute force in numpy.

Scale: --quick (or QF_BENCH_VECTOR_SCALE=quick) runs 10k vectors and 200
queries; the default is 100k vectors and 1,000 queries. QF_BENCH_VECTOR_REPS
(default 3) query passes are timed; the median is reported.
"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import time

import quilfen

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import npm_peer  # noqa: E402
PEER_PACKAGE = "usearch"
PEER_VERSION = "2.21.4"
DIM = 128
K = 10
METRIC = "cosine"


def build_dir():
    return os.path.dirname(os.path.dirname(os.path.abspath(quilfen.__file__)))


def scale():
    quick = "--quick" in sys.argv or os.environ.get("QF_BENCH_VECTOR_SCALE") == "quick"
    return (10_000, 200) if quick else (100_000, 1_000)


def generate(np, kind, n, q, seed):
    rng = np.random.default_rng(seed)
    if kind == "gaussian":
        data = rng.standard_normal((n + q, DIM), dtype=np.float32)
    else:
        centres = rng.standard_normal((100, DIM), dtype=np.float32)
        pick = rng.integers(0, 100, size=n + q)
        noise = rng.standard_normal((n + q, DIM), dtype=np.float32) * np.float32(0.1)
        data = (centres[pick] + noise).astype(np.float32)
    return np.ascontiguousarray(data[:n]), np.ascontiguousarray(data[n:])


def exact_knn(np, base, queries):
    """Ids of the k nearest base vectors by cosine distance, per query."""
    bn = base / np.linalg.norm(base, axis=1, keepdims=True)
    qn = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    out = []
    for start in range(0, len(qn), 100):
        sims = qn[start:start + 100] @ bn.T
        part = np.argpartition(-sims, K, axis=1)[:, :K]
        for row, cand in zip(sims, part):
            out.append(set(cand[np.argsort(-row[cand])].tolist()))
    return out


def recall(answers, truth):
    return sum(len(set(a[:K]) & t) for a, t in zip(answers, truth)) / (K * len(truth))


def install_peer(build):
    return npm_peer.install(os.path.join(build, "bench", "vector_peer"), PEER_PACKAGE,
                            PEER_VERSION)


def run_peer(module_dir, work, n, q, threads, reps):
    request = {"base": os.path.join(work, "base.f32"), "queries": os.path.join(work, "queries.f32"),
               "n": n, "q": q, "dim": DIM, "k": K, "metric": "cos",
               "build_threads": threads, "reps": reps}
    path = os.path.join(work, "request.json")
    with open(path, "w") as f:
        json.dump(request, f)
    r = subprocess.run(["node", os.path.join(HERE, "vector", "peer_usearch.js"), module_dir, path],
                       capture_output=True, text=True)
    if r.returncode != 0:
        return None, "peer run failed: " + r.stderr.strip()[-300:]
    return json.loads(r.stdout), None


def store_vectors(path, base):
    """The embeddings in the stored format, written into a closed database."""
    import lmdb

    env = lmdb.open(path, max_dbs=16, subdir=True, map_size=1 << 34)
    try:
        with env.begin(write=True) as txn:
            db = env.open_db(b"vectors", txn=txn, create=False)
            for i, row in enumerate(base):
                txn.put(struct.pack(">Q", i), row.astype("<f4").tobytes(), db=db)
    finally:
        env.close()


def run_quilfen(work, base, queries, reps):
    path = os.path.join(work, "db")
    db = quilfen.Quilfen(path)
    for start in range(0, len(base), 10_000):
        db.add_nodes([("Doc", "{}")] * min(10_000, len(base) - start))
    del db
    store_vectors(path, base)
    db = quilfen.Quilfen(path)
    t0 = time.perf_counter()
    db.configure_vector_index(METRIC, "float32", True)
    build = time.perf_counter() - t0
    lists = [row.tolist() for row in queries]
    answers = [[h["node"] for h in json.loads(db.vector_search(v, K))] for v in lists]
    runs = []
    for _ in range(reps):
        t0 = time.perf_counter()
        for v in lists:
            db.vector_search(v, K)
        runs.append(time.perf_counter() - t0)
    runs.sort()
    return {"build_seconds": build, "search_seconds": runs[len(runs) // 2], "answers": answers}


def main():
    try:
        import numpy as np
    except ImportError:
        print("vector benchmark skipped: numpy not installed (scripts/bootstrap.sh installs it)")
        return
    n, q = scale()
    reps = max(1, int(os.environ.get("QF_BENCH_VECTOR_REPS", "3")))
    threads = min(max(os.cpu_count() or 1, 1), 64)  # quilfen's build threads
    build = build_dir()
    peer_dir, why = install_peer(build)
    print(f"vector benchmark: {n} x {DIM} float32, {q} queries, k={K}, {METRIC}, "
          f"build threads {threads}, median of {reps} query passes")
    if peer_dir is None:
        print(f"  peer skipped: {why}")
    header = f"  {'data':<10} {'side':<8} {'build s':>8} {'QPS':>9} {'recall':>7}"
    print(header)
    for seed, kind in enumerate(("gaussian", "clustered")):
        base, queries = generate(np, kind, n, q, seed + 1)
        truth = exact_knn(np, base, queries)
        with tempfile.TemporaryDirectory() as work:
            base.tofile(os.path.join(work, "base.f32"))
            queries.tofile(os.path.join(work, "queries.f32"))
            ours = run_quilfen(work, base, queries, reps)
            peer, why = (None, None)
            if peer_dir is not None:
                peer, why = run_peer(peer_dir, work, n, q, threads, reps)
        rows = [("quilfen", ours)] + ([("usearch", peer)] if peer else [])
        for side, r in rows:
            print(f"  {kind:<10} {side:<8} {r['build_seconds']:8.2f} "
                  f"{q / r['search_seconds']:9.0f} {recall(r['answers'], truth):7.3f}")
        if peer:
            qps_ratio = (q / ours["search_seconds"]) / (q / peer["search_seconds"])
            build_ratio = ours["build_seconds"] / peer["build_seconds"]
            print(f"  {kind:<10} ratio    QPS quilfen/usearch {qps_ratio:.2f} (goal >= 0.9), "
                  f"build quilfen/usearch {build_ratio:.2f} (goal <= 1.2)")
        elif why:
            print(f"  {kind:<10} peer failed: {why}")


if __name__ == "__main__":
    main()
