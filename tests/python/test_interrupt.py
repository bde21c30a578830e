"""Ctrl-C stops a running query: KeyboardInterrupt within about a second, the
statement's writes discarded, the database usable afterwards.

Each case runs in a child process that sends itself SIGINT, so a signal that
lands after the query never reaches the test runner.

What a stop may still do is bounded by work, never by the clock: the
children measure the processor time of their process (time.process_time,
every thread's), which a busy machine does not stretch as it stretches the
clock, and a wait for another writer is bounded by that writer still
holding its lock when the stop came."""
import collections
import fcntl
import json
import os
import shutil
import subprocess
import sys
import textwrap
import threading

import pytest

import quilfen

CHILD = textwrap.dedent("""
    import glob, json, os, signal, sys, threading, time
    import quilfen
    # A child of a runner started in the background begins with SIGINT
    # ignored, and Python then leaves it so: install its handler.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    db = quilfen.Quilfen(sys.argv[1])
    db.query("CREATE (:Kept {n: 1})")
    sent = []

    def interrupt():
        sent.append(time.process_time())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Timer(1.0, interrupt).start()
    try:
        db.query(sys.argv[2])
        print("finished")
    except KeyboardInterrupt:
        print("interrupted", time.process_time() - sent[0])
    print(db.query("MATCH (n) RETURN labels(n)[0] AS l, count(*) AS c ORDER BY l"))
""")

# sum() makes every row (count(*) alone would count the lists' elements
# without making them, and end long before the signal).
LONG_READ = "UNWIND range(1, 20000) AS a UNWIND range(1, 5000) AS b RETURN sum(b)"
LONG_WRITE = "UNWIND range(1, 2000000) AS i CREATE (:Lost {i: i})"
# Nested deeply enough to run on an execution thread of its own.
DEEP_READ = LONG_READ + " + " + "(" * 500 + "0" + ")" * 500


@pytest.mark.parametrize("query", [LONG_READ, LONG_WRITE, DEEP_READ],
                         ids=["read", "write", "deep"])
def test_sigint_interrupts_a_running_statement(tmp_path, query):
    env = dict(os.environ,
               PYTHONPATH=os.path.dirname(os.path.abspath(quilfen.__file__)))
    ran = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "db"), query], env=env,
                         capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0, ran.stderr
    first, result = ran.stdout.splitlines()
    word, seconds = first.split()
    assert word == "interrupted"
    # The signal comes after 1 s; the query notices within a poll interval
    # of its work, far less than the seconds of work it had left.
    assert float(seconds) < 3.0
    # Nothing of the interrupted statement was written; the handle still works.
    assert result == '{"columns":["l","c"],"records":[{"values":["Kept",1]}],"statement_count":1}'


ANALYTICS_CHILD = textwrap.dedent("""
    import json, os, random, signal, sys, threading, time
    import quilfen
    signal.signal(signal.SIGINT, signal.default_int_handler)  # as above
    db = quilfen.Quilfen(sys.argv[1])
    rng = random.Random(7)
    ids = db.add_nodes([("P", "{}")] * 5000)
    db.add_edges([(rng.choice(ids), rng.choice(ids), "R", "{}") for _ in range(50000)])
    sent = []

    def interrupt():
        sent.append(time.process_time())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Timer(1.0, interrupt).start()
    try:
        db.query(sys.argv[2])
        print("finished")
    except KeyboardInterrupt:
        print("interrupted", time.process_time() - sent[0])
    print(db.query("CALL quilfen.wcc() YIELD nodeId RETURN count(*) AS c"))
""")


# Each runs far longer than a second on 5,000 nodes and 50,000
# relationships: a billion PageRank steps, or one breadth-first search per
# node.
@pytest.mark.parametrize("query", [
    "CALL quilfen.pageRank({iterations: 1000000000})",
    "CALL quilfen.betweenness()",
    "CALL quilfen.harmonic()",
], ids=["pagerank", "betweenness", "harmonic"])
def test_sigint_interrupts_an_analytics_procedure(tmp_path, query):
    env = dict(os.environ,
               PYTHONPATH=os.path.dirname(os.path.abspath(quilfen.__file__)))
    ran = subprocess.run([sys.executable, "-c", ANALYTICS_CHILD, str(tmp_path / "db"), query],
                         env=env, capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0, ran.stderr
    first, result = ran.stdout.splitlines()
    word, seconds = first.split()
    assert word == "interrupted"
    # Processor time of every thread of the team after the signal.
    assert float(seconds) < 3.0
    # The handle still answers, on the same matrices.
    assert result == '{"columns":["c"],"records":[{"values":[5000]}],"statement_count":1}'


# Bulk statements, long methods and waits. The child sends SIGINT once the
# statement is seen under way (its input file partly read, its output file
# begun, its memory grown, its process's processor time grown, or simply
# after a while), so the test does not depend on the machine's speed, and
# reports the processor time from the signal to KeyboardInterrupt, whether
# the writer it waited for (another thread's write, or another process's
# lock on a directory) still held its lock then, and then what the
# database and the file system hold. A statement, setup or later read that
# begins with "db." is a method call (Python), any other a Cypher text.
BULK_CHILD = textwrap.dedent("""
    import fcntl, glob, json, os, signal, sys, threading, time
    import quilfen
    signal.signal(signal.SIGINT, signal.default_int_handler)  # as above
    db_dir, statement, when, after, setup = sys.argv[1:6]

    def run(text):
        if not text.startswith("db."):
            return json.loads(db.query(text))["records"]
        # Compiled first: eval of a text would mark a KeyboardInterrupt
        # raised inside it unhandled, and the child would end by SIGINT.
        return eval(compile(text, "<call>", "eval"))

    if when.startswith("share:"):
        # The statement's whole processor time, measured on a database made
        # the same way: the signal then comes after that share of it.
        db = quilfen.Quilfen(db_dir + "-measured", map_size_gb=4)
        for text in json.loads(setup):
            run(text)
        started_cpu = time.process_time()
        run(statement)
        when = "after:" + str((time.process_time() - started_cpu) * float(when[6:]))
        del db
    db = quilfen.Quilfen(db_dir, map_size_gb=4)
    for text in json.loads(setup):
        run(text)

    def descriptors(path):
        path = os.path.realpath(path)
        for fd in os.listdir("/proc/self/fd"):
            try:
                if os.readlink(f"/proc/self/fd/{fd}") == path:
                    yield fd
            except OSError:
                pass

    def read_fraction(path):
        size = os.path.getsize(path)
        for fd in descriptors(path):
            try:
                with open(f"/proc/self/fdinfo/{fd}") as info:
                    return int(info.readline().split()[1]) / size
            except OSError:
                pass
        return 0.0

    def resident_mb():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

    base_mb = resident_mb()
    kind, _, arg = when.partition(":")
    ready = {
        "reading": lambda: read_fraction(arg) >= 0.25,
        # The file open, or, as an open that waits shows no descriptor yet,
        # two seconds in.
        "opened": lambda: any(True for _ in descriptors(arg)) or time.monotonic() - started >= 2,
        "file": lambda: any(os.path.getsize(p) > 0 for p in glob.glob(arg)),
        "grown": lambda: resident_mb() - base_mb >= float(arg),
        "after": lambda: time.process_time() - started_cpu >= float(arg),
    }.get(kind)
    holder = None
    if kind == "locked":
        # Another thread holds the write lock with a long write; only the
        # main thread polls for Ctrl-C, so that one runs to its end.
        holder = threading.Thread(target=db.query, args=(arg,))
        holder.start()
        time.sleep(0.5)
    def held():
        # Whether the writer waited for still held its lock.
        if holder:
            return "held" if holder.is_alive() else "free"
        if kind != "flocked":
            return "-"
        fd = os.open(arg, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return "free"
        except BlockingIOError:
            return "held"
        finally:
            os.close(fd)

    sent = []

    def watch():
        deadline = time.monotonic() + 600
        while time.monotonic() < deadline:
            if ready is None and time.monotonic() - started >= 0.5 or ready and ready():
                sent.append(time.process_time())
                os.kill(os.getpid(), signal.SIGINT)
                return
            time.sleep(0.002)

    started, started_cpu = time.monotonic(), time.process_time()
    threading.Thread(target=watch, daemon=True).start()
    try:
        run(statement)
        print("finished")
    except KeyboardInterrupt:
        print("interrupted", time.process_time() - sent[0], held())
    if holder:
        holder.join()
    for q in json.loads(after):
        print(json.dumps(run(q)))
""")


def run_bulk_child(tmp_path, statement, when, after, setup=(), within=2.0):
    env = dict(os.environ,
               PYTHONPATH=os.path.dirname(os.path.abspath(quilfen.__file__)))
    ran = subprocess.run([sys.executable, "-c", BULK_CHILD, str(tmp_path / "db"), statement,
                          when, json.dumps(after), json.dumps(list(setup))],
                         env=env, capture_output=True, text=True, timeout=300)
    assert ran.returncode == 0, ran.stderr
    first, *results = ran.stdout.splitlines()
    word, *rest = first.split()
    assert word == "interrupted", ran.stdout
    seconds, held = rest
    if held == "-":
        # The statement looks for Ctrl-C every few milliseconds of its work;
        # `within` is processor time, far more than that and far less than
        # the work it had left.
        assert float(seconds) <= within, ran.stdout
    else:
        # A wait stops while the writer it waits for still holds its lock.
        assert held == "held", ran.stdout
    return [json.loads(r) for r in results]


def write_users(path, n):
    with open(path, "w") as out:
        out.write("name\n")
        out.writelines(f"user{i}\n" for i in range(n))


COUNT = "MATCH (n) RETURN count(n)"


def test_sigint_interrupts_copy(tmp_path):
    data = tmp_path / "users.csv"
    write_users(data, 600_000)
    result = run_bulk_child(tmp_path, f"COPY U FROM '{data}'", f"reading:{data}", [COUNT])
    assert result == [[{"values": [0]}]]


def test_sigint_interrupts_import(tmp_path):
    src = quilfen.Quilfen(str(tmp_path / "src"), map_size_gb=4)
    data = tmp_path / "users.csv"
    write_users(data, 600_000)
    src.query(f"COPY U FROM '{data}'")
    src.query("CREATE CONSTRAINT ON (n:U) ASSERT n.name IS UNIQUE")
    out = tmp_path / "exp"
    src.query(f"EXPORT DATABASE '{out}'")
    del src
    result = run_bulk_child(tmp_path, f"IMPORT DATABASE '{out}'", f"reading:{out}/nodes.jsonl",
                            [COUNT, "CREATE (:U {name: 'user1'}), (:U {name: 'user1'})"])
    # Nothing stored, the constraint of the schema script included.
    assert result[0] == [{"values": [0]}]


def test_sigint_interrupts_export(tmp_path):
    data = tmp_path / "users.csv"
    write_users(data, 600_000)
    db = quilfen.Quilfen(str(tmp_path / "db"), map_size_gb=4)
    db.query(f"COPY U FROM '{data}'")
    del db
    kept = tmp_path / "kept"
    kept.mkdir()
    (kept / "notes.txt").write_text("mine")
    out = kept / "new" / "exp"
    run_bulk_child(tmp_path, f"EXPORT DATABASE '{out}'", f"file:{out}/.export.tmp-*/nodes.jsonl", [])
    # The directories the export made and the files it wrote are gone; what
    # was there before stays.
    assert sorted(os.listdir(kept)) == ["notes.txt"]


# COPY from a FIFO waits for a writer to open it, then for the writer's
# bytes; Ctrl-C stops either wait (the child signals once the statement has
# the FIFO open), as KeyboardInterrupt, and stores nothing, the row already
# read included. The writer here lets go after a while, so that a wait deaf
# to the stop fails the test rather than hanging it.
@pytest.mark.parametrize("name, first", [("pipe.jsonl", b'{"a": 1}\n'), ("pipe.csv", b"a\n1\n")],
                         ids=["jsonl", "csv"])
@pytest.mark.parametrize("writer", ["none", "silent"])
def test_sigint_interrupts_copy_waiting_for_a_fifo(tmp_path, writer, name, first):
    pipe = tmp_path / name
    os.mkfifo(pipe)
    held = []
    if writer == "silent":
        # Read and write: it opens at once, and stays the writer.
        held.append(os.open(pipe, os.O_RDWR))
        os.write(held[0], first)

    def let_go():
        # A writer that comes and goes ends a wait for one.
        os.close(os.open(pipe, os.O_RDWR))
        while held:
            os.close(held.pop())

    release = threading.Timer(10, let_go)
    release.start()
    try:
        result = run_bulk_child(tmp_path, f"COPY N FROM '{pipe}'", f"opened:{pipe}", [COUNT])
    finally:
        release.cancel()
        let_go()
    assert result == [[{"values": [0]}]]


# Another process holds the export directory's lock: IMPORT and EXPORT wait
# for it and stop when asked, while it still holds it, leaving the directory
# as it was. The holder lets go after two minutes, so that a wait deaf to
# the stop fails the test rather than hanging it.
@pytest.mark.parametrize("statement, setup, count", [
    ("IMPORT", [], 0),
    ("EXPORT", ["UNWIND range(1, 50) AS i CREATE (:U {i: i})"], 50),
])
def test_sigint_interrupts_a_wait_for_the_export_directory(tmp_path, statement, setup, count):
    src = quilfen.Quilfen(str(tmp_path / "src"))
    src.query("UNWIND range(1, 100) AS i CREATE (:U {i: i})")
    out = tmp_path / "exp"
    src.query(f"EXPORT DATABASE '{out}'")
    del src
    before = {p.name: p.read_bytes() for p in out.iterdir()}
    fd = os.open(out, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    release = threading.Timer(120, fcntl.flock, [fd, fcntl.LOCK_UN])
    release.start()
    try:
        result = run_bulk_child(tmp_path, f"{statement} DATABASE '{out}'", f"flocked:{out}",
                                [COUNT], setup)
    finally:
        release.cancel()
        os.close(fd)
    assert result == [[{"values": [count]}]]
    assert {p.name: p.read_bytes() for p in out.iterdir()} == before
    imported = quilfen.Quilfen(str(tmp_path / "imported"))
    imported.query(f"IMPORT DATABASE '{out}'")
    assert json.loads(imported.query(COUNT))["records"] == [{"values": [100]}]


HELD = "UNWIND range(1, 1500000) AS i CREATE (:Held {i: i})"
DOCS = "UNWIND range(1, 400000) AS i CREATE (:Doc {body: 'lorem ipsum dolor ' + toString(i)})"


# Statements and methods that write: each stops when asked, whether it waits
# for another thread's write or works, and stores nothing.
NONE = [{"values": [0]}]


@pytest.mark.parametrize("statement, when, setup, after, nothing", [
    ("CREATE (:Waiting)", f"locked:{HELD}", [], "MATCH (n:Waiting) RETURN count(n)", NONE),
    ("db.add_node('Waiting', '{}')", f"locked:{HELD}", [], "MATCH (n:Waiting) RETURN count(n)",
     NONE),
    ("db.add_nodes([('Lost', '{}')] * 3000000)", "", [], "MATCH (n:Lost) RETURN count(n)", NONE),
    ("db.add_edges([(0, 0, 'LOST', '{}')] * 3000000)", "", ["CREATE (:Hub)"],
     "MATCH ()-[r]->() RETURN count(r)", NONE),
    ("db.create_text_index('Doc', 'body')", "", [DOCS], "db.has_text_index('Doc', 'body')", False),
    ("db.upsert_vector(0, [1.0, 2.0])", f"locked:{HELD}", ["CREATE (:Doc)"],
     "MATCH (n:Doc) RETURN vector_dist(n, [1.0, 2.0])", [{"values": [None]}]),
], ids=["statement-waiting", "add_node-waiting", "add_nodes", "add_edges", "create_text_index",
        "upsert_vector-waiting"])
def test_sigint_interrupts_a_write(tmp_path, statement, when, setup, after, nothing):
    assert run_bulk_child(tmp_path, statement, when, [after], setup) == [nothing]


# Building the property columns of a large database stops when asked.
def test_sigint_interrupts_building_property_columns(tmp_path):
    data = tmp_path / "users.csv"
    write_users(data, 2_000_000)
    db = quilfen.Quilfen(str(tmp_path / "db"), map_size_gb=4)
    db.query(f"COPY U FROM '{data}'")
    del db
    run_bulk_child(tmp_path, "db.materialize_property_columns()", "", [])


def test_sigint_interrupts_building_a_large_list(tmp_path):
    result = run_bulk_child(tmp_path, "RETURN size(range(1, 12000000))", "grown:64", [COUNT])
    assert result == [[{"values": [0]}]]


# Ctrl-C at points spread over a COPY's last part: a statement told
# "interrupted" stored nothing, one that began its commit returned normally
# with everything stored.
WINDOW_CHILD = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    import quilfen
    signal.signal(signal.SIGINT, signal.default_int_handler)  # as above
    home, data, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])

    def copy(name, delay=None):
        db = quilfen.Quilfen(f"{home}/{name}")
        timer = threading.Timer(delay or 0, lambda: os.kill(os.getpid(), signal.SIGINT))
        word, started = "finished", time.monotonic()
        try:
            if delay is not None:
                timer.start()
            db.query(f"COPY U FROM '{data}'")
        except KeyboardInterrupt:
            word = "interrupted"
        took = time.monotonic() - started
        try:
            if delay is not None:
                timer.join()
            time.sleep(0.05)
        except KeyboardInterrupt:
            pass  # came after the statement had returned
        records = json.loads(db.query("MATCH (n) RETURN count(n)"))["records"]
        return word, records[0]["values"][0], took

    took = copy("measured")[2]
    for i in range(runs):
        print(json.dumps(copy(str(i), took * (0.5 + 0.7 * i / runs))[:2]))
""")


def test_sigint_near_the_commit_either_stops_or_completes_a_write(tmp_path):
    data = tmp_path / "users.csv"
    write_users(data, 300_000)
    env = dict(os.environ,
               PYTHONPATH=os.path.dirname(os.path.abspath(quilfen.__file__)))
    ran = subprocess.run([sys.executable, "-c", WINDOW_CHILD, str(tmp_path), str(data), "12"],
                         env=env, capture_output=True, text=True, timeout=300)
    assert ran.returncode == 0, ran.stderr
    outcomes = [tuple(json.loads(line)) for line in ran.stdout.splitlines()]
    assert len(outcomes) == 12
    for outcome in outcomes:
        assert outcome in (("interrupted", 0), ("finished", 300_000))



def assert_stopped_early(out):
    """The child sent SIGINT with most of its run's work still ahead (at a
    share of the processor time one whole run took): being interrupted
    means it stopped before doing that work. How soon after the signal is
    not held to a share of a timing, which a busy machine stretches (a team
    of threads waiting for processors burns processor time)."""
    word, *_ = out.split()
    assert word == "interrupted", out


def timed_child(prologue, run, parts):
    """A child that, after `prologue` has measured `whole` (seconds of its
    process's processor time, the work of one run), does `run` with SIGINT
    sent once it has done `whole / parts` of that work, and prints whether
    it was interrupted and the work done from the signal to the stop."""
    return textwrap.dedent(prologue) + textwrap.dedent(f"""
        sent = []

        def interrupt(start, share):
            while time.process_time() - start < share:
                time.sleep(0.001)
            sent.append(time.process_time())
            os.kill(os.getpid(), signal.SIGINT)

        threading.Thread(target=interrupt, args=(time.process_time(), whole / {parts}),
                         daemon=True).start()
        try:
            {run}
            print("finished", whole)
        except KeyboardInterrupt:
            print("interrupted", whole, time.process_time() - sent[0])
    """)


# A long read method: the child times one whole run, then runs it again with
# SIGINT an eighth of the way in; the method must stop well before its
# natural end.
TIMED_CHILD = timed_child("""
    import json, os, signal, sys, threading, time
    import quilfen
    signal.signal(signal.SIGINT, signal.default_int_handler)  # as above
    db = quilfen.Quilfen(sys.argv[1], map_size_gb=4)
    for text in json.loads(sys.argv[3]):
        eval(compile(text, "<setup>", "exec"))
    call = compile(sys.argv[2], "<call>", "eval")
    started = time.process_time()
    eval(call)
    whole = time.process_time() - started
""", "eval(call)", 8)

DOCS2 = ("db.query(\"UNWIND range(1, 200000) AS i CREATE (:Doc {a: 'lorem ipsum dolor ' "
         "+ toString(i), b: 'lorem ipsum dolor'})\")")


# n nodes with embeddings of 4 components, written straight into the closed
# database's "vectors" table. A handle's first search builds its index (WARM).
def vectors(n):
    return [f"db.query('UNWIND range(0, {n - 1}) AS i CREATE (:Doc {{i: i, l: range(0, 199)}})')",
            f"n = {n}", VECTORS_STORED]


VECTORS_STORED = textwrap.dedent("""
        import gc, lmdb, random, struct
        del db
        gc.collect()
        rng = random.Random(7)
        env = lmdb.open(sys.argv[1], max_dbs=16, subdir=True, map_size=4 << 30)
        with env.begin(write=True) as txn:
            table = env.open_db(b"vectors", txn=txn, create=False)
            txn.cursor(db=table).putmulti(
                (struct.pack(">Q", i), struct.pack("<4f", *(rng.random() - 0.5 for _ in range(4))))
                for i in range(n))
        env.close()
        db = quilfen.Quilfen(sys.argv[1], map_size_gb=4)
        Q = [0.1, 0.2, 0.3, 0.4]
    """)
WARM = ["db.vector_search(Q, 1)"]
# Two more handles on copies of the database, whose indexes are not built
# yet: each call's search builds one.
UNBUILT = [
    "db.backup(sys.argv[1] + '.mdb')",
    "copies = [sys.argv[1] + str(c) for c in (2, 3)]",
    "for c in copies: quilfen.Quilfen.restore(sys.argv[1] + '.mdb', c)",
    "unbuilt = iter([quilfen.Quilfen(c, map_size_gb=4) for c in copies])",
]


@pytest.mark.parametrize("call, setup", [
    # Two indexes: every node of both is scored.
    ("db.text_search('lorem ipsum dolor')",
     [DOCS2, "db.create_text_index('Doc', 'a')", "db.create_text_index('Doc', 'b')"]),
    # No node has the property, but no index tells it: the filtered traversal
    # of the HNSW graph tests every node.
    ("db.vector_search(Q, 10, 'Doc', '{\"tag\": [0]}')", vectors(100_000) + WARM),
    # Every node carries the label and k is at least half of them: the exact
    # path reads and tests every labelled node.
    ("db.vector_search(Q, 100000, 'Doc', '{\"tag\": [0]}')", vectors(100_000) + WARM),
    # The first search of a handle builds its index; so does a reindex.
    ("next(unbuilt).vector_search(Q, 1)", vectors(40_000) + UNBUILT),
    ("db.configure_vector_index('cosine', reindex=True)", vectors(40_000)),
    # A query of eight million words, four distinct: splitting it is most of
    # the run (the first run, slower, is left out).
    ("db.text_search(Q)",
     ["db.query(\"UNWIND range(1, 100) AS i CREATE (:Doc {a: 'w' + toString(i)})\")",
      "db.create_text_index('Doc', 'a')", "Q = ' '.join(['w1 w2 w3 lorem'] * 2000000)",
      "db.text_search(Q)"]),
], ids=["text_search", "vector_search_filtered", "vector_search_exact", "vector_index_build",
        "vector_reindex", "text_search_long_query"])
def test_sigint_interrupts_a_long_read_method(tmp_path, call, setup):
    env = dict(os.environ,
               PYTHONPATH=os.path.dirname(os.path.abspath(quilfen.__file__)))
    ran = subprocess.run([sys.executable, "-c", TIMED_CHILD, str(tmp_path / "db"), call,
                          json.dumps(setup)], env=env, capture_output=True, text=True, timeout=300)
    assert ran.returncode == 0, ran.stderr
    assert_stopped_early(ran.stdout)


# A backup stops when asked and leaves nothing: neither the target nor the
# temporary file beside it, and an older backup at the target stays as it
# was. The database holds 400 MB, so that the copy runs a good part of a
# second after its temporary file appears. A backup made afterwards by the
# same handle restores to the same nodes.
BLOBS = ("db.query('UNWIND range(1, 400) AS i CREATE (:Blob {s: $s})', "
         "json.dumps({'s': 'x' * 1000000}))")
BLOB_TOTALS = "MATCH (n:Blob) RETURN count(n), sum(size(n.s))"


@pytest.mark.parametrize("method", ["backup", "backup_compact"])
def test_sigint_interrupts_a_backup(tmp_path, method):
    out = tmp_path / "out"
    out.mkdir()
    (out / "snap.mdb").write_bytes(b"an older backup")
    full = tmp_path / "full.mdb"
    try:
        result = run_bulk_child(tmp_path, f"db.{method}('{out}/snap.mdb')",
                                f"file:{out}/.snap.mdb.backup-*",
                                [f"db.{method}('{full}')", BLOB_TOTALS], [BLOBS])
        assert os.listdir(out) == ["snap.mdb"]
        assert (out / "snap.mdb").read_bytes() == b"an older backup"
        assert result[1] == [{"values": [400, 400_000_000]}]
        quilfen.Quilfen.restore(str(full), str(tmp_path / "restored"))
        restored = quilfen.Quilfen(str(tmp_path / "restored"))
        assert json.loads(restored.query(BLOB_TOTALS))["records"] == result[1]
    finally:  # the files are large
        shutil.rmtree(tmp_path, ignore_errors=True)


# The first statement on a freshly opened handle builds what it reads: the
# adjacency snapshot for a traversal, the property columns for a grouping
# by a property. The child times that statement on two fresh handles (one
# thread, so the build is most of it), then sends SIGINT a quarter of the
# way into it on a third, and asks the same handle once more.
FIRST_CHILD = timed_child("""
    import os, signal, sys, threading, time
    import quilfen
    signal.signal(signal.SIGINT, signal.default_int_handler)  # as above
    path, query = sys.argv[1], sys.argv[2]

    def fresh():
        db = quilfen.Quilfen(path, map_size_gb=4)
        db.set_thread_count(1)
        return db

    def timed():
        db = fresh()
        started = time.process_time()
        db.query(query)
        return time.process_time() - started

    whole = min(timed(), timed())
    db = fresh()
""", "db.query(query)", 4) + "print(db.query(query))\n"

RING_NODES = 2_000_000
RING_STEPS = (1, 2, 3)


# Node i has property k = i % 100 and relationships to i+1, i+2 and i+3
# (around the ring): 2M nodes, 6M relationships, loaded from files.
@pytest.fixture(scope="module")
def ring(tmp_path_factory):
    home = tmp_path_factory.mktemp("ring")
    with open(home / "nodes.csv", "w") as out:
        out.write("k\n")
        out.writelines(f"{i % 100}\n" for i in range(RING_NODES))
    with open(home / "rels.csv", "w") as out:
        out.write("_from,_to\n")
        out.writelines(f"{i},{(i + d) % RING_NODES}\n" for i in range(RING_NODES) for d in RING_STEPS)
    db = quilfen.Quilfen(str(home / "db"), map_size_gb=4)
    db.query(f"COPY P FROM '{home / 'nodes.csv'}'")
    db.query(f"COPY R FROM '{home / 'rels.csv'}'")
    del db
    return home / "db"


def ring_distance(source, target):
    """Breadth-first search over the ring's relationships."""
    seen, frontier, hops = {source}, [source], 0
    while target not in seen:
        frontier = [(v + d) % RING_NODES for v in frontier for d in RING_STEPS]
        frontier = [v for v in frontier if v not in seen]
        seen.update(frontier)
        hops += 1
    return hops


def run_first_child(db_path, query):
    env = dict(os.environ,
               PYTHONPATH=os.path.dirname(os.path.abspath(quilfen.__file__)))
    ran = subprocess.run([sys.executable, "-c", FIRST_CHILD, str(db_path), query], env=env,
                         capture_output=True, text=True, timeout=300)
    assert ran.returncode == 0, ran.stderr
    first, answer = ran.stdout.splitlines()
    assert_stopped_early(first)
    return json.loads(answer)["records"]


def test_sigint_interrupts_the_first_traversal_building_the_snapshot(ring):
    records = run_first_child(
        ring, "CALL quilfen.shortestPath(0, 700) YIELD index, nodeId RETURN nodeId ORDER BY index")
    path = [r["values"][0] for r in records]
    assert path[0] == 0 and path[-1] == 700
    assert all((b - a) % RING_NODES in RING_STEPS for a, b in zip(path, path[1:]))
    assert len(path) == ring_distance(0, 700) + 1


def test_sigint_interrupts_the_first_grouping_building_the_property_columns(ring):
    records = run_first_child(ring, "MATCH (n:P) RETURN n.k AS k, count(*) AS c ORDER BY k")
    counts = collections.Counter(i % 100 for i in range(RING_NODES))
    assert [tuple(r["values"]) for r in records] == sorted(counts.items())


# A value of millions of elements that costs nothing to make (one list of
# 1,000 numbers, held 30,000 times) but long to put into the answer: its
# entities are written as text, then the whole is written as JSON, each
# about half of the run. The child times one run, then runs it again with
# SIGINT a quarter of the way in (while the value is built into the answer)
# or three fifths (while it is written), on either read pipeline; the stop
# must come well before the rest of the run.
ANSWER_CHILD = timed_child("""
    import os, signal, sys, threading, time
    import quilfen
    signal.signal(signal.SIGINT, signal.default_int_handler)  # as above
    db = quilfen.Quilfen(sys.argv[1])
    query = "WITH range(1, 1000) AS r RETURN [i IN range(1, 30000) | r] AS v"
    started = time.process_time()
    db.query(query)
    whole = time.process_time() - started
""", "db.query(query)", "float(sys.argv[2])")


@pytest.mark.parametrize("row_only", [False, True], ids=["engine", "row"])
@pytest.mark.parametrize("parts", ["4", "1.65"], ids=["building", "writing"])
def test_sigint_interrupts_putting_a_long_value_into_the_answer(tmp_path, row_only, parts):
    env = dict(os.environ,
               PYTHONPATH=os.path.dirname(os.path.abspath(quilfen.__file__)))
    env.pop("QUILFEN_ROW_PIPELINE_ONLY", None)
    if row_only:
        env["QUILFEN_ROW_PIPELINE_ONLY"] = "1"
    ran = subprocess.run([sys.executable, "-c", ANSWER_CHILD, str(tmp_path / "db"), parts],
                         env=env, capture_output=True, text=True, timeout=300)
    assert ran.returncode == 0, ran.stderr
    assert_stopped_early(ran.stdout)


# Every writing clause over many matched rows stops when asked and stores
# nothing. The graphs are loaded by COPY in the child: "ring", 300,000 :N
# nodes (i = 0 ...) and 900,000 :R relationships, node i to i+1, i+2 and
# i+3 (around the ring), w = 1, 2, 3; "lone", 900,000 :L nodes without any.
WRITE_NODES = 300_000
LONE_NODES = 900_000


@pytest.fixture(scope="module")
def write_graphs(tmp_path_factory):
    home = tmp_path_factory.mktemp("write_graphs")
    with open(home / "nodes.csv", "w") as out:
        out.write("i\n")
        out.writelines(f"{i}\n" for i in range(WRITE_NODES))
    with open(home / "ring.csv", "w") as out:
        out.write("_from,_to,w\n")
        out.writelines(f"{i},{(i + d) % WRITE_NODES},{d}\n"
                       for i in range(WRITE_NODES) for d in RING_STEPS)
    with open(home / "lone.csv", "w") as out:
        out.write("i\n")
        out.writelines(f"{i}\n" for i in range(LONE_NODES))
    return {
        "ring": [f"COPY N FROM '{home / 'nodes.csv'}'", f"COPY R FROM '{home / 'ring.csv'}'"],
        "lone": [f"COPY L FROM '{home / 'lone.csv'}'"],
    }


GRAPH_TOTALS = ("MATCH (n) OPTIONAL MATCH (n)-[r]->() "
                "RETURN count(DISTINCT n), count(r), sum(r.w), count(n.k), count(r.k)")
UNCHANGED = {
    "ring": [WRITE_NODES, 3 * WRITE_NODES, 6 * WRITE_NODES, 0, 0],
    "lone": [LONE_NODES, 0, 0, 0, 0],
}


# A deletion gathers its rows and then deletes: SIGINT comes at half the
# processor time the same deletion took on a database made the same way,
# while it deletes, whatever the machine's speed, and must be heard within
# a second.
@pytest.mark.parametrize("statement, graph, when, within", [
    ("MATCH ()-[r:R]->() SET r.k = 1", "ring", "", 2.0),
    ("MATCH ()-[r:R]->() REMOVE r.w", "ring", "", 2.0),
    ("MATCH (n:N) CREATE (n)-[:C]->(:Z)", "ring", "", 2.0),
    ("MATCH (n:N) MERGE (n)-[:M]->(:Z)", "ring", "", 2.0),
    ("MATCH (n:N) DETACH DELETE n", "ring", "share:0.5", 1.0),
    ("MATCH ()-[r:R]->() DELETE r", "ring", "share:0.5", 1.0),
    ("MATCH (n:L) DELETE n", "lone", "share:0.5", 1.0),
], ids=["set", "remove", "create", "merge", "detach-delete", "delete-relationships",
        "delete-nodes"])
def test_sigint_interrupts_a_writing_clause_over_many_rows(tmp_path, write_graphs, statement,
                                                           graph, when, within):
    result = run_bulk_child(tmp_path, statement, when, [GRAPH_TOTALS], write_graphs[graph],
                            within=within)
    assert result == [[{"values": UNCHANGED[graph]}]]


# Reads that spend their time in one place: expanding one node of 900,000
# relationships (and grouping its rows), sorting, a condition, grouping and
# DISTINCT over millions of rows, a variable-length step from that node. Node 0 (:H) leads to every :P node,
# i = 0 ..., by a relationship with w = i % 7. The child runs the query
# once (so the property columns are built), times a second run, and sends
# SIGINT a quarter of the way into a third, on either read pipeline; the
# stop must come well before the rest of the run.
HUB_DEGREE = 900_000


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    home = tmp_path_factory.mktemp("hub")
    (home / "hub.csv").write_text("k\n0\n")
    with open(home / "nodes.csv", "w") as out:
        out.write("i\n")
        out.writelines(f"{i}\n" for i in range(HUB_DEGREE))
    with open(home / "rels.csv", "w") as out:
        out.write("_from,_to,w\n")
        out.writelines(f"0,{i + 1},{i % 7}\n" for i in range(HUB_DEGREE))
    db = quilfen.Quilfen(str(home / "db"), map_size_gb=4)
    for label, name in (("H", "hub"), ("P", "nodes"), ("R", "rels")):
        db.query(f"COPY {label} FROM '{home / name}.csv'")
    del db
    return home / "db"


READ_CHILD = timed_child("""
    import os, signal, sys, threading, time
    import quilfen
    signal.signal(signal.SIGINT, signal.default_int_handler)  # as above
    db = quilfen.Quilfen(sys.argv[1], map_size_gb=4)
    query = sys.argv[2]
    db.query(query)
    started = time.process_time()
    db.query(query)
    whole = time.process_time() - started
""", "db.query(query)", 4)


@pytest.mark.parametrize("row_only", [False, True], ids=["engine", "row"])
@pytest.mark.parametrize("query", [
    "MATCH (:H)-[r]->() RETURN count(r.w)",
    "MATCH (:H)-[r]->(m) WHERE m.i > 5 AND r.w < 6 RETURN count(m)",
    "MATCH (:H)-[r]->(m) RETURN r.w AS w, m.i AS i ORDER BY i DESC LIMIT 3",
    "MATCH (n:P) WITH n ORDER BY n.i DESC RETURN count(*)",
    "MATCH (n:P) WHERE n.i % 3 = 0 RETURN count(*)",
    "MATCH (:H)-[r]->(m) RETURN m.i % 10 AS k, count(*) ORDER BY k LIMIT 1",
    "MATCH (:H)-[*1..2]-(m) RETURN count(m)",
    "UNWIND range(1, 3000000) AS x RETURN x % 100000 AS k, count(*) ORDER BY k LIMIT 1",
    "UNWIND range(1, 3000000) AS x WITH DISTINCT x % 1000000 AS k RETURN count(*)",
], ids=["hub-expansion", "hub-filtered", "hub-top-k", "sort", "condition", "hub-grouping",
        "variable-length", "grouping", "distinct"])
def test_sigint_interrupts_a_long_read(hub, query, row_only):
    env = dict(os.environ,
               PYTHONPATH=os.path.dirname(os.path.abspath(quilfen.__file__)))
    env.pop("QUILFEN_ROW_PIPELINE_ONLY", None)
    if row_only:
        env["QUILFEN_ROW_PIPELINE_ONLY"] = "1"
    ran = subprocess.run([sys.executable, "-c", READ_CHILD, str(hub), query], env=env,
                         capture_output=True, text=True, timeout=300)
    assert ran.returncode == 0, ran.stderr
    assert_stopped_early(ran.stdout)
