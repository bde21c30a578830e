"""Filtered vector search: filters admitting 0.1 %, 1 % and 10 % of the
nodes, by label and by property value, beside hnswlib's filtered search and
an exact numpy scan of the admitted vectors, in the same run.

Data (our own seeded generator, numpy): N vectors of DIM float32 components
around 100 gaussian centres (a centre plus noise of a tenth of the spread),
cosine, k = 10, Q queries drawn the same way. Every node is a :Doc; label
A01 marks every 1000th node (0.1 %), A1 every 100th (1 %), A10 every 10th
(10 %); the property t holds "p01", "p1" or "p10" on disjoint sets of the
same sizes ("x" elsewhere), and the property filters search :Doc with
{t: ...}, or any node with {t: ...} ("no label"). A second database holds
the same vectors and properties on a graph split between two labels (even
nodes :Doc, odd nodes :Page, no other label), where the property filters
without a label are measured again beside its own unfiltered search.

quilfen: vector_search(q, 10, label=..., properties=...) from Python, one
call per query, on a database in memory (/dev/shm when present). hnswlib
(Debian's python3-hnswlib): the same vectors, M 16, ef_construction 128,
ef 64 (the defaults of the index quilfen uses); its filtered search is run
by marking every node the filter does not admit as deleted, which its
search skips as results and still walks through, as a filter does (the
packaged 0.6 has no filter argument). numpy: the admitted vectors,
normalised beforehand, scored against the query with one product and an
argpartition. Recall@10 of quilfen and hnswlib is against the exact answer
over the admitted vectors.

Sizes: 20k x 64 dims, 20k x 128 and 100k x 128 (QF_BENCH_VECTOR_FILTER_SIZES
may list others as NxD,...). Timings are medians of QF_BENCH_VECTOR_REPS
(default 3) passes over the queries, in ms per query. Each row gives the
ratio to hnswlib's search with the same filter, and the summary the ratio
to the unfiltered quilfen search on the same database; the load average is
printed before and after each size.
"""
import json
import os
import shutil
import sys
import tempfile
import time

import quilfen

K = 10
Q = 50
FILTERS = [  # (name, share, label, properties)
    ("none", 1.0, None, None),
    ("label 0.1%", 0.001, "A01", None),
    ("label 1%", 0.01, "A1", None),
    ("label 10%", 0.1, "A10", None),
    ("prop 0.1%", 0.001, "Doc", {"t": "p01"}),
    ("prop 1%", 0.01, "Doc", {"t": "p1"}),
    ("prop 10%", 0.1, "Doc", {"t": "p10"}),
    ("prop 0.1% no label", 0.001, None, {"t": "p01"}),
    ("prop 1% no label", 0.01, None, {"t": "p1"}),
    ("prop 10% no label", 0.1, None, {"t": "p10"}),
]
# The graph split between two labels: the filters without a label.
SPLIT_FILTERS = [
    ("none", 1.0, None, None),
    ("prop 0.1% no label", 0.001, None, {"t": "p01"}),
    ("prop 1% no label", 0.01, None, {"t": "p1"}),
]
LAYOUTS = [("one label", FILTERS), ("two labels", SPLIT_FILTERS)]


def sizes():
    text = os.environ.get("QF_BENCH_VECTOR_FILTER_SIZES", "20000x64,20000x128,100000x128")
    return [tuple(int(x) for x in part.split("x")) for part in text.split(",")]


def node_spec(i, layout="one label"):
    t = "p01" if i % 1000 == 1 else "p1" if i % 100 == 2 else "p10" if i % 10 == 3 else "x"
    if layout == "two labels":
        return ["Doc" if i % 2 == 0 else "Page"], {"t": t}
    labels = ["Doc"]
    if i % 1000 == 0:
        labels.append("A01")
    if i % 100 == 0:
        labels.append("A1")
    if i % 10 == 0:
        labels.append("A10")
    return labels, {"t": t}


def admitted(n, label, props, layout):
    out = []
    for i in range(n):
        labels, p = node_spec(i, layout)
        if label and label not in labels:
            continue
        if props and any(p.get(k) != v for k, v in props.items()):
            continue
        out.append(i)
    return out


def generate(np, n, dim, seed=63):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((100, dim), dtype=np.float32)
    pick = rng.integers(0, 100, size=n + Q)
    data = (centres[pick] + rng.standard_normal((n + Q, dim), dtype=np.float32) *
            np.float32(0.1)).astype(np.float32)
    return np.ascontiguousarray(data[:n]), np.ascontiguousarray(data[n:])


def median_ms(fn, reps):
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        fn()
        times.append((time.perf_counter() - start) * 1000 / Q)
    times.sort()
    return times[len(times) // 2]


def exact_top(np, normed, ids, queries):
    out = []
    for q in queries:
        sims = normed @ (q / np.linalg.norm(q))
        top = np.argpartition(-sims, min(K, len(ids)) - 1)[:K] if len(ids) > K else np.arange(
            len(ids))
        out.append([ids[j] for j in top[np.argsort(-sims[top])]])
    return out


def recall(got, truth):
    hit = sum(len(set(g[:K]) & set(t)) for g, t in zip(got, truth))
    return hit / max(1, sum(len(t) for t in truth))


def load_db(np, home, layout, base):
    n = len(base)
    db = quilfen.Quilfen(os.path.join(home, layout.replace(" ", "_")), map_size_gb=4)
    specs = [node_spec(i, layout) for i in range(n)]
    ids = []
    for start in range(0, n, 5000):
        chunk = specs[start:start + 5000]
        ids += db.add_nodes([(labels, json.dumps(p)) for labels, p in chunk])
    assert ids == list(range(n)), "node ids are expected to run from 0"
    for i in range(n):
        db.upsert_vector(i, base[i].tolist())
    return db


def run_size(np, hnswlib, n, dim, reps):
    base, queries = generate(np, n, dim)
    home = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        qlist = [q.tolist() for q in queries]
        peer = None
        if hnswlib is not None:
            peer = hnswlib.Index(space="cosine", dim=dim)
            peer.init_index(max_elements=n, M=16, ef_construction=128)
            peer.add_items(base, np.arange(n))
            peer.set_ef(64)

        normed_all = base / np.linalg.norm(base, axis=1, keepdims=True)
        rows = []
        for layout, filters in LAYOUTS:
            db = load_db(np, home, layout, base)
            db.vector_search(qlist[0], K)  # the index is built on first use
            for name, share, label, props in filters:
                filtered = label is not None or props is not None
                keep = admitted(n, label, props, layout) if filtered else list(range(n))
                normed = normed_all[keep]
                truth = exact_top(np, normed, keep, queries)
                kw = {}
                if label:
                    kw["label"] = label
                if props:
                    kw["properties"] = json.dumps(props)
                got = []
                ours = median_ms(lambda: got.__setitem__(slice(None), [
                    [h["node"] for h in json.loads(db.vector_search(q, K, **kw))]
                    for q in qlist]), reps)
                row = {"size": f"{n}x{dim}", "layout": layout, "filter": name,
                       "admitted": len(keep), "quilfen_ms": ours,
                       "quilfen_recall": recall(got, truth)}
                if peer is not None:
                    dropped = np.setdiff1d(np.arange(n), np.array(keep)) if filtered else []
                    for i in dropped:
                        peer.mark_deleted(int(i))
                    found = []

                    def peer_pass():
                        found.clear()
                        for q in queries:
                            labels, _ = peer.knn_query(q, k=min(K, len(keep)))
                            found.append(labels[0].tolist())
                    row["hnswlib_ms"] = median_ms(peer_pass, reps)
                    row["hnswlib_recall"] = recall(found, truth)
                    for i in dropped:
                        peer.unmark_deleted(int(i))
                row["numpy_ms"] = median_ms(lambda: exact_top(np, normed, keep, queries), reps)
                rows.append(row)
                print(format_row(row), flush=True)
            del db
        return rows
    finally:
        shutil.rmtree(home, ignore_errors=True)


def format_row(r):
    text = (f"{r['size']:>11} {r['layout']:<10} {r['filter']:<18} admits {r['admitted']:>6}: "
            f"quilfen "
            f"{r['quilfen_ms']:7.3f} ms recall {r['quilfen_recall']:.3f}")
    if "hnswlib_ms" in r:
        text += (f" | hnswlib {r['hnswlib_ms']:7.3f} ms recall {r['hnswlib_recall']:.3f}"
                 f" ({r['quilfen_ms'] / r['hnswlib_ms']:.2f}x)")
    text += f" | numpy exact {r['numpy_ms']:.3f} ms"
    return text


def main():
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
    print(f"vector_filter_bench: k={K}, {Q} queries, cosine, clustered data")
    for n, dim in sizes():
        print("load average before {:.1f} {:.1f} {:.1f}".format(*os.getloadavg()), flush=True)
        rows = run_size(np, hnswlib, n, dim, reps)
        print("load average after {:.1f} {:.1f} {:.1f}".format(*os.getloadavg()), flush=True)
        for r in rows:
            if r["filter"] == "none":
                plain = r["quilfen_ms"]
                continue
            print(f"{r['size']:>11} {r['layout']:<10} {r['filter']:<18} costs "
                  f"{r['quilfen_ms'] / plain:.2f}x an unfiltered quilfen search")
    if "--json" in sys.argv:
        print(json.dumps(rows))


if __name__ == "__main__":
    main()
