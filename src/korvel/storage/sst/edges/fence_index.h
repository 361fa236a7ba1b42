// The fence index of a large edge SST: every stride-th key id with its byte
// position in key_ids, so a lookup binary-searches the fence and then only
// one window of key ids.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"

namespace korvel::edges {

class EdgeSstReader;

struct FenceEntry {
  NodeId key;
  uint64_t offset;  // byte position of `key` in key_ids
};

struct FenceIndex {
  uint32_t stride = 0;  // as stored; lookups go by the entries alone
  std::vector<FenceEntry> entries;

  // Parses a fence_index section body: u32 stride, u32 count, count entries
  // of 24 bytes, and nothing else.
  static Result<FenceIndex, StorageError> parse(std::span<const uint8_t> body);

  // The body for `key_ids` (16 bytes per key): one entry per `stride` keys
  // (stride 0 counts as 1).
  static std::string build(std::span<const uint8_t> key_ids, uint32_t stride);

  // The key rows [first, second) that can hold `key`: the fence window, or
  // every key without a fence. The key range check is the caller's.
  static std::pair<uint64_t, uint64_t> window_of(const EdgeSstReader& reader, const NodeId& key);

  // The key row of `key` in the reader's SST, or none when it holds no such key.
  static Result<std::optional<uint64_t>, StorageError> key_window(const EdgeSstReader& reader,
                                                                  const NodeId& key);
};

}  // namespace korvel::edges
