import gc
import json
import os
import stat
import time

import pytest

from quilfen import Quilfen


def fill(db):
    a = db.add_node("Person", '{"name": "Ada"}')
    b = db.add_node(["Person", "Admin"], '{"name": "Bob"}')
    e = db.add_edge(a, b, "KNOWS", '{"since": 2020}')
    return a, b, e


def content(db, nodes, edges):
    return ([(db.get_node(n), db.node_labels(n)) for n in nodes],
            [db.get_edge(e) for e in edges])


@pytest.mark.parametrize("compact", [False, True])
def test_backup_restore_round_trip(db, tmp_path, compact):
    a, b, e = fill(db)
    target = tmp_path / "snap.mdb"
    (db.backup_compact if compact else db.backup)(str(target))
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o600
    dest = tmp_path / "x" / "y" / "restored"
    Quilfen.restore(snapshot_path=str(target), destination_path=str(dest))
    assert stat.S_IMODE(os.stat(dest / "data.mdb").st_mode) == 0o600
    restored = Quilfen(str(dest))
    assert content(restored, [a, b], [e]) == content(db, [a, b], [e])
    # Counters came along: new ids continue after the old ones.
    assert restored.add_node("P", "{}") == b + 1
    assert json.loads(restored.get_edge(e))["type"] == "KNOWS"


def test_backup_overwrites_existing_file(db, tmp_path):
    fill(db)
    target = tmp_path / "snap"
    target.write_bytes(b"x" * (4 << 20))
    db.backup(str(target))
    assert os.path.getsize(target) < (4 << 20)
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []


def test_backup_to_missing_directory(db, tmp_path):
    with pytest.raises(RuntimeError, match="^storage: "):
        db.backup(str(tmp_path / "missing" / "snap"))
    assert not (tmp_path / "missing").exists()


def test_failed_backup_keeps_older_one(db, tmp_path):
    fill(db)
    target = tmp_path / "snapdir"
    target.mkdir()  # renaming over a directory fails
    (target / "keep").write_text("k")
    with pytest.raises(RuntimeError):
        db.backup(str(target))
    assert (target / "keep").read_text() == "k"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["db", "snapdir"]  # no temp file


def test_backup_refuses_own_files(db, db_path):
    for name in ("data.mdb", "lock.mdb"):
        with pytest.raises(RuntimeError, match="^invalid argument: .*open database"):
            db.backup(os.path.join(db_path, name))
    assert db.add_node("A", "{}") >= 0


def test_restore_refusals(db, tmp_path):
    fill(db)
    snap = tmp_path / "snap"
    db.backup(str(snap))
    dest = tmp_path / "dest"
    dest.mkdir()
    (dest / "other").write_text("o")
    Quilfen.restore(str(snap), str(dest))  # other files are fine
    before = (dest / "data.mdb").read_bytes()
    with pytest.raises(RuntimeError) as e:
        Quilfen.restore(str(snap), str(dest))
    assert str(e.value) == (
        f"invalid argument: {dest} already contains a database (data.mdb); restore into a new "
        "or empty directory rather than overwriting it")
    assert (dest / "data.mdb").read_bytes() == before


def test_restore_does_not_follow_symlink(db, tmp_path):
    fill(db)
    snap = tmp_path / "snap"
    db.backup(str(snap))
    dest = tmp_path / "dest"
    dest.mkdir()
    os.symlink(tmp_path / "victim", dest / "data.mdb")  # dangling link
    with pytest.raises(RuntimeError, match="already contains a database"):
        Quilfen.restore(str(snap), str(dest))
    assert not (tmp_path / "victim").exists()


def test_restore_bad_sources(tmp_path):
    # The source is opened and checked before anything is written.
    with pytest.raises(RuntimeError, match="^io: "):
        Quilfen.restore(str(tmp_path / "missing"), str(tmp_path / "d1"))
    assert not (tmp_path / "d1").exists()
    with pytest.raises(RuntimeError) as e:
        Quilfen.restore(str(tmp_path), str(tmp_path / "d2"))
    assert str(e.value) == (
        "io: the source path is neither a regular file nor a symlink to a regular file")
    assert not (tmp_path / "d2" / "data.mdb").exists()


def test_restore_nul_in_snapshot_path_creates_nothing(tmp_path):
    dest = tmp_path / "a" / "b"
    with pytest.raises(RuntimeError) as e:
        Quilfen.restore(str(tmp_path / "sn\0ap"), str(dest))
    assert str(e.value) == "io: file name contained an unexpected NUL byte"
    assert not (tmp_path / "a").exists()


def damaged_backups(good):
    """(name, bytes) of files that are not whole database files."""
    page = 4096
    magic_at, last_page_at = 16, 16 + 120
    bad_magic = bytearray(good)
    bad_magic[page + magic_at] ^= 0xFF  # the second meta page
    overflowing = bytearray(good)
    for meta in (0, page):
        overflowing[meta + last_page_at: meta + last_page_at + 8] = (2**64 - 1).to_bytes(8, "little")
    return [
        ("text", b"name,age\nada,36\n" * 50),
        ("empty", b""),
        ("one page", good[:page]),
        ("truncated", good[: len(good) - page]),
        ("bad magic", bytes(bad_magic)),
        ("last page overflows", bytes(overflowing)),
    ]


def test_restore_refuses_files_that_are_not_databases(db, tmp_path):
    fill(db)
    snap = tmp_path / "snap"
    db.backup(str(snap))
    good = snap.read_bytes()
    assert len(good) % 4096 == 0 and len(good) >= 3 * 4096
    for i, (name, data) in enumerate(damaged_backups(good)):
        source = tmp_path / f"bad{i}"
        source.write_bytes(data)
        dest = tmp_path / f"dest{i}"
        with pytest.raises(RuntimeError, match="^invalid argument: .* is not a database backup file"):
            Quilfen.restore(str(source), str(dest))
        assert not dest.exists(), name
    # The intact file still restores and opens.
    Quilfen.restore(str(snap), str(tmp_path / "ok"))
    restored = Quilfen(str(tmp_path / "ok"))
    assert json.loads(restored.query("MATCH (n) RETURN count(n)"))["records"][0]["values"] == [2]


def test_restore_through_instance_and_types(db, tmp_path):
    with pytest.raises(TypeError):
        Quilfen.restore(b"x", "y")
    with pytest.raises(RuntimeError):
        db.restore(str(tmp_path / "missing"), str(tmp_path / "d"))


def test_backup_during_writes_holds_whole_batches(db, tmp_path):
    import threading

    stop = threading.Event()
    batches = []

    def writer():
        b = 0
        while not stop.is_set() and b < 200:
            batches.append(db.add_nodes([("B", json.dumps({"batch": b}))] * 10))
            b += 1

    t = threading.Thread(target=writer)
    t.start()
    while len(batches) < 3:
        time.sleep(0.001)
    db.backup(str(tmp_path / "snap"))
    stop.set()
    t.join()
    Quilfen.restore(str(tmp_path / "snap"), str(tmp_path / "r"))
    restored = Quilfen(str(tmp_path / "r"))
    present = [sum(restored.get_node(n) is not None for n in ids) for ids in batches]
    assert all(p in (0, 10) for p in present)
    assert present[0] == 10
