"""EXPLAIN under QUILFEN_ROW_PIPELINE_ONLY: the column pipeline never runs,
so no plan says it does or shows a path of its own, while the row
pipeline's own fast paths are still marked. The switch is read once per
thread, so each side runs in a process of its own."""
import json

from pipelines import run_script

SCRIPT = r"""
import json, sys, tempfile
import quilfen

db = quilfen.Quilfen(tempfile.mkdtemp() + "/g")
db.query("CREATE (a:A {name: 'a1'})-[:R {w: 5}]->(:B {name: 'b1'}), (:A {name: 'a2'})")
print(json.dumps([db.explain(q) for q in json.loads(sys.argv[1])]))
"""

QUERIES = [
    "MATCH (a:A)-[:R]->(b) RETURN count(DISTINCT b)",
    "MATCH (a:A)-[:R]->(b) RETURN a.name, count(b)",
    "MATCH (a:A) WHERE a.name STARTS WITH 'a' OPTIONAL MATCH (a)-[r:R]->(b) "
    "WITH a, r WHERE r IS NULL RETURN a.name",
    "MATCH (a:A) RETURN a.name ORDER BY a.name LIMIT 1",
    "MATCH (a:A)-[r:R]->(b) WHERE r.w > 3 RETURN b.name",
]

COLUMN_MARKS = ["[column pipeline]", "[counted per source]", "[distinct terminals]",
                "[unmatched only]", "[matched only]", "[on unmatched rows]"]


def explains(row_only):
    return json.loads(run_script(SCRIPT, [json.dumps(QUERIES)], row_only, timeout=120))


def test_row_pipeline_only_shows_no_column_pipeline():
    chosen, row_only = explains(False), explains(True)
    for text in chosen:
        assert text.split("\n")[0].endswith(" [column pipeline]"), text
    for text in row_only:
        assert not any(mark in text for mark in COLUMN_MARKS), text
    # The same plan, the row pipeline's own bounded sort reading its keys
    # before the projection.
    assert chosen[3] == ("Limit skip=0 count=1 [column pipeline]\n"
                         "  Sort [a.name ASC] [keys before projection]\n"
                         "    Project [a.name]\n      LabelScan a:A\n")
    assert row_only[3] == chosen[3].replace(" [column pipeline]", "")
    # A relationship condition: the column pipeline reads the relationship's
    # column, the row pipeline the values of a whole batch.
    assert "Filter r.w > 3\n" in chosen[4]
    assert "Filter r.w > 3 [batch relationship property]" in row_only[4]
