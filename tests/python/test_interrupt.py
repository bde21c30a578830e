"""Ctrl-C stops a running query: KeyboardInterrupt within about a second, the
statement's writes discarded, the database usable afterwards.

Each case runs in a child process that sends itself SIGINT, so a signal that
lands after the query never reaches the test runner."""
import os
import subprocess
import sys
import textwrap

import pytest

import quilfen

CHILD = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    import quilfen
    # A child of a runner started in the background begins with SIGINT
    # ignored, and Python then leaves it so: install its handler.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    db = quilfen.Quilfen(sys.argv[1])
    db.query("CREATE (:Kept {n: 1})")
    threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    started = time.monotonic()
    try:
        db.query(sys.argv[2])
        print("finished")
    except KeyboardInterrupt:
        print("interrupted", time.monotonic() - started)
    print(db.query("MATCH (n) RETURN labels(n)[0] AS l, count(*) AS c ORDER BY l"))
""")

LONG_READ = "UNWIND range(1, 20000) AS a UNWIND range(1, 5000) AS b RETURN count(*)"
LONG_WRITE = "UNWIND range(1, 2000000) AS i CREATE (:Lost {i: i})"
# Nested deeply enough to run on an execution thread of its own.
DEEP_READ = LONG_READ + " + " + "(" * 500 + "0" + ")" * 500


@pytest.mark.parametrize("query", [LONG_READ, LONG_WRITE, DEEP_READ],
                         ids=["read", "write", "deep"])
def test_sigint_interrupts_a_running_statement(tmp_path, query):
    env = dict(os.environ,
               PYTHONPATH=os.path.dirname(os.path.abspath(quilfen.__file__)))
    ran = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "db"), query], env=env,
                         capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0, ran.stderr
    first, result = ran.stdout.splitlines()
    word, seconds = first.split()
    assert word == "interrupted"
    # The signal comes after 1 s; the query notices within a poll interval.
    assert float(seconds) < 3.0
    # Nothing of the interrupted statement was written; the handle still works.
    assert result == '{"columns":["l","c"],"records":[{"values":["Kept",1]}],"statement_count":1}'


ANALYTICS_CHILD = textwrap.dedent("""
    import json, os, random, signal, sys, threading, time
    import quilfen
    signal.signal(signal.SIGINT, signal.default_int_handler)  # as above
    db = quilfen.Quilfen(sys.argv[1])
    rng = random.Random(7)
    ids = db.add_nodes([("P", "{}")] * 5000)
    db.add_edges([(rng.choice(ids), rng.choice(ids), "R", "{}") for _ in range(50000)])
    threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    started = time.monotonic()
    try:
        db.query(sys.argv[2])
        print("finished")
    except KeyboardInterrupt:
        print("interrupted", time.monotonic() - started)
    print(db.query("CALL quilfen.wcc() YIELD nodeId RETURN count(*) AS c"))
""")


# Each runs far longer than a second on 5,000 nodes and 50,000
# relationships: a billion PageRank steps, or one breadth-first search per
# node.
@pytest.mark.parametrize("query", [
    "CALL quilfen.pageRank({iterations: 1000000000})",
    "CALL quilfen.betweenness()",
    "CALL quilfen.harmonic()",
], ids=["pagerank", "betweenness", "harmonic"])
def test_sigint_interrupts_an_analytics_procedure(tmp_path, query):
    env = dict(os.environ,
               PYTHONPATH=os.path.dirname(os.path.abspath(quilfen.__file__)))
    ran = subprocess.run([sys.executable, "-c", ANALYTICS_CHILD, str(tmp_path / "db"), query],
                         env=env, capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0, ran.stderr
    first, result = ran.stdout.splitlines()
    word, seconds = first.split()
    assert word == "interrupted"
    assert float(seconds) < 3.0
    # The handle still answers, on the same matrices.
    assert result == '{"columns":["c"],"records":[{"values":[5000]}],"statement_count":1}'
