// Staleness of search indexes from the manifest alone, and the fetch and
// existence probe of index objects.
#include <gtest/gtest.h>

#include "korvel/storage/read/search/search_sidecar.h"
#include "storage/read/search/search_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::node_n;
using testing::SearchStore;

// Only the first byte varies and the rest stay zero, so a case can write its key range as two
// single bytes.
SstKey key(uint8_t b) {
  SstKey k{};
  k[0] = b;
  return k;
}

// Nothing checks that lo is at or below hi, which lets a case pass an inverted range such as
// 0x90..0x80 on purpose.
SstDescriptor sst(SstKind kind, std::string scope, uint64_t max_lsn, uint8_t lo, uint8_t hi) {
  SstDescriptor d;
  d.kind = kind;
  d.scope = std::move(scope);
  d.max_lsn = max_lsn;
  d.min_key = key(lo);
  d.max_key = key(hi);
  return d;
}

// An SST with an empty scope, so its labels are told only by the label index. Each pair in counts
// is a label id and its number of postings. Passing nullopt leaves the label index out altogether,
// while an empty vector records one that lists no labels; the cases need both.
SstDescriptor multi_label(uint64_t max_lsn, uint8_t lo, uint8_t hi,
                          std::optional<std::vector<std::pair<uint32_t, uint64_t>>> counts) {
  SstDescriptor d = sst(SstKind::Nodes, "", max_lsn, lo, hi);
  if (!counts) return d;
  uint64_t postings = 0;
  // Summing the pairs keeps the total consistent with them: {0, 5} and {1, 0} give 5 for both
  // row_count and the posting total.
  for (const auto& c : *counts) postings += c.second;
  d.row_count = postings;
  d.label_index = LabelIndexDescriptor{"x.labelidx.bin", 1, counts->size(), postings, *counts};
  return d;
}

// Counts that do not add up to their posting total: damage, not a word to
// trust.
SstDescriptor miscounted(uint64_t max_lsn, uint8_t lo, uint8_t hi) {
  SstDescriptor d = multi_label(max_lsn, lo, hi, std::vector<std::pair<uint32_t, uint64_t>>{{0, 5}, {1, 0}});
  // The pairs sum to 5, so a total of 9 contradicts them, while row_count stays at 5.
  d.label_index->posting_count = 9;
  return d;
}

TEST(SearchIndexStale, ManifestCases) {
  // The index "ix" over label "L" (id 1) covers keys 0x40..0x60 up to LSN 10.
  const SstDescriptor ix = sst(SstKind::TextIndex, "ix", 10, 0x40, 0x60);
  // With defined false the manifest holds index SSTs but no definition of "ix", so nothing there
  // ties the index to label "L".
  struct Case {
    const char* name;
    std::vector<SstDescriptor> ssts;
    bool defined;
    bool stale;
  };
  // A node SST counts as newer only above the index LSN: 10 is still fresh, 11 is not. A newer SST
  // of "L" makes the index stale wherever its keys lie; one of another label does so only if its
  // range meets 0x40..0x60, ends included, so starting at 0x60 is stale and at 0x61 is not. An
  // inverted range is stale too, since it cannot prove the SST lies apart. With index SSTs at LSN
  // 10 and 20, a node SST at 15 is already newer than the older one.
  const std::vector<Case> cases = {
      {"no index objects, no node SST", {}, true, false},
      {"no index objects, a node SST", {sst(SstKind::Nodes, "L", 1, 0, 1)}, true, true},
      {"older node SST of the label", {ix, sst(SstKind::Nodes, "L", 9, 0x40, 0x60)}, true, false},
      {"node SST at the index LSN", {ix, sst(SstKind::Nodes, "L", 10, 0x40, 0x60)}, true, false},
      {"newer node SST of the label, far keys", {ix, sst(SstKind::Nodes, "L", 11, 0xF0, 0xF1)}, true, true},
      {"newer SST of another label above", {ix, sst(SstKind::Nodes, "M", 11, 0x61, 0x70)}, true, false},
      {"newer SST of another label touching", {ix, sst(SstKind::Nodes, "M", 11, 0x60, 0x70)}, true, true},
      {"newer SST of another label, bad range", {ix, sst(SstKind::Nodes, "M", 11, 0x90, 0x80)}, true, true},
      {"multi-label SST without a label index", {ix, multi_label(11, 0xF0, 0xF1, std::nullopt)}, true, true},
      {"multi-label SST with empty counts", {ix, multi_label(11, 0xF0, 0xF1, std::vector<std::pair<uint32_t, uint64_t>>{})}, true, true},
      {"multi-label SST holding the label", {ix, multi_label(11, 0xF0, 0xF1, {{{1, 3}}})}, true, true},
      {"multi-label SST, zero of the label, apart", {ix, multi_label(11, 0xF0, 0xF1, {{{0, 5}, {1, 0}}})}, true, false},
      {"multi-label SST, zero of the label, miscounted", {ix, miscounted(11, 0xF0, 0xF1)}, true, true},
      {"multi-label SST, zero of the label, overlapping", {ix, multi_label(11, 0x50, 0xF1, {{{0, 5}}})}, true, true},
      {"two index SSTs: the older one bounds", {ix, sst(SstKind::TextIndex, "ix", 20, 0x00, 0x01), sst(SstKind::Nodes, "L", 15, 0, 1)}, true, true},
      {"no definition, older node SST", {ix, sst(SstKind::Nodes, "L", 10, 0, 1)}, false, false},
      {"no definition, newer node SST", {ix, sst(SstKind::Nodes, "Q", 11, 0xF0, 0xF1)}, false, true},
      {"other kinds never count", {ix, sst(SstKind::EdgesFwd, "L", 99, 0x40, 0x60)}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    // The order matters: "L" comes second and so has id 1, the id that the label counts in the
    // cases refer to.
    m.label_dict = LabelDict::from_names({"M", "L"});
    if (c.defined) m.text_indexes.push_back(TextIndexDescriptor::make("ix", "L", {"body"}));
    m.ssts = c.ssts;
    const ManifestState state = ManifestState::make({}, std::nullopt, std::nullopt, std::move(m));
    EXPECT_EQ(read::search_index_stale(state, "ix", SstKind::TextIndex), c.stale);
    // The same SSTs under the vector kind belong to no vector index.
    EXPECT_TRUE(read::find_by_id_and_name(*state.index, SstKind::VectorGraph, "ix") == std::nullopt);
  }
}

class SidecarFetch : public ::testing::TestWithParam<Backend> {
 protected:
  SearchStore db_{GetParam()};
};

// The object is uploaded under the key from the store's path builder but read through the
// descriptor's path, so both routes must reach the same key. A deleted object is then an empty
// result or false, not an error.
TEST_P(SidecarFetch, FetchAndProbeFollowTheObject) {
  // Names that the key builder must encode still resolve to the uploaded key.
  for (const char* name : {"plain", "a/b", "50%", "..", "x/../y", "naïve ☃"}) {
    SCOPED_TRACE(name);
    const std::string file = sst_file::text_index(sst_file::new_object_id(), name);
    SstDescriptor d;
    d.path = sst_descriptor_path(1, file);
    const std::string body = "object body";
    ASSERT_TRUE(db_.store().handle().store->put(db_.store().paths().sst_object(1, file),
        Bytes(body), PutMode::create()));
    // Both reads must work with no cache at all and with a fresh one.
    for (auto cache : {std::shared_ptr<CacheSet>(), testing::search_cache(1 << 20)}) {
      Snapshot snap = db_.snapshot(cache);
      auto fetched = read::fetch_sidecar_bytes_cached(snap, d, nullptr);
      ASSERT_TRUE(fetched) << fetched.error().to_string();
      ASSERT_TRUE(*fetched);
      EXPECT_EQ((*fetched)->view(), body);
      auto exists = read::sidecar_object_exists(snap, d, nullptr);
      ASSERT_TRUE(exists) << exists.error().to_string();
      EXPECT_TRUE(*exists);
    }
    db_.delete_object(d.path);
    // This snapshot is not handed the loop's caches, so bytes kept there cannot stand in for the
    // deleted object.
    Snapshot snap = db_.snapshot();
    auto fetched = read::fetch_sidecar_bytes_cached(snap, d, nullptr);
    ASSERT_TRUE(fetched) << fetched.error().to_string();
    EXPECT_FALSE(*fetched);
    auto exists = read::sidecar_object_exists(snap, d, nullptr);
    ASSERT_TRUE(exists) << exists.error().to_string();
    EXPECT_FALSE(*exists);
  }
}

// No object is ever put at this path, so a read that reached the store would succeed and report
// absence. Getting the deadline error instead shows that the deadline is checked first.
TEST_P(SidecarFetch, PassedDeadlineFailsBeforeTheStore) {
  SstDescriptor d;
  d.path = "sst/level1/absent.ft";
  // A deadline one second in the past has expired before the first check, so the test needs no
  // waiting.
  ReadContext past(ReadContext::Clock::now() - std::chrono::seconds(1));
  Snapshot snap = db_.snapshot();
  auto fetched = read::fetch_sidecar_bytes_cached(snap, d, &past);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().to_string(), "read query exceeded its deadline");
  auto exists = read::sidecar_object_exists(snap, d, &past);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().to_string(), "read query exceeded its deadline");
}

INSTANTIATE_TEST_SUITE_P(Stores, SidecarFetch, ::testing::Values(Backend::Memory, Backend::Local),
                         testing::backend_name);

}  // namespace
}  // namespace korvel
