"""Throughput of the direct methods from Python.

Prints three tables: single inserts in a loop against one batch call,
get_node calls per second from 1, 2, 4 and 8 reader threads while one more
thread keeps writing, and get_node latency by the size of the property map.
Readers scale because every method releases the interpreter lock while the
storage engine works.
"""
import json
import os
import tempfile
import threading
import time

import quilfen

LOOP_N = int(os.environ.get("QF_BENCH_LOOP_N", "300"))
BATCH_N = int(os.environ.get("QF_BENCH_BATCH_N", "20000"))
READ_SECONDS = float(os.environ.get("QF_BENCH_READ_SECONDS", "1.0"))


def rate(n, seconds):
    return n / seconds if seconds > 0 else float("inf")


def bench_inserts(tmp):
    db = quilfen.Quilfen(f"{tmp}/inserts")
    props = json.dumps({"name": "x", "n": 1})
    rows = []

    t = time.perf_counter()
    ids = [db.add_node("Person", props) for _ in range(LOOP_N)]
    rows.append(("add_node loop", LOOP_N, rate(LOOP_N, time.perf_counter() - t)))

    t = time.perf_counter()
    ids += db.add_nodes([("Person", props)] * BATCH_N)
    rows.append(("add_nodes batch", BATCH_N, rate(BATCH_N, time.perf_counter() - t)))

    n = len(ids)
    t = time.perf_counter()
    for i in range(LOOP_N):
        db.add_edge(ids[i % n], ids[(i * 7 + 1) % n], "KNOWS", "{}")
    rows.append(("add_edge loop", LOOP_N, rate(LOOP_N, time.perf_counter() - t)))

    items = [(ids[i % n], ids[(i * 7 + 1) % n], "KNOWS", "{}") for i in range(BATCH_N)]
    t = time.perf_counter()
    db.add_edges(items)
    rows.append(("add_edges batch", BATCH_N, rate(BATCH_N, time.perf_counter() - t)))

    print(f"{'operation':<18}{'items':>10}{'ops/s':>14}")
    for name, count, ops in rows:
        print(f"{name:<18}{count:>10}{ops:>14,.0f}")
    print(f"batch speed-up: nodes {rows[1][2] / rows[0][2]:.0f}x, "
          f"edges {rows[3][2] / rows[2][2]:.0f}x")


def read_rate(db, ids, threads):
    """get_node calls per second from `threads` readers beside one writer."""
    stop = threading.Event()
    counts = [0] * threads
    writes = [0]

    def reader(slot):
        k = slot * 7919
        local = 0
        while not stop.is_set():
            for _ in range(50):
                db.get_node(ids[k % len(ids)])
                k += 1
            local += 50
        counts[slot] = local

    def writer():
        while not stop.is_set():
            db.add_node("W", "{}")
            writes[0] += 1

    w = threading.Thread(target=writer)
    w.start()
    workers = [threading.Thread(target=reader, args=(i,)) for i in range(threads)]
    t = time.perf_counter()
    for th in workers:
        th.start()
    time.sleep(READ_SECONDS)
    stop.set()
    for th in workers:
        th.join()
    elapsed = time.perf_counter() - t
    w.join()
    return rate(sum(counts), elapsed), writes[0]


def bench_readers(tmp):
    shapes = [
        ("2 props", {"i": 1, "name": "p"}),
        ("300 props", {f"k{j}": f"value {j} " * 3 for j in range(300)}),
    ]
    print()
    print(f"{'node size':<12}{'readers':>8}{'get_node/s':>14}{'speed-up':>10}{'writes':>8}")
    for label, props in shapes:
        db = quilfen.Quilfen(f"{tmp}/readers-{len(props)}")
        ids = db.add_nodes([("Person", json.dumps(props))] * 2000)
        base = None
        for threads in (1, 2, 4, 8):
            ops, writes = read_rate(db, ids, threads)
            base = base or ops
            print(f"{label:<12}{threads:>8}{ops:>14,.0f}{ops / base:>9.1f}x{writes:>8}")
        del db


def bench_get_node_sizes(tmp):
    """Single-thread get_node latency as the property map grows: the cost is
    reading the record and writing its text, nothing per call besides."""
    db = quilfen.Quilfen(f"{tmp}/sizes")
    print()
    print(f"{'properties':>10}{'text bytes':>12}{'us/get_node':>13}")
    for count in (10, 300, 5000):
        props = {f"key_{j:05d}": (j if j % 3 == 0 else f"value {j}" if j % 3 == 1 else j / 4)
                 for j in range(count)}
        nid = db.add_node("P", json.dumps(props))
        size = len(db.get_node(nid))
        calls = max(50, 200000 // count)
        t = time.perf_counter()
        for _ in range(calls):
            db.get_node(nid)
        per_call = (time.perf_counter() - t) / calls * 1e6
        print(f"{count:>10}{size:>12}{per_call:>13.1f}")
    del db


def main():
    print(f"quilfen {quilfen.__version__} Python method throughput")
    with tempfile.TemporaryDirectory() as tmp:
        bench_inserts(tmp)
        bench_readers(tmp)
        bench_get_node_sizes(tmp)


if __name__ == "__main__":
    main()
