"""Hybrid retrieval: retrieve_hybrid on the full-text benchmark's corpus
with an embedding per document and a citation graph, and where its time
goes.

Corpus: the documents and queries of text_bench.py (N documents, default
100000; Q queries, default 1000; same seeded generator). Each document also
gets a DIM-dimensional embedding (numpy, seeded): one of 200 gaussian
centres plus noise of a tenth of the spread; each query vector is a centre
plus the same noise. Each document cites up to three earlier documents
chosen at random (about 3N relationships), so a two-hop expansion from ten
to twenty seeds reaches a few hundred nodes.

Loading: add_nodes and add_edges in batches, the full-text index over the
stored nodes, the embeddings written into the closed database's "vectors"
store (the stored format, as vector_bench.py does).

Measured, with the method's defaults (k 10 on both sides, 2 hops,
reciprocal-rank fusion with k 60):
  method      queries per second of retrieve_hybrid called from Python, one
              query after another (median of REPS passes)
  split       the retrieval's own steps, timed inside the engine by
              retrieval_probe (built by `make bench`; a separate process
              on the same database): vector search, text search, fusion,
              expansion (hop expansion on the matrices and the reads of the
              relationships among the reached nodes)
Goal: fusion and expansion together take less time than the slower of the
two searches. One untimed pass in each process builds the vector index
and the matrices and brings the pages the queries read into memory.

  python3 bench/retrieval_bench.py            # full size
  python3 bench/retrieval_bench.py --quick    # 10000 documents, 200 queries
"""
import argparse
import gc
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

import quilfen

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from text_bench import corpus  # noqa: E402
from vector_bench import store_vectors  # noqa: E402

DIM = 64
CENTRES = 200


def build_dir():
    return os.path.dirname(os.path.dirname(os.path.abspath(quilfen.__file__)))


def embeddings(np, seed, docs, queries):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((CENTRES, DIM)).astype("float32")
    base = centres[rng.integers(0, CENTRES, docs)] + 0.1 * rng.standard_normal((docs, DIM))
    probe = centres[rng.integers(0, CENTRES, queries)] + 0.1 * rng.standard_normal((queries, DIM))
    return base.astype("float32"), probe.astype("float32")


def load(path, texts, base, seed):
    rng = random.Random(seed)
    db = quilfen.Quilfen(path, map_size_gb=8)
    ids = []
    for start in range(0, len(texts), 10_000):
        ids += db.add_nodes([("Doc", json.dumps({"body": t})) for t in texts[start:start + 10_000]])
    assert ids == list(range(len(texts)))
    edges = [(i, j, "CITES", "{}") for i in range(1, len(texts))
             for j in {rng.randrange(i) for _ in range(3)}]
    for start in range(0, len(edges), 50_000):
        db.add_edges(edges[start:start + 50_000])
    db.create_text_index("Doc", "body")
    del db
    gc.collect()
    store_vectors(path, base)
    return len(edges)


def method_qps(path, qvecs, qtexts, reps):
    db = quilfen.Quilfen(path, map_size_gb=8)
    for v, q in zip(qvecs, qtexts):  # builds the vector index and the matrices, warms the pages
        db.retrieve_hybrid(v, q)
    runs = []
    for _ in range(reps):
        gc.collect()
        t0 = time.perf_counter()
        for v, q in zip(qvecs, qtexts):
            db.retrieve_hybrid(v, q)
        runs.append(time.perf_counter() - t0)
    del db
    gc.collect()
    runs.sort()
    return len(qtexts) / runs[len(runs) // 2]


def probe_split(tmp, path, qvecs, qtexts, reps):
    probe = os.path.join(build_dir(), "bench", "retrieval_probe")
    if not os.access(probe, os.X_OK):
        return None, "retrieval_probe not built (make bench builds it)"
    qfile = os.path.join(tmp, "queries.jsonl")
    with open(qfile, "w") as f:
        for v, q in zip(qvecs, qtexts):
            f.write(json.dumps({"v": v, "q": q}) + "\n")
    r = subprocess.run([probe, path, qfile, str(reps)], capture_output=True, text=True)
    if r.returncode != 0:
        return None, "retrieval_probe failed: " + r.stderr.strip()[-300:]
    return json.loads(r.stdout), None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--docs", type=int, default=100000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--seed", type=int, default=35)
    ap.add_argument("--quick", action="store_true", help="10000 documents, 200 queries")
    a = ap.parse_args()
    if a.quick:
        a.docs, a.queries = 10000, 200
    try:
        import numpy as np
    except ImportError:
        print("retrieval_bench: skipped (numpy missing)")
        return
    texts, queries = corpus(a.seed, a.docs, a.queries)
    base, probe = embeddings(np, a.seed, a.docs, a.queries)
    qtexts = [" ".join(q) for q in queries]
    qvecs = [row.tolist() for row in probe]
    tmp = tempfile.mkdtemp(prefix="qf_retrieval_bench_")
    try:
        path = os.path.join(tmp, "db")
        t0 = time.perf_counter()
        relationships = load(path, texts, base, a.seed)
        load_s = time.perf_counter() - t0
        split, why = probe_split(tmp, path, qvecs, qtexts, a.reps)
        qps = method_qps(path, qvecs, qtexts, a.reps)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"retrieval_bench: {a.docs} documents ({DIM}-d embeddings, {relationships} "
          f"relationships), {a.queries} queries x {a.reps} passes (seed {a.seed}); "
          f"load {load_s:.1f}s")
    print(f"  retrieve_hybrid from Python: {qps:.0f} queries/s")
    if split is None:
        print(f"  split: {why}")
        return
    runs = split["queries"] * split["passes"]
    ms = {k: 1000 * split[k] / runs for k in ("total", "vector", "text", "fusion", "expansion")}
    print(f"  inside the engine: {1000 / ms['total']:.0f} queries/s, mean result "
          f"{split['mean_nodes']:.0f} nodes, {split['mean_edges']:.0f} relationships")
    print(f"  {'step':<22}{'ms/query':>10}{'share':>8}")
    for k, name in (("vector", "vector search"), ("text", "text search"), ("fusion", "fusion"),
                    ("expansion", "expansion + edges")):
        print(f"  {name:<22}{ms[k]:>10.3f}{ms[k] / ms['total']:>8.1%}")
    slower = max(ms["vector"], ms["text"])
    ratio = (ms["fusion"] + ms["expansion"]) / slower
    print(f"  fusion + expansion / slower search: {ratio:.2f} (goal < 1: "
          f"{'met' if ratio < 1 else 'not met'})")


if __name__ == "__main__":
    main()
