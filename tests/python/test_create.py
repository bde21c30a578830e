import json
import subprocess
import sys

import pytest

EMPTY = '{"columns":[],"records":[],"statement_count":1}'


def edge(db, eid):
    text = db.get_edge(eid)
    return None if text is None else json.loads(text)


def test_creation_order_and_direction(db):
    db.query("CREATE (a:A)-[:R {i: 0}]->(b:B)-[:S]->(c:C), (d:D)<-[:T]-(e:E)")
    assert [db.node_labels(i) for i in range(6)] == [["A"], ["B"], ["C"], ["D"], ["E"], []]
    assert edge(db, 0) == {"src": 0, "dst": 1, "type": "R", "props": {"i": 0}}
    assert edge(db, 1) == {"src": 1, "dst": 2, "type": "S", "props": {}}
    assert edge(db, 2) == {"src": 4, "dst": 3, "type": "T", "props": {}}


def test_bound_nodes_are_reused(db):
    db.query("CREATE (a:X {v: 1})-[:T]->(a), (b:Y)-[:U]->(a)")
    assert db.get_node(2) is None
    assert edge(db, 0)["src"] == edge(db, 0)["dst"] == 0
    assert (edge(db, 1)["src"], edge(db, 1)["dst"]) == (1, 0)
    # A later statement of the same text sees the nodes an earlier CREATE made.
    assert db.query("CREATE (p:P); CREATE (p)-[:R]->(q:Q)") == EMPTY.replace(":1}", ":2}")
    assert (edge(db, 2)["src"], edge(db, 2)["dst"]) == (2, 3)
    assert db.get_node(4) is None


def test_null_properties_are_not_stored(db):
    db.query("CREATE (n {x: null, y: 1, z: $p, w: $q})", '{"p": null, "q": {"b": [1.5, "s"]}}')
    assert db.get_node(0) == '{"w":{"b":[1.5,"s"]},"y":1}'
    # A parameter named twice takes its later value.
    db.query("CREATE (n {v: $a})", '{"a": 1, "a": 2}')
    assert db.get_node(1) == '{"v":2}'


@pytest.mark.parametrize("text", [
    "CREATE (a:P {x: 1})-[:T]->(b {y: 1 / 0})",
    "CREATE (a:P)-[:T]->(b), (c {y: $missing})",
    "CREATE (:U {k: 1}), (:U {k: 1})",
])
def test_a_failed_statement_leaves_nothing(db, text):
    db.query("CREATE CONSTRAINT ON (n:U) ASSERT n.k IS UNIQUE")
    with pytest.raises(RuntimeError):
        db.query(text)
    assert db.get_node(0) is None
    assert db.get_edge(0) is None
    # The id counters did not move either.
    db.query("CREATE (z:Z)")
    assert db.node_labels(0) == ["Z"]


def test_constraint_refuses_a_violating_create(db):
    db.query("CREATE CONSTRAINT ON (n:User) ASSERT n.email IS UNIQUE; CREATE (:User {email: 'a'})")
    with pytest.raises(RuntimeError, match=r"^execution error: unique constraint violation: .*\"a\"$"):
        db.query("CREATE (:User {email: 'b'})-[:F]->(:User {email: 'a'})")
    assert db.get_node(1) is None and db.get_node(2) is None and db.get_edge(0) is None
    # Dropping the constraint lets the same text through.
    db.query("DROP CONSTRAINT ON (n:User) ASSERT n.email IS UNIQUE")
    assert db.query("CREATE (:User {email: 'b'})-[:F]->(:User {email: 'a'})") == EMPTY


def chain(op, operand, n):
    return op.join([operand] * n)


def test_deep_expressions_run_like_shallow_ones(db):
    # 1500 chained operators cost 31500: the statement runs on the deep-stack thread.
    db.query(f"CREATE (n {{x: {chain(' + ', '1', 1500)}, y: {chain('+', '1', 3)}}})")
    assert db.get_node(0) == '{"x":1500,"y":3}'
    with pytest.raises(RuntimeError) as deep_error:
        db.query(f"CREATE (n {{x: {chain(' + ', '1', 1500)} / 0}})")
    with pytest.raises(RuntimeError) as shallow_error:
        db.query("CREATE (n {x: 1 + 1 / 0})")
    assert str(deep_error.value) == str(shallow_error.value) == (
        "math error: ArithmeticError: division by zero in 1 / 0")
    assert db.get_node(1) is None
    # 1000 nested lists cost 70140 and are stored whole.
    nested = "[" * 1000 + "]" * 1000
    db.query(f"CREATE (n {{x: {nested}}})")
    assert db.get_node(1) == '{"x":' + nested + "}"


# A statement behaves the same whatever ran before it in the process: each
# case runs as the very first query of a fresh interpreter.
FRESH_CHILD = """
import sys, quilfen
db = quilfen.Quilfen(sys.argv[1])
try:
    db.query(sys.argv[2])
    print(db.query("MATCH (b:B) RETURN b.v AS v ORDER BY v"))
except RuntimeError as e:
    print("error:", e)
"""


@pytest.mark.parametrize("text", [
    "CREATE (a:A), (b:B {v: size([(a)-->(x) | x])})",
    "FOREACH (i IN [1, 2] | CREATE (a:A)-[:R]->(:C), (b:B {v: size([(a)-->(x) | x])}))",
    "MERGE (a:A)-[:R]->(c:C) ON CREATE SET c.w = 1 MERGE (b:B {v: size([(a)-->(x) | x])})",
])
def test_pattern_comprehension_in_the_first_statement_of_a_process(tmp_path, text):
    done = subprocess.run([sys.executable, "-c", FRESH_CHILD, str(tmp_path / "db"), text],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    values = [r["values"][0] for r in json.loads(done.stdout)["records"]]
    expected = 0 if text.startswith("CREATE (a:A), (b") else 1
    assert values and all(v == expected for v in values), done.stdout
