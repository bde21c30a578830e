"""Procedures and vector search answer from the statement's own committed
state, as MATCH does, when another thread or another process commits while
the statement runs, and a process sees embeddings written by another one.

A statement is held open across a commit through the public surface: its
read transaction begins with the statement, and a CALL argument that takes a
while to evaluate (a list of many elements) runs before the procedure, so a
commit made meanwhile lies between the statement's state and the
procedure's run. The statement also counts the nodes of its own state, which
tells whether the commit came in time; a trial where it did not is repeated
with a longer argument. Every answer is compared with the same procedure run
on a copy of the graph taken before the commit (a backup restored into a
directory of its own).
"""
import gc
import json
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import quilfen

SETUP = [
    "UNWIND range(0, 5) AS i CREATE (:N {i: i})",
    "MATCH (a:N {i: 0}), (b:N {i: 1}) CREATE (a)-[:R {weight: 4}]->(b)",
    "MATCH (a:N {i: 1}), (b:N {i: 2}) CREATE (a)-[:R {weight: 4}]->(b)",
    "MATCH (a:N {i: 3}), (b:N {i: 4}) CREATE (a)-[:R {weight: 1}]->(b)",
]
# The commit made while a statement runs: a shortcut for Dijkstra, a
# relationship joining the two components, a new node, and embeddings
# upserted (one near the query) and removed.
CHANGE = [
    "MATCH (a:N {i: 0}), (b:N {i: 2}) CREATE (a)-[:R {weight: 1}]->(b)",
    "MATCH (a:N {i: 2}), (b:N {i: 3}) CREATE (a)-[:R]->(b)",
    "CREATE (:N {i: 6})",
]
QUERY_VECTOR = [1.0, 0.0, 0.0]


def vector_of(i):
    return [1.0 - i / 10, i / 10, (i % 3) / 10]


def ids_by_i(db):
    rows = json.loads(db.query("MATCH (n:N) RETURN n.i, id(n)"))["records"]
    return {r["values"][0]: r["values"][1] for r in rows}


def build(path):
    db = quilfen.Quilfen(path)
    for text in SETUP:
        db.query(text)
    ids = ids_by_i(db)
    for i in range(5):
        db.upsert_vector(ids[i], vector_of(i))
    return db, ids


def change(db, ids):
    for text in CHANGE:
        db.query(text)
    db.upsert_vector(ids[5], [0.99, 0.0, 0.01])  # nearer than any other
    db.remove_vector(ids[0])                      # the nearest one before


# The procedures, each as a CALL whose first configuration key holds the slow
# argument: `{spin}` becomes an expression worth 0 that takes a while.
CALLS = {
    "pageRank": "CALL quilfen.pageRank({{iterations: 20 + {spin}}}) YIELD nodeId, score",
    "degree": "CALL quilfen.degree({{direction: CASE {spin} WHEN 0 THEN 'BOTH' END}}) "
              "YIELD nodeId, score",
    "wcc": "CALL quilfen.wcc() YIELD nodeId, componentId",
    "dijkstra": "CALL quilfen.dijkstra($a, $b + {spin}) YIELD index, nodeId, totalWeight",
    "retrieve.vector": "CALL quilfen.retrieve.vector($q, {{k: 3 + {spin}, hops: 0}}) "
                       "YIELD nodeId, distance",
    "retrieve.hybrid": "CALL quilfen.retrieve.hybrid($q, null, {{vectorK: 3 + {spin}, hops: 1}}) "
                       "YIELD nodeId, score",
}


def spin(n):
    return f"size([x IN range(1, {n}) WHERE x < 0])"


def call_text(name, n):
    call = CALLS[name].format(spin=spin(n))
    if name == "wcc":
        # wcc takes no argument: the slow part is a CALL before it.
        call = (f"CALL quilfen.degree({{direction: CASE {spin(n)} WHEN 0 THEN 'BOTH' END}}) "
                "YIELD nodeId AS d, score AS s WITH nodes, count(*) AS ignored " + call)
    return call


def statement(name, n):
    # The count reads the statement's state; the procedure runs later, after
    # its slow argument.
    columns = {"pageRank": "nodeId, score", "degree": "nodeId, score",
               "wcc": "nodeId, componentId", "dijkstra": "index, nodeId, totalWeight",
               "retrieve.vector": "nodeId, distance", "retrieve.hybrid": "nodeId, score"}[name]
    return (f"MATCH (n:N) WITH count(n) AS nodes {call_text(name, n)} "
            f"RETURN nodes, collect([{columns}]) AS rows")


def answer(db, name, params, n=1):
    rec = json.loads(db.query(statement(name, n), json.dumps(params)))["records"]
    nodes, rows = rec[0]["values"]
    key = (lambda r: r[0]) if name == "dijkstra" else (lambda r: json.dumps(r))
    return nodes, sorted(rows, key=key)


def same(a, b):
    """Equal answers; distances measured by the index and on the stored
    floats may differ in their last bits."""
    return json.dumps(a) == json.dumps(b) or (
        a[0] == b[0] and len(a[1]) == len(b[1]) and all(
            len(x) == len(y) and all(u == pytest.approx(v, rel=1e-5, abs=1e-6)
                                     for u, v in zip(x, y)) for x, y in zip(a[1], b[1])))


def params_for(ids):
    return {"a": ids[0], "b": ids[2], "q": QUERY_VECTOR}


def old_answers(db, path, tmp_path, ids):
    """The answers of the state before the commit, on a restored copy."""
    tmp_path.mkdir()
    snap = str(tmp_path / "before.mdb")
    db.backup(snap)
    quilfen.Quilfen.restore(snap, str(tmp_path / "before"))
    copy = quilfen.Quilfen(str(tmp_path / "before"))
    out = {name: answer(copy, name, params_for(ids)) for name in CALLS}
    del copy
    gc.collect()
    return out


def calibrate(db, name, params):
    """A slow argument's size and the statement's time with it: at least
    half a second, so that a commit made soon after the start lands while
    the argument is evaluated, before the procedure runs."""
    n = 250_000
    while True:
        t0 = time.monotonic()
        answer(db, name, params, n)
        took = time.monotonic() - t0
        if took >= 0.5 or n >= 16_000_000:
            return n, took
        n *= 2


def held_statement(db, name, params, commit, spin_n, took):
    """Runs the statement on a thread and `commit()` while it evaluates its
    slow argument; returns its answer, or None when the commit did not end
    well before the procedure could run."""
    box = {}

    def run():
        try:
            box["answer"] = answer(db, name, params, spin_n)
        except Exception as e:  # noqa: BLE001 - reported by the caller
            box["error"] = e

    t = threading.Thread(target=run)
    t0 = time.monotonic()
    t.start()
    time.sleep(0.05)
    commit()
    committed = time.monotonic() - t0
    t.join()
    if "error" in box:
        raise box["error"]
    return box["answer"] if committed < 0.6 * took else None


OTHER_PROCESS = textwrap.dedent(r"""
    import json, sys
    import quilfen
    db = quilfen.Quilfen(sys.argv[1])
    ids = {int(k): v for k, v in json.loads(sys.argv[2]).items()}
    print("ready", flush=True)
    sys.stdin.readline()
    for text in json.loads(sys.argv[3]):
        db.query(text)
    db.upsert_vector(ids[5], [0.99, 0.0, 0.01])
    db.remove_vector(ids[0])
    print("done", flush=True)
""")


@pytest.mark.parametrize("name", list(CALLS))
@pytest.mark.parametrize("writer", ["thread", "process"])
def test_procedures_answer_from_the_statements_state(tmp_path, name, writer):
    for attempt in range(4):
        path = str(tmp_path / f"db{attempt}")
        db, ids = build(path)
        # Matrices with their tiers exist before the statement begins, so
        # the procedures find them in place (WCC then runs on them too).
        for warm in ("pageRank", "dijkstra", "degree"):
            answer(db, warm, params_for(ids))
        db.vector_search(QUERY_VECTOR, 3)
        before = old_answers(db, path, tmp_path / f"copy{attempt}", ids)
        n, took = calibrate(db, name, params_for(ids))

        if writer == "thread":
            got = held_statement(db, name, params_for(ids), lambda: change(db, ids), n, took)
        else:
            child = subprocess.Popen(
                [sys.executable, "-c", OTHER_PROCESS, path, json.dumps(ids), json.dumps(CHANGE)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            assert child.stdout.readline().strip() == "ready"

            def commit():
                child.stdin.write("go\n")
                child.stdin.flush()
                assert child.stdout.readline().strip() == "done"

            got = held_statement(db, name, params_for(ids), commit, n, took)
            assert child.wait(timeout=60) == 0
        after = answer(db, name, params_for(ids))
        del db
        gc.collect()
        assert after != before[name], "the commit changes nothing this procedure shows"
        if got is None:
            continue  # the commit came too late to tell anything
        if got[0] == before[name][0]:
            # The statement began before the commit: the procedure must agree.
            assert same(got, before[name])
            return
        assert same(got, after)  # began after the commit: the new state throughout
    pytest.skip("the commit never landed inside the statement")


LATER_PROCESS = textwrap.dedent(r"""
    import json, sys
    import quilfen
    db = quilfen.Quilfen(sys.argv[1])
    for op, node, vector in json.loads(sys.argv[2]):
        if op == "upsert":
            db.upsert_vector(node, vector)
        else:
            db.remove_vector(node)
""")


def other_process_writes(path, ops):
    done = subprocess.run([sys.executable, "-c", LATER_PROCESS, path, json.dumps(ops)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def test_later_statements_see_another_process_embeddings(tmp_path):
    path = str(tmp_path / "db")
    db = quilfen.Quilfen(path)
    a, b, c, d = db.add_nodes([("Doc", json.dumps({"i": i})) for i in range(4)])
    db.query("MATCH (x:Doc {i: 0}), (y:Doc {i: 1}) CREATE (x)-[:R]->(y)")
    # Searched before any embedding exists: the index is empty here.
    with pytest.raises(RuntimeError, match="vector index is empty"):
        db.vector_search(QUERY_VECTOR, 2)
    other_process_writes(path, [["upsert", a, [1.0, 0.0, 0.0]], ["upsert", b, [0.0, 1.0, 0.0]]])
    assert [h["node"] for h in json.loads(db.vector_search(QUERY_VECTOR, 4))] == [a, b]

    # Upserts, a replacement and a removal by the other process.
    other_process_writes(path, [["upsert", c, [0.9, 0.1, 0.0]], ["remove", a, None],
                                ["upsert", b, [0.5, 0.5, 0.0]], ["upsert", d, [0.0, 0.0, 1.0]]])
    hits = json.loads(db.vector_search(QUERY_VECTOR, 4))
    assert [h["node"] for h in hits] == [c, b, d]
    assert hits[1]["distance"] == pytest.approx(1 - 0.5 / (0.5 ** 2 * 2) ** 0.5, abs=1e-5)
    assert [h["node"] for h in json.loads(db.vector_search(QUERY_VECTOR, 4, label="Doc"))] == [c, b, d]
    rows = json.loads(db.query("CALL quilfen.retrieve.vector($q, {k: 2, hops: 0})",
                               json.dumps({"q": QUERY_VECTOR})))["records"]
    assert [r["values"][0] for r in rows] == [c, b]
    top = json.loads(db.query("MATCH (n:Doc) RETURN id(n) ORDER BY vector_dist(n, $q) LIMIT 2",
                              json.dumps({"q": QUERY_VECTOR})))["records"]
    assert [r["values"][0] for r in top] == [c, b]
    result = json.loads(db.retrieve_hybrid(vector=QUERY_VECTOR, vector_k=2, hops=1))
    assert set(result["scores"]) == {str(c), str(b)}

    # Every embedding removed by the other process: empty again.
    other_process_writes(path, [["remove", n, None] for n in (b, c, d)])
    with pytest.raises(RuntimeError, match="vector index is empty"):
        db.vector_search(QUERY_VECTOR, 2)
    del db
    gc.collect()
