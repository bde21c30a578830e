"""COPY FROM: the CSV and JSON Lines readers, node and relationship rows,
options, the result record, and the errors of bad input (each naming the
file and the line, with nothing stored)."""
import csv
import json
import os
import random
import re

import pytest

import quilfen


def q(db, text, params=None):
    out = db.query(text, json.dumps(params)) if params is not None else db.query(text)
    return json.loads(out)


def rows(db, text):
    return [r["values"] for r in q(db, text)["records"]]


def count_all(db):
    return rows(db, "MATCH (n) RETURN count(n)")[0][0] + rows(db, "MATCH ()-[r]->() RETURN count(r)")[0][0]


def write(path, text, mode="w"):
    if isinstance(text, bytes):
        path.write_bytes(text)
    else:
        path.write_text(text, encoding="utf-8", newline="")
    return str(path)


def copy(db, target, path, options=""):
    return q(db, f"COPY {target} FROM '{path}'" + (f" WITH {options}" if options else ""))


def error_of(db, text, params=None):
    with pytest.raises(RuntimeError) as e:
        q(db, text, params)
    return str(e.value)


# ---- CSV cells -----------------------------------------------------------

CELLS = [
    ('"007"', "007"),
    ("007", 7),
    ("1e3", 1000.0),
    # Only finite numbers in plain decimal form are numbers: a person named
    # Nan keeps the name, and no cell becomes a missing property.
    ("inf", "inf"),
    ("INF", "INF"),
    ("-inf", "-inf"),
    ("NaN", "NaN"),
    ("Nan", "Nan"),
    ("Infinity", "Infinity"),
    ("-Infinity", "-Infinity"),
    ("1e400", "1e400"),
    ("1e-400", 0.0),
    ("9223372036854775808", 9223372036854775808.0),
    ("-5", -5),
    ("+5", 5),
    (".5", 0.5),
    ("5.", 5.0),
    ("TRUE", True),
    ("False", False),
    ("yes", "yes"),
    ('"[""a"",""b""]"', ["a", "b"]),
    ("{x}", "{x}"),
    ('""', ""),
    ("", None),
    ("  x  ", "x"),
    ('"a,b"', "a,b"),
    ('""""""', '""'),
    ('"  padded "', "  padded "),
    ('ab"c,d"e', "abc,de"),
]


def test_csv_cell_typing(db, tmp_path):
    lines = ["i,v"] + [f"{i},{cell}" for i, (cell, _) in enumerate(CELLS)]
    path = write(tmp_path / "cells.csv", "\n".join(lines) + "\n")
    assert copy(db, "C", path)["records"][0]["values"] == ["C", "nodes", len(CELLS)]
    got = dict(rows(db, "MATCH (n:C) RETURN n.i, n.v"))
    for i, (cell, want) in enumerate(CELLS):
        assert got[i] == want and type(got[i]) is type(want), (cell, got[i], want)


def test_csv_json_container_cells(db, tmp_path):
    # An unquoted list parses; a '"' inside an unquoted object quotes the
    # field, which then loses its quote characters and stays text.
    path = write(tmp_path / "j.csv", 'a;b\n[1, [2]];"{""y"": null}"\n[1,2;"[oops"\n{"x": 1};{}\n')
    copy(db, "J", path, "{delimiter: ';'}")
    assert sorted(rows(db, "MATCH (n:J) RETURN n.a, n.b"), key=str) == sorted(
        [[[1, [2]], {"y": None}], ["[1,2", "[oops"], ["{x: 1}", {}]], key=str)


def test_csv_records_may_span_lines(db, tmp_path):
    data = b'k,t\n1,"line one\nline two"\n2,"crlf\r\ninside"\r\n3,"a ""q"", b"\n'
    path = write(tmp_path / "multi.csv", data)
    assert copy(db, "M", path)["records"][0]["values"][2] == 3
    assert dict(rows(db, "MATCH (n:M) RETURN n.k, n.t")) == {
        1: "line one\nline two", 2: "crlf\r\ninside", 3: 'a "q", b'}


def test_csv_against_python_csv_writer(db, tmp_path):
    """Random strings written by Python's csv module (every field quoted)
    read back exactly."""
    rng = random.Random(7)
    alphabet = 'ab ,;"\n\r\t\u00e9\u4e2d{}[]:'
    texts = ["".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 12))) for _ in range(200)]
    path = tmp_path / "oracle.csv"
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f, quoting=csv.QUOTE_ALL, lineterminator="\r\n")
        w.writerow(["k", "t"])
        for i, t in enumerate(texts):
            w.writerow([i, t])
    copy(db, "O", str(path))
    got = dict(rows(db, "MATCH (n:O) RETURN n.k, n.t"))
    for i, t in enumerate(texts):
        want = t
        if len(t) >= 2 and ((t[0] == "{" and t[-1] == "}") or (t[0] == "[" and t[-1] == "]")):
            try:
                want = json.loads(t)
            except ValueError:
                pass
        assert got[str(i)] == want, (i, t)


def test_csv_header_variants(db, tmp_path):
    # Without a header: col0.. from the first non-blank line.
    path = write(tmp_path / "nohead.csv", "\n  \n1,x,true\n2,y,false\n")
    copy(db, "H", path, "{header: false}")
    assert sorted(rows(db, "MATCH (n:H) RETURN n.col0, n.col1, n.col2")) == [
        [1, "x", True], [2, "y", False]]
    # A repeated column name keeps the later column.
    path = write(tmp_path / "dup.csv", "a,a\n1,2\n")
    copy(db, "D", path)
    assert rows(db, "MATCH (n:D) RETURN n.a") == [[2]]
    # An empty file with the header flag off yields nothing.
    path = write(tmp_path / "empty.csv", "")
    assert copy(db, "E", path, "{header: false}")["records"][0]["values"] == ["E", "nodes", 0]


@pytest.mark.parametrize("options,keys", [
    ("", ["a", "b;c\u00a7x"]),
    ("{delimiter: ';'}", ["a,b", "c\u00a7x"]),
    ("{delim: ';'}", ["a,b", "c\u00a7x"]),
    ("{delimiter: '\u00a7'}", ["a,b;c", "x"]),      # any Unicode character
    ("{delimiter: null}", ["a", "b;c\u00a7x"]),     # null: no option
])
def test_csv_delimiter_options(db, tmp_path, options, keys):
    path = write(tmp_path / "d.csv", "a,b;c\u00a7x\n1,2;3\u00a74\n")
    copy(db, "X", path, options)
    props = rows(db, "MATCH (n:X) RETURN properties(n)")[0][0]
    assert sorted(props) == sorted(keys)


@pytest.mark.parametrize("options,value,name", [
    ("{delimiter: $d}", '"', "delimiter"),
    ("{delimiter: $d}", "\r", "delimiter"),
    ("{delimiter: $d}", "\n", "delimiter"),
    ("{delim: $d}", '"', "delim"),
])
def test_delimiters_that_quote_or_end_records_are_refused(db, tmp_path, options, value, name):
    # Such a delimiter would read the whole file as one header field and
    # load no rows at all.
    path = write(tmp_path / "q.csv", 'a"b\n1"2\n')
    assert error_of(db, f"COPY X FROM '{path}' WITH {options}", {"d": value}) == (
        f"execution error: InvalidArgumentValue: COPY option `{name}` cannot be a double quote, "
        "a carriage return or a line feed")
    assert count_all(db) == 0


# ---- Formats ---------------------------------------------------------------

def test_format_choice(db, tmp_path):
    line = '{"name": "ann"}\n'
    txt = write(tmp_path / "rows.txt", line)
    copy(db, "A", txt, "{format: 'JSONL'}")
    assert rows(db, "MATCH (n:A) RETURN n.name") == [["ann"]]
    # .ndjson and .jsonl extensions read JSON Lines.
    nd = write(tmp_path / "rows.ndjson", line * 2)
    copy(db, "D", nd)
    assert rows(db, "MATCH (n:D) RETURN n.name") == [["ann"], ["ann"]]


PEOPLE = '{"name": "Ann", "age": 1}\n{"name": "Bob", "age": 2}\n'


@pytest.mark.parametrize("name,text,loaded", [
    # Known extensions match in any letter case.
    ("PEOPLE.JSONL", PEOPLE, [["Ann", 1], ["Bob", 2]]),
    ("people.NdJson", PEOPLE, [["Ann", 1], ["Bob", 2]]),
    ("people.CSV", "name,age\nAnn,1\nBob,2\n", [["Ann", 1], ["Bob", 2]]),
    # Any other name is read as CSV ...
    ("people.txt", "name,age\nAnn,1\n", [["Ann", 1]]),
    ("people", "name,age\nAnn,1\n", [["Ann", 1]]),
    # ... and refused when its header line opens a JSON object or list.
    ("people.json", PEOPLE, None),
    ("people.txt", PEOPLE, None),
    ("people", PEOPLE, None),
    ("people.json", '[{"name": "Ann", "age": 1}]\n', None),
    ("people.dat", '  {"name": "Ann"}\n', None),
])
def test_format_by_file_name(db, tmp_path, name, text, loaded):
    path = write(tmp_path / name, text)
    if loaded is not None:
        copy(db, "P", path)
        assert rows(db, "MATCH (n:P) RETURN n.name, n.age ORDER BY n.name") == loaded
        return
    message = error_of(db, f"COPY P FROM '{path}'")
    assert f"the header line of '{path}' begins with '{{' or '['" in message
    assert "format" in message
    assert count_all(db) == 0
    # The format option reads the same file.
    if text == PEOPLE:
        copy(db, "P", path, "{format: 'jsonl'}")
        assert rows(db, "MATCH (n:P) RETURN n.name, n.age ORDER BY n.name") == [["Ann", 1], ["Bob", 2]]


@pytest.mark.parametrize("options,message", [
    ("{header: 'no'}", "InvalidArgumentValue: COPY option `header` must be true or false"),
    ("{header: 0}", "InvalidArgumentValue: COPY option `header` must be true or false"),
    ("{delimiter: ''}", "InvalidArgumentValue: COPY option `delimiter` must be one character"),
    ("{delimiter: 59}", "InvalidArgumentValue: COPY option `delimiter` must be one character"),
    ("{delimiter: ';;'}", "InvalidArgumentValue: COPY option `delimiter` must be one character"),
    ("{delim: '\u20ac;'}", "InvalidArgumentValue: COPY option `delim` must be one character"),
    ("{delimiter: ';', delim: ';'}",
     "InvalidArgumentValue: COPY option `delim` cannot be given with `delimiter`"),
    ("{fromat: 'jsonl'}",
     "InvalidArgumentValue: COPY has no option `fromat`; accepted: format, header, delimiter, delim"),
    ("{format: 1}", "InvalidArgumentValue: COPY option `format` must be one of 'csv', 'jsonl' or "
     "'parquet'"),
    ("{header: 1 / 0}", "ArithmeticError: division by zero"),
])
def test_options_of_the_wrong_name_or_kind_are_refused(db, tmp_path, options, message):
    # Each would otherwise have read the file as something else (the first
    # row taken for the header, a comma for the delimiter) or ignored the
    # option.
    path = write(tmp_path / "o.csv", "a;b\n1;2\n")
    assert message in error_of(db, f"COPY X FROM '{path}' WITH {options}")
    assert count_all(db) == 0


def test_euro_sign_delimiter(db, tmp_path):
    path = write(tmp_path / "e.csv", "a\u20acb,c\n1\u20ac2,3\n")
    copy(db, "E", path, "{delimiter: '\u20ac'}")
    assert rows(db, "MATCH (n:E) RETURN properties(n)") == [[{"a": 1, "b,c": "2,3"}]]


@pytest.mark.parametrize("name", ["ndjson", "NDJSON", "json", "tsv", "", "csv "])
def test_unknown_format_names_are_refused(db, tmp_path, name):
    path = write(tmp_path / "rows.ndjson", '{"name": "ann"}\n')
    assert error_of(db, f"COPY B FROM '{path}' WITH {{format: $f}}", {"f": name}) == (
        f"execution error: InvalidArgumentValue: COPY option `format` '{name}' is not a format "
        "COPY reads; use 'csv', 'jsonl' or 'parquet'")
    assert count_all(db) == 0


BOM = "\ufeff"


@pytest.mark.parametrize("fname,text,options", [
    ("h.csv", BOM + "name,age\nann,3\n", ""),
    ("q.csv", BOM + '"name",age\nann,3\n', ""),
    ("crlf.csv", BOM + "name,age\r\nann,3\r\n", ""),
    ("semi.csv", BOM + "name;age\nann;3\n", "{delimiter: ';'}"),
    ("r.jsonl", BOM + '{"name": "ann", "age": 3}\n', ""),
    ("blank.jsonl", BOM + '\n{"name": "ann", "age": 3}\n', ""),
])
def test_byte_order_mark_is_skipped(db, tmp_path, fname, text, options):
    path = write(tmp_path / fname, text)
    copy(db, "P", path, options)
    assert rows(db, "MATCH (p:P) RETURN properties(p)") == [[{"name": "ann", "age": 3}]]


def test_byte_order_mark_only_at_the_start(db, tmp_path):
    # Without a header the mark is no part of the first cell either; a mark
    # anywhere else is text; a file of only the mark is empty.
    path = write(tmp_path / "nohead.csv", BOM + "ann,3\n" + BOM + "bob,4\n")
    copy(db, "P", path, "{header: false}")
    assert rows(db, "MATCH (p:P) RETURN p.col0, p.col1 ORDER BY p.col1") == [
        ["ann", 3], [BOM + "bob", 4]]
    assert "CSV file is empty" in error_of(db, f"COPY X FROM '{write(tmp_path / 'e.csv', BOM)}'")
    path = write(tmp_path / "e.jsonl", BOM)
    assert copy(db, "X", path)["records"][0]["values"] == ["X", "nodes", 0]


def test_parameters_in_options(db, tmp_path):
    path = write(tmp_path / "p.txt", '{"v": 1}\n')
    q(db, f"COPY P FROM '{path}' WITH {{format: $f}}", {"f": "jsonl"})
    assert rows(db, "MATCH (n:P) RETURN n.v") == [[1]]


# ---- Nodes and relationships ----------------------------------------------

def test_result_record_and_labels(db, tmp_path):
    path = write(tmp_path / "people.csv", "name,_labels\nann,Person:Employee\nbob,:Person;Employee:\ncid,\n")
    res = copy(db, "Person", path)
    assert res["columns"] == ["target", "kind", "count"]
    assert res["records"] == [{"values": ["Person", "nodes", 3]}]
    got = {r[0]: r[1] for r in rows(db, "MATCH (n) RETURN n.name, labels(n)")}
    assert got == {"ann": ["Person", "Employee"], "bob": ["Person", "Employee"], "cid": []}
    path = write(tmp_path / "plain.csv", "name\ndan\n")
    copy(db, "Person", path)
    assert rows(db, "MATCH (n {name: 'dan'}) RETURN labels(n)") == [[["Person"]]]
    # An empty name is no label, in a list as in a string.
    path = write(tmp_path / "lists.jsonl", '{"_labels": ["A", 1, "B"], "x": 1}\n{"_label": "C;D"}\n{}\n'
                 '{"_labels": ["", "E", ""]}\n{"_labels": [""]}\n{"_labels": ""}\n')
    copy(db, "T", path)
    assert sorted(rows(db, "MATCH (n) WHERE n.name IS NULL RETURN labels(n)")) == [
        [[]], [[]], [["A", "B"]], [["C", "D"]], [["E"]], [["T"]]]


def test_relationships(db, tmp_path):
    q(db, "CREATE (:N {k: 0}), (:N {k: 1}), (:N {k: 2})")
    ids = {r[0]: r[1] for r in rows(db, "MATCH (n:N) RETURN n.k, id(n)")}
    path = write(tmp_path / "rels.csv",
                 f"_from,_to,since,_type\n{ids[0]},{ids[1]},2001,\n{ids[1]},{ids[2]},2002,LIKES\n")
    assert copy(db, "KNOWS", path)["records"][0]["values"] == ["KNOWS", "relationships", 2]
    assert sorted(rows(db, "MATCH (a)-[r]->(b) RETURN a.k, type(r), r.since, b.k")) == [
        [0, "KNOWS", 2001, 1], [1, "LIKES", 2002, 2]]
    # _id and _labels on a relationship row are ordinary properties; a
    # non-string _type gives the target; _etype only without _type.
    path = write(tmp_path / "r.jsonl",
                 f'{{"_from": {ids[2]}, "_to": {ids[0]}, "_id": 5, "_labels": "X", "_type": null, "_etype": "E"}}\n'
                 f'{{"_from": {ids[2]}, "_to": {ids[1]}, "_etype": "E"}}\n')
    copy(db, "R", path)
    assert sorted(rows(db, "MATCH (a {k: 2})-[r]->(b) RETURN b.k, type(r), r._id, r._labels")) == [
        [0, "R", 5, "X"], [1, "E", None, None]]


def test_reserved_columns_in_rows_of_changing_keys(db, tmp_path):
    # The reserved columns sit at other places, or are missing, from one row
    # to the next.
    nodes = write(tmp_path / "n.jsonl", '{"_labels": "A", "k": 1}\n{"_id": 7, "_labels": "B", "k": 2}\n'
                  '{"_label": "C", "k": 3, "z": 1}\n{"k": 4}\n{"_labels": "D", "k": 5}\n{"_id": 9, "k": 6}\n')
    copy(db, "T", nodes)
    assert sorted(rows(db, "MATCH (n) RETURN n.k, labels(n), n._id")) == [
        [1, ["A"], None], [2, ["B"], None], [3, ["C"], None], [4, ["T"], None], [5, ["D"], None],
        [6, ["T"], None]]
    ids = {r[0]: r[1] for r in rows(db, "MATCH (n) RETURN n.k, id(n)")}
    a, b = ids[2], ids[6]
    rels = write(tmp_path / "r.jsonl", f'{{"_from": {a}, "_to": {b}}}\n{{"_from": {b}, "_to": {a}, "_type": "BACK"}}\n'
                 f'{{"_etype": "E", "_from": {a}, "_to": {a}}}\n{{"_from": {b}, "_to": {b}, "_type": "S"}}\n')
    copy(db, "R", rels)
    assert sorted(rows(db, "MATCH (a)-[r]->(b) RETURN a.k, type(r), b.k")) == [
        [2, "E", 2], [2, "R", 6], [6, "BACK", 2], [6, "S", 6]]


@pytest.mark.parametrize("line,message", [
    ('{"_from": "0", "_to": 0}', "relationship import failed: io: missing or invalid _from ID"),
    ('{"_from": 0.0, "_to": 0}', "relationship import failed: io: missing or invalid _from ID"),
    ('{"_from": 0, "_to": -1}', "relationship import failed: io: missing or invalid _to ID"),
    ('{"_from": 0, "_to": 99}', "relationship import failed: node 99 not found"),
])
def test_relationship_row_errors_store_nothing(db, tmp_path, line, message):
    q(db, "CREATE (:N)")
    path = write(tmp_path / "bad.jsonl", '{"_from": 0, "_to": 0}\n\n' + line + "\n")
    err = error_of(db, f"COPY R FROM '{path}'")
    assert message in err and f"line 3 of '{path}'" in err
    assert rows(db, "MATCH ()-[r]->() RETURN count(r)") == [[0]]


def test_missing_endpoint_column(db, tmp_path):
    q(db, "CREATE (:N)")
    path = write(tmp_path / "bad.jsonl", '{"_from": 0, "_to": 0}\n{"_to": 0, "x": 1}\n')
    assert "missing or invalid _from ID" in error_of(db, f"COPY R FROM '{path}'")


def test_from_to_refusal(db, tmp_path):
    path = write(tmp_path / "ft.jsonl", '{"from": 1, "to": 2}\n')
    err = error_of(db, f"COPY Flight FROM '{path}'")
    assert ("COPY Flight: rows carry 'from' and 'to' keys but no '_from'/'_to'; edge endpoint keys "
            "are '_from' and '_to'. If this is a node file whose properties are legitimately named "
            "'from' and 'to', add a '_labels' key to its rows.") in err
    path = write(tmp_path / "ft2.jsonl", '{"from": 1, "to": 2, "_labels": "Flight"}\n')
    copy(db, "Flight", path)
    assert rows(db, "MATCH (n:Flight) RETURN n.from, n.to") == [[1, 2]]


def test_empty_inputs(db, tmp_path):
    path = write(tmp_path / "none.jsonl", "\n\n")
    assert copy(db, "X", path)["records"][0]["values"] == ["X", "nodes", 0]
    path = write(tmp_path / "head.csv", "_from,_to\n")
    assert copy(db, "X", path)["records"][0]["values"] == ["X", "relationships", 0]
    assert count_all(db) == 0


# ---- Bad input ------------------------------------------------------------

BAD = [
    # name, file name, bytes, expected message parts
    ("truncated csv", "t.csv", b'a,b\n1,2\n3,"unfinished\n', ["error reading CSV line 3", "unterminated"]),
    ("truncated jsonl", "t.jsonl", b'{"a": 1}\n{"a": 2}\n{"a": ', ["JSON parse error on line 3"]),
    ("invalid utf-8 csv", "u.csv", b"a\nok\n\xff\xfe\n", ["error reading CSV line 3", "utf-8"]),
    ("invalid utf-8 jsonl", "u.jsonl", b'{"a": 1}\n{"a": "\xc3"}\n', ["error reading line 2", "utf-8"]),
    ("ragged short", "r.csv", b"a,b\n1,2\n\n3\n", ["error reading CSV line 4", "1 fields where 2 are expected"]),
    ("ragged long", "r2.csv", b"a,b\n1,2,3\n", ["error reading CSV line 2", "3 fields where 2"]),
    ("non-object line", "n.jsonl", b'{"a": 1}\n\n  \n[1, 2]\n', ["line 4 of", "JSONL row must be a JSON object"]),
    ("two objects", "two.jsonl", b'{"a": 1} {"b": 2}\n', ["JSON parse error on line 1"]),
    ("deep json", "deep.jsonl", b'{"a": ' + b"[" * 100000 + b"]" * 100000 + b"}\n", ["JSON parse error on line 1"]),
    ("empty csv", "e.csv", b"", ["CSV file is empty"]),
]


@pytest.mark.parametrize("name,fname,data,parts", BAD, ids=[b[0] for b in BAD])
def test_bad_input(db, tmp_path, name, fname, data, parts):
    path = write(tmp_path / fname, data)
    err = error_of(db, f"COPY X FROM '{path}'")
    for p in parts:
        assert p in err, err
    if name != "empty csv":
        assert f"'{path}'" in err
    assert count_all(db) == 0


@pytest.mark.parametrize("fname", ["big.csv", "big.jsonl"])
def test_ten_megabyte_field(db, tmp_path, fname):
    big = "x" * (10 << 20)
    if fname.endswith(".csv"):
        text = f'a\n1\n"{big}"\n'
    else:
        text = f'{{"a": 1}}\n{{"a": "{big}"}}\n'
    path = write(tmp_path / fname, text)
    err = error_of(db, f"COPY X FROM '{path}'")
    assert "longer than 8388608 bytes" in err and f"'{path}'" in err
    assert count_all(db) == 0


def test_missing_file(db, tmp_path):
    path = str(tmp_path / "nope.csv")
    assert f"failed to open file '{path}': No such file or directory" in error_of(db, f"COPY X FROM '{path}'")


def test_a_repeated_node_id_is_refused(db, tmp_path):
    text = "_id,k\n" + "".join(f"{i},{i}\n" for i in range(3000)) + "17,x\n"
    path = write(tmp_path / "n.csv", text)
    err = error_of(db, f"COPY N FROM '{path}'")
    assert f"_id 17 is given to an earlier node row at line 3002 of '{path}'" in err, err
    assert count_all(db) == 0


def test_failure_after_many_rows_stores_nothing(db, tmp_path):
    lines = ["k"] + [str(i) for i in range(5000)] + ["1,2"]
    path = write(tmp_path / "late.csv", "\n".join(lines) + "\n")
    assert "error reading CSV line 5002" in error_of(db, f"COPY X FROM '{path}'")
    assert count_all(db) == 0
    # The database takes writes afterwards as before.
    copy(db, "X", write(tmp_path / "ok.csv", "k\n1\n"))
    assert count_all(db) == 1


def test_copy_is_seen_by_later_reads(db, tmp_path):
    nodes = write(tmp_path / "n.csv", "_id,k\n" + "".join(f"{i},{i}\n" for i in range(50)))
    copy(db, "N", nodes)
    rels = write(tmp_path / "r.csv", "_from,_to\n" + "".join(f"{i},{(i + 1) % 50}\n" for i in range(50)))
    copy(db, "NEXT", rels)
    assert rows(db, "MATCH (a:N)-[:NEXT]->(b:N) WHERE a.k = 49 RETURN b.k") == [[0]]
    assert rows(db, "MATCH (a:N)-[:NEXT]->(b) RETURN count(*)") == [[50]]
    assert rows(db, "MATCH (a:N {k: 3})<-[:NEXT]-(b) RETURN b.k") == [[2]]


def test_map_full_names_the_map_and_the_option_that_grows_it(tmp_path):
    # map_size_gb=0 leaves LMDB's own small map to a new database.
    db = quilfen.Quilfen(str(tmp_path / "db"), map_size_gb=0)
    lmdb_text = "MDB_MAP_FULL: Environment mapsize limit reached"
    note = re.compile(re.escape(lmdb_text) + r" \(the map is (\d+) MiB, (\d+) bytes: open the "
                      r"database with a larger map_size_gb\)")
    pad = "x" * 300
    path = write(tmp_path / "big.csv", "k,pad\n" + "".join(f"{i},{pad}\n" for i in range(40000)))
    with pytest.raises(RuntimeError) as statement:
        db.query("UNWIND range(1, 40000) AS i CREATE (:Y {k: i, pad: $pad})", json.dumps({"pad": pad}))
    with pytest.raises(RuntimeError) as batch:
        db.add_nodes([("Y", json.dumps({"pad": pad}))] * 40000)
    messages = [error_of(db, f"COPY X FROM '{path}'"), str(statement.value), str(batch.value)]
    assert messages[0].startswith("storage dependency error: node import failed: storage: " + lmdb_text)
    assert messages[2].startswith("storage: " + lmdb_text)
    for message in messages:
        m = note.search(message)
        assert m and int(m[1]) << 20 == int(m[2]) and message.count("map_size_gb") == 1, message
    assert count_all(db) == 0


def test_relationship_loads_into_nodes_with_relationships_reuse_freed_pages(tmp_path):
    # Adding relationships to nodes that have some copies the pages of
    # their adjacency once, and the copied-over pages are free after the
    # commit. The next such load must reuse them, not grow the file by as
    # much again: free pages (file minus compacted backup) do not add up.
    db = quilfen.Quilfen(str(tmp_path / "db"))
    n = 4000
    copy(db, "N", write(tmp_path / "n.csv", "_id\n" + "".join(f"{i}\n" for i in range(n))))
    copy(db, "R", write(tmp_path / "r.csv", "_from,_to\n" + "".join(
        f"{i},{(i * 7 + j) % n}\n" for i in range(n) for j in range(40))))

    def free_bytes(tag):
        backup = str(tmp_path / f"{tag}.mdb")
        db.backup_compact(backup)
        return os.path.getsize(str(tmp_path / "db" / "data.mdb")) - os.path.getsize(backup)

    def one_more_each(target):
        copy(db, target, write(tmp_path / f"{target}.csv", "_from,_to\n" + "".join(
            f"{i},{(i + 1) % n}\n" for i in range(n))))

    one_more_each("S")
    once = free_bytes("s")
    one_more_each("T")
    one_more_each("U")
    assert once > 0
    assert free_bytes("u") <= 1.3 * once
    assert rows(db, "MATCH (:N)-[r]->(:N) RETURN count(r)") == [[43 * n]]
    # The adjacency snapshot, extended by each load past the commit that
    # frees the pages, agrees with the stored relationships.
    stored = rows(db, "MATCH (a:N)-->(b) RETURN id(a) AS i, count(DISTINCT b) ORDER BY i")
    assert rows(db, "CALL quilfen.degree({direction: 'OUT'}) YIELD nodeId, score "
                    "RETURN nodeId, score ORDER BY nodeId") == stored
