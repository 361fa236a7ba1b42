// The node rules as every staging path of the session applies them: a
// breach stages nothing, takes no LSN and interns no label, whichever of the
// three node upserts carried the version.
#include "korvel/storage/session/node_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "korvel/storage/manifest/manifest_store.h"
#include "session_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::node_n;
using testing::node_record;
using testing::SessionStore;

PropertyValue list_of(std::vector<PropertyValue> items) { return PropertyValue(PropertyList(std::move(items))); }

// Req.k NOT NULL; a vector index of dimension 2 on Doc.emb.
void declare_rules(WriterSession& s, SessionStore& store) {
  // The rules have to be in the manifest the session works from, so they are committed through its
  // compaction hook: the callback derives a successor of the current manifest, adds the rules and
  // commits it to the same store. The int in the result is unused here.
  auto done = s.install_compaction<int>(
      [&](const ManifestState& base, const WriterIdentity& id, WriterSession&)
          -> Result<std::pair<ManifestState, int>, StorageError> {
        Manifest next = base.manifest.successor(id.writer_id);
        KORVEL_TRY(next.schema.upsert_property_def("Req", "k", DataType::of(DataType::Kind::Utf8), false, false));
        // Req gets its first property just above, so index 0 is k.
        next.schema.labels.at("Req").properties.at(0).nullable = false;
        // The dimension of 2 is the number that the refusal messages below quote.
        next.vector_indexes.push_back(
            VectorIndexDescriptor{"doc_emb", "Doc", "emb", 2, VectorMetric::Cosine, 8, 16, 1.2f});
        auto state = ManifestStore(store.handle()).commit(std::move(next), id, base);
        if (!state) return unexpected(std::move(state).error());
        return std::pair{std::move(*state), 0};
      });
  // ASSERT macros return from the enclosing function, which a constructor does not allow; that is
  // why this check sits in a void helper. A fatal failure here still keeps the test body from
  // running.
  ASSERT_TRUE(done) << done.error().to_string();
}

class NodeRules : public ::testing::Test {
 protected:
  // The body runs after both members are initialised, so the session is already open. The store
  // must stay declared before the session, which is opened from it and has to be destroyed first.
  NodeRules() { declare_rules(*s_, store_); }
  SessionStore store_{Backend::Memory};
  std::unique_ptr<WriterSession> s_ = store_.open();
};

// The three ways a node upsert reaches the session.
using Upsert = std::function<Result<uint64_t, StorageError>(WriterSession&, const std::string&, PropertyMap)>;

// Each entry writes the same node 9, so the three paths differ only in how the version is handed
// over.
std::vector<std::pair<const char*, Upsert>> upserts() {
  return {
      {"upsert_node",
       [](WriterSession& s, const std::string& label, PropertyMap p) {
         return s.upsert_node(label, node_n(9), node_record(std::move(p)));
       }},
      {"upsert_node_with_labels",
       [](WriterSession& s, const std::string& label, PropertyMap p) {
         // The label with the rules comes second, so a path that judged only the first label would
         // let the breach through.
         const std::vector<std::string> labels{"Other", label};
         return s.upsert_node_with_labels(labels, node_n(9), node_record(std::move(p)));
       }},
      {"upsert_encoded_node",
       [](WriterSession& s, const std::string& label, PropertyMap p) {
         NodeWriteRecord record{std::move(p), 1, {0}};
         // The entry is encoded before the session sees the record, so it carries the properties
         // exactly as the caller gave them. The numeric list test nevertheless expects the
         // converted vector in the staged payload.
         auto entry = WriterSession::encode_node_entry(node_n(9), record);
         return s.upsert_encoded_node(label, node_n(9), std::move(record), std::move(entry));
       }},
  };
}

TEST_F(NodeRules, EveryUpsertRefusesABreachAndStagesNothing) {
  // The Doc cases separate two failures. A numeric vector of the wrong length, 1 or 3 instead of
  // 2, is reported by its dimension. A value that is not numeric throughout is reported as such,
  // even when the list has the right length of two; the string is not parsed into numbers. For
  // Req, a missing key and an explicit null get different messages.
  struct Case {
    std::string label;
    PropertyMap properties;
    std::string message;
  } cases[] = {
      {"Doc", {{"emb", list_of({PropertyValue(int64_t{1})})}},
       "Doc.emb embedding has dim 1 but vector index `doc_emb` declares 2 (dimension constraint)"},
      {"Doc", {{"emb", PropertyValue(std::vector<float>{1, 2, 3})}},
       "Doc.emb embedding has dim 3 but vector index `doc_emb` declares 2 (dimension constraint)"},
      {"Doc", {{"emb", list_of({PropertyValue(int64_t{1}), PropertyValue(std::string("x"))})}},
       "Doc.emb must be a numeric vector for index `doc_emb` (dimension constraint)"},
      {"Doc", {{"emb", PropertyValue(std::string("1,2"))}},
       "Doc.emb must be a numeric vector for index `doc_emb` (dimension constraint)"},
      {"Req", {}, "Req.k is declared NOT NULL but is missing (not-null constraint)"},
      {"Req", {{"k", PropertyValue()}}, "Req.k is declared NOT NULL but was set to null (not-null constraint)"},
  };
  for (const auto& [name, upsert] : upserts()) {
    for (const Case& c : cases) {
      // The next LSN and the label count are read before the call and compared after it. As a
      // refusal changes neither, one session can serve every pairing of path and case.
      const uint64_t lsn = s_->next_lsn();
      const size_t labels = s_->label_dict().names().size();
      auto r = upsert(*s_, c.label, c.properties);
      ASSERT_FALSE(r) << name << " " << c.message;
      const CoreError* e = r.error().get_if<CoreError>();
      ASSERT_NE(e, nullptr) << name;
      EXPECT_EQ(e->kind(), CoreError::Kind::Schema) << name;
      EXPECT_EQ(e->message(), c.message) << name;
      EXPECT_EQ(s_->next_lsn(), lsn) << name;
      EXPECT_TRUE(s_->staged_entries().empty()) << name;
      EXPECT_EQ(s_->label_dict().names().size(), labels) << name;
    }
  }
}

TEST_F(NodeRules, ANumericListUnderTheIndexIsStagedAsAFloatVector) {
  for (const auto& [name, upsert] : upserts()) {
    // Clears what the previous path staged, so the count of one below belongs to this path alone.
    s_->discard_staged();
    // Mixes an integer with a double: both must end up as floats, 1 as 1.0 and 2.5 unchanged.
    PropertyMap p{{"emb", list_of({PropertyValue(int64_t{1}), PropertyValue(2.5)})},
                  {"other", list_of({PropertyValue(int64_t{7})})}};
    ASSERT_TRUE(upsert(*s_, "Doc", p)) << name;
    ASSERT_EQ(s_->staged_changes().size(), 1u) << name;
    // Reads the version back from the staged payload, so the check covers what would be written
    // and not just the record in memory.
    auto staged = NodeWriteRecord::from_json(*s_->staged_changes()[0].payload);
    ASSERT_TRUE(staged) << name;
    EXPECT_EQ(staged->properties.at("emb"), PropertyValue(std::vector<float>{1.0f, 2.5f})) << name;
    // A list under no index stays a list.
    EXPECT_EQ(staged->properties.at("other"), p.at("other")) << name;
  }
}

TEST_F(NodeRules, AScopeChecksWhatAWriteChanged) {
  const std::vector<std::string> doc{"Doc"};
  // The embedding has one component where the index wants two, so any scope that judges it must
  // refuse the write.
  PropertyMap stale{{"emb", list_of({PropertyValue(int64_t{1})})}, {"name", PropertyValue(std::string("n"))}};
  // Another property changed: the stale vector is not judged again.
  const NodeRuleScope name_only{std::nullopt, std::vector<std::string>{"name"}, true};
  EXPECT_TRUE(s_->upsert_node_with_labels(doc, node_n(1), node_record(stale), name_only));
  // Leaving out the scope applies all the rules, so the same record that passed above is refused.
  EXPECT_FALSE(s_->upsert_node_with_labels(doc, node_n(1), node_record(stale)));
  EXPECT_TRUE(s_->upsert_node_with_labels(doc, node_n(1), node_record(stale), NodeRuleScope::nothing()));
  // Only the named labels bring their rules.
  const std::vector<std::string> both{"Doc", "Req"};
  // The first member limits the labels, the second the properties, and an absent list sets no
  // limit. The last decides whether a missing NOT NULL property is an error. Here Doc is left out,
  // so its bad vector passes, and the absent k passes because the flag is off.
  const NodeRuleScope req_only{std::vector<std::string>{"Req"}, std::nullopt, false};
  EXPECT_TRUE(s_->upsert_node_with_labels(both, node_n(2), node_record(stale), req_only));
  const NodeRuleScope req_not_null{std::vector<std::string>{"Req"}, std::nullopt, true};
  // Only the flag differs from the write before, and now the missing k is refused.
  auto missing = s_->upsert_node_with_labels(both, node_n(2), node_record(stale), req_not_null);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "core error: schema error: Req.k is declared NOT NULL but is missing "
                                         "(not-null constraint)");
}

TEST(NodeRulesCheck, LabelsWithoutRulesAndNullsPass) {
  // An empty schema declares nothing NOT NULL, so the vector index is the only possible source of
  // a rule.
  Schema schema;
  const std::vector<VectorIndexDescriptor> indexes{
      VectorIndexDescriptor{"v", "Doc", "emb", 3, VectorMetric::Cosine, 8, 16, 1.2f}};
  const std::vector<std::string> other{"Other"};
  const std::vector<std::string> doc{"Doc"};
  // A string under emb breaks the index rule for Doc, but this write carries only the label Other,
  // so the index does not apply.
  PropertyMap wrong{{"emb", PropertyValue(std::string("x"))}};
  EXPECT_EQ(node_rules::check(schema, indexes, other, wrong, NodeRuleScope::whole()), false);
  // The index constrains a vector that is present; it does not demand one, so a null passes, as
  // does a missing key.
  PropertyMap null_value{{"emb", PropertyValue()}};
  EXPECT_EQ(node_rules::check(schema, indexes, doc, null_value, NodeRuleScope::whole()), false);
  PropertyMap absent;
  EXPECT_EQ(node_rules::check(schema, indexes, doc, absent, NodeRuleScope::whole()), false);
  // An int8 vector is accepted as it stands when its length fits, here three components for a
  // dimension of 3.
  PropertyMap int8{{"emb", PropertyValue(VecI8{{1, 2, 3}, 0.5f})}};
  EXPECT_EQ(node_rules::check(schema, indexes, doc, int8, NodeRuleScope::whole()), false);
}

}  // namespace
}  // namespace korvel
