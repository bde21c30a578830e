"""Grouping keys and aggregation arguments that read a relationship's type or
a node's labels (type(r), labels(n) and expressions over them): the answers
equal a brute-force count over the graph, and the column pipeline's answers
equal the row pipeline's.

Random multigraphs whose nodes carry zero to three labels, the same set in
different stored orders among them (labels added later come last), several
relationship types, and relationships with and without a property. The
queries read every relationship (the type and label indexes are walked) and
a few of them (the entities are read one by one); every query runs in two
processes, as the engine chooses and with QUILFEN_ROW_PIPELINE_ONLY=1.
"""
import json
import random
from collections import Counter

from pipelines import GRAPH_CHILD, run_job

GRAPHS = [(1, 12, 30), (2, 60, 200), (3, 150, 500)]

# Labels added after the nodes are made: a node made P gets [P, Z], one
# made Z gets [Z, P], one made Q gets [Q, P, Z]; every seventh loses its
# labels.
SETUP = ["MATCH (n) WHERE n.k % 3 = 0 SET n:P, n:Z",
         "MATCH (n) WHERE n.k % 7 = 1 REMOVE n:P, n:Q, n:Z"]

TYPES = "MATCH ()-[r]->() RETURN type(r) AS t, count(*) AS c"
LABELS = "MATCH (n) RETURN labels(n) AS l, count(*) AS c"
LABELS_OF_ENDS = "MATCH (a)-[r]->(b) RETURN type(r) AS t, labels(b) AS l, count(*) AS c"
# Checked against the brute force as well.
ORACLE = [TYPES, LABELS, LABELS_OF_ENDS]

QUERIES = ORACLE + [
    "MATCH (a:P)-[r]->(b) RETURN toLower(type(r)) + '/' + size(labels(b)) AS g, count(*) AS c,"
    " count(DISTINCT b) AS d ORDER BY g",
    "MATCH (a)-[r]->(b) RETURN labels(a)[0] AS f, type(r) AS t, collect(DISTINCT labels(b)) AS l"
    " ORDER BY f, t",
    "MATCH (a)-[r]->(b) RETURN a.k % 3 AS g, count(DISTINCT type(r)) AS t,"
    " collect(DISTINCT type(r)) AS ts ORDER BY g",
    "MATCH (a)-[r]->(b) RETURN type(r) AS t, sum(r.w) AS w, count(r.w) AS c ORDER BY t",
    "MATCH (a)-[r]->(b) WHERE a.k = 4 RETURN type(r) AS t, labels(b) AS l, count(*) AS c"
    " ORDER BY t, c",
    "MATCH (a)-[r]->(b) RETURN type(r) = 'R' AS isr, 'Z' IN labels(a) AS z, count(*) AS c"
    " ORDER BY isr, z",
    "MATCH (a:P) OPTIONAL MATCH (a)-[r:S]->(b) RETURN type(r) AS t, labels(b) AS l,"
    " count(*) AS c ORDER BY t, c",
    "MATCH (a)-[r]->(b) RETURN r, count(*) AS c ORDER BY c DESC, id(r) LIMIT 4",
    "MATCH (a)-[r]->(b) RETURN id(r) % 4 AS g, count(DISTINCT r) AS c ORDER BY g",
    "MATCH (a)-[r]->(b) RETURN labels(a) AS l, type(r) AS t, count(*) AS c ORDER BY c DESC,"
    " t LIMIT 3",
    "MATCH (n) RETURN size(labels(n)) AS s, count(*) AS c, collect(DISTINCT labels(n)[0]) AS f"
    " ORDER BY s",
    "MATCH (a)-[r]-(b) RETURN type(r) AS t, labels(b) AS l, count(*) AS c ORDER BY t, c",
    "MATCH (a)-[r]->(b)-[s]->(c) RETURN type(r) + type(s) AS t, count(DISTINCT labels(c)) AS l,"
    " count(*) AS c ORDER BY t",
    "MATCH (a)-[r*1..2]->(b) RETURN size(r) AS s, labels(b) AS l, count(*) AS c ORDER BY s, c",
    # last: a writing statement reads the types and labels it may change
    "MATCH (a)-[r]->(b) SET b:Seen RETURN type(r) AS t, labels(b) AS l, count(*) AS c"
    " ORDER BY t, c",
]


def make_graph(seed, n, m):
    rng = random.Random(seed)
    labels = [rng.choice(["P", "P", "Q", "Z"]) for _ in range(n)]
    rels = []
    for _ in range(m):
        a, b = rng.randrange(n), rng.randrange(n)
        props = {"w": rng.randrange(5)} if rng.random() < 0.7 else {}
        rels.append((a, b, rng.choice(["R", "R", "S", "T"]), props))
    return labels, rels


def stored_labels(labels):
    """Each node's labels after SETUP, in stored order."""
    out = []
    for k, first in enumerate(labels):
        have = [first]
        if k % 3 == 0:
            have += [x for x in ("P", "Z") if x not in have]
        if k % 7 == 1:
            have = []
        out.append(have)
    return out


def brute_force(labels, rels):
    nodes = stored_labels(labels)
    types = Counter(t for _, _, t, _ in rels)
    groups = Counter(json.dumps(n) for n in nodes)
    ends = Counter((t, json.dumps(nodes[b])) for _, b, t, _ in rels)
    return {
        TYPES: sorted([t, c] for t, c in types.items()),
        LABELS: sorted([json.loads(k), c] for k, c in groups.items()),
        LABELS_OF_ENDS: sorted([t, json.loads(k), c] for (t, k), c in ends.items()),
    }


def run(tmp_path, row_only):
    graphs = [make_graph(*g) for g in GRAPHS]
    job = {"graphs": [{"nodes": [(lab, {"k": i}) for i, lab in enumerate(labels)], "rels": rels}
                      for labels, rels in graphs],
           "setup": SETUP, "queries": QUERIES}
    folder = tmp_path / ("row" if row_only else "chosen")
    folder.mkdir()
    got = run_job(GRAPH_CHILD, job, folder, row_only, "cold" if row_only else "warm")
    return graphs, [g["answers"] for g in got]


def test_type_and_label_groups_equal_brute_force_and_the_row_pipeline(tmp_path):
    graphs, chosen = run(tmp_path, False)
    _, rows = run(tmp_path, True)
    wrong = []
    for g, graph, have, want in zip(GRAPHS, graphs, chosen, rows):
        expected = brute_force(*graph)
        for q, h, w in zip(QUERIES, have, want):
            if h != w:
                wrong.append(f"graph {g}: {q}\n  got  {str(h)[:300]}\n  row  {str(w)[:300]}")
            if q in expected and sorted(h) != expected[q]:
                wrong.append(f"graph {g}: {q}\n  got  {str(h)[:300]}\n"
                             f"  want {str(expected[q])[:300]}")
        # The graphs hold what the queries are about: the same labels in two
        # orders, a node without labels, and an unmatched optional row.
        lists = {json.dumps(x) for x in stored_labels(graph[0])}
        assert '["P", "Z"]' in lists and '["Z", "P"]' in lists and "[]" in lists
    assert not wrong, f"{len(wrong)} differ:\n" + "\n".join(wrong[:10])
