"""Plans that must not do work beyond the answer, each timed beside the form
of the same query that was always cheap, in the same run, as a ratio.

1. A variable-length step from a node an earlier clause bound
   (MATCH (a:P {name: 'p0'}) MATCH (a)-[*1..k]->(b) and the forms with
   WHERE id(a) = 0, WITH a, a typed step and OPTIONAL MATCH, untyped and
   typed) beside the one-MATCH form MATCH (a:P {name: 'p0'})-[*1..k]->(b),
   and OPTIONAL MATCH of a single hop from one node and from every node
   beside its one-MATCH form; all on the graph of --nodes1 nodes and
   --rels1 random relationships (the answers differ by the rows of nulls).
2. Counting the paths of MATCH (a:P {name: 'p0'})-[*1..k]->(b) for growing
   k on the graph of --nodes2 nodes and --rels2 relationships: the number of
   paths, the time and the growth of the peak resident memory (VmHWM) of a
   fresh process that opened the database and warmed it, so the peak can be
   read against the number of paths.
3. WHERE id(n) IN $ids and WHERE n.k IN $ks over --nodes3 nodes with
   --ids values, beside UNWIND $ids AS i MATCH (n:P) WHERE id(n) = i (and
   the same for n.k), and a filter reading the list on every row of a
   range scan beside the UNWIND form of n.k.
4. Grouping by the node itself and by id(n), a degree filter (WITH a,
   count(b) AS d WHERE d > 20 RETURN count(a)) and the nodes without a
   relationship (OPTIONAL MATCH (a)-[r:R]->() WITH a, r WHERE r IS NULL),
   each beside its form grouped by a.name, on the graph of --nodes1 nodes and
   --rels1 random relationships, and beside the peer engine from npm (kuzu,
   pinned below) with --peer-threads threads on the same CSV files. The
   machine's load average is printed beside every time.
5. A named variable-length path along a chain (MATCH p = (a:C {i: 0})-[*]->(b)
   RETURN max(length(p)), and the form returning the longest path's nodes)
   beside the unnamed count MATCH (a:C {i: 0})-[*]->(b) RETURN count(*), on
   chains of --chains nodes, each query in a fresh process with the growth of
   its peak resident memory.

6. Undirected hops (the nodes without a relationship, a degree filter)
   and size() of a pattern comprehension beside their directed forms, the
   count form of the nodes without a relationship (WITH a.name AS k,
   count(r) AS d WHERE d = 0) beside its IS NULL form, and count(DISTINCT b)
   beside count(DISTINCT id(b)), on --nodes6 nodes (50k, 20k with --quick)
   and six times as many relationships, beside the peer as in 4.

7. A walk down a chain of --walk-chains nodes from its first node, unnamed
   (MATCH (a:C {i: 0})-[*]->(b) RETURN count(*)) and with its relationship
   list (-[r*]->(b) RETURN max(size(r))), each in a fresh process with the
   growth of its peak resident memory, beside SQLite's recursive CTE over an
   indexed edge table of the same chain: the ratio to SQLite, the ratio of
   the r* form to the unnamed count, and the time over the previous chain's.

8. A walk's elements and the hops after a walk, down a chain whose
   relationships carry w (:N {w: i}) of --list-chains nodes from its first
   node: last(r), r[0], r[-1], head(r) and relationships(p)[-1] read per
   row, and one and two hops after the walk, each beside max(size(r)) in
   the same run and beside SQLite's recursive CTE carrying the last weight
   (the hops beside its join of the CTE with the edge table), each in a
   fresh process: the ratios to the size(r) form and to SQLite, and the
   time over the previous chain's; then the same queries with the chains
   alternated in one process, and each one's time on the last chain over
   its time on the first. Then RETURN r down a chain of
   --list-return nodes: the growth of the peak resident memory of the
   query against the length of its answer's text.

  plans_bench.py [--quick] [--reps 3] [--items 1,2,3,4,5,6,7,8] [--max-hops 7]
                 [--nodes3 N --ids M] [--chains 3000,20000]
                 [--walk-chains 10000,20000,40000,100000]
                 [--list-chains 10000,40000] [--list-return 3000]

--quick runs smaller graphs (20k nodes and 200k relationships for 1, 50k
and 500k for 2, 20k nodes and 4000 values for 3) for a shared machine;
--nodes3 and --ids set item 3's scale (the reported scale, 1M values over 3M nodes:
--items 3 --nodes3 3000000 --ids 1000000).
Graphs are loaded with COPY from generated CSV files. Times are the median
of --reps warm runs; each ratio is the query's time over its cheap form's.
"""
import argparse
import json
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import quilfen

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import npm_peer  # noqa: E402

PEER_PACKAGE = "kuzu"
PEER_VERSION = "0.11.3"


def write_graph(work, nodes, rels, seed, with_k=False):
    random.seed(seed)
    with open(os.path.join(work, "nodes.csv"), "w") as f:
        f.write("name,k\n" if with_k else "name\n")
        for i in range(nodes):
            f.write(f"p{i},{i * 7}\n" if with_k else f"p{i}\n")
    with open(os.path.join(work, "rels.csv"), "w") as f:
        f.write("_from,_to\n")
        for _ in range(rels):
            f.write(f"{random.randrange(nodes)},{random.randrange(nodes)}\n")


def load(work, nodes, rels, seed, with_k=False):
    write_graph(work, nodes, rels, seed, with_k)
    path = os.path.join(work, "db")
    db = quilfen.Quilfen(path, map_size_gb=8)
    db.query(f"COPY P FROM '{os.path.join(work, 'nodes.csv')}'")
    if rels:
        db.query(f"COPY R FROM '{os.path.join(work, 'rels.csv')}'")
    return db, path


def timed(db, cypher, params, reps):
    """(median seconds, answer) over reps runs after one warm-up run."""
    text = json.dumps(params) if params else None
    answer = json.loads(db.query(cypher, text))["records"]
    times = []
    for _ in range(reps):
        started = time.perf_counter()
        db.query(cypher, text)
        times.append(time.perf_counter() - started)
    return statistics.median(times), answer


def row(label, seconds, base, answer):
    ratio = seconds / base if base > 0 else float("inf")
    print(f"  {label:<78} {seconds * 1000:10.3f} ms  {ratio:6.2f}x  {json.dumps(answer)[:40]}")


def item1(args, work):
    print(f"1. variable-length step from a bound node: {args.nodes1} nodes, "
          f"{args.rels1} relationships")
    db, _ = load(work, args.nodes1, args.rels1, 1)
    for k in (2, 3):
        one = f"MATCH (a:P {{name: 'p0'}})-[*1..{k}]->(b) RETURN count(*)"
        base, answer = timed(db, one, None, args.reps)
        row(one + " (one MATCH)", base, base, answer)
        for q in [
            f"MATCH (a:P {{name: 'p0'}}) MATCH (a)-[*1..{k}]->(b) RETURN count(*)",
            f"MATCH (a:P) WHERE id(a) = 0 MATCH (a)-[*1..{k}]->(b) RETURN count(*)",
            f"MATCH (a:P {{name: 'p0'}}) WITH a MATCH (a)-[:R*1..{k}]->(b) RETURN count(*)",
            f"MATCH (a:P {{name: 'p0'}}) OPTIONAL MATCH (a)-[*1..{k}]->(b) RETURN count(*)",
            f"MATCH (a:P {{name: 'p0'}}) OPTIONAL MATCH (a)-[:R*1..{k}]->(b) RETURN count(*)",
        ]:
            seconds, got = timed(db, q, None, args.reps)
            row(q, seconds, base, got)
    # OPTIONAL MATCH of a single hop, from one bound node and from every node
    # (each outer row extended in place of a join with a whole-graph scan).
    for one, optional in [
        ("MATCH (a:P {name: 'p0'})-->(b) RETURN count(*)",
         "MATCH (a:P {name: 'p0'}) OPTIONAL MATCH (a)-->(b) RETURN count(*)"),
        ("MATCH (a:P)-->(b) RETURN count(*)",
         "MATCH (a:P) OPTIONAL MATCH (a)-->(b) RETURN count(*)"),
    ]:
        base, answer = timed(db, one, None, args.reps)
        row(one + " (one MATCH)", base, base, answer)
        seconds, got = timed(db, optional, None, args.reps)
        row(optional, seconds, base, got)


# The start of a peak-memory child: the database argv[1] opened, the warm-up
# statement argv[2] run, and the peak resident size it left.
PEAK_PRELUDE = """
import json, sys, time
import quilfen
def hwm_kb():
    with open('/proc/self/status') as f:
        return next(int(l.split()[1]) for l in f if l.startswith('VmHWM'))
db = quilfen.Quilfen(sys.argv[1], map_size_gb=8)
db.query(sys.argv[2])
before = hwm_kb()
"""

# Runs argv[3] argv[4] times in a fresh process after the warm-up statement
# argv[2]: its first row, the median time, and how far the peak resident
# size grew past what the warm-up left.
PEAK_CHILD = PEAK_PRELUDE + """times = []
for _ in range(int(sys.argv[4])):
    started = time.perf_counter()
    answer = json.loads(db.query(sys.argv[3]))["records"][0]["values"]
    times.append(time.perf_counter() - started)
times.sort()
print(json.dumps({"answer": answer, "seconds": times[len(times) // 2],
                  "grown_mb": (hwm_kb() - before) / 1024}))
"""


def item2(args, work):
    print(f"2. counting paths: {args.nodes2} nodes, {args.rels2} relationships "
          "(peak memory of a fresh process)")
    _, path = load(work, args.nodes2, args.rels2, 2)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(quilfen.__file__)))
    for k in range(4, args.max_hops2 + 1):
        q = f"MATCH (a:P {{name: 'p0'}})-[*1..{k}]->(b) RETURN count(*)"
        # The warm-up step reaches far enough to build the adjacency
        # snapshot, whose size follows the graph, not the paths.
        warm = "MATCH (a:P {name: 'p0'})-[*1..3]->(b) RETURN count(*)"
        r = subprocess.run([sys.executable, "-c", PEAK_CHILD, path, warm, q, "1"], env=env,
                           capture_output=True, text=True)
        if r.returncode != 0:
            print(f"  {q}: failed: {r.stderr.strip()[-200:]}")
            continue
        got = json.loads(r.stdout)
        per_path = got["grown_mb"] * 2**20 / max(got["answer"][0], 1)
        print(f"  {q:<60} {got['answer'][0]:>11} paths {got['seconds']:8.2f} s "
              f"peak +{got['grown_mb']:7.1f} MiB ({per_path:.2f} bytes a path)")


def item3(args, work):
    print(f"3. IN over a list: {args.nodes3} nodes, {args.ids} values")
    db, _ = load(work, args.nodes3, 0, 3, with_k=True)
    random.seed(3)
    ids = random.sample(range(args.nodes3), args.ids)
    ks = [i * 7 for i in ids]
    pairs = [
        ("MATCH (n:P) WHERE id(n) IN $ids RETURN count(n)",
         "UNWIND $ids AS i MATCH (n:P) WHERE id(n) = i RETURN count(n)", {"ids": ids}),
        ("MATCH (n:P) WHERE n.k IN $ks RETURN count(n)",
         "UNWIND $ks AS x MATCH (n:P) WHERE n.k = x RETURN count(n)", {"ks": ks}),
        # A list the filter reads on every row (a range scan serves the other
        # condition): the statement's set of the list answers it.
        ("MATCH (n:P) WHERE n.k >= 0 AND n.k IN $ks RETURN count(n)",
         "UNWIND $ks AS x MATCH (n:P) WHERE n.k = x RETURN count(n)", {"ks": ks}),
        # Another condition on the sought node beside the equality: the seek
        # per value stays, the condition filters what it finds.
        ("UNWIND $ks AS x MATCH (n:P) WHERE n.k = x AND n.k >= 0 RETURN count(n)",
         "UNWIND $ks AS x MATCH (n:P) WHERE n.k = x RETURN count(n)", {"ks": ks}),
    ]
    for q, cheap, params in pairs:
        base, answer = timed(db, cheap, params, args.reps)
        row(cheap + " (UNWIND)", base, base, answer)
        seconds, got = timed(db, q, params, args.reps)
        row(q, seconds, base, got)


# (query, its form grouped by a.name, the peer's text of the query)
NODE_GROUPS = [
    ("MATCH (a:P)-[:R]->(b) RETURN id(a) AS a, count(b) AS c ORDER BY c DESC, a LIMIT 5",
     "MATCH (a:P)-[:R]->(b) RETURN a.name AS a, count(b) AS c ORDER BY c DESC, a LIMIT 5",
     "MATCH (a:P)-[:R]->(b) RETURN a.id AS a, count(b) AS c ORDER BY c DESC, a LIMIT 5"),
    ("MATCH (a:P)-[:R]->(b) RETURN a, count(b) AS c ORDER BY c DESC LIMIT 5",
     "MATCH (a:P)-[:R]->(b) RETURN a.name, count(b) AS c ORDER BY c DESC LIMIT 5",
     "MATCH (a:P)-[:R]->(b) RETURN a, count(b) AS c ORDER BY c DESC LIMIT 5"),
    ("MATCH (a:P)-[:R]->(b) WITH a, count(b) AS d WHERE d > 20 RETURN count(a)",
     "MATCH (a:P)-[:R]->(b) WITH a.name AS a, count(b) AS d WHERE d > 20 RETURN count(a)",
     "MATCH (a:P)-[:R]->(b) WITH a, count(b) AS d WHERE d > 20 RETURN count(a)"),
    # the filter keeps every group: each group row goes through the clauses
    ("MATCH (a:P)-[:R]->(b) WITH a, count(b) AS d WHERE d >= 0 RETURN count(a)",
     "MATCH (a:P)-[:R]->(b) WITH a.name AS a, count(b) AS d WHERE d >= 0 RETURN count(a)",
     "MATCH (a:P)-[:R]->(b) WITH a, count(b) AS d WHERE d >= 0 RETURN count(a)"),
    ("MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->() WITH a, r WHERE r IS NULL RETURN count(a)",
     "MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->() WITH a.name AS a, count(r) AS d WHERE d = 0 "
     "RETURN count(a)",
     "MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->() WITH a, r WHERE r IS NULL RETURN count(a)"),
]


def peer_module_dir():
    """The directory holding node_modules/kuzu, or (None, reason)."""
    def prepare(node, pkg):
        # The package ships prebuilt binaries; its install script puts the
        # one of this platform in place when npm did not run it.
        if not os.path.exists(os.path.join(pkg, "kuzujs.node")):
            subprocess.run([node, "install.js"], cwd=pkg, capture_output=True, text=True)

    build = os.path.dirname(os.path.dirname(os.path.abspath(quilfen.__file__)))
    return npm_peer.install(os.path.join(build, "bench", "peer"), PEER_PACKAGE, PEER_VERSION,
                            prepare)


def run_peer(work, queries, reps, threads):
    """The peer's {query: {"rows", "times_ms"} or {"error"}}, or (None, reason)."""
    module_dir, why = peer_module_dir()
    if not module_dir:
        return None, why
    nodes_csv = os.path.join(work, "peer_nodes.csv")
    rels_csv = os.path.join(work, "peer_rels.csv")
    with open(os.path.join(work, "nodes.csv")) as src, open(nodes_csv, "w") as f:
        next(src)
        f.write("id,name\n")
        for i, line in enumerate(src):
            f.write(f"{i},{line.split(',')[0].strip()}\n")
    with open(os.path.join(work, "rels.csv")) as src, open(rels_csv, "w") as f:
        next(src)
        f.write("from,to\n")
        f.writelines(src)
    request = {"queries": [{"name": q, "cypher": q} for q in queries], "warmup": 1,
               "reps": reps, "threads": threads}
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plans_peer.js")
    r = subprocess.run(["node", script, module_dir, nodes_csv, rels_csv,
                        os.path.join(work, "peer_db")],
                       input=json.dumps(request), capture_output=True, text=True)
    if r.returncode != 0:
        return None, "peer run failed: " + r.stderr.strip()[-300:]
    return json.loads(r.stdout), None


def load_text():
    return "load {:.1f} {:.1f} {:.1f}".format(*os.getloadavg())


def pairs_beside_peer(args, work, pairs, nodes, rels, seed):
    """Each (query, its cheap form, the peer's text) of `pairs` on a graph
    of `nodes` and `rels`: both our forms with the ratio, then the peer."""
    db, _ = load(work, nodes, rels, seed)
    ours = []
    for q, cheap, _ in pairs:
        base, base_answer = timed(db, cheap, None, args.reps)
        base_load = load_text()
        seconds, answer = timed(db, q, None, args.reps)
        ours.append((q, cheap, base, base_answer, base_load, seconds, answer, load_text()))
    del db
    peer, why = run_peer(work, [p for _, _, p in pairs], args.reps, args.peer_threads)
    peer_load = load_text()
    if peer is None:
        print(f"  (no peer: {why})")
    for (q, cheap, base, base_answer, base_load, seconds, answer, q_load), (_, _, p) in zip(
            ours, pairs):
        row(cheap + " (cheap form)", base, base, base_answer)
        print(f"  {'':<78} {base_load}")
        row(q, seconds, base, answer)
        print(f"  {'':<78} {q_load}")
        got = (peer or {}).get(p)
        if not got or "error" in got:
            print(f"  {'peer: ' + p[:70]:<78} {(got or {}).get('error', why)}"[:160])
            continue
        peer_s = statistics.median(got["times_ms"]) / 1000
        print(f"  {'peer: ' + p[:72]:<78} {peer_s * 1000:10.3f} ms  "
              f"ours/peer {seconds / peer_s:6.2f}x  {json.dumps(got['rows'])[:40]}  {peer_load}")


def item4(args, work):
    print(f"4. grouping by a node, degree filters, nodes without relationships: "
          f"{args.nodes1} nodes, {args.rels1} relationships; peer {PEER_PACKAGE} "
          f"{PEER_VERSION} with {args.peer_threads} threads (cheap form: grouped by a.name)")
    pairs_beside_peer(args, work, NODE_GROUPS, args.nodes1, args.rels1, 4)


# (query, the directed or cheap form it is held to, the peer's text):
# undirected hops and pattern comprehension sizes beside the directed
# forms, the count form of the nodes without a relationship beside the
# IS NULL form, and count(DISTINCT b) beside count(DISTINCT id(b)).
OPT_NULL = "MATCH (a:P) OPTIONAL MATCH (a){}() WITH a, r WHERE r IS NULL RETURN count(a)"
UNDIRECTED = [
    (OPT_NULL.format("-[r]-"), OPT_NULL.format("-[r]->"), OPT_NULL.format("-[r]-")),
    ("MATCH (a:P) WHERE size([(a)--(x) | x]) = 0 RETURN count(a)", OPT_NULL.format("-[r]->"),
     "MATCH (a:P) WHERE NOT EXISTS { MATCH (a)--() } RETURN count(a)"),
    ("MATCH (a:P) WHERE size([(a)<-[:R]-(x) | x]) = 0 RETURN count(a)",
     OPT_NULL.format("<-[r:R]-"),
     "MATCH (a:P) WHERE NOT EXISTS { MATCH (a)<-[:R]-() } RETURN count(a)"),
    ("MATCH (a:P)-[:R]-(b) WITH a, count(b) AS d WHERE d > 12 RETURN count(a)",
     "MATCH (a:P)-[:R]->(b) WITH a, count(b) AS d WHERE d > 6 RETURN count(a)",
     "MATCH (a:P)-[:R]-(b) WITH a, count(b) AS d WHERE d > 12 RETURN count(a)"),
    ("MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->() WITH a.name AS k, count(r) AS d WHERE d = 0 "
     "RETURN count(k)", OPT_NULL.format("-[r:R]->"),
     "MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->() WITH a.name AS k, count(r) AS d WHERE d = 0 "
     "RETURN count(k)"),
    ("MATCH (a:P)-[:R]->(b) RETURN count(DISTINCT b)",
     "MATCH (a:P)-[:R]->(b) RETURN count(DISTINCT id(b))",
     "MATCH (a:P)-[:R]->(b) RETURN count(DISTINCT b)"),
    ("MATCH (a:P {name: 'p0'})-[*1..3]-(b) RETURN count(DISTINCT b)",
     "MATCH (a:P {name: 'p0'})-[*1..3]-(b) RETURN count(DISTINCT id(b))",
     "MATCH (a:P {name: 'p0'})-[*1..3]-(b) RETURN count(DISTINCT b)"),
]


def item6(args, work):
    print(f"6. undirected hops, pattern comprehension sizes, the count form of nodes without "
          f"relationships, count(DISTINCT b): {args.nodes6} nodes, {args.rels6} relationships; "
          f"peer {PEER_PACKAGE} {PEER_VERSION} with {args.peer_threads} threads")
    pairs_beside_peer(args, work, UNDIRECTED, args.nodes6, args.rels6, 6)


def chain_db(path, n, weighted=False):
    """A database at `path` holding a chain of n :C nodes joined by NEXT, or
    with `weighted` by :N {w: i} from node i."""
    db = quilfen.Quilfen(path, map_size_gb=8)
    ids = db.add_nodes([("C", json.dumps({"i": i})) for i in range(n)])
    if weighted:
        db.add_edges([(ids[i], ids[i + 1], "N", json.dumps({"w": i})) for i in range(n - 1)])
    else:
        db.add_edges([(ids[i], ids[i + 1], "NEXT", "{}") for i in range(n - 1)])
    del db
    return path


def chain_peak(env, path, q, reps):
    """The peak child's answer for `q` over a chain database, or None (said)
    when it failed."""
    r = subprocess.run([sys.executable, "-c", PEAK_CHILD, path,
                        "MATCH (a:C {i: 0}) RETURN count(a)", q, str(reps)],
                       env=env, capture_output=True, text=True)
    if r.returncode != 0:
        print(f"  {q}: failed: {r.stderr.strip()[-200:]}")
        return None
    return json.loads(r.stdout)


def item5(args, work):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(quilfen.__file__)))
    for n in args.chains:
        print(f"5. named variable-length path along a chain of {n} nodes "
              "(median of --reps runs in a fresh process; peak memory growth)")
        path = chain_db(os.path.join(work, f"chain{n}"), n)
        base = None
        for q in [
            "MATCH (a:C {i: 0})-[*]->(b) RETURN count(*)",
            "MATCH p = (a:C {i: 0})-[*]->(b) RETURN max(length(p))",
            "MATCH p = (a:C {i: 0})-[*]->(b) RETURN count(p)",
            f"MATCH p = (a:C {{i: 0}})-[*]->(b) WHERE b.i = {n - 1} RETURN size(nodes(p))",
        ]:
            got = chain_peak(env, path, q, args.reps)
            if got is None:
                continue
            base = base or got["seconds"]
            print(f"  {q:<78} {got['seconds'] * 1000:10.1f} ms  {got['seconds'] / base:6.2f}x  "
                  f"peak +{got['grown_mb']:7.1f} MiB  {json.dumps(got['answer'])}")


WALK_SQL = """WITH RECURSIVE w(n, d) AS (
    SELECT id, 0 FROM c WHERE i = 0
    UNION ALL SELECT e.dst, w.d + 1 FROM e JOIN w ON e.src = w.n)
  SELECT count(*), max(d) FROM w WHERE d > 0"""


def sqlite_walk(n, reps):
    """(median seconds, answer) of SQLite's recursive CTE down a chain of n."""
    sql = sqlite3.connect(":memory:")
    sql.execute("CREATE TABLE c (id INTEGER PRIMARY KEY, i INTEGER)")
    sql.execute("CREATE INDEX c_i ON c (i)")
    sql.execute("CREATE TABLE e (src INTEGER, dst INTEGER)")
    sql.execute("CREATE INDEX e_src ON e (src)")
    sql.executemany("INSERT INTO c VALUES (?, ?)", ((i, i) for i in range(n)))
    sql.executemany("INSERT INTO e VALUES (?, ?)", ((i, i + 1) for i in range(n - 1)))
    answer = sql.execute(WALK_SQL).fetchone()
    times = []
    for _ in range(reps):
        started = time.perf_counter()
        sql.execute(WALK_SQL).fetchone()
        times.append(time.perf_counter() - started)
    return statistics.median(times), list(answer)


def item7(args, work):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(quilfen.__file__)))
    queries = ["MATCH (a:C {i: 0})-[*]->(b) RETURN count(*)",
               "MATCH (a:C {i: 0})-[r*]->(b) RETURN max(size(r))"]
    print("7. a walk down a chain from its first node (median of --reps runs in a fresh "
          "process; peak memory growth) beside SQLite's recursive CTE")
    before = {}
    for n in args.walk_chains:
        path = chain_db(os.path.join(work, f"walk{n}"), n)
        peer_s, peer_answer = sqlite_walk(n, args.reps)
        print(f"  chain of {n} nodes")
        print(f"  {'SQLite: recursive CTE, count(*) and max(depth)':<60} "
              f"{peer_s * 1000:10.1f} ms  {json.dumps(peer_answer)}  {load_text()}")
        base = None
        for q in queries:
            got = chain_peak(env, path, q, args.reps)
            if got is None:
                continue
            seconds = got["seconds"]
            base = base or seconds
            grew = (f"{seconds / before[q]:5.2f}x the previous chain" if q in before else "")
            before[q] = seconds
            print(f"  {q:<60} {seconds * 1000:10.1f} ms  ours/SQLite {seconds / peer_s:6.2f}x  "
                  f"/unnamed {seconds / base:5.2f}x  peak +{got['grown_mb']:6.1f} MiB  "
                  f"{json.dumps(got['answer'])}  {grew}  {load_text()}")


# SQLite's walk down the weighted chain: each step carries its depth, the
# first weight and the last.
LIST_CTE = """WITH RECURSIVE w(n, d, first, last) AS (
    SELECT id, 0, NULL, NULL FROM c WHERE i = 0
    UNION ALL SELECT e.dst, w.d + 1, coalesce(w.first, e.w), e.w FROM e JOIN w ON e.src = w.n)
  """
LIST_SQL = {
    "last": LIST_CTE + "SELECT sum(last) FROM w WHERE d > 0",
    "first": LIST_CTE + "SELECT sum(first) FROM w WHERE d > 0",
    "hop": LIST_CTE + "SELECT count(*) FROM w JOIN e ON e.src = w.n WHERE d > 0",
}

# (query, the SQLite form it stands beside).
LIST_QUERIES = [
    ("MATCH (a:C {i: 0})-[r*]->(b) RETURN max(size(r))", "last"),
    ("MATCH (a:C {i: 0})-[r*]->(b) RETURN sum(last(r).w)", "last"),
    ("MATCH (a:C {i: 0})-[r*]->(b) RETURN sum(r[0].w)", "first"),
    ("MATCH (a:C {i: 0})-[r*]->(b) RETURN max(r[-1].w)", "last"),
    ("MATCH (a:C {i: 0})-[r*]->(b) RETURN sum(head(r).w)", "first"),
    ("MATCH p = (a:C {i: 0})-[r*]->(b) RETURN sum(relationships(p)[-1].w)", "last"),
    ("MATCH (a:C {i: 0})-[r*]->(b)-[s]->(c) RETURN count(*)", "hop"),
    ("MATCH (a:C {i: 0})-[r*]->(b)-[s]->(c)-[t]->(d) RETURN count(*)", "hop"),
]


def sqlite_list_walk(n, reps):
    """Per LIST_SQL form, (median seconds, answer) over a weighted chain."""
    sql = sqlite3.connect(":memory:")
    sql.execute("CREATE TABLE c (id INTEGER PRIMARY KEY, i INTEGER)")
    sql.execute("CREATE INDEX c_i ON c (i)")
    sql.execute("CREATE TABLE e (src INTEGER, dst INTEGER, w INTEGER)")
    sql.execute("CREATE INDEX e_src ON e (src)")
    sql.executemany("INSERT INTO c VALUES (?, ?)", ((i, i) for i in range(n)))
    sql.executemany("INSERT INTO e VALUES (?, ?, ?)", ((i, i + 1, i) for i in range(n - 1)))
    out = {}
    for name, text in LIST_SQL.items():
        answer = sql.execute(text).fetchone()
        times = []
        for _ in range(reps):
            started = time.perf_counter()
            sql.execute(text).fetchone()
            times.append(time.perf_counter() - started)
        out[name] = (statistics.median(times), list(answer))
    return out


# The growth of the peak resident memory over one query, and its answer's
# length in bytes.
TEXT_PEAK_CHILD = PEAK_PRELUDE + """started = time.perf_counter()
text = db.query(sys.argv[3])
seconds = time.perf_counter() - started
print(json.dumps({"seconds": seconds, "grown": (hwm_kb() - before) * 1024, "text": len(text),
                  "rows": len(json.loads(text)["records"])}))
"""


# Every query of argv[2] over each database of argv[1] (JSON lists), the
# databases alternated query by query in one process, argv[3] rounds after a
# warm-up of each: the median seconds per database and query.
ALTERNATED_CHILD = """
import json, sys, time
import quilfen
dbs = [quilfen.Quilfen(p, map_size_gb=8) for p in json.loads(sys.argv[1])]
queries = json.loads(sys.argv[2])
for db in dbs:
    for q in queries:
        db.query(q)
times = [[[] for _ in queries] for _ in dbs]
for _ in range(int(sys.argv[3])):
    for k, q in enumerate(queries):
        for d, db in enumerate(dbs):
            started = time.perf_counter()
            db.query(q)
            times[d][k].append(time.perf_counter() - started)
print(json.dumps([[sorted(t)[len(t) // 2] for t in per_db] for per_db in times]))
"""


def list_growth_alternated(env, paths, reps):
    """Item 8's queries on every chain, the chains alternated in one process:
    a fresh process per run pays its own page faults and cache misses, which
    swing a growth ratio by tens of percent."""
    queries = [q for q, _ in LIST_QUERIES]
    r = subprocess.run([sys.executable, "-c", ALTERNATED_CHILD, json.dumps(paths),
                        json.dumps(queries), str(reps)], env=env, capture_output=True, text=True)
    if r.returncode != 0:
        print(f"  alternated: failed: {r.stderr.strip()[-200:]}")
        return
    medians = json.loads(r.stdout)
    print(f"  the chains alternated in one process (median of {reps}): ms per chain, "
          "÷ size(r) per chain, last chain ÷ first")
    for k, q in enumerate(queries):
        ms = " / ".join(f"{m[k] * 1000:.1f}" for m in medians)
        base = " / ".join(f"{m[k] / m[0]:.2f}" for m in medians)
        print(f"  {q:<72} {ms:>16} ms  /size(r) {base}x  "
              f"{medians[-1][k] / medians[0][k]:5.2f}x the first chain  {load_text()}")


def item8(args, work):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(quilfen.__file__)))
    print("8. a walk's elements and the hops after a walk down a weighted chain (median of "
          "--reps runs in a fresh process) beside max(size(r)) and SQLite's recursive CTE")
    before = {}
    paths = []
    for n in args.list_chains:
        path = chain_db(os.path.join(work, f"list{n}"), n, weighted=True)
        paths.append(path)
        peer = sqlite_list_walk(n, args.reps)
        print(f"  chain of {n} nodes")
        for name, (seconds, answer) in peer.items():
            print(f"  {'SQLite: recursive CTE, ' + name:<72} {seconds * 1000:10.1f} ms  "
                  f"{json.dumps(answer)}")
        base = None
        for q, form in LIST_QUERIES:
            got = chain_peak(env, path, q, args.reps)
            if got is None:
                continue
            seconds = got["seconds"]
            base = base or seconds
            grew = f"{seconds / before[q]:5.2f}x the previous chain" if q in before else ""
            before[q] = seconds
            print(f"  {q:<72} {seconds * 1000:10.1f} ms  /size(r) {seconds / base:5.2f}x  "
                  f"/SQLite {seconds / peer[form][0]:6.2f}x  {json.dumps(got['answer'])}  "
                  f"{grew}  {load_text()}")
    list_growth_alternated(env, paths, max(args.reps, 9))
    n = args.list_return
    path = chain_db(os.path.join(work, f"return{n}"), n, weighted=True)
    q = "MATCH (a:C {i: 0})-[r*]->(b) RETURN r"
    r = subprocess.run([sys.executable, "-c", TEXT_PEAK_CHILD, path,
                        "MATCH (a:C {i: 0})-[*1..2]->(b) RETURN count(*)", q],
                       env=env, capture_output=True, text=True)
    if r.returncode != 0:
        print(f"  {q}: failed: {r.stderr.strip()[-200:]}")
        return
    got = json.loads(r.stdout)
    print(f"  chain of {n} nodes: {q}: {got['rows']} rows in {got['seconds']:.2f} s, answer "
          f"{got['text'] / 2**20:.1f} MiB, peak +{got['grown'] / 2**20:.1f} MiB "
          f"({got['grown'] / got['text']:.2f}x the answer)  {load_text()}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--items", default="1,2,3,4,5,6,7,8")
    ap.add_argument("--peer-threads", type=int, default=3)
    ap.add_argument("--chains", default="3000,20000",
                    help="the chain lengths of item 5")
    ap.add_argument("--walk-chains", default="10000,20000,40000,100000",
                    help="the chain lengths of item 7")
    ap.add_argument("--list-chains", default="10000,40000",
                    help="the chain lengths of item 8")
    ap.add_argument("--list-return", type=int, default=3000,
                    help="the chain length of item 8's RETURN r")
    ap.add_argument("--max-hops", type=int, default=None,
                    help="the longest step of item 2 (7, 6 with --quick)")
    ap.add_argument("--nodes3", type=int, default=None,
                    help="the nodes of item 3 (100k, 20k with --quick; 3M is the reported scale)")
    ap.add_argument("--ids", type=int, default=None,
                    help="the list length of item 3 (20k, 4000 with --quick; 1M at 3M nodes)")
    args = ap.parse_args()
    nodes3, ids = args.nodes3, args.ids
    args.nodes6, args.rels6 = (20_000, 120_000) if args.quick else (50_000, 300_000)
    if args.quick:
        args.nodes1, args.rels1 = 20_000, 200_000
        args.nodes2, args.rels2, args.max_hops2 = 50_000, 500_000, 6
        args.nodes3, args.ids = 20_000, 4_000
    else:
        args.nodes1, args.rels1 = 100_000, 1_000_000
        args.nodes2, args.rels2, args.max_hops2 = 200_000, 2_000_000, 7
        args.nodes3, args.ids = 100_000, 20_000
    if args.max_hops:
        args.max_hops2 = args.max_hops
    args.nodes3 = nodes3 or args.nodes3
    args.ids = min(ids or args.ids, args.nodes3)
    args.chains = [int(n) for n in args.chains.split(",")]
    args.walk_chains = [int(n) for n in args.walk_chains.split(",")]
    args.list_chains = [int(n) for n in args.list_chains.split(",")]
    items = {int(i) for i in args.items.split(",")}
    for n, fn in ((1, item1), (2, item2), (3, item3), (4, item4), (5, item5), (6, item6),
                  (7, item7), (8, item8)):
        if n in items:
            with tempfile.TemporaryDirectory() as work:
                fn(args, work)


if __name__ == "__main__":
    main()
