/*
 * Checks the rewrite of a Filter over a NodeScan into a direct lookup, by id or by a property that
 * the planner statistics mark as unique or indexed. Queries go through the pass as text and their
 * printed plans are examined; a few plans are built by hand to reach shapes such as a scan that
 * carries its own predicates. Each test sets up its statistics first, since they decide whether a
 * property lookup is possible, while an id lookup appears without them.
 */
#include "korvel/query/optimize/unique_lookup.h"

#include "query/optimize/optimize_text.h"

namespace korvel::optimize::testing {
namespace {

Pass lookup = unique_lookup_pass;

TEST(UniqueLookup, EqualityOverAScanBecomesALookup) {
  // email is unique on User but merely indexed on Other. The labelled queries therefore print
  // kind=0 and the unlabelled one kind=1.
  Stats unique = Stats().label("User", 10).unique("User", "email").indexed("Other", "email");
  const PassCase rewritten[] = {
      {"MATCH (n:User) WHERE n.email = $e RETURN n", R"(
Project [n AS n]
  NodeByPropertyValue n:User.email = $e kind=0
    Empty
)"},
      {"MATCH (n:User) WHERE 'x' = n.email RETURN n", R"(
Project [n AS n]
  NodeByPropertyValue n:User.email = 'x' kind=0
    Empty
)"},
      // Across all labels: an indexed lookup, also when some label is unique.
      {"MATCH (n) WHERE n.email = 'x' RETURN n", R"(
Project [n AS n]
  NodeByPropertyValue n:.email = 'x' kind=1
    Empty
)"},
      {"MATCH (n:User) WHERE n.email = 'x' AND n.age > 3 RETURN n", R"(
Project [n AS n]
  Filter ((n.email = 'x') AND (n.age > 3))
    NodeScan n:User
)"},
      {"MATCH (n:User) WHERE n.email = n.other RETURN n", R"(
Project [n AS n]
  Filter (n.email = n.other)
    NodeScan n:User
)"},
      {"MATCH (n:User) WHERE id(n) = $id RETURN n", R"(
Project [n AS n]
  NodeById n:User id=$id
    Empty
)"},
      {"MATCH (n) WHERE $id = ID(n) RETURN n", R"(
Project [n AS n]
  NodeById n id=$id
    Empty
)"},
      {"MATCH (n) WHERE elementId(n) = 'k' RETURN n", R"(
Project [n AS n]
  NodeById n id='k'
    Empty
)"},
  };
  run_pass_cases(rewritten, lookup, unique);
  // With an index but no uniqueness the same query still becomes a lookup, now with kind=1.
  Stats indexed = Stats().label("User", 10).indexed("User", "email");
  EXPECT_EQ(pass_text("MATCH (n:User) WHERE n.email = $e RETURN n", lookup, indexed), trimmed(R"(
Project [n AS n]
  NodeByPropertyValue n:User.email = $e kind=1
    Empty
)"));
  // A count of distinct values is no index: with it, or with empty statistics, the Filter and scan
  // stay.
  Stats plain = Stats().label("User", 10).ndv("User", "email", 3);
  const PlannerStatistics none;
  // The cast gives both pointers one type, which the braced list needs.
  for (const PlannerStatistics* st : {static_cast<const PlannerStatistics*>(&plain.s), &none})
    EXPECT_EQ(pass_text("MATCH (n:User) WHERE n.email = $e RETURN n", lookup, *st), trimmed(R"(
Project [n AS n]
  Filter (n.email = $e)
    NodeScan n:User
)"));
}

// The left input stays as the lookup's input and each of its rows supplies the value, replacing
// the scan on the right. In the second case the indexed b:Person is on the left, and the plan
// stays as it was.
TEST(UniqueLookup, CorrelatedLookupOutOfACrossProduct) {
  Stats st = Stats().label("Person", 10).indexed("Person", "email");
  const PassCase cases[] = {
      {"MATCH (a), (b:Person) WHERE b.email = a.email RETURN b", R"(
Project [b AS b]
  NodeByPropertyValue b:Person.email = a.email kind=1
    NodeScan a
)"},
      {"MATCH (b:Person), (a:Other) WHERE b.email = a.email RETURN b", R"(
Project [b AS b]
  Filter (b.email = a.email)
    CrossProduct
      NodeScan b:Person
      NodeScan a:Other
)"},
  };
  run_pass_cases(cases, lookup, st);
  // The value must only read names the left input binds.
  plan::LogicalPlan p =
      plan::Filter{plan::make_plan(plan::CrossProduct{scan("a"), scan("b", "Person")}),
                   ex("b.email = c.email")};
  EXPECT_TRUE(plan_text(unique_lookup_pass(std::move(p), st)).starts_with("Filter"));
  // The scan binds n, so an id test on m says nothing about it and the Filter must remain.
  plan::LogicalPlan other = plan::Filter{scan("n"), ex("id(m) = 1")};
  EXPECT_TRUE(plan_text(unique_lookup_pass(std::move(other), st)).starts_with("Filter"));
}

// A scan's own predicates keep it; a projection of its properties (which
// an id() read elsewhere in the query gives it) does not, since a lookup
// reads the whole node.
TEST(UniqueLookup, ScansWithPredicatesStayPropertyListsDoNot) {
  Stats st = Stats().label("User", 10).unique("User", "email");
  // Returns a reference into the plan, so it has to be used before the plan is moved into the
  // pass. It expects a Filter directly over a NodeScan.
  const auto scan_of = [](plan::LogicalPlan& p) -> plan::NodeScan& {
    return std::get<plan::NodeScan>(std::get<plan::Filter>(p.op).input->op);
  };
  for (const char* predicate : {"n.email = 'x'", "id(n) = 'x'"}) {
    plan::LogicalPlan kept = plan::Filter{scan("n", "User"), ex(predicate)};
    // Only the scan applies this test, as the Filter does not repeat it. A lookup in the scan's
    // place would lose it and return nodes without an age.
    scan_of(kept).predicates.push_back(ScanPredicate{ScanPredicate::IsNotNull{"age"}});
    EXPECT_TRUE(plan_text(unique_lookup_pass(std::move(kept), st)).starts_with("Filter")) << predicate;
    plan::LogicalPlan projected = plan::Filter{scan("n", "User"), ex(predicate)};
    scan_of(projected).properties = std::vector<std::string>{"id"};
    // The prefix "Node" covers both NodeByPropertyValue for the email test and NodeById for the id
    // test; an unchanged plan would start with "Filter".
    EXPECT_TRUE(plan_text(unique_lookup_pass(std::move(projected), st)).starts_with("Node")) << predicate;
  }
}

// An IN list of constants over a scan is looked up item by item, the test
// kept above; a list that could make one node found twice, or that reads
// a row, stays a scan.
TEST(UniqueLookup, InListOfConstantsBecomesLookups) {
  // Only User.email is indexed here. Other has a node count but no index, which is what keeps its
  // query below a scan.
  Stats st = Stats().label("User", 10).indexed("User", "email").label("Other", 10);
  const PassCase rewritten[] = {
      {"MATCH (n:User) WHERE id(n) IN [$a, 'k'] RETURN n", R"(
Project [n AS n]
  Filter (id(n) IN [$a, 'k'])
    NodeById n:User id=__anon_in_n
      Distinct
        Unwind [$a, 'k'] AS __anon_in_n
          Empty
)"},
      {"MATCH (n) WHERE id(n) IN ['k'] RETURN n", R"(
Project [n AS n]
  Filter (id(n) IN ['k'])
    NodeById n id=__anon_in_n
      Distinct
        Unwind ['k'] AS __anon_in_n
          Empty
)"},
      {"MATCH (n:User) WHERE n.email IN ['a', 'b'] RETURN n", R"(
Project [n AS n]
  Filter (n.email IN ['a', 'b'])
    NodeByPropertyValue n:User.email = __anon_in_n kind=1
      Distinct
        Unwind ['a', 'b'] AS __anon_in_n
          Empty
)"},
  };
  // Unwind yields one row per list item and Distinct drops repeats before the lookup, so a value
  // written twice does not return its node twice.
  run_pass_cases(rewritten, lookup, st);
  // One parameter beside a string is accepted: whatever $a holds, it either repeats 'b', which
  // Distinct removes, or differs from it.
  EXPECT_TRUE(pass_text("MATCH (n:User) WHERE n.email IN [$a, 'b'] RETURN n", lookup, st).find("NodeScan") ==
              std::string::npos);
  // Numbers are the difficulty in the first three: 1 and 1.0 are equal under `=`, so both could
  // find the same node, and $a with $b or with 2 could turn out to be such a pair. The $list
  // queries have no written items to look at, and [n.a] needs the row that the lookup would
  // produce.
  for (const char* kept : {"MATCH (n:User) WHERE n.email IN [$a, $b] RETURN n",
                           "MATCH (n:User) WHERE n.email IN [$a, 2] RETURN n",
                           "MATCH (n:User) WHERE n.email IN [1, 1.0] RETURN n",
                           "MATCH (n:User) WHERE n.email IN $list RETURN n",
                           "MATCH (n:User) WHERE id(n) IN $list RETURN n",
                           "MATCH (n:User) WHERE id(n) IN [n.a] RETURN n",
                           "MATCH (n:Other) WHERE n.email IN ['a'] RETURN n"})
    EXPECT_TRUE(pass_text(kept, lookup, st).find("NodeScan") != std::string::npos) << kept;
}

}  // namespace
}  // namespace korvel::optimize::testing
