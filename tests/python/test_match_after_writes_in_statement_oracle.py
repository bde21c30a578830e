"""A writing statement that matches again after it created or deleted
relationships, or deleted nodes, sees exactly its own changes; one that
changed only properties or labels keeps matching the relationships it
started with. Checked against a model of the graph kept beside it, on both
pipelines.

Before each statement a read expands from every node, so the adjacency it
builds is current when the statement begins; the statement's first MATCH
expands from more nodes than a read looks up in the stored lists, and its
later MATCH comes after a barrier (an aggregation) that has run every
change. Each step then reads the whole graph back, so that the model and
the database stay in step."""
import pipelines

SCRIPT = r"""
import json, os, random, sys
import quilfen

seed = int(sys.argv[1])
rng = random.Random(seed)
db = quilfen.Quilfen(os.path.join(sys.argv[2], "db"))
nodes = {}  # k -> [labels set, seen flag]
rels = {}   # key -> [src k, dst k, type, w]
made = [0]

def one(q, params=None):
    res = db.query(q, json.dumps(params) if params is not None else None)
    return [r["values"] for r in json.loads(res)["records"]]

def add(s, d, t, w):
    made[0] += 1
    rels[made[0]] = [s, d, t, w]

N = 100
for i in range(N):
    nodes[i] = [{"A" if i % 2 else "B"}, False]
ids = db.add_nodes([("A" if i % 2 else "B", json.dumps({"k": i})) for i in range(N)])
one("MATCH (n) SET n:N")
for _ in range(300):
    s = rng.randrange(N)
    d = s if rng.random() < 0.1 else rng.randrange(N)
    add(s, d, rng.choice(["T", "T", "U"]), rng.randrange(30))
    if rng.random() < 0.15:
        add(s, d, "T", rng.randrange(30))  # a parallel relationship
db.add_edges([(ids[s], ids[d], t, json.dumps({"w": w})) for s, d, t, w in rels.values()])

def listing(out, rs):
    return sorted(out(r) for r in rs)

def typed(t):
    return [r for r in rels.values() if r[2] == t]

ALL = "MATCH (x)-[r]->(y) RETURN x.k, type(r), y.k, r.w ORDER BY x.k, type(r), y.k, r.w"

def model_all():
    return listing(lambda r: [r[0], r[2], r[1], r[3]], rels.values())

def step_create():
    got = one("MATCH (a:A)-[:T]->(b) WHERE a.k % 5 = 1 CREATE (b)-[:U {w: 100 + a.k}]->(a) "
              "WITH count(*) AS c MATCH (x)-[r:U]->(y) "
              "RETURN c, x.k, y.k, r.w ORDER BY x.k, y.k, r.w")
    new = [(r[1], r[0], 100 + r[0]) for r in typed("T") if "A" in nodes[r[0]][0] and r[0] % 5 == 1]
    for d, s, w in new:
        add(d, s, "U", w)
    return got, listing(lambda r: [len(new), r[0], r[1], r[3]], typed("U"))

def step_create_incoming():
    got = one("MATCH (a:B)-[:U]->(b:A) CREATE (a)<-[:T {w: -1}]-(b) "
              "WITH count(*) AS c MATCH (x)<-[r:T|U]-(y) WHERE x.k < 30 "
              "RETURN c, x.k, y.k, r.w ORDER BY x.k, y.k, r.w")
    new = [(r[1], r[0]) for r in typed("U") if "B" in nodes[r[0]][0] and "A" in nodes[r[1]][0]]
    for s, d in new:
        add(s, d, "T", -1)
    return got, listing(lambda r: [len(new), r[1], r[0], r[3]],
                        [r for r in rels.values() if r[1] < 30])

def step_delete():
    got = one("MATCH (a)-[r:T]->(b) WHERE r.w % 3 = 0 DELETE r "
              "WITH count(*) AS c MATCH (x)-[r:T]->(y) "
              "RETURN c, x.k, y.k, r.w ORDER BY x.k, y.k, r.w")
    gone = [key for key, r in rels.items() if r[2] == "T" and r[3] % 3 == 0]
    for key in gone:
        del rels[key]
    return got, listing(lambda r: [len(gone), r[0], r[1], r[3]], typed("T"))

def step_detach_delete():
    victims = sorted(rng.sample(sorted(nodes), 3))
    got = one("MATCH (a:N) WHERE a.k IN $ks DETACH DELETE a "
              "WITH count(*) AS c MATCH (x)-[r]->(y) "
              "RETURN c, x.k, type(r), y.k, r.w ORDER BY x.k, type(r), y.k, r.w", {"ks": victims})
    for k in victims:
        del nodes[k]
    for key in [key for key, r in rels.items() if r[0] in victims or r[1] in victims]:
        del rels[key]
    return got, listing(lambda r: [len(victims), r[0], r[2], r[1], r[3]], rels.values())

def step_merge():
    # Pairs that have a T, pairs that have none, and a new pair twice: the
    # second MERGE of it finds the relationship the first one created.
    ks = sorted(nodes)
    have = [[r[0], r[1]] for r in typed("T")][:4]
    fresh = [[rng.choice(ks), rng.choice(ks)] for _ in range(4)]
    pairs = have + fresh + fresh[:2]
    params = {"pairs": [p + [500 + i] for i, p in enumerate(pairs)]}
    got = one("UNWIND $pairs AS p MATCH (a:N {k: p[0]}), (b:N {k: p[1]}) "
              "MERGE (a)-[r:T]->(b) ON CREATE SET r.w = p[2] "
              "WITH count(*) AS c MATCH (x)-[r:T]->(y) "
              "RETURN c, x.k, y.k, r.w ORDER BY x.k, y.k, r.w", params)
    rows = 0  # a MERGE gives a row for each relationship it finds
    for s, d, w in params["pairs"]:
        found = sum(1 for r in typed("T") if r[0] == s and r[1] == d)
        if not found:
            add(s, d, "T", w)
        rows += max(found, 1)
    return got, listing(lambda r: [rows, r[0], r[1], r[3]], typed("T"))

def step_set():
    got = one("MATCH (a)-[r:T]->(b) SET r.w = r.w + a.k, b.seen = true, b:S "
              "WITH count(*) AS c MATCH (x)-[r:T]->(y:S) WHERE y.seen "
              "RETURN c, x.k, y.k, r.w ORDER BY x.k, y.k, r.w")
    ts = typed("T")
    for r in ts:
        r[3] += r[0]
        nodes[r[1]][1] = True
        nodes[r[1]][0].add("S")
    return got, listing(lambda r: [len(ts), r[0], r[1], r[3]],
                        [r for r in ts if nodes[r[1]][1]])

def step_new_node():
    # A node created by the statement has no relationships until it makes
    # some; then they are there.
    k = 1000 + len(nodes)
    got = one("CREATE (n:N {k: $k}) WITH n OPTIONAL MATCH (n)-[r]-(m) WITH n, count(r) AS before "
              "MATCH (m:N) WHERE m.k < 1000 AND m.k % 10 = 0 CREATE (n)-[:U {w: m.k}]->(m) "
              "WITH before, count(*) AS c MATCH (x:N {k: $k})-[r:U]->(y) "
              "RETURN before, c, x.k, y.k, r.w ORDER BY y.k", {"k": k})
    targets = [m for m in sorted(nodes) if m < 1000 and m % 10 == 0]
    nodes[k] = [set(), False]
    for m in targets:
        add(k, m, "U", m)
    return got, [[0, len(targets), k, m, m] for m in targets]

STEPS = [step_create, step_create_incoming, step_set, step_delete, step_merge,
         step_detach_delete, step_new_node, step_set, step_create, step_delete]
steps = []
for step in STEPS:
    one("MATCH (a)-[r]->(b) RETURN count(*)")  # the adjacency, current
    got, want = step()
    steps.append({"kind": step.__name__, "got": got, "want": want})
    steps.append({"kind": step.__name__ + " then all", "got": one(ALL), "want": model_all()})
print(json.dumps(steps))
"""


def test_matches_after_writes_in_one_statement_follow_the_model(tmp_path):
    answers = pipelines.run_model_steps(SCRIPT, tmp_path)
    for seed in (1, 2):
        assert answers[seed, False] == answers[seed, True]
