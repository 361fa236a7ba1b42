// Edge point lookups: which of a batch of (src, dst) edges of one type
// exist. The key, the version a call holds per key, the merge rule, and the
// decoder of one edge-point index value.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "korvel/core/bytes.h"
#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"

namespace korvel {

namespace edges {
class EdgeSstReader;
}

// src || dst; ordered by its 32 bytes.
struct EdgePointKey {
  std::array<uint8_t, 32> bytes{};

  static EdgePointKey of(const NodeId& src, const NodeId& dst);
  NodeId src() const;
  NodeId dst() const;
  std::string text() const { return std::string(bytes.begin(), bytes.end()); }

  friend bool operator==(const EdgePointKey&, const EdgePointKey&) = default;
  friend auto operator<=>(const EdgePointKey&, const EdgePointKey&) = default;
};

struct EdgePointVersion {
  struct Tombstone {};
  struct Live {
    PropertyMap properties;
  };
  // A version still inside an SST: properties are decoded only if it wins.
  struct InSst {
    std::string path;  // relative to the namespace root
    std::shared_ptr<const edges::EdgeSstReader> reader;
    uint64_t row = 0;
  };

  uint64_t lsn = 0;
  std::variant<Tombstone, Live, InSst> v;
};

// One entry per distinct requested key; none = unresolved.
struct EdgePointResults {
  std::map<EdgePointKey, std::optional<EdgePointVersion>> map;
};

namespace read {

// The path ending of a forward edge SST written with an edge-point index.
inline constexpr std::string_view kEdgePointSuffix = ".ep.csr";

// Keeps the stored version unless `version` has a strictly greater LSN (an
// unresolved key always takes it).
void merge_newer_edge_point(EdgePointResults& results, const EdgePointKey& key,
                            EdgePointVersion version);

// One edge-point index value: its LSN and Tombstone or Live (properties
// parsed only when asked). Every fault is Invariant.
Result<EdgePointVersion, StorageError> decode_edge_point_value(const Bytes& value,
                                                               bool with_properties);

// The index of `dst` in one partner block (the bytes of one key's block:
// LEB128 count, tag, dense ids or split pairs), or none; read only up to the
// first partner not below dst.
Result<std::optional<uint64_t>, StorageError> find_block_partner(std::span<const uint8_t> block,
                                                                 const NodeId& dst);

}  // namespace read
}  // namespace korvel
