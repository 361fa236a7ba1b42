/*
 * Runs the manifest store through its write path (bootstrap, claim, publish) and its read path
 * (finding and loading the current version), on a memory and a local backend. A write puts a body,
 * then a pointer copy, then the current.json mirror; the pointer copy is the step that decides a
 * commit. Besides commit as a whole, tests call its two halves, commit_cas for the body and
 * write_and_swap for the pointer, to stop between them. The recorder notes puts the store
 * attempts, the fault store behind it makes chosen ones fail, and the inner store lets a test
 * change objects without either.
 */
#include "korvel/storage/manifest/manifest_store.h"

#include <gtest/gtest.h>

#include "catalog_samples.h"
#include "store_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using Fault = FaultInjectingStore::PutFault;

class ManifestStoreTest : public testing::CatalogStoreTest {};

INSTANTIATE_TEST_SUITE_P(Stores, ManifestStoreTest, ::testing::Values(Backend::Memory, Backend::Local),
                         testing::backend_name);

// Version numbers are padded to 16 digits, so plain key order is also version order.
// PointerCopyNames shows that the digits are read as hexadecimal.
const std::string kBody0 = "acme/manifest/v0000000000000000.json";
const std::string kCopy0 = "acme/manifest/pointer/p0000000000000000.json";
const std::string kCurrent = "acme/manifest/current.json";

TEST_P(ManifestStoreTest, EmptyNamespaceLoadsAsNotFound) {
  auto s = store_->load_current();
  ASSERT_FALSE(s);
  // Callers tell a namespace that was never bootstrapped from a broken one by this error kind, so
  // it must stay distinct from corruption.
  EXPECT_TRUE(s.error().is_not_found()) << s.error().to_string();
}

TEST_P(ManifestStoreTest, BootstrapWritesBodyPointerCopyAndMirror) {
  const Uuid writer = Uuid::new_v7();
  auto s = store_->bootstrap(writer);
  ASSERT_TRUE(s) << s.error().to_string();
  // The order matters: the body goes first so that a pointer copy does not name an object that is
  // not there yet, and the mirror goes last because it merely repeats a decision already made.
  EXPECT_EQ(recorder_->puts(), (std::vector<std::string>{kBody0, kCopy0, kCurrent}));
  EXPECT_EQ(s->pointer, (ManifestPointer{0, 0, kBody0}));
  EXPECT_EQ(s->manifest.writer_id, writer);
  // The tag comes from the pointer copy, not from current.json, which may lag behind.
  EXPECT_EQ(s->pointer_e_tag, faults_->inner().head(kCopy0)->e_tag);
  // Pins the exact stored bytes, field order included, because objects already written in this
  // form must stay readable.
  EXPECT_EQ(read(kCopy0), R"({"version":0,"epoch":0,"manifest_path":"acme/manifest/v0000000000000000.json"})");
  EXPECT_EQ(read(kCurrent), read(kCopy0));

  auto loaded = store_->load_current();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->manifest.version, 0u);
  EXPECT_EQ(loaded->manifest.epoch, 0u);
  EXPECT_TRUE(loaded->manifest.eq(s->manifest));
  EXPECT_EQ(loaded->pointer_e_tag, s->pointer_e_tag);

  recorder_->clear();
  // The second bootstrap uses a new writer id, so its body would differ from the stored one. It
  // has to stop at the existing pointer copy and leave the first writer's objects as they were.
  auto again = store_->bootstrap(Uuid::new_v7());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(),
            "precondition failed: namespace 'acme' already bootstrapped: pointer "
            "acme/manifest/pointer/p0000000000000000.json exists");
  EXPECT_EQ(read(kCurrent), read(kCopy0));
  EXPECT_TRUE(manifest::decode_manifest(read(kBody0))->eq(s->manifest));  // untouched
}

TEST_P(ManifestStoreTest, BootstrapCompletesAStoppedOne) {
  // A body without a pointer copy means that an earlier bootstrap stopped halfway. The text is
  // deliberately not a manifest: bootstrap goes on to publish without replacing it, which shows
  // that the body put creates and does not overwrite.
  write(kBody0, "left by a stopped bootstrap");
  auto s = store_->bootstrap(Uuid::new_v7());
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(read(kBody0), "left by a stopped bootstrap");
  EXPECT_TRUE(exists(kCopy0));
  EXPECT_TRUE(exists(kCurrent));
}

TEST_P(ManifestStoreTest, BootstrapSucceedsWhenOnlyTheMirrorFails) {
  // The fault picks its put by a part of the key, so the body and pointer copy still go through
  // and just the mirror put fails.
  faults_->fail_put(Fault::FailBefore, 1, "current.json");
  auto s = store_->bootstrap(Uuid::new_v7());
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_FALSE(exists(kCurrent));
  // Loading works without current.json because the pointer copy of version 0 is enough to find the
  // body.
  EXPECT_TRUE(store_->load_current());
}

TEST_P(ManifestStoreTest, CommitPublishesBasePlusOne) {
  // The base is version 5 at epoch 2, so the commit has to write version 6 and its writer must
  // hold at least epoch 2.
  ManifestState base = advance_to(5, 2);
  Manifest next = base.manifest.successor(Uuid::new_v7());
  next.ssts = {testing::sample_node_sst()};
  auto c = store_->commit(next, {Uuid::new_v7(), 2}, base);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(recorder_->puts(),
            (std::vector<std::string>{"acme/manifest/v0000000000000006.json",
                                      "acme/manifest/pointer/p0000000000000006.json", kCurrent}));
  EXPECT_EQ(c->pointer, (ManifestPointer{6, 2, "acme/manifest/v0000000000000006.json"}));
  EXPECT_EQ(read(kCurrent), read("acme/manifest/pointer/p0000000000000006.json"));
  // The returned state carries an index built for the new manifest, not the base's: the single SST
  // just added, at position 0, is found for a key it covers.
  EXPECT_EQ(c->index->node_ssts_for_key(testing::key_of(2)), std::vector<size_t>{0});

  auto loaded = store_->load_current();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->pointer, c->pointer);
  EXPECT_TRUE(loaded->manifest.eq(next));
}

// Each bad claim is refused from its arguments and the base alone. A check that ran after the body
// put would leave a body at version 6 that blocks later writers.
TEST_P(ManifestStoreTest, ClaimChecksComeBeforeAnyWrite) {
  KORVEL_MEMORY_STORE_ONLY();
  ManifestState base = advance_to(5, 2);
  struct Case {
    uint64_t version, epoch, local_epoch;
    std::string error;
  };
  // The columns are the version and epoch of the new manifest, then the epoch the writer holds.
  // With base version 5 and epoch 2, the values 6, 2, 2 would pass, and the first three rows each
  // break one of them.
  const Case cases[] = {
      {7, 2, 2, "invariant violation: new manifest version 7 must be 6 (base + 1)"},
      {6, 1, 2, "invariant violation: new epoch 1 cannot regress below base epoch 2"},
      {6, 2, 1, "writer fenced: local epoch 1, current epoch 2"},
      {7, 1, 1, "writer fenced: local epoch 1, current epoch 2"},  // fencing is checked first
  };
  for (const auto& c : cases) {
    Manifest next = base.manifest.successor(Uuid::new_v7());
    next.version = c.version;
    next.epoch = c.epoch;
    auto r = store_->commit(std::move(next), {Uuid::new_v7(), c.local_epoch}, base);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  EXPECT_TRUE(recorder_->puts().empty());
  // An epoch above the base is a valid claim, which is how a new writer takes over; the writer's
  // own epoch stays at 2 here. The body is deleted after each round, since the second manifest
  // would otherwise find version 6 taken by a different one.
  for (uint64_t epoch : {3, 4}) {
    Manifest next = base.manifest.successor(Uuid::new_v7());
    next.epoch = epoch;
    EXPECT_TRUE(store_->commit_cas({Uuid::new_v7(), 2}, base, next)) << epoch;
    ASSERT_TRUE(faults_->inner().del("acme/manifest/v0000000000000006.json"));
  }
}

TEST_P(ManifestStoreTest, RepeatedClaimIsAcceptedOnlyForAnEqualManifest) {
  KORVEL_MEMORY_STORE_ONLY();
  ManifestState base = advance_to(5);
  const WriterIdentity id{Uuid::new_v7(), 0};
  Manifest next = base.manifest.successor(id.writer_id);
  auto first = store_->commit_cas(id, base, next);
  ASSERT_TRUE(first) << first.error().to_string();
  // A writer that does not know whether its first put landed may claim again. The key is taken,
  // but the stored manifest equals its own, so the claim yields the same pointer instead of a lost
  // race.
  auto second = store_->commit_cas(id, base, next);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*first, *second);

  // The same manifest with other spacing in the stored body is still ours.
  std::string spaced = read("acme/manifest/v0000000000000006.json");
  // Puts two spaces after the opening brace. The bytes now differ while the decoded manifest does
  // not, so ownership has to be judged on the decoded value.
  spaced.insert(1, "  ");
  write("acme/manifest/v0000000000000006.json", spaced);
  EXPECT_TRUE(store_->commit_cas(id, base, next));

  Manifest later = next;
  // One nanosecond is enough to make it another manifest, even with the same writer id and
  // version. The body at 6 then counts as someone else's, and the error reports 6 as found
  // although no pointer copy for 6 exists yet.
  later.created_at.nanos += 1;
  auto lost = store_->commit_cas(id, base, later);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().to_string(), "manifest commit lost CAS race; expected version 5, found 6");
  EXPECT_FALSE(exists("acme/manifest/pointer/p0000000000000006.json"));
}

TEST_P(ManifestStoreTest, TwoWritersExactlyOneWins) {
  ManifestState base = advance_to(5);
  ManifestStore other = other_writer();
  Manifest mine = base.manifest.successor(Uuid::new_v7());
  Manifest theirs = base.manifest.successor(Uuid::new_v7());

  // Both claims race on the body key first ...
  ASSERT_TRUE(other.commit(theirs, {theirs.writer_id, 0}, base));
  auto lost = store_->commit(mine, {mine.writer_id, 0}, base);
  ASSERT_FALSE(lost);
  ASSERT_TRUE(lost.error().is<StorageError::ManifestCommitCas>());
  EXPECT_EQ(lost.error().to_string(), "manifest commit lost CAS race; expected version 5, found 6");

  // ... or, with equal bodies, on the pointer copy.
  ManifestState six = *store_->load_current();
  Manifest same = six.manifest.successor(Uuid::new_v7());
  // This writer claims body 7 and stops before the pointer. The other writer commits an equal
  // manifest, so its body claim is accepted and it goes on to create pointer copy 7. When this
  // writer resumes with write_and_swap, the copy is taken and it loses there.
  ASSERT_TRUE(store_->commit_cas({same.writer_id, 0}, six, same));
  auto winner = other.commit(same, {same.writer_id, 0}, six);
  ASSERT_TRUE(winner) << winner.error().to_string();
  auto loser = store_->write_and_swap({same.writer_id, 0}, six, same, {7, 0, "acme/manifest/v0000000000000007.json"});
  ASSERT_FALSE(loser);
  EXPECT_EQ(loser.error().to_string(), "manifest commit lost CAS race; expected version 6, found 7");

  // A writer whose epoch is below the winner's is fenced.
  ManifestState seven = *store_->load_current();
  Manifest claim = seven.manifest.successor(Uuid::new_v7());
  claim.epoch = 1;
  ASSERT_TRUE(other.commit(claim, {claim.writer_id, 1}, seven));
  Manifest stale = seven.manifest.successor(Uuid::new_v7());
  // Epoch 0 passes the checks against the base, because version 7 is still at epoch 0. The
  // conflict shows up when body 8 turns out to be taken, and the epoch 1 found there turns a lost
  // race into a fenced writer. Retrying on a newer base would help after a lost race, but not
  // after fencing.
  auto fenced = store_->commit(stale, {stale.writer_id, 0}, seven);
  ASSERT_FALSE(fenced);
  EXPECT_EQ(fenced.error().to_string(), "writer fenced: local epoch 0, current epoch 1");
}

// A newer writer that has claimed the next version but not yet published
// it: the current version still shows the old epoch, the objects at the
// contested version show the new one, and the older writer is told it is
// fenced rather than that it lost a race.
TEST_P(ManifestStoreTest, AnUnpublishedNewerClaimFencesAnOlderWriter) {
  struct Case {
    const char* name;
    bool body_is_theirs;  // else the body is ours and the pointer copy theirs
  };
  for (const Case& c : {Case{"their body", true}, Case{"their pointer copy", false}}) {
    SCOPED_TRACE(c.name);
    // Starts over with a fresh store, as both cases fill version 6.
    SetUp();
    ManifestState base = advance_to(5);
    Manifest theirs = base.manifest.successor(Uuid::new_v7());
    theirs.epoch = 1;
    Manifest mine = base.manifest.successor(Uuid::new_v7());
    const WriterIdentity me{mine.writer_id, 0};
    const std::string copy = "acme/manifest/pointer/p0000000000000006.json";
    Result<ManifestState, StorageError> r = unexpected(StorageError::invariant("not run"));
    if (c.body_is_theirs) {
      // What an open's claim (committing with the base epoch) writes first.
      ASSERT_TRUE(other_writer().commit_cas({theirs.writer_id, 0}, base, theirs));
      r = store_->commit(mine, me, base);
    } else {
      // Here our own body claim succeeds first, and the newer writer's pointer copy appears
      // between the two halves of the commit. That gap cannot be reached through commit, so the
      // halves are called one by one.
      auto claim = store_->commit_cas(me, base, mine);
      ASSERT_TRUE(claim) << claim.error().to_string();
      write(copy, manifest::encode_pointer({6, 1, claim->manifest_path}));
      r = store_->write_and_swap(me, base, mine, *claim);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "writer fenced: local epoch 0, current epoch 1");
    auto loaded = store_->load_current();
    ASSERT_TRUE(loaded);
    // A claimed body alone publishes nothing, so 5 stays current in the first case. In the second
    // the pointer copy exists, which makes 6 current whoever wrote it.
    EXPECT_EQ(loaded->pointer.version, c.body_is_theirs ? 5u : 6u);
  }
}

TEST_P(ManifestStoreTest, CommitStandsWhenOnlyTheMirrorFails) {
  ManifestState base = advance_to(2);
  const std::string before = read(kCurrent);
  faults_->fail_put(Fault::FailBefore, 1, "current.json");
  Manifest next = base.manifest.successor(Uuid::new_v7());
  auto c = store_->commit(next, {next.writer_id, 0}, base);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->manifest.version, 3u);
  EXPECT_EQ(read(kCurrent), before);  // the mirror lags
  auto loaded = store_->load_current();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->manifest.version, 3u);
  // Retrying the same commit finds the pointer copy taken.
  auto retry = store_->commit(next, {next.writer_id, 0}, base);
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error().to_string(), "manifest commit lost CAS race; expected version 2, found 3");

  // A mirror write that lands but reports failure is no failure either.
  faults_->fail_put(Fault::FailAfter, 1, "current.json");
  Manifest four = c->manifest.successor(Uuid::new_v7());
  EXPECT_TRUE(store_->commit(four, {four.writer_id, 0}, *c));
}

TEST_P(ManifestStoreTest, FailedClaimWritesNoPointer) {
  ManifestState base = advance_to(2);
  const std::string before = read(kCurrent);
  faults_->fail_put(Fault::FailBefore, 1, "manifest/v");
  Manifest next = base.manifest.successor(Uuid::new_v7());
  auto c = store_->commit(next, {next.writer_id, 0}, base);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is<ObjectStoreError>());
  // The recorder lists the attempt even though the fault store failed it. The absence of a pointer
  // put after it is the point: without a body in place, a pointer would name nothing.
  EXPECT_EQ(recorder_->puts(), std::vector<std::string>{"acme/manifest/v0000000000000003.json"});
  EXPECT_EQ(read(kCurrent), before);

  faults_->fail_put(Fault::FailBefore, 1, "manifest/pointer/");
  auto p = store_->commit(next, {next.writer_id, 0}, base);
  ASSERT_FALSE(p);
  EXPECT_TRUE(exists("acme/manifest/v0000000000000003.json"));  // the claimed body stays
  EXPECT_FALSE(exists("acme/manifest/pointer/p0000000000000003.json"));
  EXPECT_TRUE(store_->commit(next, {next.writer_id, 0}, base));  // and is ours on retry

  ManifestState three = *store_->load_current();
  // The fault answers that the key is taken while no pointer copy of 4 is stored. The newest
  // published version is still 3, hence expected 3 and found 3 in the message.
  faults_->fail_put(Fault::AlreadyExists, 1, "manifest/pointer/");
  Manifest four = three.manifest.successor(Uuid::new_v7());
  auto taken = store_->commit(four, {four.writer_id, 0}, three);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().to_string(), "manifest commit lost CAS race; expected version 3, found 3");
}

TEST_P(ManifestStoreTest, ABodyThatLandedDespiteAnErrorIsOursOnRetry) {
  ManifestState base = advance_to(2);
  // FailAfter stores the object and then reports an error, like a reply lost on the network. The
  // first commit has to report the failure, as it cannot know better; the retry finds an equal
  // body at the key and carries on to the pointer.
  faults_->fail_put(Fault::FailAfter, 1, "manifest/v");
  Manifest next = base.manifest.successor(Uuid::new_v7());
  auto failed = store_->commit(next, {next.writer_id, 0}, base);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "object store error: Generic FaultInjectingStore error: injected failure after the put "
            "of acme/manifest/v0000000000000003.json");
  EXPECT_FALSE(exists("acme/manifest/pointer/p0000000000000003.json"));
  auto retry = store_->commit(next, {next.writer_id, 0}, base);
  ASSERT_TRUE(retry) << retry.error().to_string();
  EXPECT_EQ(retry->manifest.version, 3u);
}

TEST_P(ManifestStoreTest, PointerCopyNames) {
  KORVEL_MEMORY_STORE_ONLY();
  ManifestState base = advance_to(0);
  // None of these is a version: no digits, a letter that is not hexadecimal, a sign without
  // digits, another first letter, another ending, and 17 digits whose value does not fit in 64
  // bits. They must be skipped without failing the listing.
  for (const char* name : {"p.json", "pz1.json", "p+.json", "q1.json", "p1.json.tmp", "p12345678901234567.json"}) {
    write(key({"manifest", "pointer", name}), "x");
  }
  EXPECT_EQ(store_->latest_pointer_version().value(), std::optional<uint64_t>(0));
  // The digits are hexadecimal, so 00FF is 255; capitals and fewer than 16 digits are accepted.
  write(key({"manifest", "pointer", "p00FF.json"}), "x");
  EXPECT_EQ(store_->latest_pointer_version().value(), std::optional<uint64_t>(255));
  // A plus sign and extra leading zeros are accepted too: hexadecimal 100 is 256. The limit is on
  // the value, not on the number of digits.
  write(key({"manifest", "pointer", "p+0000000000000000100.json"}), "x");
  EXPECT_EQ(store_->latest_pointer_version().value(), std::optional<uint64_t>(256));
}

TEST_P(ManifestStoreTest, LoadToleratesALaggingListing) {
  advance_to(5);
  // Listing shows 0..3 while 4 and 5 exist: the probes find them.
  recorder_->hide_from_list = [](const std::string& k) {
    return k.ends_with("4.json") || k.ends_with("5.json");
  };
  auto s = store_->load_current();
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->manifest.version, 5u);
  // Probes of 4, 5 and 6 (missing), then the pointer's own metadata.
  EXPECT_EQ(recorder_->heads(), 4u);

  // An empty listing with the pointer copy of 0 in place probes upward.
  recorder_->hide_from_list = [](const std::string&) { return true; };
  s = store_->load_current();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->manifest.version, 5u);

  // Without the copy of 0, current.json names the starting version.
  ASSERT_TRUE(faults_->inner().del(kCopy0));
  s = store_->load_current();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->manifest.version, 5u);

  // And when its own copy is missing too, current.json is the pointer.
  ASSERT_TRUE(faults_->inner().del("acme/manifest/pointer/p0000000000000005.json"));
  recorder_->clear();
  s = store_->load_current();
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->manifest.version, 5u);
}

TEST_P(ManifestStoreTest, ProbingStopsAfter8192Copies) {
  KORVEL_MEMORY_STORE_ONLY();
  advance_to(0);
  const std::string copy0 = read(kCopy0);
  // The copies are filled with version 0's text because their content does not matter here:
  // probing asks just whether a key exists. With the listing showing copy 0 alone, the probes
  // start at 1 and each one allowed finds an object, so no gap marks the newest version. The load
  // then asks for a retry rather than return a version that may be old.
  for (uint64_t v = 1; v <= ManifestStore::kMaxPointerProbes; ++v) write(paths_.manifest_pointer(v), copy0);
  recorder_->hide_from_list = [&](const std::string& k) { return k != kCopy0; };
  auto s = store_->load_current();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "manifest pointer resolution is temporarily stale; retry");
}

TEST_P(ManifestStoreTest, LoadRefusals) {
  ManifestState base = advance_to(5);
  // Pointer 5 names the body of version 4.
  write(paths_.manifest_pointer(6), manifest::encode_pointer({6, 0, paths_.manifest_body(5)}));
  auto mismatch = store_->load_current();
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(),
            "corrupted artefact at acme/manifest/v0000000000000005.json: manifest version 5 does "
            "not match pointer version 6");

  // Version 6's regular body name with no object behind it is reported as not found, unlike the
  // odd path further down, which counts as corruption of the pointer.
  write(paths_.manifest_pointer(6), manifest::encode_pointer({6, 0, paths_.manifest_body(6)}));
  auto missing = store_->load_current();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());

  // A body name no writer gives: the pointer is at fault, not a missing body.
  write(paths_.manifest_pointer(6), manifest::encode_pointer({6, 0, "elsewhere/v0000000000000006.json"}));
  auto astray = store_->load_current();
  ASSERT_FALSE(astray);
  EXPECT_EQ(astray.error().to_string(),
            "corrupted artefact at acme/manifest/pointer/p0000000000000006.json: manifest pointer of "
            "version 6 names body elsewhere/v0000000000000006.json, which does not exist");

  // The text is 13 characters long, and the missing field is noticed at the closing brace, hence
  // column 13.
  write(paths_.manifest_pointer(6), "{\"version\":6}");
  auto bad = store_->load_current();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "corrupted artefact at acme/manifest/pointer/p0000000000000006.json: manifest pointer "
            "does not decode: json error: missing field `epoch` at line 1 column 13");

  // A copy holding another version's pointer.
  write(paths_.manifest_pointer(6), read(paths_.manifest_pointer(5)));
  auto moved = store_->load_current();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().to_string(),
            "corrupted artefact at acme/manifest/pointer/p0000000000000006.json: pointer copy of "
            "version 6 holds version 5");

  // With copy 6 gone, version 5 is current again and its body is intact in the store. Cutting the
  // read after 10 bytes shows that a short read ends in a decode error at column 10 instead of a
  // partly filled manifest.
  ASSERT_TRUE(faults_->inner().del(paths_.manifest_pointer(6)));
  faults_->cut_reads("manifest/v", 10);
  auto cut = store_->load_current();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().to_string(),
            "corrupted artefact at acme/manifest/v0000000000000005.json: manifest body does not "
            "decode: json error: EOF while parsing an object at line 1 column 10");
}

TEST_P(ManifestStoreTest, AMirrorUsedAsThePointerIsNamedWhenItDoesNotDecode) {
  KORVEL_MEMORY_STORE_ONLY();
  // There are no pointer copies, so current.json has to serve as the pointer, and the error must
  // name it. The text breaks off after 11 characters, where a value should follow.
  write(key({"manifest", "current.json"}), "{\"version\":");
  auto s = store_->load_current();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(),
            "corrupted artefact at acme/manifest/current.json: manifest pointer does not decode: "
            "json error: EOF while parsing a value at line 1 column 11");
}

TEST_P(ManifestStoreTest, KeysCarryTheStorePrefix) {
  KORVEL_MEMORY_STORE_ONLY();
  paths_ = NamespacePaths{"tenants/a", "acme"};
  // The store takes its paths when it is built, so changing paths_ alone would not move its keys.
  store_ = std::make_unique<ManifestStore>(recorder_, paths_);
  auto s = store_->bootstrap(Uuid::new_v7());
  ASSERT_TRUE(s);
  // The prefix is part of the path stored inside the pointer, not just of the object keys.
  EXPECT_EQ(s->pointer.manifest_path, "tenants/a/acme/manifest/v0000000000000000.json");
  Manifest next = s->manifest.successor(Uuid::new_v7());
  auto c = store_->commit(next, {next.writer_id, 0}, *s);
  ASSERT_TRUE(c);
  EXPECT_EQ(read("tenants/a/acme/manifest/current.json"),
            R"({"version":1,"epoch":0,"manifest_path":"tenants/a/acme/manifest/v0000000000000001.json"})");
  EXPECT_EQ(store_->load_current()->manifest.version, 1u);
}

}  // namespace
}  // namespace korvel
