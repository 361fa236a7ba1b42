/*
 * Pins the byte layout of an encoded memtable snapshot, the errors its decoder gives, and the rule
 * that decides whether a snapshot belongs to a WAL manifest. The expected bytes are built by hand
 * in the shared fixture, so encoder and decoder are each held to the layout and not just to one
 * another. Damaged objects are made by editing a good one at offsets counted from the layout,
 * which means a change of layout moves those offsets as well. The matching tests start from a
 * decoded snapshot and alter its fields directly.
 */
#include "storage/byte_text.h"
#include "korvel/storage/memtable/memtable_snapshot.h"
#include "storage/memtable/memtable_snapshot_fixture.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "korvel/core/hash.h"

namespace korvel::recovery {
namespace {

// A successful decode becomes "ok", so a damaged object that is wrongly accepted shows up as a
// plain text difference and not as a failed access to the error.
std::string error_of(const std::string& object) {
  auto r = decode_memtable_snapshot(Bytes(object));
  return r ? "ok" : r.error();
}

// Comparing the whole object comes first; the size checks then tie the same bytes to the
// arithmetic below, where the final 24 is magic 8, length 8 and checksum 8.
TEST(MemtableSnapshot, ObjectLayout) {
  Fixture f;
  const std::string got = encode_memtable_snapshot(f.table.map(), f.segments);
  EXPECT_EQ(got, f.object());
  // Sizes: node key 28, edge key 60 + n, upsert 12 + m, tombstone 4; binding
  // 9 + per descriptor 25 + path (+ 8 with a digest); object = prefix + binding + 24.
  const size_t prefix = 20 + (28 + 8 + 12 + kPayload.size()) + (60 + 4 + 8 + 4);
  // Both paths are 12 bytes and only the first segment has a digest, so this is 9 + 45 + 37 = 91.
  const size_t binding = 9 + (25 + 12 + 8) + (25 + 12);
  EXPECT_EQ(f.prefix().size(), prefix);
  EXPECT_EQ(f.binding().size(), binding);
  EXPECT_EQ(got.size(), prefix + binding + 24);
}

TEST(MemtableSnapshot, RoundTrip) {
  Fixture f;
  // The body needs a name of its own because the payload's address is compared with its range
  // further down.
  Bytes body(encode_memtable_snapshot(f.table.map(), f.segments));
  MemtableSnapshot s = decode_memtable_snapshot(body).value();
  EXPECT_EQ(s.payload_version, 2u);
  EXPECT_EQ(s.covered_lsn, 12u);
  ASSERT_EQ(s.entries.size(), 2u);
  EXPECT_EQ(s.entries[0], (SnapshotEntry{MemKey::node(f.n), 7, WalOp::upsert(Bytes(kPayload))}));
  EXPECT_EQ(s.entries[1], (SnapshotEntry{MemKey::edge("LINK", f.s, f.d), 11, WalOp::tombstone()}));
  const Bytes* payload = s.entries[0].op.payload();
  EXPECT_GE(payload->data(), body.data());  // a view into the body
  EXPECT_LT(payload->data(), body.data() + body.size());
  EXPECT_EQ(s.binding, f.segments);
  EXPECT_TRUE(snapshot_matches_manifest(s, f.segments));
}

// With no segments the covered LSN is 0, and the binding is still present: one tag byte and a zero
// count make its 9 bytes. Such a snapshot matches an empty manifest.
TEST(MemtableSnapshot, EmptyMemtableAndEmptyWal) {
  const std::string got = encode_memtable_snapshot(MemMap{}, {});
  EXPECT_EQ(got, with_checksum(le32(2) + le64(0) + le64(0) + "KORVMS02" + le64(9) + bytes({1}) + le64(0)));
  MemtableSnapshot s = decode_memtable_snapshot(Bytes(got)).value();
  EXPECT_TRUE(snapshot_matches_manifest(s, std::span<const WalSegmentDescriptor>{}));
}

// Tag 0 is the whole binding, hence length 1. Unlike the empty binding above, an absent one does
// not match even a manifest without segments.
TEST(MemtableSnapshot, AbsentBindingDecodesButNeverMatches) {
  const std::string object = with_checksum(le32(2) + le64(0) + le64(0) + "KORVMS02" + le64(1) + bytes({0}));
  MemtableSnapshot s = decode_memtable_snapshot(Bytes(object)).value();
  EXPECT_FALSE(s.binding.has_value());
  EXPECT_FALSE(snapshot_matches_manifest(s, std::span<const WalSegmentDescriptor>{}));
}

TEST(MemtableSnapshot, DecodeErrors) {
  Fixture f;
  const std::string good = f.object();
  const std::string prefix = f.prefix(), binding = f.binding();
  const size_t p = prefix.size();
  // The binding starts at p + 16. A length of max - p - 15 makes its end max + 1, which overflows
  // at once; max - p - 16 makes the end exactly max, so only adding the 8 checksum bytes
  // overflows. The zero checksum does not matter, since both errors come before it is compared.
  auto appendix = [&](uint64_t wire_len) { return prefix + "KORVMS02" + le64(wire_len) + binding + le64(0); };
  std::string version3 = good;
  version3[0] = 3;
  std::string bad_magic = good;
  bad_magic[p + 7] = '1';
  std::string flipped = good;
  // This byte lies in the first descriptor's path length. The error expected is still the
  // checksum's, so the sum has to be checked before the binding is decoded.
  flipped[p + 16 + 20] ^= 0x01;  // inside the binding
  std::string bad_tag = prefix + "KORVMS02" + le64(binding.size()) + binding;
  bad_tag[p + 16] = 2;
  // The binding claims five descriptors and holds none.
  std::string short_binding = prefix + "KORVMS02" + le64(9) + bytes({1}) + le64(5);
  std::string bad_key = good;
  // The edits to the prefix keep the old checksum, yet their own errors are expected, so the
  // prefix must be decoded before the sum is compared. Offset 20 follows version 4, covered LSN 8
  // and entry count 8.
  bad_key[20] = 9;  // first entry's key variant
  std::string bad_op = good;
  bad_op[20 + 28 + 8] = 4;  // first entry's operation variant
  std::string bad_id_len = good;
  bad_id_len[24] = 15;  // first entry's id length
  std::string bad_utf8 = good;
  // Counted back from the prefix's end: operation 4, LSN 8, two ids of 8 + 16 each, then the four
  // letters, which lands on the "L" and gives index 0 in the message.
  bad_utf8[p - 4 - 8 - 24 - 24 - 4] = '\xff';  // inside "LINK"

  struct Case {
    const char* name;
    std::string object;
    std::string message;
  } cases[] = {
      {"empty", "", "decode memtable snapshot prefix: io error: unexpected end of file"},
      {"prefix cut inside a payload", prefix.substr(0, 80), "decode memtable snapshot prefix: io error: "},
      {"unknown key variant", bad_key,
       "decode memtable snapshot prefix: invalid value: integer `9`, expected variant index 0 <= i < 2"},
      {"unknown op variant", bad_op,
       "decode memtable snapshot prefix: invalid value: integer `4`, expected variant index 0 <= i < 2"},
      {"id of 15 bytes", bad_id_len,
       "decode memtable snapshot prefix: UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"edge type not UTF-8", bad_utf8,
       "decode memtable snapshot prefix: string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"payload version 3", version3, "snapshot payload version 3 is unsupported (expected 2)"},
      {"no appendix", prefix, "body is too short for the v2 appendix"},
      {"23 bytes of appendix", good.substr(0, p + 23), "body is too short for the v2 appendix"},
      {"wrong magic", bad_magic, "missing or unknown snapshot appendix magic"},
      {"binding end overflows", appendix(std::numeric_limits<uint64_t>::max() - p - 15),
       "snapshot binding end overflow"},
      {"object end overflows", appendix(std::numeric_limits<uint64_t>::max() - p - 16),
       "snapshot wire length overflow"},
      {"cut by one byte", good.substr(0, good.size() - 1),
       "snapshot wire length mismatch: declared " + std::to_string(good.size()) + ", actual " +
           std::to_string(good.size() - 1)},
      {"one byte too many", good + "x",
       "snapshot wire length mismatch: declared " + std::to_string(good.size()) + ", actual " +
           std::to_string(good.size() + 1)},
      {"unknown binding tag", with_checksum(bad_tag), "decode snapshot binding: tag for enum is not valid, found 2"},
      {"binding shorter than its count", with_checksum(short_binding),
       "decode snapshot binding: io error: unexpected end of file"},
  };
  // The whole message is compared, so rewording an error in the decoder means changing this table.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.object), c.message) << c.name;

  // The flipped object still carries the good object's sum, so that is the declared value, while
  // the actual one is taken over the altered bytes.
  const uint64_t declared = xxh3_64(std::string_view(good).substr(0, good.size() - 8));
  const uint64_t actual = xxh3_64(std::string_view(flipped).substr(0, flipped.size() - 8));
  char want[120];
  std::snprintf(want, sizeof want, "snapshot checksum mismatch: declared 0x%llx, actual 0x%llx",
                static_cast<unsigned long long>(declared), static_cast<unsigned long long>(actual));
  EXPECT_EQ(error_of(flipped), want);
}

// The declared length and the checksum both include the four extra bytes, so only the binding's
// own decoding could object to them.
TEST(MemtableSnapshot, BytesAfterTheBindingValueAreNotExamined) {
  Fixture f;
  const std::string binding = f.binding() + "junk";
  auto s = decode_memtable_snapshot(Bytes(with_checksum(f.prefix() + "KORVMS02" + le64(binding.size()) + binding)));
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->binding, f.segments);
}

TEST(MemtableSnapshot, MatchingRule) {
  Fixture f;
  const MemtableSnapshot base = decode_memtable_snapshot(Bytes(f.object())).value();
  // Changes a copy, so each row starts again from the matching snapshot and breaks one condition.
  // A covered LSN of 11 still covers both entries and fails only against the last segment's 12.
  auto variant = [&](auto&& change) {
    MemtableSnapshot s = base;
    change(s);
    return s;
  };
  std::vector<WalSegmentDescriptor> one_more = f.segments;
  one_more.push_back(seg(6, 15));
  std::vector<WalSegmentDescriptor> digest_added = f.segments;
  digest_added[1].xxh3 = 1;
  std::vector<WalSegmentDescriptor> reordered = {f.segments[1], f.segments[0]};

  struct Case {
    const char* name;
    MemtableSnapshot snapshot;
    std::vector<WalSegmentDescriptor> manifest;
    bool matches;
  } cases[] = {
      {"as written", base, f.segments, true},
      {"manifest lists one more segment", base, one_more, false},
      {"digest absent vs present", base, digest_added, false},
      {"segments in another order", base, reordered, false},
      {"binding absent", variant([](auto& s) { s.binding.reset(); }), f.segments, false},
      {"payload version 1", variant([](auto& s) { s.payload_version = 1; }), f.segments, false},
      {"covered LSN below the last segment's", variant([](auto& s) { s.covered_lsn = 11; }), f.segments, false},
      {"entry beyond the covered LSN", variant([](auto& s) { s.entries[1].lsn = 13; }), f.segments, false},
      {"empty binding with entries",
       variant([](auto& s) {
         // With the binding, the manifest and all LSNs emptied or zeroed, the entries left behind
         // are the only reason not to match.
         s.binding->clear();
         s.covered_lsn = 0;
         for (auto& e : s.entries) e.lsn = 0;
       }),
       {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(snapshot_matches_manifest(c.snapshot, c.manifest), c.matches) << c.name;
}

}  // namespace
}  // namespace korvel::recovery
