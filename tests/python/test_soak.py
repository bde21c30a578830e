"""Concurrency soak: one writer and eight readers on one handle.

The writer commits batches (add_nodes, add_edges, Cypher CREATE); every
entity carries {"b": batch, "k": index, "n": batch size} and a batch's ids
are consecutive, so a reader that sees one member must see all of them, both by id and
through a query over the batch. Anonymous resident memory must stay flat
after warm-up, and the store's invariants hold at the end (store_check.py).
QUILFEN_SOAK_SECONDS sets the duration (a few seconds by default).
"""
import json
import os
import random
import threading
import time

import quilfen
from pipelines import SANITIZED
from store_check import check_store

SECONDS = float(os.environ.get("QUILFEN_SOAK_SECONDS", "3"))
READERS = 8
RSS_GROWTH_KIB = 32 * 1024


def whole_batch(get, first_id, props):
    """The members of the batch of `props`, read by id; None for a missing one."""
    start = first_id - props["k"]
    return [get(i) for i in range(start, start + props["n"])]


def anon_rss_kib():
    """Resident anonymous memory of this process (the mapped database file,
    which grows with the data, is not part of it)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    raise AssertionError("no RssAnon in /proc/self/status")


def test_readers_never_see_half_a_batch(db_path):
    db = quilfen.Quilfen(db_path)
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
                if text is not None and reads % 4 == 0:
                    # The same batch through a query: all of it or none.
                    b = props["b"]
                    res = json.loads(db.query(
                        "MATCH (a:S)-[r:L]->(c:S) WHERE r.b = $b RETURN a.b AS nb, r.k AS k",
                        json.dumps({"b": b})))
                    ks = sorted(rec["values"][1] for rec in res["records"])
                    if ks not in ([], list(range(props["n"]))):
                        failures.append(f"query over batch {b}: {res}")
                reads += 1
        except Exception as e:
            failures.append(f"reader: {e!r}")

    threads = [threading.Thread(target=writer)]
    threads += [threading.Thread(target=reader, args=(i,)) for i in range(READERS)]
    for t in threads:
        t.start()
    # Memory is sampled through the run; after the first third (caches and
    # arenas warmed up) it must stay within RSS_GROWTH_KIB of that level.
    samples = []
    deadline = time.monotonic() + SECONDS
    while time.monotonic() < deadline:
        samples.append(anon_rss_kib())
        time.sleep(0.05)
    stop.set()
    for t in threads:
        t.join()
    assert failures == []
    assert high["node"] > 0
    warm = samples[len(samples) // 3:]
    if not SANITIZED:
        assert max(warm) - warm[0] < RSS_GROWTH_KIB, (warm[0], max(warm), samples[::10])
    del db
    check_store(db_path)
