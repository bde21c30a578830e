"""A SET clause of many items gives what its items give one at a time.

Items of one entity whose values are literals or parameters are written
together; items that read a value, set a label, repeat a key or name another
entity are written in between. The oracle is the same item list run as one
statement per item, which can only apply the items in order. Lists mix keys
the entity has and has not, null values (removal), repeated keys, reads of
earlier items, label items and a second entity, on nodes and on
relationships.
"""
import json
import random

import pytest

import quilfen

KEYS = ["a", "b", "c", "d", "e", "f"]
VALUES = ["1", "-7", "2.5", "'x'", "true", "null", "[1, 2]", "$p", "$q"]
PARAMS = {"p": "param", "q": None}


def item(rng, var, other):
    roll = rng.random()
    key = rng.choice(KEYS)
    if roll < 0.1:
        return f"{var}.{key} = coalesce({var}.{rng.choice(KEYS)}, 0)"  # reads an earlier item
    if roll < 0.15 and var == "n":
        return f"n:{rng.choice(['L', 'M'])}"
    if roll < 0.2:
        return f"{other}.{key} = {rng.choice(VALUES)}"
    return f"{var}.{key} = {rng.choice(VALUES)}"


def state(db, match, kind):
    what = "labels(n)" if kind == "node" else "type(n)"
    text = f"MATCH {match} RETURN properties(n), {what}, properties(m)"
    return json.loads(db.query(text))["records"][0]["values"]


@pytest.mark.parametrize("kind", ["node", "relationship"])
def test_many_set_items_match_one_item_at_a_time(tmp_path, kind):
    rng = random.Random(f"set-items-{kind}")
    together = quilfen.Quilfen(str(tmp_path / "together"))
    alone = quilfen.Quilfen(str(tmp_path / "alone"))
    if kind == "node":
        setup = "CREATE (:N {a: 1, c: 'old', f: [0]}), (:O {b: 2})"
        match = "(n:N), (m:O)"
    else:
        setup = "CREATE (:N)-[:R {a: 1, c: 'old', f: [0]}]->(:N)-[:S {b: 2}]->(:O)"
        match = "()-[n:R]->()-[m:S]->()"
    for trial in range(40):
        for db in (together, alone):
            db.query("MATCH (x) DETACH DELETE x")
            db.query(setup)
        items = [item(rng, "n", "m") for _ in range(rng.randrange(2, 14))]
        if kind == "relationship":
            items = [i for i in items if not i.startswith("n:")] or ["n.a = 3"]
        together.query(f"MATCH {match} SET " + ", ".join(items), json.dumps(PARAMS))
        for one in items:
            alone.query(f"MATCH {match} SET {one}", json.dumps(PARAMS))
        assert state(together, match, kind) == state(alone, match, kind), (trial, items)


def test_set_items_on_a_missing_entity_are_skipped_but_their_values_are_checked(tmp_path):
    db = quilfen.Quilfen(str(tmp_path / "db"))
    got = json.loads(db.query("OPTIONAL MATCH (x:Nope) SET x.a = 1, x.b = 2 RETURN x"))
    assert got["records"] == [{"values": [None]}]
    with pytest.raises(RuntimeError):
        db.query("OPTIONAL MATCH (x:Nope) SET x.a = 1, x.b = 1 / 0")


def test_set_clause_chains_over_many_rows_match_clause_after_clause(tmp_path):
    # Rows that repeat nodes (a cross product of the label with itself), so
    # that applying a chain row by row could differ from clause by clause.
    rng = random.Random("set-clauses")
    chained = quilfen.Quilfen(str(tmp_path / "chained"))
    stepwise = quilfen.Quilfen(str(tmp_path / "stepwise"))
    match = "MATCH (n:N), (m:N) WHERE n.i <= m.i"
    read = "MATCH (n:N) RETURN n.i, properties(n) ORDER BY n.i"
    for trial in range(40):
        for db in (chained, stepwise):
            db.query("MATCH (x) DETACH DELETE x")
            db.query("UNWIND range(1, 3) AS i CREATE (:N {i: i, a: 0})")
        clauses = []
        for _ in range(rng.randrange(2, 9)):
            items = [f"{rng.choice('nm')}.{rng.choice(KEYS)} = {rng.choice(VALUES)}"
                     if rng.random() < 0.85 else f"n.{rng.choice(KEYS)} = m.{rng.choice(KEYS)}"
                     for _ in range(rng.randrange(1, 3))]
            clauses.append("SET " + ", ".join(items))
        chained.query(match + " " + " ".join(clauses), json.dumps(PARAMS))
        for clause in clauses:
            stepwise.query(match + " " + clause, json.dumps(PARAMS))
        assert (json.loads(chained.query(read))["records"] ==
                json.loads(stepwise.query(read))["records"]), (trial, clauses)
