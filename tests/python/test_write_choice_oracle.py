"""Writes whose rows are chosen by a WHERE over the property columns and
the adjacency snapshot, against a brute-force model, on both read pipelines.

The graph is large enough that a choice reads its properties through the
in-memory copies (which show committed data only), and the statements run
one after another in one process, so each choice follows the commits
before it. Some statements write before their choice (a SET or CREATE
earlier in the same statement), which the choice must see; some read, in
their later items, what an earlier item of the same clause wrote. After
the last statement the database is opened again and read through its
property index.
"""
import json
import random

from test_bulk_set_oracle import run_both_pipelines
from test_bulk_writes_oracle import LOAD

CHILD = LOAD + r"""
db.query("MATCH ()-[r:F]->() RETURN sum(r.w)")
db.materialize_property_columns()

def look(db):
    nodes = json.loads(db.query("MATCH (n) RETURN properties(n), labels(n)"))["records"]
    rels = json.loads(db.query("MATCH ()-[r]->() RETURN properties(r)"))["records"]
    return {"nodes": sorted(([r["values"][0], r["values"][1]] for r in nodes),
                            key=lambda n: n[0]["uid"]),
            "rels": sorted((r["values"][0] for r in rels), key=lambda p: p["k"])}

result = []
for q in job["queries"]:
    answer = answers(db, [q])[0]
    result.append({"answer": answer, **look(db)})
del db
db = quilfen.Quilfen(path)
result.append({"lookups": answers(db, job["lookups"])})
json.dump(result, sys.stdout)
"""


def make_graph(seed, n=1500, m=3000):
    rng = random.Random(seed)
    nodes = [{"uid": u, "age": rng.randrange(100)} for u in range(n)]
    rels = [(rng.randrange(n), rng.randrange(n), {"k": k, "w": round(rng.uniform(0, 10), 2)})
            for k in range(m)]
    return nodes, rels


class Model:
    def __init__(self, nodes, rels):
        self.nodes = {p["uid"]: dict(p) for p in nodes}
        self.rels = {p["k"]: [nodes[a]["uid"], nodes[b]["uid"], dict(p)] for a, b, p in rels}

    def look(self):
        return {"nodes": sorted(([p, ["P"]] for p in self.nodes.values()),
                                key=lambda n: n[0]["uid"]),
                "rels": sorted((p for _, _, p in self.rels.values()), key=lambda p: p["k"])}


def steps(m):
    """(query, apply): apply changes the model and returns the answer."""
    def flag():
        for p in m.nodes.values():
            if p["age"] < 30:
                p["flag"] = True
        return []

    def weight():
        for _, _, p in m.rels.values():
            if p["w"] < 2.5:
                p["weight"] = p["w"]
        return []

    def age_then_young():
        for p in m.nodes.values():
            p["age"] += 1
        for p in m.nodes.values():
            if p["age"] < 30:
                p["young"] = True
        return []

    def create_then_tiny():
        m.nodes[5000] = {"uid": 5000, "age": 3}
        for p in m.nodes.values():
            if p["age"] < 5:
                p["tiny"] = True
        return []

    def older_then_was():
        for p in m.nodes.values():
            if p["age"] < 40:
                p["age"] += 100
                p["was"] = p["age"]
        return []

    def big():
        for p in m.nodes.values():
            if p["age"] >= 100:
                p["big"] = True
        return []

    def drop_steep():
        for k in [k for k, (a, b, p) in m.rels.items()
                  if p["w"] > 9 and m.nodes[a]["age"] > m.nodes[b]["age"]]:
            del m.rels[k]
        return []

    def lower_counted():
        chosen = [p for p in m.nodes.values() if p["age"] > 120]
        for p in chosen:
            p["age"] -= 50
        return [[len(chosen)]]

    def reweigh_from_ends():
        for a, b, p in m.rels.values():
            if m.nodes[a].get("flag") and p["w"] > 5:
                p["w"] = m.nodes[b]["age"]
        return []

    return [
        ("MATCH (n:P) WHERE n.age < 30 SET n.flag = true", flag),
        ("MATCH ()-[r:F]->() WHERE r.w < 2.5 SET r.weight = r.w", weight),
        ("MATCH (n:P) SET n.age = n.age + 1 WITH count(*) AS c "
         "MATCH (m:P) WHERE m.age < 30 SET m.young = true", age_then_young),
        ("CREATE (x:P {uid: 5000, age: 3}) WITH x "
         "MATCH (n:P) WHERE n.age < 5 SET n.tiny = true", create_then_tiny),
        ("MATCH (n:P) WHERE n.age < 40 SET n.age = n.age + 100, n.was = n.age", older_then_was),
        ("MATCH (n:P) WHERE n.age >= 100 SET n.big = true", big),
        ("MATCH (a:P)-[r:F]->(b:P) WHERE r.w > 9 AND a.age > b.age DELETE r", drop_steep),
        ("MATCH (n:P) WHERE n.age > 120 SET n.age = n.age - 50 RETURN count(*)", lower_counted),
        ("MATCH (a:P)-[r:F]->(b:P) WHERE a.flag AND r.w > 5 SET r.w = b.age", reweigh_from_ends),
    ]


LOOKUPS = ["MATCH (n:P) WHERE n.age < 30 RETURN n.uid ORDER BY n.uid",
           "MATCH (n:P) WHERE n.was >= 100 RETURN n.uid ORDER BY n.uid",
           "MATCH (n:P {flag: true}) RETURN n.uid ORDER BY n.uid"]


def test_chosen_writes_match_model(tmp_path):
    nodes, rels = make_graph(5)
    model = Model(nodes, rels)
    expected = [json.loads(json.dumps((q, apply(), model.look()))) for q, apply in steps(model)]
    lookups = [sorted([p["uid"]] for p in model.nodes.values() if p["age"] < 30),
               sorted([p["uid"]] for p in model.nodes.values() if p.get("was", 0) >= 100),
               sorted([p["uid"]] for p in model.nodes.values() if p.get("flag") is True)]
    job = {"nodes": nodes, "rels": [list(r) for r in rels], "lookups": LOOKUPS,
           "queries": [q for q, _, _ in expected]}
    got = run_both_pipelines(CHILD, job, tmp_path)
    for (query, answer, state), out in zip(expected, got, strict=False):
        assert out["answer"] == answer, query
        assert out["nodes"] == state["nodes"], query
        assert out["rels"] == state["rels"], query
    assert got[-1]["lookups"] == lookups
