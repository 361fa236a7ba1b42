/*
 * Pins how staging a node row through NodeRowStager treats a repeated property value, with and
 * without a unique rule on the label. Rows go into the session, whose staged entries are counted
 * to see what the calls left there.
 */
#include "korvel/query/write/merge_staging.h"

#include <gtest/gtest.h>

#include "load/load_fixture.h"

namespace korvel::writer {
namespace {

using korvel::testing::Backend;
using korvel::testing::node_n;
using korvel::testing::SessionStore;

TEST(NodeRowStager, LabelsWithoutRulesStageUnchecked) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  NodeRowStager stager(*s, "P", 1, true);
  EXPECT_FALSE(stager.checks_uniqueness());
  ASSERT_TRUE(stager.stage(node_n(1), {{"email", std::string("a")}}));
  ASSERT_TRUE(stager.stage(node_n(2), {{"email", std::string("a")}}));
  EXPECT_EQ(s->staged_entries().size(), 2u);
}

TEST(NodeRowStager, RowsAreHeldToTheLabelsUniqueProperties) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  korvel::testing::declare_unique(*s, store, "P", "email");
  EXPECT_EQ(unique_properties(s->manifest_state().manifest.schema, "P"), std::vector<std::string>{"email"});
  NodeRowStager stager(*s, "P", 0, true);
  ASSERT_TRUE(stager.checks_uniqueness());
  ASSERT_TRUE(stager.stage(node_n(1), {{"email", std::string("a")}}));
  // The same node again: its own value is no collision.
  ASSERT_TRUE(stager.stage(node_n(1), {{"email", std::string("a")}, {"n", int64_t{2}}}));
  auto clash = stager.stage(node_n(2), {{"email", std::string("a")}});
  ASSERT_FALSE(clash);
  const auto* v = clash.error().get_if<QueryError::ConstraintViolation>();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->message, "P.email = Str(\"a\") already exists (unique constraint)");
  // Both accepted rows of node 1 count, since a repeat is added and does not replace the first;
  // the refused row of node 2 must add nothing.
  EXPECT_EQ(s->staged_entries().size(), 2u);
  // Nodes without the property, or of other labels, pass.
  EXPECT_TRUE(stager.stage(node_n(3), {}));
  // Shares the session in which P already holds email a, so this shows that the claim belongs to
  // the label and not to the value alone.
  NodeRowStager other(*s, "Q", 0, true);
  EXPECT_TRUE(other.stage(node_n(4), {{"email", std::string("a")}}));
}

}  // namespace
}  // namespace korvel::writer
