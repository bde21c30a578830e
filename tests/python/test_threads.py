import json
import threading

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
