"""ORDER BY reads the projection's output: a name the projection binds anew
holds the item's value in a sort key, and a key that repeats an item's
expression is that item only when the projection rebinds none of the names
the expression reads (WITH -x AS x ORDER BY -x sorts by the input's x).

Fixed cases, then random chains of WITH projections that rename, swap and
negate names before a sorted WITH or RETURN (plain, DISTINCT or counting),
checked against a Python evaluation of the same chain. Every query runs in
two processes: as the engine chooses, and with QUILFEN_ROW_PIPELINE_ONLY=1.
"""
import functools
import random

import pytest

from pipelines import run_job

FIXTURE = "UNWIND [1, 2, 3] AS i CREATE (:N {u: i})"

# (query, rows in order)
FIXED = [
    ("MATCH (a:N) WITH a AS n, -a.u AS a ORDER BY a LIMIT 1 RETURN a, n.u", [[-3, 3]]),
    ("MATCH (a:N) WITH a AS n, -a.u AS a ORDER BY a DESC RETURN a, n.u",
     [[-1, 1], [-2, 2], [-3, 3]]),
    ("MATCH (a:N) RETURN a.u AS n, -a.u AS a ORDER BY a", [[3, -3], [2, -2], [1, -1]]),
    ("MATCH (a:N) WITH a.u AS x, -a.u AS y WITH y AS x, x AS y ORDER BY y RETURN x, y",
     [[-1, 1], [-2, 2], [-3, 3]]),
    ("MATCH (a:N) WITH a.u AS x, -a.u AS y RETURN y AS x, x AS y ORDER BY y DESC",
     [[-3, 3], [-2, 2], [-1, 1]]),
    ("UNWIND [1, 2, 3] AS x WITH -x AS x ORDER BY -x RETURN x", [[-1], [-2], [-3]]),
    ("UNWIND [1, 2, 3] AS x RETURN -x AS x ORDER BY -x", [[-1], [-2], [-3]]),
    ("UNWIND [1, 2, 3] AS x RETURN -x AS x ORDER BY -x DESC LIMIT 2", [[-3], [-2]]),
    ("MATCH (a:N) WITH a AS n, [a.u] AS a ORDER BY size(a), a[0] DESC RETURN a",
     [[[3]], [[2]], [[1]]]),
    # The key reads the input's u through n, the output's a directly.
    ("MATCH (a:N) WITH a AS n, -a.u AS a ORDER BY n.u + a, a RETURN a", [[-3], [-2], [-1]]),
    # count(*) rebinding a name the groups read.
    ("MATCH (a:N) WITH a.u % 2 AS g, a AS n WITH g AS a, count(*) AS g ORDER BY g DESC "
     "RETURN a, g", [[1, 2], [0, 1]]),
    ("MATCH (a:N) WITH a.u % 2 AS a, count(*) AS c RETURN c AS a, a AS c ORDER BY a",
     [[1, 0], [2, 1]]),
    ("MATCH (a:N) RETURN a.u % 2 AS u, count(*) AS a ORDER BY a DESC", [[1, 2], [0, 1]]),
    # A property of a node name the projection rebinds is read on the new value.
    ("MATCH (a:N) RETURN a.u AS a ORDER BY a.u",
     {"error": "type error: TypeError: property access 'u' on non-map value 1"}),
]


CHILD = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
db = quilfen.Quilfen(sys.argv[2] + "/fixed")
db.query(job["fixture"])
fixed = answers(db, job["fixed"])
del db
db = quilfen.Quilfen(sys.argv[2] + "/random")
db.add_nodes([("N", json.dumps(p)) for p in job["nodes"]])
if sys.argv[3] == "warm":
    db.materialize_property_columns()
json.dump({"fixed": fixed, "random": answers(db, job["random"])}, sys.stdout)
"""

# ------------------------------------------------------------ random chains

NAMES = ["a", "x", "y", "z"]
PROPS = ["p", "q", "r"]


def make_nodes(rng, n):
    nodes = []
    for k in range(n):
        props = {"k": k}
        for p in PROPS:
            if rng.random() < 0.85:
                props[p] = rng.randint(-3, 3)
        nodes.append(props)
    return nodes


def neg(v):
    return None if v is None else -v


def add(v, w):
    return None if v is None or w is None else v + w


class Term:
    """An integer expression: its text and its value over an environment."""

    def __init__(self, text, fn):
        self.text, self.fn = text, fn


def int_term(rng, env_types, depth=0):
    """A random integer expression over the names of `env_types`
    (name -> "node" or "int")."""
    names = sorted(env_types)
    v = rng.choice(names)
    if env_types[v] == "node":
        p = rng.choice(PROPS)
        atom = Term(f"{v}.{p}", lambda env, v=v, p=p: env[v].get(p))
    else:
        atom = Term(v, lambda env, v=v: env[v])
    roll = rng.random()
    if depth > 0 or roll < 0.45:
        return atom
    if roll < 0.7:
        return Term(f"-{atom.text}", lambda env, t=atom: neg(t.fn(env)))
    other = int_term(rng, env_types, depth + 1)
    return Term(f"({atom.text} + {other.text})",
                lambda env, s=atom, t=other: add(s.fn(env), t.fn(env)))


def projection(rng, env_types):
    """Random items over `env_types`: [(output name, text, type, fn)]."""
    outs = rng.sample(NAMES, rng.randint(1, len(NAMES)))
    items = []
    for out in outs:
        nodes = [v for v, t in env_types.items() if t == "node"]
        if nodes and rng.random() < 0.25:
            v = rng.choice(nodes)
            text = v if v == out and rng.random() < 0.5 else f"{v} AS {out}"
            items.append((out, text, "node", lambda env, v=v: env[v]))
        elif rng.random() < 0.3 and any(t == "int" for t in env_types.values()):
            v = rng.choice([v for v, t in env_types.items() if t == "int"])
            items.append((out, f"{v} AS {out}", "int", lambda env, v=v: env[v]))
        else:
            t = int_term(rng, env_types)
            items.append((out, f"{t.text} AS {out}", "int", t.fn))
    return items


def step(rows, items):
    return [{out: fn(env) for out, _, _, fn in items} for env in rows]


def compare_keys(a, b, directions):
    for x, y, asc in zip(a, b, directions):
        if x == y:
            continue
        if x is None or y is None:
            c = 1 if x is None else -1  # null follows every value
        else:
            c = -1 if x < y else 1
        return c if asc else -c
    return 0


def shown(row, items):
    """The returned values of an output row: a node as its k."""
    return [row[out]["k"] if t == "node" else row[out] for out, _, t, _ in items]


def random_query(rng):
    env_types = {"a": "node"}
    text = "MATCH (a:N)"
    chain = []
    for _ in range(rng.randint(0, 3)):
        items = projection(rng, env_types)
        text += " WITH " + ", ".join(i[1] for i in items)
        chain.append(items)
        env_types = {out: t for out, _, t, _ in items}
    kind = rng.choice(["plain", "plain", "distinct", "count"])
    items = projection(rng, env_types)
    count_name = None
    if kind == "count":
        free = [n for n in NAMES if n not in {i[0] for i in items}]
        if not free:
            items.pop()
            free = [n for n in NAMES if n not in {i[0] for i in items}]
        count_name = rng.choice(free)
    out_types = {out: t for out, _, t, _ in items}
    ints_out = {n: t for n, t in out_types.items() if t == "int"}
    if count_name:
        ints_out[count_name] = "int"
    # A plain projection's keys may read what it drops; the others read
    # only its output.
    visible = dict(env_types) if kind == "plain" else {}
    visible.update(out_types)
    if count_name:
        visible[count_name] = "int"
    keys = [int_term(rng, visible) for _ in range(rng.randint(1, 2))]
    # Ties broken by every returned column, so the order is fixed.
    returned = [(out, out if t == "int" else f"{out}.k") for out, _, t, _ in items]
    if count_name:
        returned.append((count_name, count_name))
    tail = [Term(txt, (lambda env, o=o, t=out_types.get(o, "int"):
                       env[o]["k"] if t == "node" else env[o])) for o, txt in returned]
    directions = [rng.random() < 0.5 for _ in keys + tail]
    order = ", ".join(f"{k.text}{'' if asc else ' DESC'}" for k, asc in zip(keys + tail, directions))
    skip = rng.choice([None, None, 1])
    limit = rng.choice([None, None, 1, 3])
    cut = (f" SKIP {skip}" if skip else "") + (f" LIMIT {limit}" if limit else "")
    word = "WITH" if rng.random() < 0.5 else "RETURN"
    proj = ", ".join(i[1] for i in items)
    if count_name:
        proj += f", count(*) AS {count_name}"
    distinct = " DISTINCT" if kind == "distinct" else ""
    text += f" {word}{distinct} {proj} ORDER BY {order}{cut}"
    if word == "WITH":
        text += " RETURN " + ", ".join(txt for _, txt in returned)
    return text, chain, items, count_name, kind, keys + tail, directions, skip, limit


def expected(nodes, query):
    _, chain, items, count_name, kind, keys, directions, skip, limit = query
    rows = [{"a": n} for n in nodes]
    for step_items in chain:
        rows = step(rows, step_items)
    if count_name:
        groups = {}
        for env in rows:
            out = step([env], items)[0]
            key = tuple(str(v) for v in shown(out, items))
            groups.setdefault(key, [out, 0])[1] += 1
        envs = []
        for out, n in groups.values():
            out[count_name] = n
            envs.append(out)
    else:
        envs = [{**env, **out} for env, out in zip(rows, step(rows, items))]
        if kind == "distinct":
            seen, kept = set(), []
            for env in envs:
                key = tuple(str(v) for v in shown(env, items))
                if key not in seen:
                    seen.add(key)
                    kept.append({out: env[out] for out, _, _, _ in items})
            envs = kept
    envs.sort(key=functools.cmp_to_key(
        lambda a, b: compare_keys([k.fn(a) for k in keys], [k.fn(b) for k in keys], directions)))
    if skip:
        envs = envs[skip:]
    if limit is not None:
        envs = envs[:limit]
    extra = [count_name] if count_name else []
    return [shown(env, items) + [env[c] for c in extra] for env in envs]


def run(tmp_path, row_only, job):
    folder = tmp_path / ("row" if row_only else "chosen")
    folder.mkdir()
    return run_job(CHILD, job, folder, row_only, "cold" if row_only else "warm")


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    rng = random.Random(79)
    nodes = make_nodes(rng, 14)
    queries = [random_query(rng) for _ in range(400)]
    job = {"fixture": FIXTURE, "fixed": [q for q, _ in FIXED], "nodes": nodes,
           "random": [q[0] for q in queries]}
    tmp = tmp_path_factory.mktemp("order_by_scope")
    return {pipeline: run(tmp, pipeline == "row", job) for pipeline in ("chosen", "row")}, \
        nodes, queries


@pytest.mark.parametrize("pipeline", ["chosen", "row"])
def test_fixed_cases(results, pipeline):
    have = results[0][pipeline]["fixed"]
    wrong = [f"{q}\n  got  {h}\n  want {w}" for (q, w), h in zip(FIXED, have) if h != w]
    assert not wrong, "\n".join(wrong)


@pytest.mark.parametrize("pipeline", ["chosen", "row"])
def test_random_rebinding_chains(results, pipeline):
    answers, nodes, queries = results
    wrong = []
    for q, have in zip(queries, answers[pipeline]["random"]):
        want = expected(nodes, q)
        if isinstance(have, list):  # a returned node as its k
            have = [[v["k"] if isinstance(v, dict) else v for v in row] for row in have]
        if have != want:
            wrong.append(f"{q[0]}\n  got  {str(have)[:300]}\n  want {str(want)[:300]}")
    assert not wrong, f"{len(wrong)} of {len(queries)} differ:\n" + "\n".join(wrong[:8])
