"""Crash safety: a writer killed with SIGKILL at random moments loses no
committed batch and leaves no partial one behind.

The child writes batches in a loop (add_nodes, add_edges, a Cypher CREATE of
nodes and an edge, a Cypher SET of a label and a property on the six nodes of
the add_nodes batch) and prints each batch number once its call has returned. Every entity carries {"b": batch, "k": index, "n": batch size}, so
after a kill the reopened database can be checked batch by batch; then the store's invariants are checked
(store_check.py).
QUILFEN_CRASH_TRIALS sets the number of kills (a few by default).
"""
import json
import os
import random
import signal
import subprocess
import sys
import time
from collections import defaultdict

import quilfen
from store_check import check_store

TRIALS = int(os.environ.get("QUILFEN_CRASH_TRIALS", "4"))
# Each database takes this many kills before a fresh one starts, so the scans
# stay short in long runs.
KILLS_PER_DATABASE = 20
# Ids are allocated in order and never reused by a committed write, so a run of
# this many absent ids past the last one found ends the scan.
SCAN_GAP = 500

CHILD = r"""
import json, sys
import quilfen
path, first = sys.argv[1], int(sys.argv[2])
db = quilfen.Quilfen(path)
out = sys.stdout
b = first
while True:
    nodes = db.add_nodes([("N", json.dumps({"b": b, "k": k, "n": 6})) for k in range(6)])
    print(b, flush=True)
    b += 1
    db.add_edges([(nodes[k], nodes[(k + 1) % 6], "E", json.dumps({"b": b, "k": k, "n": 6}))
                  for k in range(6)])
    print(b, flush=True)
    b += 1
    db.query("CREATE (:C {b: $b, k: 0, n: 2})-[:R {b: $b, k: 0, n: 1}]->(:C {b: $b, k: 1, n: 2})",
             json.dumps({"b": b}))
    print(b, flush=True)
    b += 1
    # Marks the six nodes of the add_nodes batch above: all of them or none.
    db.query("MATCH (n:N) WHERE n.b = $t SET n:M, n.m = $b", json.dumps({"t": b - 3, "b": b}))
    print(b, flush=True)
    b += 1
"""


def scan(get):
    found, i, gap = {}, 0, 0
    while gap < SCAN_GAP:
        text = get(i)
        if text is None:
            gap += 1
        else:
            found[i], gap = json.loads(text), 0
        i += 1
    return found


def check(path, committed):
    db = quilfen.Quilfen(path)
    nodes = scan(db.get_node)
    edges = scan(db.get_edge)
    batches = defaultdict(list)
    marked = defaultdict(list)
    for nid, props in nodes.items():
        batches[props["b"]].append(props)
        labels = sorted(db.node_labels(nid))
        if props["n"] == 6:
            assert labels == (["M", "N"] if "m" in props else ["N"]), (nid, labels, props)
            if "m" in props:
                marked[props["m"]].append(props["b"])
        else:
            assert labels == ["C"], (nid, labels)
    for eid, e in edges.items():
        props = e["props"]
        batches[props["b"]].append(props)
        # Both ends exist and belong to one batch of nodes.
        src, dst = nodes[e["src"]], nodes[e["dst"]]
        assert src["b"] == dst["b"], e
        assert e["type"] == ("E" if props["n"] == 6 else "R"), e
    for b, members in batches.items():
        kinds = defaultdict(list)
        for p in members:
            kinds[p["n"]].append(p["k"])
        for n, ks in kinds.items():
            assert sorted(ks) == list(range(n)), f"batch {b} is partial: {members}"
    for m, owners in marked.items():
        assert owners == [m - 3] * 6, f"SET batch {m} is partial: {owners}"
        batches[m] = owners
    missing = [b for b in committed if b not in batches]
    assert missing == [], f"committed batches lost: {missing}"
    del db
    check_store(path)


def test_sigkill_loses_no_committed_batch(tmp_path):
    assert run_trials(tmp_path, TRIALS) > 0


def run_trials(tmp_path, trials):
    """Kills and checks `trials` times; returns the number of committed batches."""
    rng = random.Random(os.environ.get("QUILFEN_CRASH_SEED", "27"))
    env = dict(os.environ)
    total = 0
    for trial in range(trials):
        if trial % KILLS_PER_DATABASE == 0:
            path = str(tmp_path / f"db{trial}")
            committed = []
        child = subprocess.Popen([sys.executable, "-c", CHILD, path, str(trial * 1_000_000)],
                                 stdout=subprocess.PIPE, text=True, env=env)
        # Wait for the first batch so that every kill lands amid writes.
        first = child.stdout.readline()
        assert first, "the writer died before its first batch"
        time.sleep(rng.uniform(0.0, 0.3))
        child.send_signal(signal.SIGKILL)
        rest = child.stdout.read()
        child.wait()
        batches = [int(x) for x in (first + rest).split()]
        committed += batches
        total += len(batches)
        check(path, committed)
    return total
