"""Reads after writes that change only properties or labels, against a model
of the graph kept beside it, on both pipelines.

Such writes leave the relationships where they were, so the adjacency a
read already built stays in use after them; writes that add or remove a
relationship or a node, in between, must end that. Each step is one random
write, then the reads; the expansions start from more nodes than a read
looks up in the stored lists, so they go through the built adjacency."""
import pipelines

SCRIPT = r"""
import json, os, random, sys
import quilfen
import pipelines

seed = int(sys.argv[1])
rng = random.Random(seed)
db = quilfen.Quilfen(os.path.join(sys.argv[2], "db"))
nodes = {}   # id -> [labels set, k]
rels = {}    # id -> [src, dst, w]

def one(q, params=None):
    res = db.query(q, json.dumps(params) if params is not None else None)
    return [r["values"] for r in json.loads(res)["records"]]

for i in range(100):
    [[n]] = one("CREATE (n:P {k: $k}) RETURN id(n)", {"k": i % 7})
    nodes[n] = [{"P"}, i % 7]
ids = list(nodes)
for _ in range(300):
    a, b = rng.choice(ids), rng.choice(ids)
    w = rng.randrange(10)
    [[r]] = one("MATCH (a), (b) WHERE id(a) = $a AND id(b) = $b "
                "CREATE (a)-[r:R {w: $w}]->(b) RETURN id(r)", {"a": a, "b": b, "w": w})
    rels[r] = [a, b, w]

READS = [
    "MATCH (a)-[r:R]->(b) RETURN id(a), id(r), id(b), r.w ORDER BY id(r)",
    "MATCH (a:Q)-[r:R]->(b) WHERE r.w > 4 RETURN count(*)",
    "MATCH (a)<-[r:R]-(b:P) RETURN sum(b.k), count(*)",
    "MATCH (a)-[:R]->(b)-[:R]->(c) WHERE b.k < 3 RETURN count(*)",
]

def model():
    out = []
    out.append(sorted([[s, r, d, w] for r, (s, d, w) in rels.items()], key=lambda x: x[1]))
    out.append([[sum(1 for s, d, w in rels.values() if "Q" in nodes[s][0] and w > 4)]])
    ins = [(s, d) for s, d, w in rels.values() if "P" in nodes[s][0]]
    out.append([[sum(nodes[s][1] for s, d in ins) if ins else 0, len(ins)]])
    two = 0
    for r1, (s1, d1, _) in rels.items():
        if nodes[d1][1] >= 3:
            continue
        two += sum(1 for r2, (s2, d2, _) in rels.items() if s2 == d1 and r2 != r1)
    out.append([[two]])
    return out

steps = []
for step in range(60):
    kind = rng.choice(["w", "w", "k", "label", "unlabel", "add", "drop", "node", "delete"])
    if kind == "w" and rels:
        r = rng.choice(list(rels)); w = rng.randrange(10)
        one("MATCH ()-[r]->() WHERE id(r) = $r SET r.w = $w", {"r": r, "w": w})
        rels[r][2] = w
    elif kind == "k":
        n = rng.choice(list(nodes)); k = rng.randrange(7)
        one("MATCH (n) WHERE id(n) = $n SET n.k = $k", {"n": n, "k": k})
        nodes[n][1] = k
    elif kind == "label":
        n = rng.choice(list(nodes))
        one("MATCH (n) WHERE id(n) = $n SET n:Q", {"n": n})
        nodes[n][0].add("Q")
    elif kind == "unlabel":
        n = rng.choice(list(nodes))
        one("MATCH (n) WHERE id(n) = $n REMOVE n:P", {"n": n})
        nodes[n][0].discard("P")
    elif kind == "add":
        a, b = rng.choice(list(nodes)), rng.choice(list(nodes)); w = rng.randrange(10)
        [[r]] = one("MATCH (a), (b) WHERE id(a) = $a AND id(b) = $b "
                    "CREATE (a)-[r:R {w: $w}]->(b) RETURN id(r)", {"a": a, "b": b, "w": w})
        rels[r] = [a, b, w]
    elif kind == "drop" and rels:
        r = rng.choice(list(rels))
        one("MATCH ()-[r]->() WHERE id(r) = $r DELETE r", {"r": r})
        del rels[r]
    elif kind == "node":
        [[n]] = one("CREATE (n:P {k: 1}) RETURN id(n)")
        nodes[n] = [{"P"}, 1]
    elif kind == "delete" and len(nodes) > 50:
        n = rng.choice(list(nodes))
        one("MATCH (n) WHERE id(n) = $n DETACH DELETE n", {"n": n})
        del nodes[n]
        for r in [r for r, (s, d, _) in rels.items() if n in (s, d)]:
            del rels[r]
    steps.append({"kind": kind, "got": pipelines.answers(db, READS), "want": model()})
print(json.dumps(steps))
"""


def test_reads_after_property_writes_match_the_model(tmp_path):
    pipelines.run_model_steps(SCRIPT, tmp_path)
