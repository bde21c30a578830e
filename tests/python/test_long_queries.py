"""Long generated query texts: chains of one clause kind, ten thousand long.

What a user can make long is walked without running out of stack and in
time that grows with the text. Each chain's answer is worked out here
from the chain's own parameters (the generator knows what every clause
does). Every kind runs in a child process of its own, so that a crash
fails the test instead of ending the run: first on the main thread, then
on a Python thread with a small stack (256 KiB). QF_LONG_SEED picks other
chains and QF_LONG_LENGTH other lengths.
"""
import json
import os
import random
import subprocess
import sys

import pytest

SEED = int(os.environ.get("QF_LONG_SEED", "44"))
# Far longer than any walk recursing once per clause could go on the small
# stack of the thread below. The EXPLAIN text of an OPTIONAL MATCH chain
# (indented by depth) grows with its square, so that kind runs a shorter
# chain with EXPLAIN here, and its full length without it;
# QF_LONG_LENGTH sets one length for every kind.
LENGTH = int(os.environ.get("QF_LONG_LENGTH", "10000"))
SHORTER = {"optional": 5000}
# Each UNION costs 14 in the parser's nesting estimate (at most 100000), and
# each conjunct below three operators (AND, > and the minus), 63.
MAX_UNIONS = 7000
MAX_CONJUNCTS = 1500
# A pattern's arrows count as chained operators in the parser's nesting
# estimate (21 each, at most 100000 in all): a longer chain of hops is refused
# with the nesting error before anything runs.
MAX_HOPS = 4700
TOO_DEEP = ("parse error: SyntaxError: query is too deeply nested; reduce nesting of brackets, "
            "CASE expressions, UNION clauses, or chained operators")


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
        n = min(n, MAX_HOPS)
        return ["CREATE (:L)-[:T]->(:L)",
                "MATCH (a:L)" + "-->()" * n + " RETURN count(*)"], [[1 if n == 1 else 0]]
    if kind == "hops_beyond_the_limit":
        return ["MATCH (a)" + "-->()" * max(n, MAX_HOPS + 100) + " RETURN 1"], TOO_DEEP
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
    if kind in ("union", "union_all"):
        n = min(n, MAX_UNIONS)
    if kind == "union":
        return [" UNION ".join(f"RETURN {i % 3} AS x" for i in range(n))], [[0], [1], [2]]
    if kind == "union_all":
        return [" UNION ALL ".join(f"RETURN {i} AS x" for i in range(n))], [[i] for i in range(n)]
    if kind == "foreach":
        return ["FOREACH (i IN [1, 2] | " + "CREATE (:F) " * n + ")",
                "MATCH (f:F) RETURN count(f)"], [[2 * n]]
    if kind == "where":
        n = min(n, MAX_CONJUNCTS)
        return ["CREATE (:W {v: 1})",
                "MATCH (w:W) WHERE " + " AND ".join(f"w.v > {-i}" for i in range(n)) +
                " RETURN w.v"], [[1]]
    raise ValueError(kind)


KINDS = ["unwind", "with", "match", "optional", "hops", "hops_beyond_the_limit", "create",
         "create_clauses", "set", "set_clauses", "remove", "merge", "union", "union_all",
         "foreach", "where"]

CHILD = r"""
import json, sys, threading
import tempfile
import quilfen
statements = json.load(open(sys.argv[1]))
out = []
def run():
    db = quilfen.Quilfen(tempfile.mkdtemp())
    try:
        for s in statements[:-1]:
            db.query(s)
        got = json.loads(db.query(statements[-1]))["records"]
        if sys.argv[2:] != ["no-explain"]:
            db.explain(statements[-1])
        out.append({"records": [r["values"] for r in got]})
    except Exception as e:
        out.append({"error": str(e)[:300]})
    del db
run()
threading.stack_size(256 * 1024)
t = threading.Thread(target=run)
t.start()
t.join()
json.dump(out, sys.stdout)
"""


def run_chain(tmp_path, kind, length, *flags):
    statements, expected = chain(kind, length, random.Random(f"{SEED}-{kind}"))
    case_file = tmp_path / "statements.json"
    case_file.write_text(json.dumps(statements))
    done = subprocess.run([sys.executable, "-c", CHILD, str(case_file), *flags],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
    for where, answer in zip(["main thread", "small stack"], json.loads(done.stdout)):
        if isinstance(expected, str):
            assert answer == {"error": expected}, where
            continue
        assert "error" not in answer, (where, answer)
        got = sorted(answer["records"]) if kind == "union" else answer["records"]
        assert got == expected, where


@pytest.mark.parametrize("kind", KINDS)
def test_long_chain_on_the_main_thread_and_a_small_stack(tmp_path, kind):
    run_chain(tmp_path, kind,
              LENGTH if "QF_LONG_LENGTH" in os.environ else SHORTER.get(kind, LENGTH))


@pytest.mark.parametrize("kind", sorted(SHORTER))
def test_shortened_kinds_run_at_full_length_without_explain(tmp_path, kind):
    run_chain(tmp_path, kind, LENGTH, "no-explain")
