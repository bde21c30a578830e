"""SET, REMOVE, DELETE and DETACH DELETE whose rows nothing reads after them
(the bulk writer), their rows chosen by a WHERE, a hop or a join, against a
brute-force model of the graph, on both read pipelines.

The graph declares what a write must keep in step: a unique constraint on
:P(uid), a relationship index on :F(w), a full-text index on :P(bio) and a
stored vector for every node. After each statement the database is closed
and opened again, and then the graph (every node's labels and properties,
every relationship's properties), reads through the property index and the
label index, the full-text search, the vector search and the unique
constraint must all answer as the model does. Statements that must fail
(a plain DELETE of a node with relationships, a SET breaking the unique
constraint) change nothing.
"""
import json
import random

from test_bulk_set_oracle import run_both_pipelines

WORDS = ["apple", "pear", "plum", "fig"]

# Loads the job's :P nodes and :F relationships into a new database.
LOAD = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
path = sys.argv[2] + "/g"
db = quilfen.Quilfen(path)
ids = db.add_nodes([("P", json.dumps(p)) for p in job["nodes"]])
db.add_edges([(ids[a], ids[b], "F", json.dumps(p)) for a, b, p in job["rels"]])
"""

CHILD = LOAD + r"""
for q in job["setup"]:
    db.query(q)
db.create_text_index("P", "bio", None)
for k, i in enumerate(ids):
    db.upsert_vector(i, [float(k), 1.0])
uid_of = {i: p["uid"] for i, p in zip(ids, job["nodes"])}

def look(db):
    nodes = json.loads(db.query("MATCH (n) RETURN n.uid, properties(n), labels(n)"))["records"]
    rels = json.loads(db.query("MATCH ()-[r]->() RETURN r.k, properties(r)"))["records"]
    out = {"nodes": sorted([r["values"][0], r["values"][1], sorted(r["values"][2])]
                           for r in nodes),
           "rels": sorted(r["values"] for r in rels),
           "lookups": answers(db, job["lookups"])}
    out["text"] = {w: sorted(uid_of[h["node"]] for h in json.loads(db.text_search(w, limit=1000)))
                   for w in job["words"]}
    hits = json.loads(db.vector_search([0.0, 1.0], len(ids)))
    out["vectors"] = sorted(uid_of[h["node"]] for h in hits)
    taken = min(v["uid"] for _, v, _ in out["nodes"] if "uid" in v) if out["nodes"] else None
    out["unique"] = answers(db, [f"CREATE (:P {{uid: {taken}}})"])[0] if taken is not None else None
    return out

result = []
for q in job["queries"]:
    answer = answers(db, [q])[0]
    del db
    db = quilfen.Quilfen(path)
    result.append({"answer": answer, **look(db)})
json.dump(result, sys.stdout)
"""


def make_graph(seed, n=48, m=150):
    rng = random.Random(seed)
    nodes = []
    for u in range(n):
        p = {"uid": u, "age": rng.randrange(100)}
        if rng.random() < 0.8:
            p["bio"] = " ".join(rng.sample(WORDS, 2))
        nodes.append(p)
    rels = []
    for k in range(m):
        p = {"k": k}
        if rng.random() < 0.9:
            p["w"] = round(rng.uniform(0, 10), 2)
        rels.append((rng.randrange(n), rng.randrange(n), p))
    return nodes, rels


class Model:
    def __init__(self, nodes, rels):
        self.nodes = {p["uid"]: dict(p) for p in nodes}
        self.labels = {p["uid"]: {"P"} for p in nodes}
        self.rels = {p["k"]: (nodes[a]["uid"], nodes[b]["uid"], dict(p)) for a, b, p in rels}

    def hops(self):
        return [(self.nodes[a], p, self.nodes[b]) for a, b, p in self.rels.values()]

    def look(self):
        nodes = sorted([u, p, sorted(self.labels[u])] for u, p in self.nodes.items())
        lookups = []
        for lo, hi in LOOKUP_RANGES:
            lookups.append(sorted([p["uid"]] for p in self.nodes.values()
                                  if "age" in p and lo <= p["age"] < hi))
        lookups.append(sorted([p["uid"]] for p in self.nodes.values() if p.get("flag") is True))
        lookups.append(sorted([u] for u in self.nodes if "Q" in self.labels[u]))
        lookups.append(sorted([p["uid"]] for p in self.nodes.values() if "prev" in p))
        text = {w: sorted(u for u, p in self.nodes.items() if w in p.get("bio", "").split())
                for w in WORDS + ["zebra"]}
        return {"nodes": nodes, "rels": sorted([k, p] for k, (_, _, p) in self.rels.items()),
                "lookups": lookups, "text": text, "vectors": sorted(self.nodes)}


LOOKUP_RANGES = [(0, 30), (30, 31), (50, 90), (90, 100)]
LOOKUPS = [f"MATCH (n:P) WHERE n.age >= {lo} AND n.age < {hi} RETURN n.uid ORDER BY n.uid"
           for lo, hi in LOOKUP_RANGES] + [
    "MATCH (n:P {flag: true}) RETURN n.uid ORDER BY n.uid",
    "MATCH (n:Q) RETURN n.uid ORDER BY n.uid",
    "MATCH (n:P) WHERE n.prev IS NOT NULL RETURN n.uid ORDER BY n.uid",
]


def steps(m):
    """(query, apply): apply changes the model, or returns "error" where the
    statement must fail (and then changes nothing)."""
    def rel_weight():
        for _, p, _ in m.hops():
            if p.get("w") is not None and p["w"] < 3:
                p["weight"] = p["w"]

    def node_flag():
        for p in m.nodes.values():
            if p["age"] < 30:
                p["flag"] = True

    def hop_score():
        for a, _, b in m.hops():
            if a["age"] > b["age"]:
                b["score"] = b.get("score", 0) + 1

    def join_prev():
        for a in m.nodes.values():
            b = m.nodes.get(a["uid"] - 1)
            if b is not None and b["age"] > a["age"]:
                a["prev"] = b["age"]

    def tag_q():
        for u, p in m.nodes.items():
            if p["age"] % 7 == 0:
                m.labels[u].add("Q")

    def untag_q():
        for u, p in m.nodes.items():
            if "Q" in m.labels[u] and p["age"] > 50:
                m.labels[u].discard("Q")

    def remove_bio():
        for p in m.nodes.values():
            if p["age"] >= 90:
                p.pop("bio", None)

    def zebra():
        for p in m.nodes.values():
            if p["age"] > 60 and "bio" in p:
                p["bio"] = "zebra " + p["bio"]

    def delete_heavy():
        for k in [k for k, (_, _, p) in m.rels.items() if p.get("w") is not None and p["w"] >= 8]:
            del m.rels[k]

    def delete_from_young():
        for k in [k for k, (a, _, _) in m.rels.items() if m.nodes[a]["age"] < 10]:
            del m.rels[k]

    def detach_old():
        old = {u for u, p in m.nodes.items() if p["age"] >= 80}
        for k in [k for k, (a, b, _) in m.rels.items() if a in old or b in old]:
            del m.rels[k]
        for u in old:
            del m.nodes[u]
            del m.labels[u]

    def delete_attached():
        chosen = {u for u, p in m.nodes.items() if p["age"] < 20}
        if any(a in chosen or b in chosen for a, b, _ in m.rels.values()):
            return "error"
        for u in chosen:
            del m.nodes[u]
            del m.labels[u]

    def clash():
        chosen = [p for p in m.nodes.values() if 40 <= p["age"] < 70]
        if len(chosen) > 1 or any(p["uid"] == 0 for p in m.nodes.values() if p not in chosen):
            return "error"
        for p in chosen:
            p["uid"] = 0

    def delete_lonely():
        linked = {u for a, b, _ in m.rels.values() for u in (a, b)}
        for u in [u for u, p in m.nodes.items() if p["age"] < 20 and u not in linked]:
            del m.nodes[u]
            del m.labels[u]

    return [
        ("MATCH ()-[r:F]->() WHERE r.w < 3 SET r.weight = r.w", rel_weight),
        ("MATCH (n:P) WHERE n.age < 30 SET n.flag = true", node_flag),
        ("MATCH (a:P)-[:F]->(b:P) WHERE a.age > b.age SET b.score = coalesce(b.score, 0) + 1",
         hop_score),
        ("MATCH (a:P), (b:P) WHERE b.uid = a.uid - 1 AND b.age > a.age SET a.prev = b.age",
         join_prev),
        ("MATCH (n:P) WHERE n.age % 7 = 0 SET n:Q", tag_q),
        ("MATCH (n:Q) WHERE n.age > 50 REMOVE n:Q", untag_q),
        ("MATCH (n:P) WHERE n.age >= 90 REMOVE n.bio", remove_bio),
        ("MATCH (n:P) WHERE n.age > 60 SET n.bio = 'zebra ' + n.bio", zebra),
        ("MATCH ()-[r:F]->() WHERE r.w >= 8 DELETE r", delete_heavy),
        ("MATCH (a:P)-[r:F]->() WHERE a.age < 10 DELETE r", delete_from_young),
        ("MATCH (n:P) WHERE n.age >= 80 DETACH DELETE n", detach_old),
        ("MATCH (n:P) WHERE n.age < 20 DELETE n", delete_attached),
        ("MATCH (n:P) WHERE n.age >= 40 AND n.age < 70 SET n.uid = 0", clash),
        ("MATCH (n:P) WHERE n.age < 20 OPTIONAL MATCH (n)-[r]-() "
         "WITH n, count(r) AS c WHERE c = 0 DELETE n", delete_lonely),
    ]


def test_bulk_writes_match_model_after_reopening(tmp_path):
    nodes, rels = make_graph(13)
    model = Model(nodes, rels)
    expected = []
    for query, apply in steps(model):
        before = json.loads(json.dumps(model.look()))
        failed = apply() == "error"
        expected.append((query, failed, before if failed else json.loads(json.dumps(model.look()))))
    job = {"nodes": nodes, "rels": [list(r) for r in rels], "lookups": LOOKUPS,
           "words": WORDS + ["zebra"], "queries": [q for q, _, _ in expected],
           "setup": ["CREATE CONSTRAINT ON (n:P) ASSERT n.uid IS UNIQUE",
                     "CREATE INDEX FOR ()-[r:F]-() ON (r.w)"]}
    got = run_both_pipelines(CHILD, job, tmp_path)
    for (query, failed, state), out in zip(expected, got, strict=True):
        if failed:
            assert "error" in out["answer"], query
        else:
            assert out["answer"] == [], query
        assert "unique constraint violation" in out["unique"]["error"], query
        for part in ("nodes", "rels", "lookups", "text", "vectors"):
            assert out[part] == state[part], (query, part)
