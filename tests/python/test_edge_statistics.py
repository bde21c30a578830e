"""materialize_edge_statistics: the optimizer's per-label relationship
ratios, visible in the join order EXPLAIN shows."""
import pytest

from quilfen import Quilfen


def join_sides(db, cypher):
    """The operators directly under the first HashJoin, left first."""
    lines = db.explain(cypher).splitlines()
    at = next(i for i, line in enumerate(lines) if line.strip() == "HashJoin")
    depth = len(lines[at]) - len(lines[at].lstrip()) + 2
    return [l.strip() for l in lines[at + 1:] if len(l) - len(l.lstrip()) == depth]


def test_signature_and_arguments(db):
    method = Quilfen.materialize_edge_statistics
    assert method.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        db.materialize_edge_statistics(1)
    assert db.materialize_edge_statistics() is None  # empty database


def test_per_label_ratio_replaces_the_global_average(db):
    # 10 A nodes with 20 T relationships each, among 111 nodes in all: the
    # global average fan-out of T is ceil(200 / 111) = 2, A's own is 20.
    hub = db.add_node("Hub", "{}")
    for _ in range(100):
        db.add_node("C", "{}")
    for _ in range(10):
        a = db.add_node("A", "{}")
        for _ in range(20):
            db.add_edge(a, hub, "T", "{}")
    q = "MATCH (a:A)-[:T]->(x), (c:C) RETURN a, x, c"
    # 10 x 2 rows against 100 C nodes: the scan of C goes left.
    assert join_sides(db, q) == ["LabelScan c:C", "Expand a-[_rel_0_0:T]->x"]
    assert db.materialize_edge_statistics() is None
    assert db.materialize_edge_statistics() is None  # current: no work
    # 10 x 20 rows against 100.
    assert join_sides(db, q) == ["Expand a-[_rel_0_0:T]->x", "LabelScan c:C"]
