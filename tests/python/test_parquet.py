"""Parquet through COPY FROM and EXPORT / IMPORT DATABASE: every DuckDB-written
fixture loads as DuckDB read it, reader errors, seeded random graphs survive a
Parquet export and import, and DuckDB (when node is present) reads our files
with their column types, the "quilfen:json" marker and the row counts."""
import glob
import json
import os
import random
import shutil
import subprocess

import pytest

import quilfen
from query_helpers import error_of, q, rows

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures", "parquet")
DUCKDB_VERSION = "1.5.6-r.1"
ARROW_VERSION = "21.2.0"




def fixture_names():
    return sorted(os.path.basename(p)[:-8] for p in glob.glob(os.path.join(FIXTURES, "*.parquet")))


@pytest.mark.parametrize("name", fixture_names())
def test_fixture_loads_as_duckdb_reads_it(db, name):
    with open(os.path.join(FIXTURES, name + ".json")) as f:
        want = json.load(f)
    path = os.path.join(FIXTURES, name + ".parquet")
    assert rows(db, f"COPY F FROM '{path}'") == [["F", "nodes", len(want["rows"])]]
    got = rows(db, "MATCH (n:F) RETURN properties(n) ORDER BY id(n)")
    expected = [{c: v for c, v in zip(want["columns"], r) if v is not None} for r in want["rows"]]
    assert [g[0] for g in got] == expected
    # Kinds survive too: integers stay integers, floats floats.
    assert json.dumps([g[0] for g in got], sort_keys=True) == json.dumps(expected, sort_keys=True)


def test_reader_errors(db, tmp_path):
    text = tmp_path / "people.parquet"
    text.write_text("_id,name\n1,a\n")
    assert error_of(db, f"COPY P FROM '{text}'").endswith(
        "failed to create reader builder: invalid Parquet magic bytes")
    missing = tmp_path / "nope.parquet"
    assert error_of(db, f"COPY P FROM '{missing}'").endswith(
        f"failed to open file '{missing}': No such file or directory")
    # The format option picks the reader whatever the extension.
    csv_named = tmp_path / "data.csv"
    shutil.copy(os.path.join(FIXTURES, "nested.parquet"), csv_named)
    assert rows(db, f"COPY N FROM '{csv_named}' WITH {{format: 'PARQUET'}}") == [["N", "nodes", 4]]
    # Truncated or damaged: a clear error and nothing stored.
    good = open(os.path.join(FIXTURES, "codec_snappy.parquet"), "rb").read()
    before = rows(db, "MATCH (n) RETURN count(n)")[0][0]
    for bad in [good[: len(good) // 2], good[:4] + b"\0" * (len(good) - 12) + good[-8:]]:
        p = tmp_path / "bad.parquet"
        p.write_bytes(bad)
        msg = error_of(db, f"COPY B FROM '{p}'")
        assert "failed to create reader builder: " in msg or "failed to read record batch: " in msg, msg
    # A row count whose memory cost wraps 64 bits (a fuzz seed) is corrupt:
    # a RuntimeError, not a failed allocation.
    wraps = os.path.join(HERE, "..", "..", "fuzz", "corpus", "fuzz_parquet",
                         "regression_row_count_wraps.parquet")
    assert error_of(db, f"COPY W FROM '{wraps}'").endswith(
        "failed to create reader builder: corrupt row count: row group 0 claims "
        "4611686018427387904 rows")
    assert rows(db, "MATCH (n) RETURN count(n)")[0][0] == before


def describe(db):
    nodes = sorted(json.dumps([sorted(l), p], sort_keys=True)
                   for l, p in rows(db, "MATCH (n) RETURN labels(n), properties(n)"))
    rels = sorted(json.dumps(r, sort_keys=True) for r in rows(
        db, "MATCH (a)-[r]->(b) RETURN a.key, type(r), properties(r), b.key"))
    return nodes, rels


def random_value(rng):
    kind = rng.randrange(9)
    if kind == 0:
        return rng.randrange(-10**12, 10**12)
    if kind == 1:
        return rng.choice([0.5, -2.0, 1e300, 3.25, 2.0])
    if kind == 2:
        return rng.choice([True, False])
    if kind == 3:
        return "".join(rng.choice('ab ,;"\n{}[]\u00e9:') for _ in range(rng.randrange(0, 8)))
    if kind == 4:
        return rng.choice([[], [1, None, "s"], [[]], ["x"]])
    if kind == 5:
        return {"n": rng.randrange(5), "l": [], "m": {"z": None}}
    if kind == 6:
        return rng.choice([2**63, 2**64 - 1, 2**63 + 12345])
    return rng.choice(["007", "true", "null", "1e3", "[1]", "{}"])


def seed_graph(db, seed):
    """A random graph whose property columns are sometimes of one kind (Int64,
    UInt64, Float64, Boolean, Utf8 columns) and sometimes mixed (JSON)."""
    rng = random.Random(seed)
    n = rng.randrange(1, 50)
    # Per property, either one generator kind for all nodes or any kind.
    plain = {p: rng.randrange(9) for p in ["a", "b", "c d"]}
    items = []
    for i in range(n):
        props = {"key": i}
        for p in rng.sample(["a", "b", "c d", "e"], rng.randrange(0, 5)):
            if p in plain and rng.random() < 0.8:
                r = random.Random(plain[p] * 1000 + rng.randrange(1000))
                v = random_value(r)
                while type(v) is not type(random_value(random.Random(plain[p] * 1000))):
                    v = random_value(r)
                props[p] = v
            else:
                props[p] = random_value(rng)
        items.append((rng.sample(["Person", "City", "A B", "x;y"], rng.randrange(0, 3)), json.dumps(props)))
    ids = db.add_nodes(items)
    edges = []
    for _ in range(rng.randrange(0, 60)):
        props = {"w": random_value(rng)} if rng.random() < 0.5 else {}
        edges.append((ids[rng.randrange(n)], ids[rng.randrange(n)], rng.choice(["KNOWS", "T;)"]), json.dumps(props)))
    if edges:
        db.add_edges(edges)


@pytest.mark.parametrize("seed", range(1, 7))
def test_parquet_round_trip(tmp_path, seed):
    src = quilfen.Quilfen(str(tmp_path / "src"))
    seed_graph(src, seed)
    out = tmp_path / "export"
    assert rows(src, f"EXPORT DATABASE '{out}' WITH {{format: 'parquet'}}") == [[True]]
    assert sorted(os.listdir(out)) == ["copy.cypher", "edges.parquet", "index.cypher", "nodes.parquet",
                                       "schema.cypher", "vectors.bin"]
    assert (out / "copy.cypher").read_text() == (
        "COPY nodes FROM 'nodes.parquet' WITH {format: 'parquet'};\n"
        "COPY edges FROM 'edges.parquet' WITH {format: 'parquet'};\n")
    dst = quilfen.Quilfen(str(tmp_path / "dst"))
    q(dst, f"IMPORT DATABASE '{out}'")
    assert describe(dst) == describe(src)


def test_empty_database_parquet_export(db, tmp_path):
    out = tmp_path / "e"
    q(db, f"EXPORT DATABASE '{out}' WITH {{format: 'parquet'}}")
    assert rows(db, f"IMPORT DATABASE '{out}'") == [
        ["nodes", "nodes", 0], ["edges", "relationships", 0]]


# ---- Readers that no one here wrote --------------------------------------

INTEROP_JS = r"""
const path = require("path");
const [moduleDir, dir] = process.argv.slice(2);
const { DuckDBInstance } = require(path.join(moduleDir, "node_modules", "@duckdb", "node-api"));
const arrow = require(path.join(moduleDir, "node_modules", "apache-arrow"));
const plain = (v) => typeof v === "bigint" ? v.toString() : v;
(async () => {
  const conn = await (await DuckDBInstance.create(":memory:")).connect();
  const out = {};
  for (const name of ["nodes", "edges"]) {
    const file = path.join(dir, name + ".parquet");
    const d = await conn.runAndReadAll(`DESCRIBE SELECT * FROM read_parquet('${file}')`);
    const r = await conn.runAndReadAll(`SELECT * FROM read_parquet('${file}')`);
    const kv = await conn.runAndReadAll(
      `SELECT value FROM parquet_kv_metadata('${file}') WHERE decode(key) = 'ARROW:schema'`);
    const schema = new arrow.MessageReader(Buffer.from(Buffer.from(kv.getRowsJS()[0][0]).toString(), "base64"))
      .readMessage().header();
    out[name] = {
      types: d.getRowsJS().map((x) => [x[0], x[1]]),
      rows: r.getRowsJS().map((row) => row.map((v) => Array.isArray(v) ? v.map(plain) : plain(v))),
      arrow: schema.fields.map((f) => [f.name, String(f.type), f.nullable, Object.fromEntries(f.metadata)]),
    };
  }
  console.log(JSON.stringify(out));
})();
"""


def interop_tools(tmp_path_factory):
    """The directory holding @duckdb/node-api and apache-arrow, installed once
    into the build tree (QF_NODE_TOOLS overrides), or a reason to skip."""
    if not shutil.which("node") or not shutil.which("npm"):
        return None, "node and npm are not installed"
    build = os.path.dirname(os.path.dirname(os.path.abspath(quilfen.__file__)))
    tools = os.environ.get("QF_NODE_TOOLS") or os.path.join(build, "_deps", "parquet-interop")
    if not os.path.isdir(os.path.join(tools, "node_modules", "apache-arrow")):
        os.makedirs(tools, exist_ok=True)
        r = subprocess.run(["npm", "install", "--silent", "--prefix", tools,
                            f"@duckdb/node-api@{DUCKDB_VERSION}", f"apache-arrow@{ARROW_VERSION}"],
                           capture_output=True, text=True, timeout=600)
        if r.returncode != 0:
            return None, "npm could not install the interop tools: " + r.stderr[-300:]
    return tools, None


def test_duckdb_and_arrow_read_our_files(db, tmp_path, tmp_path_factory):
    tools, reason = interop_tools(tmp_path_factory)
    if tools is None:
        pytest.skip(reason)
    ids = db.add_nodes([(["Person", "Employee"], json.dumps({"name": "Ann", "mixed": 1, "big": 2**64 - 1})),
                        ([], json.dumps({"mixed": "a", "tags": [1, 2], "f": 2.5, "ok": True})),
                        (["City"], json.dumps({"big": 5}))])
    db.add_edges([(ids[0], ids[1], "KNOWS", json.dumps({"since": 2020})), (ids[1], ids[2], "LIVES_IN", "{}")])
    out = tmp_path / "x"
    q(db, f"EXPORT DATABASE '{out}' WITH {{format: 'parquet'}}")
    empty = tmp_path / "empty"
    q(quilfen.Quilfen(str(tmp_path / "emptydb")), f"EXPORT DATABASE '{empty}' WITH {{format: 'parquet'}}")
    script = tmp_path / "interop.js"
    script.write_text(INTEROP_JS)
    seen = {}
    for d in [out, empty]:
        r = subprocess.run(["node", str(script), tools, str(d)], capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stderr
        seen[d] = json.loads(r.stdout)
    nodes = seen[out]["nodes"]
    assert nodes["types"] == [["_id", "BIGINT"], ["_labels", "VARCHAR[]"], ["big", "UBIGINT"], ["f", "DOUBLE"],
                              ["mixed", "VARCHAR"], ["name", "VARCHAR"], ["ok", "BOOLEAN"], ["tags", "VARCHAR"]]
    assert [r[1:] for r in nodes["rows"]] == [
        [["Person", "Employee"], "18446744073709551615", None, "1", "Ann", None, None],
        [[], None, 2.5, '"a"', None, True, "[1,2]"],
        [["City"], "5", None, None, None, None, None]]
    assert nodes["arrow"] == [
        ["_id", "Int64", False, {}], ["_labels", "List<Utf8>", True, {}], ["big", "Uint64", True, {}],
        ["f", "Float64", True, {}], ["mixed", "Utf8", True, {"quilfen:json": "true"}],
        ["name", "Utf8", True, {}], ["ok", "Bool", True, {}], ["tags", "Utf8", True, {"quilfen:json": "true"}]]
    edges = seen[out]["edges"]
    assert edges["types"] == [["_from", "BIGINT"], ["_to", "BIGINT"], ["_type", "VARCHAR"], ["since", "BIGINT"]]
    assert sorted(r[2:] for r in edges["rows"]) == [["KNOWS", "2020"], ["LIVES_IN", None]]
    # An empty database: only the reserved columns, no rows.
    assert seen[empty]["nodes"]["types"] == [["_id", "BIGINT"], ["_labels", "VARCHAR[]"]]
    assert seen[empty]["edges"]["types"] == [["_from", "BIGINT"], ["_to", "BIGINT"], ["_type", "VARCHAR"]]
    assert seen[empty]["nodes"]["rows"] == [] and seen[empty]["edges"]["rows"] == []
