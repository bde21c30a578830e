"""Long generated query texts: chains of one clause kind, thousands long.

What a user can make long is walked without running out of stack and in
time that grows with the text. Each chain's answer is worked out here
from the chain's own parameters (the generator knows what every clause
does). Every kind runs on the main thread and on a Python thread with a
small stack (256 KiB), in a child process, so that a crash fails the test
instead of ending the run. QF_LONG_SEED picks other chains.
"""
import json
import os
import random
import subprocess
import sys

import pytest

SEED = int(os.environ.get("QF_LONG_SEED", "44"))
# Long enough that any walk recursing once per clause overflows the small
# stack of the thread below; QF_LONG_LENGTH makes the chains longer.
LENGTH = int(os.environ.get("QF_LONG_LENGTH", "600"))


def chain(kind, n, rng):
    """(statements run in order, expected records of the last) for a chain of n clauses."""
    if kind == "unwind":
        sizes = [rng.choice([1, 1, 1, 2]) if i < 8 else 1 for i in range(n)]
        text = "".join(f"UNWIND range(1, {s}) AS x{i} " for i, s in enumerate(sizes))
        total = 1
        for s in sizes:
            total *= s
        return [text + "RETURN count(*) AS c"], [[total]]
    if kind == "with":
        step = rng.randrange(1, 4)
        return ["WITH 0 AS x " + f"WITH x + {step} AS x " * n + "RETURN x"], [[step * n]]
    if kind == "match":
        return ["CREATE (:L {v: 1})",
                "".join(f"MATCH (a{i}:L) " for i in range(n)) + "RETURN a0.v"], [[1]]
    if kind == "optional":
        return ["CREATE (:L {v: 1})",
                "MATCH (a:L) " + "".join(f"OPTIONAL MATCH (a)-[:T]->(b{i}) " for i in range(n)) +
                "RETURN a.v, b0"], [[1, None]]
    if kind == "hops":
        return ["CREATE (:L)", "MATCH (a:L)" + "-->()" * n + " RETURN count(*)"], [[0]]
    if kind == "create":
        return ["CREATE " + ", ".join(f"(a{i}:C)" for i in range(n)),
                "MATCH (c:C) RETURN count(c)"], [[n]]
    if kind == "create_clauses":
        return ["".join(f"CREATE (a{i}:C) " for i in range(n)),
                "MATCH (c:C) RETURN count(c)"], [[n]]
    if kind == "set":
        return ["CREATE (:S)",
                "MATCH (s:S) SET " + ", ".join(f"s.p{i} = {i}" for i in range(n)),
                "MATCH (s:S) RETURN size(keys(s)), s.p0, s.p%d" % (n - 1)], [[n, 0, n - 1]]
    if kind == "set_clauses":
        return ["CREATE (:S)",
                "MATCH (s:S) " + "".join(f"SET s.p{i} = {i} " for i in range(n)),
                "MATCH (s:S) RETURN size(keys(s))"], [[n]]
    if kind == "remove":
        return ["CREATE (:S {p0: 1, keep: 2})",
                "MATCH (s:S) " + "".join(f"REMOVE s.p{i} " for i in range(n)),
                "MATCH (s:S) RETURN keys(s)"], [[["keep"]]]
    if kind == "merge":
        k = rng.randrange(1, 5)
        return ["".join(f"MERGE (a{i}:M {{k: {i % k}}}) " for i in range(n)),
                "MATCH (m:M) RETURN count(m)"], [[k]]
    if kind == "union":
        return [" UNION ".join(f"RETURN {i % 3} AS x" for i in range(n))], [[0], [1], [2]]
    if kind == "union_all":
        return [" UNION ALL ".join(f"RETURN {i} AS x" for i in range(n))], [[i] for i in range(n)]
    if kind == "foreach":
        return ["FOREACH (i IN [1, 2] | " + "CREATE (:F) " * n + ")",
                "MATCH (f:F) RETURN count(f)"], [[2 * n]]
    if kind == "where":
        return ["CREATE (:W {v: 1})",
                "MATCH (w:W) WHERE " + " AND ".join(f"w.v > {-i}" for i in range(n)) +
                " RETURN w.v"], [[1]]
    raise ValueError(kind)


KINDS = ["unwind", "with", "match", "optional", "hops", "create", "create_clauses", "set",
         "set_clauses", "remove", "merge", "union", "union_all", "foreach", "where"]

CHILD = r"""
import json, sys, tempfile, threading
import quilfen
cases = json.load(open(sys.argv[1]))
small_stack = sys.argv[2] == "thread"
out = []
def run():
    for statements in cases:
        db = quilfen.Quilfen(tempfile.mkdtemp())
        try:
            for s in statements[:-1]:
                db.query(s)
            got = json.loads(db.query(statements[-1]))["records"]
            db.explain(statements[-1])
            out.append({"records": [r["values"] for r in got]})
        except Exception as e:
            out.append({"error": str(e)[:300]})
        del db
        print(json.dumps(out[-1])[:200], file=sys.stderr, flush=True)
if small_stack:
    threading.stack_size(256 * 1024)
    t = threading.Thread(target=run)
    t.start()
    t.join()
else:
    run()
json.dump(out, sys.stdout)
"""


@pytest.mark.parametrize("where", ["main", "thread"])
def test_long_chains_of_each_clause_kind(tmp_path, where):
    rng = random.Random(SEED)
    n = LENGTH
    cases = [(kind, *chain(kind, n, rng)) for kind in KINDS]
    case_file = tmp_path / "cases.json"
    case_file.write_text(json.dumps([statements for _, statements, _ in cases]))
    done = subprocess.run([sys.executable, "-c", CHILD, str(case_file), where],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
    answers = json.loads(done.stdout)
    for (kind, _, expected), answer in zip(cases, answers):
        assert "error" not in answer, (kind, answer)
        got = sorted(answer["records"]) if kind == "union" else answer["records"]
        assert got == expected, kind
