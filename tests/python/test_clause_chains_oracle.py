"""Random chains of clauses (MATCH, OPTIONAL MATCH, WITH with ORDER BY,
SKIP, LIMIT and DISTINCT, UNWIND, UNION and a writing clause), their names
shared with and dropped between clauses, answered by the engine on both
read pipelines and by the brute-force evaluator of clause_chains.py.

Reading chains run on one database per graph; a chain with a write runs on
a fresh copy of its graph, and the graph it leaves is compared too. The
run is seeded (QUILFEN_CHAINS_SEED picks another seed, QUILFEN_CHAINS_COUNT
another number of chains per graph); a mismatch names the seed, the graph
and the query.
"""
import os
import random
from concurrent.futures import ThreadPoolExecutor

from clause_chains import STATE_QUERIES, Graph, TooBig, canonical, chain_text, create_text, \
    engine_state, evaluate, generate, random_graph
from pipelines import run_job

SEED = int(os.environ.get("QUILFEN_CHAINS_SEED", "86"))
COUNT = int(os.environ.get("QUILFEN_CHAINS_COUNT", "200"))  # chains per small graph
# (nodes, relationships, chains): two small graphs, and one whose hops
# reach more than 64 nodes, where the column pipeline reads the in-memory
# adjacency; a quarter of the chains write.
GRAPHS = [(6, 16, COUNT), (6, 16, COUNT), (70, 160, max(COUNT // 4, 4))]

# A child: per graph, builds it in one database and answers the reading
# chains there, then answers each writing chain on a fresh database of the
# same graph, with the graph it leaves.
CHILD = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
STATE = job["state_queries"]
out = []
for k, g in enumerate(job["graphs"]):
    db = quilfen.Quilfen(f"{sys.argv[2]}/{k}")
    db.query(g["create"])
    res = {"base": answers(db, STATE), "reads": answers(db, g["reads"]), "writes": []}
    del db
    for j, q in enumerate(g["writes"]):
        db = quilfen.Quilfen(f"{sys.argv[2]}/{k}-{j}")
        db.query(g["create"])
        res["writes"].append({"rows": answers(db, [q])[0], "state": answers(db, STATE)})
        del db
    out.append(res)
json.dump(out, sys.stdout)
"""


def engine_rows(answer):
    return "error" if isinstance(answer, dict) else canonical(answer)


def evaluated(rng, writes, nodes, rels):
    """A random chain's text, rows and the graph it leaves; chains whose
    rows grow too many for brute force are drawn again."""
    while True:
        try:
            chain, rows, state = evaluate(generate(rng, writes), nodes, rels)
            return chain_text(chain), rows, state
        except TooBig:
            continue


def build_job(seed):
    rng = random.Random(seed)
    graphs, expected = [], []
    for n_nodes, n_rels, count in GRAPHS:
        nodes, rels = random_graph(rng, n_nodes, n_rels)
        reads = [evaluated(rng, False, nodes, rels)[:2] for _ in range(count - count // 4)]
        writes = [evaluated(rng, True, nodes, rels) for _ in range(count // 4)]
        graphs.append({"create": create_text(nodes, rels), "reads": [q for q, _ in reads],
                       "writes": [q for q, _, _ in writes]})
        expected.append({"base": Graph(nodes, rels).state(), "n": len(nodes), "m": len(rels),
                         "reads": reads, "writes": writes})
    return {"graphs": graphs, "state_queries": STATE_QUERIES}, expected


def mismatches(label, expected, got):
    wrong = []
    for k, (want, have) in enumerate(zip(expected, got, strict=True)):
        n, m = want["n"], want["m"]
        assert engine_state(have["base"], n, m) == want["base"], f"graph {k} was not built as planned"
        for (q, rows), answer in zip(want["reads"], have["reads"], strict=True):
            if engine_rows(answer) != rows:
                wrong.append(f"[{label}] graph {k}: {q}\n  got  {str(answer)[:300]}\n  want {str(rows)[:300]}")
        for (q, rows, state), answer in zip(want["writes"], have["writes"], strict=True):
            if engine_rows(answer["rows"]) != rows:
                wrong.append(f"[{label}] graph {k}: {q}\n  got  {str(answer['rows'])[:300]}\n"
                             f"  want {str(rows)[:300]}")
            elif engine_state(answer["state"], n, m) != state:
                wrong.append(f"[{label}] graph {k}: {q}\n  leaves {engine_state(answer['state'], n, m)}\n"
                             f"  want   {state}")
    return wrong


def test_clause_chains_match_brute_force(tmp_path):
    job, expected = build_job(SEED)
    (tmp_path / "row").mkdir()
    (tmp_path / "any").mkdir()
    with ThreadPoolExecutor(2) as pool:
        row = pool.submit(run_job, CHILD, job, tmp_path / "row", True)
        chosen = pool.submit(run_job, CHILD, job, tmp_path / "any", False)
        got = {"row pipeline": row.result(), "engine's choice": chosen.result()}
    wrong = [w for label, answers in got.items() for w in mismatches(label, expected, answers)]
    graphs = "\n".join(f"graph {k}: {g['create']}" for k, g in enumerate(job["graphs"]))
    assert not wrong, f"seed {SEED}: {len(wrong)} differ\n{graphs}\n" + "\n".join(wrong)
