// Schema commands against a writer session: a failed manifest commit leaves
// the session's catalog and unique index as they were; a committed one
// installs the new catalog and empties the unique index.
#include <gtest/gtest.h>

#include "../../storage/session/session_fixture.h"
#include "korvel/query/request/cypher_request.h"
#include "korvel/query/request/schema_commands.h"
#include "korvel/query/write/node_staging.h"
#include "korvel/storage/memtable/unique_index.h"

namespace korvel::request {
namespace {

using testing::Backend;
using testing::node_n;
using testing::node_record;
using testing::SessionStore;

// Sends the text through run_cypher without parameters, so a failure comes back as the
// CypherFailure that a request gets, with its kind and message. The int8 test below goes round
// this and calls run_schema_command itself.
Result<CypherRows, CypherFailure> run(WriterSession& s, std::string_view q) {
  return run_cypher(nullptr, q, s, {});
}

// Fills the unique index's entry for P(email) from a scan of the label.
void fill_unique_entry(WriterSession& s) {
  const std::string labels[] = {"P"};
  // The email "fresh" and node 99 match nothing that the callers have stored, so the uniqueness
  // check passes. It is called for what it leaves behind, the entry for P(email), and both callers
  // declare that constraint first.
  PropertyMap props{{"email", PropertyValue("fresh")}};
  ASSERT_TRUE(writer::check_node_uniqueness(s, labels, props, node_n(99)));
  auto entry = s.unique_index()->entry(ConstraintKey{"P", {"email"}});
  // The lookup result and the value inside it are tested separately, since a lookup that works may
  // still find no entry.
  ASSERT_TRUE(entry && entry->has_value());
}

// Looks the entry up without running a uniqueness check, because such a check could fill the entry
// again and hide that a command had emptied it.
bool has_unique_entry(WriterSession& s) {
  auto entry = s.unique_index()->entry(ConstraintKey{"P", {"email"}});
  return entry && entry->has_value();
}

using CommitCase = std::tuple<const char*, FaultInjectingStore::PutFault>;
// Each parameter pairs a schema command with the way in which the manifest put fails.
class SchemaCommandCommit : public ::testing::TestWithParam<CommitCase> {};

TEST_P(SchemaCommandCommit, FailedManifestCommitLeavesTheSessionAsItWas) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  ASSERT_TRUE(run(*s, "CREATE CONSTRAINT FOR (n:P) REQUIRE n.email IS UNIQUE"));
  ASSERT_TRUE(s->upsert_node("P", node_n(1), node_record({{"email", PropertyValue("a")}})));
  ASSERT_TRUE(s->commit_batch());
  // The indexes v and t are there for the two DROP commands in the parameter list to remove. The
  // CREATE commands in that list use other names or properties, so they do not collide with this
  // setup.
  ASSERT_TRUE(run(*s, "CREATE VECTOR INDEX v ON :Doc(emb) METRIC cosine DIMENSION 4"));
  ASSERT_TRUE(run(*s, "CREATE FULLTEXT INDEX t ON :Doc(body)"));
  // The entry is filled after the last setup command, because a catalog change such as CREATE
  // INDEX would empty it again.
  fill_unique_entry(*s);
  // This has to be a copy: a reference would follow the session's manifest, and the comparisons
  // below would compare it with itself.
  const Manifest before = s->manifest_state().manifest;

  const char* command = std::get<0>(GetParam());
  // The fault is armed only now, so that the setup's own commits go through. Both kinds of fault
  // on the manifest put must make the command fail, unlike the pointer put further down, where a
  // write that lands counts as committed.
  store.faults().fail_put(std::get<1>(GetParam()), 1, "manifest", true);
  auto r = run(*s, command);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::Storage);
  EXPECT_TRUE(r.error().message.starts_with("korvel storage error: ")) << r.error().message;
  EXPECT_TRUE(s->manifest_state().manifest == before);
  // The entry must still be there, which holds only if the unique index is emptied after the
  // commit has succeeded and not before.
  EXPECT_TRUE(has_unique_entry(*s));

  // The same command goes through once the store works again, and only
  // then changes the catalog.
  store.faults().clear_faults();
  auto again = run(*s, command);
  ASSERT_TRUE(again) << again.error().message;
  // Exactly one version is added, so the failed attempt used up none: from version 5, say, the
  // retry gives 6 and not 7.
  EXPECT_EQ(s->manifest_state().manifest.version, before.version + 1);
  EXPECT_FALSE(s->manifest_state().manifest == before);
  // The session still commits on top of the new catalog.
  ASSERT_TRUE(s->upsert_node("P", node_n(2), node_record({{"email", PropertyValue("b")}})));
  ASSERT_TRUE(s->commit_batch());
  // Opening the store again reads the catalog back from it, so a change that was installed only in
  // the session's memory would show as a difference here.
  auto reopened = store.open();
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->manifest_state().manifest.schema == s->manifest_state().manifest.schema);
  EXPECT_EQ(reopened->manifest_state().manifest.vector_indexes,
            s->manifest_state().manifest.vector_indexes);
}

// Six commands times two faults give twelve cases, each with a store of its own. A command added
// here must be valid after the setup above and must change the manifest, or the retry's version
// check fails.
INSTANTIATE_TEST_SUITE_P(
    Commands, SchemaCommandCommit,
    ::testing::Combine(::testing::Values("CREATE INDEX FOR (n:P) ON (n.age)",
                                         "CREATE CONSTRAINT FOR (n:P) REQUIRE n.handle IS UNIQUE",
                                         "CREATE VECTOR INDEX w ON :Doc(emb) METRIC dot DIMENSION 4",
                                         "CREATE FULLTEXT INDEX u ON :Doc(title)",
                                         "DROP VECTOR INDEX v", "DROP INDEX t"),
                       ::testing::Values(FaultInjectingStore::PutFault::FailBefore,
                                         FaultInjectingStore::PutFault::FailAfter)));

// The pointer copy lands although its put reports a failure: the version is
// committed, so the command succeeds and the session installs it.
TEST(SchemaCommands, PublishedDespiteAReportedFailureIsInstalled) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  // Taken before the command, to show that the session moves on by one version even though the put
  // reported an error.
  const uint64_t version = s->manifest_state().manifest.version;
  store.faults().fail_put(FaultInjectingStore::PutFault::FailAfter, 1, "pointer");
  auto r = run(*s, "CREATE INDEX FOR (n:P) ON (n.x)");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(s->manifest_state().manifest.version, version + 1);
  // A further commit must work from the installed version; a session that had stayed on the old
  // one would be behind the store's pointer.
  ASSERT_TRUE(s->upsert_node("P", node_n(1), node_record({{"x", PropertyValue(int64_t{1})}})));
  ASSERT_TRUE(s->commit_batch());
  auto reopened = store.open();
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->manifest_state().manifest.schema.labels.at("P").properties.at(0).indexed);
}

// The drop runs first, while there is still an entry to keep. The index on age has nothing to do
// with email, yet the email entry goes, because the unique index is emptied as a whole and not
// constraint by constraint.
TEST(SchemaCommands, CatalogChangesEmptyTheUniqueIndexAndDropsKeepIt) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  ASSERT_TRUE(run(*s, "CREATE CONSTRAINT FOR (n:P) REQUIRE n.email IS UNIQUE"));
  ASSERT_TRUE(run(*s, "CREATE FULLTEXT INDEX t ON :Doc(body)"));
  fill_unique_entry(*s);
  ASSERT_TRUE(run(*s, "DROP INDEX t"));
  EXPECT_TRUE(has_unique_entry(*s));
  ASSERT_TRUE(run(*s, "CREATE INDEX FOR (n:P) ON (n.age)"));
  EXPECT_FALSE(has_unique_entry(*s));
}

TEST(SchemaCommands, IfNotExistsLeavesTheManifestVersion) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  ASSERT_TRUE(run(*s, "CREATE VECTOR INDEX v ON :Doc(emb) METRIC cosine DIMENSION 4"));
  const uint64_t version = s->manifest_state().manifest.version;
  auto again = run(*s, "CREATE VECTOR INDEX v IF NOT EXISTS ON :Doc(emb) METRIC cosine DIMENSION 4");
  // The repeated declaration succeeds with no columns and no rows, and the unchanged version below
  // shows that it commits nothing.
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->columns.empty());
  EXPECT_TRUE(again->rows.empty());
  EXPECT_EQ(s->manifest_state().manifest.version, version);
  const auto& v = s->manifest_state().manifest.vector_indexes.at(0);
  // The statement names only metric and dimension, so these three are the values that a
  // declaration gets when it leaves them out.
  EXPECT_EQ(v.r, 64u);
  EXPECT_EQ(v.l_build, 128u);
  EXPECT_FLOAT_EQ(v.alpha, 1.2f);
}

TEST(SchemaCommands, DeclaredTypesFollowTheData) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  // Node 1 holds a null for a, which tells nothing about the type, so Int64 has to come from the 4
  // in node 2.
  ASSERT_TRUE(s->upsert_node("P", node_n(1), node_record({{"a", PropertyValue()}})));
  ASSERT_TRUE(s->upsert_node("P", node_n(2), node_record({{"a", PropertyValue(int64_t{4})},
                                                          {"b", PropertyValue(2.5)}})));
  ASSERT_TRUE(s->commit_batch());
  // The order of these commands fixes the positions checked below: a is 0, b is 1 and c is 2.
  ASSERT_TRUE(run(*s, "CREATE CONSTRAINT FOR (n:P) REQUIRE n.a IS UNIQUE"));
  ASSERT_TRUE(run(*s, "CREATE INDEX FOR (n:P) ON (n.b)"));
  ASSERT_TRUE(run(*s, "CREATE INDEX FOR (n:P) ON (n.c)"));
  ASSERT_TRUE(run(*s, "CREATE CONSTRAINT FOR (n:P) REQUIRE (n.x, n.y) IS UNIQUE"));
  const LabelDef& p = s->manifest_state().manifest.schema.labels.at("P");
  ASSERT_EQ(p.properties.size(), 3u);  // the two-property constraint declares nothing
  EXPECT_EQ(p.properties[0].name, "a");
  EXPECT_EQ(p.properties[0].data_type.kind, DataType::Kind::Int64);
  EXPECT_TRUE(p.properties[0].unique);
  EXPECT_EQ(p.properties[1].data_type.kind, DataType::Kind::Float64);
  EXPECT_TRUE(p.properties[1].indexed);
  // No node has c, so there is no data to take a type from and it is declared as Utf8.
  EXPECT_EQ(p.properties[2].data_type.kind, DataType::Kind::Utf8);
}

// The parser refuses this clause first; the command keeps its own check for
// clauses built some other way, IF NOT EXISTS or not.
TEST(SchemaCommands, Int8WithAnotherMetricIsRefused) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  // With IF NOT EXISTS the command must still be refused, and not pass quietly because no index of
  // that name exists.
  for (bool if_not_exists : {false, true}) {
    cypher::CreateVectorIndex c;
    c.name.name = "v";
    c.label.name = "Doc";
    c.property.name = "emb";
    c.metric = cypher::VectorMetric::Dot;
    c.dimension = 4;
    c.options.quantization = cypher::VectorQuantization::Int8;
    c.if_not_exists = if_not_exists;
    auto r = run_schema_command(cypher::Clause{c}, *s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "precondition failed: vector index `v`: int8 quantization requires metric cosine");
  }
  EXPECT_TRUE(s->manifest_state().manifest.vector_indexes.empty());
}

TEST(SchemaCommands, FencedSessionIsRefused) {
  SessionStore store(Backend::Memory);
  auto old = store.open();
  auto newer = store.open();  // claims the namespace under a later epoch
  ASSERT_TRUE(run(*newer, "CREATE INDEX FOR (n:P) ON (n.x)"));
  // The property differs from the one the newer session indexed, so the refusal comes from the
  // lost claim on the namespace and not from a duplicate index.
  auto r = run(*old, "CREATE INDEX FOR (n:P) ON (n.y)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("korvel storage error: ")) << r.error().message;
}

}  // namespace
}  // namespace korvel::request
