// The values every snapshot edge read hands out: one live edge (EdgeView),
// the direction of a lookup, and the iterator over the memtable's (and the
// staged batch's) edge entries of one node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"
#include "korvel/storage/memtable/edge_ranges.h"
#include "korvel/storage/memtable/memtable.h"

namespace korvel {

// Outgoing: anchor src, partner dst, forward SSTs. Incoming: anchor dst,
// partner src, inverse SSTs. The SST kind number is the direction plus one.
enum class EdgeDirection : uint8_t { Outgoing = 0, Incoming = 1 };

// One live edge. src and dst keep the edge's own orientation whatever the
// direction of the read that found it.
struct EdgeView {
  std::string edge_type;
  NodeId src;
  NodeId dst;
  PropertyMap properties;
  uint64_t lsn = 0;

  friend bool operator==(const EdgeView&, const EdgeView&) = default;
};

// The memtable edge entries of one node: the committed map's first, then the
// staged map's (when there is one), each in key order. Incoming edges need
// the whole type's range, the memtable being ordered by src.
class MemtableEdgeIter {
 public:
  MemtableEdgeIter(const MemMap& committed, const MemMap* staged, std::string_view edge_type,
                   const NodeId& node, EdgeDirection direction);

  // The next matching (key, value), or none at the end.
  std::optional<std::pair<const MemKey::Edge*, const MemValue*>> next();

 private:
  memtable::MemRange range_of(const MemMap& map) const;

  const MemMap* staged_;
  std::string edge_type_;
  NodeId node_;
  EdgeDirection direction_;
  memtable::MemRange current_;
  bool staged_opened_ = false;
};

}  // namespace korvel
