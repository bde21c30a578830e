"""The two-hop count q9 of the social benchmark with bound parameters beside
the same text with the values written in, in one run; optionally beside
another build of quilfen in the same process, alternated query by query.

  q9_forms_bench.py [--persons 300000] [--rounds 15] [--against BUILD_DIR]

The data set is bench/social/generate.py's "own" shape; the loaded database
is kept in the build tree under the name social_bench.py --keep-db uses (and
reused by both). Each round runs every form once on every build, the order
turned round on each round so neither form nor build always runs first, so
a machine whose load changes meanwhile weighs on all of them alike.

Printed per form and build: median and fastest time, the road EXPLAIN shows
(the counting leaf, or the operators of the pipelines), the ratio of the
parameterised form to the literal one, and with --against, the ratio of this
build to the other per form as the median of the per-round ratios; then the
load average before and after.

--against names another build's directory (holding python/quilfen.abi3.so):
its module is loaded beside this one under the same name and opens its own
copy of the database, kept in its own build tree (an LMDB environment must
not be opened twice in one process), loaded by that build on first use.
"""
import argparse
import importlib.machinery
import importlib.util
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "social"))

import social_bench  # noqa: E402  (data set and build helpers)
import load  # noqa: E402
import queries  # noqa: E402

import quilfen  # noqa: E402


def q9_forms():
    """(name, text, parameters) of q9 with parameters and with literals."""
    q9 = next(q for q in queries.NINE if q.name == "q9")
    literal = q9.cypher
    for name, value in q9.params.items():
        literal = literal.replace(f"${name}", json.dumps(value))
    return [("parameters", q9.cypher, json.dumps(q9.params)), ("literals", literal, None)]


def module_of(build):
    """The quilfen module of another build directory, loaded beside this one."""
    path = os.path.join(build, "python", "quilfen.abi3.so")
    if not os.path.exists(path):
        raise SystemExit(f"no module at {path}")
    loader = importlib.machinery.ExtensionFileLoader("quilfen", path)
    found = importlib.util.spec_from_file_location("quilfen", path, loader=loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


def open_db(module, build, scale, csv_dir):
    """The database of the scale kept in `build`, loaded by `module` on
    first use."""
    path = os.path.join(build, "bench", "social",
                        f"qfdb-{scale}-{social_bench.generator_digest()}")
    if os.path.exists(os.path.join(path, ".complete")):
        return module.Quilfen(os.path.join(path, "db"), 8)
    os.makedirs(path, exist_ok=True)
    db = module.Quilfen(os.path.join(path, "db"), 8)
    t = time.perf_counter()
    nodes, rels = load.load(db, csv_dir)
    print(f"loaded {build}: {nodes} nodes, {rels} relationships in "
          f"{time.perf_counter() - t:.1f} s")
    open(os.path.join(path, ".complete"), "w").close()
    return db


def road(db, text):
    """The plan's operators below the projection, as EXPLAIN names them."""
    ops = [line.strip().split(" ", 1)[0] for line in db.explain(text).splitlines()
           if line.strip()]
    return " > ".join(ops[1:]) if len(ops) > 1 else "".join(ops)


def answer(text):
    return json.loads(text)["records"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--persons", default="300000",
                    help="1k, 10k, 100k or a number of persons (default 300000)")
    ap.add_argument("--rounds", type=int, default=15, help="timed rounds (default 15)")
    ap.add_argument("--against", metavar="BUILD_DIR",
                    help="another build to alternate with, in the same process")
    args = ap.parse_args()
    scale = args.persons
    this_build = social_bench.build_dir()
    csv_dir = social_bench.data_dir(this_build, scale)
    builds = [("this", open_db(quilfen, this_build, scale, csv_dir))]
    if args.against:
        other = os.path.abspath(args.against)
        builds.append(("other", open_db(module_of(other), other, scale, csv_dir)))
    forms = q9_forms()

    print(f"q9 at {social_bench.persons_of(scale)} persons, {args.rounds} rounds; "
          f"load average {os.getloadavg()[0]:.2f}")
    expected = None
    for build, db in builds:
        for form, text, params in forms:
            got = answer(db.query(text, params))  # warm-up: snapshot, columns
            expected = expected if expected is not None else got
            if got != expected:
                print(f"DIFFERENT answer: {build} build, {form}: {got} against {expected}")
            print(f"  {build:<6}{form:<12}{road(db, text)}")
    runs = [(build, db, form, text, params) for build, db in builds
            for form, text, params in forms]
    times = {(build, form): [] for build, _, form, _, _ in runs}
    for r in range(max(1, args.rounds)):
        for build, db, form, text, params in (runs if r % 2 == 0 else runs[::-1]):
            t = time.perf_counter()
            db.query(text, params)
            times[(build, form)].append((time.perf_counter() - t) * 1e3)

    print(f"\n{'build':<8}{'form':<12}{'median ms':>10}{'min ms':>9}")
    for (build, form), ts in times.items():
        print(f"{build:<8}{form:<12}{statistics.median(ts):>10.1f}{min(ts):>9.1f}")
    for build, _ in builds:
        ratio = [p / lit for p, lit in zip(times[(build, "parameters")],
                                           times[(build, "literals")])]
        print(f"{build} build: parameters / literals {statistics.median(ratio):.2f}")
    if args.against:
        for form, _, _ in forms:
            ratio = [a / b for a, b in zip(times[("this", form)], times[("other", form)])]
            print(f"{form}: this / other build, median of the rounds' ratios "
                  f"{statistics.median(ratio):.3f} (range {min(ratio):.2f}-{max(ratio):.2f})")
    print(f"load average {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
