"""Full-text search in quilfen beside SQLite's FTS5, same run, both driven
from Python.

Corpus: N short documents (default 100000) of 15 to 65 words each, drawn
with a Zipf law (exponent 1) over a vocabulary of 30000 made-up words, and
Q queries (default 1000) of 1 to 3 words from the same law; everything comes
from one seeded generator (--seed), so both engines see the same texts.

  build        quilfen: create_text_index over the stored nodes (the
               back-fill); FTS5 (tokenizer 'porter unicode61'): the inserts
               of all documents in one transaction plus 'optimize'
  load+build   quilfen: add_nodes of the documents plus the back-fill
  maintained   quilfen: add_nodes with the index declared beforehand (every
               node indexed as it is written)
  top-10       queries per second, OR semantics: text_search(limit=10)
               against SELECT rowid ... MATCH 'a OR b' ORDER BY bm25 LIMIT 10

Ratios are quilfen's time over FTS5's for the build (below 1 is faster) and
quilfen's queries per second over FTS5's for the queries (above 1 is faster).
The overlap column is the mean share of FTS5's top 10 that quilfen also
returns (the stemmers differ slightly: Porter2 against Porter).

  python3 bench/text_bench.py            # full size
  python3 bench/text_bench.py --quick    # 10000 documents, 200 queries
"""
import argparse
import bisect
import gc
import json
import os
import random
import shutil
import sqlite3
import sys
import tempfile
import time

import quilfen

CONSONANTS = "bcdfghjklmnprstvz"
VOWELS = "aeiou"


def vocabulary(rng, size):
    words, seen = [], set()
    while len(words) < size:
        w = "".join(rng.choice(CONSONANTS) + rng.choice(VOWELS)
                    for _ in range(rng.randint(2, 4))) + rng.choice(CONSONANTS)
        if w not in seen:
            seen.add(w)
            words.append(w)
    return words


def zipf_sampler(rng, words):
    cum, total = [], 0.0
    for rank in range(1, len(words) + 1):
        total += 1.0 / rank
        cum.append(total)
    return lambda k: [words[bisect.bisect_left(cum, rng.random() * total)] for _ in range(k)]


def corpus(seed, docs, queries):
    rng = random.Random(seed)
    words = vocabulary(rng, 30000)
    draw = zipf_sampler(rng, words)
    texts = [" ".join(draw(rng.randint(15, 65))) for _ in range(docs)]
    qs = [draw(rng.randint(1, 3)) for _ in range(queries)]
    return texts, qs


def timed(fn):
    gc.collect()
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def fts5(tmp, texts, queries):
    path = os.path.join(tmp, "fts5.db")
    con = sqlite3.connect(path)
    con.execute("CREATE VIRTUAL TABLE docs USING fts5(body, tokenize='porter unicode61')")

    def build():
        with con:
            con.executemany("INSERT INTO docs(rowid, body) VALUES (?, ?)",
                            ((i + 1, t) for i, t in enumerate(texts)))
            con.execute("INSERT INTO docs(docs) VALUES('optimize')")

    build_s, _ = timed(build)
    sql = "SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT 10"
    match = [" OR ".join(f'"{w}"' for w in q) for q in queries]

    def run():
        return [[r[0] for r in con.execute(sql, (m,))] for m in match]

    query_s, results = timed(run)
    con.close()
    return build_s, query_s, results


def quilfen_run(tmp, texts, queries):
    items = [("Doc", json.dumps({"body": t})) for t in texts]
    out = {}

    db = quilfen.Quilfen(os.path.join(tmp, "q1"), map_size_gb=8)
    load_s, ids = timed(lambda: db.add_nodes(items))
    out["build"], _ = timed(lambda: db.create_text_index("Doc", "body"))
    out["load+build"] = load_s + out["build"]
    rowid = {node: i + 1 for i, node in enumerate(ids)}
    qtexts = [" ".join(q) for q in queries]

    def run():
        return [[rowid[h["node"]] for h in json.loads(db.text_search(q, "Doc", "body", 10))]
                for q in qtexts]

    out["query"], results = timed(run)
    del db
    gc.collect()

    db = quilfen.Quilfen(os.path.join(tmp, "q2"), map_size_gb=8)
    db.create_text_index("Doc", "body")
    out["maintained"], _ = timed(lambda: db.add_nodes(items))
    del db
    gc.collect()
    return out, results


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--docs", type=int, default=100000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=35)
    ap.add_argument("--quick", action="store_true", help="10000 documents, 200 queries")
    a = ap.parse_args()
    if a.quick:
        a.docs, a.queries = 10000, 200
    texts, queries = corpus(a.seed, a.docs, a.queries)
    tmp = tempfile.mkdtemp(prefix="qf_text_bench_")
    try:
        f_build, f_query, f_results = fts5(tmp, texts, queries)
        q, q_results = quilfen_run(tmp, texts, queries)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    overlap = sum(len(set(a_) & set(b_)) / len(b_) for a_, b_ in zip(q_results, f_results) if b_)
    overlap /= max(1, sum(1 for b_ in f_results if b_))
    n = len(queries)
    print(f"text_bench: {a.docs} documents, {n} queries (seed {a.seed}, SQLite {sqlite3.sqlite_version})")
    print(f"  {'case':<12}{'quilfen':>12}{'FTS5':>12}{'ratio':>9}")
    print(f"  {'build':<12}{q['build']:>11.3f}s{f_build:>11.3f}s{q['build'] / f_build:>9.2f}")
    print(f"  {'load+build':<12}{q['load+build']:>11.3f}s{f_build:>11.3f}s{q['load+build'] / f_build:>9.2f}")
    print(f"  {'maintained':<12}{q['maintained']:>11.3f}s{f_build:>11.3f}s{q['maintained'] / f_build:>9.2f}")
    qq, fq = n / q["query"], n / f_query
    print(f"  {'top-10 QPS':<12}{qq:>12.0f}{fq:>12.0f}{qq / fq:>9.2f}")
    print(f"  top-10 overlap with FTS5: {overlap:.2f}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
