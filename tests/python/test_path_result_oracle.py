"""A path returned whole: its nodes and relationships written as their texts,
in path order, against brute-force trails of random multigraphs (labels,
self-loops, parallel relationships, entities with and without properties),
on both read pipelines; and the memory a long path's answer takes.

A node is written (:L {k: 1}), a relationship as a one-element list
[":T {e: 2}"]; a path of one node has no relationships.
"""
import json
import os
import random
import subprocess
import sys
from collections import Counter

import pytest

from graph_oracle import trails
from pipelines import SANITIZED, run_job

GRAPHS = [(11, 7, 16), (12, 12, 30)]


def make_graph(seed, n, m):
    rng = random.Random(seed)
    nodes = [(rng.choice(["N", "M", "N:M"]), {"k": i} if i % 4 else {}) for i in range(n)]
    rels = []
    for j in range(m):
        a = rng.randrange(n)
        b = a if rng.random() < 0.15 else rng.randrange(n)
        rels.append((a, b, rng.choice(["R", "S"]), {"e": j} if j % 3 else {}))
        if rng.random() < 0.2:  # a parallel relationship
            rels.append((a, b, "R", {"e": 1000 + j}))
    return nodes, rels


def literal(props):
    return "{" + ", ".join(f"{k}: {v}" for k, v in sorted(props.items())) + "}"


def node_text(label, props):
    labels = "".join(":" + x for x in label.split(":"))
    return f"({labels} {literal(props)})" if props else f"({labels})"


def rel_text(t, props):
    return [f":{t} {literal(props)}" if props else f":{t}"]


# (query, (lo, hi) of the trails from a node with k = 1, direction, the
# trails kept (given the end node's properties and the relationships'), the
# form returned: the path, nodes(p), relationships(p) or length(p)). A
# filter on the walk reads some entities' properties before the path is
# written and others not.
def every(end, rels):
    return True


QUERIES = [
    ("MATCH p = (a {k: 1})-[*0..3]->(b) RETURN p", (0, 3), "out", every, "p"),
    ("MATCH p = (a {k: 1})<-[*1..2]-(b) RETURN p", (1, 2), "in", every, "p"),
    ("MATCH p = (a {k: 1})-[*1..2]-(b) RETURN p", (1, 2), "both", every, "p"),
    ("MATCH p = (a {k: 1})-->(b) RETURN p", (1, 1), "out", every, "p"),
    ("MATCH p = (a {k: 1})-[*1..3]->(b) WITH p, b RETURN p", (1, 3), "out", every, "p"),
    ("MATCH p = (a {k: 1})-[*1..2]->(b) WITH collect(p) AS ps UNWIND ps AS p RETURN p",
     (1, 2), "out", every, "p"),
    ("MATCH p = (a {k: 1})-[*1..3]-(b) WHERE b.k > 5 RETURN p", (1, 3), "both",
     lambda end, rels: end.get("k", 0) > 5, "p"),
    ("MATCH p = (a {k: 1})-[r*1..3]->(b) WHERE all(x IN r WHERE x.e > 4) RETURN p",
     (1, 3), "out", lambda end, rels: all(r.get("e", 0) > 4 for r in rels), "p"),
    ("MATCH p = (a {k: 1})-[*0..3]->(b) WHERE b.k < 8 RETURN nodes(p)", (0, 3), "out",
     lambda end, rels: 0 < end.get("k", 99) < 8, "nodes"),
    ("MATCH p = (a {k: 1})-[*1..3]-(b) RETURN relationships(p)", (1, 3), "both", every,
     "rels"),
    ("MATCH p = (a {k: 1})-[*0..3]->(b) RETURN length(p)", (0, 3), "out", every, "length"),
    ("MATCH p = (a {k: 1})<-[*0..2]-(b) RETURN rels(p) AS x", (0, 2), "in", every, "rels"),
    ("MATCH p = (a {k: 1})-[*1..2]-(b) WITH p RETURN nodes(p)", (1, 2), "both", every, "nodes"),
]


def expected(nodes, rels, lo, hi, direction, keep, form):
    start = next(i for i, (_, p) in enumerate(nodes) if p.get("k") == 1)
    es = [(a, b, t) for a, b, t, _ in rels]
    out = []
    for end, used in trails(es, start, lo, hi, direction):
        if not keep(nodes[end][1], [rels[i][3] for i in used]):
            continue
        at, path_nodes, path_rels = start, [node_text(*nodes[start])], []
        for i in used:
            a, b, t, props = rels[i]
            at = b if a == at else a
            path_nodes.append(node_text(*nodes[at]))
            path_rels.append(rel_text(t, props))
        value = {"p": {"__type__": "__Path__", "nodes": path_nodes,
                       "relationships": path_rels},
                 "nodes": path_nodes, "rels": path_rels, "length": len(used)}[form]
        out.append(json.dumps(value, sort_keys=True))
    return Counter(out)


# A child for run_job: builds each of job["graphs"] in a database of its
# own and runs `body` on it (`db` and `job` at hand), which appends the
# graph's answers to `out`; prints them all.
def graph_child(body):
    return r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
out = []
for k, g in enumerate(job["graphs"]):
    db = quilfen.Quilfen(sys.argv[2] + "/" + str(k))
    ids = db.add_nodes([(lab, json.dumps(p)) for lab, p in g["nodes"]])
    db.add_edges([(ids[a], ids[b], t, json.dumps(p)) for a, b, t, p in g["rels"]])
""" + "".join("    " + line + "\n" for line in body.strip("\n").split("\n")) + r"""
    del db
json.dump(out, sys.stdout)
"""


CHILD = graph_child('out.append(answers(db, job["queries"]))')


@pytest.mark.parametrize("row_only", [False, True], ids=["chosen", "row"])
def test_returned_paths_equal_brute_force(tmp_path, row_only):
    graphs = [make_graph(*g) for g in GRAPHS]
    job = {"graphs": [{"nodes": n, "rels": r} for n, r in graphs],
           "queries": [q[0] for q in QUERIES]}
    got = run_job(CHILD, job, tmp_path, row_only)
    wrong = []
    for shape, (nodes, rels), answers in zip(GRAPHS, graphs, got):
        for (q, (lo, hi), direction, keep, form), have in zip(QUERIES, answers):
            want = expected(nodes, rels, lo, hi, direction, keep, form)
            have = Counter(json.dumps(r[0], sort_keys=True) for r in have) \
                if isinstance(have, list) else have
            if have != want:
                wrong.append(f"graph {shape}: {q}\n  got  {str(have)[:300]}\n"
                             f"  want {str(want)[:300]}")
    assert not wrong, "\n".join(wrong)


# The same walks read two ways: in a read-only statement with the
# adjacency snapshot built, the walk reads the snapshot's rows in place; in
# a statement that first created a relationship elsewhere, it copies the
# stored lists. Each answers as brute force, and both in the same order (a
# walk's trail order is its rows' order). A step's relationship list beside
# its named path must name the path's relationships, also past an earlier
# step and where a later step must avoid them.
IN_PLACE = [
    ("MATCH p = (a {k: 1})-[r:R*1..3]->(b) RETURN p, {same}", (1, 3), "out", "R"),
    ("MATCH p = (a {k: 1})<-[r*2..3]-(b) RETURN p, {same}", (2, 3), "in", None),
    ("MATCH p = (a {k: 1})-[r*0..4]->(b) RETURN p, {same}", (0, 4), "out", None),
    ("MATCH p = (a {k: 1})-[:S]->(x)-[r*1..2]->(b) RETURN p, {same}, size(r), last(r) = "
     "last(relationships(p)), head(r) = relationships(p)[1], r[-1] = r[size(r) - 1]",
     None, None, None),
    ("MATCH p = (a {k: 1})-[r*1..2]->(b)-[s*1..2]->(c) RETURN p, "
     "[x IN r | id(x)] = [x IN relationships(p) | id(x)][..size(r)], "
     "[x IN s | id(x)] = [x IN relationships(p) | id(x)][size(r)..]", None, None, None),
]
SAME = "[x IN r | id(x)] = [x IN relationships(p) | id(x)][-size(r)..]"

IN_PLACE_CHILD = graph_child('''
pairs = []
for q in job["queries"]:
    db.query("CALL quilfen.scc()")  # builds the snapshot the walk then reads
    read = answers(db, [q])[0]
    written = answers(db, ["CREATE (:Z)-[:Q]->(:Z) WITH count(*) AS one " + q])[0]
    pairs.append([read, written])
out.append(pairs)
''')


@pytest.mark.parametrize("row_only", [False, True], ids=["chosen", "row"])
def test_walks_read_in_place_answer_as_copied_lists(tmp_path, row_only):
    graphs = [make_graph(*g) for g in GRAPHS]
    queries = [q.replace("{same}", SAME) for q, *_ in IN_PLACE]
    job = {"graphs": [{"nodes": n, "rels": r} for n, r in graphs], "queries": queries}
    got = run_job(IN_PLACE_CHILD, job, tmp_path, row_only)
    wrong = []
    for shape, (nodes, rels), pairs in zip(GRAPHS, graphs, got):
        for (q, bounds, direction, rel_type), (read, written) in zip(IN_PLACE, pairs):
            if read != written or isinstance(read, dict):
                wrong.append(f"graph {shape}: {q}\n  read    {str(read)[:300]}\n"
                             f"  written {str(written)[:300]}")
                continue
            if any(v is not True for row in read for v in row[1:] if isinstance(v, bool)):
                wrong.append(f"graph {shape}: {q}: a list differs from the path's: {read[:3]}")
            if bounds is None:
                continue
            typed = [r for r in rels if rel_type is None or r[2] == rel_type]
            want = expected(nodes, typed, *bounds, direction, every, "p")
            have = Counter(json.dumps(row[0], sort_keys=True) for row in read)
            if have != want:
                wrong.append(f"graph {shape}: {q}\n  got  {str(have)[:300]}\n"
                             f"  want {str(want)[:300]}")
    assert not wrong, "\n".join(wrong)
    assert all(pairs[-1][0] for pairs in got), "the two-step walk finds paths"


# A ring of 60: the first step takes 40 relationships, beyond the lists the
# avoidance test searches one by one, so the second step tests its
# relationships against the first step's list read from the path; it can go
# on for the 20 the ring has left. The same with the snapshot read in place
# and with copied lists (a statement that created a relationship first).
def test_long_list_beside_a_path_is_avoided_by_the_next_step(tmp_path):
    import quilfen
    db = quilfen.Quilfen(str(tmp_path / "db"))
    ids = db.add_nodes([("C", json.dumps({"i": i})) for i in range(60)])
    db.add_edges([(ids[i], ids[(i + 1) % 60], "N", "{}") for i in range(60)])
    q = ("MATCH p = (a:C {i: 0})-[r*40..40]->(b)-[s*1..100]->(c) "
         "RETURN length(p), size(r), size(s), c.i ORDER BY length(p)")
    want = [[40 + k, 40, k, (40 + k) % 60] for k in range(1, 21)]
    db.query("CALL quilfen.scc()")
    assert [r["values"] for r in json.loads(db.query(q))["records"]] == want
    written = json.loads(db.query("CREATE (:Z)-[:Q]->(:Z) WITH count(*) AS one " + q))
    assert [r["values"] for r in written["records"]] == want


# A path column, and a column of its node or relationship list, is written
# as text straight from the walk; `[p][0] AS p` (`nodes([p][0])`) reads the
# same path as a value, which is rendered the general way. Nulls, DISTINCT,
# ordering, repeated columns, UNION sides, a writing statement and texts
# that need escaping must answer alike.
WRITTEN = [
    "MATCH (n) OPTIONAL MATCH p = (n)-[*1..2]->(m) RETURN n, {p} ORDER BY id(n), length(p)",
    "MATCH p = (n)-[*0..2]-(m) RETURN DISTINCT {p}",
    "MATCH p = (n)-[*0..2]->(m) RETURN {p}, length(p) AS k, {q} "
    "ORDER BY k DESC, id(n), id(m) LIMIT 4",
    "MATCH p = (n:A)-[*]->(m) RETURN {p} UNION ALL MATCH p = (n:B)-->(m) RETURN {p}",
    "MATCH p = (n:A)-[*]->(m) RETURN {p} UNION MATCH p = (n)-[*1..1]->(m) RETURN {p}",
    "MATCH p = (n)-[*0..2]->(m) WITH p, m ORDER BY id(m) RETURN collect(p)[0] AS c, {p}",
    "MATCH p = (n:A)-[*]->(m) SET m.seen = true RETURN {p}",
    "MATCH (n) OPTIONAL MATCH p = (n)-[*1..2]->(m) RETURN n, {n}, {r}, {p}",
    "MATCH p = (n)-[*0..2]-(m) RETURN {r} AS x, {n}, length(p) AS k, {n} AS y",
    "MATCH p = (n)-[*0..2]->(m) RETURN DISTINCT {n}",
    "MATCH p = (n)-[*0..2]->(m) RETURN {r} ORDER BY length(p), id(n), id(m)",
    "MATCH p = (n:A)-[*]->(m) RETURN {n} UNION MATCH p = (n)-[*1..1]->(m) RETURN {n}",
    "MATCH p = (n:A)-[*]->(m) SET m.seen = true RETURN {n}, {r}",
]
LISTS = {"{n}": ("nodes(p)", "nodes([p][0])"), "{r}": ("rels(p)", "relationships([p][0])")}

WRITTEN_CHILD = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
out = []
for k, q in enumerate(job["queries"]):  # each on a graph of its own
    db = quilfen.Quilfen(sys.argv[2] + "/" + str(k))
    db.query(job["setup"])
    out.append(answers(db, [q])[0])
    del db
json.dump(out, sys.stdout)
"""


@pytest.mark.parametrize("row_only", [False, True], ids=["chosen", "row"])
def test_written_paths_answer_as_path_values(tmp_path, row_only):
    setup = ("CREATE (a:A {x: 'q\"\u00e9\\n', l: [1, 2.5]})-[:R {w: 1}]->(b:B)"
             "-[:S]->(c:C {m: {k: null}}), (b)-[:R {w: 'it\\'s'}]->(b), (:D)")
    def form(q, k):
        for key, both in LISTS.items():
            q = q.replace(key, both[k])
        return q.replace("{p}", ("p", "[p][0] AS p")[k]).replace("{q}", ("p AS q", "[p][0] AS q")[k])

    forms = [(form(q, 0), form(q, 1)) for q in WRITTEN]
    job = {"setup": setup, "queries": [q for pair in forms for q in pair]}
    got = run_job(WRITTEN_CHILD, job, tmp_path, row_only)
    wrong = [f"{text}\n  written {written}\n  value   {value}"
             for (text, _), written, value in zip(forms, got[0::2], got[1::2])
             if written != value or isinstance(written, dict)]
    assert not wrong, "\n".join(wrong)
    assert all(got[0::2]), "every statement returns rows"


def test_path_through_a_node_the_statement_deleted(tmp_path):
    """A writing statement's path shows a node it deleted as it last was."""
    import quilfen
    db = quilfen.Quilfen(str(tmp_path / "db"))
    db.query("CREATE (:N {k: 1})-[:R {e: 1}]->(:N {k: 2})")
    got = json.loads(db.query("MATCH p = (a {k: 1})-[*1..1]->(b) DETACH DELETE b RETURN p"))
    assert got["records"] == [{"values": [{"__type__": "__Path__",
                                            "nodes": ["(:N {k: 1})", "(:N {k: 2})"],
                                            "relationships": [[":R {e: 1}"]]}]}]


# A long answer reaches Python in pieces of 64 KiB, each cut where a
# character ends. Over a chain whose names mix characters of one to four
# bytes (so that the cuts fall inside characters of every width), the
# walk's lists written from its links, the same lists read as values and a
# list of the names themselves answer whole, and alike.
PIECES_CHILD = r"""
import json, sys
import quilfen
names = json.load(open(sys.argv[1]))
n = len(names)
db = quilfen.Quilfen(sys.argv[2] + "/db")
ids = db.add_nodes([("C", json.dumps({"i": i, "s": s})) for i, s in enumerate(names)])
db.add_edges([(ids[i], ids[i + 1], "N", json.dumps({"s": names[i]})) for i in range(n - 1)])
walk = f"MATCH p = (a:C {{i: 0}})-[*]->(b:C {{i: {n - 1}}}) RETURN "
forms = {"names": "[x IN nodes(p) | x.s]", "nodes": "nodes(p)", "node values": "nodes([p][0])",
         "rels": "relationships(p)", "rel values": "relationships([p][0])",
         "path": "p, [x IN relationships(p) | x.s]"}
json.dump({k: json.loads(db.query(walk + f))["records"][0]["values"] for k, f in forms.items()},
          sys.stdout)
"""


@pytest.mark.parametrize("row_only", [False, True], ids=["chosen", "row"])
def test_long_answer_keeps_its_characters_whole(tmp_path, row_only):
    rng = random.Random(7)
    names = ["".join(rng.choice("a\u00e9\u20ac\U0001d11e") for _ in range(rng.randint(1, 40)))
             for _ in range(8000)]
    got = run_job(PIECES_CHILD, names, tmp_path, row_only)
    assert got["names"] == [names]
    assert got["nodes"] == got["node values"] and got["rels"] == got["rel values"]
    assert all(f"s: '{s}'" in text for s, text in zip(names, got["nodes"][0]))
    assert all(f"s: '{s}'" in text[0] for s, text in zip(names, got["rels"][0]))
    assert got["path"] == [{"__type__": "__Path__", "nodes": got["nodes"][0],
                            "relationships": got["rels"][0]}, names[:-1]]


# Over a chain built by another process: in a fresh process, how far one
# statement over the walk to the chain's end (argv[3] is what it returns)
# raises the peak of the memory the process allocates (its resident size
# less the database's mapped file pages), and the length of its answer.
BUILD = r"""
import json, sys
import quilfen
n = int(sys.argv[2])
db = quilfen.Quilfen(sys.argv[1])
ids = db.add_nodes([("C", json.dumps({"i": i})) for i in range(n)])
db.add_edges([(ids[i], ids[i + 1], "N", json.dumps({"w": i})) for i in range(n - 1)])
"""

PEAK = r"""
import json, sys
import quilfen
def status(key):
    with open('/proc/self/status') as f:
        return next(int(l.split()[1]) for l in f if l.startswith(key)) * 1024
n = int(sys.argv[2])
db = quilfen.Quilfen(sys.argv[1])
# Builds the adjacency snapshot and the property columns, which outlive the
# statement and whose size follows the graph: the walk reads them (the end
# node's filter reads the columns) and is not charged for them.
db.query("MATCH (a:C)-[r]->(b) RETURN count(*)")
db.query("MATCH (a:C) WHERE a.i >= 0 RETURN count(*)")
walk = f"MATCH p = (a:C {{i: 0}})-[r*]->(b:C {{i: {n - 1}}}) RETURN "
before, file_before = status("VmHWM:"), status("RssFile:")
text = db.query(walk + sys.argv[3])
grown = status("VmHWM:") - before - (status("RssFile:") - file_before)
print(json.dumps({"grown": grown, "text": len(text)}))
"""


def test_long_path_answer_holds_little_per_step(tmp_path):
    """A 100,000-step walk holds little per step: no property map per node
    it passed (the end node's filter reads a property of each), no copy of
    the neighbour lists, one link of a few words a step for both the path
    and the relationship list. Returning the path, or its node or
    relationship list, takes under three times its answer's text in all
    (the walk's links included, which alone outweigh a list of short
    texts): each is written from the links, without a node or relationship
    value per step, and handed over in pieces, so that its copies do not
    each need fresh memory of its length."""
    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH"), here) if p)
    steps = 100000
    db = str(tmp_path / "db")
    got = {}
    lists = {"nodes": "nodes(p)", "rels": "relationships(p)"}
    for name, args in (("build", (BUILD, "")), ("walk", (PEAK, "length(p)")),
                       ("path", (PEAK, "p")), *((k, (PEAK, form)) for k, form in lists.items())):
        done = subprocess.run([sys.executable, "-c", args[0], db, str(steps), args[1]],
                              env=env, capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr
        if name != "build":
            got[name] = json.loads(done.stdout)
    per_step = got["walk"]["grown"] / steps
    whole = got["path"]["grown"] / got["path"]["text"]
    taken = {k: got[k]["grown"] / got[k]["text"] for k in lists}
    if SANITIZED:
        pytest.skip(f"peak under the sanitizer: {per_step:.0f} B a step, {whole:.1f}x, {taken}")
    assert per_step < 100, f"the walk holds {per_step:.0f} B a step"
    assert whole < 3, f"the path takes {whole:.1f}x its {got['path']['text'] / 2**20:.1f} MiB answer"
    for k, form in lists.items():
        assert taken[k] < 3, (f"RETURN {form} takes {taken[k]:.1f}x its "
                              f"{got[k]['text'] / 2**20:.1f} MiB answer")
