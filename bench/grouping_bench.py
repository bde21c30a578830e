"""Grouped spellings beside their references, in one run, as ratios.

The graph: --persons Person nodes {name, age, k} (one in ten also Admin),
--follows random FOLLOWS among them, and one LIVES_IN per person to one of
1,000 City nodes. Each spelling is timed beside its reference:

  - DISTINCT aggregates per group beside the same aggregate ungrouped;
  - type(r) and labels(n) groups beside SQLite's GROUP BY on the same data
    (in memory, indexes on both ends of the relationships);
  - size() of a pattern comprehension beside the count(x) form of the degree;
  - with --against BUILD_DIR, every spelling beside that build of quilfen
    (another commit's build tree), each build in a process of its own.

Every quilfen query runs on the pipeline the engine chooses and on the row
pipeline alone (QUILFEN_ROW_PIPELINE_ONLY=1, a process of its own); --reps
rounds, each running every build and pipeline once after a warm-up run, and
the median of the rounds. Answers are checked between the pipelines, the
builds, and against SQLite where it has the same answer. The load average is
printed beside each run.

  grouping_bench.py [--persons 40000] [--follows 300000] [--reps 5]
                    [--build BUILD_DIR] [--against BUILD_DIR]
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import distinct_bench  # noqa: E402
HOP = "MATCH (a:Person)-[:FOLLOWS]->(b) "

# (label, query, reference label or "sqlite:<SQL>" or None)
QUERIES = [
    ("collect(DISTINCT b)", HOP + "WITH collect(DISTINCT b) AS c RETURN size(c)", None),
    ("g, collect(DISTINCT b)",
     HOP + "WITH a.k % 10 AS g, collect(DISTINCT b) AS c RETURN g, size(c) ORDER BY g",
     "collect(DISTINCT b)"),
    ("a.k, collect(DISTINCT b)",
     HOP + "WITH a.k AS g, collect(DISTINCT b) AS c RETURN sum(size(c))",
     "collect(DISTINCT b)"),
    ("count(DISTINCT b.age)", HOP + "RETURN count(DISTINCT b.age)", None),
    ("g, count(DISTINCT b.age)",
     HOP + "RETURN a.k % 10 AS g, count(DISTINCT b.age) ORDER BY g", "count(DISTINCT b.age)"),
    ("a.k, count(DISTINCT b.age)",
     HOP + "WITH a.k AS g, count(DISTINCT b.age) AS c RETURN sum(c)", "count(DISTINCT b.age)"),
    ("collect(DISTINCT b.age)", HOP + "WITH collect(DISTINCT b.age) AS c RETURN size(c)", None),
    ("a, collect(DISTINCT b.age)",
     HOP + "WITH a, collect(DISTINCT b.age) AS c RETURN sum(size(c))",
     "collect(DISTINCT b.age)"),
    ("a, sum(DISTINCT b.age)",
     HOP + "WITH a, sum(DISTINCT b.age) AS s RETURN sum(s)", "collect(DISTINCT b.age)"),
    ("type(r), count(*)", "MATCH ()-[r]->() RETURN type(r) AS t, count(*) ORDER BY t",
     "sqlite:SELECT type, count(*) FROM rel GROUP BY type ORDER BY type"),
    ("labels(n), count(*)",
     "MATCH (n) RETURN labels(n) AS l, count(*) ORDER BY size(l), l[0], l[1]",
     "sqlite:SELECT labels, count(*) FROM node GROUP BY labels"),
    ("toLower(type(r)), count(*)",
     "MATCH ()-[r]->() RETURN toLower(type(r)) AS t, count(*) ORDER BY t",
     "sqlite:SELECT lower(type), count(*) FROM rel GROUP BY lower(type) ORDER BY 1"),
    ("size(labels(n)), count(*)",
     "MATCH (n) RETURN size(labels(n)) AS s, count(*) ORDER BY s",
     "sqlite:SELECT length(labels) - length(replace(labels, ',', '')) + 1 AS s, count(*) "
     "FROM node GROUP BY s ORDER BY s"),
    ("labels(a), type(r), count(*)",
     "MATCH (a)-[r]->() RETURN labels(a) AS l, type(r) AS t, count(*)",
     "sqlite:SELECT n.labels, r.type, count(*) FROM rel r JOIN node n ON n.id = r.src "
     "GROUP BY n.labels, r.type"),
    ("degree count(x)",
     "MATCH (a:Person)<-[:FOLLOWS]-(x) RETURN a.name, count(x) AS d ORDER BY d DESC, "
     "a.name LIMIT 3", None),
    ("degree size([...])",
     "MATCH (a:Person) RETURN a.name, size([(a)<-[:FOLLOWS]-(x) | x]) AS d "
     "ORDER BY d DESC, a.name LIMIT 3", "degree count(x)"),
    ("degree size([... | x.age])",
     "MATCH (a:Person) RETURN a.name, size([(a)<-[:FOLLOWS]-(x) | x.age]) AS d "
     "ORDER BY d DESC, a.name LIMIT 3", "degree count(x)"),
]

LOADER = """
import json, sys
import quilfen
path, data = sys.argv[1], sys.argv[2]
with open(data) as f:
    graph = json.load(f)
db = quilfen.Quilfen(path, map_size_gb=8)
ids = db.add_nodes([(l, json.dumps(p)) for l, p in graph["nodes"]])
db.add_edges([(ids[s], ids[d], t, "{}") for s, d, t in graph["rels"]])
db.query("MATCH (n:Person) WHERE n.k % 10 = 0 SET n:Admin")
"""


def make_graph(persons, follows, seed=7):
    rng = random.Random(seed)
    nodes = [("Person", {"name": f"p{i}", "age": rng.randrange(18, 90), "k": i})
             for i in range(persons)]
    nodes += [("City", {"name": f"c{i}"}) for i in range(1000)]
    rels = [(rng.randrange(persons), rng.randrange(persons), "FOLLOWS") for _ in range(follows)]
    rels += [(i, persons + rng.randrange(1000), "LIVES_IN") for i in range(persons)]
    return {"nodes": nodes, "rels": rels}


def sqlite_db(graph):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE node(id INTEGER PRIMARY KEY, labels TEXT, name TEXT, age INT, k INT)")
    con.execute("CREATE TABLE rel(id INTEGER PRIMARY KEY, src INT, dst INT, type TEXT)")
    rows = []
    for i, (label, p) in enumerate(graph["nodes"]):
        labels = "Person,Admin" if label == "Person" and p["k"] % 10 == 0 else label
        rows.append((i, labels, p["name"], p.get("age"), p.get("k")))
    con.executemany("INSERT INTO node VALUES (?, ?, ?, ?, ?)", rows)
    con.executemany("INSERT INTO rel(src, dst, type) VALUES (?, ?, ?)", graph["rels"])
    con.execute("CREATE INDEX rel_src ON rel(src)")
    con.execute("CREATE INDEX rel_dst ON rel(dst)")
    return con


def sqlite_times(con, reps):
    out = {}
    for label, _, ref in QUERIES:
        if not (ref and ref.startswith("sqlite:")):
            continue
        out[label] = distinct_bench.sql_median(con, ref[len("sqlite:"):], reps)
    return out


def run_build(module_dir, work, data, reps, row_only):
    env = dict(os.environ, PYTHONPATH=module_dir)
    env.pop("QUILFEN_ROW_PIPELINE_ONLY", None)
    if row_only:
        env["QUILFEN_ROW_PIPELINE_ONLY"] = "1"
    path = os.path.join(work, "db-" + str(abs(hash(module_dir))))
    if not os.path.exists(path):
        subprocess.run([sys.executable, "-c", LOADER, path, data], env=env, check=True)
    # distinct_bench's child: each query's median warm time and answer.
    done = subprocess.run([sys.executable, "-c", distinct_bench.CHILD, path, str(reps)], env=env,
                          check=True, input=json.dumps([q for _, q, _ in QUERIES]),
                          capture_output=True, text=True)
    return {"results": json.loads(done.stdout), "load": os.getloadavg()[0]}


def same_answer(label, ours, lite):
    """A label list is SQLite's comma-joined text; the rows compare as sets
    (the two order label lists apart)."""
    flat = [tuple(",".join(v) if isinstance(v, list) else v for v in r) for r in ours]
    return sorted(flat) == sorted(tuple(r) for r in lite)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--persons", type=int, default=40000)
    ap.add_argument("--follows", type=int, default=300000)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build"),
                    help="this build's directory (its python/ is used)")
    ap.add_argument("--against", help="another build directory (its python/ is used)")
    args = ap.parse_args()
    builds = [("this", os.path.join(os.path.abspath(args.build), "python"))]
    if args.against:
        builds.append(("against", os.path.join(os.path.abspath(args.against), "python")))
    graph = make_graph(args.persons, args.follows)
    with tempfile.TemporaryDirectory() as work:
        data = os.path.join(work, "graph.json")
        with open(data, "w") as f:
            json.dump(graph, f)
        # Round after round every build and pipeline runs once (a process
        # each), so that a machine whose load changes weighs on all alike;
        # the median of the rounds.
        rounds = {}
        for _ in range(args.reps):
            for name, module_dir in builds:
                for row_only in (False, True):
                    rounds.setdefault((name, row_only), []).append(
                        run_build(module_dir, work, data, 1, row_only))
        runs = {}
        for key, got in rounds.items():
            results = [{"seconds": statistics.median(g["results"][i]["seconds"] for g in got),
                        "answer": got[0]["results"][i]["answer"]} for i in range(len(QUERIES))]
            runs[key] = {"results": results, "load": statistics.mean(g["load"] for g in got)}
        con = sqlite_db(graph)
        lite = sqlite_times(con, args.reps)
        lite_load = os.getloadavg()[0]
    print(f"{args.persons} persons, {args.follows} FOLLOWS; loads (1 min): " + ", ".join(
        f"{n}{' row' if r else ''} {v['load']:.1f}" for (n, r), v in runs.items()) +
        f", SQLite {lite_load:.1f}")
    head = f"  {'query':<28}"
    for name, _ in builds:
        for row_only in (False, True):
            pipe = "row" if row_only else "chosen"
            head += f" {name + ' ' + pipe:>14} {'/ref':>6}"
            if name != "this":
                head += f" {'this/it':>7}"
    print(head + "  answer")
    index = {label: i for i, (label, _, _) in enumerate(QUERIES)}
    for i, (label, _, ref) in enumerate(QUERIES):
        line = f"  {label:<28}"
        answers = []
        for name, _ in builds:
            for row_only in (False, True):
                res = runs[(name, row_only)]["results"]
                s = res[i]["seconds"]
                answers.append(res[i]["answer"])
                if ref and ref.startswith("sqlite:"):
                    ratio = s / lite[label][0]
                elif ref:
                    ratio = s / res[index[ref]]["seconds"]
                else:
                    ratio = 1.0
                line += f" {s * 1000:12.1f}ms {ratio:6.2f}"
                if name != "this":
                    mine = runs[("this", row_only)]["results"][i]["seconds"]
                    line += f" {mine / s:7.2f}"
        ok = all(a == answers[0] for a in answers)
        if ref and ref.startswith("sqlite:"):
            ok = ok and same_answer(label, answers[0], lite[label][1])
            line += f"  (SQLite {lite[label][0] * 1000:.1f}ms)"
        print(line + f"  {json.dumps(answers[0])[:40]}{'' if ok else '  ANSWER DIFFERS'}")


if __name__ == "__main__":
    main()
