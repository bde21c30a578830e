"""Every reading statement sees exactly one committed state, and commits of
another process are seen.

A writer keeps creating (and, in the second run, deleting) pairs
(:W)-[:TO]->(:T) one statement at a time, so every committed state holds as
many W as T nodes and one TO relationship per W. Eight readers run three
statement forms that must agree with that in every state: two counts taken
by separate scans, a scan whose nodes are expanded (beside the writer the
adjacency snapshot is behind; it must not be mixed with the scan's state),
and the two counts as the sides of a UNION. Both pipelines run, each in a
process of its own.
QUILFEN_CONSISTENCY_SECONDS sets the duration of each run (a few seconds by
default).
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import quilfen
from pipelines import run_script

SECONDS = float(os.environ.get("QUILFEN_CONSISTENCY_SECONDS", "4"))

SCENARIO = textwrap.dedent(r"""
    import json, sys, threading, time
    import quilfen

    path, seconds, deletes = sys.argv[1], float(sys.argv[2]), sys.argv[3] == "1"
    db = quilfen.Quilfen(path)
    # A base that is never deleted, larger than the stored-list route's
    # 64 start ids, so both routes of the expansion are taken.
    db.query("UNWIND range(1, 80) AS j CREATE (:W {seq: 0, j: j})-[:TO]->(:T {seq: 0, j: j})")
    stop = threading.Event()
    failures, reads = [], [0] * 8

    def writer():
        i = 1
        try:
            while not stop.is_set():
                db.query("UNWIND range(1, $k) AS j CREATE (w:W {seq: $i, j: j})-[:TO]->(t:T {seq: $i, j: j})",
                         json.dumps({"i": i, "k": 1 + i % 17}))
                if deletes and i % 3 == 0:
                    db.query("MATCH (w:W {seq: $s})-[:TO]->(t:T) DETACH DELETE w, t",
                             json.dumps({"s": i - 1}))
                i += 1
        except Exception as e:
            failures.append(f"writer: {e!r}")

    FORMS = [
        "MATCH (w:W) WITH count(w) AS w MATCH (t:T) RETURN w, count(t)",
        "MATCH (w:W) OPTIONAL MATCH (w)-[r:TO]->() RETURN count(DISTINCT w), count(r)",
    ]

    # The two sides of a UNION run as one statement: one state for both.
    UNION = "MATCH (w:W) RETURN count(w) AS c UNION ALL MATCH (t:T) RETURN count(t) AS c"

    def reader(n):
        try:
            while not stop.is_set():
                for form in FORMS:
                    rec = json.loads(db.query(form))["records"]
                    values = rec[0]["values"] if rec else None
                    if values is None or values[0] != values[1] or values[0] < 80:
                        failures.append(f"{form}: {values}")
                rec = json.loads(db.query(UNION))["records"]
                values = [r["values"][0] for r in rec]
                if len(values) != 2 or values[0] != values[1]:
                    failures.append(f"{UNION}: {values}")
                reads[n] += 1
        except Exception as e:
            failures.append(f"reader: {e!r}")

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    print(json.dumps({"failures": failures[:10], "failed": len(failures), "reads": sum(reads)}))
""")


@pytest.mark.parametrize("deletes", [False, True], ids=["creates", "creates-and-deletes"])
@pytest.mark.parametrize("row_only", [False, True], ids=["default", "row-pipeline"])
def test_every_read_sees_one_committed_state(tmp_path, deletes, row_only):
    out = run_script(SCENARIO, [str(tmp_path / "db"), str(SECONDS), "1" if deletes else "0"],
                     row_only, timeout=120 + 4 * SECONDS)
    report = json.loads(out.strip().splitlines()[-1])
    assert report["failed"] == 0, report
    assert report["reads"] > 0


WRITE_IN_OTHER_PROCESS = textwrap.dedent(r"""
    import json, sys
    import quilfen
    db = quilfen.Quilfen(sys.argv[1])
    db.query("MATCH (x:P), (y:P) WHERE y.n = (x.n + 1) % 100 CREATE (x)-[:R]->(y)")
    db.query("MATCH (x:P) SET x.v = x.v + 1")
""")


def count(db, text):
    return json.loads(db.query(text))["records"][0]["values"][0]


def test_commits_of_another_process_are_seen(tmp_path):
    path = str(tmp_path / "db")
    db = quilfen.Quilfen(path)
    db.query("UNWIND range(0, 99) AS n CREATE (:P {n: n, v: 0})")
    db.query("MATCH (x:P), (y:P) WHERE y.n = (x.n + 1) % 100 CREATE (x)-[:R]->(y)")
    # Snapshot, property columns and statistics are built here, before the
    # other process writes.
    forms = {
        "expanded": "MATCH (x:P)-[r:R]->(y:P) RETURN count(r)",
        "scanned": "MATCH ()-[r:R]->() RETURN count(r)",
        "optional": "MATCH (x:P) OPTIONAL MATCH (x)-[r:R]->() RETURN count(r)",
        "stored path": "MATCH (x:P {n: 7})-[r:R]->() RETURN count(r)",
        "columns": "MATCH (x:P) RETURN sum(x.v)",
    }
    before = {name: count(db, text) for name, text in forms.items()}
    assert before == {"expanded": 100, "scanned": 100, "optional": 100, "stored path": 1, "columns": 0}
    out = subprocess.run([sys.executable, "-c", WRITE_IN_OTHER_PROCESS, path],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    after = {name: count(db, text) for name, text in forms.items()}
    assert after == {"expanded": 200, "scanned": 200, "optional": 200, "stored path": 2, "columns": 100}
