"""The queries of the social-network benchmark, run in both engines.

One line per query: Query(name, cypher text, ordered). `ordered` says the
answer's row order is fixed by the query (ORDER BY over every returned row),
so the two engines' rows are compared in order; otherwise as multisets.
"""
from typing import NamedTuple


class Query(NamedTuple):
    name: str
    cypher: str
    ordered: bool = False


QUERIES = [
    Query("adults_top10", "MATCH (p:Person) WHERE p.age > 30 RETURN p.name, p.age ORDER BY p.age DESC, p.name LIMIT 10", True),
    Query("gender_groups", "MATCH (p:Person) RETURN p.gender, count(*), avg(p.age) ORDER BY p.gender", True),
    Query("married_count", "MATCH (p:Person) WHERE p.isMarried = true RETURN count(*)"),
]
