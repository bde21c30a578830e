"""Several OPTIONAL MATCH parts tested IS NULL (and size(...) = 0 tests
beside them) against the one-part form, same run, as ratios.

Graph (unmatched_bench.load): --persons persons (name, age), --follows
random FOLLOWS and --likes random LIKES among all but the last --lonely
persons, which have none; the edge statistics and property columns are
built first. The one-part form is

  MATCH (a:Person) OPTIONAL MATCH (a)-[:FOLLOWS]->(x) WITH a, x
  WHERE x IS NULL RETURN a.name

and each other form adds parts (two, three, each under its own WITH, mixed
with size() tests, counted). Every answer is checked equal to the one of
its size() spelling. Times are the median of --reps warm runs, the forms
run in turn; the load average is printed beside every line.

  anti_join_parts_bench.py [--persons 40000] [--follows 300000]
                           [--likes 30000] [--lonely 1000] [--reps 7]
"""
import json
import os
import statistics
import sys
import tempfile
import time

import unmatched_bench  # noqa: E402  (the loader)

ONE = ("MATCH (a:Person) OPTIONAL MATCH (a)-[:FOLLOWS]->(x) WITH a, x WHERE x IS NULL "
       "RETURN a.name")
# (label, form, its size() spelling)
FORMS = [
    ("two parts",
     "MATCH (a:Person) OPTIONAL MATCH (a)-[:FOLLOWS]->(x) OPTIONAL MATCH (a)<-[:LIKES]-(y) "
     "WITH a, x, y WHERE x IS NULL AND y IS NULL RETURN a.name",
     "MATCH (a:Person) WHERE size([(a)-[:FOLLOWS]->(x) | x]) = 0 "
     "AND size([(a)<-[:LIKES]-(y) | y]) = 0 RETURN a.name"),
    ("three parts",
     "MATCH (a:Person) OPTIONAL MATCH (a)-[:FOLLOWS]->(x) OPTIONAL MATCH (a)<-[:LIKES]-(y) "
     "OPTIONAL MATCH (a)-[:LIKES]->(z) WITH a, x, y, z "
     "WHERE x IS NULL AND y IS NULL AND z IS NULL RETURN a.name",
     "MATCH (a:Person) WHERE size([(a)-[:FOLLOWS]->(x) | x]) = 0 "
     "AND size([(a)<-[:LIKES]-(y) | y]) = 0 AND size([(a)-[:LIKES]->(z) | z]) = 0 "
     "RETURN a.name"),
    ("each its WITH",
     "MATCH (a:Person) OPTIONAL MATCH (a)-[:FOLLOWS]->(x) WITH a, x WHERE x IS NULL "
     "OPTIONAL MATCH (a)-[r:LIKES]-() WITH a, r WHERE r IS NULL RETURN a.name",
     "MATCH (a:Person) WHERE size([(a)-[:FOLLOWS]->(x) | x]) = 0 "
     "AND size([(a)-[:LIKES]-(y) | y]) = 0 RETURN a.name"),
    ("mixed size()",
     "MATCH (a:Person) OPTIONAL MATCH (a)-[:FOLLOWS]->(x) OPTIONAL MATCH (a)<-[:LIKES]-(y) "
     "WITH a, x, y WHERE x IS NULL AND y IS NULL AND size([(a)-->(z) | z]) = 0 "
     "RETURN a.name",
     "MATCH (a:Person) WHERE size([(a)-[:FOLLOWS]->(x) | x]) = 0 "
     "AND size([(a)<-[:LIKES]-(y) | y]) = 0 AND size([(a)-->(z) | z]) = 0 RETURN a.name"),
    ("undirected, age",
     "MATCH (a:Person) OPTIONAL MATCH (a)-[:FOLLOWS]-(x) OPTIONAL MATCH (a)-[:LIKES]-(y) "
     "WITH a, x, y WHERE x IS NULL AND y IS NULL AND a.age > 30 RETURN a.name",
     "MATCH (a:Person) WHERE size([(a)-[:FOLLOWS]-(x) | x]) = 0 "
     "AND size([(a)-[:LIKES]-(y) | y]) = 0 AND a.age > 30 RETURN a.name"),
    ("two, count",
     "MATCH (a:Person) OPTIONAL MATCH (a)-[:FOLLOWS]->(x) OPTIONAL MATCH (a)<-[:LIKES]-(y) "
     "WITH a, x, y WHERE x IS NULL AND y IS NULL RETURN count(*)",
     "MATCH (a:Person) WHERE size([(a)-[:FOLLOWS]->(x) | x]) = 0 "
     "AND size([(a)<-[:LIKES]-(y) | y]) = 0 RETURN count(*)"),
]


def timed(db, texts, reps):
    """(median seconds, sorted records) per text over reps runs after one
    warm-up run each, the texts run in turn so that all meet the same
    load."""
    answers = [sorted(json.loads(db.query(t))["records"], key=json.dumps) for t in texts]
    times = [[] for _ in texts]
    for _ in range(reps):
        for text, out in zip(texts, times):
            started = time.perf_counter()
            db.query(text)
            out.append(time.perf_counter() - started)
    return [(statistics.median(t), a) for t, a in zip(times, answers)]


def main():
    args = unmatched_bench.graph_arguments(40000, 7)
    with tempfile.TemporaryDirectory() as work:
        db = unmatched_bench.load(work, args)
        print(f"{args.persons} persons, {args.follows} FOLLOWS, {args.likes} LIKES, "
              f"{args.lonely} persons with none; median of {args.reps}")
        print(f"  {'form':<16} {'ms':>9} {'one part':>9} {'size()':>9} {'/one':>6} "
              f"{'/size':>6}  rows  load")
        worst = 0.0
        for label, form, size in FORMS:
            (t_form, a_form), (t_one, _), (t_size, a_size) = timed(db, [form, ONE, size],
                                                                   args.reps)
            if a_form != a_size:
                print(f"ANSWERS DIFFER: {form}\n  {str(a_form)[:200]}\n  {str(a_size)[:200]}")
                sys.exit(1)
            ratio = t_form / t_one
            worst = max(worst, ratio)
            print(f"  {label:<16} {t_form * 1000:9.2f} {t_one * 1000:9.2f} {t_size * 1000:9.2f} "
                  f"{ratio:6.2f} {t_form / t_size:6.2f}  {len(a_form):4d}  "
                  f"{os.getloadavg()[0]:.2f}")
        print(f"worst ratio to the one-part form {worst:.2f}")


if __name__ == "__main__":
    main()
