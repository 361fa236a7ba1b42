/*
 * Lays out, writes and parses WAL segments. Writing takes two passes over the records:
 * layout_segment works out the size and the CRCs, on several threads for a large batch, and
 * SegmentFramer then emits the bytes using that layout, so the records must not change in between.
 * segment_digest and encode_segment both drive a framer and differ only in where the bytes go.
 * decode_segment checks the body CRC first, then walks the records and returns payloads as slices
 * of the body.
 */
#include "korvel/storage/wal/wal_segment.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "korvel/core/hash.h"
#include "korvel/core/int_text.h"
#include "korvel/core/little_endian.h"

namespace korvel::wal {

namespace {

// The LSN goes in as its eight little-endian bytes ahead of the payload, so a changed LSN fails
// the record check too. The payload length is not part of this CRC; the body CRC covers it. Writer
// and decoder share this function and so agree on the order.
uint32_t record_crc(uint64_t lsn, std::span<const uint8_t> payload) {
  uint8_t lsn_bytes[8];
  le::store_u64(lsn_bytes, lsn);
  Crc32 crc;
  crc.update(std::span<const uint8_t>(lsn_bytes, 8));
  crc.update(payload);
  return crc.value();
}

StorageError corrupted(uint64_t seq, std::string detail) {
  return StorageError::corrupted("wal#" + std::to_string(seq), std::move(detail));
}

}  // namespace

// Two records with payloads of 100 and 50 bytes give 28 + 116 + 66 = 210.
size_t segment_size(std::span<const WalRecord> records) {
  size_t n = kEmptySegmentSize;
  for (const auto& r : records) n += kRecordFramingSize + r.payload.size();
  return n;
}

namespace {

// Bulk loads commit segments of hundreds of megabytes; above this size the
// records are checksummed by several threads, each over its own byte range,
// and the ranges' CRCs are combined into the body CRC.
constexpr size_t kParallelSegmentBytes = size_t{8} << 20;
// Also the length of the fixed arrays in checksum_parallel; plan_frames caps its parts at this
// number.
constexpr size_t kMaxEncodeThreads = 4;

void store_u32(char* p, uint32_t v) { le::store_u32(reinterpret_cast<uint8_t*>(p), v); }
void store_u64(char* p, uint64_t v) { le::store_u64(reinterpret_cast<uint8_t*>(p), v); }

void store_header(char* p, std::span<const WalRecord> records) {
  std::memcpy(p, kSegmentMagic, 4);
  p[4] = static_cast<char>(kFormatVersion);
  p[5] = static_cast<char>(kFormatVersion >> 8);
  p[6] = p[7] = 0;
  store_u32(p + 8, static_cast<uint32_t>(records.size()));
  // An empty batch has no first record, so its first LSN is written as 0.
  store_u64(p + 12, records.empty() ? 0 : records.front().lsn);
}

void store_framing(char* p, const WalRecord& r, uint32_t crc) {
  store_u32(p, static_cast<uint32_t>(r.payload.size()));
  store_u32(p + 4, crc);
  store_u64(p + 8, r.lsn);
}

// Fills crcs[first, last) with the records' CRCs and returns the CRC of
// their framed bytes, preceded by the header when one is given.
uint32_t checksum_records(std::span<const WalRecord> records, size_t first, size_t last,
                          std::span<uint32_t> crcs, const char* header) {
  Crc32 body;
  if (header != nullptr) body.update(std::string_view(header, kHeaderSize));
  char framing[kRecordFramingSize];
  for (size_t i = first; i < last; ++i) {
    const WalRecord& r = records[i];
    // The record's CRC must come before its framing, because the framing contains it and the body
    // CRC covers the framing. Threads share crcs, but each writes only the elements of its own
    // record range.
    crcs[i] = record_crc(r.lsn, r.payload.span());
    store_framing(framing, r, crcs[i]);
    body.update(std::string_view(framing, kRecordFramingSize));
    body.update(r.payload.span());
  }
  return body.value();
}

// Where each checksumming thread starts: its first record and byte offset.
struct FramePlan {
  // Both vectors hold parts + 1 entries: part k covers records first_record[k] up to
  // first_record[k + 1], and bytes start[k] up to start[k + 1].
  std::vector<size_t> first_record;
  std::vector<size_t> start;
  size_t parts = 1;
};

FramePlan plan_frames(std::span<const WalRecord> records, size_t size) {
  // Ranges of about equal bytes; the first also covers the header.
  FramePlan plan;
  // hardware_concurrency() may return 0 when the count is unknown; the inner max turns that into
  // one part.
  const size_t parts = std::min(kMaxEncodeThreads, std::max<size_t>(1, std::thread::hardware_concurrency()));
  plan.parts = parts;
  const size_t body = size - kFooterSize;
  // Every later boundary begins at the end of the records, so a part the loop never reaches stays
  // empty, with zero bytes and a CRC of 0.
  plan.first_record.assign(parts + 1, records.size());
  plan.start.assign(parts + 1, body);
  plan.first_record[0] = 0;
  plan.start[0] = kHeaderSize;
  size_t at = kHeaderSize;
  size_t part = 1;
  for (size_t i = 0; i < records.size() && part < parts; ++i) {
    // A part begins at the first record boundary at or past its share, and one record opens at
    // most one part. With a body of 1000 bytes and 4 parts the marks are 250, 500 and 750; if
    // record 1 starts at 600 it opens part 1, and record 2 opens part 2.
    if (at >= body / parts * part) {
      plan.first_record[part] = i;
      plan.start[part] = at;
      ++part;
    }
    at += kRecordFramingSize + records[i].payload.size();
  }
  return plan;
}

// Throws nothing: a thread that cannot be started has its range done on
// this one.
uint32_t checksum_parallel(std::span<const WalRecord> records, size_t size, std::span<uint32_t> crcs,
                           const char* header) noexcept {
  const FramePlan plan = plan_frames(records, size);
  const auto& first = plan.first_record;
  const auto& start = plan.start;
  uint32_t part_crcs[kMaxEncodeThreads] = {};
  auto run = [&](size_t k) {
    // Only part 0 takes the header, since its bytes come first in the body.
    part_crcs[k] = checksum_records(records, first[k], first[k + 1], crcs, k == 0 ? header : nullptr);
  };
  {
    // The inner scope matters: the jthread destructors join at its closing brace, so all part CRCs
    // are written before they are combined, and the references held by run stay valid while the
    // threads work.
    std::jthread threads[kMaxEncodeThreads];
    for (size_t k = 1; k < plan.parts; ++k) {
      try {
        threads[k] = std::jthread(run, k);
      } catch (...) {
        run(k);
      }
    }
    run(0);
  }
  uLong body_crc = part_crcs[0];
  for (size_t k = 1; k < plan.parts; ++k) {
    // crc32_combine needs the byte length of the right-hand range, and the ranges must be joined
    // in file order. Part 0's length is never needed, so it does not matter that start[0] lies
    // after the header.
    body_crc = crc32_combine(body_crc, part_crcs[k], static_cast<z_off_t>(start[k + 1] - start[k]));
  }
  return static_cast<uint32_t>(body_crc);
}

}  // namespace

SegmentLayout layout_segment(std::span<const WalRecord> records) {
  SegmentLayout layout;
  layout.size = segment_size(records);
  layout.record_crcs.resize(records.size());
  char header[kHeaderSize];
  store_header(header, records);
  layout.body_crc = layout.size >= kParallelSegmentBytes && !records.empty()
                        ? checksum_parallel(records, layout.size, layout.record_crcs, header)
                        : checksum_records(records, 0, records.size(), layout.record_crcs, header);
  return layout;
}

// The header is loaded as the first piece here, so advance() only has to deal with records and the
// footer.
SegmentFramer::SegmentFramer(std::span<const WalRecord> records, const SegmentLayout& layout)
    : records_(records), layout_(layout) {
  store_header(small_, records_);
  piece_ = std::span<const char>(small_, kHeaderSize);
}

// Loads the next piece, and is called only once the current one is used up. Each record gives two
// pieces, framing then payload, and the footer follows the last record. Framing and footer are
// built in small_, overwriting what was there, while a payload piece points at the record's own
// bytes. An empty payload still returns true, with an empty piece.
bool SegmentFramer::advance() {
  if (payload_next_) {
    const Bytes& payload = records_[record_].payload;
    piece_ = std::span<const char>(reinterpret_cast<const char*>(payload.data()), payload.size());
    payload_next_ = false;
    ++record_;
    return true;
  }
  if (record_ < records_.size()) {
    store_framing(small_, records_[record_], layout_.record_crcs[record_]);
    piece_ = std::span<const char>(small_, kRecordFramingSize);
    payload_next_ = true;
    return true;
  }
  if (footer_done_) return false;
  std::memcpy(small_, kFooterMagic, 4);
  store_u32(small_ + 4, layout_.body_crc);
  piece_ = std::span<const char>(small_, kFooterSize);
  footer_done_ = true;
  return true;
}

// A piece that does not fit is cut, and its rest stays in piece_ for the next call. With a 30-byte
// buffer and at least one record, the first call writes the 20-byte header and 10 bytes of
// framing, and the next call starts with the other 6. An empty payload copies nothing and the loop
// moves on.
size_t SegmentFramer::fill(std::span<char> out) {
  size_t n = 0;
  while (n < out.size()) {
    if (piece_.empty() && !advance()) break;
    const size_t k = std::min(piece_.size(), out.size() - n);
    std::memcpy(out.data() + n, piece_.data(), k);
    piece_ = piece_.subspan(k);
    n += k;
  }
  written_ += n;
  return n;
}

// After a partial fill() this hands out only what is left of the piece. A record with an empty
// payload yields an empty span, so callers must test the optional and not the size to find the
// end.
std::optional<std::span<const char>> SegmentFramer::next_piece() {
  if (piece_.empty() && !advance()) return std::nullopt;
  const std::span<const char> out = piece_;
  piece_ = {};
  written_ += out.size();
  return out;
}

uint64_t segment_digest(std::span<const WalRecord> records, const SegmentLayout& layout) {
  SegmentFramer framer(records, layout);
  Xxh3 digest;
  while (std::optional<std::span<const char>> piece = framer.next_piece()) {
    digest.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(piece->data()), piece->size()));
  }
  return digest.digest();
}

std::string encode_segment(std::span<const WalRecord> records) {
  const SegmentLayout layout = layout_segment(records);
  SegmentFramer framer(records, layout);
  std::string out;
  // The callback's return value becomes the string's length. The buffer is exactly layout.size
  // bytes, so a single fill() writes the whole segment.
  out.resize_and_overwrite(layout.size, [&](char* base, size_t n) { return framer.fill({base, n}); });
  return out;
}

// Checks run from the outside in: size, footer, body CRC, header, then each record. The first
// failure returns an error and drops the records read so far.
Result<DecodedSegment, StorageError> decode_segment(uint64_t seq, const Bytes& body) {
  const uint8_t* p = body.data();
  const size_t size = body.size();
  if (size < kEmptySegmentSize)
    return unexpected(corrupted(seq, "buffer too short (" + std::to_string(size) + " bytes)"));

  // The body CRC is checked before any header field is believed.
  const size_t footer = size - kFooterSize;
  if (std::memcmp(p + footer, kFooterMagic, 4) != 0)
    return unexpected(corrupted(seq, "footer magic mismatch"));
  const uint32_t declared_body_crc = le::load_u32(p + footer + 4);
  const uint32_t actual_body_crc = crc32_ieee(body.span().first(footer));
  if (declared_body_crc != actual_body_crc)
    return unexpected(corrupted(seq, "footer crc mismatch: declared " + hex_0x(declared_body_crc) +
                                                 ", actual " + hex_0x(actual_body_crc)));

  if (std::memcmp(p, kSegmentMagic, 4) != 0) return unexpected(corrupted(seq, "header magic mismatch"));
  const uint16_t version = le::load_u16(p + 4);
  // Only newer versions are refused; a lower number is read with the same layout.
  if (version > kFormatVersion)
    return unexpected(corrupted(seq, "WAL format version " + std::to_string(version) +
                                                 " is newer than supported " +
                                                 std::to_string(kFormatVersion)));
  // Reserved field (p + 6) and first LSN (p + 12) are informational.
  const uint32_t count = le::load_u32(p + 8);

  DecodedSegment out;
  out.seq = seq;
  // Every record takes at least its framing, so the bytes present bound how
  // many records a segment can hold, whatever count it declares.
  out.records.reserve(std::min<size_t>(count, (footer - kHeaderSize) / kRecordFramingSize));
  size_t pos = kHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    // Cannot wrap: pos starts at or before the footer, and each step is first checked against the
    // bytes left.
    const size_t left = footer - pos;
    if (left < kRecordFramingSize)
      return unexpected(corrupted(seq, "truncated record at index " + std::to_string(i)));
    const uint32_t len = le::load_u32(p + pos);
    const uint32_t declared = le::load_u32(p + pos + 4);
    const uint64_t lsn = le::load_u64(p + pos + 8);
    const size_t after_framing = left - kRecordFramingSize;
    // With 100 bytes left, 84 remain after the framing, so a declared length of 90 is reported as
    // short by 6.
    if (len > after_framing)
      return unexpected(corrupted(seq, "payload short by " + std::to_string(len - after_framing) +
                                                   " bytes at record " + std::to_string(i)));
    Bytes payload = body.slice(pos + kRecordFramingSize, len);
    const uint32_t actual = record_crc(lsn, payload.span());
    if (declared != actual)
      return unexpected(corrupted(
          seq, "record " + std::to_string(i) + " crc mismatch: declared " + hex_0x(declared) +
                   ", actual " + hex_0x(actual)));
    out.records.push_back(WalRecord{lsn, std::move(payload)});
    pos += kRecordFramingSize + len;
  }
  // Catches a count lower than the records present, which would otherwise drop the rest without an
  // error.
  if (pos != footer)
    return unexpected(corrupted(seq, std::to_string(footer - pos) + " trailing bytes after records"));
  return out;
}

}  // namespace korvel::wal
