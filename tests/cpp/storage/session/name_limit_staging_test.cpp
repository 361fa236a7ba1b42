/*
 * Runs a table of staging calls against one in-memory session, giving each first a name one byte
 * over the limit and then one exactly at it. The overlong call must fail with a CoreError and
 * leave the staging area empty. The call at the limit must then succeed on the same session and
 * stage a single entry. The session is shared by the whole table, so each pass discards what it
 * staged before the next begins.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "session_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::edge_record;
using testing::node_n;
using testing::node_record;
using testing::SessionStore;

// Labels of 204 bytes and edge types of 201 fit a 255-byte file name in
// namespace "ns"; one byte more is refused by every staging entry point.
TEST(NameLimitStaging, EveryStagingPathRefusesANameTooLong) {
  SessionStore store{Backend::Memory};
  auto s = store.open();
  const std::string label(204, 'L');
  const std::string type(201, 'T');
  using Stage = std::function<Result<uint64_t, StorageError>(const std::string& label,
                                                             const std::string& type)>;
  // Every stage receives both names and uses the one its entry point takes, so a single loop can
  // drive node and edge calls alike.
  struct Case {
    const char* what;
    Stage stage;
  } cases[] = {
      {"upsert_node",
       [&](const std::string& l, const std::string&) { return s->upsert_node(l, node_n(1), node_record({})); }},
      {"upsert_node_with_labels",
       [&](const std::string& l, const std::string&) {
         // The long label comes second, behind a short one, so checking just the first label of
         // the set would not be enough to refuse it.
         const std::string labels[] = {"A", l};
         return s->upsert_node_with_labels(labels, node_n(1), node_record({}));
       }},
      {"upsert_encoded_node",
       [&](const std::string& l, const std::string&) {
         NodeWriteRecord r = node_record({});
         // Encoding has to come before the return statement, which moves the record away.
         auto entry = WriterSession::encode_node_entry(node_n(1), r);
         return s->upsert_encoded_node(l, node_n(1), std::move(r), std::move(entry));
       }},
      {"upsert_edge",
       [&](const std::string&, const std::string& t) {
         return s->upsert_edge(t, node_n(1), node_n(2), edge_record({}));
       }},
      {"upsert_encoded_edge",
       [&](const std::string&, const std::string& t) {
         return s->upsert_encoded_edge(t, node_n(1), node_n(2),
                                       WriterSession::encode_edge_record(edge_record({})));
       }},
      {"upsert_encoded_edge_entry",
       [&](const std::string&, const std::string& t) {
         return s->upsert_encoded_edge_entry(
             t, node_n(1), node_n(2), WriterSession::encode_edge_entry(t, node_n(1), node_n(2), edge_record({})));
       }},
      {"tombstone_edge",
       [&](const std::string&, const std::string& t) { return s->tombstone_edge(t, node_n(1), node_n(2)); }},
  };
  for (const Case& c : cases) {
    // Makes a label of 205 bytes and an edge type of 202, each one past its limit.
    auto refused = c.stage(label + "x", type + "x");
    ASSERT_FALSE(refused) << c.what;
    EXPECT_TRUE(refused.error().is<CoreError>()) << c.what;
    EXPECT_NE(refused.error().to_string().find("is too long: object names built from it would exceed 255 bytes"),
              std::string::npos)
        << c.what << ": " << refused.error().to_string();
    EXPECT_TRUE(s->staged_entries().empty()) << c.what;
    ASSERT_TRUE(c.stage(label, type)) << c.what;
    EXPECT_EQ(s->staged_entries().size(), 1u) << c.what;
    // Without this, the next case would find this entry still staged and fail its check for an
    // empty staging area.
    s->discard_staged();
  }
}

}  // namespace
}  // namespace korvel
