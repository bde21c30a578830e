"""The nodes without a relationship, returned whole: each RETURN (the node
a, id(a), properties(a), a map of a, a filter on a) beside the `RETURN
a.name` form of the same spelling, in the same run, as a ratio of times and
beside its peak memory.

Spellings: MATCH (a:Person) OPTIONAL MATCH (a)-[r:FOLLOWS]->() WITH a, r
WHERE r IS NULL ..., the same after WITH * and after a renaming WITH
(WITH a AS p, r), and MATCH (a:Person) WHERE size([(a)-[:FOLLOWS]->(x) | x])
= 0 .... Each is returned under ORDER BY a.name LIMIT 3 and whole.

Graphs: --persons persons (name, age) and, for each count in --follows,
that many random FOLLOWS among all but the last --lonely persons, which
have none; the edge statistics and property columns are built first. Every
form also runs once in a child process of its own, after a count of the
rows of its spelling that builds what every form reads (the adjacency
snapshot, the columns): the child's peak resident memory after the count
("count", MiB) and how much the form adds to it ("+MB", beside the
reference form's) show, across the FOLLOWS counts, whether the memory a
form needs grows with the relationships. Times are taken in this process, each
form run in turn with its reference so that both meet the same load (the
median of --reps after one warm-up run each). The answers of each form are
checked against the reference's names, in order. The load average is
printed beside every line.

  unmatched_returns_bench.py [--persons 50000] [--follows 300000,1200000]
                             [--lonely 1000] [--reps 11]
"""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

import quilfen

SPELLINGS = {
    "optional": "MATCH (a:Person) OPTIONAL MATCH (a)-[r:FOLLOWS]->() WITH a, r WHERE r IS NULL ",
    "with *": "MATCH (a:Person) OPTIONAL MATCH (a)-[r:FOLLOWS]->() WITH * WHERE r IS NULL ",
    "renamed": "MATCH (a:Person) OPTIONAL MATCH (a)-[r:FOLLOWS]->() WITH a AS p, r "
               "WHERE r IS NULL WITH p AS a ",
    "size()": "MATCH (a:Person) WHERE size([(a)-[:FOLLOWS]->(x) | x]) = 0 ",
    "filtered": "MATCH (a:Person) OPTIONAL MATCH (a)-[r:FOLLOWS]->() WITH a, r "
                "WHERE r IS NULL AND a.age > 30 ",
}
# Each names a, by a.name or in a map (checked against the reference's
# names, in order).
RETURNS = ["RETURN a.name", "RETURN a", "RETURN id(a), a.name", "RETURN properties(a)",
           "RETURN {name: a.name, id: id(a)}"]
TAILS = [" ORDER BY a.name LIMIT 3", ""]

# Opens the database, counts the rows of the spelling (which builds the
# adjacency snapshot and reads the columns every form reads), then runs the
# form; prints the peak resident memory after each, in KiB.
CHILD = r"""
import resource, sys
import quilfen
db = quilfen.Quilfen(sys.argv[1], map_size_gb=8)
db.query(sys.argv[2])
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
db.query(sys.argv[3])
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def name_of(values):
    for v in values:
        if isinstance(v, str):
            return v
        if isinstance(v, dict) and "name" in v:
            return v["name"]
    return None


def timed_pair(db, first, second, reps):
    """(median seconds, names a record) of each text over reps runs after
    one warm-up run each, the two run in turn."""
    names = [[name_of(r["values"]) for r in json.loads(db.query(t))["records"]]
             for t in (first, second)]
    times = ([], [])
    for _ in range(reps):
        for text, out in zip((first, second), times):
            started = time.perf_counter()
            db.query(text)
            out.append(time.perf_counter() - started)
    return [(statistics.median(t), n) for t, n in zip(times, names)]


def load(path, work, persons, follows, lonely):
    random.seed(7)
    active = persons - lonely
    people = os.path.join(work, "persons.csv")
    if not os.path.exists(people):
        with open(people, "w") as f:
            f.write("name,age\n")
            for i in range(persons):
                f.write(f"p{i:06d},{random.randrange(90)}\n")
    rels = os.path.join(work, f"follows{follows}.csv")
    with open(rels, "w") as f:
        f.write("_from,_to\n")
        for _ in range(follows):
            f.write(f"{random.randrange(active)},{random.randrange(active)}\n")
    db = quilfen.Quilfen(path, map_size_gb=8)
    db.query(f"COPY Person FROM '{people}'")
    db.query(f"COPY FOLLOWS FROM '{rels}'")
    db.materialize_edge_statistics()
    db.materialize_property_columns()
    del db
    os.remove(rels)


def peak_mb(path, head, text):
    """(peak resident memory of a process that opens the database and counts
    the rows of the spelling `head`, the peak once it has also run `text`)
    in MiB."""
    done = subprocess.run([sys.executable, "-c", CHILD, path, head + "RETURN count(*)", text],
                          capture_output=True, text=True, check=True)
    counted, ran = (int(x) / 1024 for x in done.stdout.split())
    return counted, ran


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--persons", type=int, default=50000)
    ap.add_argument("--follows", default="300000,1200000")
    ap.add_argument("--lonely", type=int, default=1000)
    ap.add_argument("--reps", type=int, default=11)
    args = ap.parse_args()
    worst = 0.0
    with tempfile.TemporaryDirectory() as work:
        for follows in [int(x) for x in args.follows.split(",")]:
            path = os.path.join(work, f"db{follows}")
            load(path, work, args.persons, follows, args.lonely)
            print(f"{args.persons} persons, {follows} FOLLOWS, {args.lonely} persons with none; "
                  f"median of {args.reps}, peak RSS of a child per form")
            print(f"  {'spelling':<9} {'RETURN':<52} {'ms':>8} {'a.name':>8} {'ratio':>6} "
                  f"{'count':>6} {'+MB':>6} {'a.name':>6}  rows  load")
            db = quilfen.Quilfen(path, map_size_gb=8)
            # Whatever the first reading statements leave behind is there
            # before any form is measured.
            for head in SPELLINGS.values():
                db.query(head + "RETURN count(*)")
            for spelling, head in SPELLINGS.items():
                for tail in TAILS:
                    reference = head + RETURNS[0] + tail
                    counted_mb, ref_mb = peak_mb(path, head, reference)
                    for ret in RETURNS[1:]:
                        text = head + ret + tail
                        (t_ref, n_ref), (t, n) = timed_pair(db, reference, text, args.reps)
                        if n != n_ref:
                            print(f"ANSWERS DIFFER: {text}")
                            sys.exit(1)
                        ratio = t / t_ref
                        worst = max(worst, ratio)
                        counted, ran = peak_mb(path, head, text)
                        print(f"  {spelling:<9} {(ret + tail):<52} {t * 1000:8.2f} "
                              f"{t_ref * 1000:8.2f} {ratio:6.2f} {counted:6.0f} "
                              f"{ran - counted:6.1f} {ref_mb - counted_mb:6.1f} {len(n):5d}  "
                              f"{os.getloadavg()[0]:.2f}")
            del db
    print(f"worst ratio to the RETURN a.name form {worst:.2f}")


if __name__ == "__main__":
    main()
