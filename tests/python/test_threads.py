import json
import subprocess
import sys
import threading
import time

import pytest

from quilfen import Quilfen


def test_concurrent_writers_lose_nothing(db):
    per_thread, threads = 40, 8
    results = [None] * threads

    def work(i):
        ids = [db.add_node("T", json.dumps({"t": i, "k": k})) for k in range(per_thread // 2)]
        ids += db.add_nodes([("T", json.dumps({"t": i, "k": k}))
                             for k in range(per_thread // 2, per_thread)])
        results[i] = ids

    ts = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    all_ids = [n for r in results for n in r]
    assert len(set(all_ids)) == per_thread * threads
    assert sorted(all_ids) == list(range(min(all_ids), min(all_ids) + len(all_ids)))
    for i, ids in enumerate(results):
        for k, n in enumerate(ids):
            assert json.loads(db.get_node(n)) == {"t": i, "k": k}


def test_readers_beside_writer(db):
    base = db.add_nodes([("R", json.dumps({"i": i})) for i in range(100)])
    stop = threading.Event()
    errors = []

    def reader():
        while not stop.is_set():
            for n in base[::10]:
                if db.get_node(n) is None:
                    errors.append(n)

    readers = [threading.Thread(target=reader) for _ in range(4)]
    for t in readers:
        t.start()
    for i in range(50):
        db.add_node("W", "{}")
    stop.set()
    for t in readers:
        t.join()
    assert errors == []


EXIT_BESIDE_THREAD = r"""
import json, sys, threading, time
import quilfen
db = quilfen.Quilfen(sys.argv[1])
work = {
    "add_node": lambda: db.add_node(["X"], "{}"),
    "query": lambda: db.query("CREATE (:X) RETURN 1"),
    "get_node": lambda: db.get_node(0),
}[sys.argv[2]]
db.add_node(["X"], "{}")
def loop():
    while True:
        work()
threading.Thread(target=loop, daemon=True).start()
time.sleep(0.5)
seen = json.loads(db.query("MATCH (n:X) RETURN count(n)"))["records"][0]["values"][0]
print(seen)
"""


@pytest.mark.parametrize("method", ["add_node", "query", "get_node"])
def test_exit_while_a_daemon_thread_is_inside_a_method(tmp_path, method):
    # The interpreter exits while the thread is inside (or on its way back
    # from) native work: the process ends normally and every write that was
    # committed is there.
    path = str(tmp_path / "db")
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", EXIT_BESIDE_THREAD, path, method],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        seen = int(done.stdout)
        db = Quilfen(path)
        now = json.loads(db.query("MATCH (n:X) RETURN count(n)"))["records"][0]["values"][0]
        assert now >= seen >= 1
        del db


# While add_nodes or add_edges converts a long list, which it does holding
# the interpreter lock, other threads get their turns: here one appends
# items to the very list being converted, and the conversion meets and
# stores them. A conversion that never let go would store none of them.
# The helper spins in Python until the call begins, so it is already
# waiting for the interpreter lock while the conversion runs (a thread woken
# from a sleep instead might come too late on a loaded machine). The
# properties make the conversion last long enough for the interpreter to
# ask the converting thread to hand the lock over.
PROPS = '{"a": 1, "b": "some text", "c": [1, 2.5, "x"], "d": {"e": true, "f": null}}'


@pytest.mark.parametrize("method, item, extra", [
    ("add_nodes", ("Item", PROPS), ("Helper", "{}")),
    ("add_edges", ("hub", "hub", "ITEM", PROPS), ("hub", "hub", "HELPER", "{}")),
])
def test_a_long_batch_conversion_lets_other_threads_run(db, method, item, extra):
    hub = db.add_node("Hub", "{}")
    item, extra = (tuple(hub if x == "hub" else x for x in t) for t in (item, extra))
    items = [item] * 300_000
    state = {"spinning": False, "calling": False}

    def helper():
        state["spinning"] = True
        while not state["calling"]:
            pass
        items.extend([extra] * 3)

    t = threading.Thread(target=helper)
    t.start()
    while not state["spinning"]:
        time.sleep(0.001)
    state["calling"] = True
    ids = getattr(db, method)(items)
    t.join()
    assert len(ids) == len(items) == 300_003
