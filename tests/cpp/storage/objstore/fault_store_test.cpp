/*
 * Checks a store wrapper that injects put failures, shortens reads and counts calls, here layered
 * over an in-memory store. A test arms a fault or a read cut, makes ordinary store calls through
 * the wrapper, then compares the error, the counters and what landed. The fixture is built anew
 * for each test, so armed faults and counts carry over only between the steps of one test.
 */
#include "korvel/storage/objstore/fault_store.h"

#include <gtest/gtest.h>

#include "korvel/storage/objstore/memory_store.h"

namespace korvel {
namespace {

using Fault = FaultInjectingStore::PutFault;

class FaultStore : public ::testing::Test {
 protected:
  StoreResult<PutResult> put(const std::string& key, std::string_view body = "b") {
    return store_.put(key, Bytes::copy_of(body), PutMode::overwrite());
  }
  // Asks the wrapped store directly, so the answer shows what landed beneath the injected error.
  bool present(const std::string& key) { return store_.inner().head(key).has_value(); }

  FaultInjectingStore store_{std::make_shared<InMemoryObjectStore>()};
};

TEST_F(FaultStore, FailsTheNthMatchingPut) {
  store_.fail_put(Fault::FailBefore, 2, "wal/");
  EXPECT_TRUE(put("ns/wal/1"));
  EXPECT_TRUE(put("ns/manifest/v1"));  // does not match, not counted
  auto r = put("ns/wal/2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Generic FaultInjectingStore error: injected put failure for ns/wal/2");
  EXPECT_FALSE(present("ns/wal/2"));
  EXPECT_TRUE(put("ns/wal/3"));  // spent after one failure
  // Failed and unmatched puts count too: wal/1, manifest/v1, the failed wal/2 and wal/3 make four.
  EXPECT_EQ(store_.counters().puts, 4u);
  EXPECT_EQ(store_.counters().faults, 1u);
}

TEST_F(FaultStore, FailureKinds) {
  store_.fail_put(Fault::FailAfter, 1);
  auto after = put("k1", "landed");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "injected failure after the put of k1");
  EXPECT_EQ(store_.get("k1")->to_string(), "landed");

  store_.fail_put(Fault::AlreadyExists, 1);
  auto exists = put("k2");
  ASSERT_FALSE(exists);
  EXPECT_TRUE(exists.error().is_already_exists());
  EXPECT_FALSE(present("k2"));

  // The final true keeps the fault armed: k3 is the first match and passes, k4 is the second and
  // fails, and k5 fails too until the faults are cleared.
  store_.fail_put(Fault::FailBefore, 2, "", true);
  EXPECT_TRUE(put("k3"));
  EXPECT_FALSE(put("k4"));
  EXPECT_FALSE(put("k5"));
  store_.clear_faults();
  EXPECT_TRUE(put("k6"));
}

TEST_F(FaultStore, MultipartCompletionCountsAsAPut) {
  store_.fail_put(Fault::FailBefore, 1, "sst/");
  auto up = store_.put_multipart("ns/sst/a");
  ASSERT_TRUE(up);
  ASSERT_TRUE((*up)->put_part(Bytes::copy_of("abc")));
  // The fault strikes on completion; starting the upload and adding a part both succeed.
  EXPECT_FALSE((*up)->complete());
  EXPECT_FALSE(present("ns/sst/a"));

  store_.fail_put(Fault::FailAfter, 1, "sst/");
  auto up2 = store_.put_multipart("ns/sst/b");
  ASSERT_TRUE((*up2)->put_part(Bytes::copy_of("abc")));
  EXPECT_FALSE((*up2)->complete());
  EXPECT_EQ(store_.get("ns/sst/b")->to_string(), "abc");
  EXPECT_EQ(store_.counters().multipart_starts, 2u);
  EXPECT_EQ(store_.counters().puts, 2u);
}

TEST_F(FaultStore, CutsReadsShort) {
  ASSERT_TRUE(put("ns/wal/1", "0123456789"));
  ASSERT_TRUE(put("ns/other", "0123456789"));
  store_.cut_reads("wal/", 4);
  EXPECT_EQ(store_.get("ns/wal/1")->to_string(), "0123");
  // The cut limits the bytes returned, not the offset in the object: 2 to 10 asks for eight and
  // gets four, while 2 to 4 is short enough to stay whole.
  EXPECT_EQ(store_.get_range("ns/wal/1", {2, 10})->to_string(), "2345");
  EXPECT_EQ(store_.get_range("ns/wal/1", {2, 4})->to_string(), "23");
  EXPECT_EQ(store_.get("ns/other")->to_string(), "0123456789");
}

TEST_F(FaultStore, CountsCalls) {
  ASSERT_TRUE(put("a/b"));
  (void)store_.get("a/b");
  (void)store_.head("a/b");
  (void)store_.list("a");
  (void)store_.list_with_delimiter("");
  (void)store_.copy("a/b", "a/c");
  (void)store_.del("a/c");
  auto c = store_.counters();
  EXPECT_EQ(c.puts, 1u);
  EXPECT_EQ(c.gets, 1u);
  EXPECT_EQ(c.heads, 1u);
  // Plain and delimiter listings share one counter.
  EXPECT_EQ(c.lists, 2u);
  EXPECT_EQ(c.copies, 1u);
  EXPECT_EQ(c.deletes, 1u);
  EXPECT_EQ(c.faults, 0u);
  EXPECT_EQ(store_.display(), "FaultInjectingStore(InMemory)");
}

}  // namespace
}  // namespace korvel
