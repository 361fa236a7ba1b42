#include "korvel/storage/wal/wal_segment.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "korvel/core/hash.h"
#include "korvel/core/int_text.h"

namespace korvel::wal {

namespace {

void put_u16(std::string& out, uint16_t v) {
  out += static_cast<char>(v);
  out += static_cast<char>(v >> 8);
}
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
}
void put_u64_le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t get_u64(const uint8_t* p) { return uint64_t{get_u32(p)} | uint64_t{get_u32(p + 4)} << 32; }

uint32_t record_crc(uint64_t lsn, std::span<const uint8_t> payload) {
  uint8_t lsn_bytes[8];
  put_u64_le(lsn_bytes, lsn);
  Crc32 crc;
  crc.update(std::span<const uint8_t>(lsn_bytes, 8));
  crc.update(payload);
  return crc.value();
}

StorageError corrupted(uint64_t seq, std::string detail) {
  return StorageError::corrupted("wal#" + std::to_string(seq), std::move(detail));
}

}  // namespace

size_t segment_size(std::span<const WalRecord> records) {
  size_t n = kEmptySegmentSize;
  for (const auto& r : records) n += kRecordFramingSize + r.payload.size();
  return n;
}

namespace {

// Bulk loads commit segments of hundreds of megabytes; above this size the
// records are framed and checksummed by several threads, each over its own
// byte range, and the ranges' CRCs are combined into the body CRC.
constexpr size_t kParallelSegmentBytes = size_t{8} << 20;
constexpr size_t kMaxEncodeThreads = 4;

void store_u32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void store_u64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

// Frames records [first, last) at `at` and returns the CRC of the bytes
// [from, end of the last record).
uint32_t frame_records(std::span<const WalRecord> records, size_t first, size_t last, char* base,
                       size_t from, size_t at) {
  for (size_t i = first; i < last; ++i) {
    const WalRecord& r = records[i];
    store_u32(base + at, static_cast<uint32_t>(r.payload.size()));
    store_u32(base + at + 4, record_crc(r.lsn, r.payload.span()));
    store_u64(base + at + 8, r.lsn);
    if (!r.payload.empty()) std::memcpy(base + at + kRecordFramingSize, r.payload.data(), r.payload.size());
    at += kRecordFramingSize + r.payload.size();
  }
  return crc32_ieee(std::string_view(base + from, at - from));
}

// Where each framing thread starts: its first record and byte offset.
struct FramePlan {
  std::vector<size_t> first_record;
  std::vector<size_t> start;
  size_t parts = 1;
};

FramePlan plan_frames(std::span<const WalRecord> records, size_t size) {
  // Ranges of about equal bytes; the first also covers the header.
  FramePlan plan;
  const size_t parts = std::min(kMaxEncodeThreads, std::max<size_t>(1, std::thread::hardware_concurrency()));
  plan.parts = parts;
  const size_t body = size - kFooterSize;
  plan.first_record.assign(parts + 1, records.size());
  plan.start.assign(parts + 1, body);
  plan.first_record[0] = 0;
  plan.start[0] = kHeaderSize;
  size_t at = kHeaderSize;
  size_t part = 1;
  for (size_t i = 0; i < records.size() && part < parts; ++i) {
    if (at >= body / parts * part) {
      plan.first_record[part] = i;
      plan.start[part] = at;
      ++part;
    }
    at += kRecordFramingSize + records[i].payload.size();
  }
  return plan;
}

// Writes every byte of the segment at `base`; throws nothing (a thread that
// cannot be started has its range framed on this one).
void frame_segment_parallel(std::span<const WalRecord> records, size_t size, const FramePlan& plan,
                            std::span<uint32_t> crcs, char* base) noexcept {
  std::memcpy(base, kSegmentMagic, 4);
  base[4] = static_cast<char>(kFormatVersion);
  base[5] = static_cast<char>(kFormatVersion >> 8);
  base[6] = base[7] = 0;
  store_u32(base + 8, static_cast<uint32_t>(records.size()));
  store_u64(base + 12, records.front().lsn);
  const size_t parts = plan.parts;
  const auto& first = plan.first_record;
  const auto& start = plan.start;
  auto frame = [&](size_t k) {
    crcs[k] = frame_records(records, first[k], first[k + 1], base, k == 0 ? 0 : start[k], start[k]);
  };
  {
    std::jthread threads[kMaxEncodeThreads];
    for (size_t k = 1; k < parts; ++k) {
      try {
        threads[k] = std::jthread(frame, k);
      } catch (...) {
        frame(k);
      }
    }
    frame(0);
  }
  uLong body_crc = crcs[0];
  for (size_t k = 1; k < parts; ++k) {
    body_crc = crc32_combine(body_crc, crcs[k], static_cast<z_off_t>(start[k + 1] - start[k]));
  }
  const size_t body = size - kFooterSize;
  std::memcpy(base + body, kFooterMagic, 4);
  store_u32(base + body + 4, static_cast<uint32_t>(body_crc));
}

// Every byte is written by the framing threads, so the buffer is not zeroed
// first: zeroing hundreds of megabytes on one thread cost a bulk commit more
// than the framing, and the threads now take the first-touch page faults.
std::string encode_segment_parallel(std::span<const WalRecord> records, size_t size) {
  const FramePlan plan = plan_frames(records, size);
  std::vector<uint32_t> crcs(plan.parts);
  std::string out;
  out.resize_and_overwrite(size, [&](char* base, size_t n) {
    frame_segment_parallel(records, n, plan, crcs, base);
    return n;
  });
  return out;
}

}  // namespace

std::string encode_segment(std::span<const WalRecord> records) {
  const size_t size = segment_size(records);
  if (size >= kParallelSegmentBytes && !records.empty()) return encode_segment_parallel(records, size);
  std::string out;
  out.reserve(size);
  out.append(kSegmentMagic, 4);
  put_u16(out, kFormatVersion);
  put_u16(out, 0);
  put_u32(out, static_cast<uint32_t>(records.size()));
  put_u64(out, records.empty() ? 0 : records.front().lsn);
  for (const auto& r : records) {
    put_u32(out, static_cast<uint32_t>(r.payload.size()));
    put_u32(out, record_crc(r.lsn, r.payload.span()));
    put_u64(out, r.lsn);
    out.append(r.payload.view());
  }
  uint32_t body_crc = crc32_ieee(std::string_view(out));
  out.append(kFooterMagic, 4);
  put_u32(out, body_crc);
  return out;
}

Result<DecodedSegment, StorageError> decode_segment(uint64_t seq, const Bytes& body) {
  const uint8_t* p = body.data();
  const size_t size = body.size();
  if (size < kEmptySegmentSize)
    return unexpected(corrupted(seq, "buffer too short (" + std::to_string(size) + " bytes)"));

  // The body CRC is checked before any header field is believed.
  const size_t footer = size - kFooterSize;
  if (std::memcmp(p + footer, kFooterMagic, 4) != 0)
    return unexpected(corrupted(seq, "footer magic mismatch"));
  const uint32_t declared_body_crc = get_u32(p + footer + 4);
  const uint32_t actual_body_crc = crc32_ieee(body.span().first(footer));
  if (declared_body_crc != actual_body_crc)
    return unexpected(corrupted(seq, "footer crc mismatch: declared " + hex_0x(declared_body_crc) +
                                                 ", actual " + hex_0x(actual_body_crc)));

  if (std::memcmp(p, kSegmentMagic, 4) != 0) return unexpected(corrupted(seq, "header magic mismatch"));
  const uint16_t version = get_u16(p + 4);
  if (version > kFormatVersion)
    return unexpected(corrupted(seq, "WAL format version " + std::to_string(version) +
                                                 " is newer than supported " +
                                                 std::to_string(kFormatVersion)));
  // Reserved field (p + 6) and first LSN (p + 12) are informational.
  const uint32_t count = get_u32(p + 8);

  DecodedSegment out;
  out.seq = seq;
  // Every record takes at least its framing, so the bytes present bound how
  // many records a segment can hold, whatever count it declares.
  out.records.reserve(std::min<size_t>(count, (footer - kHeaderSize) / kRecordFramingSize));
  size_t pos = kHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t left = footer - pos;
    if (left < kRecordFramingSize)
      return unexpected(corrupted(seq, "truncated record at index " + std::to_string(i)));
    const uint32_t len = get_u32(p + pos);
    const uint32_t declared = get_u32(p + pos + 4);
    const uint64_t lsn = get_u64(p + pos + 8);
    const size_t after_framing = left - kRecordFramingSize;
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
  if (pos != footer)
    return unexpected(corrupted(seq, std::to_string(footer - pos) + " trailing bytes after records"));
  return out;
}

}  // namespace korvel::wal
