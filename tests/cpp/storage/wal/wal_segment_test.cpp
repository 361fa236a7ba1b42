/*
 * Pins the byte layout of a WAL segment and the decoder's answers to valid and damaged ones.
 * Expected segments are put together by hand from little-endian fields: a 20-byte header, 16 bytes
 * of framing plus the payload for each record, and an 8-byte footer holding a CRC of what precedes
 * it. The damage tests encode a good segment, edit its bytes and, to reach a check that runs after
 * the footer CRC, pass the result through refooter before decoding.
 */
#include "korvel/storage/wal/wal_segment.h"

#include <gtest/gtest.h>

#include <random>

#include "korvel/core/hash.h"

namespace korvel::wal {
namespace {

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// Lowest byte first, whatever the host's byte order: le32(0x1234) gives 34 12 00 00. The shifts
// bind tighter than the masks, so each byte is shifted down before it is cut to 8 bits.
std::string le32(uint32_t v) { return bytes({int(v & 255), int(v >> 8 & 255), int(v >> 16 & 255), int(v >> 24)}); }
std::string le64(uint64_t v) { return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32)); }

WalRecord rec(uint64_t lsn, std::string payload) { return {lsn, Bytes(std::move(payload))}; }

// Replaces the footer CRC with the CRC of the (altered) body before it.
std::string refooter(std::string seg) {
  // The CRC covers the header and the records but not the footer's own magic, so only the last 4
  // of the footer's 8 bytes are replaced. The input must hold at least a whole footer, or the
  // subtraction wraps around.
  uint32_t crc = crc32_ieee(std::string_view(seg).substr(0, seg.size() - kFooterSize));
  seg.replace(seg.size() - 4, 4, le32(crc));
  return seg;
}

std::string detail_of(const Result<DecodedSegment, StorageError>& r) {
  if (r) return "ok";
  const auto* c = r.error().get_if<StorageError::Corrupted>();
  // An error of another kind gets its own text, so a comparison with an expected detail fails and
  // shows what came instead.
  if (!c) return "not Corrupted: " + r.error().to_string();
  return c->detail;
}

// With no records the first-LSN field is 0 and the segment is header and footer alone, 20 + 8 = 28
// bytes. The sequence number is not among those bytes: decode_segment hands back the one it was
// given.
TEST(WalSegment, EmptySegmentBytes) {
  std::string seg = encode_segment({});
  std::string want = "QZWL" + bytes({1, 0, 0, 0}) + le32(0) + le64(0) + "QZEL" + le32(0x8fe5dd86);
  EXPECT_EQ(seg, want);
  EXPECT_EQ(seg.size(), kEmptySegmentSize);
  auto d = decode_segment(3, Bytes(seg));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->seq, 3u);
  EXPECT_TRUE(d->records.empty());
}

// The checksums are literals, not calls to crc32_ieee, so a change in that function shows up here
// even though encoder and decoder would still agree with each other. The size is 28 + 16 + 2 = 46
// bytes.
TEST(WalSegment, OneRecordBytes) {
  std::vector<WalRecord> records{rec(7, "hi")};
  std::string seg = encode_segment(records);
  std::string want = "QZWL" + bytes({1, 0, 0, 0}) + le32(1) + le64(7) +  //
                     le32(2) + le32(0x981c4b5c) + le64(7) + "hi" +       //
                     "QZEL" + le32(0x875e9b2a);
  EXPECT_EQ(seg, want);
  EXPECT_EQ(seg.size(), segment_size(records));
}

// Large segments are framed by several threads; the bytes must be those
// the format spells out, record by record, with one CRC over the body.
TEST(WalSegment, LargeSegmentBytesAreTheFormatsBytes) {
  std::mt19937_64 rng(17);
  for (size_t target : {size_t{9} << 20, size_t{20} << 20}) {
    std::vector<WalRecord> records;
    std::string want = "QZWL" + bytes({1, 0, 0, 0});
    // Kept apart from the header because the record count, which precedes the records in the
    // format, is known only after the loop.
    std::string framed;
    size_t total = 0;
    for (uint64_t lsn = 100; total < target; ++lsn) {
      // Mostly small records, some large and some empty ones.
      const size_t len = rng() % 50 == 0 ? rng() % 300000 : rng() % 9 == 0 ? 0 : rng() % 2000;
      std::string payload(len, static_cast<char>('a' + rng() % 26));
      // Varies one byte of an otherwise uniform payload. The guard is needed because a remainder
      // by a zero length is undefined.
      if (len > 0) payload[rng() % len] = static_cast<char>(rng());
      // The record CRC covers the LSN and the payload but not the length field. This line must run
      // before the payload is moved into its record below.
      framed += le32(static_cast<uint32_t>(len)) + le32(crc32_ieee(le64(lsn) + payload)) + le64(lsn) + payload;
      total += kRecordFramingSize + len;
      records.push_back(rec(lsn, std::move(payload)));
    }
    want += le32(static_cast<uint32_t>(records.size())) + le64(100) + framed;
    want += "QZEL" + le32(crc32_ieee(want));
    std::string seg = encode_segment(records);
    ASSERT_EQ(seg.size(), segment_size(records));
    // Compared as a bool so that a failure does not print two strings of many megabytes.
    ASSERT_TRUE(seg == want);
    auto decoded = decode_segment(1, Bytes(seg));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->records.size(), records.size());
  }
}

TEST(WalSegment, EmptyPayloadIsFramingAlone) {
  std::string seg = encode_segment(std::vector<WalRecord>{rec(9, "")});
  ASSERT_EQ(seg.size(), kEmptySegmentSize + kRecordFramingSize);
  // With no payload the record CRC is that of the 8 LSN bytes alone.
  EXPECT_EQ(seg.substr(kHeaderSize, 16), le32(0) + le32(0x7a6dc442) + le64(9));
  auto d = decode_segment(1, Bytes(seg)).value();
  ASSERT_EQ(d.records.size(), 1u);
  EXPECT_EQ(d.records[0].lsn, 9u);
  EXPECT_TRUE(d.records[0].payload.empty());
}

TEST(WalSegment, RoundTripKeepsOrderAndViewsIntoBody) {
  // The LSNs jump from 12 to 40, so a gap must survive the round trip. The last payload starts
  // with a zero byte and needs its explicit length, or the string would come out empty.
  std::vector<WalRecord> records{rec(10, "first"), rec(11, std::string(1000, 'x')), rec(12, ""),
                                 rec(40, std::string("\0\1\2", 3))};
  size_t payload_sum = 5 + 1000 + 0 + 3;
  Bytes body(encode_segment(records));
  // Here 1008 payload bytes + 4 * 16 of framing + 28 = 1100.
  EXPECT_EQ(body.size(), payload_sum + 16 * records.size() + 28);
  auto d = decode_segment(5, body).value();
  EXPECT_EQ(d.records, records);
  for (const auto& r : d.records) {
    // An empty payload has no bytes to locate, so its pointer is not held to the body's range.
    if (r.payload.empty()) continue;
    EXPECT_GE(r.payload.data(), body.data());
    EXPECT_LE(r.payload.data() + r.payload.size(), body.data() + body.size());
  }
}

// Version 0 reads like version 1, the reserved bytes are ignored, and the header's first LSN is
// not compared with the first record's. Each edit needs refooter, because the footer CRC covers
// the header too.
TEST(WalSegment, DecodeAcceptsVersionZeroAndAnyFirstLsn) {
  std::string seg = encode_segment(std::vector<WalRecord>{rec(7, "a"), rec(8, "b")});
  std::string v0 = seg;
  v0[4] = 0;
  EXPECT_EQ(detail_of(decode_segment(1, Bytes(refooter(v0)))), "ok");
  std::string lsn = seg;
  lsn.replace(12, 8, le64(123456));
  lsn[6] = 9;  // reserved
  EXPECT_EQ(detail_of(decode_segment(1, Bytes(refooter(lsn)))), "ok");
}

TEST(WalSegment, Corruptions) {
  const std::string seg = encode_segment(std::vector<WalRecord>{rec(7, "abc"), rec(8, "de")});
  const size_t rec0 = kHeaderSize;
  // Offsets in the 65-byte segment: record 0 at 20, record 1 at 20 + 16 + 3 = 39, footer at 57.
  // The expected details follow from them. With a count of 1, 57 - 39 = 18 bytes trail; a length
  // of 10 in record 1, whose payload starts at 55, has 2 bytes left and is short by 8.
  const size_t rec1 = kHeaderSize + kRecordFramingSize + 3;
  // Edits a fresh copy each time, so no case sees the damage of another.
  auto with = [&](auto&& edit) {
    std::string s = seg;
    edit(s);
    return s;
  };
  struct Case {
    const char* name;
    std::string body;
    std::string detail;
  } cases[] = {
      {"27 bytes", std::string(27, 'Q'), "buffer too short (27 bytes)"},
      {"empty", "", "buffer too short (0 bytes)"},
      {"footer magic", with([](std::string& s) { s[s.size() - 8] = 'X'; }), "footer magic mismatch"},
      // An altered header is caught by the footer CRC first.
      {"header byte, crc kept", with([](std::string& s) { s[0] = 'X'; }),
       "footer crc mismatch: declared 0x" /* rest checked below */},
      {"header magic", refooter(with([](std::string& s) { s[1] = 'X'; })), "header magic mismatch"},
      {"version 2", refooter(with([](std::string& s) { s[4] = 2; })),
       "WAL format version 2 is newer than supported 1"},
      {"version 65535", refooter(with([](std::string& s) { s[4] = s[5] = '\xff'; })),
       "WAL format version 65535 is newer than supported 1"},
      {"count one too many", refooter(with([](std::string& s) { s[8] = 3; })),
       "truncated record at index 2"},
      {"count huge", refooter(with([](std::string& s) { s.replace(8, 4, le32(0xffffffff)); })),
       "truncated record at index 2"},
      {"count one too few", refooter(with([](std::string& s) { s[8] = 1; })),
       "18 trailing bytes after records"},
      {"payload length too big",
       refooter(with([&](std::string& s) { s.replace(rec1, 4, le32(10)); })),
       "payload short by 8 bytes at record 1"},
      {"payload length huge",
       refooter(with([&](std::string& s) { s.replace(rec0, 4, le32(0xffffffff)); })),
       "payload short by 4294967274 bytes at record 0"},
      {"payload byte", refooter(with([&](std::string& s) { s[rec1 + 16] = 'X'; })),
       "record 1 crc mismatch: declared 0x"},
      {"record lsn", refooter(with([&](std::string& s) { s[rec0 + 8] = 9; })),
       "record 0 crc mismatch: declared 0x"},
      {"payload length too small",
       refooter(with([&](std::string& s) { s.replace(rec0, 4, le32(2)); })),
       "record 0 crc mismatch: declared 0x"},
  };
  for (const auto& c : cases) {
    auto r = decode_segment(42, Bytes(c.body));
    ASSERT_FALSE(r.has_value()) << c.name;
    const auto* corrupted = r.error().get_if<StorageError::Corrupted>();
    ASSERT_NE(corrupted, nullptr) << c.name;
    EXPECT_EQ(corrupted->path, "wal#42") << c.name;
    // An expected detail that stops at the declared value is a prefix, since the checksums after
    // it are not spelled out in the table; the others must match in full.
    if (c.detail.ends_with("declared 0x"))
      EXPECT_TRUE(corrupted->detail.starts_with(c.detail)) << c.name << ": " << corrupted->detail;
    else
      EXPECT_EQ(corrupted->detail, c.detail) << c.name;
  }
}

// The checksum texts in full: stored value first, computed second, both
// lower-case hexadecimal with 0x and no padding.
TEST(WalSegment, ChecksumMessagesNameDeclaredAndActual) {
  std::string seg = encode_segment(std::vector<WalRecord>{rec(7, "hi")});
  std::string footer_bad = seg;
  footer_bad.replace(seg.size() - 4, 4, le32(0xab));
  EXPECT_EQ(decode_segment(42, Bytes(footer_bad)).error().to_string(),
            "corrupted artefact at wal#42: footer crc mismatch: declared 0xab, actual 0x875e9b2a");

  std::string record_bad = seg;
  // The record's CRC field sits 4 bytes into its framing, after the length. Without refooter the
  // footer check would answer first. The actual value is the one from OneRecordBytes, as LSN and
  // payload are the same.
  record_bad.replace(kHeaderSize + 4, 4, le32(0x1234));
  EXPECT_EQ(detail_of(decode_segment(42, Bytes(refooter(record_bad)))),
            "record 0 crc mismatch: declared 0x1234, actual 0x981c4b5c");
}

}  // namespace
}  // namespace korvel::wal
