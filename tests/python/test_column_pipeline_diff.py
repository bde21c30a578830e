"""The column pipeline against the row pipeline, query by query.

One small random multigraph (two relationship types, self-loops, parallel
relationships, missing and mixed-type properties) is written once; every
query then runs in two fresh processes over it, one with the default
pipelines and one with QUILFEN_ROW_PIPELINE_ONLY=1, and the two answers
must agree: exactly when the query orders every returned column, else as
multisets. Errors must agree too.
"""
import json
import os
import random
import subprocess
import sys
from collections import Counter

import pytest

import quilfen

N = 40

CHAIN = "MATCH (a:P)" + "".join(f"-[:K]->(v{i})" for i in range(1, 7))

# (query, ordered)
QUERIES = [
    # 1 to 6 hops
    ("MATCH (a:P)-[:K]->(b) RETURN a.name, b.name", False),
    ("MATCH (a:P)-[:K]->(b)<-[:L]-(c) RETURN a.name, b.name, c.name", False),
    ("MATCH (a)-[:K]->(b)-[:K]->(c)-[:K]->(d) RETURN a.name, d.name", False),
    ("MATCH (a:P)-[:K]->(b)-[:K]->(c)-[:K]->(d)-[:K]->(e) RETURN a.name, e.name", False),
    ("MATCH (a:P)-[:K]->(b)-[:K]->(c)-[:K]->(d)-[:K]->(e)-[:K]->(f) RETURN a.name, f.age", False),
    (CHAIN + " RETURN a.name, v6.name", False),
    ("MATCH (a:P)-[:K|L]->(b) RETURN a.name, b.name", False),
    # relationship uniqueness across hops (self-loops, 2-cycles)
    ("MATCH (a)-[:K]->(b)-[:K]->(c) RETURN a.name, b.name, c.name", False),
    ("MATCH (a)-[:L]->(b)<-[:L]-(c) RETURN a.name, c.name", False),
    # stage filters and label tests
    ("MATCH (a:P)-[:K]->(b) WHERE b.age > 20 RETURN a.name, b.age", False),
    ("MATCH (a:P)-[:K]->(b) WHERE a.age < b.age RETURN a.name, b.name", False),
    ("MATCH (a:P)-[:K]->(b:Q) RETURN a.name, b.name", False),
    ("MATCH (a:P)-[:K]->(b) WHERE b:Q AND b.age >= 10 RETURN a.name, b.name", False),
    ("MATCH (a:P)-[:K]->(b) WHERE b.age = $x RETURN a.name, b.name", False),
    ("MATCH (a:P)-[:K]->(b) WHERE b.name <> 'n3' RETURN b.name", False),
    ("MATCH (a:P) WHERE a.age > 1000 RETURN a.name", False),
    ("MATCH (a:P) WHERE a.age <= -5 RETURN a.name", False),
    ("MATCH (a:P) WHERE a.mixed > 1 RETURN a.name, a.mixed", False),
    ("MATCH (a:P) WHERE a.mixed = 'x' RETURN a.name", False),
    ("MATCH (a:P)-[:K]->(b) WHERE b.age = null RETURN a.name", False),
    ("MATCH (a:Nope)-[:K]->(b) RETURN a.name", False),
    # ORDER BY, SKIP, LIMIT
    ("MATCH (a:P)-[:K]->(b) RETURN a.name, b.name ORDER BY b.name DESC, a.name", True),
    ("MATCH (a:P)-[:K]->(b) RETURN a.name, b.name ORDER BY a.name, b.name SKIP 3 LIMIT 5", True),
    ("MATCH (a:P)-[:K]->(b) RETURN a.age AS x, b.name AS y ORDER BY x DESC, y LIMIT 7", True),
    ("MATCH (a:P)-[:K]->(b) RETURN a.name, b.name ORDER BY a.name, b.name SKIP 500 LIMIT 2", True),
    ("MATCH (a:P)-[:K]->(b) RETURN a.name, b.name ORDER BY a.name, b.name LIMIT 0", True),
    ("MATCH (a:P) RETURN a.mixed, a.name ORDER BY a.mixed, a.name LIMIT 12", True),
    ("MATCH (a:P) RETURN a.age, a.name ORDER BY a.age DESC, a.name LIMIT 6", True),
    # DISTINCT, under LIMIT and alone
    ("MATCH (a:P)-[:K]->(b) RETURN DISTINCT b.g ORDER BY b.g LIMIT 3", True),
    ("MATCH (a:P)-[:K]->(b) RETURN DISTINCT b.g, a.g ORDER BY b.g DESC, a.g SKIP 1 LIMIT 4", True),
    ("MATCH (a:P)-[:K]->(b) RETURN DISTINCT b.g", False),
    # simple aggregation
    ("MATCH (a:P)-[:K]->(b) RETURN count(*)", True),
    ("MATCH (a:Nope)-[:K]->(b) RETURN count(*)", True),
    ("MATCH (a:Nope)-[:K]->(b) RETURN a.g, count(*)", True),
    ("MATCH (a:P)-[:K]->(b) RETURN a.g, count(*), sum(b.age), min(b.name), max(b.age)", False),
    ("MATCH (a:P)-[:K]->(b) RETURN a.g, count(DISTINCT b.age) AS d ORDER BY d DESC, a.g", True),
    ("MATCH (a:P)-[:K]->(b) RETURN b.g, avg(a.age) AS m ORDER BY b.g", True),
    ("MATCH (a:P)-[:K]->(b) RETURN a.g, b.g, count(b) AS c ORDER BY c DESC, a.g, b.g LIMIT 4", True),
    ("MATCH (a:P)-[:K]->(b) RETURN a.g, sum(b.mixed)", False),
    # general aggregation
    ("MATCH (a:P)-[:K]->(b) RETURN a.g, sum(a.age * 2 + b.age) AS s", False),
    ("MATCH (a:P)-[:K]->(b)-[:L]->(c) RETURN a.g + 1 AS k, count(*) AS n ORDER BY n DESC, k SKIP 1 LIMIT 3", True),
    ("MATCH (a:P)-[r:K]->(b) RETURN a.g, sum(r.w) AS s ORDER BY s, a.g", True),
    ("MATCH (a:P)-[:K]->(b) WITH a.g AS g, count(*) AS c RETURN g, c", False),
    ("MATCH (a:P)-[:K]->(b) RETURN CASE WHEN b.age > 20 THEN 'old' ELSE 'young' END AS k, count(*)", False),
    # collapse of the last hop into grouped counts
    ("MATCH (a:P)-[:K]->(b)-[:K]->(c) RETURN a.g, count(c)", False),
    ("MATCH (a:P)-[:K]->(b)-[:K]->(c) RETURN a.g, count(c.p)", False),
    ("MATCH (a:P)-[:K]->(b)-[:L]->(c:Q) RETURN a.name, count(*) AS n ORDER BY n DESC, a.name LIMIT 3", True),
    ("MATCH (a:P)-[:K]->(b)-[:K]->(c) WHERE c.age > 15 RETURN b.g, count(*) AS n ORDER BY n, b.g LIMIT 2", True),
    ("MATCH (a:P)-[:K]->(b)-[:K]->(c) RETURN count(*)", True),
    ("MATCH (a:P)-[:K]->(b)-[:K]->(c)-[:K]->(d) RETURN a.g, count(d.p) AS n ORDER BY n DESC, a.g LIMIT 2", True),
    ("MATCH (a:P)-[:K]->(b)-[:K|L]->(c) RETURN a.g, count(*)", False),
    ("MATCH (a:P)-[:K]->(b)-[:L]->(c) RETURN a.name, count(c) AS n ORDER BY n DESC LIMIT 1", False),
    # seek and index leaves
    ("MATCH (a:P {name: 'n4'})-[:K]->(b) RETURN b.name", False),
    ("MATCH (a:P)-[:K]->(b) WHERE a.age >= 30 AND a.age < 40 RETURN a.name, b.name", False),
    # shapes that decline must still answer
    ("MATCH (a:P)-[:K]->(b) RETURN a.name, b LIMIT 3", False),
    ("MATCH (a:P)-[:K*1..2]->(b) RETURN a.name, b.name", False),
    ("MATCH (a:P)-[:K]-(b) RETURN a.name, b.name", False),
]


def graph_data():
    rng = random.Random(26)
    nodes = []
    for k in range(N):
        props = {"name": f"n{k}", "g": rng.choice([1, 2, 3, 1.0, "x"])}
        if rng.random() < 0.85:
            props["age"] = rng.randrange(0, 50)
        if rng.random() < 0.6:
            props["p"] = rng.randrange(5)
        props["mixed"] = rng.choice([1, 2.5, "x", True, None, [1]])
        if props["mixed"] is None:
            del props["mixed"]
        nodes.append(("P" if k % 3 else "Q", props))
    edges = []
    for i in range(150):
        a, b = rng.randrange(N), rng.randrange(N)
        edges.append((a, b, rng.choice(["K", "K", "L"]), {"w": rng.randrange(10)}))
    edges += [(5, 5, "K", {"w": 1}), (6, 7, "L", {"w": 2}), (7, 6, "L", {"w": 3}), (8, 9, "K", {"w": 4}),
              (8, 9, "K", {"w": 5}), (9, 8, "K", {"w": 6})]
    return nodes, edges


RUNNER = r"""
import json, sys
import quilfen
db = quilfen.Quilfen(sys.argv[1])
out = []
for text in json.load(sys.stdin):
    try:
        out.append({"ok": json.loads(db.query(text, json.dumps({"x": 12})))})
    except Exception as e:
        out.append({"error": str(e)})
print(json.dumps(out))
"""


def run_all(path, row_only):
    env = dict(os.environ)
    env.pop("QUILFEN_ROW_PIPELINE_ONLY", None)
    if row_only:
        env["QUILFEN_ROW_PIPELINE_ONLY"] = "1"
    texts = [q for q, _ in QUERIES]
    done = subprocess.run([sys.executable, "-c", RUNNER, path], input=json.dumps(texts),
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.fixture(scope="module")
def answers(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("columns") / "db")
    db = quilfen.Quilfen(path)
    nodes, edges = graph_data()
    ids = db.add_nodes([(label, json.dumps(props)) for label, props in nodes])
    db.add_edges([(ids[a], ids[b], t, json.dumps(p)) for a, b, t, p in edges])
    del db
    return run_all(path, False), run_all(path, True)


def canonical(result, ordered):
    if "error" in result:
        return result
    records = [json.dumps(r["values"], sort_keys=True) for r in result["ok"]["records"]]
    return {"columns": result["ok"]["columns"],
            "records": records if ordered else Counter(records)}


@pytest.mark.parametrize("index", range(len(QUERIES)), ids=[q for q, _ in QUERIES])
def test_pipelines_agree(answers, index):
    text, ordered = QUERIES[index]
    default, row_only = answers[0][index], answers[1][index]
    assert "ok" in row_only, row_only
    assert canonical(default, ordered) == canonical(row_only, ordered), text
