"""The nodes without a relationship, returned: the OPTIONAL MATCH form
(MATCH (a:Person) OPTIONAL MATCH (a)-[r:FOLLOWS]->() WITH a, r WHERE r IS NULL
RETURN ...) beside the size() form with the same RETURN (MATCH (a:Person)
WHERE size([(a)-[:FOLLOWS]->(x) | x]) = 0 RETURN ...), in the same run, as a
ratio.

Graph: --persons persons (name, age), --follows random FOLLOWS and --likes
random LIKES among all but the last --lonely persons, which have none; the
edge statistics and property columns are built first. Forms: each direction,
typed and untyped, with no filter on a, a comparison and a STARTS WITH,
returning a.name under ORDER BY and LIMIT, every a.name, and count(a); and
returning the node a itself for two hops. Each answer is checked equal to the size() form's.
Times are the median of --reps warm runs, the two forms run in turn; the load average is printed beside
every line.

  unmatched_bench.py [--persons 50000] [--follows 300000] [--likes 30000]
                     [--lonely 1000] [--reps 9]
"""
import argparse
import json
import os
import random
import statistics
import sys
import tempfile
import time

import quilfen

HOPS = [  # (OPTIONAL MATCH hop, the comprehension's hop)
    ("-[r:FOLLOWS]->()", "-[:FOLLOWS]->(x)"),
    ("<-[r:FOLLOWS]-()", "<-[:FOLLOWS]-(x)"),
    ("-[r:FOLLOWS]-()", "-[:FOLLOWS]-(x)"),
    ("-[r]->()", "-->(x)"),
    ("<-[r]-()", "<--(x)"),
    ("-[r]-()", "--(x)"),
]
FILTERS = ["", "a.age > 30", "a.name STARTS WITH 'p01'"]
RETURNS = [
    ("RETURN a.name ORDER BY a.name LIMIT 3", True),
    ("RETURN a.name", False),
    ("RETURN count(a)", True),
]


def load(work, args):
    random.seed(7)
    active = args.persons - args.lonely
    with open(os.path.join(work, "persons.csv"), "w") as f:
        f.write("name,age\n")
        for i in range(args.persons):
            f.write(f"p{i:06d},{random.randrange(90)}\n")
    for name, count in (("FOLLOWS", args.follows), ("LIKES", args.likes)):
        with open(os.path.join(work, name + ".csv"), "w") as f:
            f.write("_from,_to\n")
            for _ in range(count):
                f.write(f"{random.randrange(active)},{random.randrange(active)}\n")
    db = quilfen.Quilfen(os.path.join(work, "db"), map_size_gb=8)
    db.query(f"COPY Person FROM '{os.path.join(work, 'persons.csv')}'")
    for name in ("FOLLOWS", "LIKES"):
        db.query(f"COPY {name} FROM '{os.path.join(work, name + '.csv')}'")
    db.materialize_edge_statistics()
    db.materialize_property_columns()
    return db


def timed_pair(db, first, second, reps):
    """(median seconds, records) of each text over reps runs after one
    warm-up run each, the two run in turn so that both meet the same load."""
    answers = [json.loads(db.query(t))["records"] for t in (first, second)]
    times = ([], [])
    for _ in range(reps):
        for text, out in zip((first, second), times):
            started = time.perf_counter()
            db.query(text)
            out.append(time.perf_counter() - started)
    return [(statistics.median(t), a) for t, a in zip(times, answers)]


def forms(hop, size_hop, where, ret):
    anti_where = "r IS NULL" + (f" AND {where}" if where else "")
    size_where = f"size([(a){size_hop} | x]) = 0" + (f" AND {where}" if where else "")
    return (f"MATCH (a:Person) OPTIONAL MATCH (a){hop} WITH a, r WHERE {anti_where} {ret}",
            f"MATCH (a:Person) WHERE {size_where} {ret}")


def graph_arguments(persons, reps):
    """The command line of a benchmark over load()'s graph."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--persons", type=int, default=persons)
    ap.add_argument("--follows", type=int, default=300000)
    ap.add_argument("--likes", type=int, default=30000)
    ap.add_argument("--lonely", type=int, default=1000)
    ap.add_argument("--reps", type=int, default=reps)
    return ap.parse_args()


def main():
    args = graph_arguments(50000, 9)
    cases = [forms(h, s, w, r) + (ordered,)
             for r, ordered in RETURNS for w in FILTERS for h, s in HOPS]
    cases += [forms(h, s, "", "RETURN a") + (False,) for h, s in HOPS[:2]]
    with tempfile.TemporaryDirectory() as work:
        db = load(work, args)
        print(f"{args.persons} persons, {args.follows} FOLLOWS, {args.likes} LIKES, "
              f"{args.lonely} persons with none; median of {args.reps}")
        print(f"  {'OPTIONAL MATCH ... WHERE r IS NULL form':<96} {'ms':>9} {'size() ms':>10} "
              f"{'ratio':>6}  rows  load")
        worst = 0.0
        for anti, size, ordered in cases:
            (t_anti, a_anti), (t_size, a_size) = timed_pair(db, anti, size, args.reps)
            if not ordered:
                a_anti = sorted(a_anti, key=json.dumps)
                a_size = sorted(a_size, key=json.dumps)
            if a_anti != a_size:
                print(f"ANSWERS DIFFER: {anti}\n  {str(a_anti)[:200]}\n  {str(a_size)[:200]}")
                sys.exit(1)
            ratio = t_anti / t_size if t_size > 0 else float("inf")
            worst = max(worst, ratio)
            label = anti.replace("MATCH (a:Person) OPTIONAL MATCH (a)", "")
            print(f"  {label:<96} {t_anti * 1000:9.2f} {t_size * 1000:10.2f} {ratio:6.2f}  "
                  f"{len(a_anti):4d}  {os.getloadavg()[0]:.2f}")
        print(f"worst ratio {worst:.2f}")


if __name__ == "__main__":
    main()
