"""A writing statement led by several MATCH clauses matches exactly the rows
the same clauses match in a reading statement: each clause keeps its own
relationships apart, a relationship named again in a later clause is the
one the earlier clause bound.

Random multigraphs (self-loops and parallel relationships) are matched
against a table of clause chains. Each chain is asked as a read, as a SET and
a REMOVE followed by RETURN (which touch a property no pattern reads), and as
a SET without RETURN that counts on each first node how many rows reached it;
every written answer must equal the read one. The whole table runs as the
engine chooses and with QUILFEN_ROW_PIPELINE_ONLY=1, and the two runs must
agree.
"""
import random

import pytest

from pipelines import run_job

GRAPHS = [(1, 8, 18), (2, 10, 26)]

# Clause chains; each binds `a` first.
CHAINS = [
    "MATCH (a)-[r1]->(b) MATCH (c)-[r2]->(d)",
    "MATCH (a)-[r1]->(b) MATCH (a)-[r2]->(b)",
    "MATCH (a)-[r1]->(b) MATCH (b)-[r2]->(c)",
    "MATCH (a)-[r1]-(b) MATCH (b)-[r2]-(c) MATCH (c)-[r3]-(d)",
    "MATCH (a)-[r1]->(b) MATCH ()-[r1]->(c)",
    "MATCH (a)-[r1:T]->(b) MATCH (b)<-[r1]-(c) WHERE c.k >= a.k",
    "MATCH (a)-[r1]->(b) MATCH (b)-[r2]->(c) WHERE r1 = r2",
    "MATCH (a:A)-[r1]->(b) MATCH (b)-[r2*1..2]->(c)",
    "MATCH (a:A) MATCH (a)-[r1:U]-(b) MATCH (b)-[r2]->(c:B) WHERE a.k < c.k",
    "MATCH (a)-[r1]->(a) MATCH (a)-[r2]->(b)",
    "MATCH (a)-[r1]->(b) OPTIONAL MATCH (b)-[r2]->(c) MATCH (a)-[r3]->(d)",
]

PER_NODE = "RETURN a.k AS k, count(*) AS n ORDER BY k"


def chain_queries(i, chain):
    """(read, [written forms]) text lists of one chain, in the order asked."""
    counted = f"MATCH (n) WHERE n.h{i} IS NOT NULL RETURN n.k AS k, n.h{i} AS n ORDER BY k"
    return [
        f"{chain} RETURN count(*)",
        f"{chain} {PER_NODE}",
        f"{chain} SET a.mark = 1 RETURN count(*)",
        f"{chain} SET a.mark = 1 {PER_NODE}",
        f"{chain} REMOVE a.mark RETURN count(*)",
        f"{chain} REMOVE a.mark {PER_NODE}",
        f"{chain} SET a.h{i} = coalesce(a.h{i}, 0) + 1",
        counted,
    ]


CHILD = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
out = []
for k, g in enumerate(job["graphs"]):
    db = quilfen.Quilfen(sys.argv[2] + "/" + str(k))
    ids = db.add_nodes([(lab, json.dumps({"k": i})) for i, lab in enumerate(g["labels"])])
    db.add_edges([(ids[a], ids[b], t, "{}") for a, b, t in g["es"]])
    out.append(answers(db, job["queries"]))
    del db
json.dump(out, sys.stdout)
"""


def make_graph(seed, n, m):
    rng = random.Random(seed)
    labels = ["A" if rng.random() < 0.5 else "B" for _ in range(n)]
    es = []
    for _ in range(m):
        a = rng.randrange(n)
        b = a if rng.random() < 0.15 else rng.randrange(n)
        es.append((a, b, rng.choice(["T", "T", "U"])))
        if rng.random() < 0.2:
            es.append((a, b, "T"))  # a parallel relationship
    return labels, es


def run_table(tmp_path, row_only):
    graphs = [make_graph(*g) for g in GRAPHS]
    qs = [q for i, c in enumerate(CHAINS) for q in chain_queries(i, c)]
    job = {"graphs": [{"labels": lab, "es": es} for lab, es in graphs], "queries": qs}
    return qs, run_job(CHILD, job, tmp_path, row_only)


@pytest.fixture(scope="module")
def both_pipelines(tmp_path_factory):
    return {row_only: run_table(tmp_path_factory.mktemp("p"), row_only)
            for row_only in (False, True)}


@pytest.mark.parametrize("row_only", [False, True], ids=["default", "row-only"])
def test_writes_match_the_read_rows(both_pipelines, row_only):
    qs, got = both_pipelines[row_only]
    per = len(chain_queries(0, CHAINS[0]))
    wrong = []
    for g, answers in zip(GRAPHS, got, strict=True):
        for c in range(len(CHAINS)):
            block = answers[c * per:(c + 1) * per]
            count, per_node = block[0], block[1]
            assert per_node and not isinstance(per_node, dict), f"{CHAINS[c]}: {per_node}"
            # read count, read per node, then each written form against them;
            # the statement without RETURN answers no rows.
            want = [count, per_node, count, per_node, count, per_node, [], per_node]
            for k, (have, w) in enumerate(zip(block, want, strict=True)):
                if have != w:
                    wrong.append(f"graph {g}: {qs[c * per + k]}\n  got  {str(have)[:200]}"
                                 f"\n  want {str(w)[:200]}")
    assert not wrong, f"{len(wrong)} differ:\n" + "\n".join(wrong[:10])


def test_pipelines_agree(both_pipelines):
    assert both_pipelines[False] == both_pipelines[True]
