/*
 * Checks which properties a NodeScan is told to read, given what the operators above it use.
 * Queries run through the pass as text and their scan lines are searched for. One plan is built by
 * hand so that its scan has a property list beforehand.
 */
#include "korvel/query/optimize/property_projection.h"

#include "query/optimize/optimize_text.h"

namespace korvel::optimize::testing {
namespace {

Pass projection = property_projection_pass;

TEST(PropertyProjection, ScansListWhatThePlanReads) {
  // A scan line with no properties= expects no list at all, as when n is returned whole, sits in a
  // path or a SET, or is not read at all. Listed names come out sorted.
  struct Case {
    const char* query;
    const char* scan;  // the NodeScan line for n (or a)
  } cases[] = {
      {"MATCH (n:Person) RETURN n.name, n.age", "NodeScan n:Person properties=[age, name]"},
      {"MATCH (n:Person) RETURN n", "NodeScan n:Person"},
      {"MATCH (n:Person) RETURN n.name, n", "NodeScan n:Person"},
      {"MATCH (n:Person) RETURN id(n)", "NodeScan n:Person properties=[id]"},
      {"MATCH (n) RETURN labels(n), count(*)", "NodeScan n properties=[id]"},
      {"MATCH (n) RETURN labels(n), n.age", "NodeScan n properties=[age, id]"},
      {"MATCH (n:Person) WHERE n.age > 30 RETURN count(*)", "NodeScan n:Person properties=[age]"},
      {"MATCH (n)-[:KNOWS]->(m) RETURN m.name", "NodeScan n properties=[id]"},
      {"MATCH p = (n)-[:KNOWS]->(m) RETURN m.name", "NodeScan n"},
      {"MATCH (n) SET n.x = 1", "NodeScan n"},
      {"MATCH (n) RETURN 1", "NodeScan n"},
      // A node grouped by itself is read for what the operators above read.
      {"MATCH (n:Person)-[:KNOWS]->(m) WITH n, count(m) AS d WHERE d > 2 RETURN count(n)",
       "NodeScan n:Person properties=[id]"},
      {"MATCH (n:Person)-[:KNOWS]->(m) WITH n, count(m) AS d RETURN n.name, d",
       "NodeScan n:Person properties=[id, name]"},
      {"MATCH (n:Person)-[:KNOWS]->(m) WITH n, count(m) AS d RETURN n, d", "NodeScan n:Person"},
      {"MATCH (n:Person)-[:KNOWS]->(m) RETURN n, count(m)", "NodeScan n:Person"},
      {"MATCH (n:Person)-[:KNOWS]->(m) WITH n AS x, count(m) AS d RETURN x.name", "NodeScan n:Person"},
  };
  for (const Case& c : cases) {
    std::string text = pass_text(c.query, projection);
    // The added newline makes the match run to the end of the line. Without it "NodeScan n" would
    // also be found in "NodeScan n:Person" or "NodeScan n properties=[id]".
    EXPECT_NE(text.find(std::string(c.scan) + "\n"), std::string::npos) << c.query << "\n" << text;
  }
}

TEST(PropertyProjection, ExistingListsAndUnions) {
  // The list already on the scan is an upper bound: from [age, name] with name and title read, age
  // goes and title is not added.
  plan::NodeScan s{std::nullopt, "n", {}, std::vector<std::string>{"age", "name"}};
  plan::LogicalPlan p = plan::Project{false, false, plan::make_plan(std::move(s)), {}};
  std::get<plan::Project>(p.op).items.push_back({ex("n.name"), "a"});
  std::get<plan::Project>(p.op).items.push_back({ex("n.title"), "b"});
  EXPECT_EQ(plan_text(property_projection_pass(std::move(p), {})), trimmed(R"(
Project [n.name AS a, n.title AS b]
  NodeScan n properties=[name]
)"));
  // Both branches call their node n, so each scan lists x and y although its own branch reads just
  // one.
  EXPECT_EQ(pass_text("MATCH (n:A) RETURN n.x AS v UNION MATCH (n:B) RETURN n.y AS v", projection),
            trimmed(R"(
Distinct
  Union
    Project [n.x AS v]
      NodeScan n:A properties=[x, y]
    Project [n.y AS v]
      NodeScan n:B properties=[x, y]
)"));
  EXPECT_EQ(retain_listed({"age", "name"}, {"name", "title"}), std::vector<std::string>{"name"});
}

}  // namespace
}  // namespace korvel::optimize::testing
