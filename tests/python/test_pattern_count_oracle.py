"""size() of a pattern comprehension, counted without making its list, and
the grouping keys type(r) and labels(n), against brute force on both read
pipelines: every direction, with and without a type and an end label, with a
WHERE, with a transform that may fail (it is still evaluated), in a
projection, a filter, a sort key, a grouping key and a writing statement;
self-loops, parallel relationships and names bound outside included.
"""
import json
import random

import pytest

from clause_chains import create_text, random_graph
from pipelines import run_job

CHILD = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
out = []
for k, g in enumerate(job["graphs"]):
    db = quilfen.Quilfen(sys.argv[2] + "/" + str(k))
    db.query(g["create"])
    if sys.argv[3] == "warm":
        db.materialize_edge_statistics()
    out.append(answers(db, job["queries"]))
    del db
json.dump(out, sys.stdout)
"""

# (pattern text from a, type or None, direction, end label or None)
HOPS = [("(a)-[:T]->(x)", "T", ">", None), ("(a)<-[:T]-(x)", "T", "<", None),
        ("(a)-[:U]-(x)", "U", "-", None), ("(a)-->(x)", None, ">", None),
        ("(a)<--(x)", None, "<", None), ("(a)--(x)", None, "-", None),
        ("(a)-[r:T]->(x:A)", "T", ">", "A"), ("(a)<-[r]-(x:B)", None, "<", "B"),
        ("(a)-[:T|U]->(x)", None, ">", None)]


def degree(nodes, rels, a, t, d, label):
    n = 0
    for src, dst, typ, _ in rels:
        if t is not None and typ != t:
            continue
        ends = []
        if d in (">", "-") and src == a:
            ends.append(dst)
        if (d == "<" or (d == "-" and src != dst)) and dst == a:
            ends.append(src)
        n += sum(1 for e in ends if label is None or label in nodes[e][0])
    return n


def cases(nodes, rels):
    """(query, expected rows sorted) per case."""
    out = []
    ids = range(len(nodes))
    for pattern, t, d, label in HOPS:
        deg = {a: degree(nodes, rels, a, t, d, label) for a in ids}
        out.append((f"MATCH (a) RETURN a.n, size([{pattern} | x])",
                    sorted([a, deg[a]] for a in ids)))
        out.append((f"MATCH (a) RETURN a.n, size([{pattern} | x.k])",
                    sorted([a, deg[a]] for a in ids)))
        # grouped by the count, filtered and sorted by it
        groups = {}
        for a in ids:
            groups[deg[a]] = groups.get(deg[a], 0) + 1
        out.append((f"MATCH (a) RETURN size([{pattern} | 1]) AS d, count(*)",
                    sorted([k, v] for k, v in groups.items())))
        out.append((f"MATCH (a) WHERE size([{pattern} | x]) > 1 RETURN a.n",
                    sorted([a] for a in ids if deg[a] > 1)))
        top = sorted(ids, key=lambda a: (-deg[a], a))[:3]
        out.append((f"MATCH (a) RETURN a.n, size([{pattern} | x]) AS d ORDER BY d DESC, a.n "
                    "LIMIT 3", sorted([a, deg[a]] for a in top)))
        # the count alone as the key, the cut falling among ties; through a WITH
        out.append((f"MATCH (a) RETURN size([{pattern} | x]) AS d ORDER BY d DESC LIMIT 4",
                    sorted([deg[a]] for a in sorted(ids, key=lambda a: -deg[a])[:4])))
        out.append((f"MATCH (a) WITH a, size([{pattern} | x.k]) AS d ORDER BY d, a.n DESC LIMIT 3 "
                    "RETURN a.n, d",
                    sorted([a, deg[a]] for a in sorted(ids, key=lambda a: (deg[a], -a))[:3])))
        # a WHERE inside, and a transform that fails on every element
        kept = {a: sum(1 for src, dst, typ, _ in rels
                       if (t is None or typ == t) for e in
                       ([dst] if d in (">", "-") and src == a else []) +
                       ([src] if (d == "<" or (d == "-" and src != dst)) and dst == a else [])
                       if (label is None or label in nodes[e][0]) and nodes[e][1].get("k") == 1)
                for a in ids}
        out.append((f"MATCH (a) RETURN a.n, size([{pattern} WHERE x.k = 1 | x])",
                    sorted([a, kept[a]] for a in ids)))
        fails = any(deg[a] for a in ids)
        out.append((f"MATCH (a) RETURN a.n, size([{pattern} | 1 / 0])",
                    "error" if fails else sorted([a, 0] for a in ids)))
        # a writing statement reads its own writes
        out.append((f"MATCH (a) SET a.d = size([{pattern} | x]) RETURN a.n, a.d",
                    sorted([a, deg[a]] for a in ids)))
    # an end node bound outside constrains the match
    out.append(("MATCH (a), (c) RETURN a.n, c.n, size([(a)-[:T]->(c) | 1])",
                sorted([a, c, sum(1 for src, dst, typ, _ in rels
                                  if (src, dst, typ) == (a, c, "T"))] for a in ids for c in ids)))
    # a start node an OPTIONAL MATCH left null has no matches; a relationship
    # bound outside constrains the match
    t_out = {a: [dst for src, dst, typ, _ in rels if src == a and typ == "T"] for a in ids}
    rows = [[a, b, sum(1 for src, _, _, _ in rels if src == b)] for a in ids for b in t_out[a]]
    rows += [[a, None, 0] for a in ids if not t_out[a]]
    top = sorted(rows, key=lambda r: (-r[2], r[0], r[1] is None, r[1] or 0))[:5]
    out.append(("MATCH (a) OPTIONAL MATCH (a)-[:T]->(b) RETURN a.n, b.n, size([(b)-->(x) | x]) "
                "AS d ORDER BY d DESC, a.n, b.n LIMIT 5", sorted(top)))
    out.append(("MATCH (a)-[r:T]->(c) RETURN a.n, c.n, size([(a)-[r]->(x) | x])",
                sorted([src, dst, 1] for src, dst, typ, _ in rels if typ == "T")))
    out.append(("MATCH (a)-[r:T]->(c) RETURN a.n, c.n, [(a)-[r]->(x) | x.n]",
                sorted([src, dst, [dst]] for src, dst, typ, _ in rels if typ == "T")))
    out.append(("MATCH (a) OPTIONAL MATCH (a)-[r:NONE]->() RETURN a.n, size([(a)-[r]->(x) | x])",
                sorted([a, 0] for a in ids)))
    types = {}
    for _, _, typ, _ in rels:
        types[typ] = types.get(typ, 0) + 1
    out.append(("MATCH ()-[r]->() RETURN type(r), count(*)", sorted([k, v] for k, v in types.items())))
    labels = {}
    for lab, _ in nodes:
        key = json.dumps(sorted(lab))
        labels[key] = labels.get(key, 0) + 1
    out.append(("MATCH (n) RETURN labels(n), count(*)",
                sorted([json.loads(k), v] for k, v in labels.items())))
    out.append(("MATCH (n)-[r]->(m) RETURN labels(n), type(r), count(DISTINCT m)",
                sorted([json.loads(k), t, len({dst for src, dst, typ, _ in rels
                                               if typ == t and json.dumps(sorted(nodes[src][0])) == k})]
                       for k in labels for t in types
                       if any(typ == t and json.dumps(sorted(nodes[src][0])) == k
                              for src, _, typ, _ in rels))))
    return out


def numbered(nodes):
    """The graph's nodes with their position as property n."""
    return [(labels, dict(props, n=i)) for i, (labels, props) in enumerate(nodes)]


GRAPHS = [(11, 6, 16), (12, 9, 30), (13, 80, 300)]


@pytest.fixture(scope="module")
def graphs():
    out = []
    for seed, n, m in GRAPHS:
        nodes, rels = random_graph(random.Random(seed), n, m)
        out.append((numbered(nodes), rels))
    return out


@pytest.mark.parametrize("row_only", [False, True])
def test_pattern_counts_and_entity_keys_equal_brute_force(graphs, row_only, tmp_path):
    want = [cases(nodes, rels) for nodes, rels in graphs]
    job = {"graphs": [{"create": create_text(nodes, rels)} for nodes, rels in graphs],
           "queries": [q for q, _ in want[0]]}
    got = run_job(CHILD, job, tmp_path, row_only, "cold" if row_only else "warm")
    wrong = []
    for shape, cs, have in zip(GRAPHS, want, got, strict=True):
        for (q, expected), h in zip(cs, have, strict=True):
            h = "error" if isinstance(h, dict) else sorted(h)
            if h != expected:
                wrong.append(f"graph {shape}: {q}\n  got  {str(h)[:200]}\n  want {str(expected)[:200]}")
    assert not wrong, f"{len(wrong)} differ:\n" + "\n".join(wrong[:10])
