import json

import pytest

EMPTY = '{"columns":[],"records":[],"statement_count":1}'
INDEX = "CREATE INDEX FOR ()-[r:KNOWS]-() ON (r.since)"


@pytest.mark.parametrize("params", [None, "{}", "  {}\n", '{"a": 1, "a": [2]}'])
def test_params_accepted(db, params):
    assert db.query(INDEX, params) == EMPTY
    assert db.query(cypher=INDEX, params=params) == EMPTY


@pytest.mark.parametrize("params, detail", [
    ("[1]", "the text holds an array, not an object"),
    ("3", "the text holds a number, not an object"),
    ("null", "the text holds null, not an object"),
    ('{"a": 1} x', "trailing characters at line 1 column 10"),
    ('{"a": 1', "EOF while parsing an object at line 1 column 7"),
])
def test_params_must_be_a_json_object(db, params, detail):
    with pytest.raises(ValueError) as e:
        db.query("CREATE CONSTRAINT ON (n:P) ASSERT n.x IS UNIQUE", params)
    assert str(e.value) == "parameters must be a JSON object: " + detail


def test_deep_parameters_are_refused_at_the_reader(db):
    deep = '{"p": ' + "[" * 100000 + "]" * 100000 + "}"
    with pytest.raises(ValueError, match="^parameters must be a JSON object: recursion limit"):
        db.query(INDEX, deep)


DEPTH = 1_000_000
DEEP_LIST = f"reduce(l = [], i IN range(1, {DEPTH}) | [l])"


@pytest.mark.parametrize("query, opening", [
    (f"RETURN {DEEP_LIST} AS x", "[" * (DEPTH + 1)),
    (f"RETURN reduce(m = {{}}, i IN range(1, {DEPTH}) | {{a: m}}) AS x", '{"a":' * DEPTH),
    (f"WITH {DEEP_LIST} AS x RETURN DISTINCT x", "[" * (DEPTH + 1)),
    (f"UNWIND [1, 2] AS k WITH {DEEP_LIST} AS x, k RETURN x, count(*) AS c", "[" * (DEPTH + 1)),
    (f"WITH {DEEP_LIST} AS x RETURN collect(DISTINCT x) AS c", "[" * (DEPTH + 2)),
], ids=["list", "map", "distinct", "group key", "collect distinct"])
def test_values_built_a_million_levels_deep_are_written(db, query, opening):
    out = db.query(query)
    records = out[out.index('"values":[') + len('"values":['):]
    assert records.startswith(opening) and not records.startswith(opening + "[")


def test_argument_types(db):
    with pytest.raises(TypeError):
        db.query(1)
    with pytest.raises(TypeError):
        db.query(INDEX, {"a": 1})
    with pytest.raises(TypeError):
        db.explain(None)


def test_syntax_errors_are_the_same_every_time(db):
    texts = []
    for _ in range(3):
        with pytest.raises(RuntimeError) as e:
            db.query("RETURN 1 +")
        texts.append(str(e.value))
    assert texts == ["parse error: found end of input at 10..10 expected any"] * 3
    with pytest.raises(RuntimeError) as e:
        db.explain("RETURN 1 +")
    assert str(e.value) == texts[0]


# A misspelt keyword keeps the grammar's text and names the keyword that
# fits where it stands; a word near no keyword expected there names none.
@pytest.mark.parametrize("query, found, keyword", [
    ("MATCH (n) RETRUN n", 'Ident("RETRUN")\' at 10..16', "RETURN"),
    ("MACTH (n) RETURN n", 'Ident("MACTH")\' at 0..5', "MATCH"),
    ("MATCH (n) RETURN n ORDER BY n DESCC", 'Ident("DESCC")\' at 30..35', "DESC"),
    ("MATCH (n) RETURN n LIMT 3", 'Ident("LIMT")\' at 19..23', "LIMIT"),
    ("match (n) whree n.x = 1 return n", 'Ident("whree")\' at 10..15', "WHERE"),
    ("MATCH (n) RETURN n ORDER BY n SKIPPY 1", 'Ident("SKIPPY")\' at 30..36', None),
    ("MATCH (n) RETURN n BANANA", 'Ident("BANANA")\' at 19..25', None),
])
def test_misspelt_keywords_are_named(db, query, found, keyword):
    with pytest.raises(RuntimeError) as e:
        db.query(query)
    text = str(e.value)
    assert text.startswith("parse error: found '" + found + " expected "), text
    if keyword is None:
        assert "did you mean" not in text
    else:
        assert text.endswith(f"; did you mean {keyword}?"), text


@pytest.mark.parametrize("query", [
    " ", "\n\t  \r\n", "// only a comment", "/* a block */", " /* a */ // b\n  ",
])
def test_texts_of_only_blanks_and_comments_are_empty(db, query):
    assert db.query(query) == db.query("")
    assert db.explain(query) == db.explain("")


def test_explain_of_statements_that_are_not_planned(db):
    assert db.explain("CREATE INDEX FOR (n:Person) ON (n.name)") == "CreateIndex Person:name\n"
    assert db.explain("CREATE (a); CREATE (b)") == "Pipeline\n"
    assert db.explain("COPY Person FROM 'people.csv'") == "Copy Person FROM 'people.csv'\n"
    assert db.explain("EXPORT DATABASE '/tmp/x'") == "ExportDatabase '/tmp/x'\n"
    assert db.explain("IMPORT DATABASE '/tmp/x'") == "ImportDatabase '/tmp/x'\n"
    # Nothing runs: the constraint is not declared.
    constraint = "CREATE CONSTRAINT ON (n:P) ASSERT n.x IS UNIQUE"
    assert db.explain(constraint) == "CreateConstraint P:x\n"
    db.add_node("P", '{"x": 1}')
    db.add_node("P", '{"x": 1}')


def test_threads_share_one_handle(db):
    import threading

    errors = []

    def work(t):
        for i in range(20):
            db.query(f"CREATE (:T{t} {{i: {i}}})-[:R]->(:T{t})")
            try:
                db.query("CREATE (")
            except RuntimeError as e:
                errors.append(str(e))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert len(errors) == 80 and len(set(errors)) == 1
    labels = [db.node_labels(i) for i in range(160)]
    assert sorted(lab for [lab] in labels) == sorted(f"T{t}" for t in range(4) for _ in range(40))
    assert db.get_node(160) is None


def test_function_names_plan_alike_in_any_case(db):
    db.query("CREATE (:A)-[:R]->(:B), (:A)-[:R]->(:B), (:A)")
    for lower in ["MATCH (a:A)-[:R]->(b) RETURN id(b), count(*)",
                  "MATCH (a:A)-[:R]->(b) WHERE id(b) > 0 RETURN a"]:
        upper = lower.replace("id(b)", "ID(b)")
        assert db.explain(upper).replace("ID(b)", "id(b)") == db.explain(lower)
        assert json.loads(db.query(upper))["records"] == json.loads(db.query(lower))["records"]
