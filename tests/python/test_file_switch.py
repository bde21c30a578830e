"""EXPORT DATABASE, backup and restore write their files beside the target
and then switch them into place. A process killed at any moment leaves the
earlier state or the new one, never a mix, and its temporary files are
removed by the next run into the same place. Ctrl-C before the switch
stops the call with nothing changed; Ctrl-C once the switch has begun is too
late, and the call returns normally.

The signal lands at a chosen system call: the child runs under strace,
which sends it when the child enters its n-th rename (the switch) or its
first fsync (a file complete, not yet in place)."""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import quilfen

pytestmark = pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")

CHILD = textwrap.dedent("""
    import signal, sys
    import quilfen
    # A child of a runner started in the background begins with SIGINT
    # ignored, and Python then leaves it so: install its handler.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    db_dir, call = sys.argv[1], sys.argv[2]
    db = quilfen.Quilfen(db_dir) if db_dir else None
    try:
        eval(compile(call, "<call>", "exec"))
        print("finished")
    except KeyboardInterrupt:
        print("interrupted")
""")


def run_signalled(signal, syscall, nth, db_dir, call):
    """Runs `call` in a child that `signal` reaches on entering its nth
    `syscall`: "killed", "finished" or "interrupted"."""
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1",
               PYTHONPATH=os.path.dirname(os.path.abspath(quilfen.__file__)))
    ran = subprocess.run(
        ["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={syscall}",
         "-e", f"inject={syscall}:signal={signal}:when={nth}",
         sys.executable, "-c", CHILD, str(db_dir or ""), call],
        env=env, capture_output=True, text=True, timeout=120)
    if ran.returncode in (-9, 137):
        return "killed"
    assert ran.returncode == 0, ran.stderr
    return ran.stdout.strip()


def killed_at(syscall, nth, db_dir, call):
    """Whether SIGKILL on entering the nth `syscall` ended the call."""
    outcome = run_signalled("KILL", syscall, nth, db_dir, call)
    assert outcome in ("killed", "finished")
    return outcome == "killed"


EXPORT_FILES = ["copy.cypher", "edges.jsonl", "index.cypher", "nodes.jsonl", "schema.cypher",
                "vectors.bin"]


def export_files(path):
    return {name: (path / name).read_bytes() for name in EXPORT_FILES}


def imported_count(path, home):
    db = quilfen.Quilfen(str(home))
    db.query(f"IMPORT DATABASE '{path}'")
    return json.loads(db.query("MATCH (n) RETURN count(n)"))["records"][0]["values"][0]


# An export over an earlier one, killed before each of the renames of its
# switch and after the last: every file of the directory is the earlier
# export's or every one is the new export's (IMPORT sees that export), and
# the next export into the directory leaves only its own files.
def test_an_export_killed_during_its_switch_leaves_one_whole_export(tmp_path):
    db_dir = tmp_path / "db"
    db = quilfen.Quilfen(str(db_dir))
    db.query("UNWIND range(1, 50) AS i CREATE (:A {i: i})-[:R {i: i}]->(:B)")
    db.query(f"EXPORT DATABASE '{tmp_path / 'old'}'")
    db.query("UNWIND range(1, 70) AS i CREATE (:C {i: i})-[:S]->(:C)")
    db.query("CREATE CONSTRAINT ON (n:C) ASSERT n.i IS UNIQUE")
    db.create_text_index("A", "name")
    c = json.loads(db.query("MATCH (n:C) RETURN id(n) LIMIT 1"))["records"][0]["values"][0]
    db.upsert_vector(c, [1.0, 2.0])
    db.query(f"EXPORT DATABASE '{tmp_path / 'new'}'")
    del db
    old, new = export_files(tmp_path / "old"), export_files(tmp_path / "new")
    assert all(old[name] != new[name] for name in EXPORT_FILES if name != "copy.cypher")
    seen = set()
    for nth in range(1, 9):
        target = tmp_path / f"exp{nth}"
        shutil.copytree(tmp_path / "old", target)
        killed = killed_at("rename", nth, db_dir, f"db.query(\"EXPORT DATABASE '{target}'\")")
        count = imported_count(target, tmp_path / f"import{nth}")
        files = export_files(target)
        outcome = "old" if files == old else "new" if files == new else "mixed"
        assert outcome != "mixed", (nth, {n: files[n] == new[n] for n in EXPORT_FILES})
        assert count == (100 if outcome == "old" else 240)
        seen.add((killed, outcome))
        # The next export cleans up after the killed one.
        db = quilfen.Quilfen(str(db_dir))
        db.query(f"EXPORT DATABASE '{target}'")
        del db
        assert sorted(os.listdir(target)) == EXPORT_FILES
        assert export_files(target) == new
    # Killed before the switch, killed within it, and not killed at all.
    assert seen == {(True, "old"), (True, "new"), (False, "new")}


def process_start(pid):
    """Field 22 of /proc/<pid>/stat: the start time, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[19]


BLOBS = "UNWIND range(1, 20) AS i CREATE (:Blob {s: $s})"
BLOB_TOTALS = "MATCH (n:Blob) RETURN count(n), sum(size(n.s))"


# A backup or restore killed once its temporary file is complete (at its
# fsync) leaves that file behind; the next backup to the same target, or
# restore into the same directory, removes it. A temporary file whose
# writer still runs, or one not named by a writer, stays.
@pytest.mark.parametrize("method", ["backup", "backup_compact", "restore"])
def test_a_killed_backup_or_restore_leaves_a_file_the_next_one_removes(tmp_path, method):
    db_dir = tmp_path / "db"
    db = quilfen.Quilfen(str(db_dir))
    db.query(BLOBS, json.dumps({"s": "x" * 1_000_000}))
    out = tmp_path / "out"
    out.mkdir()
    if method == "restore":
        snap = tmp_path / "snap.mdb"
        db.backup(str(snap))
        call = f"quilfen.Quilfen.restore({str(snap)!r}, {str(out)!r})"
        prefix = ".data.mdb.restore-"
        again = lambda: quilfen.Quilfen.restore(str(snap), str(out))
    else:
        call = f"db.{method}({str(out / 'snap.mdb')!r})"
        prefix = ".snap.mdb.backup-"
        again = lambda: getattr(db, method)(str(out / "snap.mdb"))
    del db
    assert killed_at("fsync", 1, "" if method == "restore" else db_dir, call)
    leftovers = os.listdir(out)
    assert len(leftovers) == 1 and leftovers[0].startswith(prefix), leftovers
    assert os.path.getsize(out / leftovers[0]) > 20_000_000
    # Not a writer's name, or a writer that still runs (this process).
    mine = f"{prefix}{os.getpid()}-{process_start(os.getpid())}-abcdef"
    (out / f"{prefix}XXXXXX").write_bytes(b"someone's")
    (out / mine).write_bytes(b"mine")
    db = quilfen.Quilfen(str(db_dir))
    again()
    expected = ["data.mdb" if method == "restore" else "snap.mdb", mine, f"{prefix}XXXXXX"]
    assert sorted(os.listdir(out)) == sorted(expected)
    if method == "restore":
        restored = quilfen.Quilfen(str(out))
        assert json.loads(restored.query(BLOB_TOTALS))["records"] == [
            {"values": [20, 20_000_000]}]


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """A database, an export of an earlier state of it and one of its
    present state, and a backup of it."""
    home = tmp_path_factory.mktemp("sources")
    db = quilfen.Quilfen(str(home / "db"))
    db.query("UNWIND range(1, 50) AS i CREATE (:A {i: i})")
    db.query(f"EXPORT DATABASE '{home / 'old'}'")
    db.query(BLOBS, json.dumps({"s": "x" * 1_000_000}))
    db.query(f"EXPORT DATABASE '{home / 'new'}'")
    db.backup(str(home / "snap.mdb"))
    del db
    return home


# Ctrl-C (SIGINT) at a chosen step: at the first fsync the files are
# complete but not in place, and the call stops with the target as it was;
# at a rename the switch has begun, and the call completes and returns
# normally, its Ctrl-C dropped.
@pytest.mark.parametrize("kind, syscall, nth, outcome", [
    ("export", "fsync", 1, "interrupted"),
    ("export", "rename", 1, "finished"),
    ("export", "rename", 4, "finished"),
    ("backup", "fsync", 1, "interrupted"),
    ("backup", "rename", 1, "finished"),
    ("restore", "fsync", 1, "interrupted"),
    ("restore", "renameat2", 1, "finished"),
])
def test_sigint_before_the_switch_stops_and_after_it_is_too_late(sources, tmp_path, kind,
                                                                  syscall, nth, outcome):
    target = tmp_path / "target"
    if kind == "export":
        shutil.copytree(sources / "old", target)
        call = f"db.query(\"EXPORT DATABASE '{target}'\")"
        before, after = export_files(sources / "old"), export_files(sources / "new")
        state = lambda: export_files(target)
    elif kind == "backup":
        target.mkdir()
        (target / "snap.mdb").write_bytes(b"an older backup")
        call = f"db.backup({str(target / 'snap.mdb')!r})"
        # A backup is known by its size: the older one's or a full copy's.
        before = {"snap.mdb": len(b"an older backup")}
        after = {"snap.mdb": (sources / "snap.mdb").stat().st_size}
        state = lambda: {n: (target / n).stat().st_size for n in os.listdir(target)}
    else:
        target.mkdir()
        call = f"quilfen.Quilfen.restore({str(sources / 'snap.mdb')!r}, {str(target)!r})"
        before = {}
        after = {"data.mdb": (sources / "snap.mdb").read_bytes()}
        state = lambda: {n: (target / n).read_bytes() for n in os.listdir(target)}
    db_dir = "" if kind == "restore" else sources / "db"
    assert run_signalled("INT", syscall, nth, db_dir, call) == outcome
    assert state() == (before if outcome == "interrupted" else after)
    assert not [n for n in os.listdir(target) if n.startswith(".")]
