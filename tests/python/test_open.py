import contextlib
import gc
import os
import time

import pytest

from quilfen import Quilfen

ALREADY_OPEN = ("storage: this database is already open in this process: use the handle that "
                "opened it (the directory opens again once every reference to that handle is "
                "gone)")


def test_create_and_reopen(tmp_path):
    path = tmp_path / "a" / "b" / "db"
    db = Quilfen(str(path))
    nid = db.add_node("P", '{"x": 1}')
    del db
    gc.collect()
    assert (path / "data.mdb").exists()
    db = Quilfen(str(path), None)
    assert db.get_node(nid) == '{"x":1}'


def test_already_open_any_spelling(tmp_path, monkeypatch):
    real = tmp_path / "db"
    db = Quilfen(str(real))
    link = tmp_path / "link"
    os.symlink(real, link)
    monkeypatch.chdir(tmp_path)
    spellings = [str(real), str(link), "db", "./db", str(tmp_path / "db" / ".." / "db"), "link"]
    for spelling in spellings:
        with pytest.raises(RuntimeError) as e:
            Quilfen(spelling)
        assert str(e.value) == ALREADY_OPEN
    del db
    gc.collect()
    Quilfen("link")  # free again once the first handle is gone


def test_stale_snapshot_file_removed(tmp_path):
    path = tmp_path / "db"
    path.mkdir()
    (path / "csr_snapshot.bin").write_bytes(b"old")
    Quilfen(str(path))
    assert not (path / "csr_snapshot.bin").exists()


def test_file_as_path(tmp_path):
    f = tmp_path / "file"
    f.write_text("x")
    with pytest.raises(RuntimeError, match="^io: "):
        Quilfen(str(f))


def test_nul_in_path(tmp_path):
    with pytest.raises(RuntimeError) as e:
        Quilfen(str(tmp_path) + "/a\0b")
    assert str(e.value) == "io: file name contained an unexpected NUL byte"


@pytest.mark.parametrize(
    "kwargs, exc",
    [({"map_size_gb": -1}, OverflowError), ({"map_size_gb": "1"}, TypeError),
     ({"map_size_gb": 2**64}, OverflowError), ({"map_size_gb": 1.0}, TypeError)],
)
def test_map_size_conversion(tmp_path, kwargs, exc):
    with pytest.raises(exc):
        Quilfen(str(tmp_path / "db"), **kwargs)
    assert not (tmp_path / "db").exists()


def test_map_size_too_large_for_bytes(tmp_path):
    with pytest.raises(ValueError, match="must fit in 64 bits"):
        Quilfen(str(tmp_path / "db"), 2**34)
    with pytest.raises(ValueError):
        Quilfen(str(tmp_path / "db"), 2**64 - 1)


def test_map_size_values(tmp_path):
    db = Quilfen(str(tmp_path / "a"), map_size_gb=2)
    db.add_node("A", "{}")
    db0 = Quilfen(str(tmp_path / "b"), 0)
    db0.add_node("A", "{}")


def test_bytes_path(tmp_path):
    with pytest.raises(TypeError):
        Quilfen(str(tmp_path / "db").encode())


def test_two_threads_open_same_directory(tmp_path):
    import threading

    path = str(tmp_path / "db")
    outcomes = []
    handles = []
    barrier = threading.Barrier(2)

    def opener():
        barrier.wait()
        try:
            handles.append(Quilfen(path))
            outcomes.append("ok")
        except RuntimeError as e:
            outcomes.append(str(e))

    threads = [threading.Thread(target=opener) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(outcomes) == sorted(["ok", ALREADY_OPEN])


# Sharing a database with other processes.

def child_env():
    import quilfen
    return dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(quilfen.__file__)))


@contextlib.contextmanager
def child_scripts(path):
    """start(script) runs a Python script on `path` in a child process
    (stdin and stdout piped); children still running at the end are killed."""
    import subprocess
    import sys
    children = []

    def start(script):
        child = subprocess.Popen([sys.executable, "-c", script, path], env=child_env(),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        children.append(child)
        return child

    try:
        yield start
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()


@pytest.fixture
def one_node_db(tmp_path):
    """The path of a database holding one node (:Old), not open here."""
    path = str(tmp_path / "db")
    Quilfen(path).add_node("Old", "{}")
    gc.collect()
    return path


def expect_interrupted(child, what):
    """The child's next line reports a KeyboardInterrupt. The writer it waits
    for holds its lock until the test lets it go (or, a quilfen write, far
    longer than the waits take): a wait deaf to Ctrl-C never ends, and the
    guard below only keeps such a fault from hanging the run."""
    import select
    heard, _, _ = select.select([child.stdout], [], [], 120)
    assert heard, f"{what} did not hear Ctrl-C"
    word, *_ = child.stdout.readline().split()
    assert word == "interrupted"


WRITER = """
import sys, quilfen
db = quilfen.Quilfen(sys.argv[1], map_size_gb=int(sys.argv[2]))
print("writing", flush=True)
db.query(sys.argv[3])
print("done", flush=True)
"""


def test_opening_does_not_wait_for_another_processes_write(tmp_path):
    import subprocess
    import sys
    path = str(tmp_path / "db")
    Quilfen(path).add_node("Old", "{}")
    gc.collect()
    writer = subprocess.Popen(
        [sys.executable, "-c", WRITER, path, "1",
         "UNWIND range(1, 3000000) AS i CREATE (:New {i: i})"],
        env=child_env(), stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline() == "writing\n"
        time.sleep(0.5)  # the write has begun
        db = Quilfen(path)  # the writer holds LMDB's writer lock meanwhile
        still_writing = writer.poll() is None
        count = db.query("MATCH (n) RETURN count(n) AS c")
    finally:
        writer.wait(timeout=300)
    assert still_writing
    assert count == '{"columns":["c"],"records":[{"values":[1]}],"statement_count":1}'


def test_a_map_grown_by_another_process_is_adopted(tmp_path):
    import subprocess
    import sys
    path = str(tmp_path / "db")
    db = Quilfen(path, map_size_gb=0)  # LMDB's own default map: 1 MiB
    db.add_node("Mine", "{}")
    # Another process grows the data past that map.
    subprocess.run([sys.executable, "-c", WRITER, path, "1",
                    "UNWIND range(1, 20000) AS i CREATE (:Theirs {s: 'abcdefghijklmnopqrstuvwxyz'})"],
                   env=child_env(), check=True, capture_output=True, timeout=120)
    # Reads and writes go on in the larger map.
    db.add_node("Mine", "{}")
    assert db.query("MATCH (n) RETURN labels(n)[0] AS l, count(*) AS c ORDER BY l") == (
        '{"columns":["l","c"],"records":[{"values":["Mine",2]},{"values":["Theirs",20000]}],'
        '"statement_count":1}')


def forked_child(path, queue):
    import quilfen
    try:
        inherited = quilfen_inherited.query("RETURN 1")  # noqa: F821
    except RuntimeError as e:
        inherited = str(e)
    own = quilfen.Quilfen(path)
    own.add_node("Child", "{}")
    queue.put((inherited, own.query("MATCH (n) RETURN count(n) AS c")))


def test_a_forked_child_opens_its_own_environment(tmp_path):
    import multiprocessing
    path = str(tmp_path / "db")
    global quilfen_inherited
    quilfen_inherited = Quilfen(path)
    quilfen_inherited.add_node("Parent", "{}")
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=forked_child, args=(path, queue))
    child.start()
    inherited, counted = queue.get(timeout=120)
    child.join(timeout=120)
    assert child.exitcode == 0
    # The parent's handle is not used in the child; the child's own is.
    assert "this database handle was opened by the process this one was forked from" in inherited
    assert counted == '{"columns":["c"],"records":[{"values":[2]}],"statement_count":1}'
    # The parent's handle goes on as before.
    assert quilfen_inherited.query("MATCH (n) RETURN count(n) AS c") == counted
    del quilfen_inherited


def forked_backups(directory, queue):
    refused = []
    for backup in (quilfen_inherited.backup, quilfen_inherited.backup_compact):  # noqa: F821
        try:
            backup(os.path.join(directory, "copy.mdb"))
            refused.append("written")
        except RuntimeError as e:
            refused.append(str(e))
    queue.put((refused, os.listdir(directory)))


def test_a_forked_child_refuses_backups_of_the_inherited_handle(tmp_path):
    import multiprocessing
    global quilfen_inherited
    quilfen_inherited = Quilfen(str(tmp_path / "db"))
    quilfen_inherited.add_node("Parent", "{}")
    backups = tmp_path / "backups"
    backups.mkdir()
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=forked_backups, args=(str(backups), queue))
    child.start()
    refused, written = queue.get(timeout=120)
    child.join(timeout=120)
    assert child.exitcode == 0
    assert len(refused) == 2
    for text in refused:
        assert "this database handle was opened by the process this one was forked from" in text
    assert written == []
    quilfen_inherited.backup(str(backups / "parent.mdb"))  # the parent's still works
    del quilfen_inherited


# A child started by fork() while the background snapshot rebuild runs ends
# as soon as its interpreter has shut down: its exit waits for no thread of
# its parent (it would have waited a minute for the rebuild's, which it
# does not have, and for ever to join it when the inherited handle closes).
FORK_DURING_REBUILD = """
import os, sys, time, quilfen
db = quilfen.Quilfen(sys.argv[1])
db.query("UNWIND range(1, 200000) AS x CREATE (:N {x: x})")
pid = os.fork()
if pid == 0:
    sys.exit(0)  # the interpreter's whole exit, the handle's closing and exit hooks included
started = time.monotonic()
while os.waitpid(pid, os.WNOHANG) == (0, 0):
    if time.monotonic() - started > 30:
        os.kill(pid, 9)
        print("still running after 30 s", flush=True)
        sys.exit(1)
    time.sleep(0.01)
print("ended", flush=True)
"""


def test_a_child_forked_during_the_snapshot_rebuild_exits_at_once(tmp_path):
    import subprocess
    import sys
    child = subprocess.run([sys.executable, "-c", FORK_DURING_REBUILD, str(tmp_path / "db")],
                           env=child_env(), capture_output=True, text=True, timeout=300)
    assert child.stdout == "ended\n", child.stderr


# Another process grows the file while a statement of this process runs:
# the next statement waits until that one has ended (hearing Ctrl-C), then
# takes the larger map and goes on.
GROWN_MEANWHILE = """
import os, signal, sys, threading, time, quilfen
signal.signal(signal.SIGINT, signal.default_int_handler)
db = quilfen.Quilfen(sys.argv[1], map_size_gb=0)  # LMDB's own default map: 1 MiB
db.add_node("Mine", "{}")
long = []
# Long enough to outlast the other process's write and the interrupt below
# on a fast machine (it takes seconds): the test reads nothing of its time.
reader = threading.Thread(target=lambda: long.append(db.query(
    "MATCH (n) UNWIND range(1, 30000000) AS i WITH i WHERE i % 7 = 3 RETURN count(*) AS c")))
reader.start()
time.sleep(0.5)
print("reading", flush=True)
sys.stdin.readline()  # another process has grown the file
threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
try:
    db.query("MATCH (n) RETURN count(n) AS c")
    print("read", flush=True)
except KeyboardInterrupt:
    print("interrupted", reader.is_alive(), flush=True)
except RuntimeError as e:
    print("failed", e, flush=True)
running = reader.is_alive()
db.add_node("Mine", "{}")  # waits for the long statement, then takes the larger map
print(running, long, flush=True)
print(db.query("MATCH (n) RETURN labels(n)[0] AS l, count(*) AS c ORDER BY l"), flush=True)
"""


def test_a_map_grown_while_a_statement_runs_is_taken_once_it_ends(tmp_path):
    import subprocess
    import sys
    path = str(tmp_path / "db")
    with child_scripts(path) as start:
        mine = start(GROWN_MEANWHILE)
        assert mine.stdout.readline() == "reading\n"
        subprocess.run([sys.executable, "-c", WRITER, path, "1",
                        "UNWIND range(1, 20000) AS i CREATE (:Theirs {s: 'abcdefghijklmnopqrstuvwxyz'})"],
                       env=child_env(), check=True, capture_output=True, timeout=120)
        out, _ = mine.communicate("\n", timeout=300)
    assert mine.returncode == 0
    assert out.splitlines() == [
        "interrupted True",
        'True [\'{"columns":["c"],"records":[{"values":[4285714]}],"statement_count":1}\']',
        '{"columns":["l","c"],"records":[{"values":["Mine",2]},{"values":["Theirs",20000]}],'
        '"statement_count":1}']


# Another process grows the file while threads of this one keep running
# statements back to back (reads, or backups): a statement that needs the
# larger map gets it although the count of running ones seldom drops to
# zero, and the others go on.
GROWN_WHILE_BUSY = """
import os, sys, threading, time, quilfen
db = quilfen.Quilfen(sys.argv[1], map_size_gb=0)  # LMDB's own default map: 1 MiB
db.add_node("A", "{}")
stop = threading.Event()
done = []

def reads():
    while not stop.is_set():
        db.query("UNWIND range(1, 3000000) AS x RETURN count(x)")
    done.append("reads")

def backups():
    while not stop.is_set():
        db.backup(os.path.join(os.path.dirname(sys.argv[1]), "copy.mdb"))
    done.append("backups")

threads = [threading.Thread(target=reads if kind == "reads" else backups)
           for kind in sys.argv[2].split(",")]
for t in threads:
    t.start()
time.sleep(0.5)
print("busy", flush=True)
sys.stdin.readline()  # another process has grown the file
# A generous bound, no measure of speed: a read still waiting then waits
# for the threads, which stop here.
watchdog = threading.Timer(60, stop.set)
watchdog.start()
count = db.query("MATCH (n:A) RETURN count(n) AS c")
in_time = not stop.is_set()
watchdog.cancel()
stop.set()
for t in threads:
    t.join()
print(in_time, count, sorted(done), flush=True)
"""


@pytest.mark.parametrize("threads", ["reads,reads", "reads,backups"])
def test_a_grown_map_is_taken_while_other_threads_keep_running_statements(tmp_path, threads):
    import subprocess
    import sys
    path = str(tmp_path / "db")
    with child_scripts(path) as start:
        mine = subprocess.Popen([sys.executable, "-c", GROWN_WHILE_BUSY, path, threads],
                                env=child_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            assert mine.stdout.readline() == "busy\n"
            subprocess.run([sys.executable, "-c", WRITER, path, "1",
                            "UNWIND range(1, 20000) AS i CREATE (:A {s: 'abcdefghijklmnopqrstuvwxyz'})"],
                           env=child_env(), check=True, capture_output=True, timeout=120)
            out, err = mine.communicate("\n", timeout=300)
        finally:
            if mine.poll() is None:
                mine.kill()
    assert mine.returncode == 0, err
    kinds = sorted(threads.split(","))
    assert out == f'True {{"columns":["c"],"records":[{{"values":[20001]}}],"statement_count":1}} {kinds}\n'


# A file that lacks one of its named tables (as one of an older layout does)
# gets them in a write at open, which waits for another process's write.
# Ctrl-C ends that wait. Opening the directory again at once waits for the
# other write too, then succeeds: nothing of the stopped open stays open.
HOLDER = """
import sys, lmdb
env = lmdb.open(sys.argv[1], max_dbs=16, map_size=1 << 30)
with env.begin(write=True) as txn:
    txn.drop(env.open_db(b"vectors", txn=txn))
txn = env.begin(write=True)  # LMDB's writer lock, until told to end
print("holding", flush=True)
sys.stdin.readline()
txn.abort()
"""

OPENER = """
import os, signal, sys, threading, time, quilfen
signal.signal(signal.SIGINT, signal.default_int_handler)
threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
started = time.monotonic()
try:
    quilfen.Quilfen(sys.argv[1])
    print("opened", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - started, flush=True)
print(quilfen.Quilfen(sys.argv[1]).query("MATCH (n) RETURN count(n) AS c"), flush=True)
"""


def test_ctrl_c_ends_an_open_waiting_for_another_processes_write(one_node_db):
    path = one_node_db
    with child_scripts(path) as start:
        holder = start(HOLDER)
        assert holder.stdout.readline() == "holding\n"
        opener = start(OPENER)
        expect_interrupted(opener, "the open")
        time.sleep(0.3)  # the second open waits meanwhile
        holder.communicate("\n", timeout=60)
        reopened, _ = opener.communicate(timeout=60)
    assert opener.returncode == 0
    assert reopened == '{"columns":["c"],"records":[{"values":[1]}],"statement_count":1}\n'
    Quilfen(path)  # with every named table again


# A write waiting for another process's write hears Ctrl-C and stores
# nothing. The other write is a quilfen statement (killed at the end: its
# process's locks go with it), or a program holding LMDB's writer lock after
# the file lock every quilfen writer takes first.
QUILFEN_HOLDER = """
import sys, quilfen
db = quilfen.Quilfen(sys.argv[1], map_size_gb=4)
print("holding", flush=True)
db.query("UNWIND range(1, 3000000) AS i CREATE (:Theirs {i: i})")
"""

LMDB_HOLDER = """
import fcntl, os, sys, lmdb
env = lmdb.open(sys.argv[1], max_dbs=16, map_size=1 << 30)
data = os.open(os.path.join(sys.argv[1], "data.mdb"), os.O_RDWR)
fcntl.lockf(data, fcntl.LOCK_EX)
txn = env.begin(write=True)
print("holding", flush=True)
sys.stdin.readline()
txn.abort()
"""

WAITER = """
import os, signal, sys, threading, time, quilfen
signal.signal(signal.SIGINT, signal.default_int_handler)
db = quilfen.Quilfen(sys.argv[1])
print("open", flush=True)
sys.stdin.readline()  # another process is writing
for write in (lambda: db.add_node("Mine", "{}"), lambda: db.query("CREATE (:Mine)")):
    threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    started = time.monotonic()
    try:
        write()
        print("stored", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic() - started, flush=True)
sys.stdin.readline()  # the other write has ended
db.add_node("After", "{}")
print(db.query("MATCH (n) RETURN labels(n)[0] AS l, count(*) AS c ORDER BY l"), flush=True)
"""


@pytest.mark.parametrize("holder_script", [QUILFEN_HOLDER, LMDB_HOLDER], ids=["quilfen", "lmdb"])
def test_ctrl_c_ends_a_write_waiting_for_another_processes_write(one_node_db, holder_script):
    path = one_node_db
    with child_scripts(path) as start:
        waiter = start(WAITER)
        assert waiter.stdout.readline() == "open\n"
        holder = start(holder_script)
        assert holder.stdout.readline() == "holding\n"
        time.sleep(0.5)  # the holder's write has begun
        waiter.stdin.write("\n")
        waiter.stdin.flush()
        expect_interrupted(waiter, "add_node")
        expect_interrupted(waiter, "the CREATE statement")
        assert holder.poll() is None  # still writing meanwhile
        if holder_script is QUILFEN_HOLDER:
            holder.kill()
            holder.wait(timeout=60)
        else:
            holder.communicate("\n", timeout=60)
        counted, _ = waiter.communicate("\n", timeout=60)
    assert waiter.returncode == 0
    assert counted == ('{"columns":["l","c"],"records":[{"values":["After",1]},'
                       '{"values":["Old",1]}],"statement_count":1}\n')
