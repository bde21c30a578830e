"""A node or relationship is the same entity however a clause got it: made
by an expression (head, last, coalesce, CASE, a list index, UNWIND of
collected nodes) it is matched, joined, grouped, de-duplicated and returned
as the pattern's own binding is. WITH DISTINCT * keys on the names in scope,
not on the anonymous elements of the patterns before it, and a node the
statement deleted is matched by no later pattern, the bare one included.

Every case runs on both read pipelines, each in a process of its own."""
import json
from collections import Counter

import pytest

from pipelines import run_script

GRAPH_AB = "CREATE (x:A:B {u: 0}), (:A {u: 1}), (z:A:B {u: 2}), (x)-[:R]->(x), (z)-[:R]->(x)"
LOOP = "CREATE (x:A {u: 0})-[:R]->(x)"
TWIN = "CREATE (a:N {u: 1}), (b:B {u: 2}), (:B {u: 3}), (a)-[:S]->(b), (a)-[:S]->(b)"
DELETED = "CREATE (c:B {u: 0})-[:S {e: 7}]->(b {u: 1})"

# (graph, statement, rows as a multiset; a statement that writes runs on a
# fresh database, and a second statement after it reads what it left)
CASES = [
    # a node made by an expression, in a later pattern's label test and join
    (GRAPH_AB, "MATCH (c:B) WITH coalesce(null, c) AS b MATCH (b:A) RETURN b.u", [[0], [2]]),
    (GRAPH_AB, "MATCH (c) WITH [c][0] AS b MATCH (b:B) RETURN b.u", [[0], [2]]),
    (GRAPH_AB, "MATCH (c:B) WITH head([c]) AS b MATCH (b:A)-->(x) RETURN b.u, x.u",
     [[0, 0], [2, 0]]),
    (GRAPH_AB, "MATCH (c) WITH collect(c) AS l UNWIND l AS b MATCH (b) MATCH (x)-->(b:B) "
               "RETURN b.u, x.u", [[0, 0], [0, 2]]),
    (GRAPH_AB, "MATCH (c:B) WITH CASE WHEN c.u > 0 THEN c END AS b MATCH (b)-->(y) "
               "RETURN b.u, y.u", [[2, 0]]),
    (GRAPH_AB, "MATCH (c:B) WITH last([c]) AS b MATCH (b {u: 2}) RETURN b.u", [[2]]),
    (GRAPH_AB, "MATCH (c:B), (d:A) WHERE head([c]) = d RETURN c.u", [[0], [2]]),
    # ... returned as the pattern's node is (its properties), grouped and
    # de-duplicated as that node
    (GRAPH_AB, "MATCH (c:B) WITH head([c]) AS b RETURN b", [[{"u": 0}], [{"u": 2}]]),
    (LOOP, "MATCH (x:A) RETURN head([x]) AS b UNION MATCH (b:A) RETURN b", [[{"u": 0}]]),
    (LOOP, "MATCH (x:A) UNWIND [x, head([x])] AS b RETURN b.u, count(*)", [[0, 2]]),
    (LOOP, "MATCH (x:A) UNWIND [x] AS b WITH b MATCH (b)-[r]->(y) WITH b, y "
           "UNWIND [b, y] AS n RETURN n, count(*)", [[{"u": 0}, 2]]),
    (LOOP, "MATCH (x:A) WITH DISTINCT coalesce(x, 1) AS b, x RETURN count(*)", [[1]]),
    # a relationship made by an expression
    (LOOP, "MATCH (x:A)-[r]->() WITH head([r]) AS s MATCH ()-[s]->() RETURN count(*)", [[1]]),
    (LOOP, "MATCH ()-[r]->() WITH coalesce(r) AS s RETURN type(s), s", [["R", {}]]),
    # WITH DISTINCT * keys on the names in scope only
    (TWIN, "MATCH (a:N), (:B) WITH DISTINCT * RETURN a.u", [[1]]),
    (TWIN, "MATCH (a:N)-[:S]->(b) WITH DISTINCT * RETURN count(*)", [[1]]),
    (TWIN, "MATCH p = (a:N)-[:S]->(b) WITH DISTINCT * RETURN count(*)", [[2]]),
    (TWIN, "MATCH (a:N)-[s:S]->(b) WITH DISTINCT * RETURN count(*)", [[2]]),
    (TWIN, "MATCH (a:N), (:B) WITH DISTINCT * CREATE (:Made) "
           "WITH 1 AS one MATCH (m:Made) RETURN count(m)", [[1]]),
    # a node the statement deleted is matched by no later pattern
    (DELETED, "MATCH (b {u: 1}) DETACH DELETE b WITH b MATCH (b) RETURN b.u", []),
    (DELETED, "MATCH (c:B)-[r:S]->(b) DETACH DELETE b WITH * MATCH (b) RETURN c.u, r.e", []),
    (DELETED, "MATCH (c:B)-[r:S]->(b) DETACH DELETE b WITH c, b MATCH (c), (b) RETURN c.u", []),
    (DELETED, "MATCH (c:B)-[r:S]->(b) DETACH DELETE b WITH c, b "
              "OPTIONAL MATCH (b) RETURN c.u, b IS NULL", [[0, False]]),
    (DELETED, "MATCH (c:B)-[r:S]->(b) DELETE r WITH * MATCH (b) RETURN b.u", [[1]]),
]

CHILD = r"""
import json, sys
import quilfen
from pipelines import answers
cases = json.load(open(sys.argv[1]))
out = []
for k, (graph, statement) in enumerate(cases):
    db = quilfen.Quilfen(f"{sys.argv[2]}/{k}")
    db.query(graph)
    out.append(answers(db, [statement])[0])
    del db
print(json.dumps(out))
"""


@pytest.mark.parametrize("row_only", [False, True], ids=["engine-choice", "row-pipeline"])
def test_entities_keep_their_identity(tmp_path, row_only):
    job = tmp_path / "cases.json"
    job.write_text(json.dumps([[g, q] for g, q, _ in CASES]))
    (tmp_path / "dbs").mkdir()
    got = json.loads(run_script(CHILD, [str(job), str(tmp_path / "dbs")], row_only, timeout=600))
    wrong = []
    for (_, q, want), have in zip(CASES, got, strict=True):
        as_set = Counter(json.dumps(r, sort_keys=True) for r in have) if isinstance(have, list) else have
        if as_set != Counter(json.dumps(r, sort_keys=True) for r in want):
            wrong.append(f"{q}\n  got  {have}\n  want {want}")
    assert not wrong, "\n".join(wrong)
