"""A Cypher form the grammar does not take is named in its parse error.

The table holds each form (as a user writes it, in its variants) with the
name its error gives, and the form that does the same runs.
"""
import json

import pytest

import quilfen

# (text, the form the error names)
UNSUPPORTED = [
    ("MATCH (a) WHERE NOT (a)-->() RETURN a", "a pattern as a condition"),
    ("MATCH (a) WHERE (a)-->() RETURN a", "a pattern as a condition"),
    ("MATCH (a) WHERE (a:A)-[:R]->(:B) RETURN a", "a pattern as a condition"),
    ("MATCH (a) WHERE a.x = 1 AND NOT (a)<-[r:R*1..2]-() RETURN a", "a pattern as a condition"),
    ("MATCH (a) WHERE (a)<--() RETURN a", "a pattern as a condition"),
    ("MATCH (a) WHERE (a)-[r]->() RETURN a", "a pattern as a condition"),
    ("MATCH (a) WHERE exists((a)-->()) RETURN a", "a pattern as a condition"),
    ("MATCH (a) RETURN exists((a)<-[:R]-()) AS e", "a pattern as a condition"),
    # Undirected and empty-bracket spellings, whose failure lies in the node
    # after the relationship.
    ("MATCH (a) WHERE NOT (a)--() RETURN a", "a pattern as a condition"),
    ("MATCH (a) WHERE exists((a)--()) RETURN a", "a pattern as a condition"),
    ("MATCH (a) WHERE (a)-[]-() RETURN a", "a pattern as a condition"),
    ("MATCH (a) WHERE (a)<--() RETURN a", "a pattern as a condition"),
    ("MATCH (a) WHERE a.x > 1 AND (a:A)--(:B) RETURN a", "a pattern as a condition"),
    ("MATCH (a) WITH a WHERE NOT (a:A)-[]->() RETURN a", "a pattern as a condition"),
    ("MATCH (a) RETURN (a)--() AS p", "a pattern as a condition"),
    ("MATCH (a) RETURN count { (a)--() } AS c", "COUNT { ... }"),
    ("MATCH (a) WHERE COUNT { MATCH (a)-->() } > 1 RETURN a", "COUNT { ... }"),
    ("CREATE CONSTRAINT FOR (n:L) REQUIRE n.p IS UNIQUE", "CONSTRAINT ... FOR ... REQUIRE"),
    ("create constraint c for (n:L) require n.p is unique", "CONSTRAINT ... FOR ... REQUIRE"),
    ("CREATE CONSTRAINT IF NOT EXISTS FOR ()-[r:R]-() REQUIRE r.p IS NOT NULL",
     "CONSTRAINT ... FOR ... REQUIRE"),
    ("DROP CONSTRAINT FOR (n:L) REQUIRE n.p IS UNIQUE", "CONSTRAINT ... FOR ... REQUIRE"),
    ("CREATE CONSTRAINT ON (n:L) REQUIRE n.p IS UNIQUE", "CONSTRAINT ... FOR ... REQUIRE"),
    ("CREATE (n $props)", "a parameter as a pattern's properties"),
    ("CREATE (n:A:B $props) RETURN n", "a parameter as a pattern's properties"),
    ("MERGE (n:A $props)", "a parameter as a pattern's properties"),
    ("MATCH (a) CREATE (a)-[:R $props]->(:B)", "a parameter as a pattern's properties"),
    ("MATCH (a) WHERE EXISTS { MATCH (a)-->() } RETURN a", "EXISTS { ... }"),
    ("MATCH (a) WHERE exists { (a)-->() } RETURN a", "EXISTS { ... }"),
    ("CALL { MATCH (a) RETURN a } RETURN a", "CALL { ... }"),
    ("UNWIND [1, 2] AS x CALL { WITH x RETURN x * 2 AS y } RETURN y", "CALL { ... }"),
    ("MATCH (a:A) SET a = {x: 5}", "SET n = map and SET n += map"),
    ("MATCH (a:A) SET a += {x: 5}", "SET n = map and SET n += map"),
    ("MATCH (a:A) SET a.y = 1, a += {x: 5}", "SET n = map and SET n += map"),
    ("MERGE (a:A) ON CREATE SET a = {x: 5}", "SET n = map and SET n += map"),
    ("MATCH (a) RETURN a {.x}", "map projections"),
    ("MATCH (a) RETURN a {.*}", "map projections"),
    ("MATCH (a) WITH a {.x, k: 1} AS m RETURN m", "map projections"),
    ("MATCH (a) RETURN [x IN collect(a) | x {.x}]", "map projections"),
    ("MATCH p = shortestPath((a:A)-[*]->(b:B)) RETURN p", "shortestPath() and allShortestPaths()"),
    ("MATCH p = allShortestPaths((a)-[*]-(b)) RETURN p", "shortestPath() and allShortestPaths()"),
    ("MATCH (a), (b) RETURN shortestPath((a)-[*]-(b))", "shortestPath() and allShortestPaths()"),
    ("SHOW INDEXES", "SHOW ..."),
    ("show constraints", "SHOW ..."),
    ("LOAD CSV FROM 'file:///x.csv' AS row RETURN row", "LOAD CSV"),
    ("WITH 1 AS x LOAD CSV WITH HEADERS FROM 'x.csv' AS row RETURN row", "LOAD CSV"),
    ("BEGIN", "multi-statement transactions"),
    ("MATCH (a) RETURN a; COMMIT", "multi-statement transactions"),
    ("ROLLBACK", "multi-statement transactions"),
    ("CREATE p = (:M {u: 7})-[:X]->(:M {u: 9}) RETURN p", "a path variable on CREATE or MERGE"),
    ("CREATE p = (a:M)-[:X]->(b:M) RETURN length(p)", "a path variable on CREATE or MERGE"),
    ("CREATE (a:M), p = (a)-[:X]->(:M)", "a path variable on CREATE or MERGE"),
    ("MERGE p = (a:M {u: 7})-[:X]->(b:M {u: 9}) RETURN length(p)",
     "a path variable on CREATE or MERGE"),
    ("MATCH (a) MERGE p = (a)-[:X]->(:M) ON CREATE SET a.k = 1", "a path variable on CREATE or MERGE"),
    ("FOREACH (i IN [1, 2] | CREATE p = (:M {u: i}))", "a path variable on CREATE or MERGE"),
]

# Errors of other kinds keep the grammar's plain message.
PLAIN = [
    "MATCH (a)-->(b) RETURN a b",
    "MATCH (a)-[:R*x]->(b) RETURN a",
    "MATCH (a) WHERE a.x > 0 MATCH (a)-->(b) RETURN a b",
    "CREATE INDEX FOR (n:Person:Employee) ON (n.name)",
    "FOREACH (x IN [1] CREATE (:N))",
    "MATCH {x: 1} RETURN 1",
    "CREATE INDEX FOR (n:Person {k: 1}) ON (n.name)",
    "RETURN 1 +",
    # Arithmetic on parenthesised values, broken inside the second operand.
    "RETURN (1) - -(2 +)",
    "MATCH (a) WHERE (a.x) - [] - (1 +) > 0 RETURN a",
    # A constraint cut short, and a parameter in a list.
    "CREATE CONSTRAINT ON (n:L) ASSERT n.p IS",
    "CREATE CONSTRAINT",
    "RETURN [x $p]",
]

# Valid texts that look like the forms above still parse and run.
ALIKE = [
    ("MATCH (a:A) WHERE (a.x) > 0 RETURN a.x", [[1]]),
    ("MATCH (a:A) WHERE (a) = (a) AND NOT (a.x) = 2 RETURN a.x", [[1]]),
    ("MATCH (a:A) RETURN (a.x) - -(1) AS v", [[2]]),
    ("MATCH (a) RETURN count(a), count(*), count(DISTINCT a.x)", [[2, 2, 1]]),
    ("MATCH (a:A) RETURN exists(a.x), exists((a.x))", [[True, True]]),
    ("MATCH (a:A) RETURN [(a)--(x) | x.y] AS ys", [[[2]]]),
]


def error_of(db, text):
    with pytest.raises(RuntimeError) as e:
        db.query(text)
    return str(e.value)


def test_each_form_is_named(db):
    for text, form in UNSUPPORTED:
        err = error_of(db, text)
        assert err.startswith(f"parse error: SyntaxError(NotSupported): {form} "), (text, err)
        assert "not supported" in err and "something else" not in err, (text, err)


def test_refused_writes_store_nothing(db):
    db.query("CREATE (:A)")
    for text, _ in UNSUPPORTED:
        if text.startswith(("CREATE p", "MERGE p", "MATCH (a) MERGE")):
            error_of(db, text)
    assert records(db, "MATCH (n) RETURN count(n)") == [[1]]
    assert records(db, "MATCH ()-[r]->() RETURN count(r)") == [[0]]


def test_other_syntax_errors_keep_their_message(db):
    for text in PLAIN:
        err = error_of(db, text)
        assert "NotSupported" not in err, (text, err)


def records(db, text, params=None):
    return [r["values"] for r in json.loads(db.query(text, json.dumps(params or {})))["records"]]


def test_texts_that_look_alike_run(db):
    db.query("CREATE (:A {x: 1})-[:R]->(:B {y: 2})")
    for text, expected in ALIKE:
        assert records(db, text) == expected, text


def test_the_forms_that_do_the_same_run(db):
    db.query("CREATE (:A {x: 1})-[:R]->(:B {y: 2})")
    # In place of WHERE NOT (a)-->() and EXISTS { }: a pattern comprehension.
    assert records(db, "MATCH (a) WHERE size([(a)-->(b) | b]) = 0 RETURN a.y") == [[2]]
    assert records(db, "MATCH (a) WHERE size([(a)-->(b) | b]) > 0 RETURN a.x") == [[1]]
    # In place of COUNT { } and the undirected WHERE NOT (a)--(): the same, both ways.
    assert records(db, "MATCH (a) RETURN a.x, size([(a)--(x) | x]) AS c") == [[1, 1], [None, 1]]
    assert records(db, "MATCH (a) WHERE size([(a)--(x) | x]) = 0 RETURN a") == []
    # In place of CREATE (n $props): a map of the parameter's keys.
    created = records(db, "CREATE (n:C {name: $props.name}) RETURN n.name", {"props": {"name": "c"}})
    assert created == [["c"]]
    # In place of CONSTRAINT ... FOR ... REQUIRE: ON ... ASSERT.
    db.query("CREATE CONSTRAINT ON (n:C) ASSERT n.name IS UNIQUE")
    with pytest.raises(RuntimeError):
        db.query("CREATE (:C {name: 'c'})")
    # exists() of a property is taken.
    assert records(db, "MATCH (a) WHERE exists(a.x) RETURN a.x") == [[1]]
    # In place of SET n += map: one item per property.
    assert records(db, "MATCH (a:A) SET a.x = 5, a.z = 6 RETURN a.x, a.z") == [[5, 6]]
    # In place of a map projection: a map.
    assert records(db, "MATCH (a:A) RETURN {x: a.x} AS m") == [[{"x": 5}]]
    # In place of shortestPath(): the procedure, between node ids.
    assert records(db, "CALL quilfen.shortestPath(0, 1) YIELD nodeId RETURN nodeId") == [[0], [1]]
    # CALL { } with WITH: rows passed on.
    assert records(db, "UNWIND [1, 2] AS x WITH x * 2 AS y RETURN y") == [[2], [4]]
    # In place of CREATE p = ... and MERGE p = ...: the path matched after them.
    for verb in ("CREATE", "MERGE"):
        made = records(db, f"{verb} (a:M {{u: 7}})-[r:X]->(b:M {{u: 9}}) WITH a, r, b "
                           "MATCH p = (a)-[r]->(b) RETURN length(p), [n IN nodes(p) | n.u]")
        assert made == [[1, [7, 9]]], verb
