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

Printed: both times (wall clock, and the process's processor time over it,
which shows how many threads did the work), and the ratio catch-up / build
of the wall clocks. On a loaded machine the threads get few processors and
both sides come out near their one-thread time. Scale: --quick (or
QF_BENCH_VECTOR_SCALE=quick) runs 4,096 vectors; the default is 16,384.
"""
import json
import os
import resource
import sys
import tempfile
import time

import quilfen

from vector_bench import store_vectors  # noqa: E402  (the stored format)

DIM = 128
METRIC = "cosine"


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def timed(call):
    """The call's result, wall seconds and processor seconds."""
    wall, cpu = time.perf_counter(), cpu_seconds()
    out = call()
    return out, time.perf_counter() - wall, cpu_seconds() - cpu


def scale():
    quick = "--quick" in sys.argv or os.environ.get("QF_BENCH_VECTOR_SCALE") == "quick"
    return 4_096 if quick else 16_384


def built(work, base):
    """Seconds to build the index over the stored vectors, and the export
    of the database."""
    path = os.path.join(work, "built")
    db = quilfen.Quilfen(path)
    db.add_nodes([("Doc", "{}")] * len(base))
    del db
    store_vectors(path, base)
    db = quilfen.Quilfen(path)
    _, wall, cpu = timed(lambda: db.configure_vector_index(METRIC, "float32", True))
    out = os.path.join(work, "export")
    db.query(f"EXPORT DATABASE '{out}'")
    return (wall, cpu), out


def caught_up(work, export, query):
    """Seconds of the first search after importing the export into a
    database whose index is cached, and of the search alone."""
    db = quilfen.Quilfen(os.path.join(work, "caught"))
    first = db.add_node("Seed", "{}")
    db.upsert_vector(first, query)
    db.vector_search(query, 10)  # the index is cached now
    db.query(f"IMPORT DATABASE '{export}'")
    hits, wall, cpu = timed(lambda: json.loads(db.vector_search(query, 10)))
    again, search, _ = timed(lambda: json.loads(db.vector_search(query, 10)))
    assert hits == again and len(hits) == 10
    return (wall, cpu), search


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
    print(f"  build    {n} vectors {build[0]:8.3f} s  (processor {build[1]:.3f} s)")
    print(f"  catch-up {n} vectors {catch_up[0]:8.3f} s  (processor {catch_up[1]:.3f} s; "
          f"a search alone {search:.3f} s)")
    print(f"  ratio    catch-up / build {catch_up[0] / build[0]:.2f}")


if __name__ == "__main__":
    main()
