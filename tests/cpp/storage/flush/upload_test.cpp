// Single puts and multipart uploads of in-memory and spooled bodies.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>
#include <string>

#include "korvel/storage/flush/flush_memtable.h"
#include "korvel/storage/flush/upload.h"
#include "korvel/storage/objstore/fault_store.h"
#include "korvel/storage/objstore/memory_store.h"

namespace korvel::flush {
namespace {

constexpr uint64_t kPart = kUploadPartBytes;

Bytes filled(uint64_t n, char c = 'x') { return Bytes(std::string(static_cast<size_t>(n), c)); }

// Uploads go through the fault-injecting wrapper, while stored() reads the inner store directly
// and so sees what really landed. inner_ has to be declared first because store_ is built from it.
class Upload : public ::testing::Test {
 protected:
  std::shared_ptr<InMemoryObjectStore> inner_ = std::make_shared<InMemoryObjectStore>();
  FaultInjectingStore store_{inner_};

  // Returns nothing on a failed get, which is how the tests check that an aborted upload left no
  // object.
  std::optional<Bytes> stored(const std::string& key) {
    auto r = inner_->get(key);
    if (!r) return std::nullopt;
    return *r;
  }
};

struct SizeCase {
  // The body length, followed by how far the multipart counters must rise while it is uploaded.
  uint64_t size;
  uint64_t multipart_starts;
  uint64_t parts;
};

// One byte less than a part goes up as a single put, while exactly one part already takes the
// multipart path with one part. 2 * kPart + 1 needs three, the last holding one byte. An empty
// body must still create an object.
TEST_F(Upload, PartSizesFollowTheBodyLength) {
  for (const SizeCase& c : {SizeCase{0, 0, 0}, SizeCase{kPart - 1, 0, 0}, SizeCase{kPart, 1, 1},
                            SizeCase{2 * kPart + 1, 1, 3}}) {
    // The counters run on over the whole test, so each case compares its own difference.
    const auto before = store_.counters();
    auto r = upload_parts(store_, "k", PutPayload{{filled(c.size)}});
    ASSERT_TRUE(r) << r.error().to_string();
    const auto after = store_.counters();
    EXPECT_EQ(after.multipart_starts - before.multipart_starts, c.multipart_starts) << c.size;
    EXPECT_EQ(after.parts - before.parts, c.parts) << c.size;
    ASSERT_TRUE(stored("k"));
    EXPECT_EQ(stored("k")->size(), c.size);
  }
}

TEST_F(Upload, PartsSpanChunksInOrder) {
  // Three 3 MiB chunks of different bytes: parts of 5 MiB then 4 MiB.
  const uint64_t mib3 = 3 * 1024 * 1024;
  // The first part takes all of a and 2 MiB of b, the second the last 1 MiB of b and all of c. The
  // cut falls inside a chunk, so a mistake in the carried offset would shift or lose bytes near
  // the borders checked below.
  PutPayload p{{filled(mib3, 'a'), filled(mib3, 'b'), filled(mib3, 'c')}};
  ASSERT_TRUE(upload_parts(store_, "k", p));
  EXPECT_EQ(store_.counters().parts, 2u);
  Bytes body = *stored("k");
  ASSERT_EQ(body.size(), 3 * mib3);
  EXPECT_EQ(body[mib3 - 1], 'a');
  EXPECT_EQ(body[mib3], 'b');
  EXPECT_EQ(body[2 * mib3], 'c');
}

TEST_F(Upload, FailedPartOrCompletionAbortsTheUpload) {
  // The second of three parts fails, so one has already gone up and the upload must be aborted,
  // not just dropped.
  store_.fail_part(2, "k");
  auto r = upload_parts(store_, "k", PutPayload{{filled(3 * kPart)}});
  ASSERT_FALSE(r);
  EXPECT_FALSE(stored("k"));
  EXPECT_EQ(store_.open_uploads(), 0u);

  // kPart + 1 bytes go up in parts, so this put fault hits the completion, after both parts were
  // accepted.
  store_.fail_put(FaultInjectingStore::PutFault::FailBefore, 1, "j");
  ASSERT_FALSE(upload_parts(store_, "j", PutPayload{{filled(kPart + 1)}}));
  EXPECT_FALSE(stored("j"));
  EXPECT_EQ(store_.open_uploads(), 0u);
}

// Takes the bytes really written, the spool length and the total length separately, so that a case
// can make them disagree. The file is rewound after writing; reading on from the end would find no
// data.
SpooledBody spooled_with(uint64_t chunk_bytes, uint64_t file_bytes, uint64_t spool_len, uint64_t len) {
  SpooledBody b;
  if (chunk_bytes > 0) b.chunks.push_back(filled(chunk_bytes, 'c'));
  auto f = SpoolFile::create();
  EXPECT_TRUE(f);
  std::string data(static_cast<size_t>(file_bytes), 'f');
  EXPECT_TRUE(f->write_all({reinterpret_cast<const uint8_t*>(data.data()), data.size()}));
  EXPECT_TRUE(f->rewind());
  b.spool_file = std::move(*f);
  b.spool_len = spool_len;
  b.len = len;
  return b;
}

TEST_F(Upload, SpooledBodyIsChunksThenFile) {
  ASSERT_TRUE(upload_spooled(UploadBody{spooled_with(10, 20, 20, 30)}, store_, "small"));
  Bytes small = *stored("small");
  EXPECT_EQ(small.view(), std::string(10, 'c') + std::string(20, 'f'));

  // Bytes beyond spool_len are never sent.
  ASSERT_TRUE(upload_spooled(UploadBody{spooled_with(kPart - 5, kPart + 100, kPart, 2 * kPart - 5)},
                             store_, "big"));
  EXPECT_EQ(stored("big")->size(), 2 * kPart - 5);
  EXPECT_EQ(store_.counters().parts, 2u);
}

struct SpoolFault {
  const char* name;
  // The arguments for spooled_with, in its order.
  uint64_t chunk, file, spool_len, len;
  // Removes the file after the body was built, leaving a spool_len with nothing behind it.
  bool drop_file;
  const char* message;
};

// The first two rows have 10 + 20 = 30 bytes against a stated 31 and 29, which the length check
// refuses. In the other two the lengths agree, so the fault appears only on reading: the file
// holds one and a half parts of the promised two, or is gone.
TEST_F(Upload, SpooledFaultsFailAndLeaveNothing) {
  const std::string mismatch = "spooled sidecar length disagrees with its descriptor";
  for (const SpoolFault& c :
       {SpoolFault{"short", 10, 20, 20, 31, false, "invariant violation: spooled sidecar length disagrees with its descriptor"},
        SpoolFault{"long", 10, 20, 20, 29, false, "invariant violation: spooled sidecar length disagrees with its descriptor"},
        SpoolFault{"truncated", 0, kPart + kPart / 2, 2 * kPart, 2 * kPart, false,
                   "io error: node-record spool was truncated before upload"},
        SpoolFault{"no file", 0, 0, 5, 5, true,
                   "io error: node-record spool disappeared before all bytes were uploaded"}}) {
    SpooledBody b = spooled_with(c.chunk, c.file, c.spool_len, c.len);
    if (c.drop_file) b.spool_file.reset();
    // The case name is also the object key, so the check for leftovers concerns this case alone.
    auto r = upload_spooled(UploadBody{std::move(b)}, store_, c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message) << c.name;
    EXPECT_FALSE(stored(c.name)) << c.name;
    EXPECT_EQ(store_.open_uploads(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace korvel::flush

namespace korvel::flush {
namespace {

// Objects handed to the queue from several threads all go up, a failed one
// is the queue's error once every upload has ended, and a withdrawal takes
// back what went up.
TEST(FlushUploadQueue, UploadsFromAnyThreadAndWithdraws) {
  // Declared before the queue and therefore destroyed after it, so the queue never outlives the
  // runtime it works with.
  Runtime runtime;
  auto inner = std::make_shared<InMemoryObjectStore>();
  auto faulty = std::make_shared<FaultInjectingStore>(inner);
  faulty->fail_put(Fault::FailBefore, 1, "bad");
  UploadQueue queue(runtime, faulty, 2);
  {
    // The inner block ends with the jthreads being joined, so all 40 pushes have happened before
    // wait() is called.
    std::vector<std::jthread> pushers;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop changes it while the threads run.
      pushers.emplace_back([&queue, t] {
        for (int i = 0; i < 10; ++i) {
          queue.push("k" + std::to_string(t) + "-" + std::to_string(i), payload_from_bytes(Bytes(std::string(100, 'x'))));
        }
      });
    }
  }
  EXPECT_TRUE(queue.wait());
  EXPECT_EQ(inner->list("")->size(), 40u);
  // The queue takes more work after a successful wait, and the error of this upload comes out of
  // the next wait.
  queue.push("bad", payload_from_bytes(Bytes(std::string("y"))));
  EXPECT_FALSE(queue.wait());
  // Also removes the 40 objects that the first wait had already reported as uploaded.
  queue.withdraw();
  EXPECT_TRUE(inner->list("")->empty());
}

// A runtime that no longer runs tasks fails the uploads instead of leaving
// the flush waiting for them.
TEST(FlushUploadQueue, ARuntimeThatDropsTheTaskFailsIt) {
  Runtime runtime;
  // Shut down before the push, so the upload task can never run. push returns no error here; the
  // failure is reported by wait, which must return and not block.
  runtime.shutdown();
  UploadQueue queue(runtime, std::make_shared<InMemoryObjectStore>(), 4);
  queue.push("k", payload_from_bytes(Bytes(std::string("x"))));
  auto r = queue.wait();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("flush upload task failed"), std::string::npos) << r.error().to_string();
}

}  // namespace
}  // namespace korvel::flush
