// Graph values shared by the value tests' tables, named for the notation's
// $fixtures.
#pragma once

#include "korvel/query/value.h"
#include "query/eval/value_notation.h"

namespace korvel::testing {

// Only the first and last bytes are set to nonzero values, so node_id(1) prints as
// ab000000-0000-0000-0000-000000000001, the text the graph function tests expect.
inline NodeId node_id(uint8_t last) {
  NodeId id;
  id.bytes[0] = 0xab;
  id.bytes[15] = last;
  return id;
}

inline const Fixtures& graph_fixtures() {
  // Built once, on the first call; later calls return the same object, so references taken from it
  // stay valid between tests.
  static const Fixtures fixtures = [] {
    Fixtures f;
    RuntimeMap props;
    props.emplace("name", RuntimeValue("Ann"));
    props.emplace("age", RuntimeValue(30));
    NodeValue a{node_id(1), {"Admin", "Person"}, props};
    NodeValue b{node_id(2), {}, {}};
    RuntimeMap since;
    since.emplace("since", RuntimeValue(2020));
    RelValue knows{"KNOWS", node_id(1), node_id(2), since};
    RelValue likes{"LIKES", node_id(1), node_id(2), {}};
    f.emplace("a", a);
    // Same id and labels as a but no properties, so the two differ in content and not in identity.
    f.emplace("a_renamed", NodeValue{node_id(1), {"Admin", "Person"}, {}});
    f.emplace("b", b);
    f.emplace("knows", knows);
    f.emplace("knows_bare", RelValue{"KNOWS", node_id(1), node_id(2), {}});
    f.emplace("likes", likes);
    f.emplace("path", PathValue{{a, knows, b}});
    f.emplace("long_path", PathValue{{a, knows, b, likes, a}});
    f.emplace("single", PathValue{{b}});
    // The last two are irregular shapes: a path without items, and one that starts with a
    // relationship instead of a node.
    f.emplace("no_items", PathValue{});
    f.emplace("rel_first", PathValue{{knows, a}});
    return f;
  }();
  return fixtures;
}

}  // namespace korvel::testing
