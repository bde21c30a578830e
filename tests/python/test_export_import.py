"""EXPORT DATABASE and IMPORT DATABASE: round trips of seeded random graphs
in JSON Lines and CSV (compared as sorted descriptions), the exported files
themselves, and the import's refusals."""
import json
import os
import random
import shutil

import pytest

import quilfen
from query_helpers import error_of, q, rows




def describe(db):
    """Nodes and relationships as sorted texts, independent of ids."""
    nodes = sorted(json.dumps([sorted(l), p], sort_keys=True)
                   for l, p in rows(db, "MATCH (n) RETURN labels(n), properties(n)"))
    rels = sorted(json.dumps(r, sort_keys=True) for r in rows(
        db, "MATCH (a)-[r]->(b) RETURN a.key, type(r), properties(r), b.key"))
    return nodes, rels


LABELS = ["Person", "City", "A B", "x);DROP", "Über"]
TYPES = ["KNOWS", "LIVES IN", "t;)"]


def random_value(rng, csv_safe):
    kind = rng.randrange(7)
    if kind == 0:
        return rng.randrange(-10**12, 10**12)
    if kind == 1:
        return rng.choice([0.5, -2.0, 1e300, 3.25, 1e-9, 2.0])
    if kind == 2:
        return rng.choice([True, False])
    if kind == 3:
        return "".join(rng.choice('ab ,;"\n\r\t\u00e9\u4e2d:') for _ in range(rng.randrange(0, 10)))
    if kind == 4:
        return [rng.randrange(10), "s", None]
    if kind == 5:
        return {"n": rng.randrange(5), "l": ["x", {"y": True}]}
    return rng.choice(["007", "true", "null", "1e3", " pad "])


def seed_graph(db, seed, csv_safe):
    """A random graph; every node has a unique "key" property. With
    csv_safe, no label holds ':' or ';' (a CSV export joins the labels with
    ':'; strings looking like JSON lists or objects, which it also reads
    back differently, are not generated)."""
    rng = random.Random(seed)
    labels = [l for l in LABELS if not (csv_safe and (":" in l or ";" in l))]
    n = rng.randrange(1, 40)
    items = []
    for i in range(n):
        props = {"key": i}
        for p in rng.sample(["a", "b", "c d", "e"], rng.randrange(0, 4)):
            props[p] = random_value(rng, csv_safe)
        items.append((rng.sample(labels, rng.randrange(0, 3)), json.dumps(props)))
    ids = db.add_nodes(items)
    edges = []
    for _ in range(rng.randrange(0, 60)):
        props = {"w": random_value(rng, csv_safe)} if rng.random() < 0.5 else {}
        edges.append((ids[rng.randrange(n)], ids[rng.randrange(n)], rng.choice(TYPES), json.dumps(props)))
    if edges:
        db.add_edges(edges)


@pytest.mark.parametrize("fmt", ["jsonl", "csv"])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_round_trip(tmp_path, fmt, seed):
    src = quilfen.Quilfen(str(tmp_path / "src"))
    seed_graph(src, seed, csv_safe=fmt == "csv")
    q(src, "CREATE CONSTRAINT ON (n:Person) ASSERT n.key IS UNIQUE")
    q(src, "CREATE CONSTRAINT ON (n:`A B`) ASSERT EXISTS(n.key)")
    q(src, "CREATE INDEX FOR ()-[r:KNOWS]-() ON (r.w)")
    out = tmp_path / "export"
    assert q(src, f"EXPORT DATABASE '{out}' WITH {{format: '{fmt.upper()}'}}")["records"] == [
        {"values": [True]}]
    dst = quilfen.Quilfen(str(tmp_path / "dst"))
    res = q(dst, f"IMPORT DATABASE '{out}'")
    n_nodes = rows(src, "MATCH (n) RETURN count(n)")[0][0]
    n_rels = rows(src, "MATCH ()-[r]->() RETURN count(r)")[0][0]
    assert res["columns"] == ["target", "kind", "count"]
    assert res["records"][0]["values"] == ["nodes", "nodes", n_nodes]
    assert res["records"][1]["values"][2] == n_rels
    assert describe(dst) == describe(src)
    assert sorted((out / "schema.cypher").read_text().splitlines()) == [
        "CREATE CONSTRAINT ON (n:`A B`) ASSERT EXISTS(n.`key`);",
        "CREATE CONSTRAINT ON (n:`Person`) ASSERT n.`key` IS UNIQUE;",
        "CREATE INDEX FOR ()-[r:`KNOWS`]-() ON (r.`w`);"]
    # The constraints came back: a second Person with the same key fails.
    assert "unique" in error_of(dst, "CREATE (:Person {key: 0}), (:Person {key: 0})").lower()


def test_empty_database_files(db, tmp_path):
    out = tmp_path / "e"
    q(db, f"EXPORT DATABASE '{out}'")
    assert sorted(os.listdir(out)) == ["copy.cypher", "edges.jsonl", "index.cypher", "nodes.jsonl",
                                       "schema.cypher", "vectors.bin"]
    for f in ["edges.jsonl", "nodes.jsonl", "index.cypher", "schema.cypher"]:
        assert (out / f).read_text() == ""
    # No embeddings, the default configuration (not stored): the header alone.
    assert (out / "vectors.bin").read_bytes() == b"QFVECT\x00\x01" + bytes(12)
    assert (out / "copy.cypher").read_text() == (
        "COPY nodes FROM 'nodes.jsonl' WITH {format: 'jsonl'};\n"
        "COPY edges FROM 'edges.jsonl' WITH {format: 'jsonl'};\n")
    fresh = tmp_path / "c"
    q(db, f"EXPORT DATABASE '{fresh}' WITH {{format: 'csv'}}")
    assert (fresh / "nodes.csv").read_text() == "_id,_labels\n"
    assert (fresh / "edges.csv").read_text() == "_from,_to,_type\n"
    assert (fresh / "copy.cypher").read_text() == (
        "COPY nodes FROM 'nodes.csv' WITH {format: 'csv', header: true, delimiter: ','};\n"
        "COPY edges FROM 'edges.csv' WITH {format: 'csv', header: true, delimiter: ','};\n")
    # An unknown format or option is refused, and nothing is written.
    for options, message in [
            ("{format: 'xml'}", "EXPORT DATABASE option `format` must be one of 'jsonl', 'csv', 'parquet'"),
            ("{format: 1}", "EXPORT DATABASE option `format` must be one of"),
            ("{fromat: 'csv'}", "EXPORT DATABASE has no option `fromat`; accepted: format")]:
        assert message in error_of(db, f"EXPORT DATABASE '{tmp_path / 'x'}' WITH {options}")
        assert not os.path.exists(tmp_path / "x")
    # Importing an empty export gives two records of count 0; the empty
    # relationship file still reads as relationships.
    assert rows(db, f"IMPORT DATABASE '{out}'") == [
        ["nodes", "nodes", 0], ["edges", "relationships", 0]]
    assert rows(db, f"IMPORT DATABASE '{fresh}'") == [
        ["nodes", "nodes", 0], ["edges", "relationships", 0]]


def test_csv_and_jsonl_text(db, tmp_path):
    q(db, "CREATE (:Person:Employee {name: 'Ann', q: 'say \"hi\"', l: [1, 'a'], f: 2.0, i: 2, b: true})")
    q(db, "CREATE ()")
    out = tmp_path / "c"
    q(db, f"EXPORT DATABASE '{out}' WITH {{format: 'csv'}}")
    assert (out / "nodes.csv").read_text() == (
        "_id,_labels,b,f,i,l,name,q\n"
        '0,"Person:Employee",true,2.0,2,"[1,""a""]","Ann","say ""hi"""\n'
        '1,"",,,,,,\n')
    out = tmp_path / "j"
    q(db, f"EXPORT DATABASE '{out}'")
    lines = (out / "nodes.jsonl").read_text().splitlines()
    assert lines[0] == '{"_id":0,"_labels":["Person","Employee"],"b":true,"f":2.0,"i":2,"l":[1,"a"],"name":"Ann","q":"say \\"hi\\""}'
    assert lines[1] == '{"_id":1,"_labels":[]}'


@pytest.mark.parametrize("create,column", [
    ("CREATE ({_id: 1})", "_id"),
    ("CREATE ({_labels: 'x'})", "_labels"),
    ("CREATE ({_label: 'x'})", "_label"),
    ("CREATE ()-[:T {_type: 'x'}]->()", "_type"),
    ("CREATE ()-[:T {_from: 1}]->()", "_from"),
    ("CREATE ()-[:T {_etype: 1}]->()", "_etype"),
])
@pytest.mark.parametrize("fmt", ["jsonl", "csv"])
def test_reserved_column_collision(db, tmp_path, create, column, fmt):
    q(db, create)
    err = error_of(db, f"EXPORT DATABASE '{tmp_path / 'x'}' WITH {{format: '{fmt}'}}")
    assert f"property '{column}' collides with the reserved column" in err


@pytest.mark.parametrize("fmt", ["jsonl", "csv"])
def test_collision_named_in_export_order(db, tmp_path, fmt):
    # Relationship 0 starts at node 1, relationship 1 at node 0: the export
    # meets relationship 1 first, whichever order storage holds them in.
    q(db, "CREATE (:A), (:B)")
    q(db, "MATCH (a:A), (b:B) CREATE (b)-[:T {_from: 1}]->(a)")
    q(db, "MATCH (a:A), (b:B) CREATE (a)-[:T {_to: 1}]->(b)")
    err = error_of(db, f"EXPORT DATABASE '{tmp_path / 'x'}' WITH {{format: '{fmt}'}}")
    assert "cannot export relationship 1: its property '_to' collides" in err


def export_dir(db, tmp_path):
    q(db, "CREATE (:P {k: 1})-[:T]->(:P {k: 2})")
    out = tmp_path / "exp"
    q(db, f"EXPORT DATABASE '{out}'")
    return out


@pytest.mark.parametrize("script,text,message", [
    ("schema.cypher", "CREATE CONSTRAINT ON (n:P) ASSERT n.k IS UNIQUE;\nMATCH (n) DETACH DELETE n;\n",
     "unexpected statement in schema.cypher: MATCH (n) DETACH DELETE n"),
    ("index.cypher", "CREATE (:Evil)", "unexpected statement in index.cypher: CREATE (:Evil)"),
    ("copy.cypher", "COPY nodes FROM '/etc/passwd'", "COPY path '/etc/passwd' leaves the import directory"),
    ("copy.cypher", "COPY nodes FROM '../exp/nodes.jsonl'", "leaves the import directory"),
    ("copy.cypher", "MATCH (n) RETURN n", "unexpected statement in copy.cypher: MATCH (n) RETURN n"),
    ("copy.cypher", "COPY nodes\nFROM 'nodes.jsonl'", "parse error on copy line 'COPY nodes'"),
    ("copy.cypher", "-", "parse error on copy line '-'"),
])
def test_import_refusals_write_nothing(tmp_path, script, text, message):
    src = quilfen.Quilfen(str(tmp_path / "src"))
    out = export_dir(src, tmp_path)
    (out / "schema.cypher").write_text("CREATE CONSTRAINT ON (n:P) ASSERT n.k IS UNIQUE;\n")
    (out / script).write_text(text)
    dst = quilfen.Quilfen(str(tmp_path / "dst"))
    err = error_of(dst, f"IMPORT DATABASE '{out}'")
    assert message in err, err
    assert rows(dst, "MATCH (n) RETURN count(n)") == [[0]]
    # The constraint of schema.cypher did not run either.
    q(dst, "CREATE (:P {k: 1}), (:P {k: 1})")


def test_import_link_out_of_directory(tmp_path):
    src = quilfen.Quilfen(str(tmp_path / "src"))
    out = export_dir(src, tmp_path)
    outside = tmp_path / "outside.jsonl"
    outside.write_text('{"x": 1}\n')
    os.symlink(outside, out / "link.jsonl")
    (out / "copy.cypher").write_text("COPY nodes FROM 'link.jsonl'\n")
    assert f"'{out / 'link.jsonl'}' is a symbolic link" in error_of(src, f"IMPORT DATABASE '{out}'")


def test_import_details(tmp_path):
    src = quilfen.Quilfen(str(tmp_path / "src"))
    out = export_dir(src, tmp_path)
    dst = quilfen.Quilfen(str(tmp_path / "dst"))
    assert "import path" in error_of(dst, f"IMPORT DATABASE '{out / 'nodes.jsonl'}'")
    # Comments and a trailing ';' in copy.cypher; imported twice, everything twice.
    text = (out / "copy.cypher").read_text()
    (out / "copy.cypher").write_text("// nodes first\n-- then edges\n\n" + text)
    assert rows(dst, f"IMPORT DATABASE '{out}'") == [["nodes", "nodes", 2], ["edges", "relationships", 1]]
    rows(dst, f"IMPORT DATABASE '{out}'")
    assert rows(dst, "MATCH (a:P)-[:T]->(b:P) RETURN a.k, b.k") == [[1, 2], [1, 2]]
    # A directory with only copy.cypher loads the data.
    os.remove(out / "schema.cypher")
    os.remove(out / "index.cypher")
    third = quilfen.Quilfen(str(tmp_path / "third"))
    assert len(rows(third, f"IMPORT DATABASE '{out}'")) == 2


def test_schema_statement_failure_is_reported(tmp_path):
    src = quilfen.Quilfen(str(tmp_path / "src"))
    out = export_dir(src, tmp_path)
    (out / "schema.cypher").write_text("CREATE CONSTRAINT ON (n:P) ASSERT n.k IS UNIQUE;")
    dst = quilfen.Quilfen(str(tmp_path / "dst"))
    q(dst, "CREATE (:P {k: 5}), (:P {k: 5})")
    err = error_of(dst, f"IMPORT DATABASE '{out}'")
    assert err.startswith("") and "schema error on 'CREATE CONSTRAINT ON (n:P) ASSERT n.k IS UNIQUE'" in err


def test_failed_index_statement_undoes_the_whole_import(tmp_path):
    """The index phase runs after the COPY lines, inside the same write: a
    constraint that the imported nodes break fails the import, and neither
    the nodes nor the full-text index made just before it stay."""
    src = quilfen.Quilfen(str(tmp_path / "src"))
    out = export_dir(src, tmp_path)
    (out / "index.cypher").write_text(
        "CREATE INDEX FOR (n:P) ON (n.name);\nCREATE CONSTRAINT ON (n:P) ASSERT n.k IS UNIQUE;\n")
    dst = quilfen.Quilfen(str(tmp_path / "dst"))
    q(dst, "CREATE (:P {k: 1, name: 'kept'})")
    err = error_of(dst, f"IMPORT DATABASE '{out}'")
    assert "index error on 'CREATE CONSTRAINT ON (n:P) ASSERT n.k IS UNIQUE'" in err, err
    assert rows(dst, "MATCH (n) RETURN n.k, n.name") == [[1, "kept"]]
    assert rows(dst, "MATCH ()-[r]->() RETURN count(r)") == [[0]]
    assert not dst.has_text_index("P", "name")

    q(dst, "MATCH (n) DELETE n")
    assert len(rows(dst, f"IMPORT DATABASE '{out}'")) == 2
    assert dst.has_text_index("P", "name")
    assert "k" in error_of(dst, "CREATE (:P {k: 1})")


def test_failed_import_stores_nothing_and_can_be_retried(tmp_path):
    """A broken relationships file fails the whole import: the constraint,
    the full-text index and the nodes of the earlier phases are not kept,
    and once the file is mended the same import succeeds."""
    src = quilfen.Quilfen(str(tmp_path / "src"))
    q(src, "CREATE CONSTRAINT ON (n:P) ASSERT n.k IS UNIQUE")
    q(src, "CREATE INDEX FOR (n:P) ON (n.name)")
    q(src, "CREATE (:P {k: 1, name: 'ann'})-[:T {w: 1}]->(:P {k: 2, name: 'bo'})")
    out = tmp_path / "exp"
    q(src, f"EXPORT DATABASE '{out}'")
    edges = out / "edges.jsonl"
    good = edges.read_text()
    edges.write_text(good + '{"_from": 1, "_to":\n')
    dst = quilfen.Quilfen(str(tmp_path / "dst"))
    err = error_of(dst, f"IMPORT DATABASE '{out}'")
    assert "edges.jsonl" in err, err
    assert rows(dst, "MATCH (n) RETURN count(n)") == [[0]]
    assert not dst.has_text_index("P", "name")
    q(dst, "CREATE (:P {k: 1}), (:P {k: 1})")  # no constraint either
    q(dst, "MATCH (n) DELETE n")

    edges.write_text(good)
    assert rows(dst, f"IMPORT DATABASE '{out}'") == [["nodes", "nodes", 2],
                                                      ["edges", "relationships", 1]]
    assert rows(dst, "MATCH (a:P)-[r:T]->(b:P) RETURN a.k, r.w, b.k") == [[1, 1, 2]]
    assert dst.has_text_index("P", "name")
    assert "k" in error_of(dst, "CREATE (:P {k: 1})")


# ---- EXPORT never loses a file ---------------------------------------------

def listing(path):
    """Every file below `path` with its bytes."""
    return {str(p.relative_to(path)): p.read_bytes() if p.is_file() else None
            for p in sorted(path.rglob("*"))}


@pytest.mark.parametrize("own", [
    {"nodes.jsonl": "my notes\n"},
    {"copy.cypher": "my script\n", "notes.txt": "x"},
    {"schema.cypher": "", "edges.jsonl": "{}\n"},
    # An earlier export's copy.cypher vouches only for the files it names.
    {"copy.cypher": "COPY nodes FROM 'nodes.csv' WITH {format: 'csv', header: true, delimiter: ','};\n"
                    "COPY edges FROM 'edges.csv' WITH {format: 'csv', header: true, delimiter: ','};\n",
     "nodes.jsonl": "mine\n"},
])
def test_export_refuses_to_replace_files_it_did_not_write(db, tmp_path, own):
    q(db, "CREATE (:P {k: 1})")
    target = tmp_path / "t"
    target.mkdir()
    for name, text in own.items():
        (target / name).write_text(text)
    before = listing(target)
    err = error_of(db, f"EXPORT DATABASE '{target}'")
    refused = sorted(n for n in own if n in (
        "nodes.jsonl", "edges.jsonl", "schema.cypher", "index.cypher", "copy.cypher")
        and not (n == "copy.cypher" and "COPY nodes" in own[n]))
    for name in refused:
        assert name in err, err
    assert "no earlier export there wrote them" in err
    assert listing(target) == before


def test_export_refuses_a_directory_under_an_export_name(db, tmp_path):
    target = tmp_path / "t"
    (target / "edges.jsonl").mkdir(parents=True)
    assert "will not replace edges.jsonl" in error_of(db, f"EXPORT DATABASE '{target}'")
    assert listing(target) == {"edges.jsonl": None}


@pytest.mark.parametrize("fmt", ["jsonl", "csv", "parquet"])
def test_failed_export_leaves_the_earlier_export_intact(db, tmp_path, fmt):
    q(db, "CREATE (:P {k: 1})-[:T]->(:P {k: 2})")
    out = tmp_path / "exp"
    q(db, f"EXPORT DATABASE '{out}' WITH {{format: '{fmt}'}}")
    before = listing(out)
    # A node whose property collides with a reserved column fails the next
    # export part-way through the nodes file.
    q(db, "CREATE ({_id: 7})")
    assert "collides with the reserved column" in error_of(
        db, f"EXPORT DATABASE '{out}' WITH {{format: '{fmt}'}}")
    assert listing(out) == before  # no temporary file is left either
    dst = quilfen.Quilfen(str(tmp_path / "dst"))
    assert [r[2] for r in rows(dst, f"IMPORT DATABASE '{out}'")] == [2, 1]
    # Once the node is mended the export replaces the earlier one.
    q(db, "MATCH (n) WHERE n._id = 7 REMOVE n._id")
    q(db, f"EXPORT DATABASE '{out}' WITH {{format: '{fmt}'}}")
    assert set(listing(out)) == set(before)
    again = quilfen.Quilfen(str(tmp_path / "again"))
    assert [r[2] for r in rows(again, f"IMPORT DATABASE '{out}'")] == [3, 1]


def test_export_into_an_earlier_export_of_another_format(db, tmp_path):
    q(db, "CREATE (:P {k: 1})")
    out = tmp_path / "exp"
    q(db, f"EXPORT DATABASE '{out}'")
    q(db, f"EXPORT DATABASE '{out}' WITH {{format: 'csv'}}")
    assert "nodes.csv" in (out / "copy.cypher").read_text()
    # The JSON Lines files stay; the CSV export did not write them, so a
    # later JSON Lines export will not replace them.
    assert (out / "nodes.jsonl").exists()
    err = error_of(db, f"EXPORT DATABASE '{out}'")
    assert "will not replace nodes.jsonl, edges.jsonl" in err, err


# ---- IMPORT refuses what is not an export ----------------------------------

@pytest.mark.parametrize("setup,why", [
    ({}, "copy.cypher is missing"),
    ({"nodes.jsonl": '{"_id": 0, "_labels": ["P"]}\n'}, "copy.cypher is missing"),
    ({"copy.cypher": "// nothing to copy\n\n"}, "copy.cypher holds no COPY line"),
])
def test_import_refuses_what_is_not_an_export(tmp_path, setup, why):
    src = tmp_path / "src"
    src.mkdir()
    for name, text in setup.items():
        if name.endswith("/"):
            (src / name[:-1]).mkdir()
        else:
            (src / name).write_text(text)
    db = quilfen.Quilfen(str(tmp_path / "db"))
    assert error_of(db, f"IMPORT DATABASE '{src}'") == (
        f"execution error: no export in '{src}': {why}")
    assert rows(db, "MATCH (n) RETURN count(n)") == [[0]]


# ---- Every file of an export is opened by one rule -------------------------

def full_export(tmp_path):
    """An export holding all six files: data, schema (a unique constraint),
    index (a full-text index), copy script and embeddings."""
    src = quilfen.Quilfen(str(tmp_path / "src"))
    a, b = src.add_nodes([(["P"], '{"k": 1, "t": "red fox"}'), (["P"], '{"k": 2, "t": "blue"}')])
    q(src, "MATCH (a {k: 1}), (b {k: 2}) CREATE (a)-[:T]->(b)")
    q(src, "CREATE CONSTRAINT ON (n:P) ASSERT n.k IS UNIQUE")
    src.create_text_index("P", "t")
    src.upsert_vector(a, [1.0, 0.0])
    src.upsert_vector(b, [0.0, 1.0])
    out = tmp_path / "exp"
    q(src, f"EXPORT DATABASE '{out}'")
    return out


def assert_nothing_imported(db):
    assert rows(db, "MATCH (n) RETURN count(n)") == [[0]]
    assert not db.has_text_index("P", "t")
    q(db, "CREATE (:P {k: 1}), (:P {k: 1})")  # no constraint came in


EXPORT_FILES = ["nodes.jsonl", "edges.jsonl", "schema.cypher", "index.cypher", "copy.cypher",
                "vectors.bin"]


# Whatever sits under one of the names that is not a regular file fails the
# import, naming it, and nothing is stored: a symbolic link wherever it leads
# (here to the file itself, moved aside inside the directory).
@pytest.mark.parametrize("name", EXPORT_FILES)
@pytest.mark.parametrize("entry, kind", [
    ("directory", "a directory"),
    ("fifo", "a FIFO"),
    ("link to a device", "a symbolic link"),
    ("dangling link", "a symbolic link"),
    ("link to the file", "a symbolic link"),
])
def test_import_refuses_every_file_that_is_not_a_regular_one(tmp_path, name, entry, kind):
    out = full_export(tmp_path)
    path = out / name
    aside = out / f"aside-{name}"
    path.rename(aside)
    {"directory": path.mkdir,
     "fifo": lambda: os.mkfifo(path),
     "link to a device": lambda: path.symlink_to("/dev/null"),
     "dangling link": lambda: path.symlink_to(out / "gone"),
     "link to the file": lambda: path.symlink_to(aside)}[entry]()
    dst = quilfen.Quilfen(str(tmp_path / "dst"))
    err = error_of(dst, f"IMPORT DATABASE '{out}'")
    assert f"'{path}' is {kind}, not a regular file" in err, err
    assert_nothing_imported(dst)
    # Put back, the same export imports whole.
    if path.is_dir() and not path.is_symlink():
        path.rmdir()
    else:
        path.unlink()
    aside.rename(path)
    q(dst, "MATCH (n) DETACH DELETE n")
    assert rows(dst, f"IMPORT DATABASE '{out}'") == [["nodes", "nodes", 2],
                                                    ["edges", "relationships", 1]]
    assert dst.has_text_index("P", "t")
    assert rows(dst, "MATCH (n:P) RETURN n.k, vector_dist(n, [1.0, 0.0]) ORDER BY n.k") == [
        [1, 0.0], [2, 1.0]]


# A COPY line may name a file in a folder of the directory; a folder reached
# through a symbolic link is refused as a linked file is.
def test_import_reads_below_the_directory_without_links(tmp_path):
    out = full_export(tmp_path)
    (out / "data").mkdir()
    (out / "nodes.jsonl").rename(out / "data" / "nodes.jsonl")
    (out / "copy.cypher").write_text((out / "copy.cypher").read_text().replace(
        "'nodes.jsonl'", "'data/nodes.jsonl'"))
    dst = quilfen.Quilfen(str(tmp_path / "dst"))
    assert rows(dst, f"IMPORT DATABASE '{out}'")[0] == ["nodes", "nodes", 2]
    (out / "data").rename(out / "real")
    (out / "data").symlink_to(out / "real")
    other = quilfen.Quilfen(str(tmp_path / "other"))
    err = error_of(other, f"IMPORT DATABASE '{out}'")
    assert f"'{out / 'data'}' is a symbolic link" in err, err
    assert_nothing_imported(other)


# A node file's "_id" names one node: a repeated one, in the same file or in
# an earlier node file of the import, is refused at its line, nothing stored.
@pytest.mark.parametrize("files, copies, repeated, where", [
    ({"n.jsonl": '{"_id": 0, "k": 1}\n{"_id": 1, "k": 2}\n{"_id": 0, "k": 3}\n'},
     ["P FROM 'n.jsonl'"], 0, "line 3 of '{out}/n.jsonl'"),
    ({"n.csv": "_id,k\n5,1\n6,2\n\n5,3\n"}, ["P FROM 'n.csv'"], 5, "line 5 of '{out}/n.csv'"),
    ({"a.jsonl": '{"_id": 0, "k": 1}\n{"_id": 1, "k": 2}\n', "b.jsonl": '{"_id": 7}\n{"_id": 1}\n'},
     ["P FROM 'a.jsonl'", "Q FROM 'b.jsonl'"], 1, "line 2 of '{out}/b.jsonl'"),
], ids=["jsonl", "csv", "two-files"])
def test_import_refuses_a_repeated_node_id(tmp_path, files, copies, repeated, where):
    out = tmp_path / "exp"
    out.mkdir()
    for name, text in files.items():
        (out / name).write_text(text)
    (out / "e.jsonl").write_text('{"_from": 0, "_to": 1, "_type": "T"}\n')
    (out / "schema.cypher").write_text("CREATE CONSTRAINT ON (n:P) ASSERT n.k IS UNIQUE;\n")
    (out / "copy.cypher").write_text(
        "".join(f"COPY {c};\n" for c in copies) + "COPY T FROM 'e.jsonl';\n")
    dst = quilfen.Quilfen(str(tmp_path / "dst"))
    err = error_of(dst, f"IMPORT DATABASE '{out}'")
    assert f"_id {repeated} is given to an earlier node row at {where.format(out=out)}" in err, err
    assert rows(dst, "MATCH (n) RETURN count(n)") == [[0]]
    q(dst, "CREATE (:P {k: 1}), (:P {k: 1})")


# ---- What an export keeps --------------------------------------------------

@pytest.mark.parametrize("fmt", ["jsonl", "csv", "parquet"])
def test_full_text_languages_survive_export_and_import(tmp_path, fmt):
    src = quilfen.Quilfen(str(tmp_path / "src"))
    q(src, "CREATE (:Doc {fr: 'les chevaux mangeaient', de: 'die Häuser', en: 'running dogs'})")
    src.create_text_index("Doc", "fr", "french")
    q(src, "CREATE INDEX FOR (n:Doc) ON (n.de) WITH {language: 'German'}")
    q(src, "CREATE INDEX FOR (n:Doc) ON (n.en)")
    out = tmp_path / "exp"
    q(src, f"EXPORT DATABASE '{out}' WITH {{format: '{fmt}'}}")
    assert sorted((out / "index.cypher").read_text().splitlines()) == [
        "CREATE INDEX FOR (n:`Doc`) ON (n.`de`) WITH {language: 'german'};",
        "CREATE INDEX FOR (n:`Doc`) ON (n.`en`);",
        "CREATE INDEX FOR (n:`Doc`) ON (n.`fr`) WITH {language: 'french'};"]
    dst = quilfen.Quilfen(str(tmp_path / "dst"))
    q(dst, f"IMPORT DATABASE '{out}'")
    assert json.loads(dst.list_text_indexes()) == json.loads(src.list_text_indexes())
    for query, prop in [("cheval", "fr"), ("Haus", "de"), ("run", "en")]:
        found = json.loads(dst.text_search(query, property=prop))
        assert [h["property"] for h in found] == [prop], (query, found)
        assert found == json.loads(src.text_search(query, property=prop))


EDGE_STRINGS = ["[1, 2]", '{"a": 1}', "{x}", "NaN", "inf", "-Infinity", "1e400", "", " ", "007",
                "true", "null", 'quote "q"', "line\nbreak", "semi;colon", "Nan"]


def edge_value_graph(db):
    """Nodes whose values a CSV export cannot keep, and ones it can."""
    for i, text in enumerate(EDGE_STRINGS):
        db.add_node(["S"], json.dumps({"i": i, "s": text}))
    for i, n in enumerate([2**63, 2**64 - 1, 2**63 + 1, -2**63, 0, 1.5, -0.0, 1e300]):
        db.add_node(["N"], json.dumps({"i": i, "n": n}))
    for labels in (["a:b"], ["c;d", "e"], ["Über", "x y"], ["_"]):
        db.add_node(labels, json.dumps({"l": True}))


def all_nodes(db):
    return sorted(json.dumps([sorted(l), p], sort_keys=True)
                  for l, p in rows(db, "MATCH (n) RETURN labels(n), properties(n)"))


def edge_values_round_trip(tmp_path, fmt):
    """The source and the imported copy of the edge-value graph."""
    src = quilfen.Quilfen(str(tmp_path / "src"))
    edge_value_graph(src)
    out = tmp_path / "exp"
    q(src, f"EXPORT DATABASE '{out}' WITH {{format: '{fmt}'}}")
    dst = quilfen.Quilfen(str(tmp_path / "dst"))
    q(dst, f"IMPORT DATABASE '{out}'")
    return src, dst


@pytest.mark.parametrize("fmt", ["jsonl", "parquet"])
def test_json_lines_and_parquet_keep_every_value_exactly(tmp_path, fmt):
    src, dst = edge_values_round_trip(tmp_path, fmt)
    assert all_nodes(dst) == all_nodes(src)
    big = rows(dst, "MATCH (n:N) WHERE n.i = 1 RETURN n.n")[0][0]
    assert big == 2**64 - 1 and isinstance(big, int)


def test_csv_export_loses_what_the_readme_says(tmp_path):
    _, dst = edge_values_round_trip(tmp_path, "csv")
    got = dict(rows(dst, "MATCH (n:S) RETURN n.i, n.s"))
    # JSON-looking strings come back as lists and maps; every other string,
    # the words NaN and inf included, comes back as it was.
    assert got[0] == [1, 2] and got[1] == {"a": 1}
    assert [got[i] for i in range(2, len(EDGE_STRINGS))] == EDGE_STRINGS[2:]
    # Unsigned values above 2^63 come back as floats.
    assert rows(dst, "MATCH (n:N) WHERE n.i = 0 RETURN n.n") == [[float(2**63)]]
    # A label holding ':' or ';' comes back split.
    assert sorted(sorted(r[0]) for r in rows(dst, "MATCH (n) WHERE n.l RETURN labels(n)")) == [
        ["_"], ["a", "b"], ["c", "d", "e"], ["x y", "Über"]]


EXPORTER = """
import sys, quilfen
db = quilfen.Quilfen(sys.argv[1])
target, rounds = sys.argv[2], int(sys.argv[3])
db.query("UNWIND range(1, 20000) AS i CREATE (:M {t: 0, i: i})-[:R {t: 0}]->(:M {t: 0})")
for k in range(1, rounds + 1):
    if k % 2 == 0:
        db.query("UNWIND range(1, 1000) AS i CREATE (:M {t: 0})-[:R {t: 0}]->(:M {t: 0})")
    db.query("MATCH (m) SET m.t = $k", '{"k": %d}' % k)
    db.query("MATCH ()-[r]->() SET r.t = $k", '{"k": %d}' % k)
    db.query(f"EXPORT DATABASE '{target}'")
    print(k, flush=True)
"""


# One process exports into a folder round after round (a round sets every
# node's and relationship's t to its number, every second one adds nodes
# too) while this one imports the folder again and again: every import
# holds one export whole, its nodes and relationships from the same round.
def test_an_import_beside_repeated_exports_holds_one_export(tmp_path):
    import subprocess
    import sys
    target = tmp_path / "export"
    rounds = 16
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(quilfen.__file__)))
    exporter = subprocess.Popen(
        [sys.executable, "-c", EXPORTER, str(tmp_path / "src"), str(target), str(rounds)],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert exporter.stdout.readline().strip() == "1"
        imports = []
        while exporter.poll() is None or len(imports) < 2:
            home = tmp_path / f"import{len(imports)}"
            db = quilfen.Quilfen(str(home))
            db.query(f"IMPORT DATABASE '{target}'")
            [(nodes, node_rounds)] = rows(db, "MATCH (m) RETURN count(m), collect(DISTINCT m.t)")
            [(rels, rel_rounds)] = rows(db, "MATCH ()-[r]->() RETURN count(r), collect(DISTINCT r.t)")
            assert len(node_rounds) == 1 and node_rounds == rel_rounds, (node_rounds, rel_rounds)
            k = node_rounds[0]
            assert (nodes, rels) == (40000 + 2000 * (k // 2), 20000 + 1000 * (k // 2))
            imports.append(k)
            del db
            shutil.rmtree(home)
    finally:
        exporter.kill()
        exporter.wait()
    assert exporter.returncode == 0, exporter.stderr.read()
    assert len(set(imports)) > 1, imports
