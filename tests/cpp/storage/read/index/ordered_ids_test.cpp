// The first k node ids of a label by a text property, from sidecars and the
// memtable: random histories agree with a sort of the label scan; sources
// that cannot confirm an answer give none; damaged paged sidecars fall back
// to their whole form.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "korvel/core/little_endian.h"
#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/sst/paged_index/format.h"
#include "storage/read/flush_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::FixtureSidecars;
using testing::flush_to_sst;
using testing::FlushReport;
using testing::node_n;
using testing::node_record;
using testing::SessionStore;

using Ids = std::optional<std::vector<NodeId>>;

class OrderedIds : public ::testing::Test {
 protected:
  std::unique_ptr<SessionStore> store_ = std::make_unique<SessionStore>(Backend::Memory);
  std::unique_ptr<WriterSession> s_ = store_->open();

  void put(uint64_t n, PropertyMap props, std::vector<std::string> labels = {"P"}) {
    ASSERT_TRUE(s_->upsert_node_with_labels(labels, node_n(n), node_record(std::move(props))));
  }
  void commit() { ASSERT_TRUE(s_->commit_batch()); }
  void flush(FixtureSidecars sc) {
    sc.declare_text = {{"P", "name"}};
    auto r = s_->flush<FlushReport>(flush_to_sst(*store_, "P", sc));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  Snapshot snap(bool caches) {
    Snapshot snap = s_->snapshot();
    snap.set_cache_set(caches ? CacheSet::from_env(1 << 20) : nullptr);
    return snap;
  }

  // The answer a scan and sort gives: none when fewer than k nodes hold text.
  Ids expected(uint64_t k) {
    auto rows = s_->snapshot().scan_label("P");
    EXPECT_TRUE(rows) << rows.error().to_string();
    if (!rows) return std::nullopt;
    std::vector<std::pair<std::string, NodeId>> keyed;
    for (const NodeRecord& r : *rows) {
      auto it = r.properties.find("name");
      if (it == r.properties.end()) continue;
      if (const auto* s = std::get_if<std::string>(&it->second.v)) keyed.emplace_back(*s, r.id);
    }
    if (keyed.size() < k) return std::nullopt;
    std::sort(keyed.begin(), keyed.end());
    std::vector<NodeId> out;
    for (uint64_t i = 0; i < k; ++i) out.push_back(keyed[i].second);
    return out;
  }

  // The descending answer: every node without a text by id, then texts
  // from the greatest (equal ones by id) up to k in all.
  std::vector<NodeId> expected_descending(uint64_t k) {
    auto rows = s_->snapshot().scan_label("P");
    EXPECT_TRUE(rows) << rows.error().to_string();
    if (!rows) return {};
    std::vector<NodeId> out;
    std::vector<std::pair<std::string, NodeId>> keyed;
    for (const NodeRecord& r : *rows) {
      auto it = r.properties.find("name");
      const auto* s = it == r.properties.end() ? nullptr : std::get_if<std::string>(&it->second.v);
      if (s == nullptr) {
        out.push_back(r.id);
      } else {
        keyed.emplace_back(*s, r.id);
      }
    }
    std::sort(out.begin(), out.end());
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    for (size_t i = 0; i < keyed.size() && out.size() < k; ++i) out.push_back(keyed[i].second);
    return out;
  }
};

const FixtureSidecars kEquality{true, true, 64, {}, {"name"}};
const FixtureSidecars kUnique{true, true, 64, {"name"}, {}};

TEST_F(OrderedIds, RandomHistoriesAgreeWithScanAndSort) {
  // With rare nulls, descending reads meet stretches where no SST holds one.
  for (const bool rare_nulls : {false, true}) {
  for (const FixtureSidecars* sc : {&kEquality, &kUnique}) {
    const bool unique = sc == &kUnique;
    SCOPED_TRACE(unique ? "unique" : "equality");
    SCOPED_TRACE(rare_nulls ? "rare nulls" : "nulls");
    store_ = std::make_unique<SessionStore>(Backend::Memory);
    s_ = store_->open();
    std::mt19937 rng((unique ? 5 : 4) + (rare_nulls ? 10 : 0));
    uint64_t fresh = 0;
    int descending_answers = 0;
    for (int step = 0; step < 12; ++step) {
      for (int op = 0; op < 25; ++op) {
        const uint64_t n = 1 + rng() % 60;
        const int what = static_cast<int>(rng() % 10);
        // Unique sidecars hold one node per value: values never repeat there.
        const std::string name = unique ? "u" + std::to_string(1000 + fresh++)
                                        : std::string(1 + rng() % 2, static_cast<char>('a' + rng() % 4));
        if (what == 0) {
          ASSERT_TRUE(s_->tombstone_node(node_n(n)));
        } else if (what == 1) {
          put(n, {{"name", name}}, {"Q"});
        } else if (what == 2 && (!rare_nulls || step % 4 == 3)) {
          put(n, {{"other", int64_t{1}}});
        } else if (what == 3 && !unique) {
          put(n, {{"name", std::string()}});
        } else {
          put(n, {{"name", name}});
        }
      }
      commit();
      if (step == 0 || rng() % 2) flush(*sc);
      if (step == 0) continue;
      for (bool caches : {false, true}) {
        Snapshot sn = snap(caches);
        for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{3}, uint64_t{1} + rng() % 40, uint64_t{200}}) {
          auto got = sn.ordered_node_ids_by_property("P", "name", k);
          ASSERT_TRUE(got) << got.error().to_string();
          if (k == 0) {
            ASSERT_TRUE(*got);
            EXPECT_TRUE((*got)->empty());
            continue;
          }
          EXPECT_EQ(*got, expected(k)) << "step " << step << " k " << k;
          // Descending, an SST that may hold a null or hide another kind
          // refuses.
          auto down = sn.ordered_node_ids_by_property("P", "name", k, true);
          ASSERT_TRUE(down) << down.error().to_string();
          if (*down) {
            ++descending_answers;
            EXPECT_EQ(**down, expected_descending(k)) << "step " << step << " k " << k;
          }
        }
      }
    }
    // A unique sidecar lists texts alone: other values may sit in its SST
    // unseen, so a descending read refuses.
    if (rare_nulls && !unique) EXPECT_GT(descending_answers, 0);
  }
  }
}

TEST_F(OrderedIds, UndeclaredOrUnindexedOrUncoveredGivesNone) {
  put(1, {{"name", "a"}});
  put(2, {{"name", "b"}});
  commit();
  flush(FixtureSidecars{true, true, 64, {}, {}});  // an SST with no sidecar
  put(3, {{"name", "c"}});
  commit();
  Snapshot sn = snap(true);
  struct Case {
    const char* label;
    const char* property;
  };
  for (const Case& c : {Case{"P", "name"}, Case{"P", "nope"}, Case{"Nope", "name"}}) {
    auto got = sn.ordered_node_ids_by_property(c.label, c.property, 1);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got) << c.label << "." << c.property;
  }
}

// Rewrites a leaf's next link (resealed), as a faulty writer could.
void relink_first_leaf(SessionStore& store, const std::string& key, uint32_t next) {
  auto body = store.inner().get(key);
  ASSERT_TRUE(body);
  std::string b(reinterpret_cast<const char*>(body->data()), body->size());
  auto* p = reinterpret_cast<uint8_t*>(b.data()) + paged_index::kHeaderSize;
  le::store_u32(p + paged_index::kPageNextOffset, next);
  le::store_u32(p + paged_index::kPageCrcOffset, paged_index::page_crc({p, paged_index::kPageSize}, true));
  ASSERT_TRUE(store.inner().put(key, Bytes::copy_of(b), PutMode::overwrite()));
}

TEST_F(OrderedIds, CyclicOrDamagedPagedCopyFallsBackToTheWholeSidecar) {
  for (uint64_t n = 1; n <= 30; ++n) put(n, {{"name", std::string(1, static_cast<char>('z' - n % 26))}});
  commit();
  flush(kEquality);
  const Snapshot before = s_->snapshot();
  const SstDescriptor& sst = before.manifest().ssts.back();
  ASSERT_EQ(sst.equality_property_indices.size(), 1u);
  const EqualityIndexDescriptor& d = sst.equality_property_indices[0];
  ASSERT_TRUE(d.paged);
  const std::string paged_key = store_->paths().resolve_descriptor_path(d.paged->path);
  // Stale entries make the first prefix fall short, so the retry walks on
  // past the first leaf's link.
  ASSERT_TRUE(s_->tombstone_node(node_n(1)));
  ASSERT_TRUE(s_->tombstone_node(node_n(2)));
  commit();
  const Ids want = expected(28);
  ASSERT_TRUE(want);

  relink_first_leaf(*store_, paged_key, 0);  // a page linked to itself
  auto got = snap(false).ordered_node_ids_by_property("P", "name", 28);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, want);

  ASSERT_TRUE(store_->inner().del(paged_key));  // the paged copy gone
  got = snap(false).ordered_node_ids_by_property("P", "name", 28);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, want);

  // The whole sidecar gone too: no answer, and no error.
  ASSERT_TRUE(store_->inner().del(store_->paths().resolve_descriptor_path(d.path)));
  got = snap(false).ordered_node_ids_by_property("P", "name", 3);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_FALSE(*got);
}

TEST_F(OrderedIds, APassedDeadlineEndsTheRead) {
  put(1, {{"name", "a"}});
  commit();
  flush(kEquality);
  ReadContext past(ReadContext::Clock::now() - std::chrono::seconds(1));
  auto got = snap(false).ordered_node_ids_by_property("P", "name", 1, false, false, nullptr, &past);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "read query exceeded its deadline");
}

}  // namespace
}  // namespace korvel
