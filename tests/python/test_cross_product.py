"""A cross product (node patterns with no relationship or variable between
them) makes its pairs as they are pulled: what it holds follows a block of
rows, never the number of pairs. count(*) is the product of the sides'
rows, counting something of each pair keeps a number, LIMIT stops it early,
a filter no pair passes runs in flat memory, and Ctrl-C is heard inside the
pair loop; the plan shows which cross products are counted from their
sides. Memory is the peak resident size (VmHWM) of a child process, read
before and after the query.

Its answers (filters, relationships kept apart across the parts of one
MATCH, OPTIONAL MATCH with a condition, a side longer than a block) are
compared with brute force on both pipelines."""
import json
import os
import random
import subprocess
import sys
import textwrap
from collections import Counter

import pytest

import quilfen
from pipelines import SANITIZED, run_script

MEMORY_CHILD = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    import quilfen
    signal.signal(signal.SIGINT, signal.default_int_handler)
    def hwm_kb():
        with open('/proc/self/status') as f:
            return next(int(l.split()[1]) for l in f if l.startswith('VmHWM'))
    db = quilfen.Quilfen(sys.argv[1])
    n, query, interrupt = int(sys.argv[2]), sys.argv[3], sys.argv[4] == "1"
    db.query(f"UNWIND range(0, {n - 1}) AS i CREATE (:P {{name: 'p' + toString(i), v: i}})")
    # Warm: the label and the properties the query reads, over few pairs.
    db.query("MATCH (a:P), (b:P) WHERE a.v < 2 AND b.v < 2 RETURN a.name, b.name, a.v + b.v")
    before = hwm_kb()
    # The processor time of the process from the signal to the stop: the
    # work the stop still did, which a busy machine does not stretch.
    sent = [time.process_time()]

    def send():
        sent[0] = time.process_time()
        os.kill(os.getpid(), signal.SIGINT)

    if interrupt:
        threading.Timer(1.0, send).start()
    try:
        answer = json.loads(db.query(query))["records"]
    except KeyboardInterrupt:
        answer = "interrupted"
    print(json.dumps({"answer": answer, "seconds": time.process_time() - sent[0],
                      "grown_mb": (hwm_kb() - before) / 1024}))
""")

# Held whole, the pairs of one probe batch alone (256 rows times the other
# side) would take hundreds of MiB at these sizes.
GROWTH_LIMIT_MB = 48


@pytest.mark.parametrize("n, query, interrupt, answer", [
    (10000, "MATCH (a:P), (b:P) RETURN count(*)", False, [{"values": [100_000_000]}]),
    # Counting something of each pair makes every pair.
    (3000, "MATCH (a:P), (b:P) RETURN count(b)", False, [{"values": [9_000_000]}]),
    (10000, "MATCH (a:P), (b:P) RETURN a.name, b.name LIMIT 5", False,
     [{"values": ["p0", f"p{i}"]} for i in range(5)]),
    # 10^8 pairs, none passing: the SIGINT after 1 s ends it.
    (10000, "MATCH (a:P), (b:P) WHERE a.v + b.v = -1 RETURN a.name, b.name", True,
     "interrupted"),
], ids=["count", "count-pairs", "limit", "never-true-filter"])
def test_cross_product_memory_is_flat(tmp_path, n, query, interrupt, answer):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(quilfen.__file__)))
    ran = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(tmp_path / "db"), str(n),
                          query, "1" if interrupt else "0"],
                         env=env, capture_output=True, text=True, timeout=300)
    assert ran.returncode == 0, ran.stderr
    got = json.loads(ran.stdout)
    assert got["answer"] == answer
    assert SANITIZED or got["grown_mb"] < GROWTH_LIMIT_MB, got
    if interrupt:
        # The signal comes after 1 s; the pair loop notices within a poll
        # of its work, far less than the 10^8 pairs' seconds of work left.
        assert got["seconds"] < 3.0, got


ORACLE_CHILD = textwrap.dedent("""
    import json, sys
    import quilfen
    db = quilfen.Quilfen(sys.argv[1])
    g = json.loads(sys.argv[2])
    ids = db.add_nodes([(lab, json.dumps({"k": i})) for i, lab in enumerate(g["labels"])])
    db.add_edges([(ids[a], ids[b], t, json.dumps({"e": i}))
                  for i, (a, b, t) in enumerate(g["edges"])])
    for q in json.loads(sys.argv[3]):
        print(json.dumps(json.loads(db.query(q))["records"]))
""")


def graph(seed):
    rng = random.Random(seed)
    labels = [rng.choice("AB") for _ in range(40)]
    edges = [(rng.randrange(40), rng.randrange(40), rng.choice("TU")) for _ in range(60)]
    return {"labels": labels, "edges": edges}


def cases(g):
    """(query, its rows by brute force); a node's k is its index, a
    relationship's e its index."""
    ks = range(len(g["labels"]))
    label = lambda k: g["labels"][k]
    A = [k for k in ks if label(k) == "A"]
    B = [k for k in ks if label(k) == "B"]
    E = list(enumerate(g["edges"]))
    T = [(e, a, b) for e, (a, b, t) in E if t == "T"]
    out = [
        ("MATCH (a:A), (b:B) RETURN a.k, b.k", [[a, b] for a in A for b in B]),
        ("MATCH (a:A), (b:B) WHERE a.k < b.k RETURN a.k, b.k",
         [[a, b] for a in A for b in B if a < b]),
        ("MATCH (a), (b) WHERE a.k + b.k = -1 RETURN a.k, b.k", []),
        ("MATCH (a:A), (b), (c:B) WHERE a.k + b.k = c.k RETURN a.k, b.k, c.k",
         [[a, b, c] for a in A for b in ks for c in B if a + b == c]),
        ("MATCH (a:A), (b:B) RETURN a.k, count(*)", [[a, len(B)] for a in A]),
        ("MATCH (a:A), (b:B) RETURN count(*)", [[len(A) * len(B)]]),
        ("MATCH (a:A), (b:B) RETURN count(b), count(*)", [[len(A) * len(B)] * 2]),
        ("MATCH (a:A), (b), (c:B) RETURN count(*)", [[len(A) * len(ks) * len(B)]]),
        ("MATCH (a:A) OPTIONAL MATCH (b:B) RETURN count(*)", [[len(A) * len(B)]]),
        ("MATCH (a:A) OPTIONAL MATCH (b:C) RETURN count(*), count(b)", [[len(A), 0]]),
        ("MATCH (a)-[r:T]->(b), (c)-[s]->(d) RETURN count(*)", [[len(T) * len(E) - len(T)]]),
        # Relationships apart across the parts of one MATCH, not across
        # two MATCH clauses.
        ("MATCH (a)-[r:T]->(b), (c)-[s]->(d) RETURN r.e, s.e",
         [[r, s] for r, _, _ in T for s, _ in E if r != s]),
        ("MATCH (a)-[r:T]->(b) MATCH (c)-[s]->(d) RETURN r.e, s.e",
         [[r, s] for r, _, _ in T for s, _ in E]),
        ("MATCH (a:A)-[r]->(b), (c:B) WHERE b.k < c.k RETURN r.e, c.k",
         [[e, c] for e, (x, b, _) in E if label(x) == "A" for c in B if b < c]),
        ("MATCH (a:A) OPTIONAL MATCH (b:B) WHERE a.k + b.k = 40 RETURN a.k, b.k",
         [[a, b] for a in A for b in B if a + b == 40] +
         [[a, None] for a in A if not any(a + b == 40 for b in B)]),
        ("MATCH (a:A) OPTIONAL MATCH (b:B)-[r:U]->(c) WHERE a.k < b.k RETURN a.k, r.e",
         [[a, e] for a in A for e, (b, _, t) in E if t == "U" and label(b) == "B" and a < b] +
         [[a, None] for a in A
          if not any(t == "U" and label(b) == "B" and a < b for _, (b, _, t) in E)]),
        # A side of 9,000 rows, longer than a block of the join.
        ("UNWIND range(0, 8999) AS x MATCH (a:A) WHERE (a.k + x) % 997 = 0 RETURN x, a.k",
         [[x, a] for x in range(9000) for a in A if (a + x) % 997 == 0]),
        ("UNWIND range(0, 8999) AS x MATCH (a:A) RETURN count(*)", [[9000 * len(A)]]),
    ]
    return out


@pytest.mark.parametrize("row_only", [False, True], ids=["chosen", "row-only"])
@pytest.mark.parametrize("seed", [1, 2])
def test_cross_products_against_brute_force(tmp_path, row_only, seed):
    g = graph(seed)
    table = cases(g)
    out = run_script(ORACLE_CHILD, [str(tmp_path / "db"), json.dumps(g),
                                    json.dumps([q for q, _ in table])], row_only, 300)
    for (query, expected), line in zip(table, out.splitlines(), strict=True):
        got = Counter(json.dumps(r["values"]) for r in json.loads(line))
        assert got == Counter(json.dumps(r) for r in expected), query


@pytest.mark.parametrize("query, counted", [
    ("MATCH (a:P), (b:P) RETURN count(*)", 1),
    ("MATCH (a:P), (b:P) RETURN count(*) AS n, count(*) AS m", 1),
    # Each cross product of a chain is counted from its sides.
    ("MATCH (a:P), (b:P), (c:P) RETURN count(*)", 2),
    ("MATCH (a:P) OPTIONAL MATCH (b:P) RETURN count(*)", 1),
    ("MATCH (a:P), (b:P) WITH count(*) AS c MATCH (x:P) RETURN c, count(x)", 1),
    # Something of each pair is read, or not every pair is a row.
    ("MATCH (a:P), (b:P) RETURN count(b)", 0),
    ("MATCH (a:P), (b:P) RETURN a.name, count(*)", 0),
    ("MATCH (a:P), (b:P) WHERE a.v < b.v RETURN count(*)", 0),
    ("MATCH (a:P)-[r]->(b), (c:P)-[s]->(d) RETURN count(*)", 0),
    ("MATCH (a:P) OPTIONAL MATCH (b:P) WHERE a.v < b.v RETURN count(*)", 0),
    # A side that writes finishes before the other reads.
    ("CREATE (z:Z) WITH z MATCH (a:P), (b:P) RETURN count(*)", 0),
], ids=["count", "two-counts", "chain", "optional", "under-with", "count-pairs", "grouped",
        "filter", "rels-apart", "optional-condition", "write"])
def test_explain_shows_the_counted_cross_product(tmp_path, query, counted):
    db = quilfen.Quilfen(str(tmp_path / "db"))
    db.query("UNWIND range(0, 9) AS i CREATE (:P {name: 'p' + toString(i), v: i})")
    plan = db.explain(query)
    assert plan.count("HashJoin [pairs counted]") == counted, plan
