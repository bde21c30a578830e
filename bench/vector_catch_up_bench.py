"""Vector index catch-up beside a build of as many vectors, in the same run.

A cached index that falls behind the stored embeddings (another process
wrote them, or IMPORT DATABASE stored them in one write) catches up on the
next search. Both sides add the same N vectors (DIM float32 components,
seeded gaussian, numpy) to an HNSW index on the same thread budget (the
handle's default, one thread per processor up to 64):

- build: a database holding the N embeddings (written into its "vectors"
  store through the lmdb binding, as bench/vector_bench.py does) builds its
  index from them: configure_vector_index("cosine", "float32", True);
- catch-up: a database whose index is cached over one embedding imports an
  export of those N nodes with their embeddings; its next vector_search
  catches the index up with them (the search itself, k = 10, is timed
  again afterwards and is a few milliseconds).

Printed: both times and the ratio catch-up / build. Scale: --quick (or
QF_BENCH_VECTOR_SCALE=quick) runs 4,096 vectors; the default is 16,384.
"""
import json
import os
import struct
import sys
import tempfile
import time

import quilfen

DIM = 128
METRIC = "cosine"


def scale():
    quick = "--quick" in sys.argv or os.environ.get("QF_BENCH_VECTOR_SCALE") == "quick"
    return 4_096 if quick else 16_384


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


def built(work, base):
    """Seconds to build the index over the stored vectors, and the export
    of the database."""
    path = os.path.join(work, "built")
    db = quilfen.Quilfen(path)
    db.add_nodes([("Doc", "{}")] * len(base))
    del db
    store_vectors(path, base)
    db = quilfen.Quilfen(path)
    t0 = time.perf_counter()
    db.configure_vector_index(METRIC, "float32", True)
    seconds = time.perf_counter() - t0
    out = os.path.join(work, "export")
    db.query(f"EXPORT DATABASE '{out}'")
    return seconds, out


def caught_up(work, export, query):
    """Seconds of the first search after importing the export into a
    database whose index is cached, and of the search alone."""
    db = quilfen.Quilfen(os.path.join(work, "caught"))
    first = db.add_node("Seed", "{}")
    db.upsert_vector(first, query)
    db.vector_search(query, 10)  # the index is cached now
    db.query(f"IMPORT DATABASE '{export}'")
    t0 = time.perf_counter()
    hits = json.loads(db.vector_search(query, 10))
    catch_up = time.perf_counter() - t0
    t0 = time.perf_counter()
    again = json.loads(db.vector_search(query, 10))
    search = time.perf_counter() - t0
    assert hits == again and len(hits) == 10
    return catch_up, search


def main():
    try:
        import numpy as np
    except ImportError:
        print("vector catch-up benchmark skipped: numpy not installed "
              "(scripts/bootstrap.sh installs it)")
        return
    n = scale()
    rng = np.random.default_rng(11)
    base = rng.standard_normal((n, DIM), dtype=np.float32)
    query = rng.standard_normal(DIM, dtype=np.float32).tolist()
    threads = min(max(os.cpu_count() or 1, 1), 64)
    print(f"vector catch-up benchmark: {n} x {DIM} float32, {METRIC}, {threads} threads")
    with tempfile.TemporaryDirectory() as work:
        build, export = built(work, base)
        catch_up, search = caught_up(work, export, query)
    print(f"  build    {n} vectors {build:8.3f} s")
    print(f"  catch-up {n} vectors {catch_up:8.3f} s (of which a search alone {search:.3f} s)")
    print(f"  ratio    catch-up / build {catch_up / build:.2f}")


if __name__ == "__main__":
    main()
