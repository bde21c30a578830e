#!/usr/bin/env python3
"""Writes functions_oracle.jsonl: built-in function calls with the outcomes
Python's own str, math, decimal and int()/float() parsing give, for the test
functions_oracle_test.cc to replay.

Each line is {"call": name, "args": [argument JSON text...], "want": text},
where want is the compact JSON of the expected value or "!" and an error.
Run it with /usr/bin/python3 from this folder; it re-runs itself under
PYTHONHASHSEED=0 so that hash(bytes) is SipHash-1-3 with zero keys.
"""
import decimal
import json
import math
import os
import subprocess
import sys

if os.environ.get("PYTHONHASHSEED") != "0":
    env = dict(os.environ, PYTHONHASHSEED="0")
    sys.exit(subprocess.call([sys.executable, __file__], env=env))

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "functions_oracle.jsonl")
I64_MIN, I64_MAX = -(2**63), 2**63 - 1
NAN = {"__type__": "__NaN__"}
INF = {"__type__": "__Infinity__"}
NINF = {"__type__": "__-Infinity__"}
# Unicode White_Space.
WS = "".join(map(chr, [*range(9, 14), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
                       0x2028, 0x2029, 0x202F, 0x205F, 0x3000]))

rows = []


def text(v):
    """Argument or expected JSON text; floats keep a fraction or exponent."""
    if isinstance(v, float):
        if math.isnan(v):
            return json.dumps(NAN, separators=(",", ":"))
        if math.isinf(v):
            return json.dumps(INF if v > 0 else NINF, separators=(",", ":"))
        return repr(v)
    if isinstance(v, bool) or v is None or isinstance(v, (int, str, dict)):
        return json.dumps(v, separators=(",", ":"), ensure_ascii=False)
    if isinstance(v, list):
        return "[" + ",".join(text(x) for x in v) + "]"
    raise TypeError(v)


def add(call, args, want):
    rows.append({"call": call, "args": [text(a) for a in args],
                 "want": want if isinstance(want, str) and want.startswith("!") else text(want)})


def guarded(f, *xs):
    try:
        return f(*xs)
    except ValueError:
        return math.nan
    except OverflowError:
        return math.inf


# ---- numbers ---------------------------------------------------------------
numbers = [0, 1, -1, 2, 3, -7, 10, 100, 12345, 2**53 + 1, I64_MAX, I64_MIN, 2**64 - 1,
           0.0, -0.0, 0.5, -0.5, 1.5, 2.5, -2.5, 0.1, 1e-7, 3.141592653589793, 1e308, -1e308,
           5e-324, 1234.5678, 700.0, 710.0, -745.5, 0.9999999999999999, 1e16, 123456789.987654321]

for x in numbers:
    d = float(x)
    add("sqrt", [x], guarded(math.sqrt, d))
    add("exp", [x], guarded(math.exp, d))
    add("log", [x], -math.inf if d == 0 else guarded(math.log, d))
    add("log10", [x], -math.inf if d == 0 else guarded(math.log10, d))
    for name in ("sin", "cos", "tan", "asin", "acos", "atan"):
        add(name, [x], guarded(getattr(math, name), d))
    # math.ceil and math.floor answer ints; a zero result keeps the sign of x.
    add("ceil", [x], math.copysign(float(math.ceil(d)), d))
    add("floor", [x], math.copysign(float(math.floor(d)), d))
    add("sign", [x], (d > 0) - (d < 0))
    add("degrees", [x], (d * 180.0) / math.pi)
    r = (d * math.pi) / 180.0
    add("radians", [x], r if math.isfinite(r) else "!radians() result overflow")
    add("haversin", [x], (1.0 - math.cos(d)) * 0.5)
    add("toFloat", [x], d)
    for y in (1, -1, 0.0, -0.0, 2.5):
        add("atan2", [x, y], math.atan2(d, float(y)))
    if isinstance(x, float):
        add("abs", [x], abs(x))
    elif x == I64_MIN:
        add("abs", [x], "!ArithmeticError: integer overflow in abs(-9223372036854775808)")
    elif abs(x) <= I64_MAX:
        add("abs", [x], abs(x))
    else:
        add("abs", [x], float(x))


def round_half_away(v):
    f = math.floor(v)
    diff = v - f
    if diff > 0.5 or (diff == 0.5 and v > 0):
        return f + 1.0
    if diff == 0.5 and v < 0:
        return f
    return f if diff < 0.5 else f + 1.0


def power_of_ten(p):
    n, result, base = abs(p), 1.0, 10.0
    while n:
        if n & 1:
            result *= base
        n >>= 1
        if n:
            base = base * base if abs(base) < 1e200 else math.inf
    return 1.0 / result if p < 0 else result


# round(x, p): checked against decimal's ROUND_HALF_UP on the shortest text of
# x; only the cases where that and the double computation agree are kept.
kept = dropped = 0
for x in [0.0, 2.5, -2.5, 0.5, -0.5, 1.5, 1234.5678, 1234.5, 1.2345, 7, -7, 1.005, 2.675,
          0.125, -0.125, 3.14159, 99.995, 1e-3, 123456.789, -0.0001, 5.5, 6.5, 1e20, 0.285]:
    for p in range(-3, 7):
        d = float(x)
        f = power_of_ten(p)
        got = round_half_away(d * f) / f
        exact = decimal.Decimal(repr(d)).quantize(decimal.Decimal(1).scaleb(-p),
                                                  rounding=decimal.ROUND_HALF_UP)
        if float(exact) == got:
            add("round", [x, p] if p else [x], got if got != 0 else math.copysign(0.0, d * f))
            kept += 1
        else:
            dropped += 1
assert kept > 10 * dropped, (kept, dropped)

# ---- conversions of text ----------------------------------------------------
texts = ["42", " 42 ", "+7", "-7", "-", "+", "", "12abc", "3.99", "-3.99", "4.9", "1e3", "1E3",
         ".5", "5.", "-.5e1", "1e400", "-1e400", "1e-400", "9" * 20, "-" + "9" * 20,
         "9223372036854775807", "9223372036854775808", "-9223372036854775808",
         "-9223372036854775809", "nan", "NaN", "-nan", "inf", "-Infinity", "INF", "infinity",
         "infinit", "1,5", "0x10", "1e", "e5", ".", "1.2.3", "\u00a042\u3000", "\t-0\n", "00012",
         "1e+2", "1e-2", "+.e1", "١٢"]
for t in texts:
    stripped = t.strip(WS)
    ascii_only = all(ord(ch) < 128 for ch in stripped)
    try:
        as_int = int(stripped) if ascii_only else None
    except ValueError:
        as_int = None
    try:
        as_float = float(stripped) if ascii_only else None
    except ValueError:
        as_float = None
    if as_int is not None and I64_MIN <= as_int <= I64_MAX:
        want_int = as_int
    elif as_float is not None:
        if math.isnan(as_float):
            want_int = 0
        elif as_float >= 2.0**63:
            want_int = I64_MAX
        elif as_float < -(2.0**63):
            want_int = I64_MIN
        else:
            want_int = int(as_float)
    else:
        want_int = None
    add("toInteger", [t], want_int)
    add("toFloat", [t], as_float)


# ---- text of doubles --------------------------------------------------------
def double_text(d):
    if d == 0:
        return "-0.0" if math.copysign(1, d) < 0 else "0.0"
    sign = "-" if d < 0 else ""
    digits, exponent = decimal.Decimal(repr(abs(d))).normalize().as_tuple()[1:]
    digits = "".join(map(str, digits))
    point = len(digits) + exponent  # position of the decimal point in digits
    lead = point - 1                 # decimal exponent of the first digit
    if -5 <= lead <= 15:
        if point <= 0:
            return sign + "0." + "0" * -point + digits
        if point >= len(digits):
            return sign + digits + "0" * (point - len(digits)) + ".0"
        return sign + digits[:point] + "." + digits[point:]
    mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return sign + mantissa + "e" + ("+" if lead >= 0 else "-") + str(abs(lead))


for d in [1.0, -2.5, 0.1, 1e16, 1e15, 123456789012345.6, 1e-5, 1e-6, 1.5e-7, 2.5e100, -0.0,
          0.0, 5e-324, 1.7976931348623157e308, 100.0, 0.3, 2.0**63, 1 / 3]:
    add("toString", [d], double_text(d))

# ---- strings -----------------------------------------------------------------
samples = ["", "a", "héllo", "Straße", "ΟΔΟΣ", "İstanbul", "ǅemal", "ﬁ", "日本語", "a\u3000b",
           " \u00a0x\u2029 ", "añb", "a,,b", ",a,", "ŉ", "ΣΑΣ Σ", "x\u0085"]
for s in samples:
    add("toUpper", [s], s.upper())
    add("toLower", [s], s.lower())
    add("trim", [s], s.strip(WS))
    add("ltrim", [s], s.lstrip(WS))
    add("rtrim", [s], s.rstrip(WS))
    add("reverse", [s], s[::-1])
    add("size", [s], len(s))
    for n in (0, 1, 2, 10):
        add("left", [s, n], s[:n])
        add("right", [s, n], s[-n:] if n else "")
    for start, length in ((0, 2), (1, 1), (2, 100), (-1, 3), (3, 0)):
        add("substring", [s, start, length], s[max(start, 0):max(start, 0) + max(length, 0)])
    for sep in (",", "", "a", "Σ"):
        add("split", [s, sep], ["", *s, ""] if sep == "" else s.split(sep))
        add("replace", [s, sep, "-"], s.replace(sep, "-"))

# ---- SipHash-1-3: hash(bytes) under PYTHONHASHSEED=0 -------------------------
for n in list(range(1, 25)) + [63, 64, 65]:
    data = bytes((i * 37 + n) % 256 for i in range(n))
    rows.append({"call": "siphash13", "args": [data.hex()], "want": str(hash(data) % 2**64)})

with open(OUT, "w", encoding="utf-8") as f:
    for row in rows:
        f.write(json.dumps(row, ensure_ascii=False, separators=(",", ":")) + "\n")
print(f"{len(rows)} cases, round kept {kept} dropped {dropped}")
