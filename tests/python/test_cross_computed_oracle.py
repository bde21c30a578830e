"""Computed filters over cross products, decided on each pair by the
expression's prepared form, checked against a Python brute force of the
query language's rules on both read pipelines; and the same conditions over
one node's properties, where thousands of distinct values are decided many
at a time.

Random conditions over two sides' properties x and y mix arithmetic
(integers at the edge of 64 bits, floats, division by zero), abs() and
coalesce(), comparisons, AND/OR/NOT, CASE and IS NULL, with nulls, missing
keys and strings where numbers are expected. Where the brute force meets an
error on some pair, the query must fail with one of the pairs' messages;
otherwise count(*) and a sum over the passing pairs must match.
"""
import json
import math
import random

import pytest

from pipelines import run_job

INT_MAX = 2**63 - 1
POOL = [0, 1, -1, 7, 100, INT_MAX, INT_MAX - 5, -INT_MAX, 2.5, -0.5, "s", "", None, "missing"]


class Failure(Exception):
    """The evaluation's error: its message."""


class Unknown(Exception):
    """A value the brute force does not model (an infinity or NaN marker)."""


def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def json_text(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, float):
        return repr(v)
    if isinstance(v, int):
        return str(v)
    return json.dumps(v)


def arith(a, b, op):
    if a is None or b is None:
        return None
    if is_num(a) and is_num(b):
        if isinstance(a, int) and isinstance(b, int):
            if op in "/%" and b == 0:
                raise Failure(f"ArithmeticError: division by zero in {a} {op} 0")
            if op == "+":
                r = a + b
            elif op == "-":
                r = a - b
            elif op == "*":
                r = a * b
            else:
                # Division truncates toward zero; the remainder has a's sign.
                q = abs(a) // abs(b) * (1 if (a < 0) == (b < 0) else -1)
                r = q if op == "/" else (0 if b == -1 else a - b * q)
            if not -2**63 <= r < 2**63:
                raise Failure(f"ArithmeticError: integer overflow in {a} {op} {b}")
            return r
        x, y = float(a), float(b)
        if op in "/%" and y == 0:
            raise Unknown()
        r = {"+": x + y, "-": x - y, "*": x * y, "/": x / y if y else 0,
             "%": math.fmod(x, y) if y else 0}[op]
        if math.isinf(r) or math.isnan(r):
            raise Unknown()
        return r
    if op == "+" and isinstance(a, str) and isinstance(b, str):
        return a + b
    if op == "+" and (is_num(a) and isinstance(b, str)):
        return json_text(a) + b
    if op == "+" and (isinstance(a, str) and is_num(b)):
        return a + json_text(b)
    raise Failure(f"TypeError: cannot apply '{op}' to {json_text(a)} and {json_text(b)}")


def kind(v):
    if isinstance(v, bool):
        return "bool"
    if is_num(v):
        return "num"
    return type(v).__name__


def compare(a, b, op):
    if a is None or b is None:
        return None
    if op in ("=", "<>"):
        same = kind(a) == kind(b) and a == b
        return same if op == "=" else not same
    if kind(a) != kind(b):
        return None
    return {"<": a < b, ">": a > b, "<=": a <= b, ">=": a >= b}[op]


def logic(op, left, right_thunk):
    name = "AND" if op == "AND" else "OR"
    if left is not None and not isinstance(left, bool):
        raise Failure(f"TypeError: {name} requires boolean operands, left operand is "
                      f"{json_text(left)}")
    decisive = op == "OR"
    try:
        r = right_thunk()
        r_failure = None
    except Failure as f:
        r, r_failure = None, f
    if left is decisive:
        if r_failure is None and r is not None and not isinstance(r, bool):
            raise Failure(f"TypeError: {name} requires boolean operands, right operand is "
                          f"{json_text(r)}")
        return decisive
    if r_failure is not None:
        raise r_failure
    if r is not None and not isinstance(r, bool):
        raise Failure(f"TypeError: {name} requires boolean operands, right operand is "
                      f"{json_text(r)}")
    if r is decisive:
        return decisive
    if left is None or r is None:
        return None
    return not decisive


# An expression is (text, function of the two property maps).
def gen(rng, depth, boolean=False):
    if boolean or (depth > 0 and rng.random() < 0.3):
        return gen_bool(rng, depth)
    if depth == 0 or rng.random() < 0.3:
        return leaf(rng)
    pick = rng.randrange(4)
    if pick == 0:
        (ta, fa), (tb, fb) = gen(rng, depth - 1), gen(rng, depth - 1)
        op = rng.choice("+-*/%")
        return f"({ta} {op} {tb})", lambda a, b: arith(fa(a, b), fb(a, b), op)
    if pick == 1:
        t, f = gen(rng, depth - 1)

        def absolute(a, b):
            v = f(a, b)
            if v is None:
                return None
            if not is_num(v):
                raise Failure("abs() requires a numeric argument")
            if v == -2**63:
                raise Unknown()
            return abs(v)
        return f"abs({t})", absolute
    if pick == 2:
        (ta, fa), (tb, fb) = gen(rng, depth - 1), gen(rng, depth - 1)

        def coalesce(a, b):
            v = fa(a, b)
            return v if v is not None else fb(a, b)
        return f"coalesce({ta}, {tb})", coalesce
    (tc, fc), (tt, ft), (te, fe) = gen_bool(rng, depth - 1), gen(rng, depth - 1), gen(rng, depth - 1)
    return (f"CASE WHEN {tc} THEN {tt} ELSE {te} END",
            lambda a, b: ft(a, b) if fc(a, b) is True else fe(a, b))


def gen_bool(rng, depth):
    pick = rng.randrange(5) if depth > 0 else 0
    if pick <= 1:
        (ta, fa), (tb, fb) = gen(rng, max(depth - 1, 0)), gen(rng, max(depth - 1, 0))
        op = rng.choice(["=", "<>", "<", ">", "<=", ">="])

        def comparison(a, b):
            return compare(fa(a, b), fb(a, b), op)
        return f"({ta} {op} {tb})", comparison
    if pick == 2:
        (ta, fa), (tb, fb) = gen_bool(rng, depth - 1), gen(rng, depth - 1)
        op = rng.choice(["AND", "OR"])
        return f"({ta} {op} {tb})", lambda a, b: logic(op, fa(a, b), lambda: fb(a, b))
    if pick == 3:
        t, f = gen(rng, depth - 1)

        def negate(a, b):
            v = f(a, b)
            if v is None:
                return None
            if not isinstance(v, bool):
                raise Failure(f"TypeError: NOT requires a boolean operand, got {json_text(v)}")
            return not v
        return f"(NOT {t})", negate
    t, f = gen(rng, depth - 1)
    return f"({t} IS NULL)", lambda a, b: f(a, b) is None


def leaf(rng):
    r = rng.random()
    if r < 0.7:
        var, key = rng.choice("ab"), rng.choice("xy")
        return f"{var}.{key}", lambda a, b: (a if var == "a" else b).get(key)
    value = rng.choice([0, 1, 3, -2, 2.5, "k", None])
    text = "null" if value is None else json_text(value).replace('"', "'")
    return text, lambda a, b: value


def make_nodes(rng, count):
    nodes = []
    for i in range(count):
        props = {"i": i}
        for key in "xy":
            v = rng.choice(POOL)
            if v != "missing":
                props[key] = v
        nodes.append(props)
    return nodes


def brute_force(ps, qs, f):
    """("rows", [[count, sum]]) or ("error", set of messages); None when the
    brute force meets a value it does not model."""
    passing, failures = [], set()
    try:
        for a in ps:
            for b in qs:
                try:
                    if f(a, b) is True:
                        passing.append(a["i"] * 1000 + b["i"])
                except Failure as e:
                    failures.add(str(e))
    except Unknown:
        return None
    if failures:
        return ("error", failures)
    return ("rows", [[len(passing), sum(passing) if passing else 0]])


def check_answers(conds, got):
    """Each answer is the brute force's rows, or fails with one of its
    messages; the number of failures."""
    errors = 0
    for (cond, (how, want)), answer in zip(conds, got, strict=True):
        if how == "rows":
            assert answer == want, cond
            continue
        errors += 1
        assert isinstance(answer, dict), cond
        assert any(answer["error"].endswith(": " + m) for m in want), (cond, answer, want)
    return errors


SCRIPT = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
db = quilfen.Quilfen(sys.argv[2] + "/db")
db.add_nodes([("P", json.dumps(p)) for p in job["ps"]] + [("Q", json.dumps(q)) for q in job["qs"]])
print(json.dumps(answers(db, job["queries"])))
"""


def cases():
    rng = random.Random(87)
    ps, qs = make_nodes(rng, 12), make_nodes(rng, 15)
    out = []
    while len(out) < 120:
        text, f = gen(rng, 3, boolean=True)
        # The planner splits a WHERE at its top-level ANDs and may move each
        # part to another operator, so a condition is kept whole inside
        # coalesce(); every other one a comparison stays bare.
        bare = len(out) % 2 == 0 and f.__name__ == "comparison"
        text = text[1:-1] if bare else f"coalesce({text}, false)"
        want = brute_force(ps, qs, f)
        if want is not None:
            out.append((text, want))
    return ps, qs, out


@pytest.mark.parametrize("row_only", [False, True], ids=["default", "row-only"])
def test_computed_cross_filters_match_brute_force(tmp_path, row_only):
    ps, qs, conds = cases()
    queries = [f"MATCH (a:P), (b:Q) WHERE {c} RETURN count(*), sum(a.i * 1000 + b.i)"
               for c, _ in conds]
    got = run_job(SCRIPT, {"ps": ps, "qs": qs, "queries": queries}, tmp_path, row_only)
    errors = check_answers(conds, got)
    # The cases hold both answers and failures.
    assert 10 < errors < len(conds) - 10


def one_node_cases():
    """Conditions over a alone, on 5,000 nodes whose x holds thousands of
    distinct integers beside the pool's values."""
    rng = random.Random(19)
    ps = make_nodes(rng, 5000)
    for p in ps:
        if p["i"] % 3:
            p["x"] = p["i"] * 7919 % 20011 - 10005
    out = []
    while len(out) < 40:
        text, f = gen(rng, 3, boolean=True)
        text = text.replace("b.", "a.")
        bare = len(out) % 2 == 0 and f.__name__ == "comparison"
        text = text[1:-1] if bare else f"coalesce({text}, false)"
        want = brute_force(ps, [{"i": 0}], lambda a, b, f=f: f(a, a))
        if want is not None:
            out.append((text, want))
    return ps, out


@pytest.mark.parametrize("row_only", [False, True], ids=["default", "row-only"])
def test_computed_node_filters_match_brute_force(tmp_path, row_only):
    ps, conds = one_node_cases()
    queries = [f"MATCH (a:P) WHERE {c} RETURN count(*), sum(a.i * 1000)" for c, _ in conds]
    got = run_job(SCRIPT, {"ps": ps, "qs": [], "queries": queries}, tmp_path, row_only)
    errors = check_answers(conds, got)
    assert 5 < errors < len(conds) - 5
