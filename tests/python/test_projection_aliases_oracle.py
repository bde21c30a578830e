"""Conditions and aggregates that read a WITH's aliases of properties, against
brute force computed here, on both read pipelines.

`WITH a.v AS v WHERE v > 2` and `WITH a.k AS k, r.w AS w RETURN k, sum(w)`
are read through their projection (the same plans as `WHERE a.v > 2` and
`RETURN a.k, sum(r.w)`). The graph has missing values and values of mixed
types; an alias may shadow the variable it reads, rename a node, or sit
beside a pass-through. Where an item could fail on a row (a property of an
UNWIND's number, of a variable-length relationship list, a division), the
statement must still fail, however the plan is shaped. Plain aggregates of
a hop's relationship properties (read from the hop, a relationship met on
many rows counted on each) close the table.
"""
import json
import random

import pytest

from pipelines import run_job

SCRIPT = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
db = quilfen.Quilfen(sys.argv[2] + "/db")
ids = db.add_nodes([(lab, json.dumps(p)) for lab, p in job["nodes"]])
db.add_edges([(ids[s], ids[d], "R", json.dumps(p)) for s, d, p in job["rels"]])
if job["warm"]:
    db.materialize_edge_statistics()
    db.materialize_property_columns()
print(json.dumps(answers(db, job["queries"])))
"""

V_VALUES = [0, 1, 2, 3, 3, 4, 5.5, "s", None]


def make_graph():
    rng = random.Random(5)
    nodes = []
    for i in range(90):
        props = {"i": i, "k": rng.choice(["a", "b", "c"])}
        v = rng.choice(V_VALUES)
        if v is not None:
            props["v"] = v
        nodes.append(["Q" if i % 4 == 0 else "P", props])
    rels = []
    for _ in range(400):
        props = {"w": rng.randrange(10)} if rng.random() < 0.9 else {}
        rels.append([rng.randrange(90), rng.randrange(90), props])
    return nodes, rels


def num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def cases(nodes, rels):
    p_nodes = [props for lab, props in nodes if lab == "P"]
    hops = [(nodes[s][1], p, nodes[d][1]) for s, d, p in rels if nodes[s][0] == "P"]

    def by_key(rows):
        out = {}
        for k, x in rows:
            out.setdefault(k, []).append(x)
        return out

    sums = by_key((a["k"], p.get("w")) for a, p, _ in hops)
    distinct_ends = by_key((a["k"], b["i"]) for a, _, b in hops)
    maxima = by_key((a["k"], a.get("v")) for a in p_nodes)
    ws = by_key((a["k"], p.get("w")) for a, p, _ in hops)
    # Two hops from a P node; one pattern never uses a relationship twice.
    two = [(rels[i][2], rels[j][2]) for i in range(len(rels)) for j in range(len(rels))
           if i != j and nodes[rels[i][0]][0] == "P" and rels[i][1] == rels[j][0]]

    def stats(vals):
        xs = [w for w in vals if w is not None]
        return [sum(xs), max(xs), min(xs), len(xs), sum(xs) / len(xs)]

    return [
        # Relationship properties under plain aggregates, read from the hop.
        ("MATCH (a:P)-[r:R]->(b) RETURN a.k, sum(r.w), max(r.w), min(r.w), count(r.w), "
         "avg(r.w)", [[k] + stats(ws[k]) for k in sorted(ws)]),
        ("MATCH (a:P)-[r:R]->(b)-[s:R]->(c) RETURN sum(r.w), count(s.w), max(s.w)",
         [[sum(p.get("w") or 0 for p, _ in two), sum(1 for _, q in two if "w" in q),
           max(q["w"] for _, q in two if "w" in q)]]),
        ("MATCH (a:P) WITH a.v AS v WHERE v > 2 RETURN count(*)",
         [[sum(1 for a in p_nodes if num(a.get("v")) and a["v"] > 2)]]),
        ("MATCH (a:P) WITH a, a.v AS v WHERE v IS NULL RETURN count(a)",
         [[sum(1 for a in p_nodes if a.get("v") is None)]]),
        ("MATCH (x:P) WITH x.v AS x WHERE x >= 3 RETURN x, count(*)",
         [[v, sum(1 for a in p_nodes if a.get("v") == v and num(v))]
          for v in sorted({a["v"] for a in p_nodes if num(a.get("v")) and a["v"] >= 3})]),
        ("MATCH (a:P)-[r:R]->(b) WITH a.k AS k, r.w AS w, b AS x "
         "RETURN k, sum(w), count(DISTINCT x)",
         [[k, sum(w for w in sums[k] if w is not None), len(set(distinct_ends[k]))]
          for k in sorted(sums)]),
        ("MATCH (a:P) WITH a AS b, a.v AS v WHERE b.k <> 'c' RETURN b.k, count(v)",
         [[k, sum(1 for a in p_nodes if a["k"] == k and a.get("v") is not None)]
          for k in ("a", "b")]),
        ("MATCH (a) WITH a AS b WHERE b:Q RETURN count(*)",
         [[sum(1 for lab, _ in nodes if lab == "Q")]]),
        ("MATCH (a:P) WITH a.k AS k, a.v AS v WHERE v = 3 OR v = 's' RETURN k, collect(v)",
         [[k, [a["v"] for a in p_nodes if a["k"] == k and a.get("v") in (3, "s")
               and not isinstance(a.get("v"), bool)]]
          for k in sorted({a["k"] for a in p_nodes if a.get("v") in (3, "s")})]),
        ("MATCH (a:P) WITH a.k AS k, a.v AS v RETURN k, count(v), count(*)",
         [[k, sum(1 for v in vs if v is not None), len(vs)] for k, vs in sorted(maxima.items())]),
    ]


# Each must fail: some item cannot be read on some row.
FAILING = [
    "UNWIND [1, 2] AS n WITH n.x AS y WHERE y > 0 RETURN count(*)",
    "UNWIND [1, 2] AS n WITH n.x AS y RETURN count(*)",
    "MATCH (a:P)-[r:R*1..2]->(b) WITH r.w AS w WHERE w > 0 RETURN count(*)",
    "MATCH (a:P) WITH a.v AS v, 1 / 0 AS z RETURN count(*)",
    "MATCH (a:P) WITH a.v AS v, 1 / 0 AS z WHERE v > 100 RETURN count(*)",
]


def canonical(rows):
    return sorted(json.dumps(r, sort_keys=True) for r in rows)


@pytest.mark.parametrize("row_only", [False, True], ids=["default", "row-only"])
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
def test_projection_aliases_match_brute_force(tmp_path, row_only, warm):
    nodes, rels = make_graph()
    table = cases(nodes, rels)
    queries = [q for q, _ in table] + FAILING
    got = run_job(SCRIPT, {"nodes": nodes, "rels": rels, "queries": queries, "warm": warm},
                  tmp_path, row_only)
    wrong = []
    for (q, want), have in zip(table, got):
        if not isinstance(have, list) or canonical(have) != canonical(want):
            wrong.append(f"{q}\n  got  {str(have)[:300]}\n  want {str(want)[:300]}")
    for q, have in zip(FAILING, got[len(table):]):
        if not isinstance(have, dict):
            wrong.append(f"{q}\n  no error: {str(have)[:200]}")
    assert not wrong, f"{len(wrong)} differ:\n" + "\n".join(wrong)
