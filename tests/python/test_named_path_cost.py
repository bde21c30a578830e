"""A named path costs what its last step costs: the paths a walk binds share
the prefix they have in common, length(p) reads it without building the
path, and the paths that come back are the same, node by node and
relationship by relationship, as a brute-force enumeration gives.

The cost is read as bytes: the growth of the peak resident memory of a fresh
process, taken after the unnamed form of the same walk ran (that form binds
no path), stays small where building each path whole holds hundreds of
megabytes for a chain of a thousand nodes.

A walk's relationship list, named or not, is shared the same way: the rows
of a walk down a chain hold memory linear in its length, where a list
copied into every row holds a batch of rows times the depth (or, for rows
held together, the square of the length).
"""
import json
import random
from collections import Counter

import pytest

from pipelines import SANITIZED, run_script

PEAK_CHILD = r"""
import json, sys
import quilfen
def hwm_kb():
    with open('/proc/self/status') as f:
        return next(int(l.split()[1]) for l in f if l.startswith('VmHWM'))
db = quilfen.Quilfen(sys.argv[1])
n = int(sys.argv[2])
ids = db.add_nodes([("C", json.dumps({"i": i})) for i in range(n)])
db.add_edges([(ids[i], ids[i + 1], "NEXT", "{}") for i in range(n - 1)])
def one(q):
    return json.loads(db.query(q))["records"][0]["values"]
out = {"unnamed": one("MATCH (a:C {i: 0})-[*]->(b) RETURN count(*)")}
before = hwm_kb()
out["named"] = one("MATCH p = (a:C {i: 0})-[*]->(b) RETURN max(length(p)), count(p)")
out["grown_mb"] = (hwm_kb() - before) / 1024
# The whole longest path, taken apart.
out["longest"] = one("MATCH p = (a:C {i: 0})-[*]->(b) WHERE b.i = %d "
                     "RETURN [x IN nodes(p) | x.i] = range(0, %d), size(relationships(p))"
                     % (n - 1, n - 1))
print(json.dumps(out))
"""


def test_named_path_holds_no_copy_of_its_prefix(tmp_path):
    n = 1000
    got = json.loads(run_script(PEAK_CHILD, [str(tmp_path / "db"), str(n)], False, timeout=600))
    assert got["unnamed"] == [n - 1]
    assert got["named"] == [n - 1, n - 1]
    assert got["longest"] == [True, n - 1]
    # Each path built whole holds about 180 MiB here.
    assert got["grown_mb"] < 32, got


LONG_CHILD = r"""
import json, sys
import quilfen
db = quilfen.Quilfen(sys.argv[1])
n = int(sys.argv[2])
ids = db.add_nodes([("C", json.dumps({"i": i})) for i in range(n)])
db.add_edges([(ids[i], ids[i + 1], "NEXT", "{}") for i in range(n - 1)])
q = "MATCH p = (a:C {i: 0})-[*%d]->(b) RETURN length(p), nodes(p)[-1].i, relationships(p)[0].i" % (n - 1)
print(json.dumps(json.loads(db.query(q))["records"]))
"""


def test_a_path_as_long_as_a_long_chain(tmp_path):
    # One path of 100,000 relationships: built step by step and released
    # without a nested call per step.
    n = 100_001
    got = json.loads(run_script(LONG_CHILD, [str(tmp_path / "db"), str(n)], False, timeout=600))
    assert got == [{"values": [n - 1, n - 1, None]}]


LIST_CHILD = r"""
import json, sys
import quilfen
def hwm_kb():
    with open('/proc/self/status') as f:
        return next(int(l.split()[1]) for l in f if l.startswith('VmHWM'))
db = quilfen.Quilfen(sys.argv[1])
n = int(sys.argv[2])
ids = db.add_nodes([("C", json.dumps({"i": i})) for i in range(n)])
db.add_edges([(ids[i], ids[i + 1], "NEXT", "{}") for i in range(n - 1)])
db.query("MATCH (a:C {i: 0})-[*1..2]->(b) RETURN count(*), max(b.i)")
before = hwm_kb()
answer = json.loads(db.query(sys.argv[3]))["records"][0]["values"]
print(json.dumps({"answer": answer, "grown_mb": (hwm_kb() - before) / 1024}))
"""


@pytest.mark.parametrize("n, query, answer, limit_mb", [
    # A batch of 256 rows each holding its copy: about 40 MiB here.
    (20_000, "MATCH (a:C {i: 0})-[*]->(b) RETURN count(*)", [19_999], 16),
    (20_000, "MATCH (a:C {i: 0})-[r*]->(b) RETURN max(size(r)), count(*)", [19_999, 19_999], 16),
    # Every row held by the sort: about 400 MiB of copies here.
    (10_000, "MATCH (a:C {i: 0})-[r*]->(b) WITH b, r ORDER BY b.i DESC "
             "RETURN count(*), min(b.i)", [9_999, 1], 24),
])
def test_walk_holds_no_copy_of_its_relationships(tmp_path, n, query, answer, limit_mb):
    got = json.loads(run_script(LIST_CHILD, [str(tmp_path / "db"), str(n), query], False,
                                timeout=600))
    assert got["answer"] == answer
    assert SANITIZED or got["grown_mb"] < limit_mb, got


def make_graph(seed, n, m):
    rng = random.Random(seed)
    es = []
    for _ in range(m):
        a = rng.randrange(n)
        b = a if rng.random() < 0.1 else rng.randrange(n)
        es.append((a, b, rng.choice(["T", "U"])))
    return n, es


def steps(es, node, direction, types):
    for i, (a, b, t) in enumerate(es):
        if types and t not in types:
            continue
        if direction in (">", "-") and a == node:
            yield i, b
        if direction in ("<", "-") and b == node and not (direction == "-" and a == b):
            yield i, a


def walk(es, paths, step):
    """Extends each (nodes, rels) path by one step (direction, types, lo, hi),
    never reusing a relationship of the whole path."""
    direction, types, lo, hi = step
    out = []
    for nodes, rels in paths:
        def go(ns, rs, depth):
            if depth >= lo:
                out.append((ns, rs))
            if depth == hi:
                return
            for i, nxt in steps(es, ns[-1], direction, types):
                if i not in rs:
                    go(ns + [nxt], rs + [i], depth + 1)
        go(nodes, rels, 0)
    return out


# A pattern: steps of (direction, types, lo, hi); written with a range when
# lo, hi is not 1, 1 or the step is marked ranged.
PATTERNS = [
    [(">", None, 0, 3)],
    [("<", ["T"], 1, 3)],
    [("-", None, 1, 2)],
    [(">", ["T"], 1, 1), (">", None, 1, 2)],
    [(">", None, 1, 2), ("<", ["U"], 1, 1), ("-", None, 0, 1)],
]


def cypher(pattern):
    text = "MATCH p = (a)"
    for direction, types, lo, hi in pattern:
        inner = (":" + "|".join(types) if types else "")
        if (lo, hi) != (1, 1):
            inner += f"*{lo}..{hi}"
        left, right = {">": ("-", "->"), "<": ("<-", "-"), "-": ("-", "-")}[direction]
        text += f"{left}[{inner}]{right}()"
    return text + " RETURN [x IN nodes(p) | x.k], [r IN relationships(p) | r.e], length(p)"


CHILD = r"""
import json, sys
import quilfen
job = json.load(open(sys.argv[1]))
out = []
for k, g in enumerate(job["graphs"]):
    db = quilfen.Quilfen(sys.argv[2] + "/" + str(k))
    ids = db.add_nodes([("N", json.dumps({"k": i})) for i in range(g["n"])])
    db.add_edges([(ids[a], ids[b], t, json.dumps({"e": i})) for i, (a, b, t) in enumerate(g["es"])])
    out.append([[r["values"] for r in json.loads(db.query(q))["records"]] for q in job["queries"]])
    del db
json.dump(out, sys.stdout)
"""


def test_paths_against_brute_force(tmp_path):
    graphs = [make_graph(*g) for g in [(1, 8, 20), (2, 15, 35)]]
    queries = [cypher(p) for p in PATTERNS]
    job = {"graphs": [{"n": n, "es": es} for n, es in graphs], "queries": queries}
    (tmp_path / "job.json").write_text(json.dumps(job))
    (tmp_path / "dbs").mkdir()
    got = json.loads(run_script(CHILD, [str(tmp_path / "job.json"), str(tmp_path / "dbs")],
                                False, timeout=600))
    for (n, es), answers in zip(graphs, got):
        for pattern, q, rows in zip(PATTERNS, queries, answers):
            paths = [([s], []) for s in range(n)]
            for step in pattern:
                paths = walk(es, paths, step)
            want = Counter(json.dumps([ns, rs, len(rs)]) for ns, rs in paths)
            assert Counter(json.dumps(r) for r in rows) == want, q
