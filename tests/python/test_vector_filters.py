"""The property filters the vector top-k rewrite hands to the index search
keep the equality of `=`: the rewritten query returns what the same query
does when every node is sorted (integers equal floats of the same value,
lists and maps compare element by element, null is never equal)."""
import json
import random

import pytest

import quilfen

# The stored values of `v` (None: the node has no `v`), three nodes each.
STORED = [2020, 2020.0, 2020.5, "2020", [1, 2], [1, 2.0], [1, None], True, 1, 0, 0.0,
          {"a": 1}, 9007199254740992, 9007199254740993, None]
# Conditions the rewrite takes as filters.
FILTERS = ["n.v = 2020", "n.v = 2020.0", "2020.0 = n.v", "n.v = '2020'", "n.v = [1, 2]",
           "n.v = [1.0, 2]", "n.v = [1, null]", "n.v = null", "n.v = true", "n.v = 1",
           "n.v = 1.0", "n.v = 0", "n.v = 0.0", "n.v = 9007199254740992.0",
           "n.v = 9007199254740993", "n.v = $p", "n.v = 2020 AND n.v = 2020.0",
           "n.v = 2020 AND n.v = 2020.5", "n.v = null AND n.v = 2020", "n.v = 1 AND n.w = 'x'"]
PARAMS = [2020.0, None, [1.0, 2.0], "2020", 1, {"a": 1.0}]

REWRITTEN = "MATCH (n:Doc) WHERE {} RETURN n.i AS i ORDER BY vector_dist(n, $q) LIMIT 8"
# The same order without the rewritten shape: every node is sorted.
SORTED = "MATCH (n:Doc) WHERE {} RETURN n.i AS i ORDER BY vector_dist(n, $q) + 0 LIMIT 8"


def rows(db, text, params):
    return [r["values"] for r in json.loads(db.query(text, json.dumps(params)))["records"]]


@pytest.fixture(scope="module")
def docs(tmp_path_factory):
    db = quilfen.Quilfen(str(tmp_path_factory.mktemp("vf") / "db"))
    rng = random.Random(53)
    props = []
    for i in range(3 * len(STORED)):
        p = {"i": i, "w": "x" if i % 2 else "y"}
        if STORED[i % len(STORED)] is not None:
            p["v"] = STORED[i % len(STORED)]
        props.append(("Doc", json.dumps(p)))
    for node in db.add_nodes(props):
        db.upsert_vector(node, [rng.uniform(-1, 1) for _ in range(3)])
    yield db
    del db


@pytest.mark.parametrize("condition", FILTERS)
def test_rewritten_filters_agree_with_the_sorted_query(docs, condition):
    assert "VectorTopK n:Doc {" in docs.explain(REWRITTEN.format(condition))
    for p in PARAMS if "$p" in condition else [None]:
        params = {"q": [0.2, -0.4, 0.7], "p": p}
        want = rows(docs, SORTED.format(condition), params)
        assert rows(docs, REWRITTEN.format(condition), params) == want, (condition, p)
