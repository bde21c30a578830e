import inspect

import pytest

import quilfen
from quilfen import Quilfen


def test_module_names():
    assert quilfen.__version__ == "0.1.0-alpha.19"
    assert quilfen.__all__ == ["__version__", "Quilfen"]
    own = {n for n in vars(quilfen) if not n.startswith("__") or n in ("__all__", "__version__")}
    assert own == {"__all__", "__version__", "Quilfen"}
    assert quilfen.__doc__ == ""


def test_class_facts():
    assert Quilfen.__module__ == "builtins"
    assert Quilfen.__qualname__ == "Quilfen"
    assert Quilfen.__text_signature__ == "(path, map_size_gb=None)"
    assert Quilfen.__doc__ == "Python-facing handle for an Quilfen graph database."
    assert Quilfen.__bases__ == (object,)
    assert not hasattr(Quilfen, "__dict__") or "__dict__" not in Quilfen.__dict__
    assert "__weakref__" not in dir(Quilfen)


def test_no_subclassing():
    with pytest.raises(TypeError):
        class Sub(Quilfen):  # noqa: F841
            pass


@pytest.mark.parametrize(
    "name, signature",
    [
        ("add_node", "($self, labels, props)"),
        ("add_nodes", "($self, items)"),
        ("get_node", "($self, id)"),
        ("add_edge", "($self, src, dst, etype, props)"),
        ("backup", "($self, path)"),
        ("restore", "(snapshot_path, destination_path)"),
    ],
)
def test_text_signatures(name, signature):
    method = getattr(Quilfen, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ and not method.__doc__.startswith(name)


def test_signature_is_introspectable():
    params = list(inspect.signature(Quilfen.add_edge).parameters)
    assert params == ["self", "src", "dst", "etype", "props"]
    assert list(inspect.signature(Quilfen.restore).parameters) == [
        "snapshot_path",
        "destination_path",
    ]


def test_docstring_bodies():
    assert Quilfen.delete_edge.__doc__ == "Delete edge `id`."
    assert Quilfen.get_edge.__doc__ == (
        'Return edge `id` as a JSON string `{"src", "dst", "type", "props"}`, or\n'
        "`None` if the edge does not exist."
    )


def test_receiver_must_be_quilfen():
    with pytest.raises(TypeError):
        Quilfen.get_node(object(), 1)
