import collections
import json

import pytest

NOT_OBJECT = ("; a non-object would be stored but no property read or predicate "
              "could ever see it")


def test_get_node_compact_sorted(db):
    nid = db.add_node("Person", '{"b": 1, "a": {"y": [1, 2.5, "x"], "x": null}}')
    assert db.get_node(nid) == '{"a":{"x":null,"y":[1,2.5,"x"]},"b":1}'
    assert db.node_labels(nid) == ["Person"]


def test_missing_ids(db):
    assert db.get_node(12345) is None
    assert db.get_edge(12345) is None
    assert db.node_labels(12345) == []
    assert db.delete_node(12345) is None
    assert db.delete_edge(12345) is None


def test_get_edge_member_order(db):
    a = db.add_node("A", "{}")
    b = db.add_node("B", "{}")
    eid = db.add_edge(a, b, "T", '{"since": 2020}')
    assert db.get_edge(eid) == f'{{"dst":{b},"props":{{"since":2020}},"src":{a},"type":"T"}}'


class IndexableOnly:
    """Indexable like a sequence but not a collections.abc.Sequence."""

    def __getitem__(self, i):
        if i == 0:
            return "A"
        raise IndexError(i)

    def __len__(self):
        return 1


@pytest.mark.parametrize(
    "labels, expected",
    [("Person", ["Person"]), (["Person"], ["Person"]), (("Person",), ["Person"]),
     ([], []), (("A", "B"), ["A", "B"]), (collections.deque(["D", "E"]), ["D", "E"]),
     (collections.UserList(["U"]), ["U"]), (range(0), []), (b"", [])],
)
def test_label_forms(db, labels, expected):
    nid = db.add_node(labels, "{}")
    assert db.node_labels(nid) == expected


@pytest.mark.parametrize("labels", [{"A"}, ["A", 1], None, b"A", 5, IndexableOnly(),
                                    {"A": 1}, iter(["A"])])
def test_bad_labels(db, labels):
    with pytest.raises(ValueError, match="^labels must be a string or a list of strings$"):
        db.add_node(labels, "{}")
    assert db.get_node(1) is None and db.get_node(0) is None


@pytest.mark.parametrize(
    "props, message",
    [
        ("[1, 2]", "props must be a JSON object, got an array" + NOT_OBJECT),
        ("null", "props must be a JSON object, got null" + NOT_OBJECT),
        ("true", "props must be a JSON object, got a boolean" + NOT_OBJECT),
        ("1.5", "props must be a JSON object, got a number" + NOT_OBJECT),
        ('"s"', "props must be a JSON object, got a string" + NOT_OBJECT),
        ("{", "EOF while parsing an object at line 1 column 1"),
        ("{} x", "trailing characters at line 1 column 4"),
        ("[" * 200 + "]" * 200, None),
    ],
)
def test_props_errors(db, props, message):
    with pytest.raises(ValueError) as e:
        db.add_node("L", props)
    if message is not None:
        assert str(e.value) == message
    else:
        assert str(e.value).startswith("recursion limit exceeded")


def test_props_error_reported_before_labels(db):
    with pytest.raises(ValueError, match="^props must be a JSON object, got an array"):
        db.add_node({"bad"}, "[1]")


def test_update_and_delete_round_trip(db):
    nid = db.add_node("P", '{"a": 1}')
    db.update_node(nid, '{"z": true, "b": "x"}')
    assert db.get_node(nid) == '{"b":"x","z":true}'
    with pytest.raises(ValueError):
        db.update_node(nid, "[1]")
    assert db.get_node(nid) == '{"b":"x","z":true}'
    db.update_node(nid, "{}")
    assert db.get_node(nid) == "{}"
    with pytest.raises(RuntimeError, match="^node 999 not found$"):
        db.update_node(999, "{}")

    other = db.add_node("P", "{}")
    eid = db.add_edge(nid, other, "KNOWS", '{"w": 1}')
    db.update_edge(eid, '{"w": 2}')
    assert json.loads(db.get_edge(eid))["props"] == {"w": 2}
    with pytest.raises(RuntimeError, match="^edge 999 not found$"):
        db.update_edge(999, "{}")

    db.delete_edge(eid)
    assert db.get_edge(eid) is None
    eid2 = db.add_edge(nid, other, "KNOWS", "{}")
    db.delete_node(nid)
    assert db.get_node(nid) is None
    assert db.get_edge(eid2) is None
    assert db.node_labels(nid) == []


def test_labels_add_remove(db):
    nid = db.add_node("A", "{}")
    db.add_label(nid, "B")
    db.add_label(nid, "A")
    assert db.node_labels(nid) == ["A", "B"]
    db.remove_label(nid, "A")
    db.remove_label(nid, "Missing")
    assert db.node_labels(nid) == ["B"]
    with pytest.raises(RuntimeError, match="^node 77 not found$"):
        db.add_label(77, "X")


def test_add_edge_errors(db):
    a = db.add_node("A", "{}")
    with pytest.raises(RuntimeError, match="^node 99 not found$"):
        db.add_edge(a, 99, "T", "{}")
    with pytest.raises(OverflowError):
        db.add_edge(-1, a, "T", "{}")


def test_add_nodes_batch(db):
    ids = db.add_nodes([("A", '{"i": 0}'), (["A", "B"], '{"i": 1}'), ((), "{}")])
    assert ids == [ids[0], ids[0] + 1, ids[0] + 2]
    assert db.get_node(ids[1]) == '{"i":1}'
    assert db.node_labels(ids[1]) == ["A", "B"]
    assert db.add_nodes([]) == []
    assert db.add_nodes(iter([("A", "{}")])) == [ids[2] + 1]


@pytest.mark.parametrize(
    "items, message",
    [
        ([("A", "{}"), ("B", "[1]")], "props must be a JSON object, got an array" + NOT_OBJECT),
        ([("A", "{}"), ("A", "{}", 1)], "each item must be a (labels, props_json) pair"),
        ([("A", "{}"), ["A", "{}"]], "each item must be a (labels, props_json) pair"),
        ([("A", "{}"), ("A", b"{}")], "each item must be a (labels, props_json) pair"),
        ([("A", "{}"), ({"A"}, "{}")], "labels must be a string or a list of strings"),
    ],
)
def test_add_nodes_conversion_errors(db, items, message):
    with pytest.raises(ValueError) as e:
        db.add_nodes(items)
    assert str(e.value) == message
    assert db.get_node(0) is None and db.get_node(1) is None


def test_add_nodes_not_iterable(db):
    with pytest.raises(TypeError):
        db.add_nodes(5)


def test_add_edges_all_or_nothing(db):
    a, b = db.add_nodes([("A", "{}"), ("B", "{}")])
    with pytest.raises(RuntimeError, match="^node 4242 not found$"):
        db.add_edges([(a, b, "T", "{}"), (a, 4242, "T", "{}")])
    eids = db.add_edges([(a, b, "T", '{"k": 1}'), (b, a, "U", "{}")])
    assert eids == [0, 1]  # the failed batch consumed no edge ids
    assert json.loads(db.get_edge(eids[1])) == {"dst": a, "props": {}, "src": b, "type": "U"}


@pytest.mark.parametrize(
    "item",
    [(-1, 0, "T", "{}"), (0, 2**64, "T", "{}"), (0, 1, 5, "{}"), (0, 1, "T"), [0, 1, "T", "{}"],
     ("0", 1, "T", "{}")],
)
def test_add_edges_item_errors(db, item):
    db.add_nodes([("A", "{}"), ("A", "{}")])
    with pytest.raises(ValueError, match=r"^each item must be a \(src, dst, type, props_json\) tuple$"):
        db.add_edges([item])


def test_batch_failure_writes_nothing(db):
    # A constraint-free way to fail mid-batch: the second edge has no source.
    n = db.add_node("A", "{}")
    with pytest.raises(RuntimeError):
        db.add_edges([(n, n, "SELF", "{}")] * 3 + [(999, n, "X", "{}")])
    assert db.get_edge(0) is None


def test_large_property_maps_read_back_exactly(db):
    props = {f"k{i}": (i if i % 3 == 0 else "é\"\\\n/" * i if i % 3 == 1 else [i, -i, None])
             for i in range(300)}
    props["nested"] = {"z": {"é": 1, "z": 2, "10": 3, "9": 4}, "big": 2**64 - 1, "neg": -2**63}
    nid = db.add_node("L", json.dumps(props))
    expected = json.dumps(props, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert db.get_node(nid) == expected
    eid = db.add_edge(nid, nid, 'T"\\\n\u00e9', json.dumps(props))
    assert db.get_edge(eid) == (f'{{"dst":{nid},"props":{expected},"src":{nid},'
                                f'"type":"T\\"\\\\\\n\u00e9"}}')
