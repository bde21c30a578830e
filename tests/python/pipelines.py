"""Runs a Python script in a fresh interpreter on a chosen read pipeline.

QUILFEN_ROW_PIPELINE_ONLY is read once per thread, so a test that compares
the pipelines runs each side in a process of its own. The script can import
this module (its folder is on the script's path) for `answers`."""
import json
import os
import subprocess
import sys


# Under AddressSanitizer freed memory waits in its quarantine, so a child's
# peak memory measures the sanitizer, not what the statement holds: the tests
# that bound a peak only report it there.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def answers(db, queries):
    """Each query's rows of values, or {"error": text} where it fails. A
    query is a text or a [text, params] pair."""
    out = []
    for q in queries:
        text, params = (q, None) if isinstance(q, str) else q
        try:
            res = db.query(text, json.dumps(params) if params is not None else None)
            out.append([r["values"] for r in json.loads(res)["records"]])
        except Exception as e:  # noqa: BLE001 - the error's text is the answer
            out.append({"error": str(e)})
    return out


def run_script(script, args, row_only, timeout):
    """The script's standard output; the row pipeline alone when `row_only`,
    else the pipelines the engine chooses. A failed run fails the test."""
    env = dict(os.environ)
    env.pop("QUILFEN_ROW_PIPELINE_ONLY", None)
    if row_only:
        env["QUILFEN_ROW_PIPELINE_ONLY"] = "1"
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH"), here) if p)
    done = subprocess.run([sys.executable, "-c", script, *args],
                          env=env, capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout


def run_model_steps(script, tmp_path, seeds=(1, 2)):
    """Runs `script` with a seed and a folder, for each seed on both
    pipelines; the script prints its steps as {"kind", "got", "want"}, and
    each step's answer must be the model's. The steps by (seed, row_only)."""
    runs = {}
    for seed in seeds:
        for row_only in (False, True):
            folder = tmp_path / f"{seed}-{row_only}"
            folder.mkdir()
            steps = json.loads(run_script(script, [str(seed), str(folder)], row_only,
                                          timeout=600))
            for i, s in enumerate(steps):
                assert s["got"] == s["want"], (seed, row_only, i, s["kind"])
            runs[seed, row_only] = steps
    return runs

def run_job(script, job, folder, row_only, *extra, timeout=600):
    """Writes `job` as folder/job.json, makes folder/dbs and runs `script`
    with the two paths (then `extra`) as its arguments; its standard output,
    read as JSON."""
    job_file = folder / "job.json"
    job_file.write_text(json.dumps(job))
    (folder / "dbs").mkdir()
    return json.loads(run_script(script, [str(job_file), str(folder / "dbs"), *extra],
                                 row_only, timeout=timeout))


# A child for run_job: builds each of job["graphs"] ({"nodes": [(labels,
# properties)], "rels": [(from, to, type) or (from, to, type, properties)]})
# in a database of its own, runs the statements of job["setup"] if any, with
# the statistics and property columns built next when its third argument is
# "warm", and prints, a graph, the ids given to its nodes and relationships
# and the answers of job["queries"].
GRAPH_CHILD = r"""
import json, sys
import quilfen
from pipelines import answers
job = json.load(open(sys.argv[1]))
out = []
for k, g in enumerate(job["graphs"]):
    db = quilfen.Quilfen(sys.argv[2] + "/" + str(k))
    ids = db.add_nodes([(lab, json.dumps(p)) for lab, p in g["nodes"]])
    rel_ids = db.add_edges([(ids[r[0]], ids[r[1]], r[2], json.dumps(r[3] if len(r) > 3 else {}))
                            for r in g["rels"]])
    for q in job.get("setup", []):
        db.query(q)
    if sys.argv[3] == "warm":
        db.materialize_edge_statistics()
        db.materialize_property_columns()
    out.append({"ids": ids, "rel_ids": rel_ids, "answers": answers(db, job["queries"])})
    del db
json.dump(out, sys.stdout)
"""


def assert_graph_answers(shapes, cases, got, width=200):
    """Checks each graph's answers against its cases: `cases` holds a list of
    (query, wanted rows) a graph, `got` the answers a graph in query order;
    every query that differs is named with its graph's shape and both
    answers."""
    wrong = []
    for shape, c, have in zip(shapes, cases, got, strict=True):
        for (q, want), h in zip(c, have, strict=True):
            if h != want:
                wrong.append(f"graph {shape}: {q}\n  got  {str(h)[:width]}\n  want {str(want)[:width]}")
    assert not wrong, f"{len(wrong)} differ:\n" + "\n".join(wrong)
