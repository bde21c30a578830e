"""A write clause's input, read by whichever pipeline takes it, gives the
write the same rows in the same order as the row pipeline: the graph after
each statement, ids included (a CREATE numbers what it makes in row order,
a SET of one property from several rows keeps the last row's value), and
each statement's answer or error are those of QUILFEN_ROW_PIPELINE_ONLY=1.

The statements read their input through groupings (count, DISTINCT,
collect), hops with conditions on either end or on the relationship, an
anti-join, ORDER BY ... LIMIT and WITH DISTINCT, and write with SET,
REMOVE, CREATE, MERGE and DELETE; one fails on a row of its input, one
writes twice in a statement (only the first write's input is read before
any write), and one returns the rows it wrote. The brute-force count of
each person's followers checks the first statement apart from the row
pipeline.
"""
import collections
import json
import random

from test_apart_ends_oracle import make_graph as apart_graph
from test_bulk_set_oracle import run_both_pipelines

CHILD = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
db = quilfen.Quilfen(sys.argv[2] + "/g")
ids = db.add_nodes([(lab, json.dumps(p)) for lab, p in job["nodes"]])
db.add_edges([(ids[a], ids[b], t, json.dumps(p)) for a, b, t, p in job["rels"]])

def state():
    nodes = json.loads(db.query("MATCH (n) RETURN id(n), labels(n), properties(n)"))["records"]
    rels = json.loads(db.query(
        "MATCH (a)-[r]->(b) RETURN id(r), type(r), id(a), id(b), properties(r)"))["records"]
    return {"nodes": sorted(r["values"] for r in nodes),
            "rels": sorted(r["values"] for r in rels)}
out = []
for q in job["queries"]:
    out.append({"answer": answers(db, [q])[0], "state": state()})
json.dump(out, sys.stdout)
"""

QUERIES = [
    "MATCH (a:P)<-[:F]-(b) WITH a, count(b) AS d SET a.followers = d",
    "MATCH (a:P)-[:F]->(b)-[:F]->(c) WHERE a <> c WITH a, count(DISTINCT c) AS f SET a.fof = f",
    "MATCH (a:P)-[:F]->(b) WHERE b.k < 60 SET a.near = true",
    # Several rows set one property: the last row's value stays.
    "MATCH (a:P)-[:F]->(b) SET b.last = a.k",
    "MATCH (a:P)-[r:F]->(b:P) WHERE a.k % 3 = b.k % 3 SET r.same = true",
    "MATCH (a:P)-[r:F]->(b) WHERE r.w > 6 CREATE (b)-[:BACK {k: a.k, w: r.w}]->(a)",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:F]->(b) WITH a, b WHERE b IS NULL SET a.leaf = true",
    "MATCH (a:P)-[:F]->(b) WITH a, collect(b.k) AS ks SET a.ks = ks",
    "MATCH (a:P)-[:F]->(b:Q) WITH DISTINCT b SET b.reached = true",
    "MATCH (a:P)-[:F]->(b) WITH a, b ORDER BY b.k DESC, a.k LIMIT 7 SET a.top = b.k",
    "MATCH (a:P)-[:F]->(b:Q) MERGE (b)-[:M]->(a)",
    "MATCH (a:P)-[:F]->(b) WHERE a.k > b.k REMOVE b.g",
    "MATCH (a:Q)-[r:G]->(b) WHERE b.k < 100 DELETE r",
    "MATCH (a:P)-[:F]->(b) WITH a, sum(b.k) AS s SET a.s = s RETURN count(*), sum(s)",
    "MATCH (a:P)-[:F]->(b) WHERE b.k < 20 SET b.hit = coalesce(b.hit, 0) + 1 "
    "WITH a MATCH (a)-[:F]->(c) SET c.after = c.hit",
    # Fails on some row: the same error, and nothing written.
    "MATCH (a:P)-[:F]->(b) WITH a, count(b) AS d SET a.bad = 10 / (d - d)",
    "MATCH (a:P)-[:F]->(b:P) WITH a, b WHERE a.k + b.k > 250 DETACH DELETE b",
]


def make_graph(seed, n=300, m=1300):
    """The chain tests' multigraph (self-loops, parallel relationships, two
    labels and two types, g on some nodes), each relationship weighed."""
    nodes, rels = apart_graph(seed, n, m)
    rng = random.Random(seed)
    return nodes, [(a, b, t, {"w": rng.randrange(10)}) for a, b, t in rels]


def test_write_inputs_read_as_the_row_pipeline_reads_them(tmp_path):
    nodes, rels = make_graph(95)
    got = run_both_pipelines(CHILD, {"nodes": nodes, "rels": rels, "queries": QUERIES}, tmp_path)
    for q, step in zip(QUERIES, got, strict=True):
        failing = "10 / (d - d)" in q
        assert isinstance(step["answer"], dict) == failing, (q, step["answer"])
    # Each person's followers, by brute force.
    followers = collections.Counter(b for a, b, t, _ in rels if t == "F" and nodes[b][0] == "P")
    by_k = {props["k"]: props.get("followers") for _, labels, props in got[0]["state"]["nodes"]
            if labels == ["P"]}
    assert by_k == {nodes[i][1]["k"]: followers.get(i) for i in range(len(nodes))
                    if nodes[i][0] == "P"}
