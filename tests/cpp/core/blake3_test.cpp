/*
 * Checks the hash against fixed digests along three routes: one call over the whole input,
 * incremental updates in fragments, and extendable output longer than the 32-byte digest. The
 * routes share one input generator, and the first two share one digest table, so a mismatch in
 * just one of them points at buffering rather than compression. Finalizing is also shown to leave
 * a hasher's state alone, which the extendable-output test relies on when it asks the same hasher
 * twice.
 */
#include "korvel/core/blake3.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvel::blake3 {
namespace {

// The published test-vector input: byte i is i % 251.
std::vector<uint8_t> vector_input(size_t n) {
  // The period 251 is prime and so never lines up with 64-byte blocks or 1024-byte chunks; swapped
  // or repeated blocks would change the input and not go unnoticed.
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

// Takes a span of arbitrary length, which the 131-byte and 65-byte outputs need. The high four
// bits of each byte come first, so 0xaf becomes "af".
std::string hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// The lengths in the table mostly sit on a multiple of 1024 or one byte past it, where a new chunk
// begins and the shape of the hash tree changes; 0, 1 and 1023 stay within the first chunk.
struct Vector {
  size_t len;
  const char* hash;
};

// Expected digests from the reference implementation (pip blake3).
constexpr Vector kVectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
    {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
    {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
    {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205"},
    {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f"},
    {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"},
    {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
    {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
};

TEST(Blake3, OneShotMatchesPublishedVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(to_hex(hash(vector_input(v.len))), v.hash) << "length " << v.len;
  }
}

// Feeding the input in fragments of every awkward size (inside a block, across
// blocks, across chunks) gives the one-shot digest.
TEST(Blake3, IncrementalMatchesOneShotForAnySplit) {
  // The sizes lie on and around the 64-byte block and the 1024-byte chunk, and 4096 hands over
  // several chunks in one call.
  const size_t fragment_sizes[] = {1, 7, 63, 64, 65, 1000, 1024, 1025, 4096};
  for (const auto& v : kVectors) {
    auto input = vector_input(v.len);
    for (size_t fragment : fragment_sizes) {
      // For length 0 the loop body never runs, so this also covers finalizing a hasher that
      // received no update. The last fragment is cut to what remains: 1025 bytes in fragments of
      // 1000 arrive as 1000 and 25.
      Hasher h;
      for (size_t pos = 0; pos < input.size(); pos += fragment)
        h.update(std::span(input).subspan(pos, std::min(fragment, input.size() - pos)));
      ASSERT_EQ(to_hex(h.finalize()), v.hash) << "length " << v.len << " fragment " << fragment;
    }
  }
}

TEST(Blake3, FinalizeLeavesHasherUsable) {
  Hasher h;
  h.update(std::string_view("ab"));
  // Two calls in a row must agree, and the later update must continue from "ab" as though no
  // digest had been taken.
  EXPECT_EQ(h.finalize(), h.finalize());
  h.update(std::string_view("c"));
  EXPECT_EQ(h.finalize(), hash(std::string_view("abc")));
  // The comparison above would also hold if both routes were wrong in the same way, so the digest
  // of "abc" is pinned to a constant as well.
  EXPECT_EQ(to_hex(hash(std::string_view("abc"))),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

// 131 bytes of extendable output: more than two 64-byte output blocks.
TEST(Blake3, ExtendableOutputMatchesReference) {
  struct Case {
    size_t len;
    const char* xof;
  } cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b7faaf09fcd3"
          "33050338ddfe085b8cc869ca98b206c08243a26f5487789e8f660afe6c99ef9e0c52b92e7393024a80459cf91f4"
          "76f9ffdbda7001c22e159b402631f277ca96f2defdf1078282314e763699a31c5363165421cce14d"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213c3a6cb8bf623e20cdb535f8d1a5"
          "ffb86342d9c0b64aca3bce1d31f60adfa137b358ad4d79f97b47c3d5e79f179df87a3b9776ef8325f8329886ba4"
          "2f07fb138bb502f4081cbcec3195c5871e6c23e2cc97d3c69a613eba131e5f1351f3f1da786545e5"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155358a994e"
             "52bf255de60035742ec71bd08ac275a1b51cc6bfe332b0ef84b409108cda080e6269ed4b3e2c3f7d722aa4cd"
             "c98d16deb554e5627be8f955c98e1d5f9565a9194cad0c4285f93700062d9595adb992ae68ff12800ab67a"},
      {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3bb2282aa69be089359ea1154b"
             "9a9286c4a56af4de975a9aa4a5c497654914d279bea60bb6d2cf7225a2fa0ff5ef56bbe4b149f3ed15860f78"
             "b4e2ad04e158e375c1e0c0b551cd7dfc82f1b155c11b6b3ed51ec9edb30d133653bb5709d1dbd55f4e1ff6"},
  };
  for (const auto& c : cases) {
    Hasher h;
    h.update(vector_input(c.len));
    std::vector<uint8_t> out(131);
    h.finalize_xof(out);
    EXPECT_EQ(hex(out), c.xof) << "length " << c.len;
    // A shorter request is a prefix of the longer one.
    std::vector<uint8_t> shorter(65);
    // This second request on the same hasher starts again at the first output byte rather than
    // continuing after the 131 already produced. Its 65 bytes end one byte into the second output
    // block and give 130 hex digits.
    h.finalize_xof(shorter);
    EXPECT_EQ(hex(shorter), std::string(c.xof).substr(0, 130));
  }
}

}  // namespace
}  // namespace korvel::blake3
