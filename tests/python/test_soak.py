"""Concurrency soak: one writer and eight readers on one handle.

The writer commits batches (add_nodes, add_edges, Cypher CREATE); every
entity carries {"b": batch, "k": index, "n": batch size} and a batch's ids
are consecutive, so a reader that sees one member must see all of them.
QUILFEN_SOAK_SECONDS sets the duration (a few seconds by default).
"""
import json
import os
import random
import threading
import time

SECONDS = float(os.environ.get("QUILFEN_SOAK_SECONDS", "3"))
READERS = 8


def whole_batch(get, first_id, props):
    """The members of the batch of `props`, read by id; None for a missing one."""
    start = first_id - props["k"]
    return [get(i) for i in range(start, start + props["n"])]


def test_readers_never_see_half_a_batch(db):
    stop = threading.Event()
    failures = []
    high = {"node": 0, "edge": 0}

    def writer():
        b = 0
        try:
            while not stop.is_set():
                ids = db.add_nodes([("S", json.dumps({"b": b, "k": k, "n": 5})) for k in range(5)])
                b += 1
                eids = db.add_edges([(ids[k], ids[(k + 1) % 5], "L", json.dumps({"b": b, "k": k, "n": 5}))
                                     for k in range(5)])
                b += 1
                db.query("CREATE (:S {b: $b, k: 0, n: 2}), (:S {b: $b, k: 1, n: 2})",
                         json.dumps({"b": b}))
                b += 1
                high["node"], high["edge"] = ids[-1] + 3, eids[-1]
        except Exception as e:  # reported by the test thread
            failures.append(f"writer: {e!r}")

    def reader(seed):
        rng = random.Random(seed)
        reads = 0
        try:
            while not stop.is_set():
                # Ids just past the last known ones may be mid-commit: the point.
                nid = rng.randint(0, high["node"] + 10)
                text = db.get_node(nid)
                if text is not None:
                    props = json.loads(text)
                    members = whole_batch(db.get_node, nid, props)
                    if any(m is None or json.loads(m)["b"] != props["b"] for m in members):
                        failures.append(f"node {nid}: half batch {members}")
                eid = rng.randint(0, high["edge"] + 10)
                text = db.get_edge(eid)
                if text is not None:
                    props = json.loads(text)["props"]
                    members = whole_batch(db.get_edge, eid, props)
                    if any(m is None or json.loads(m)["props"]["b"] != props["b"] for m in members):
                        failures.append(f"edge {eid}: half batch {members}")
                if reads % 16 == 0:
                    db.query("RETURN $x AS x", json.dumps({"x": seed}))
                reads += 1
        except Exception as e:
            failures.append(f"reader: {e!r}")

    threads = [threading.Thread(target=writer)]
    threads += [threading.Thread(target=reader, args=(i,)) for i in range(READERS)]
    for t in threads:
        t.start()
    time.sleep(SECONDS)
    stop.set()
    for t in threads:
        t.join()
    assert failures == []
    assert high["node"] > 0
