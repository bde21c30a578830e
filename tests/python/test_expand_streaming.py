"""A variable-length step hands its paths on a batch at a time.

What the step holds follows the batch, not the number of paths: counting
hundreds of thousands of paths keeps the process's peak memory where it was,
and a Ctrl-C is heard inside a walk over more paths than could ever be
listed. Each case runs in a child process of its own (a fresh peak, and a
signal that never reaches the test runner), which reports its peak resident
memory (VmHWM) before and after the query.
"""
import json
import os
import subprocess
import sys
import textwrap

import quilfen
from pipelines import SANITIZED

# A complete directed graph: every ordered pair of distinct nodes joined once.
NODES = 10

CHILD = textwrap.dedent("""
    import json, os, resource, signal, sys, threading, time
    import quilfen
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def status_kb(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])

    db_dir, nodes, query, interrupt_after = sys.argv[1:5]
    db = quilfen.Quilfen(db_dir)
    db.query(f"UNWIND range(0, {nodes} - 1) AS i CREATE (:V {{i: i}})")
    db.query("MATCH (a:V), (b:V) WHERE a <> b CREATE (a)-[:E]->(b)")
    # Warm: the adjacency, the caches and the allocator's arenas.
    db.query("MATCH (a:V {i: 0})-[*1..3]->(b) RETURN count(*)")
    # A walk that keeps every path would outgrow this long before it ends.
    limit = status_kb("VmSize") * 1024 + 3 * 2**30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    before = status_kb("VmHWM")
    # The processor time of the process from the signal to the stop: the
    # work the stop still did, which a busy machine does not stretch.
    sent = [time.process_time()]

    def send():
        sent[0] = time.process_time()
        os.kill(os.getpid(), signal.SIGINT)

    if float(interrupt_after) > 0:
        threading.Timer(float(interrupt_after), send).start()
    try:
        out = json.loads(db.query(query))["records"][0]["values"][0]
    except KeyboardInterrupt:
        out = "interrupted"
    print(json.dumps({"answer": out, "seconds": time.process_time() - sent[0],
                      "grown_kb": status_kb("VmHWM") - before}))
""")


def run_child(tmp_path, query, interrupt_after=0.0):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(quilfen.__file__)))
    ran = subprocess.run(
        [sys.executable, "-c", CHILD, str(tmp_path / "db"), str(NODES), query,
         str(interrupt_after)],
        env=env, capture_output=True, text=True, timeout=300)
    assert ran.returncode == 0, ran.stderr[-2000:]
    return json.loads(ran.stdout.splitlines()[-1])


def trail_counts(nodes, max_hops):
    """Relationship-distinct trails of 1..max_hops relationships from one node
    of the complete directed graph, per length, walked here."""
    counts = [0] * (max_hops + 1)
    used = set()

    def walk(at, depth):
        counts[depth] += 1
        if depth == max_hops:
            return
        for n in range(nodes):
            if n != at and (at, n) not in used:
                used.add((at, n))
                walk(n, depth + 1)
                used.discard((at, n))

    walk(0, 0)
    return counts


def test_counting_many_paths_holds_no_more_than_counting_few(tmp_path):
    counts = trail_counts(NODES, 6)
    paths = sum(counts[1:])
    assert paths > 500_000
    got = run_child(tmp_path, "MATCH (a:V {i: 0})-[*1..6]->(b) RETURN count(*)")
    assert got["answer"] == paths
    # Every path held at once would take well over 100 MiB.
    assert SANITIZED or got["grown_kb"] < 48 * 1024, got


def test_an_interrupt_is_heard_inside_the_walk(tmp_path):
    # More paths than any run could list; the signal comes after half a second.
    got = run_child(tmp_path, "MATCH (a:V {i: 0})-[*1..40]->(b) RETURN count(*)", 0.5)
    assert got["answer"] == "interrupted", got
    # Processor time after the signal: a poll of the walk's work.
    assert got["seconds"] < 5, got
    assert SANITIZED or got["grown_kb"] < 48 * 1024, got
