// Filters, counts and top-N straight over a node scan read plain properties
// from the stored records instead of building rows; each case must answer
// as the same query whose predicate or key reads the node whole (through
// properties()), which takes the rows.
#include <gtest/gtest.h>

#include "query/exec/query_table.h"

namespace korvel::exec_testing {
namespace {

PropertyValue text(const char* s) { return PropertyValue(std::string(s)); }
PropertyValue num(int64_t i) { return PropertyValue(i); }

// The query texts differ, so error spans do.
std::string without_span(std::string text) {
  // Erases from " at [" through the next closing parenthesis: "x at [3..7)" becomes "x". Only the
  // first span goes, and a text without one comes back unchanged.
  if (const size_t at = text.find(" at ["); at != std::string::npos) text.erase(at, text.find(')', at) + 1 - at);
  return text;
}

struct Pair {
  const char* query;
  const char* whole;  // the same query reading the node whole
  // Set on the pairs with ORDER BY, where the order of the rows is part of the answer.
  bool ordered = false;
};

// The graph ends up in three layers: a first SST with everything, a second with newer versions of
// nodes 2 and 3 and the deletion of 4, and a memtable with a newer 5, a new 31 and the deletion of
// 6. That leaves 29 Person nodes visible. The expected count further down depends on these
// numbers.
class ScanRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<NodeSpec> people;
    for (uint64_t n = 1; n <= 30; ++n) {
      PropertyMap props{{"name", text(("p" + std::to_string(n)).c_str())}, {"age", num(static_cast<int64_t>(n * 3))}};
      // Ages run from 3 to 90 in steps of 3. Multiples of 4 have no city, the other even numbers
      // get Oslo and the odd ones Rome, so filters and sort keys on city also meet missing values.
      if (n % 4 != 0) props.emplace("city", n % 2 == 0 ? text("Oslo") : text("Rome"));
      people.push_back({n, {"Person"}, props});
    }
    people.push_back({50, {"Other"}, {{"age", num(90)}}});
    // A float and an integer past 2^53 where integers are.
    people.push_back({51, {"Other"}, {{"age", PropertyValue(40.5)}}});
    // 2^53 + 1 has no double of its own and rounds to 2^53. The pair that asks for
    // 9007199254740992 < p.age finds this node only if the comparison stays in integers.
    people.push_back({52, {"Other"}, {{"age", num((int64_t{1} << 53) + 1)}}});
    graph_.add(people);
    graph_.flush();
    // Newer versions in a second SST and in the memtable, deletions, a
    // version without the property, a text where numbers are.
    graph_.add({{2, {"Person"}, {{"name", text("p2")}, {"age", num(1)}}}, {3, {"Person"}, {{"name", text("p3")}}}});
    // A newer version replaces the whole property map, so node 3 has no age any more. It was the
    // one node with age 9, so a scan that read its older record would wrongly answer p.age = 9.
    graph_.tombstone(4);
    graph_.flush();
    graph_.add({{5, {"Person"}, {{"name", text("p5")}, {"age", text("old")}}}, {31, {"Person"}, {{"age", num(99)}}}});
    graph_.tombstone(6);
  }

  QueryGraph graph_;
};

// No answers are written out here: the whole-node query of each pair, run on the same snapshot and
// executor, supplies them.
TEST_F(ScanRecordsTest, PlainPropertyReadsAnswerAsWholeNodes) {
  const Pair pairs[] = {
      {"MATCH (p:Person) WHERE p.age > 40 RETURN p.name AS n, p.age AS a",
       "MATCH (p:Person) WHERE properties(p).age > 40 RETURN p.name AS n, p.age AS a"},
      {"MATCH (p:Person) WHERE p.age > 40 RETURN count(*) AS c",
       "MATCH (p:Person) WHERE properties(p).age > 40 RETURN count(*) AS c"},
      {"MATCH (p:Person) WHERE p.age > 40 RETURN count(*) AS c, count(*) AS d",
       "MATCH (p:Person) WHERE properties(p).age > 40 RETURN count(*) AS c, count(*) AS d"},
      {"MATCH (p:Person) WHERE p.age > $x AND p.city = 'Oslo' RETURN p.name AS n",
       "MATCH (p:Person) WHERE properties(p).age > $x AND properties(p).city = 'Oslo' RETURN p.name AS n"},
      {"MATCH (p:Person) WHERE p.city STARTS WITH 'R' OR p.age IS NULL RETURN count(*) AS c",
       "MATCH (p:Person) WHERE properties(p).city STARTS WITH 'R' OR properties(p).age IS NULL RETURN count(*) AS c"},
      {"MATCH (p:Person) WHERE p._id <> '' AND p.age < 10 RETURN p.name AS n",
       "MATCH (p:Person) WHERE id(p) <> '' AND properties(p).age < 10 RETURN p.name AS n"},
      {"MATCH (p) WHERE p.age >= 90 RETURN labels(p) AS l, p.age AS a",
       "MATCH (p) WHERE properties(p).age >= 90 RETURN labels(p) AS l, p.age AS a"},
      {"MATCH (p:Person) WHERE p.name - 1 > 40 RETURN count(*) AS c",
       "MATCH (p:Person) WHERE properties(p).name - 1 > 40 RETURN count(*) AS c"},
      {"MATCH (p:Person) WHERE p.age > 20 RETURN p.name AS n ORDER BY p.age DESC, p.name LIMIT 4",
       "MATCH (p:Person) WHERE properties(p).age > 20 RETURN p.name AS n ORDER BY p.age DESC, p.name LIMIT 4", true},
      {"MATCH (p:Person) RETURN p.name AS n ORDER BY p.age DESC LIMIT 5",
       "MATCH (p:Person) RETURN p.name AS n ORDER BY properties(p).age DESC LIMIT 5", true},
      {"MATCH (p:Person) RETURN p.name AS n ORDER BY p.city, p._id LIMIT 6",
       "MATCH (p:Person) RETURN p.name AS n ORDER BY properties(p).city, id(p) LIMIT 6", true},
      // An integer property against an integer literal, either side, every
      // comparison; missing, text and float values on the way.
      {"MATCH (p) WHERE 40 < p.age RETURN p.name AS n, p.age AS a",
       "MATCH (p) WHERE 40 < properties(p).age RETURN p.name AS n, p.age AS a"},
      {"MATCH (p) WHERE p.age <= 40 RETURN p.name AS n, p.age AS a",
       "MATCH (p) WHERE properties(p).age <= 40 RETURN p.name AS n, p.age AS a"},
      {"MATCH (p) WHERE p.age = 9 RETURN p.name AS n", "MATCH (p) WHERE properties(p).age = 9 RETURN p.name AS n"},
      {"MATCH (p) WHERE p.age <> 9 RETURN count(*) AS c",
       "MATCH (p) WHERE properties(p).age <> 9 RETURN count(*) AS c"},
      {"MATCH (p) WHERE 9007199254740992 < p.age RETURN p.age AS a",
       "MATCH (p) WHERE 9007199254740992 < properties(p).age RETURN p.age AS a"},
      {"MATCH (p) WHERE p.age >= 40 RETURN count(*) AS c",
       "MATCH (p) WHERE properties(p).age >= 40 RETURN count(*) AS c"},
  };
  const QueryParams params{{"x", RuntimeValue(int64_t{10})}};
  const Snapshot snapshot = graph_.snapshot();
  for (const Pair& c : pairs) {
    for (bool factorize : {false, true}) {
      SCOPED_TRACE(std::string(c.query) + (factorize ? " [factorised]" : " [walker]"));
      const std::string expected = without_span(run_optimised(c.whole, snapshot, params, factorize, c.ordered));
      EXPECT_EQ(without_span(run_optimised(c.query, snapshot, params, factorize, c.ordered)), expected);
      // Guards against both queries of a pair failing alike and so agreeing. rfind with position 0
      // gives 0 when the text starts with "error" and npos otherwise. Only the pair at index 7,
      // which subtracts 1 from a text, must fail. The index counts from zero and has to move if a
      // pair is added before it.
      EXPECT_EQ(expected.rfind("error", 0), c.query == pairs[7].query ? 0u : std::string::npos) << expected;
    }
  }
}

TEST_F(ScanRecordsTest, RowCapAndDeadlineHoldOnCountedScans) {
  QueryLimits limits;
  // The query returns a single row, yet the cap of 5 must still stop it: the rows that are counted
  // weigh against the cap, even where the count does not build them.
  limits.row_cap = 5;
  EXPECT_EQ(run_query("MATCH (p:Person) WHERE p.age > 1 RETURN count(*) AS c", graph_.snapshot(), {}, false, true,
                      limits),
            "error: query exceeded the configured row cap of 5");
  // With room enough the same query gives 26: nodes 1, 7 to 30 and 31. Node 2 now has age 1, 3 has
  // none, 5 has a text, and 4 and 6 are deleted.
  limits.row_cap = 1000;
  EXPECT_EQ(run_query("MATCH (p:Person) WHERE p.age > 1 RETURN count(*) AS c", graph_.snapshot(), {}, false, true,
                      limits),
            "{c=26}");
  QueryLimits past;
  // The deadline has passed before the query starts, so the result does not depend on how fast the
  // scan runs. A fresh limits object keeps the row cap set above out of this case.
  past.deadline = ReadContext::Clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(run_query("MATCH (p:Person) WHERE p.age > 1 RETURN count(*) AS c", graph_.snapshot(), {}, false, true,
                      past),
            "error: query exceeded the configured timeout");
}

}  // namespace
}  // namespace korvel::exec_testing
