// The request driver's plan cache: entries by text and optimiser switches,
// bounded in count and text length; through the driver, a repeated text
// answers for its parameters and for the data and schema of the moment,
// and schema commands and failing texts are run afresh every time.
#include "korvel/query/request/plan_cache.h"

#include <gtest/gtest.h>

#include "../../storage/session/session_fixture.h"
#include "korvel/query/request/cypher_request.h"

namespace korvel::request {
namespace {

using testing::Backend;
using testing::node_n;
using testing::node_record;
using testing::SessionStore;

PlanCache::Entry entry() {
  return PlanCache::Entry{std::make_shared<const PlannerStatistics>(),
                          std::make_shared<const plan::LogicalPlan>(plan::Argument{})};
}

TEST(PlanCache, EntriesByTextAndSwitches) {
  PlanCache cache;
  const optimize::OptimizerSwitches plain{}, factorised{false, true};
  const PlanCache::Entry e = entry();
  cache.insert("RETURN 1", plain, e);
  ASSERT_TRUE(cache.find("RETURN 1", plain));
  EXPECT_EQ(cache.find("RETURN 1", plain)->plan, e.plan);
  EXPECT_FALSE(cache.find("RETURN 1", factorised));
  EXPECT_FALSE(cache.find("RETURN 2", plain));

  // Long texts and entries without a plan are not kept.
  const std::string long_text(PlanCache::kMaxTextBytes, ' ');
  cache.insert(long_text, plain, entry());
  cache.insert("RETURN 3", plain, PlanCache::Entry{e.statistics, nullptr});
  EXPECT_FALSE(cache.find(long_text, plain));
  EXPECT_FALSE(cache.find("RETURN 3", plain));

  // Entries planned with other statistics go when a new one comes in.
  const PlanCache::Entry newer = entry();
  cache.insert("RETURN 5", plain, newer);
  EXPECT_FALSE(cache.find("RETURN 1", plain));
  EXPECT_EQ(cache.size(), 1u);

  // A full cache starts over.
  for (size_t i = cache.size(); i < PlanCache::kMaxEntries; ++i) {
    cache.insert("RETURN " + std::to_string(100 + i), plain, PlanCache::Entry{newer.statistics, e.plan});
  }
  EXPECT_EQ(cache.size(), PlanCache::kMaxEntries);
  cache.insert("RETURN 4", plain, PlanCache::Entry{newer.statistics, e.plan});
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.find("RETURN 4", plain));
}

Result<CypherRows, CypherFailure> run(WriterSession& s, std::string_view q, QueryParams params = {}) {
  return run_cypher(nullptr, q, s, params);
}

std::vector<std::string> names(WriterSession& s, const std::string& email) {
  QueryParams params;
  params.insert_or_assign("e", RuntimeValue(email));
  auto r = run(s, "MATCH (n:P) WHERE n.email = $e RETURN n.name AS name ORDER BY name", params);
  EXPECT_TRUE(r) << r.error().message;
  std::vector<std::string> out;
  if (r) {
    for (const Row& row : r->rows) out.push_back(*row.at("name").get_if<std::string>());
  }
  return out;
}

TEST(PlanCacheRequests, RepeatedTextsAnswerForTheirParametersDataAndSchema) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  EXPECT_TRUE(names(*s, "a").empty());
  ASSERT_TRUE(s->upsert_node("P", node_n(1), node_record({{"email", PropertyValue("a")}, {"name", PropertyValue("ann")}})));
  ASSERT_TRUE(s->upsert_node("P", node_n(2), node_record({{"email", PropertyValue("b")}, {"name", PropertyValue("bob")}})));
  ASSERT_TRUE(s->commit_batch());
  EXPECT_EQ(names(*s, "a"), std::vector<std::string>{"ann"});
  EXPECT_EQ(names(*s, "b"), std::vector<std::string>{"bob"});

  // A constraint and an index change what the optimiser may use.
  ASSERT_TRUE(run(*s, "CREATE CONSTRAINT FOR (n:P) REQUIRE n.email IS UNIQUE"));
  EXPECT_EQ(names(*s, "a"), std::vector<std::string>{"ann"});
  ASSERT_TRUE(run(*s, "CREATE INDEX FOR (n:P) ON (n.name)"));
  ASSERT_TRUE(s->upsert_node("P", node_n(3), node_record({{"email", PropertyValue("c")}, {"name", PropertyValue("cy")}})));
  ASSERT_TRUE(s->commit_batch());
  EXPECT_EQ(names(*s, "c"), std::vector<std::string>{"cy"});
  ASSERT_TRUE(s->tombstone_node(node_n(1)));
  ASSERT_TRUE(s->commit_batch());
  EXPECT_TRUE(names(*s, "a").empty());
}

TEST(PlanCacheRequests, SchemaCommandsAndFailingTextsRunEveryTime) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  ASSERT_TRUE(run(*s, "CREATE FULLTEXT INDEX t ON :Doc(body)"));
  auto again = run(*s, "CREATE FULLTEXT INDEX t ON :Doc(body)");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("a text index named `t` already exists"), std::string::npos)
      << again.error().message;
  for (int i = 0; i < 2; ++i) {
    auto bad = run(*s, "MATCH (n RETURN n");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, FailureKind::Parse);
    auto unbound = run(*s, "RETURN x");
    ASSERT_FALSE(unbound);
    EXPECT_EQ(unbound.error().kind, FailureKind::Lower);
  }
}

}  // namespace
}  // namespace korvel::request
