/*
 * Turns a memtable and its WAL segment list into one checksummed byte string and back, and decides
 * whether a decoded copy fits a given segment list. The put templates set the layout once for both
 * the size count and the real write, and each has a reader that must take the same fields in the
 * same order. Decoding proves only that the bytes agree with themselves; snapshot_matches_manifest
 * then compares them with the segments, so a caller needs both steps before using the entries.
 */
#include "korvel/storage/memtable/memtable_snapshot.h"

#include <algorithm>
#include <cstring>

#include "korvel/core/hash.h"
#include "korvel/core/int_text.h"
#include "korvel/core/little_endian.h"

namespace korvel::recovery {

namespace cb = compact_binary;

namespace {

// Runs against a SizeCounter and then a Writer, so a change here alters the computed size and the
// bytes together. The leading tag is written even for an empty list, which keeps "bound to no
// segments" (tag 1, count 0) apart from "no binding".
template <class Sink>
void put_binding(Sink& out, std::span<const WalSegmentDescriptor> segments) {
  out.put_some();
  out.put_len(segments.size());
  for (const WalSegmentDescriptor& d : segments) {
    out.put_u64(d.seq);
    out.put_string(d.path);
    out.put_u64(d.last_lsn);
    if (d.xxh3) {
      out.put_some();
      out.put_u64(*d.xxh3);
    } else {
      out.put_none();
    }
  }
}

template <class Sink>
void put_prefix(Sink& out, const MemMap& memtable, uint64_t covered_lsn) {
  out.put_u32(kSnapshotPayloadVersion);
  out.put_u64(covered_lsn);
  out.put_len(memtable.size());
  for (const auto& [key, value] : memtable) {
    put_mem_key(out, key);
    out.put_u64(value.lsn);
    if (value.payload) {
      out.put_variant(kWalOpUpsertVariant);
      out.put_bytes(value.payload->span());
    } else {
      // Tombstones are rows too; leaving them out would lose the deletions the memtable holds.
      out.put_variant(kWalOpTombstoneVariant);
    }
  }
}

struct Prefix {
  uint32_t payload_version = 0;
  uint64_t covered_lsn = 0;
  std::vector<SnapshotEntry> entries;
};

cb::DecodeResult<Prefix> read_prefix(cb::Reader& in, const Bytes& body) {
  Prefix p;
  p.payload_version = KORVEL_TRY(in.u32());
  p.covered_lsn = KORVEL_TRY(in.u64());
  const uint64_t count = KORVEL_TRY(in.len());
  // The count is read before the checksum has been compared, so the reservation goes through
  // reserve_hint with the smallest entry size instead of taking the count as it stands.
  p.entries.reserve(in.reserve_hint<SnapshotEntry>(count, kSnapshotMinEntrySize));
  for (uint64_t i = 0; i < count; ++i) {
    SnapshotEntry e;
    e.key = KORVEL_TRY(read_mem_key(in));
    e.lsn = KORVEL_TRY(in.u64());
    e.op = KORVEL_TRY(read_wal_op(in, body));
    p.entries.push_back(std::move(e));
  }
  return p;
}

cb::DecodeResult<std::optional<std::vector<WalSegmentDescriptor>>> read_binding(cb::Reader& in) {
  if (!KORVEL_TRY(in.option_tag())) return std::optional<std::vector<WalSegmentDescriptor>>();
  const uint64_t count = KORVEL_TRY(in.len());
  std::vector<WalSegmentDescriptor> out;
  out.reserve(in.reserve_hint<WalSegmentDescriptor>(count, kBindingMinDescriptorSize));
  for (uint64_t i = 0; i < count; ++i) {
    WalSegmentDescriptor d;
    d.seq = KORVEL_TRY(in.u64());
    d.path = KORVEL_TRY(in.string());
    d.last_lsn = KORVEL_TRY(in.u64());
    if (KORVEL_TRY(in.option_tag())) d.xxh3 = KORVEL_TRY(in.u64());
    out.push_back(std::move(d));
  }
  return std::optional<std::vector<WalSegmentDescriptor>>(std::move(out));
}

}  // namespace

uint64_t covered_lsn_of(std::span<const WalSegmentDescriptor> segments) {
  uint64_t covered = 0;
  // The maximum, not the last segment's value, so the order of the list does not matter: 40, 70,
  // 55 gives 70.
  for (const WalSegmentDescriptor& d : segments) covered = std::max(covered, d.last_lsn);
  return covered;
}

std::string encode_memtable_snapshot(const MemMap& memtable,
                                     std::span<const WalSegmentDescriptor> wal_segments) {
  const uint64_t covered = covered_lsn_of(wal_segments);
  cb::SizeCounter prefix_size, binding_size;
  put_prefix(prefix_size, memtable, covered);
  put_binding(binding_size, wal_segments);

  // With no rows and no segments the prefix takes 20 bytes, the binding 9 and the fixed part 24,
  // so 53 are reserved; the last 8 are for the checksum appended after finish.
  cb::Writer out(prefix_size.size() + binding_size.size() + kSnapshotAppendixFixedSize);
  put_prefix(out, memtable, covered);
  out.put_raw(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kSnapshotMagic), 8));
  out.put_u64(binding_size.size());
  put_binding(out, wal_segments);
  std::string bytes = std::move(out).finish();
  const uint64_t checksum = xxh3_64(std::string_view(bytes));
  // Low byte first, as le::load_u64 reads it back. The hash was taken before this loop, so it does
  // not cover itself.
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>(checksum >> (8 * i));
  return bytes;
}

Result<MemtableSnapshot, std::string> decode_memtable_snapshot(const Bytes& body) {
  cb::Reader in(body.span());
  auto prefix = read_prefix(in, body);
  if (!prefix) return unexpected("decode memtable snapshot prefix: " + prefix.error().message);
  if (prefix->payload_version != kSnapshotPayloadVersion)
    return unexpected("snapshot payload version " + std::to_string(prefix->payload_version) +
                      " is unsupported (expected " + std::to_string(kSnapshotPayloadVersion) + ")");

  // The prefix stores no byte length, so the appendix is found only by decoding the entries first
  // and seeing how much the reader consumed.
  const uint64_t prefix_len = body.size() - in.remaining();
  if (in.remaining() < kSnapshotAppendixFixedSize)
    return unexpected(std::string("body is too short for the v2 appendix"));
  const uint8_t* appendix = body.data() + prefix_len;
  if (std::memcmp(appendix, kSnapshotMagic, 8) != 0)
    return unexpected(std::string("missing or unknown snapshot appendix magic"));

  const uint64_t wire_len = le::load_u64(appendix + 8);
  uint64_t binding_end = 0, declared_len = 0;
  // The wire length comes from the body and may be close to 2^64, where a plain sum would wrap to
  // a small number. For the 53-byte empty object, 20 + 16 + 9 gives binding_end 45, and 8 more
  // gives 53.
  if (__builtin_add_overflow(prefix_len + 16, wire_len, &binding_end))
    return unexpected(std::string("snapshot binding end overflow"));
  if (__builtin_add_overflow(binding_end, uint64_t{8}, &declared_len))
    return unexpected(std::string("snapshot wire length overflow"));
  if (declared_len != body.size())
    return unexpected("snapshot wire length mismatch: declared " + std::to_string(declared_len) +
                      ", actual " + std::to_string(body.size()));

  // The length match puts binding_end exactly 8 bytes before the end, so this load and the subspan
  // below stay inside the body.
  const uint64_t declared_sum = le::load_u64(body.data() + binding_end);
  const uint64_t actual_sum = xxh3_64(body.span().first(binding_end));
  if (declared_sum != actual_sum)
    return unexpected("snapshot checksum mismatch: declared " + hex_0x(declared_sum) + ", actual " +
                      hex_0x(actual_sum));

  cb::Reader binding_in(body.span().subspan(prefix_len + 16, wire_len));
  auto binding = read_binding(binding_in);
  if (!binding) return unexpected("decode snapshot binding: " + binding.error().message);

  MemtableSnapshot out;
  out.payload_version = prefix->payload_version;
  out.covered_lsn = prefix->covered_lsn;
  out.entries = std::move(prefix->entries);
  out.binding = std::move(*binding);
  return out;
}

bool snapshot_matches_manifest(const MemtableSnapshot& snapshot,
                               std::span<const WalSegmentDescriptor> wal_segments) {
  if (!snapshot.binding) return false;
  const std::vector<WalSegmentDescriptor>& binding = *snapshot.binding;
  // Descriptors compare in all four fields; two absent digests are equal.
  if (!std::equal(binding.begin(), binding.end(), wal_segments.begin(), wal_segments.end()))
    return false;
  if (snapshot.payload_version != kSnapshotPayloadVersion) return false;
  // The covered LSN sits in the prefix, apart from the binding, so equal segments alone do not
  // prove it right.
  if (snapshot.covered_lsn != covered_lsn_of(wal_segments)) return false;
  for (const SnapshotEntry& e : snapshot.entries)
    if (e.lsn > snapshot.covered_lsn) return false;
  // With no segments the covered LSN is 0, and the loop above lets a row with LSN 0 through; this
  // rejects it as well.
  if (binding.empty() && !snapshot.entries.empty()) return false;
  return true;
}

}  // namespace korvel::recovery
