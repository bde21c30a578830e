"""EXPORT DATABASE and IMPORT DATABASE keep the vector embeddings and the
vector configuration: bit for bit, on the node each belonged to, in every
export format; older exports without them import as before, and a damaged
embeddings file fails the import without storing anything."""
import json
import os
import random
import struct
import subprocess
import sys

import pytest

import quilfen
from query_helpers import error_of, q, rows

DIM = 6


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def vec_graph(db, seed, metric, quantization):
    """Nodes keyed by "k"; most carry an embedding. Returns {k: vector}
    of the embeddings that must survive (float32 values)."""
    rng = random.Random(seed)
    db.configure_vector_index(metric, quantization)
    ids = db.add_nodes([(["P"], json.dumps({"k": k})) for k in range(40)])
    kept = {}
    for k, node in enumerate(ids):
        if k % 5 == 4:
            continue  # no embedding
        v = [f32(rng.uniform(-2, 2)) for _ in range(DIM)]
        if k == 0:
            v = [-0.0, 1e-40, f32(0.1), 3.4e38 if metric == "cosine" else 1.0, -1.5, 2.0 ** -126]
            v = [f32(x) for x in v]
        db.upsert_vector(node, v)
        kept[k] = v
    # Replaced, removed, and deleted with its node: only the last state counts.
    db.upsert_vector(ids[1], [f32(x) for x in [1, 2, 3, 4, 5, 6]])
    kept[1] = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    db.remove_vector(ids[2])
    del kept[2]
    q(db, "MATCH (n:P {k: 3}) DETACH DELETE n")
    del kept[3]
    return kept


def keyed_search(db, query):
    """The search answer as (k, distance) pairs, ordered by distance then k."""
    hits = json.loads(db.vector_search(query, 100))
    key = dict(rows(db, "MATCH (n:P) RETURN id(n), n.k"))
    return sorted((h["distance"], key[h["node"]]) for h in hits)


def stored_vectors(db, tmp_path, name):
    """{k: float32 bytes} of every embedding, read from a JSON Lines export
    of db by its own parser of the embeddings file."""
    out = tmp_path / name
    q(db, f"EXPORT DATABASE '{out}'")
    key = {}
    for line in (out / "nodes.jsonl").read_text().splitlines():
        row = json.loads(line)
        key[row["_id"]] = row.get("k")
    data = (out / "vectors.bin").read_bytes()
    assert data[:8] == b"QFVECT\x00\x01"
    (count,) = struct.unpack_from("<Q", data, 12)
    pos, got = 20, {}
    for _ in range(count):
        node, n = struct.unpack_from("<QI", data, pos)
        pos += 12
        got[key[node]] = data[pos:pos + 4 * n]
        pos += 4 * n
    assert pos == len(data)
    return got


@pytest.mark.parametrize("fmt, metric, quantization", [
    ("jsonl", "l2", "int8"), ("csv", "dot", "float16"), ("parquet", "cosine", "float16")])
def test_embeddings_and_configuration_round_trip(tmp_path, fmt, metric, quantization):
    src = quilfen.Quilfen(str(tmp_path / "src"))
    kept = vec_graph(src, 7, metric, quantization)
    out = tmp_path / "exp"
    q(src, f"EXPORT DATABASE '{out}' WITH {{format: '{fmt}'}}")
    assert sorted(os.listdir(out)) == sorted(
        [f"nodes.{fmt}", f"edges.{fmt}", "vectors.bin", "schema.cypher", "index.cypher",
         "copy.cypher"])

    dst = quilfen.Quilfen(str(tmp_path / "dst"))
    # Nodes of its own shift the ids the import gives; an index it cached
    # before the import must follow it.
    dst.add_nodes([(["Q"], "{}"), (["Q"], "{}"), (["Q"], "{}")])
    with pytest.raises(RuntimeError, match="vector index is empty"):
        dst.vector_search([1.0] * DIM, 3)
    q(dst, f"IMPORT DATABASE '{out}'")

    # Bit for bit, on the node of the same key; none where there was none.
    want = {k: struct.pack(f"<{DIM}f", *v) for k, v in kept.items()}
    assert stored_vectors(dst, tmp_path, "again") == want
    # The same nodes at the same distances, under the same metric.
    rng = random.Random(1)
    for query in ([1.0] * DIM, [f32(rng.uniform(-1, 1)) for _ in range(DIM)]):
        assert keyed_search(dst, query) == keyed_search(src, query)
    # The configuration came back: another one is refused while vectors
    # exist, naming the imported one.
    name = {"l2": "L2", "dot": "Dot", "cosine": "Cosine"}[metric]
    quant = {"int8": "Int8", "float16": "Float16"}[quantization]
    other = "cosine" if metric != "cosine" else "l2"
    with pytest.raises(RuntimeError, match=rf"already configured \(VectorIndexOptions "
                                           rf"\{{ metric: {name}, quantization: {quant} \}}\)"):
        dst.configure_vector_index(other, quantization)


def test_export_without_embeddings_imports_as_before(tmp_path):
    src = quilfen.Quilfen(str(tmp_path / "src"))
    q(src, "CREATE (:P {k: 1})-[:R]->(:P {k: 2})")
    out = tmp_path / "exp"
    q(src, f"EXPORT DATABASE '{out}'")
    # A database with embeddings of its own under another configuration
    # keeps them and its configuration.
    dst = quilfen.Quilfen(str(tmp_path / "dst"))
    dst.configure_vector_index("l2")
    (mine,) = dst.add_nodes([(["M"], "{}")])
    dst.upsert_vector(mine, [3.0, 4.0])
    assert rows(dst, f"IMPORT DATABASE '{out}'") == [["nodes", "nodes", 2], ["edges", "relationships", 1]]
    assert json.loads(dst.vector_search([0.0, 0.0], 5)) == [{"distance": 25.0, "node": mine}]
    # An export written before embeddings were exported has no vectors.bin.
    os.remove(out / "vectors.bin")
    old = quilfen.Quilfen(str(tmp_path / "old"))
    assert rows(old, f"IMPORT DATABASE '{out}'") == [["nodes", "nodes", 2], ["edges", "relationships", 1]]
    assert rows(old, "MATCH (a)-[:R]->(b) RETURN a.k, b.k") == [[1, 2]]
    with pytest.raises(RuntimeError, match="vector index is empty"):
        old.vector_search([1.0, 0.0], 1)
    # A configuration chosen before any embedding was stored comes along.
    src.configure_vector_index("l2")
    q(src, f"EXPORT DATABASE '{out}'")
    fresh = quilfen.Quilfen(str(tmp_path / "fresh"))
    q(fresh, f"IMPORT DATABASE '{out}'")
    (node,) = rows(fresh, "MATCH (n {k: 1}) RETURN id(n)")[0]
    fresh.upsert_vector(node, [3.0, 4.0])
    assert json.loads(fresh.vector_search([0.0, 0.0], 1)) == [{"distance": 25.0, "node": node}]


def small_export(tmp_path):
    src = quilfen.Quilfen(str(tmp_path / "src"))
    a, b = src.add_nodes([(["P"], '{"k": 1}'), (["P"], '{"k": 2}')])
    src.upsert_vector(a, [1.0, 0.0])
    src.upsert_vector(b, [0.0, 1.0])
    out = tmp_path / "exp"
    q(src, f"EXPORT DATABASE '{out}'")
    return out, a


def patched(data, offset, raw):
    return data[:offset] + raw + data[offset + len(raw):]


# Header (20 bytes), then records of 8 + 4 + 2 * 4 bytes.
@pytest.mark.parametrize("damage, message", [
    (lambda d: d[:-1], "is damaged: the file ended early"),
    (lambda d: d + b"\0", "is damaged: bytes after the last embedding"),
    (lambda d: d[:19], "is damaged: shorter than its header"),
    (lambda d: patched(d, 0, b"X"), "it does not begin as an embeddings file does"),
    (lambda d: patched(d, 8, b"\x02"), "unknown flags"),
    (lambda d: patched(d, 9, b"\x03"), "unknown metric tag 3"),
    (lambda d: patched(d, 10, b"\x09"), "unknown quantization tag 9"),
    (lambda d: patched(d, 12, struct.pack("<Q", 2**64 - 1)), "announces more embeddings than it holds"),
    (lambda d: patched(d, 12, struct.pack("<Q", 3)), "the file ended early"),
    (lambda d: patched(d, 28, struct.pack("<I", 2**32 - 1)), "the file ended early"),
    (lambda d: patched(d, 28, struct.pack("<I", 0)), "embedding must not be empty"),
    (lambda d: patched(d, 48, struct.pack("<I", 1)), "dimension mismatch: index expects 2, got 1"),
    (lambda d: patched(d, 20, struct.pack("<Q", 99)), "the embedding of _id 99 belongs to no node"),
    (lambda d: patched(d, 32, struct.pack("<f", float("nan"))), "must hold finite numbers"),
])
def test_damaged_embeddings_file_stores_nothing(tmp_path, damage, message):
    out, _ = small_export(tmp_path)
    path = out / "vectors.bin"
    path.write_bytes(damage(path.read_bytes()))
    dst = quilfen.Quilfen(str(tmp_path / "dst"))
    assert message in error_of(dst, f"IMPORT DATABASE '{out}'")
    assert rows(dst, "MATCH (n) RETURN count(n)") == [[0]]


def test_conflicting_configuration_or_dimensions_refused(tmp_path):
    out, _ = small_export(tmp_path)  # cosine, 2 components
    dst = quilfen.Quilfen(str(tmp_path / "dst"))
    dst.configure_vector_index("dot")
    (mine,) = dst.add_nodes([(["M"], "{}")])
    dst.upsert_vector(mine, [1.0, 1.0])
    assert "already configured (VectorIndexOptions { metric: Dot" in error_of(
        dst, f"IMPORT DATABASE '{out}'")
    wide = quilfen.Quilfen(str(tmp_path / "wide"))
    (w,) = wide.add_nodes([(["M"], "{}")])
    wide.upsert_vector(w, [1.0, 1.0, 1.0])
    assert "dimension mismatch: index expects 3, got 2" in error_of(wide, f"IMPORT DATABASE '{out}'")
    for db in (dst, wide):
        assert rows(db, "MATCH (n) RETURN count(n)") == [[1]]


def test_configuration_given_to_the_database_is_kept(tmp_path):
    out, _ = small_export(tmp_path)  # cosine (the default), 2 components
    # Given another configuration and no embedding yet: refused, nothing stored.
    dst = quilfen.Quilfen(str(tmp_path / "dst"))
    dst.configure_vector_index("l2")
    assert "already configured (VectorIndexOptions { metric: L2" in error_of(
        dst, f"IMPORT DATABASE '{out}'")
    assert rows(dst, "MATCH (n) RETURN count(n)") == [[0]]
    # Given the export's own configuration: imported.
    same = quilfen.Quilfen(str(tmp_path / "same"))
    same.configure_vector_index("cosine")
    assert rows(same, f"IMPORT DATABASE '{out}'") == [
        ["nodes", "nodes", 2], ["edges", "relationships", 0]]
    assert len(json.loads(same.vector_search([1.0, 0.0], 5))) == 2


def test_repeated_id_in_embeddings_file_stores_nothing(tmp_path):
    out, _ = small_export(tmp_path)
    path = out / "vectors.bin"
    data = path.read_bytes()
    # The second record (from byte 20 + 16) takes the first one's _id.
    path.write_bytes(patched(data, 36, data[20:28]))
    dst = quilfen.Quilfen(str(tmp_path / "dst"))
    (first,) = struct.unpack_from("<Q", data, 20)
    assert f"vectors.bin: _id {first} has more than one embedding" in error_of(
        dst, f"IMPORT DATABASE '{out}'")
    assert rows(dst, "MATCH (n) RETURN count(n)") == [[0]]


# Only a missing vectors.bin means an export without embeddings; any other
# entry under the name fails the import, naming it, and stores nothing.
@pytest.mark.parametrize("entry, kind", [
    ("dangling link", "a symbolic link"),
    ("link to a copy", "a symbolic link"),
    ("link to a device", "a symbolic link"),
    ("directory", "a directory"),
    ("fifo", "a FIFO"),
])
def test_embeddings_entry_not_a_regular_file_fails(tmp_path, entry, kind):
    out, _ = small_export(tmp_path)
    path = out / "vectors.bin"
    copy = tmp_path / "copy.bin"
    copy.write_bytes(path.read_bytes())
    path.unlink()
    {"dangling link": lambda: path.symlink_to(out / "gone"),
     "link to a copy": lambda: path.symlink_to(copy),
     "link to a device": lambda: path.symlink_to("/dev/zero"),
     "directory": lambda: path.mkdir(),
     "fifo": lambda: os.mkfifo(path)}[entry]()
    dst = quilfen.Quilfen(str(tmp_path / "dst"))
    assert f"'{path}' is {kind}, not a regular file" in error_of(dst, f"IMPORT DATABASE '{out}'")
    assert rows(dst, "MATCH (n) RETURN count(n)") == [[0]]


def test_data_file_fifo_fails_without_waiting(tmp_path):
    """A FIFO in place of a data file is refused at once (opening it for
    reading would wait for a writer): run in a child, so a wait cannot hang
    the suite."""
    out, _ = small_export(tmp_path)
    (out / "nodes.jsonl").unlink()
    os.mkfifo(out / "nodes.jsonl")
    script = ("import sys, quilfen\n"
              "db = quilfen.Quilfen(sys.argv[1])\n"
              "try:\n"
              "    db.query(f\"IMPORT DATABASE '{sys.argv[2]}'\")\n"
              "except RuntimeError as e:\n"
              "    print(e)\n")
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "dst"), str(out)],
                          capture_output=True, text=True, timeout=60)
    assert f"'{out / 'nodes.jsonl'}' is a FIFO, not a regular file" in done.stdout, done.stderr
