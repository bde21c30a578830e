"""Reading queries checked against an sqlite3 mirror of the same data.

One fixture of people (name, age, city, score, some values missing) goes into
quilfen through add_nodes and into an in-memory sqlite3 table; each case is a
Cypher query and the SQL that must give the same rows. ORDER BY cases sort
by a total order (a unique last key) and are compared in order; the others
as multisets. Aggregates over floats compare with a tolerance.
"""
import json
import math
import random
import sqlite3
import statistics

import pytest

import quilfen

CITIES = ["Oslo", "Lima", "Pune", None]


def people():
    rng = random.Random(7)
    out = []
    for i in range(300):
        out.append({
            "pid": i,
            "name": f"p{rng.randrange(60):02d}",
            "age": rng.choice([None] + list(range(18, 70))),
            "city": rng.choice(CITIES),
            "score": round(rng.uniform(-5, 5), 3),
        })
    return out


@pytest.fixture(scope="module")
def engines(tmp_path_factory):
    rows = people()
    db = quilfen.Quilfen(str(tmp_path_factory.mktemp("mirror") / "db"))
    db.add_nodes([
        ("Person", json.dumps({k: v for k, v in r.items() if v is not None})) for r in rows
    ])
    db.add_nodes([("Other", json.dumps({"age": 1000}))])
    sql = sqlite3.connect(":memory:")
    sql.execute("CREATE TABLE p (pid INTEGER, name TEXT, age INTEGER, city TEXT, score REAL)")
    sql.executemany("INSERT INTO p VALUES (:pid, :name, :age, :city, :score)", rows)
    yield db, sql
    del db


def same(a, b):
    if isinstance(a, float) or isinstance(b, float):
        return a is not None and b is not None and math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9)
    return a == b


def check(engines, cypher, sql_text, ordered):
    db, sql = engines
    got = [r["values"] for r in json.loads(db.query(cypher))["records"]]
    want = [list(r) for r in sql.execute(sql_text).fetchall()]
    if not ordered:
        key = lambda r: json.dumps(r)  # noqa: E731
        got, want = sorted(got, key=key), sorted(want, key=key)
    assert len(got) == len(want), (cypher, got[:5], want[:5])
    for g, w in zip(got, want):
        assert len(g) == len(w) and all(same(x, y) for x, y in zip(g, w)), (cypher, g, w)


# (cypher, sql, ordered)
CASES = [
    # WHERE: comparisons, nulls, boolean combinations, strings.
    ("MATCH (n:Person) WHERE n.age > 40 RETURN n.pid",
     "SELECT pid FROM p WHERE age > 40", False),
    ("MATCH (n:Person) WHERE n.age <= 20 OR n.city = 'Lima' RETURN n.pid",
     "SELECT pid FROM p WHERE age <= 20 OR city = 'Lima'", False),
    ("MATCH (n:Person) WHERE n.age IS NULL AND n.score >= 0 RETURN n.pid",
     "SELECT pid FROM p WHERE age IS NULL AND score >= 0", False),
    ("MATCH (n:Person) WHERE n.city <> 'Oslo' RETURN n.pid",
     "SELECT pid FROM p WHERE city <> 'Oslo'", False),
    ("MATCH (n:Person) WHERE n.name < 'p20' AND NOT n.age < 30 RETURN n.pid",
     "SELECT pid FROM p WHERE name < 'p20' AND NOT age < 30", False),
    # ORDER BY with a unique last key, SKIP and LIMIT.
    ("MATCH (n:Person) WHERE n.age IS NOT NULL RETURN n.name, n.age ORDER BY n.age DESC, n.pid",
     "SELECT name, age FROM p WHERE age IS NOT NULL ORDER BY age DESC, pid", True),
    ("MATCH (n:Person) RETURN n.pid, n.score ORDER BY n.score, n.pid SKIP 10 LIMIT 25",
     "SELECT pid, score FROM p ORDER BY score, pid LIMIT 25 OFFSET 10", True),
    ("MATCH (n:Person) WHERE n.city IS NOT NULL RETURN n.city, n.pid ORDER BY n.city, n.pid DESC LIMIT 7",
     "SELECT city, pid FROM p WHERE city IS NOT NULL ORDER BY city, pid DESC LIMIT 7", True),
    ("MATCH (n:Person) RETURN n.pid AS id ORDER BY id SKIP 295",
     "SELECT pid FROM p ORDER BY pid LIMIT -1 OFFSET 295", True),
    ("MATCH (n:Person) RETURN n.pid ORDER BY n.pid LIMIT 0",
     "SELECT pid FROM p LIMIT 0", True),
    # DISTINCT.
    ("MATCH (n:Person) RETURN DISTINCT n.city",
     "SELECT DISTINCT city FROM p", False),
    ("MATCH (n:Person) WHERE n.age > 60 RETURN DISTINCT n.name, n.city",
     "SELECT DISTINCT name, city FROM p WHERE age > 60", False),
    ("MATCH (n:Person) RETURN DISTINCT n.name ORDER BY n.name SKIP 3 LIMIT 5",
     "SELECT DISTINCT name FROM p ORDER BY name LIMIT 5 OFFSET 3", True),
    # Grouping: counts, sums, averages, min and max.
    ("MATCH (n:Person) RETURN n.city, count(*), count(n.age), sum(n.age), avg(n.age)",
     "SELECT city, count(*), count(age), coalesce(sum(age), 0), avg(age) FROM p GROUP BY city",
     False),
    ("MATCH (n:Person) WHERE n.age > 30 RETURN n.city AS c, min(n.score), max(n.score) ORDER BY c",
     "SELECT city AS c, min(score), max(score) FROM p WHERE age > 30 GROUP BY city "
     "ORDER BY c IS NULL, c", True),
    ("MATCH (n:Person) RETURN count(*), sum(n.score), count(DISTINCT n.name)",
     "SELECT count(*), sum(score), count(DISTINCT name) FROM p", False),
    ("MATCH (n:Person) WHERE n.age > 1000 RETURN count(*), sum(n.age), avg(n.age)",
     "SELECT count(*), 0, avg(age) FROM p WHERE age > 1000", False),
    ("MATCH (n:Person) WHERE n.age > 1000 RETURN n.city, count(*)",
     "SELECT city, count(*) FROM p WHERE age > 1000 GROUP BY city", False),
    # WITH chains and UNWIND.
    ("MATCH (n:Person) WITH n.city AS c, count(*) AS k WHERE k > 70 RETURN c, k",
     "SELECT city, count(*) AS k FROM p GROUP BY city HAVING k > 70", False),
    ("MATCH (n:Person) WITH n ORDER BY n.pid LIMIT 5 RETURN n.pid * 2 AS d",
     "SELECT pid * 2 FROM p ORDER BY pid LIMIT 5", False),
    ("UNWIND [3, 1, 2, 1] AS x RETURN x, count(*) ORDER BY x",
     "SELECT 1, 2 UNION ALL SELECT 2, 1 UNION ALL SELECT 3, 1", True),
]


@pytest.mark.parametrize("cypher,sql_text,ordered", CASES, ids=[c[0][:60] for c in CASES])
def test_against_sqlite(engines, cypher, sql_text, ordered):
    check(engines, cypher, sql_text, ordered)


def test_percentiles_and_deviations_match_the_statistics_module(engines):
    db, sql = engines
    scores = [r[0] for r in sql.execute("SELECT score FROM p WHERE city = 'Pune'")]
    got = json.loads(db.query(
        "MATCH (n:Person {city: 'Pune'}) RETURN percentileDisc(n.score, 0.5), "
        "percentileCont(n.score, 0.25), percentileCont(n.score, 0.5), "
        "percentileCont(n.score, 0.75), stDev(n.score), stDevP(n.score)"))["records"][0]["values"]
    quartiles = statistics.quantiles(scores, n=4, method="inclusive")
    want = [statistics.median_low(scores), *quartiles,
            statistics.stdev(scores), statistics.pstdev(scores)]
    assert all(math.isclose(g, w, rel_tol=1e-9, abs_tol=1e-12) for g, w in zip(got, want)), (got, want)


def test_percentile_disc_is_the_nearest_rank(engines):
    db, sql = engines
    ages = sorted(r[0] for r in sql.execute("SELECT age FROM p WHERE age IS NOT NULL"))
    for p in (0.0, 0.1, 0.33, 0.9, 1.0):
        got = json.loads(db.query("MATCH (n:Person) RETURN percentileDisc(n.age, $p)",
                                  json.dumps({"p": p})))["records"][0]["values"][0]
        rank = max(1, math.ceil(p * len(ages)))
        assert got == float(ages[rank - 1]), p
