"""The queries of the social-network benchmark, run in both engines.

One entry per query: Query(name, cypher text, parameters, ordered). The
parameters go to both engines as bound parameters. `ordered` says the
answer's row order is fixed by the query (an ORDER BY that ranks every
returned row, or a single row), so the two engines' rows are compared in
order; otherwise as multisets.

QUERIES holds the nine multi-hop queries, numbered 1 to 9 (q1..q9), exactly as
both engines run them, then a few single-label scans and the column shapes
under their own names.

SHAPES are two- and three-hop reads of the shapes the column pipeline runs
(projection under ORDER BY .. LIMIT, DISTINCT under LIMIT, simple and general
grouped aggregation, a three-hop grouped count whose last hop collapses),
each starting from the persons of one age so that the row pipeline finishes
too. Every shape ranks or groups on the whole returned row, so both engines'
answers compare exactly. "shapes" selects them all.
"""
from typing import NamedTuple


class Query(NamedTuple):
    name: str
    cypher: str
    params: dict = {}
    ordered: bool = False


NINE = [
    Query("q1",
          "MATCH (follower:Person)-[:FOLLOWS]->(person:Person) "
          "RETURN person.id AS personID, person.name AS name, count(follower.id) AS numFollowers "
          "ORDER BY numFollowers DESC, personID LIMIT 3",
          {}, True),
    Query("q2",
          "MATCH (follower:Person)-[:FOLLOWS]->(person:Person) "
          "WITH person, count(follower.id) AS numFollowers "
          "ORDER BY numFollowers DESC, person.id LIMIT 1 "
          "MATCH (person)-[:LIVES_IN]->(city:City) "
          "RETURN person.name AS name, numFollowers, city.city AS city, city.state AS state, "
          "city.country AS country",
          {}, True),
    Query("q3",
          "MATCH (p:Person)-[:LIVES_IN]->(c:City)-[*1..2]->(co:Country) "
          "WHERE co.country = $country "
          "RETURN c.city AS city, avg(p.age) AS averageAge "
          "ORDER BY averageAge, city LIMIT 5",
          {"country": "United States"}, True),
    Query("q4",
          "MATCH (p:Person)-[:LIVES_IN]->(ci:City)-[*1..2]->(country:Country) "
          "WHERE p.age >= $age_lower AND p.age <= $age_upper "
          "RETURN country.country AS countries, count(country) AS personCounts "
          "ORDER BY personCounts DESC, countries LIMIT 3",
          {"age_lower": 30, "age_upper": 40}, True),
    Query("q5",
          "MATCH (p:Person)-[:HAS_INTEREST]->(i:Interest) "
          "WHERE toLower(i.interest) = toLower($interest) "
          "AND toLower(p.gender) = toLower($gender) "
          "WITH p, i "
          "MATCH (p)-[:LIVES_IN]->(c:City) "
          "WHERE c.city = $city AND c.country = $country "
          "RETURN count(p) AS numPersons",
          {"interest": "fine dining", "gender": "male", "city": "London",
           "country": "United Kingdom"}, True),
    Query("q6",
          "MATCH (p:Person)-[:HAS_INTEREST]->(i:Interest) "
          "WHERE toLower(i.interest) = toLower($interest) "
          "AND toLower(p.gender) = toLower($gender) "
          "WITH p, i "
          "MATCH (p)-[:LIVES_IN]->(c:City) "
          "RETURN count(p.id) AS numPersons, c.city AS city, c.country AS country "
          "ORDER BY numPersons DESC, city, country LIMIT 5",
          {"interest": "tennis", "gender": "female"}, True),
    Query("q7",
          "MATCH (p:Person)-[:LIVES_IN]->(:City)-[:CITY_IN]->(s:State) "
          "WHERE p.age >= $age_lower AND p.age <= $age_upper AND s.country = $country "
          "WITH p, s "
          "MATCH (p)-[:HAS_INTEREST]->(i:Interest) "
          "WHERE toLower(i.interest) = toLower($interest) "
          "RETURN count(p.id) AS numPersons, s.state AS state, s.country AS country "
          "ORDER BY numPersons DESC, state LIMIT 1",
          {"age_lower": 23, "age_upper": 30, "country": "United States",
           "interest": "photography"}, True),
    Query("q8",
          "MATCH (a:Person)-[r1:FOLLOWS]->(b:Person)-[r2:FOLLOWS]->(c:Person) "
          "RETURN count(*) AS numPaths",
          {}, True),
    Query("q9",
          "MATCH (a:Person)-[r1:FOLLOWS]->(b:Person)-[r2:FOLLOWS]->(c:Person) "
          "WHERE b.age < $age_1 AND c.age > $age_2 "
          "RETURN count(*) AS numPaths",
          {"age_1": 50, "age_2": 25}, True),
]

SCANS = [
    Query("adults_top10", "MATCH (p:Person) WHERE p.age > 30 RETURN p.name, p.age ORDER BY p.age DESC, p.name LIMIT 10", {}, True),
    Query("gender_groups", "MATCH (p:Person) RETURN p.gender, count(*), avg(p.age) ORDER BY p.gender", {}, True),
    Query("married_count", "MATCH (p:Person) WHERE p.isMarried = true RETURN count(*)"),
]

# From the persons of one age, two hops along FOLLOWS.
_TWO = "MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person) WHERE a.age = $age "
_AGE = {"age": 30}

SHAPES = [
    Query("c2_topk",
          _TWO + "RETURN c.id AS id, c.name AS name, c.age AS age ORDER BY age DESC, id LIMIT 10",
          _AGE, True),
    Query("c2_distinct",
          _TWO + "RETURN DISTINCT c.name AS name ORDER BY name LIMIT 10",
          _AGE, True),
    Query("c2_group",
          _TWO + "RETURN c.gender AS gender, count(*) AS paths, avg(c.age) AS avgAge, "
          "max(c.id) AS top ORDER BY gender",
          _AGE, True),
    Query("c2_general",
          _TWO + "RETURN c.gender AS gender, sum(c.age - b.age) AS gap, count(*) AS paths "
          "ORDER BY gender",
          _AGE, True),
    Query("c3_collapse",
          "MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person)-[:LIVES_IN]->(ci:City) "
          "WHERE a.age = $age RETURN b.gender AS gender, count(ci) AS homes ORDER BY gender",
          _AGE, True),
    Query("c3_topk",
          "MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person)-[:LIVES_IN]->(ci:City) "
          "WHERE a.age = $age RETURN c.id AS id, ci.city AS city ORDER BY city, id LIMIT 10",
          _AGE, True),
]

QUERIES = NINE + SCANS + SHAPES


def select(wanted):
    """The queries a --queries text names: numbers 1..9 for the nine, query
    names, "nine" or "shapes", comma-separated; "all" or empty for every
    query."""
    if not wanted or wanted == "all":
        return list(QUERIES)
    by_name = {q.name: q for q in QUERIES}
    groups = {"nine": NINE, "shapes": SHAPES}
    out = []
    for item in (s.strip() for s in wanted.split(",")):
        if not item:
            continue
        if item in groups:
            out.extend(q for q in groups[item] if q not in out)
            continue
        name = f"q{item}" if item.isdigit() else item
        if name not in by_name:
            raise SystemExit(f"unknown query {item!r}; known: 1..9, nine, shapes, "
                             + ", ".join(q.name for q in QUERIES))
        out.append(by_name[name])
    return out
