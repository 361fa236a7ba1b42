#include "korvel/storage/sst/exact_record.h"

#include <cstring>
#include <limits>

#include "korvel/core/little_endian.h"

namespace korvel {

namespace {

StorageError invariant(std::string message) { return StorageError::invariant(std::move(message)); }

void append_head(std::string& out, uint8_t encoding, uint64_t lsn, uint32_t decoded_len) {
  out.push_back(static_cast<char>(encoding));
  le::append_u64(out, lsn);
  le::append_u32(out, decoded_len);
}

std::string head(uint8_t encoding, uint64_t lsn, uint32_t decoded_len, size_t body_len) {
  std::string out;
  out.reserve(ExactNodeRecord::kHeadSize + body_len);
  append_head(out, encoding, lsn, decoded_len);
  return out;
}

}  // namespace

Result<std::string, StorageError> ExactNodeRecord::encode(
    const std::optional<std::span<const uint8_t>>& payload, const NodeId& node_id, uint64_t lsn) {
  zstd::Compressor fresh;
  return encode(payload, node_id, lsn, fresh);
}

Result<std::string, StorageError> ExactNodeRecord::encode(
    const std::optional<std::span<const uint8_t>>& payload, const NodeId& /*node_id*/, uint64_t lsn,
    zstd::Compressor& compressor, int level) {
  if (!payload) return head(kTombstone, lsn, 0, 0);
  if (payload->size() > std::numeric_limits<uint32_t>::max())
    return unexpected(invariant("exact node record exceeds 4 GiB"));
  const auto decoded_len = static_cast<uint32_t>(payload->size());
  // The frame goes behind its head in a buffer the thread keeps, and the
  // record is copied out at its size: no room for the frame's bound is
  // allocated and zeroed per record, nor held by the records in hand.
  // A large payload's room is its own, not kept.
  constexpr size_t kKeptRoom = size_t{1} << 20;
  thread_local std::string kept;
  std::string large;
  std::string& framed = payload->size() <= kKeptRoom ? kept : large;
  framed.clear();
  framed.reserve(kHeadSize + zstd::compress_bound(payload->size()));
  append_head(framed, kZstd, lsn, decoded_len);
  if (auto frame = compressor.compress_append(*payload, level, framed); !frame)
    return unexpected(invariant("exact node record zstd encode: " + frame.error().message));
  // Raw whenever compression does not save a byte, so no record exceeds its
  // payload by more than the head.
  if (framed.size() - kHeadSize < payload->size()) return std::string(framed);
  std::string out = head(kRaw, lsn, decoded_len, payload->size());
  out.append(reinterpret_cast<const char*>(payload->data()), payload->size());
  return out;
}

Result<ExactNodeRecord, StorageError> ExactNodeRecord::decode(std::span<const uint8_t> stored) {
  const size_t n = stored.size();
  if (n < kHeadSize) return unexpected(invariant("truncated exact node record"));
  const uint8_t encoding = stored[0];
  ExactNodeRecord record;
  record.lsn = le::load_u64(stored.data() + 1);
  const uint32_t decoded_len = le::load_u32(stored.data() + 9);
  const auto body = stored.subspan(kHeadSize);
  switch (encoding) {
    case kTombstone:
      if (decoded_len != 0 || n != kHeadSize)
        return unexpected(invariant("tombstone exact node record carries a payload"));
      return record;
    case kRaw:
      if (body.size() != decoded_len)
        return unexpected(invariant("raw exact node record length does not match its header"));
      record.payload.emplace(reinterpret_cast<const char*>(body.data()), body.size());
      return record;
    case kZstd: {
      // The output grows with what the frame really produces and never past
      // decoded_len, so a forged header cannot force a large allocation.
      auto decoded = zstd::decompress(body, decoded_len);
      if (!decoded)
        return unexpected(invariant("exact node record zstd decode: " + decoded.error().message));
      if (decoded->size() != decoded_len)
        return unexpected(invariant("decoded exact node record length does not match its header"));
      record.payload = std::move(*decoded);
      return record;
    }
    default:
      return unexpected(
          invariant("unknown exact node record encoding " + std::to_string(encoding)));
  }
}

}  // namespace korvel
