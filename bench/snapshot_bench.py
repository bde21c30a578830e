"""Adjacency snapshot build and directed triangle count on the social graph,
beside the peer engine Kuzu in the same run.

Loads the social data set (bench/social, scale QF_BENCH_SOCIAL_SCALE, default
100k persons) into a fresh quilfen database, then runs the probe binary
snapshot_probe on it: the snapshot build (time, and peak resident memory of
one build in bytes per relationship) and the count of
MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person)-[:FOLLOWS]->(a)
with the triangle-count kernel. The peer runs the same Cypher count on the
same CSV files; the answers must agree. Times are medians of
QF_BENCH_SOCIAL_REPS warm runs (default 5). QF_BENCH_PEER_THREADS sets the
peer's thread count (default: its own default). Data, peer installation and
peer run are those of social_bench.py.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import types

import quilfen

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "social"))

import load  # noqa: E402
import social_bench  # noqa: E402

TRIANGLES = ("MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person)"
             "-[:FOLLOWS]->(a) RETURN count(*)")


SCALE = os.environ.get("QF_BENCH_SOCIAL_SCALE", "100k")
REPS = max(1, int(os.environ.get("QF_BENCH_SOCIAL_REPS", "5")))
PEER_THREADS = int(os.environ.get("QF_BENCH_PEER_THREADS", "0"))


def run_peer(module_dir, csv_dir, work):
    query = types.SimpleNamespace(name="triangles", cypher=TRIANGLES, params={})
    out, reason = social_bench.run_peer(module_dir, csv_dir, work, [query], REPS, PEER_THREADS)
    if out is None:
        return None, reason
    result = out["results"]["triangles"]
    if "error" in result:
        return None, "peer query failed: " + result["error"]
    return result, None


def main():
    build = social_bench.build_dir()
    probe = os.path.join(build, "bench", "snapshot_probe")
    if not os.path.exists(probe):
        print("snapshot benchmark skipped: bench/snapshot_probe not built")
        return
    print(f"adjacency snapshot benchmark, scale {SCALE}, median of {REPS} warm runs")
    csv_dir = social_bench.data_dir(build, SCALE)
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "db")
        db = quilfen.Quilfen(path, 8)
        t = time.perf_counter()
        nodes, rels = load.load(db, csv_dir)
        print(f"quilfen load: {nodes} nodes, {rels} relationships in "
              f"{time.perf_counter() - t:.1f} s")
        del db

        r = subprocess.run([probe, path, str(REPS), "FOLLOWS", "Person"],
                           capture_output=True, text=True)
        if r.returncode != 0:
            print("probe failed: " + r.stderr.strip()[-300:])
            return
        ours = json.loads(r.stdout)
        build_ms = statistics.median(ours["build_ms"])
        tri_ms = statistics.median(ours["triangle_ms"])
        per_edge = ours["peak_bytes"] / max(1, ours["edges"])
        print(f"snapshot build: {ours['nodes']} nodes, {ours['edges']} relationships, "
              f"{build_ms:.1f} ms, peak {ours['peak_bytes'] / 2**20:.1f} MiB "
              f"({per_edge:.1f} bytes per relationship)")

        peer, reason = None, None
        module_dir, reason = social_bench.peer_module_dir(build)
        if module_dir:
            peer, reason = run_peer(module_dir, csv_dir, work)
        print(f"\n{'query':<20}{'quilfen ms':>12}{'peer ms':>12}{'ratio':>9}  answer")
        if not peer:
            print(f"{'triangles':<20}{tri_ms:>12.2f}{'-':>12}{'-':>9}  {ours['triangles']}"
                  f"  (peer skipped: {reason})")
            return
        peer_ms = statistics.median(peer["times_ms"])
        peer_count = peer["rows"][0][0]
        agree = "same" if peer_count == ours["triangles"] else f"DIFFERS (peer {peer_count})"
        print(f"{'triangles':<20}{tri_ms:>12.2f}{peer_ms:>12.2f}{tri_ms / peer_ms:>9.3f}  "
              f"{ours['triangles']} {agree}")


if __name__ == "__main__":
    main()
