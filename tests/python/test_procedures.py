"""CALL and the built-in procedures through `query`: resolution of YIELD,
every CALL error text, and the component and degree procedures against
networkx and brute force on random multigraphs (self-loops, parallel
relationships, deleted nodes leaving gaps in the ids)."""
import os
import random
import re
import threading

import networkx as nx
import pytest

import quilfen
from graph_oracle import error_of, random_multigraph, rows


# ---------------------------------------------------------------- resolution

@pytest.fixture
def small(db):
    n = db.add_nodes([("P", '{"name": "a"}'), ("P", '{"name": "b"}'),
                      ("P", '{"name": "c"}'), ("P", '{"name": "d"}')])
    db.add_edges([(n[0], n[1], "T", "{}"), (n[2], n[1], "T", "{}")])
    return n


def test_wcc_example_and_alias(db, small):
    for name in ("quilfen.wcc", "quilfen.connectedComponents"):
        cols, rs = rows(db, f"CALL {name}()")
        assert cols == ["nodeId", "componentId"]
        assert rs == [[small[0], 0], [small[1], 0], [small[2], 0], [small[3], 3]]


def test_standalone_columns_follow_yield(db, small):
    cols, rs = rows(db, "CALL quilfen.degree() YIELD score AS s")
    assert cols == ["s"]
    assert rs == [[1], [2], [1], [0]]
    cols, _ = rows(db, "CALL quilfen.wcc() YIELD *")
    assert cols == ["nodeId", "componentId"]
    cols, rs = rows(db, "CALL quilfen.wcc YIELD componentId RETURN count(*) AS c")
    assert (cols, rs) == (["c"], [[4]])


def test_call_after_match_joins_every_row(db, small):
    _, rs = rows(db, "MATCH (p:P) CALL quilfen.wcc() YIELD nodeId, componentId "
                     "RETURN p.name AS name, nodeId ORDER BY name, nodeId")
    assert len(rs) == 16
    assert rs[:4] == [["a", i] for i in small]
    # Without YIELD every output is bound.
    _, rs = rows(db, "MATCH (p:P {name: 'a'}) CALL quilfen.wcc() RETURN nodeId, componentId")
    assert sorted(rs) == sorted([[small[0], 0], [small[1], 0], [small[2], 0], [small[3], 3]])
    # The same output twice under two aliases.
    _, rs = rows(db, "CALL quilfen.degree() YIELD nodeId AS n, nodeId AS m RETURN n, m")
    assert all(a == b for a, b in rs)
    # Arguments come from parameters.
    _, rs = rows(db, "CALL quilfen.degree($c) YIELD score RETURN sum(score) AS s",
                 {"c": {"direction": "out"}})
    assert rs == [[2]]


def test_empty_database(db):
    assert rows(db, "CALL quilfen.wcc()") == (["nodeId", "componentId"], [])
    assert rows(db, "CALL quilfen.wcc() YIELD nodeId RETURN nodeId") == (["nodeId"], [])


# Every procedure, with the answer it gives on a graph without nodes: no
# rows, but the one count of triangleCount; the retrieval procedures report
# that no embedding is stored, as a vector search does.
EMPTY_GRAPH_CALLS = [
    ("CALL quilfen.pageRank()", []),
    ("CALL quilfen.pageRank({iterations: 3, damping: 0.5})", []),
    ("CALL quilfen.harmonic()", []),
    ("CALL quilfen.betweenness()", []),
    ("CALL quilfen.degree()", []),
    ("CALL quilfen.degree({direction: 'out'})", []),
    ("CALL quilfen.degree({direction: 'in'})", []),
    ("CALL quilfen.wcc()", []),
    ("CALL quilfen.connectedComponents()", []),
    ("CALL quilfen.scc()", []),
    ("CALL quilfen.stronglyConnectedComponents()", []),
    ("CALL quilfen.labelPropagation()", []),
    ("CALL quilfen.communities()", []),
    ("CALL quilfen.shortestPath(1, 2)", []),
    ("CALL quilfen.dijkstra(1, 2)", []),
    ("CALL quilfen.triangleCount()", [[0]]),
    ("CALL quilfen.retrieve.vector([1.0, 0.0])", "vector index is empty"),
    ("CALL quilfen.retrieve.hybrid([1.0, 0.0], 'word')", "vector index is empty"),
]


def test_every_procedure_on_an_empty_graph(db):
    def answer(q, want):
        return error_of(db, q) if isinstance(want, str) else rows(db, q)[1]

    def answers():
        return {q: answer(q, want) for q, want in EMPTY_GRAPH_CALLS}

    expected = {q: f"execution error: ProcedureCallFailed: vector index error: {want}: this "
                "graph has no stored embeddings, upsert vectors before searching"
                if isinstance(want, str) else want for q, want in EMPTY_GRAPH_CALLS}
    assert answers() == expected  # never written
    # Nodes and relationships written and deleted again: the analytics
    # snapshot and matrices exist but hold no node.
    db.query("CREATE (a:P)-[:T]->(b:P)-[:T]->(a), (b)-[:T]->(:P)")
    answers()
    db.query("MATCH (n) DETACH DELETE n")
    assert answers() == expected


CALL_ERRORS = [
    ("CALL nosuch.proc()", "SyntaxError(ProcedureNotFound): procedure `nosuch.proc` not found"),
    ("CALL quilfen.Wcc()", "SyntaxError(ProcedureNotFound): procedure `quilfen.Wcc` not found"),
    # Arguments are evaluated, without the row's bindings, before the name
    # is looked up.
    ("CALL nosuch.proc(x)", "variable 'x' is not in scope"),
    ("MATCH (n) CALL nosuch.proc(n) YIELD score RETURN score", "unbound variable: n"),
    ("MATCH (n) CALL quilfen.degree(n) YIELD score RETURN score", "unbound variable: n"),
    ("CALL quilfen.wcc({})",
     "SyntaxError(InvalidNumberOfArguments): procedure `quilfen.wcc` takes 0 argument(s) "
     "but 1 given"),
    ("CALL quilfen.degree({}, {})",
     "SyntaxError(InvalidNumberOfArguments): procedure `quilfen.degree` takes 0 or 1 "
     "argument(s) but 2 given"),
    ("CALL quilfen.wcc() YIELD score",
     "SyntaxError(ProcedureOutputNotFound): procedure `quilfen.wcc` has no output field `score`"),
    ("CALL quilfen.connectedComponents() YIELD x",
     "SyntaxError(ProcedureOutputNotFound): procedure `quilfen.connectedComponents` has no "
     "output field `x`"),
    ("MATCH (nodeId) CALL quilfen.degree() YIELD nodeId RETURN nodeId",
     "SyntaxError(VariableAlreadyBound): variable `nodeId` already bound"),
    ("CALL quilfen.degree() YIELD nodeId, nodeId",
     "SyntaxError(VariableAlreadyBound): variable `nodeId` already bound"),
    ("MATCH (a) WITH a.name AS x CALL quilfen.degree() YIELD nodeId AS x RETURN x",
     "SyntaxError(VariableAlreadyBound): variable `x` already bound"),
    ("MATCH (n) CALL quilfen.wcc() YIELD * RETURN n",
     "SyntaxError(UnexpectedSyntax): YIELD * is not allowed in an in-query call"),
    ("CALL quilfen.degree(5)",
     "ProcedureCallFailed: procedure `quilfen.degree` configuration argument must be a map"),
    ("CALL quilfen.degree({direction: 3})",
     "ProcedureCallFailed: procedure `quilfen.degree` configuration field `direction` must be "
     "a string"),
    ("CALL quilfen.degree({direction: 'INCOMING'})",
     "ProcedureCallFailed: procedure `quilfen.degree` direction must be `IN`, `OUT`, or `BOTH`"),
]


@pytest.mark.parametrize("cypher,message", CALL_ERRORS)
def test_call_error_texts(db, small, cypher, message):
    assert message in error_of(db, cypher)


# What a procedure yields is a value, a node id no node: in a node position
# it fails as any value does, before anything is written; with or without
# YIELD, renamed or passed on by WITH.
YIELDED_AS_NODE = [
    ("CALL quilfen.wcc() YIELD nodeId CREATE (nodeId)-[:R]->(:M)", "nodeId"),
    ("CALL quilfen.wcc() YIELD nodeId AS n MERGE (n)-[:R]->(:M)", "n"),
    ("CALL quilfen.wcc() YIELD nodeId WITH nodeId AS x CREATE (x)-[:R]->(:M)", "x"),
    ("MATCH (p:P {name: 'a'}) CALL quilfen.wcc() CREATE (nodeId)-[:R]->(:M)", "nodeId"),
    ("MATCH (p:P {name: 'a'}) CALL quilfen.wcc() MERGE (p)-[:R]->(nodeId)", "nodeId"),
    ("CALL quilfen.wcc() YIELD nodeId MATCH (nodeId)-->() RETURN nodeId", "nodeId"),
]


@pytest.mark.parametrize("cypher,name", YIELDED_AS_NODE)
def test_yielded_value_in_a_node_position_fails(db, small, cypher, name):
    assert error_of(db, cypher).endswith(
        f"SyntaxError(VariableTypeConflict): variable '{name}' is bound to a value and cannot "
        "be used as a graph element")
    assert rows(db, "MATCH (n) RETURN count(n) AS n")[1] == [[4]]


def test_yielded_id_finds_its_node(db, small):
    _, rs = rows(db, "CALL quilfen.wcc() YIELD nodeId MATCH (n) WHERE id(n) = nodeId "
                     "CREATE (n)-[:R]->(:M) RETURN count(*) AS c")
    assert rs == [[4]]
    assert rows(db, "MATCH (:P)-[:R]->(m:M) RETURN count(m) AS n")[1] == [[4]]


def readme_configuration_keys():
    """The README's table of each procedure's configuration keys."""
    path = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return {m.group(1): re.findall(r"`(\w+)`", m.group(2))
            for m in re.finditer(r"^\| `(quilfen\.[\w.]+)` \| (.*) \|$", text, re.M)}


# The positional arguments before the configuration map, and a key the
# procedure does not know (the ones a user tried).
UNKNOWN_KEYS = {
    "quilfen.pageRank": ("", "dampingFactor"),
    "quilfen.degree": ("", "dir"),
    "quilfen.labelPropagation": ("", "iterations"),
    "quilfen.communities": ("", "top"),
    "quilfen.triangleCount": ("", "types"),
    "quilfen.retrieve.vector": ("[1.0, 0.0], ", "label"),
    "quilfen.retrieve.hybrid": ("[1.0, 0.0], 'a', ", "vectorLabels"),
}


def test_every_configuration_map_refuses_unknown_keys(db, small):
    table = readme_configuration_keys()
    assert sorted(table) == sorted(UNKNOWN_KEYS)
    db.upsert_vector(small[0], [1.0, 0.0])
    db.create_text_index("P", "name")
    for name, (before, key) in UNKNOWN_KEYS.items():
        err = error_of(db, f"CALL {name}({before}{{{key}: 1}})")
        assert err == (f"execution error: ProcedureCallFailed: procedure `{name}` has no "
                       f"configuration key `{key}`; accepted: {', '.join(table[name])}"), err
        # Every key the README lists is accepted (a null value is no key).
        nulls = ", ".join(f"{k}: null" for k in table[name])
        db.query(f"CALL {name}({before}{{{nulls}}})")


@pytest.mark.parametrize("cypher,message", [
    ("CALL quilfen.degree({direction: 'IN', dir: 'IN'})", "has no configuration key `dir`"),
    ("CALL quilfen.pageRank({damping: '0.5'})", "configuration field `damping` must be a number"),
    ("CALL quilfen.communities({topPerCommunity: 1.0})",
     "configuration field `topPerCommunity` must be a non-negative integer"),
    ("CALL quilfen.retrieve.hybrid(null, 'a', {fusion: {rrfk: 10}})",
     "has no fusion key `rrfk`; accepted: rrfK, vectorWeight, textWeight"),
])
def test_configuration_values_of_the_wrong_name_or_kind(db, small, cypher, message):
    assert message in error_of(db, cypher)


def test_rebinding_after_with(db, small):
    # The old name is out of scope after WITH a AS b.
    _, rs = rows(db, "MATCH (a:P {name: 'a'}) WITH a AS b "
                     "CALL quilfen.wcc() YIELD nodeId AS a RETURN count(a) AS c")
    assert rs == [[4]]


# ------------------------------------------------------------ the algorithms

@pytest.mark.parametrize("seed", [1, 2, 3])
def test_wcc_matches_networkx(db, seed):
    ids, pairs = random_multigraph(db, seed)
    g = nx.MultiDiGraph()
    g.add_nodes_from(ids)
    g.add_edges_from((s, t) for s, t, _ in pairs)
    _, rs = rows(db, "CALL quilfen.wcc()")
    assert [r[0] for r in rs] == ids
    ours = {}
    for node, comp in rs:
        ours.setdefault(comp, set()).add(node)
    assert sorted(map(sorted, ours.values())) == \
        sorted(map(sorted, nx.weakly_connected_components(g)))
    # A component is named by the position of its smallest node id.
    for comp, members in ours.items():
        assert ids.index(min(members)) == comp


def test_wcc_follows_writes_between_calls(db):
    a, b, c = db.add_nodes([("N", "{}")] * 3)
    rows(db, "CALL quilfen.wcc()")  # matrices exist from here on
    e = db.add_edge(b, c, "T", "{}")
    d = db.add_node("N", "{}")
    db.add_edge(d, a, "T", "{}")
    assert rows(db, "CALL quilfen.wcc()")[1] == [[a, 0], [b, 1], [c, 1], [d, 0]]
    db.delete_edge(e)
    assert rows(db, "CALL quilfen.wcc()")[1] == [[a, 0], [b, 1], [c, 2], [d, 0]]


@pytest.mark.parametrize("seed", [4, 5])
def test_degree_matches_brute_force(db, seed):
    ids, pairs = random_multigraph(db, seed)
    out_n = {i: set() for i in ids}
    in_n = {i: set() for i in ids}
    for s, t, _ in pairs:
        out_n[s].add(t)
        in_n[t].add(s)
    expected = {
        "IN": [[i, len(in_n[i])] for i in ids],
        "OUT": [[i, len(out_n[i])] for i in ids],
        "BOTH": [[i, len(in_n[i]) + len(out_n[i])] for i in ids],
    }
    for direction, spelled in (("IN", "in"), ("OUT", "Out"), ("BOTH", "BOTH")):
        assert rows(db, f"CALL quilfen.degree({{direction: '{spelled}'}})")[1] == \
            expected[direction]
    assert rows(db, "CALL quilfen.degree()")[1] == expected["BOTH"]
    assert rows(db, "CALL quilfen.degree(null)")[1] == expected["BOTH"]


def test_set_thread_count(db, small):
    with pytest.raises(OverflowError):
        db.set_thread_count(2 ** 31)
    with pytest.raises(TypeError):
        db.set_thread_count("2")
    db.set_thread_count(-1)
    db.set_thread_count(1000)
    assert rows(db, "CALL quilfen.wcc()")[1][3] == [small[3], 3]
    db.set_thread_count(2)
    assert rows(db, "CALL quilfen.degree()")[1][1] == [small[1], 2]
    db.set_thread_count(0)


def test_writers_rebuilds_and_analytics_at_once(db):
    """Writers, the background rebuild they start and analytics calls from
    several threads at once; every answer describes one consistent graph
    (each node appears once, components name a member's position)."""
    db.add_nodes([("N", "{}")] * 200)
    stop = threading.Event()
    failures = []

    def writer(seed):
        rng = random.Random(seed)
        try:
            while not stop.is_set():
                ids = db.add_nodes([("N", "{}")] * 50)
                db.add_edges([(rng.choice(ids), rng.choice(ids), "T", "{}") for _ in range(60)])
        except Exception as e:  # pragma: no cover - reported below
            failures.append(e)

    def reader():
        try:
            for _ in range(15):
                _, rs = rows(db, "CALL quilfen.wcc()")
                node_ids = [r[0] for r in rs]
                assert node_ids == sorted(set(node_ids))
                assert all(0 <= r[1] < len(rs) for r in rs)
                _, ds = rows(db, "CALL quilfen.degree()")
                assert [r[0] for r in ds] == sorted(set(r[0] for r in ds))
        except Exception as e:  # pragma: no cover - reported below
            failures.append(e)

    writers = [threading.Thread(target=writer, args=(s,)) for s in range(2)]
    readers = [threading.Thread(target=reader) for _ in range(3)]
    for t in writers + readers:
        t.start()
    for t in readers:
        t.join()
    stop.set()
    for t in writers:
        t.join()
    assert not failures, failures


def test_reopen_after_background_rebuild(db_path):
    db = quilfen.Quilfen(db_path)
    db.add_nodes([("N", "{}")] * 1500)  # starts the background rebuild
    del db
    again = quilfen.Quilfen(db_path)
    assert len(rows(again, "CALL quilfen.wcc()")[1]) == 1500


# ------------------------------------------------- arguments in the statement

SHORTEST_FROM_0 = "CALL quilfen.shortestPath(0, {}) YIELD nodeId RETURN nodeId"


def test_call_arguments_evaluate_like_the_same_expression_in_return(db, small):
    # An argument is an expression of the statement like any other: a
    # pattern comprehension in it gives what it gives in RETURN, in a reading
    # statement and in one that writes.
    assert rows(db, "RETURN size([()-->(x) | x]) AS v")[1] == [[0]]
    expected = rows(db, SHORTEST_FROM_0.format("0"))
    assert expected[1] == [[0]]
    assert rows(db, SHORTEST_FROM_0.format("size([()-->(x) | x])")) == expected
    assert rows(db, "CALL quilfen.shortestPath(0, size([()-->(x) | x])) YIELD nodeId "
                    "CREATE (h:Hit {at: nodeId}) RETURN h.at") == (["h.at"], [[0]])


def test_deep_statements_run_with_their_own_context(db, small):
    # A text nested deeply enough runs on the deep-stack thread; it sees the
    # same statement clock, CALL arguments and entity cache as a shallow one.
    deep = " + ".join(["1"] * 1500)
    assert rows(db, f"RETURN datetime() = datetime.statement() AND {deep} = 1500 AS same")[1] \
        == [[True]]
    assert rows(db, SHORTEST_FROM_0.format(f"size([()-->(x) | x]) + {deep} - 1500")) \
        == rows(db, SHORTEST_FROM_0.format("0"))
    assert rows(db, f"CREATE (n:D {{x: {deep}}}) SET n.y = n.x + 1 RETURN n.x, n.y, labels(n)")[1] \
        == [[1500, 1501, ["D"]]]
