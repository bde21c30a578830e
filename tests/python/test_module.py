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


METHODS = [
    ("add_node", "($self, labels, props)"),
    ("add_nodes", "($self, items)"),
    ("get_node", "($self, id)"),
    ("update_node", "($self, id, props)"),
    ("delete_node", "($self, id)"),
    ("node_labels", "($self, id)"),
    ("add_label", "($self, id, label)"),
    ("remove_label", "($self, id, label)"),
    ("add_edge", "($self, src, dst, etype, props)"),
    ("add_edges", "($self, items)"),
    ("get_edge", "($self, id)"),
    ("update_edge", "($self, id, props)"),
    ("delete_edge", "($self, id)"),
    ("query", "($self, cypher, params=None)"),
    ("explain", "($self, cypher)"),
    ("upsert_vector", "($self, id, vector)"),
    ("vector_search", "($self, vector, k, label=None, properties=None, rescore_factor=None)"),
    ("configure_vector_index", '($self, metric, quantization="float32", reindex=False)'),
    ("text_search", "($self, query, label=None, property=None, limit=10)"),
    ("create_text_index", "($self, label, property, language=None)"),
    ("drop_text_index", "($self, label, property)"),
    ("list_text_indexes", "($self)"),
    ("set_thread_count", "($self, n)"),
    ("materialize_edge_statistics", "($self)"),
    ("materialize_property_columns", "($self)"),
    ("retrieve_hybrid",
     "($self, vector=None, text_query=None, vector_k=10, text_k=10, text_label=None, "
     "text_property=None, vector_label=None, hops=2, max_distance=None, max_nodes=None, "
     'fusion_strategy="rrf", rrf_k=60, vector_weight=0.5, text_weight=0.5)'),
    ("backup", "($self, path)"),
    ("backup_compact", "($self, path)"),
    ("remove_vector", "($self, id)"),
    ("has_text_index", "($self, label, property)"),
    ("restore", "(snapshot_path, destination_path)"),
]


def test_the_class_publishes_all_31_methods():
    public = [n for n in dir(Quilfen) if not n.startswith("_")]
    assert sorted(public) == sorted(n for n, _ in METHODS) and len(public) == 31
    # The method table's order is the order of the class dictionary.
    assert [n for n in vars(Quilfen) if not n.startswith("_")] == [n for n, _ in METHODS]


@pytest.mark.parametrize("name, signature", METHODS)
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
    assert Quilfen.retrieve_hybrid.__doc__ == (
        "Execute a hybrid retrieval (GraphRAG) query combining vector search, text\n"
        "search, and relationship expansion. Returns a JSON object\n"
        '`{"nodes", "edges", "scores", "truncated"}`, where `truncated` is true when\n'
        "the `max_nodes` cap cut off seeds or expansion, so a capped result is\n"
        "distinguishable from a complete one.\n"
        "\n"
        "`fusion_strategy` is 'rrf' (default) or 'weighted_sum' (alias 'weighted')."
    )
    params = inspect.signature(Quilfen.retrieve_hybrid).parameters
    assert [p.default for p in list(params.values())[1:]] == [
        None, None, 10, 10, None, None, None, 2, None, None, "rrf", 60, 0.5, 0.5]
    assert Quilfen.get_edge.__doc__ == (
        'Return edge `id` as a JSON string `{"src", "dst", "type", "props"}`, or\n'
        "`None` if the edge does not exist."
    )


def test_receiver_must_be_quilfen():
    with pytest.raises(TypeError):
        Quilfen.get_node(object(), 1)
