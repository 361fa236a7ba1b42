// Updating clauses: CREATE and MERGE patterns as elements, SET and REMOVE
// items, DELETE targets and FOREACH bodies over an Argument. Labels or
// properties written on an already bound node in CREATE or MERGE are an
// error rather than a write that silently does not happen.
#include <gtest/gtest.h>

#include "query/plan/plan_text.h"

namespace korvel::plan {
namespace {

using testing::LowerCase;

// Each row pairs a query with the exact text expected from lowering it: either a plan tree or one
// error line. A tree puts the last clause on top and indents its input below it, so SET followed
// by REMOVE prints Remove above Set. Foreach prints two children, first its input and then its
// body. An error ends in a half-open byte range of the query: in `MATCH (n) SET m.x = 1` the text
// `m.x` starts at 14 and is three bytes long, hence [14..17). Editing a query therefore means
// recounting its offsets.
const LowerCase kWrites[] = {
    {"MATCH (a), (b) CREATE (a)-[:R]->(b)", R"P(
DiscardResult
  Create [(a)-[:R]->(b)]
    CrossProduct
      NodeScan a
      NodeScan b
)P"},
    {"CREATE (a:L)-[:R]->(a)", R"P(
DiscardResult
  Create [(a:L), (a)-[:R]->(a)]
    Empty
)P"},
    {"CREATE (:A)-[:R]->(:B)", R"P(
DiscardResult
  Create [(__anon0:A), (__anon1:B), (__anon0)-[:R]->(__anon1)]
    Empty
)P"},
    {"CREATE (:A), (:B)-[r:R {w: 1}]->(:C:D {k: 'v', k: 'w'})", R"P(
DiscardResult
  Create [(__anon0:A), (__anon1:B), (__anon2:C:D {k: 'v', k: 'w'}), (__anon1)-[r:R {w: 1}]->(__anon2)]
    Empty
)P"},
    {"MATCH (a) CREATE (a:Other {x: 1})",
     "InvalidPattern: VariableAlreadyBound: CREATE cannot add labels or properties to the already bound node `a`; use SET instead at [17..33)"},
    {"MATCH (a) CREATE (a {})-[:R]->(b:B)", R"P(
DiscardResult
  Create [(b:B), (a)-[:R]->(b)]
    NodeScan a
)P"},
    {"MATCH (a) MERGE (a:Other)",
     "InvalidPattern: VariableAlreadyBound: CREATE cannot add labels or properties to the already bound node `a`; use SET instead at [16..25)"},
    {"CREATE (a:L)<-[:R]-(b:M)", R"P(
DiscardResult
  Create [(a:L), (b:M), (a)<-[:R]-(b)]
    Empty
)P"},
    {"CREATE (n:L $props)", R"P(
DiscardResult
  Create [(n:L $props)]
    Empty
)P"},
    {"CREATE (a:L)-[:R $rp]->(b:M)", R"P(
DiscardResult
  Create [(a:L), (b:M), (a)-[:R $rp]->(b)]
    Empty
)P"},
    {"CREATE (n:L {v: missing})", "BindingNotFound: binding `missing` is not in scope at [16..23)"},
    {"CREATE (n)",
     "InvalidPattern: CREATE node must carry at least one label at [7..10)"},
    {"MERGE (n)",
     "InvalidPattern: CREATE node must carry at least one label at [6..9)"},
    {"CREATE ()",
     "InvalidPattern: CREATE node must carry at least one label at [7..9)"},
    {"MERGE (a:L)-[:R]-(b:M)",
     "InvalidPattern: CREATE relationship must be directed (use `->` or `<-`) at [11..17)"},
    {"CREATE (a:L)-[:R|S]->(b:M)",
     "InvalidPattern: CREATE relationship must have exactly one type at [12..21)"},
    {"CREATE (a:L)-[]->(b:M)",
     "InvalidPattern: CREATE relationship must have exactly one type at [12..17)"},
    {"CREATE (a:L)-[:R*1..3]->(b:M)",
     "InvalidPattern: CREATE does not accept variable-length patterns at [12..24)"},
    {"CREATE (a:L)-[:R]-(b:M)",
     "InvalidPattern: CREATE relationship must be directed (use `->` or `<-`) at [12..18)"},
    {"CREATE (a:L)-[r:R]->(b:M), (b)-[r:R]->(a)",
     "DoubleBinding: binding `r` is already in scope at [32..33)"},
    {"MATCH (a)-[r]->(b) CREATE (a)-[r:T]->(b)",
     "DoubleBinding: binding `r` is already in scope at [31..32)"},
    {"CREATE p = (a:L)",
     "UnsupportedFeature: path bindings inside CREATE are not yet supported at [7..16)"},
    {"MERGE p = (a:L)",
     "UnsupportedFeature: path bindings inside MERGE are not yet supported at [6..15)"},
    {"MATCH (a:L) MERGE (a)",
     "DoubleBinding: VariableAlreadyBound: `a` is already bound; CREATE and MERGE can only create new nodes at [18..21)"},
    {"MATCH (a:L) CREATE (b:M), (a)",
     "DoubleBinding: VariableAlreadyBound: `a` is already bound; CREATE and MERGE can only create new nodes at [26..29)"},
    {"MATCH (a:L) MERGE (a)-[:R]->(b:M) ON MATCH SET b.seen = true", R"P(
DiscardResult
  Merge [(b:M), (a)-[:R]->(b)] on_match=[b.seen = TRUE] on_create=[]
    NodeScan a:L
)P"},
    {"MERGE (n:L) ON CREATE SET n.a = 1 ON MATCH SET n.b = 2 ON CREATE SET n.c = 3", R"P(
DiscardResult
  Merge [(n:L)] on_match=[n.b = 2] on_create=[n.a = 1, n.c = 3]
    Empty
)P"},
    {"MERGE (n:L {k: 1}) ON CREATE SET m.a = 1",
     "BindingNotFound: binding `m` is not in scope at [33..36)"},
    {"MATCH (n) SET m.x = 1",
     "BindingNotFound: binding `m` is not in scope at [14..17)"},
    {"MATCH (n) SET n.x = y",
     "BindingNotFound: binding `y` is not in scope at [20..21)"},
    {"MATCH (n) SET m = {}",
     "BindingNotFound: binding `m` is not in scope at [14..15)"},
    {"MATCH (n) SET m += {}",
     "BindingNotFound: binding `m` is not in scope at [14..15)"},
    {"MATCH (n) SET m:L",
     "BindingNotFound: binding `m` is not in scope at [14..15)"},
    {"MATCH (n) REMOVE m:L",
     "BindingNotFound: binding `m` is not in scope at [17..18)"},
    {"MATCH (n) REMOVE m.x",
     "BindingNotFound: binding `m` is not in scope at [17..20)"},
    {"MATCH (n) SET n = {a: 1}, n += {b: 2}, n:A:B REMOVE n.x, n:C", R"P(
DiscardResult
  Remove [n.x, n:C]
    Set [n = {a: 1}, n += {b: 2}, n:A:B]
      NodeScan n
)P"},
    {"MATCH (n) SET n.x = 1 RETURN n", R"P(
Project [n AS n]
  Set [n.x = 1]
    NodeScan n
)P"},
    {"MATCH (n) FOREACH (x IN [1] | MATCH (m) SET m.x = x)",
     "UnsupportedFeature: FOREACH body may only contain CREATE, SET, MERGE, REMOVE, DELETE, or a nested FOREACH at [30..39)"},
    {"MATCH (n) FOREACH (x IN [1] | SET n.x = x RETURN n)",
     "UnsupportedFeature: FOREACH body may only contain CREATE, SET, MERGE, REMOVE, DELETE, or a nested FOREACH at [42..50)"},
    {"MATCH (x) FOREACH (x IN [1, 2] | CREATE (:L {v: x})) RETURN x", R"P(
Project [x AS x]
  Foreach x IN [1, 2]
    NodeScan x
    Create [(__anon0:L {v: x})]
      Argument [x, x]
)P"},
    {"UNWIND [1, 2] AS i FOREACH (j IN [i] | CREATE (n:L)) RETURN n", R"P(
Project [n AS n]
  Foreach j IN [i]
    Unwind [1, 2] AS i
      Empty
    Create [(n:L)]
      Argument [i, j]
)P"},
    {"MATCH (n) FOREACH (x IN n.list | SET n.y = x FOREACH (y IN [x] | REMOVE n:L DELETE n))", R"P(
DiscardResult
  Foreach x IN n.list
    NodeScan n
    Foreach y IN [x]
      Set [n.y = x]
        Argument [n, x]
      Delete [n]
        Remove [n:L]
          Argument [n, x, y]
)P"},
    {"FOREACH (x IN [1] | SET x.y = 1)", R"P(
DiscardResult
  Foreach x IN [1]
    Empty
    Set [x.y = 1]
      Argument [x]
)P"},
    {"FOREACH (x IN zs | CREATE (:L))",
     "BindingNotFound: binding `zs` is not in scope at [14..16)"},
    {"FOREACH (x IN [1] | CREATE (n:L)) RETURN x",
     "BindingNotFound: binding `x` is not in scope at [41..42)"},
    {"MATCH (a) DELETE a.x", R"P(
DiscardResult
  Delete [a.x]
    NodeScan a
)P"},
    {"MATCH (n) DETACH DELETE n", R"P(
DiscardResult
  DetachDelete [n]
    NodeScan n
)P"},
    {"MATCH (n) DELETE n, m",
     "BindingNotFound: binding `m` is not in scope at [20..21)"},
    {"MATCH (a)-[r]->(b) DELETE r, a", R"P(
DiscardResult
  Delete [r, a]
    Expand (a)-[r]->(b)
      NodeScan a
)P"},

};

// The table is handed over whole, so a new row needs no test of its own. A row belongs here when
// its plan text or error says everything; the tests below cover what that text leaves out, namely
// the scope after lowering and the spans of parameters.
TEST(LowerWrites, Table) { testing::run_cases(kWrites); }

// Checks which names a later clause could still refer to once the query has been lowered. Plan
// text doesn't show this, so the scope object itself is inspected.
TEST(LowerWrites, NamesLeftInScope) {
  struct Case {
    const char* query;
    std::vector<std::string> names;
  };
  // Expected names are in sorted order, not binding order: in the FOREACH row over `x`, MATCH
  // binds `x` before the body creates `__anon0`, yet `__anon0` is listed first. The two FOREACH
  // rows form a pair. In the first, `x` was bound by MATCH and so outlives the loop that reuses
  // the name; in the second, `j` exists for the loop alone and is gone afterwards, while `n`,
  // created in the body, remains.
  const Case cases[] = {
      {"CREATE (:A)-[:R]->(:B)", {"__anon0", "__anon1"}},
      {"CREATE (a:A)-[r:R]->(b:B)", {"a", "b", "r"}},
      {"MATCH (n) SET n.x = 1 REMOVE n:L DELETE n", {"n"}},
      // The loop variable is visible in the body only, unless it was bound
      // before; names the body creates stay.
      {"MATCH (x) FOREACH (x IN [1, 2] | CREATE (:L {v: x}))", {"__anon0", "x"}},
      {"UNWIND [1, 2] AS i FOREACH (j IN [i] | CREATE (n:L))", {"i", "n"}},
  };
  // A query that fails to parse or lower ends the whole test, because ASSERT returns from the
  // function and the remaining rows don't run. A mismatch in names is recorded and the loop goes
  // on.
  for (const Case& c : cases) {
    auto q = cypher::parse_query(c.query);
    ASSERT_TRUE(q.has_value()) << c.query;
    // A new scope for each row keeps names from one query out of the next; a shared one would also
    // make a second binding of `n` look like a reuse.
    lower::BindingScope scope;
    // The clause list is lowered directly, unlike in the next test, because the caller then owns
    // the scope and can read it after the call.
    auto plan = lower::lower_query(q->statement.clauses, scope, nullptr, q->statement.span);
    ASSERT_TRUE(plan.has_value()) << c.query << ": " << plan.error().to_string();
    // The names are copied into a vector so that they compare element by element with the expected
    // list, and so that gtest can print both sides on a mismatch.
    EXPECT_EQ(std::vector<std::string>(scope.names.begin(), scope.names.end()), c.names)
        << c.query;
  }
}

// A parameter standing for a whole property map has to keep its own place in the query, not that
// of the node or relationship around it. Plan text shows `$props` but no offsets, so the elements
// are examined directly.
TEST(LowerWrites, ParameterPropertiesKeepTheParameterSpan) {
  auto q = cypher::parse_query("CREATE (n:L $props)-[:R $rp]->(m:M)");
  ASSERT_TRUE(q.has_value());
  auto plan = lower::lower_statement(*q, false);
  ASSERT_TRUE(plan.has_value());
  const auto& create = std::get<Create>(plan->op);
  // The three elements are node `n`, node `m` and then the relationship, since both end nodes of
  // the pattern precede the relationship that joins them. That is why the relationship is read at
  // index 2 although it is written second.
  ASSERT_EQ(create.elements.size(), 3u);
  const auto& node = std::get<CreateElement::Node>(create.elements[0].value);
  // A property map is held in one of two places: literal entries in `properties`, a parameter in
  // `properties_param`. With `$props` the entry list has to stay empty.
  EXPECT_TRUE(node.properties.empty());
  ASSERT_TRUE(node.properties_param.has_value());
  // The name is stored without its dollar sign, but the span includes it: `$props` takes up bytes
  // 12 to 17, giving {12, 18}. In the same way `$rp` starts at 24 and ends before 27.
  EXPECT_EQ(std::get<cypher::Parameter>(node.properties_param->kind).name, "props");
  EXPECT_EQ(node.properties_param->span, (Span{12, 18}));
  const auto& rel = std::get<CreateElement::Relationship>(create.elements[2].value);
  ASSERT_TRUE(rel.properties_param.has_value());
  EXPECT_EQ(rel.properties_param->span, (Span{24, 27}));
  // Source and target follow the written order of the nodes, and the arrow `->` is kept apart as
  // the direction.
  EXPECT_EQ(rel.direction, Direction::Outgoing);
  EXPECT_EQ(rel.source, "n");
  EXPECT_EQ(rel.target, "m");
}

}  // namespace
}  // namespace korvel::plan
