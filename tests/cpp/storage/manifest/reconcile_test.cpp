/*
 * Checks how an opening writer takes over a namespace: it claims the next version under a higher
 * epoch, and when a stopped writer's body blocks that version, it repairs the orphan first. A
 * repair either adopts the body, by writing the pointer copy that was missing, or deletes it to
 * free the version. The tests enter through reconcile_on_open for the whole loop of claims, lost
 * races and repairs, or through repair_orphan_body for a single decision against a given base.
 * Later tests cover when the loop must give up and the delays between its attempts.
 */
#include <gtest/gtest.h>

#include "catalog_samples.h"
#include "korvel/core/hash.h"
#include "korvel/storage/manifest/manifest_store.h"
#include "korvel/storage/wal/wal_segment.h"
#include "store_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using Fault = FaultInjectingStore::PutFault;

class ReconcileTest : public testing::CatalogStoreTest {
 public:
  // A stopped writer's body of base + 1: one new WAL segment, written or not.
  Manifest orphan_of(const ManifestState& base, bool with_segment, bool with_digest = true) {
    // The records carry LSNs 40 and 41, so the descriptor's last LSN of 41 is right, as is the
    // digest over the encoded bytes. RepairDecisions spoils these one at a time.
    const std::string segment = wal::encode_segment(
        std::vector<wal::WalRecord>{{40, Bytes::copy_of("a")}, {41, Bytes::copy_of("b")}});
    Manifest orphan = base.manifest.successor(Uuid::new_v7());
    WalSegmentDescriptor w{9, paths_.wal_segment(9), 41, std::nullopt};
    if (with_digest) w.xxh3 = xxh3_64(segment);
    orphan.wal_segments.push_back(w);
    if (with_segment) write(paths_.wal_segment(9), segment);
    return orphan;
  }
  // Writes the body without a pointer copy, which is what makes it an orphan.
  void leave_body(const Manifest& m) { write(paths_.manifest_body(m.version), *manifest::encode_manifest(m)); }
};

INSTANTIATE_TEST_SUITE_P(Stores, ReconcileTest, ::testing::Values(Backend::Memory, Backend::Local),
                         testing::backend_name);

TEST_P(ReconcileTest, ClaimsUnderTheNextEpoch) {
  advance_to(5, 2);
  auto r = store_->reconcile_on_open();
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& [state, identity] = *r;
  EXPECT_EQ(state.manifest.version, 6u);
  // The base is at epoch 2 and the open claims epoch 3, so that the previous writer's next commit
  // is fenced.
  EXPECT_EQ(state.manifest.epoch, 3u);
  EXPECT_EQ(state.pointer.epoch, 3u);
  EXPECT_EQ(identity.epoch, 3u);
  // The session's writer id is not the one recorded in the claim's manifest, so the two must not
  // be used in place of each other.
  EXPECT_NE(identity.writer_id, state.manifest.writer_id);
  EXPECT_EQ(store_->load_current()->manifest.version, 6u);
  // The session commits under its identity; the old epoch is fenced.
  Manifest next = state.manifest.successor(identity.writer_id);
  EXPECT_TRUE(store_->commit(next, identity, state));
  Manifest stale = state.manifest.successor(Uuid::new_v7());
  // Version 7 was just committed, so 8 is the right number against the loaded base. That leaves
  // the old epoch as the reason for the refusal.
  stale.version = 8;
  auto fenced = store_->commit(stale, {Uuid::new_v7(), 2}, *store_->load_current());
  ASSERT_FALSE(fenced);
  EXPECT_EQ(fenced.error().to_string(), "writer fenced: local epoch 2, current epoch 3");
}

TEST_P(ReconcileTest, AdoptsAnIntactOrphanAfterNineLostRaces) {
  ManifestState base = advance_to(5, 2);
  Manifest orphan = orphan_of(base, /*with_segment=*/true);
  leave_body(orphan);
  auto r = store_->reconcile_on_open();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->first.manifest.version, 7u);
  EXPECT_EQ(r->first.manifest.epoch, 3u);
  EXPECT_EQ(r->first.manifest.wal_segments, orphan.wal_segments);  // carried on from the orphan
  auto six = manifest::decode_pointer(read(paths_.manifest_pointer(6)));
  ASSERT_TRUE(six);
  // The adopted pointer keeps the orphan's own epoch 2. The open's epoch 3 first appears in
  // version 7, which it claims on top.
  EXPECT_EQ(*six, (ManifestPointer{6, 2, "acme/manifest/v0000000000000006.json"}));
  auto puts = recorder_->puts();
  // Nine claims of version 6 fail before the repair. The wait gives a writer that is merely slow
  // the time to publish its pointer copy itself.
  EXPECT_EQ(std::count(puts.begin(), puts.end(), paths_.manifest_body(6)), 9);
  EXPECT_TRUE(recorder_->deletes().empty());
}

TEST_P(ReconcileTest, FillsAMissingSegmentAndDeletesTheOrphan) {
  ManifestState base = advance_to(5, 2);
  leave_body(orphan_of(base, /*with_segment=*/false));
  auto r = store_->reconcile_on_open();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->first.manifest.version, 6u);
  EXPECT_EQ(r->first.manifest.epoch, 3u);
  EXPECT_TRUE(r->first.manifest.wal_segments.empty());
  // The repair puts a segment without records at the key the orphan listed, so the key is no
  // longer vacant when the body goes. The next line pins the size of such a segment at 28 bytes.
  EXPECT_EQ(read(paths_.wal_segment(9)), wal::encode_segment({}));
  EXPECT_EQ(read(paths_.wal_segment(9)).size(), 28u);
  // Deleting the body frees version 6, so the claim ends at 6 here and not at 7 as after an
  // adoption.
  EXPECT_EQ(recorder_->deletes(), std::vector<std::string>{paths_.manifest_body(6)});
}

// Each case leaves one kind of body at version 6 over a base of version 5 and epoch 2. An adopted
// body must decode, be version 6, have an epoch of at least 2, and list segments and SSTs that can
// be confirmed in the store.
TEST_P(ReconcileTest, RepairDecisions) {
  KORVEL_MEMORY_STORE_ONLY();
  struct Case {
    const char* name;
    std::function<void(ReconcileTest&, const ManifestState&)> setup;
    bool adopted;
  };
  const Case cases[] = {
      {"segment without digest",
       [](ReconcileTest& t, const ManifestState& b) { t.leave_body(t.orphan_of(b, true, false)); }, false},
      {"segment digest differs",
       [](ReconcileTest& t, const ManifestState& b) {
         Manifest m = t.orphan_of(b, true);
         // The segment itself is intact; the descriptor no longer matches it.
         m.wal_segments.back().xxh3 = *m.wal_segments.back().xxh3 + 1;
         t.leave_body(m);
       },
       false},
      {"last LSN differs",
       [](ReconcileTest& t, const ManifestState& b) {
         Manifest m = t.orphan_of(b, true);
         m.wal_segments.back().last_lsn = 40;
         t.leave_body(m);
       },
       false},
      {"segment path is not its key",
       [](ReconcileTest& t, const ManifestState& b) {
         Manifest m = t.orphan_of(b, true);
         m.wal_segments.back().path = "acme/wal/9.wal";
         t.leave_body(m);
       },
       false},
      {"empty segment",
       [](ReconcileTest& t, const ManifestState& b) {
         Manifest m = t.orphan_of(b, false);
         // The digest matches this segment, yet it holds no records and so cannot end at LSN 41. A
         // placeholder left by an earlier repair has the same content and must not pass for the
         // lost data.
         const std::string empty = wal::encode_segment({});
         t.write(t.paths_.wal_segment(9), empty);
         m.wal_segments.back().xxh3 = xxh3_64(empty);
         t.leave_body(m);
       },
       false},
      {"epoch below the base",
       [](ReconcileTest& t, const ManifestState& b) {
         Manifest m = t.orphan_of(b, true);
         m.epoch = 1;
         t.leave_body(m);
       },
       false},
      {"version is not base + 1",
       [](ReconcileTest& t, const ManifestState& b) {
         Manifest m = t.orphan_of(b, true);
         m.version = 9;
         // The body goes to version 6's key directly, because leave_body would file it under 9,
         // the version it claims.
         t.write(t.paths_.manifest_body(6), *manifest::encode_manifest(m));
       },
       false},
      {"undecodable", [](ReconcileTest& t, const ManifestState&) { t.write(t.paths_.manifest_body(6), "{"); },
       false},
      {"lists an SST that is missing",
       [](ReconcileTest& t, const ManifestState& b) {
         Manifest m = t.orphan_of(b, true);
         m.ssts.push_back(testing::sample_node_sst());
         t.leave_body(m);
       },
       false},
      {"lists an SST that is present",
       [](ReconcileTest& t, const ManifestState& b) {
         Manifest m = t.orphan_of(b, true);
         m.ssts.push_back(testing::sample_node_sst());
         // The content is not a real Parquet file, so adoption rests on the object being there and
         // not on reading it.
         t.write(t.paths_.resolve_descriptor_path(m.ssts.back().path), "parquet");
         t.leave_body(m);
       },
       true},
      {"epoch above the base", [](ReconcileTest& t, const ManifestState& b) {
         Manifest m = t.orphan_of(b, true);
         // A higher epoch is what a newer writer's claim carries, so 7 over a base of 2 is
         // accepted; the case with epoch 1 is not.
         m.epoch = 7;
         t.leave_body(m);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    // Cases share version 6 and its keys, so each one needs a fresh store.
    SetUp();
    ManifestState base = advance_to(5, 2);
    c.setup(*this, base);
    auto r = store_->repair_orphan_body(base, 6);
    ASSERT_TRUE(r) << r.error().to_string();
    // Body and pointer copy must end up both present or both gone. A pointer without its body
    // could not be loaded, and a body left without its pointer would block the next claim.
    EXPECT_EQ(exists(paths_.manifest_pointer(6)), c.adopted);
    EXPECT_EQ(exists(paths_.manifest_body(6)), c.adopted);
    if (c.adopted) {
      EXPECT_EQ(read(paths_.manifest_pointer(6)), read("acme/manifest/current.json"));
    }
  }
}

TEST_P(ReconcileTest, RepairLeavesAnAdvancedPointerAlone) {
  KORVEL_MEMORY_STORE_ONLY();
  ManifestState base = advance_to(6, 2);
  ManifestState five = base;
  // Makes the caller's view one version old while the store is at 6. Pointer copy 6 exists, so
  // body 6 is published and must be neither rewritten nor deleted.
  five.manifest.version = 5;
  recorder_->clear();
  ASSERT_TRUE(store_->repair_orphan_body(five, 6));
  EXPECT_TRUE(recorder_->puts().empty());
  EXPECT_TRUE(recorder_->deletes().empty());
  ASSERT_TRUE(store_->repair_orphan_body(base, 7));  // no body at all
  EXPECT_TRUE(recorder_->puts().empty());
}

TEST_P(ReconcileTest, RepairFailuresThroughTheFaultStore) {
  ManifestState base = advance_to(5, 2);
  leave_body(orphan_of(base, true));
  // The orphan could be adopted, but its pointer put fails. The error is passed on and the body
  // stays, which lets the next repair below adopt it.
  faults_->fail_put(Fault::FailBefore, 1, "manifest/pointer/");
  auto r = store_->repair_orphan_body(base, 6);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<ObjectStoreError>());
  EXPECT_FALSE(exists(paths_.manifest_pointer(6)));

  // Adopted once the pointer copy exists, whatever becomes of the mirror.
  faults_->fail_put(Fault::FailBefore, 1, "current.json");
  ASSERT_TRUE(store_->repair_orphan_body(base, 6));
  EXPECT_TRUE(exists(paths_.manifest_pointer(6)));
  EXPECT_EQ(store_->load_current()->manifest.version, 6u);

  // Placeholder put failing otherwise than "already exists" fails the repair.
  ManifestState six = *store_->load_current();
  Manifest orphan = six.manifest.successor(Uuid::new_v7());
  // Segment 10 is listed but was not written, so this orphan calls for a placeholder and then a
  // deletion.
  orphan.wal_segments.push_back({10, paths_.wal_segment(10), 3, 1});
  leave_body(orphan);
  faults_->fail_put(Fault::FailBefore, 1, "wal/");
  auto placeholder = store_->repair_orphan_body(six, 7);
  ASSERT_FALSE(placeholder);
  EXPECT_TRUE(placeholder.error().is<ObjectStoreError>());
  // The placeholder comes before the deletion. When it fails the body must remain, as it is the
  // record of which segment key still has to be filled.
  EXPECT_TRUE(exists(paths_.manifest_body(7)));
}

TEST_P(ReconcileTest, GivesUpAfterFourFruitlessRepairs) {
  KORVEL_MEMORY_STORE_ONLY();
  advance_to(5, 2);
  // Every claim of version 6 finds its key "taken" although no body is
  // there: the repairs find nothing, and the fifth one is refused.
  faults_->fail_put(Fault::AlreadyExists, 1, "manifest/v0000000000000006.json", /*repeat=*/true);
  auto r = store_->reconcile_on_open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "orphan manifest body blocks claim: a body exists at version 6 but the pointer never "
            "advanced to it");
  auto puts = recorder_->puts();
  // The sum is 9 + 4 × 8 = 41: nine lost claims lead to the first repair, and eight more to each
  // of the next three and to the refused fifth.
  EXPECT_EQ(std::count(puts.begin(), puts.end(), paths_.manifest_body(6)), 41);
}

// A published version whose pointer copy is gone, or a mirror naming a
// version that never was: the claim cannot proceed, and the error names the
// object at fault instead of blaming an orphan; nothing is adopted or deleted.
TEST_P(ReconcileTest, LostPublicationNamesTheObjectAtFault) {
  KORVEL_MEMORY_STORE_ONLY();
  struct Case {
    const char* name;
    std::function<void(ReconcileTest&)> damage;
    std::string want;
  };
  const Case cases[] = {
      {"newest pointer copy deleted",
       [](ReconcileTest& t) { ASSERT_TRUE(t.faults_->inner().del(t.paths_.manifest_pointer(5))); },
       "corrupted artefact at acme/manifest/pointer/p0000000000000005.json: pointer copy is missing "
       "although acme/manifest/current.json names version 5 and acme/manifest/v0000000000000005.json "
       "exists"},
      {"two newest pointer copies deleted",
       [](ReconcileTest& t) {
         ASSERT_TRUE(t.faults_->inner().del(t.paths_.manifest_pointer(5)));
         ASSERT_TRUE(t.faults_->inner().del(t.paths_.manifest_pointer(4)));
       },
       "corrupted artefact at acme/manifest/pointer/p0000000000000004.json: pointer copy is missing "
       "although acme/manifest/current.json names version 5 and acme/manifest/v0000000000000005.json "
       "exists"},
      {"mirror names a version that was never written",
       [](ReconcileTest& t) {
         t.write(t.key({"manifest", "current.json"}),
                 manifest::encode_pointer({99, 2, t.paths_.manifest_body(99)}));
       },
       "corrupted artefact at acme/manifest/current.json: names version 99, whose manifest body does "
       "not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    advance_to(5, 2);
    c.damage(*this);
    recorder_->clear();
    auto r = store_->reconcile_on_open();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.want);
    for (const std::string& k : recorder_->deletes()) {
      // Other deletions would be tolerated, but a manifest body may be the last trace of a
      // published version.
      EXPECT_EQ(k.find("/manifest/v"), std::string::npos) << "deleted " << k;
    }
    EXPECT_TRUE(exists(paths_.manifest_body(5)));
  }
}

// A writer whose base fell behind the trimmed history still finds the
// stale body of a freed version an ordinary orphan: no error.
TEST_P(ReconcileTest, AStaleBaseBelowTheMirrorIsNoDamage) {
  KORVEL_MEMORY_STORE_ONLY();
  ManifestState base = advance_to(8, 2);
  ManifestState five = base;
  // The store is at version 8 while the caller still believes in 5. Body 6 exists without its
  // pointer copy, as after trimming.
  five.manifest.version = 5;
  five.pointer.version = 5;
  ASSERT_TRUE(faults_->inner().del(paths_.manifest_pointer(6)));
  auto r = store_->repair_orphan_body(five, 6);
  ASSERT_TRUE(r) << r.error().to_string();
  // Version 6 must not be published again, and version 8 stays current.
  EXPECT_FALSE(exists(paths_.manifest_pointer(6)));
  EXPECT_EQ(store_->load_current()->manifest.version, 8u);
}

TEST_P(ReconcileTest, SteadyForeignCommitsEndInAnError) {
  KORVEL_MEMORY_STORE_ONLY();
  advance_to(5, 2);
  ClaimRetryPolicy policy;
  // The limit sets how many lost races end the open, and the microsecond delays keep twenty of
  // them quick.
  policy.max_lost_races = 20;
  policy.initial_backoff = std::chrono::microseconds(1);
  policy.max_backoff = std::chrono::microseconds(4);
  store_->set_claim_retry_policy(policy);
  ManifestStore other = other_writer();
  int foreign = 0;
  // Another writer commits the version we are about to claim, every time.
  recorder_->before_put = [&](const std::string& k, const PutMode& mode) {
    // Acts on body claims alone, so there is one foreign commit for each attempt. The other
    // writer's own puts do not come back through this hook; otherwise it would call itself without
    // end.
    if (mode.kind != PutMode::Kind::Create || k.find("/manifest/v") == std::string::npos) return;
    auto current = other.load_current();
    ASSERT_TRUE(current);
    Manifest next = current->manifest.successor(Uuid::new_v7());
    ASSERT_TRUE(other.commit(next, {next.writer_id, 2}, *current));
    ++foreign;
  };
  auto r = store_->reconcile_on_open();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StorageError::ManifestCommitCas>()) << r.error().to_string();
  EXPECT_EQ(foreign, 20);
  // Each loss is at a new version, first 6, then 7 and so on. A repair needs repeated losses at
  // the same version, so no foreign body is taken for an orphan.
  EXPECT_TRUE(recorder_->deletes().empty());  // losses at new versions never repair

  // A racing writer that claimed a higher epoch is one more lost race: the
  // open has written nothing, so it retries on the newer base instead of
  // reporting itself fenced, and steady racing ends in the same error.
  recorder_->before_put = nullptr;
  auto current = *other.load_current();
  Manifest higher = current.manifest.successor(Uuid::new_v7());
  higher.epoch = 9;
  ASSERT_TRUE(other.commit(higher, {higher.writer_id, 9}, current));
  int racing = 0;
  recorder_->before_put = [&](const std::string& k, const PutMode& mode) {
    if (mode.kind != PutMode::Kind::Create || k.find("/manifest/v") == std::string::npos) return;
    auto cur = other.load_current();
    Manifest next = cur->manifest.successor(Uuid::new_v7());
    // The first foreign commit raises the epoch from 9 to 10 while the open is still working from
    // the base at 9. The later ones stay at 10.
    next.epoch = 10;
    ASSERT_TRUE(other.commit(next, {next.writer_id, 10}, *cur));
    ++racing;
  };
  auto f = store_->reconcile_on_open();
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().is<StorageError::ManifestCommitCas>()) << f.error().to_string();
  EXPECT_EQ(racing, 20);

  // Once the racing stops, the open claims the namespace above epoch 10.
  recorder_->before_put = nullptr;
  auto g = store_->reconcile_on_open();
  ASSERT_TRUE(g) << g.error().to_string();
  EXPECT_EQ(g->second.epoch, 11u);
}

TEST(ClaimRetryPolicy, DelaysGrowToTheCap) {
  ClaimRetryPolicy p;
  p.initial_backoff = std::chrono::microseconds(100);
  p.max_backoff = std::chrono::microseconds(1000);
  const uint64_t top = ~uint64_t{0};
  // The delay is the random number modulo the ceiling plus one, and the ceiling doubles from 100
  // with each attempt: 100, 200, 400, 800. Since 100 % 101 is 100 and 101 % 101 is 0, both ends of
  // the range can occur.
  EXPECT_EQ(p.delay(1, 100).count(), 100);     // random % 101
  EXPECT_EQ(p.delay(1, 101).count(), 0);
  EXPECT_EQ(p.delay(2, 200).count(), 200);
  EXPECT_EQ(p.delay(4, 800).count(), 800);
  // Attempt 5 would have a ceiling of 1600, which is cut to 1000, and 1000 % 1001 is 1000.
  EXPECT_EQ(p.delay(5, 1000).count(), 1000);  // capped at 1000
  // Doubling 100 fifty-nine times does not fit in 64 bits, so the cap has to hold without relying
  // on that product.
  EXPECT_LE(p.delay(60, top).count(), 1000);
  // Attempt 0 means that no race has been lost yet, so there is no wait whatever the random number
  // is.
  EXPECT_EQ(p.delay(0, 5).count(), 0);
}

}  // namespace
}  // namespace korvel
