import threading

import pytest

from quilfen import Quilfen


def test_materialize_property_columns_signature():
    method = Quilfen.materialize_property_columns
    assert method.__text_signature__ == "($self)"
    assert method.__doc__.startswith("Build the in-memory property columns, now.")


def test_materialize_on_empty_then_after_each_kind_of_write(db):
    assert db.materialize_property_columns() is None
    a = db.add_node("P", '{"x": 1}')
    b = db.add_node("P", '{"x": "two"}')
    assert db.materialize_property_columns() is None
    db.update_node(a, '{"x": 1.5, "y": [1]}')
    db.add_label(b, "Q")
    assert db.materialize_property_columns() is None
    db.delete_node(b)  # invalidates: the next call rebuilds
    assert db.materialize_property_columns() is None
    assert db.materialize_property_columns() is None  # current: no work


def test_materialize_takes_no_arguments(db):
    with pytest.raises(TypeError):
        db.materialize_property_columns(1)


def test_writers_go_on_while_columns_are_built(db):
    db.add_nodes([("P", '{"x": %d}' % i) for i in range(2000)])
    errors = []

    def write():
        try:
            for i in range(200):
                n = db.add_node("P", '{"x": %d}' % i)
                if i % 50 == 0:
                    db.delete_node(n)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def materialize():
        try:
            for _ in range(20):
                db.materialize_property_columns()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=write)]
    threads += [threading.Thread(target=materialize) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert db.materialize_property_columns() is None
