// The bloom sidecar's self-check and the descriptor read back from its body.
#include <gtest/gtest.h>

#include "korvel/core/little_endian.h"
#include "korvel/storage/flush/bloom_sidecar.h"

namespace korvel::flush {
namespace {

TEST(BloomSidecar, DescriptorComesFromTheBody) {
  BloomFilter f(100, 10);
  NodeId id;
  id.bytes[3] = 7;
  f.insert(id);
  auto s = write_bloom_sidecar(NamespacePaths{"", "ns"}, 2, Uuid::new_v7(), sst_file::BloomOwner::EdgesFwd, "T", f);
  // Two layers are tested: the outer result says that writing succeeded, the inner one that there
  // is a sidecar at all.
  ASSERT_TRUE(s && *s);
  const BloomDescriptor& d = (*s)->descriptor;
  EXPECT_EQ(d.size_bytes, (*s)->body.size());
  EXPECT_EQ(d.key_count, 1u);
  EXPECT_EQ(d.bits_per_key, 10);
  // A body has 36 bytes besides its blocks and 32 bytes per block, so 4 blocks would make 164
  // bytes. The last 8 bytes hold the checksum that the next check reads.
  EXPECT_EQ(d.size_bytes, 36 + 32 * d.block_count);
  EXPECT_EQ(d.xxhash3_64, le::load_u64((*s)->body.data() + d.size_bytes - 8));
  EXPECT_TRUE(d.path.starts_with("sst/level2/"));
  EXPECT_TRUE(d.path.ends_with("-edges-fwd-T.bloom"));
  // Having no filter is not a failure: the call succeeds and yields an empty inner value.
  auto none = write_bloom_sidecar(NamespacePaths{"", "ns"}, 0, Uuid::new_v7(), sst_file::BloomOwner::Nodes, "", std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(BloomSidecar, SelfCheckTexts) {
  const std::string good = BloomFilter(10, 10).to_bytes();
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  std::string bad_major = good;
  // Byte 8 lies just past the 8 bytes before it and holds the low byte of the major version, so
  // the message reports 2.
  bad_major[8] = 2;
  // The extra 32 zero bytes equal one block, so the length stays plausible and only the size
  // recorded in the header, still that of the good body, exposes them.
  std::string bad_size = good + std::string(32, '\0');
  struct Case {
    std::string body;
    std::string message;
  };
  for (const Case& c : {Case{good.substr(0, 20), "bloom body too small (20 bytes)"},
                        Case{bad_magic, "bloom magic mismatch"},
                        Case{bad_major, "unsupported bloom format_major=2"},
                        Case{bad_size, "bloom size mismatch: header says " + std::to_string(good.size()) +
                                           " bytes, got " + std::to_string(bad_size.size())}}) {
    auto r = check_bloom_body(c.body);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  EXPECT_TRUE(check_bloom_body(good));
}

}  // namespace
}  // namespace korvel::flush
