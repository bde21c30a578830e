import sys

import pytest

from quilfen import Quilfen


def notes(exc_info):
    return getattr(exc_info.value, "__notes__", [])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda db: db.add_node("Person"),
         "Quilfen.add_node() missing 1 required positional argument: 'props'"),
        (lambda db: db.add_edge(),
         "Quilfen.add_edge() missing 4 required positional arguments: "
         "'src', 'dst', 'etype', and 'props'"),
        (lambda db: db.update_node(),
         "Quilfen.update_node() missing 2 required positional arguments: 'id' and 'props'"),
        (lambda db: db.get_node(1, 2),
         "Quilfen.get_node() takes 1 positional arguments but 2 were given"),
        (lambda db: db.add_node("A", "{}", 3, 4),
         "Quilfen.add_node() takes 2 positional arguments but 4 were given"),
        (lambda db: db.get_node(1, id=2),
         "Quilfen.get_node() got multiple values for argument 'id'"),
        (lambda db: db.get_node(ident=2),
         "Quilfen.get_node() got an unexpected keyword argument 'ident'"),
        (lambda db: Quilfen.restore("a"),
         "Quilfen.restore() missing 1 required positional argument: 'destination_path'"),
        (lambda db: Quilfen("a", 1, 2),
         "Quilfen.__new__() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda db: Quilfen(),
         "Quilfen.__new__() missing 1 required positional argument: 'path'"),
    ],
)
def test_call_shape_errors(db, call, message):
    with pytest.raises(TypeError) as e:
        call(db)
    assert str(e.value) == message


def test_keywords_accepted(db):
    nid = db.add_node(props='{"a": 1}', labels="L")
    assert db.get_node(id=nid) == '{"a":1}'


@pytest.mark.parametrize(
    "value, exc",
    [(-1, OverflowError), (2**64, OverflowError), ("1", TypeError), (1.5, TypeError),
     (None, TypeError)],
)
def test_u64_conversion(db, value, exc):
    with pytest.raises(exc) as e:
        db.get_node(value)
    if sys.version_info >= (3, 11):
        assert notes(e) == ["while processing 'id'"]


def test_u64_bounds_accepted(db):
    assert db.get_node(2**64 - 1) is None
    assert db.get_node(True) is None  # an int subclass with an index


def test_str_conversion_notes(db):
    with pytest.raises(TypeError) as e:
        db.add_edge(1, 2, b"T", "{}")
    assert notes(e) == ["while processing 'etype'"]
    with pytest.raises(TypeError) as e:
        db.add_node("L", b"{}")
    assert notes(e) == ["while processing 'props'"]


def test_list_text_indexes_takes_no_argument_when_present(db):
    # Methods of subsystems not in this build are absent from the class.
    method = getattr(db, "list_text_indexes", None)
    if method is not None:
        with pytest.raises(TypeError):
            method(1)
