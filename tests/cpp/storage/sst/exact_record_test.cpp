/*
 * Pins down the stored form of an exact node record: one encoding byte, the LSN, the decoded
 * length, then the body. Encoding 0 is a tombstone, 1 a raw payload and 2 a zstd frame. encode()
 * and decode() wrap the calls under test, while record() assembles the same layout by hand, so
 * expected bytes and malformed input do not depend on the encoder. The tests cover the raw or
 * framed choice, reuse of one compressor across records and levels, and the message of each
 * decoding error.
 */
#include "korvel/storage/sst/exact_record.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <random>

#include "korvel/core/little_endian.h"
#include "korvel/core/zstd_codec.h"

namespace korvel {
namespace {

// For another kind of error the text says so, and a failed comparison then shows what really came
// back.
std::string invariant_text(const StorageError& e) {
  auto* inv = e.get_if<StorageError::Invariant>();
  return inv ? inv->message : "not an Invariant: " + e.to_string();
}

std::span<const uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// nullopt asks for a tombstone. An empty string is a real payload of length zero, and the two must
// stay distinct.
std::string encode(std::optional<std::string_view> payload, uint64_t lsn) {
  std::optional<std::span<const uint8_t>> p;
  if (payload) p = span_of(*payload);
  auto r = ExactNodeRecord::encode(p, NodeId{}, lsn);
  EXPECT_TRUE(r.has_value());
  // After a failed encode the test is already marked as failed; the empty string merely lets it
  // continue.
  return r.value_or("");
}

Result<ExactNodeRecord, StorageError> decode(std::string_view stored) {
  return ExactNodeRecord::decode(span_of(stored));
}

// Writes the fields exactly as given, without checking them against each other, which lets the
// error table declare lengths that do not match the body.
std::string record(uint8_t encoding, uint64_t lsn, uint32_t decoded_len, std::string_view body) {
  std::string out(1, static_cast<char>(encoding));
  le::append_u64(out, lsn);
  le::append_u32(out, decoded_len);
  out.append(body);
  return out;
}

TEST(ExactNodeRecord, TombstoneIsThirteenBytes) {
  std::string stored = encode(std::nullopt, 0x0102030405060708);
  // The length is passed explicitly because the literal starts with a zero byte and would
  // otherwise end there. The LSN is stored low byte first.
  EXPECT_EQ(stored, std::string("\x00\x08\x07\x06\x05\x04\x03\x02\x01\x00\x00\x00\x00", 13));
  auto r = decode(stored);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->lsn, 0x0102030405060708u);
  EXPECT_FALSE(r->payload.has_value());
}

TEST(ExactNodeRecord, SmallPayloadIsRaw) {
  std::string stored = encode("x", 7);
  // A zstd frame of one byte of input is longer than that byte, so the payload is kept as it is.
  EXPECT_EQ(stored, record(1, 7, 1, "x"));
}

TEST(ExactNodeRecord, RepetitivePayloadIsZstd) {
  const std::string payload(10000, 'q');
  std::string stored = encode(payload, 9);
  ASSERT_LT(stored.size(), 100u);
  EXPECT_EQ(stored[0], 2);
  // The declared length sits at offset 9, after the encoding byte and the eight LSN bytes.
  EXPECT_EQ(le::load_u32(reinterpret_cast<const uint8_t*>(stored.data()) + 9), 10000u);
  auto r = decode(stored);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->payload, payload);
}

TEST(ExactNodeRecord, RoundTrips) {
  std::mt19937_64 rng(11);
  // Shared by all sizes below, so state left over from one payload would show up as different
  // bytes for the next.
  zstd::Compressor reused;
  // Size 0 checks that an empty payload comes back as present and empty, not as a tombstone.
  for (size_t size : {size_t{0}, size_t{1}, size_t{12}, size_t{100}, size_t{4096}, size_t{200000}}) {
    for (bool compressible : {false, true}) {
      std::string payload(size, '\0');
      for (auto& c : payload) c = static_cast<char>(compressible ? 'a' + rng() % 3 : rng());
      const uint64_t lsn = rng();
      std::string stored = encode(payload, lsn);
      // Falling back to the raw form bounds the cost: a record is never more than its 13-byte head
      // larger than the payload.
      EXPECT_LE(stored.size(), 13 + size);
      EXPECT_EQ(ExactNodeRecord::encode(span_of(payload), NodeId{}, lsn, reused).value(), stored);
      auto r = decode(stored);
      ASSERT_TRUE(r.has_value()) << size;
      EXPECT_EQ(r->lsn, lsn);
      EXPECT_EQ(r->payload, payload);
    }
  }
}

// A record is its head and then the one-shot frame of its payload, or the
// payload itself when the frame saves nothing: payloads of every size
// around that edge, through one reused compressor.
TEST(ExactNodeRecord, BodyIsTheOneShotFrameOrThePayload) {
  std::mt19937_64 rng(12);
  zstd::Compressor reused;
  size_t raw = 0;
  size_t framed = 0;
  for (int round = 0; round < 600; ++round) {
    // The first 64 rounds take each size from 0 to 63 once, where the frame's own overhead weighs
    // most; later rounds pick sizes up to 2999.
    const size_t size = round < 64 ? static_cast<size_t>(round) : rng() % 3000;
    std::string payload(size, '\0');
    // Between 2 and 256 distinct byte values, which ranges from easily compressed to practically
    // incompressible.
    const uint64_t alphabet = 2 + rng() % 255;
    for (auto& c : payload) c = static_cast<char>(rng() % alphabet);
    const uint64_t lsn = rng();
    const std::string frame = zstd::compress(payload, ExactNodeRecord::kZstdLevel).value();
    // Strictly smaller: at equal size the payload is stored raw.
    const bool zstd = frame.size() < payload.size();
    const std::string want = zstd ? record(2, lsn, static_cast<uint32_t>(size), frame)
                                  : record(1, lsn, static_cast<uint32_t>(size), payload);
    EXPECT_EQ(ExactNodeRecord::encode(span_of(payload), NodeId{}, lsn, reused).value(), want) << size;
    ++(zstd ? framed : raw);
  }
  // Makes sure the random payloads exercised both outcomes, as the comparison above would also
  // pass if only one occurred.
  EXPECT_GT(raw, 100u);
  EXPECT_GT(framed, 100u);
  // Random bytes and then a run: the frame grows by a few bytes as the run
  // lengthens, the payload by one a byte, so some run makes them equal.
  // Such a record is kept raw.
  size_t equal = 0;
  for (size_t k : {size_t{20}, size_t{100}, size_t{700}}) {
    for (size_t m = 1; m < 64; ++m) {
      std::string payload(k, '\0');
      for (auto& c : payload) c = static_cast<char>(rng());
      payload.append(m, 'a');
      const std::string frame = zstd::compress(payload, ExactNodeRecord::kZstdLevel).value();
      // Only exact ties are of interest here; the final check on `equal` keeps the loops from
      // passing without having met one.
      if (frame.size() != payload.size()) continue;
      ++equal;
      EXPECT_EQ(ExactNodeRecord::encode(span_of(payload), NodeId{}, 5, reused).value(),
                record(1, 5, static_cast<uint32_t>(payload.size()), payload));
    }
  }
  EXPECT_GT(equal, 0u);
}

// Level 0's records are written at a faster level: they still decode to
// their payload, keep nearly all of level 1's saving on number text (the
// literals stay entropy-coded), and a compressor that served one level
// writes the other's frames as a fresh one would.
TEST(ExactNodeRecord, LevelZeroRecordsDecodeAndStaySmall) {
  std::mt19937_64 rng(13);
  std::normal_distribution<float> value(0.0f, 0.15f);
  zstd::Compressor reused;
  size_t level0 = 0;
  size_t level1 = 0;
  for (int round = 0; round < 200; ++round) {
    std::string payload = R"({"embedding":[)";
    // Numbers in six-decimal text share few distinct characters, so entropy coding of the literals
    // does much of the saving.
    for (int k = 0; k < 64; ++k) payload += (k ? "," : "") + std::to_string(value(rng));
    payload += R"(],"name":"person-)" + std::to_string(round) + R"("})";
    const uint64_t lsn = rng();
    for (const int level : {ExactNodeRecord::kLevelZeroZstdLevel, ExactNodeRecord::kZstdLevel}) {
      const std::string stored = ExactNodeRecord::encode(span_of(payload), NodeId{}, lsn, reused, level).value();
      zstd::Compressor fresh;
      // The reused compressor has just worked at the other level, except in the very first pass,
      // so equal bytes show that no level setting carries over.
      EXPECT_EQ(ExactNodeRecord::encode(span_of(payload), NodeId{}, lsn, fresh, level).value(), stored);
      ASSERT_EQ(stored[0], 2) << level;
      auto r = decode(stored);
      ASSERT_TRUE(r.has_value()) << level;
      EXPECT_EQ(r->payload, payload);
      EXPECT_EQ(r->lsn, lsn);
      (level == ExactNodeRecord::kZstdLevel ? level1 : level0) += stored.size();
    }
  }
  // Summed over all 200 records, the faster level may cost less than 10% more space.
  EXPECT_LT(static_cast<double>(level0), 1.1 * static_cast<double>(level1));
}

TEST(ExactNodeRecord, DecodeErrorTable) {
  // The frame decodes to 100 bytes. Declaring 101 lets it decode and then fails the length
  // comparison, while declaring 99 stops the decompression, because the declared length is also
  // its limit.
  const std::string frame = zstd::compress(std::string(100, 'z'), 1).value();
  const std::string zstd_prefix = "exact node record zstd decode: ";
  struct Case {
    const char* name;
    std::string stored;
    std::string message;
  };
  const Case cases[] = {
      {"12 bytes", std::string(12, '\0'), "truncated exact node record"},
      {"empty", "", "truncated exact node record"},
      {"tombstone with one more byte", record(0, 1, 0, "x"),
       "tombstone exact node record carries a payload"},
      {"tombstone with decoded_len 1", record(0, 1, 1, ""),
       "tombstone exact node record carries a payload"},
      {"raw body one byte short", record(1, 1, 5, "abcd"),
       "raw exact node record length does not match its header"},
      {"raw body one byte long", record(1, 1, 3, "abcd"),
       "raw exact node record length does not match its header"},
      {"frame holding fewer bytes", record(2, 1, 101, frame),
       "decoded exact node record length does not match its header"},
      {"frame holding more bytes", record(2, 1, 99, frame),
       zstd_prefix + "decompressed size exceeds the limit of 99 bytes"},
      {"not a frame", record(2, 1, 10, "garbage bytes"), zstd_prefix + "Unknown frame descriptor"},
      {"frame cut short", record(2, 1, 100, frame.substr(0, frame.size() - 3)),
       zstd_prefix + "incomplete frame"},
      {"encoding 3", record(3, 1, 0, ""), "unknown exact node record encoding 3"},
      {"encoding 255", record(255, 1, 0, ""), "unknown exact node record encoding 255"},
  };
  for (const Case& c : cases) {
    auto r = decode(c.stored);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(invariant_text(r.error()), c.message) << c.name;
  }
}

TEST(ExactNodeRecord, PayloadOf4GiBIsRefused) {
  // Reserved, never touched address space: the size check comes first.
  const size_t size = size_t{1} << 32;
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "no address space for the 4 GiB region";
  auto r = ExactNodeRecord::encode(std::span<const uint8_t>(static_cast<const uint8_t*>(p), size),
                                   NodeId{}, 1);
  // Unmapped before the assertions, since a failing ASSERT returns from the test at once.
  munmap(p, size);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(invariant_text(r.error()), "exact node record exceeds 4 GiB");
}

TEST(ExactNodeRecord, ForgedLengthDoesNotSizeTheBuffer) {
  // decoded_len claims 4 GiB - 1; the frame is tiny and holds 100 bytes.
  const std::string frame = zstd::compress(std::string(100, 'z'), 1).value();
  // With this limit the small frame decodes without trouble, so the error comes from comparing 100
  // with the declared length.
  auto r = decode(record(2, 1, 0xFFFFFFFF, frame));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(invariant_text(r.error()), "decoded exact node record length does not match its header");
}

}  // namespace
}  // namespace korvel
