// Far nodes of an expansion read only the properties the plan reads from
// them, and only when every use of the target is known: the projected run
// gives the rows of a run that reads every far node whole.
#include <gtest/gtest.h>

#include "korvel/query/exec/factor/factor.h"
#include "query_table.h"

namespace korvel::exec_testing {
namespace {

// Gives a node three properties, so that a projected read has something to leave out: a query that
// uses b.city alone can skip name and age.
PropertyMap person(const char* name, const char* city, int64_t age) {
  return PropertyMap{{"name", PropertyValue(std::string(name))},
                     {"city", PropertyValue(std::string(city))},
                     {"age", PropertyValue(age)}};
}

// Runs one plan and returns its rows as text. The usage is worked out from the plan; with
// projected false its far-node entries are dropped, and as a target without an entry is read
// whole, that run becomes the reference. For the same plan, snapshot and executor, a difference
// between the two runs can come only from the projection.
std::string run_usage(const plan::LogicalPlan& plan, const Snapshot& snapshot, bool factorize,
                      bool projected) {
  VariableUsage usage = VariableUsage::of(plan);
  // This has to come before the context is built from usage. Only this map is emptied; the rest of
  // the usage still reaches the executor.
  if (!projected) usage.far_node_properties.clear();
  QueryParams params;
  // The null read context sets no deadline and no cancellation.
  ExecContext ctx{snapshot, params, usage, nullptr};
  auto rows = factorize ? walker::execute_factor_rows(plan, ctx) : walker::execute_plan(plan, ctx, nullptr);
  return result_text(rows, false);
}

// a(50) -> b, c; b(30) -> c, d; c(45) -> a, d; d(60) -> a; a -> e, e later
// tombstoned; f carries no city.
class FarNodeProjectionTest : public ::testing::Test {
 protected:
  // Flushing before the tombstone leaves e and the edge to it in an SST while the deletion is
  // still in the memtable, so an expansion has to combine both to drop e.
  void SetUp() override {
    // Nine KNOWS edges are written, d -> f among them. The one into e falls away with its node,
    // which leaves 8 matches; f is the only target that is not a Person, so a pattern with
    // b:Person matches 7.
    graph_.add({{1, {"Person"}, person("a", "Oslo", 50)},
                {2, {"Person"}, person("b", "Rome", 30)},
                {3, {"Person"}, person("c", "Oslo", 45)},
                {4, {"Person"}, person("d", "Lima", 60)},
                {5, {"Person"}, person("e", "Rome", 41)},
                {6, {"Other"}, PropertyMap{{"name", PropertyValue(std::string("f"))}}}},
               {{"KNOWS", 1, 2, {}}, {"KNOWS", 1, 3, {}}, {"KNOWS", 2, 3, {}}, {"KNOWS", 2, 4, {}},
                {"KNOWS", 3, 1, {}}, {"KNOWS", 3, 4, {}}, {"KNOWS", 4, 1, {}}, {"KNOWS", 1, 5, {}},
                {"KNOWS", 4, 6, {}}});
    graph_.flush();
    graph_.tombstone(5);
  }
  QueryGraph graph_;
};

TEST_F(FarNodeProjectionTest, ProjectedRowsMatchWholeReads) {
  // Rows in the expected texts stand in text order, {y=null} before {y=true}. In the first case a
  // (50), c (45) and d (60) pass the age filter and reach b, c, a, d, a and f: Oslo three times,
  // Rome and Lima once each, and null for f. A city lost by the projection would move its row to
  // the null group.
  const QueryCase cases[] = {
      {"MATCH (a:Person)-[:KNOWS]->(b) WHERE a.age > 40 RETURN b.city AS city, count(*) AS n",
       "{city='Lima', n=1} {city='Oslo', n=3} {city='Rome', n=1} {city=null, n=1}"},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN count(*) AS n", "{n=8}"},
      {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN count(*) AS n", "{n=7}"},
      {"MATCH (a {name: 'd'})-[:KNOWS]->(b) RETURN b", "{b=(a)} {b=(f)}"},
      {"MATCH (a {name: 'd'})-[:KNOWS]->(b) RETURN properties(b) AS p",
       "{p={age: 50, city: 'Oslo', name: 'a'}} {p={name: 'f'}}"},
      {"MATCH (a {name: 'd'})-[:KNOWS]->(b) RETURN b.name AS n, b AS whole",
       "{n='a', whole=(a)} {n='f', whole=(f)}"},
      {"MATCH (a {name: 'd'})-[:KNOWS]->(b) WITH b RETURN b.age AS age", "{age=50} {age=null}"},
      {"MATCH (a {name: 'd'})-[:KNOWS]->(b) WITH b AS x RETURN x.city AS c", "{c='Oslo'} {c=null}"},
      {"MATCH (a {name: 'd'})-[:KNOWS]->(b) RETURN [x IN [1] | b.age] AS l", "{l=[50]} {l=[null]}"},
      {"MATCH (a {name: 'd'})-[:KNOWS]->(b) RETURN [x IN [b] | x.city] AS l", "{l=['Oslo']} {l=[null]}"},
      {"MATCH (a {name: 'd'})-[:KNOWS]->(b) RETURN any(x IN [1] WHERE b.age > 40) AS y",
       "{y=null} {y=true}"},
      {"MATCH (a {name: 'd'})-[:KNOWS]->(b) RETURN keys(b) AS k",
       "{k=['age', 'city', 'name']} {k=['name']}"},
      {"MATCH (a {name: 'd'})-[:KNOWS]->(b) RETURN labels(b) AS l", "{l=['Other']} {l=['Person']}"},
      {"MATCH (a {name: 'a'})-[:KNOWS]->(b) RETURN id(b) AS i, labels(b) AS l, elementId(b) = elementId(b) AS e",
       "{e=true, i='01000000-0000-0000-0000-000000000002', l=['Person']} "
       "{e=true, i='01000000-0000-0000-0000-000000000003', l=['Person']}"},
      {"MATCH (a {name: 'd'})-[:KNOWS]->(b:Person) RETURN id(b) AS i",
       "{i='01000000-0000-0000-0000-000000000001'}"},
      {"MATCH (a {name: 'd'})-[:KNOWS]->(b) RETURN collect(b)[0].name IS NOT NULL AS y", "{y=true}"},
      {"MATCH (a {name: 'b'})-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN b.name AS b, c.city AS c",
       "{b='c', c='Lima'} {b='c', c='Oslo'} {b='d', c='Oslo'} {b='d', c=null}"},
      {"MATCH (a {name: 'b'})-[:KNOWS*2]->(c) RETURN c.name AS c", "{c='a'} {c='a'} {c='d'} {c='f'}"},
      {"MATCH p = (a {name: 'd'})-[:KNOWS]->(b) RETURN p", "{p=<(d),[:KNOWS],(a)>} {p=<(d),[:KNOWS],(f)>}"},
      {"MATCH (a {name: 'd'}) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) RETURN b.city AS c", "{c='Oslo'}"},
      {"MATCH (a {name: 'd'})-[:KNOWS]->(b) CALL { WITH b RETURN b AS inner } RETURN inner",
       "{inner=(a)} {inner=(f)}"},
      {"MATCH (a {name: 'd'})-[:KNOWS]->(b) RETURN b.city AS c ORDER BY c", "{c='Oslo'} {c=null}"},
      {"MATCH (a {name: 'b'})-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN count(DISTINCT c) AS d, count(c) AS n",
       "{d=3, n=4}"},
  };
  // One snapshot serves every case and run, so all of them read the same graph state.
  Snapshot snapshot = graph_.snapshot();
  for (const QueryCase& c : cases) {
    auto plan = plan_of(c.query);
    // An assertion, not an expectation, because the loop below dereferences the plan.
    ASSERT_TRUE(plan) << c.query << ": " << plan.error();
    for (bool factorize : {false, true}) {
      SCOPED_TRACE(std::string(c.query) + (factorize ? " [factorised]" : " [walker]"));
      // The whole read is held to the written text as well as to the projected run, so a mistake
      // common to both runs still shows.
      const std::string whole = run_usage(*plan, snapshot, factorize, false);
      EXPECT_EQ(run_usage(*plan, snapshot, factorize, true), whole);
      EXPECT_EQ(whole, c.expected);
    }
  }
}

// Which expansions may read less: only those whose target's every use the
// plan shows, and never with a write, a procedure call or a path.
TEST_F(FarNodeProjectionTest, ProjectionOnlyWhereEveryUseIsKnown) {
  // An empty list is not the same as no value: with V{} the node's existence and labels are still
  // needed but none of its properties, as for count(*).
  struct Case {
    const char* query;
    const char* target;
    std::optional<std::vector<std::string>> expected;  // none: read whole
  };
  using V = std::vector<std::string>;
  // A use of the whole node outweighs property reads: id(b) with b.name needs name alone, but
  // id(b) with b allows no projection. The lists are compared in order, so reading b.name, b.age
  // is expected as age, name. A target that is expanded again needs id, as the middle node of the
  // two-hop query does.
  const Case cases[] = {
      {"MATCH (a:Person)-[:KNOWS]->(b) WHERE a.age > 40 RETURN b.city, count(*)", "b", V{"city"}},
      {"MATCH (a)-[:KNOWS]->(b) RETURN count(*)", "b", V{}},
      {"MATCH (a)-[:KNOWS]->(b) RETURN b.name, b.age", "b", V{"age", "name"}},
      {"MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN c.name", "b", V{"id"}},
      {"MATCH (a)-[:KNOWS]->(b) RETURN b", "b", std::nullopt},
      {"MATCH (a)-[:KNOWS]->(b) RETURN properties(b)", "b", std::nullopt},
      // id(), elementId() and labels() need existence and labels only.
      {"MATCH (a)-[:KNOWS]->(b) RETURN id(b)", "b", V{}},
      {"MATCH (a)-[:KNOWS]->(b) RETURN elementId(b), labels(b), count(*)", "b", V{}},
      {"MATCH (a)-[:KNOWS]->(b) RETURN id(b), b.name", "b", V{"name"}},
      {"MATCH (a)-[:KNOWS]->(b) RETURN id(b), b", "b", std::nullopt},
      {"MATCH (a)-[:KNOWS]->(b) RETURN id(b), keys(b)", "b", std::nullopt},
      {"MATCH (a)-[:KNOWS]->(b) WITH id(b) AS i, b RETURN i, b.name", "b", V{"name"}},
      // A WITH passing b on under its name reads what is read of it after.
      {"MATCH (a)-[:KNOWS]->(b) WITH b RETURN b.name", "b", V{"name"}},
      {"MATCH (a)-[:KNOWS]->(b) WITH b WHERE b.age > 1 WITH b RETURN b", "b", std::nullopt},
      {"MATCH (a)-[:KNOWS]->(b) WITH b AS c RETURN c.name", "b", std::nullopt},
      {"MATCH (a)-[:KNOWS]->(b) RETURN [x IN [1] | b]", "b", std::nullopt},
      // count of a bare variable needs only which node it is.
      {"MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN count(DISTINCT c)", "c", V{}},
      {"MATCH (a)-[:KNOWS]->(b) RETURN count(b), count(DISTINCT b.city)", "b", V{"city"}},
      {"MATCH (a)-[:KNOWS]->(b) RETURN count(b), collect(b)", "b", std::nullopt},
      // The comprehension's hop reads only b's id; its own target is whole.
      {"MATCH (a)-[:KNOWS]->(b) RETURN [(b)-->(c) | c.name]", "b", V{"id"}},
      {"MATCH (a)-[:KNOWS]->(b) RETURN [(b)-->(c) | c]", "c", std::nullopt},
      {"MATCH (a)-[:KNOWS]->(b) CALL { WITH b RETURN b AS c } RETURN c", "b", std::nullopt},
      {"MATCH p = (a)-[:KNOWS]->(b) RETURN b.name", "b", std::nullopt},
      {"MATCH (a)-[:KNOWS]->(b) SET b.seen = true", "b", std::nullopt},
      {"CALL db.index.vector.queryNodes('i', 1, [1.0]) YIELD node "
       "MATCH (node)-[:KNOWS]->(b) RETURN b.name",
       "b", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto plan = plan_of(c.query);
    ASSERT_TRUE(plan) << plan.error();
    // Worked out from the plan alone; no query is executed in this test.
    const VariableUsage usage = VariableUsage::of(*plan);
    auto it = usage.far_node_properties.find(c.target);
    // Stays without a value when the usage has no entry for the target, which is how a whole read
    // appears; find keeps that apart from an entry whose list is empty.
    std::optional<std::vector<std::string>> got;
    if (it != usage.far_node_properties.end()) got = it->second;
    EXPECT_EQ(got, c.expected);
  }
}

// A relationship read only inside a comprehension still carries its
// properties.
TEST_F(FarNodeProjectionTest, RelationshipReadInComprehensionKeepsProperties) {
  // The fixture's KNOWS edges carry no properties, so this test builds its own graph with w = 7 on
  // its one edge.
  QueryGraph g;
  g.add({{1, {"P"}, {}}, {2, {"P"}, {}}}, {{"K", 1, 2, PropertyMap{{"w", PropertyValue(int64_t{7})}}}});
  // After the MATCH, r is used only inside the comprehension or the any() predicate. If the edge
  // were read without its properties, r.w would be null and the results would be {l=[null]} and
  // {y=null}.
  const QueryCase cases[] = {
      {"MATCH (a)-[r:K]->(b) RETURN [x IN [1] | r.w] AS l", "{l=[7]}"},
      {"MATCH (a)-[r:K]->(b) RETURN any(x IN [1] WHERE r.w = 7) AS y", "{y=true}"},
  };
  run_cases(g, cases);
}

}  // namespace
}  // namespace korvel::exec_testing
