// Graph accessors, paths, vector distances and set similarity over a small
// fake graph.
#include "functions/functions_test_util.h"

namespace quilfen::expr::testing {
namespace {

// Dereferences the parse result without testing it, so each text passed in must be well-formed
// JSON.
Value J2V(const char* text) { return *json::parse(text); }

// Node 1 (:Person:Admin {name, age}), node 2 () {}, relationship 10
// (1)-[:KNOWS {since: 2020}]->(2), relationship 11 whose type id has no name.
FakeGraph Fixture() {
  // Ids missing from this graph matter as much as those present: the tables use node 99, node 77
  // and relationship 12 to reach the "not found" errors, so adding records under those ids would
  // break these rows.
  FakeGraph g;
  // The label order is significant: labels() is expected to return Person before Admin, as stored
  // and not sorted.
  g.nodes[1] = {{"Person", "Admin"}, J2V(R"({"age":30,"name":"Ann"})")};
  // A node with no labels yields [] from labels(), not null.
  g.nodes[2] = {{}, J2V("{}")};
  g.rels[10] = {Value::string("KNOWS"), J2V(R"({"since":2020})")};
  // A relationship that exists but has a null type name makes type() return null, whereas an id
  // with no record, such as 12, is an error.
  g.rels[11] = {Value::null(), J2V("{}")};
  // The two embeddings are orthogonal, so the cosine distance between nodes 1 and 2 is 1 - 0 =
  // 1.0. Node 3 has none, which the distance functions answer with null.
  g.embeddings[1] = {1.0f, 0.0f};
  g.embeddings[2] = {0.0f, 1.0f};
  // Reading the properties of id 7 fails with "depth limit exceeded", which lets a test tell a
  // decoding failure from a missing record.
  g.undecodable = "7";
  return g;
}

// Serves both as an argument and as expected output. Results are compared as text, so the keys
// stay in sorted order, and the properties must match those stored for node 1, because startNode()
// rebuilds the node from the graph.
const std::string kNode1 = R"({"__type__":"__Node__","id":1,"properties":{"age":30,"name":"Ann"}})";
const std::string kNode2 = R"({"__type__":"__Node__","id":2,"properties":{}})";
// Carries its endpoints only as ids; startNode() and endNode() look them up in the graph to return
// full nodes.
const std::string kRel10 =
    R"({"__type__":"__Edge__","endNode":2,"id":10,"properties":{"since":2020},"startNode":1})";
// Built from the three constants above, so it must stay below them: namespace-scope objects in one
// source file are initialized in order of definition.
const std::string kPath = R"({"__type__":"__Path__","nodes":[)" + kNode1 + "," + kNode2 +
                          R"(],"relationships":[)" + kRel10 + "]}";

// Each row gives a function, its argument texts and the expected result, where a leading "!" marks
// an error message and <boom> an argument whose evaluation fails. labels() and type() look the id
// up in the graph, so an unknown id is an error. properties() and keys() read the entity map
// itself, so node 3 gives {} although the graph lacks it. Errors use the lower-case function name
// even when the call is spelled STARTNODE.
TEST(GraphFunctions, Table) {
  FakeGraph g = Fixture();
  // Path rows: length() counts relationships, so two nodes joined by one give 1. __path__ takes
  // nodes and relationships alternately; with node 1 followed by two nulls, the nulls are kept,
  // one in each list, while no arguments or only nulls give null.
  RunCases(
      {
          {"id", {kNode1}, "1"},
          {"id", {kRel10}, "10"},
          {"id", {"5"}, "null"},
          {"id", {"\"a\""}, "null"},
          {"id", {"null"}, "null"},
          {"id", {R"({"__type__":"__Node__","id":1.5})"}, "null"},
          {"labels", {kNode1}, R"(["Person","Admin"])"},
          {"labels", {kNode2}, "[]"},
          {"labels", {"null"}, "null"},
          {"labels", {kRel10}, "!TypeError: labels() requires a node argument"},
          {"labels", {"5"}, "!TypeError: labels() requires a node argument"},
          {"labels", {R"({"__type__":"__Node__","id":1.5})"}, "!labels(): malformed node value"},
          {"labels", {R"({"__type__":"__Node__","id":"1"})"}, "!labels(): malformed node value"},
          {"labels", {R"({"__type__":"__Node__","id":99})"}, "!node not found: 99"},
          {"type", {kRel10}, "\"KNOWS\""},
          {"type", {R"({"__type__":"__Edge__","id":11})"}, "null"},
          {"type", {"null"}, "null"},
          {"type", {kNode1}, "!TypeError: type() requires a relationship argument"},
          {"type", {R"({"__type__":"__Edge__"})"}, "!type(): malformed relationship value"},
          {"type", {R"({"__type__":"__Edge__","id":12})"}, "!edge not found: 12"},
          {"properties", {R"({"a":1})"}, R"({"a":1})"},
          {"properties", {kNode1}, R"({"age":30,"name":"Ann"})"},
          {"properties", {R"({"__type__":"__Node__","id":3})"}, "{}"},
          {"properties",
           {R"({"__type__":"Date","__str__":"2020-01-01"})"},
           R"({"__str__":"2020-01-01","__type__":"Date"})"},
          {"properties", {kPath}, "!TypeError: properties() requires a node, relationship, or map"},
          {"properties", {"5"}, "!TypeError: properties() requires a node, relationship, or map"},
          {"properties", {"null"}, "null"},
          {"keys", {R"({"b":1,"a":2})"}, R"(["a","b"])"},
          {"keys", {kNode1}, R"(["age","name"])"},
          {"keys", {R"({"__type__":"__Node__","id":3,"properties":5})"}, "[]"},
          {"keys", {R"({"__type__":"__NaN__"})"}, R"(["__type__"])"},
          {"keys", {"5"}, "[]"},
          {"keys", {"[1]"}, "[]"},
          {"keys", {"null"}, "null"},
          {"startNode", {kRel10}, kNode1},
          {"endNode", {kRel10}, kNode2},
          {"endNode", {"null"}, "null"},
          {"startNode", {kNode1}, "!TypeError: startnode() requires a relationship argument"},
          {"STARTNODE", {"5"}, "!TypeError: startnode() requires a relationship argument"},
          {"endNode",
           {R"({"__type__":"__Edge__","id":13,"startNode":1,"endNode":77})"},
           "!node not found: 77"},
          {"nodes", {kPath}, "[" + kNode1 + "," + kNode2 + "]"},
          {"relationships", {kPath}, "[" + kRel10 + "]"},
          {"rels", {kPath}, "[" + kRel10 + "]"},
          {"nodes", {"null"}, "null"},
          {"nodes", {"[1]"}, "!TypeError: nodes() requires a path argument"},
          {"RELS", {"5"}, "!TypeError: rels() requires a path argument"},
          {"relationships", {kNode1}, "!TypeError: relationships() requires a path argument"},
          {"length", {kPath}, "1"},
          {"length", {"\"abc\""}, "!TypeError: length() requires a path argument"},
          {"length",
           {R"({"__type__":"__Path__","relationships":5})"},
           "!TypeError: length() requires a path argument"},
          {"__path__", {}, "null"},
          {"__path__", {"null", "null", "null"}, "null"},
          {"__path__",
           {kNode1},
           R"({"__type__":"__Path__","nodes":[)" + kNode1 + R"(],"relationships":[]})"},
          {"__path__", {kNode1, kRel10, kNode2}, kPath},
          {"__path__",
           {kNode1, "null", "null"},
           R"({"__type__":"__Path__","nodes":[)" + kNode1 + R"(,null],"relationships":[null]})"},
          {"__path__", {kNode1, "<boom>"}, "!boom"},
      },
      &g);
}

// When the argument is a variable bound to an entity id, the functions can answer from the id and
// the graph without building the entity map. The test proves this by checking which arguments were
// evaluated.
TEST(GraphFunctions, IdBoundVariablesSkipTheEntityMap) {
  FakeGraph g = Fixture();
  auto run = [&](const char* name, auto bind) {
    // A fresh call for each run keeps the evaluation record from carrying over between checks.
    FakeCall call({"$n"}, &g);
    bind(call);
    // The function has to run before the check below, since the record is empty until then anyway.
    std::string out = Outcome(eval_function(name, call));
    // The shortcut reads the binding and never evaluates the argument.
    EXPECT_TRUE(call.evaluated().empty()) << name << " -> " << out;
    return out;
  };
  auto node1 = [](FakeCall& c) { c.bind_node("n", 1); };
  auto rel10 = [](FakeCall& c) { c.bind_rel("n", 10); };
  EXPECT_EQ(run("id", node1), "1");
  EXPECT_EQ(run("id", rel10), "10");
  // id() needs no record: 404 is not in the graph, yet the bound id comes back.
  EXPECT_EQ(run("id", [](FakeCall& c) { c.bind_node("n", 404); }), "404");
  EXPECT_EQ(run("properties", node1), R"({"age":30,"name":"Ann"})");
  EXPECT_EQ(run("keys", rel10), R"(["since"])");
  // Properties that do not decode: the decoder's error, for keys() too.
  EXPECT_EQ(run("properties", [](FakeCall& c) { c.bind_node("n", 7); }), "!depth limit exceeded");
  EXPECT_EQ(run("keys", [](FakeCall& c) { c.bind_node("n", 7); }), "!depth limit exceeded");

  // A record that is gone falls back to evaluating the variable.
  FakeCall gone({"$n"}, &g);
  // Set up without run(), which insists that nothing was evaluated; here evaluation is the
  // expected outcome.
  gone.bind_node("n", 404);
  EXPECT_EQ(Outcome(eval_function("keys", gone)), "[]");
  // Exactly one evaluation, of argument 0, so the fallback must not evaluate the variable twice.
  EXPECT_EQ(gone.evaluated(), (std::vector<size_t>{0}));
  // A variable holding a value is evaluated as usual.
  FakeCall plain({"$m"}, &g);
  plain.bind_value("m", J2V(R"({"z":1})"));
  EXPECT_EQ(Outcome(eval_function("keys", plain)), R"(["z"])");
}

// Components are narrowed to float: 0.1 comes back as 0.10000000149011612, and 1e300 does not fit,
// giving null. The two quilfen.distance functions answer mismatched lengths with null, while
// vector_dist reports an error. A null first argument does not hide a bad second one, but a bad
// first argument is reported ahead of a failing second.
TEST(VectorFunctions, Table) {
  FakeGraph g = Fixture();
  const std::string kNoEmbedding = R"({"__type__":"__Node__","id":3})";
  // Similarity rows compare lists as sets. Jaccard of [1,2,2] and [2,3] shares one of three
  // distinct elements, 1/3; overlap of [1,2] and [2,3,4] divides one shared element by the smaller
  // size, 1/2. Equality is structural: 1 and 1.0 differ, while nulls match each other.
  RunCases(
      {
          {"quilfen.distance.cosine", {"[1,0]", "[0,1]"}, "1.0"},
          {"quilfen.distance.cosine", {"[1,0]", "[2,0]"}, "0.0"},
          {"quilfen.distance.cosine", {"[0,0]", "[1,1]"}, "null"},
          {"quilfen.distance.cosine", {"[1]", "[1,2]"}, "null"},
          {"quilfen.distance.cosine", {"[]", "[]"}, "null"},
          {"quilfen.distance.cosine", {kNode1, kNode2}, "1.0"},
          {"quilfen.distance.cosine",
           {"[1,\"a\"]", "[1,2]"},
           "!vector_dist() vector must hold numbers: component 1 is not a number"},
          {"quilfen.distance.cosine",
           {R"([{"__type__":"__NaN__"}])", "[1]"},
           "!vector_dist() vector must hold numbers: component 0 is not a number"},
          {"quilfen.distance.cosine", {"[1e300]", "[1e300]"}, "null"},
          {"quilfen.distance.euclidean", {"[0,0]", "[3,4]"}, "5.0"},
          {"quilfen.distance.euclidean", {"[]", "[]"}, "-0.0"},
          {"quilfen.distance.euclidean", {"[1]", "[1,2]"}, "null"},
          {"quilfen.distance.euclidean", {"[0.1]", "[0]"}, "0.10000000149011612"},
          {"quilfen.distance.euclidean", {kNoEmbedding, "[1]"}, "null"},
          {"vector_dist",
           {"\"abc\"", "[1]"},
           "!vector_dist() argument must be a node or a numeric vector"},
          {"vector_dist",
           {kRel10, "[1]"},
           "!vector_dist() argument must be a node or a numeric vector"},
          {"vector_dist", {R"({"__type__":"__Node__"})", "[1]"}, "!vector_dist() node has no id"},
          {"vector_dist",
           {R"({"__type__":"__Node__","id":-1})", "[1]"},
           "!vector_dist() node has no id"},
          {"vector_dist", {"null", "[1]"}, "null"},
          {"vector_dist",
           {"null", "\"abc\""},
           "!vector_dist() argument must be a node or a numeric vector"},
          {"vector_dist",
           {"\"abc\"", "<boom>"},
           "!vector_dist() argument must be a node or a numeric vector"},
          {"vector_dist", {kNoEmbedding, "[1]"}, "null"},
          {"vector_dist",
           {"[1,2]", "[1,2,3]"},
           "!vector index: dimension mismatch: expected 2, got 3"},
          {"vector_dist", {kNode1, "[0,0]"}, "1.0"},
          {"quilfen.similarity.jaccard", {"[1,2,2]", "[2,3]"}, "0.3333333333333333"},
          {"quilfen.similarity.overlap", {"[1,2]", "[2,3,4]"}, "0.5"},
          {"quilfen.similarity.jaccard", {"[]", "[]"}, "0.0"},
          {"quilfen.similarity.overlap", {"[]", "[1]"}, "0.0"},
          {"quilfen.similarity.jaccard", {"[1]", "[1.0]"}, "0.0"},
          {"quilfen.similarity.jaccard", {"[null,[1]]", "[[1],null]"}, "1.0"},
          {"quilfen.similarity.jaccard", {"[1]", "5"}, "null"},
          {"quilfen.similarity.overlap", {"null", "[1]"}, "null"},
      },
      &g);
}

}  // namespace
}  // namespace quilfen::expr::testing
