/*
 * Finds the edges of a type, or of a type and source, by filling the ids left open with their
 * lowest and highest bytes.
 */
#include "korvel/storage/memtable/edge_ranges.h"

#include <string>

namespace korvel::memtable {

namespace {

NodeId filled(uint8_t byte) {
  NodeId id;
  id.bytes.fill(byte);
  return id;
}

MemRange inclusive(const MemMap& map, const MemKey& lo, const MemKey& hi) {
  // upper_bound steps past hi, so an entry at hi itself stays inside; without matches both
  // iterators are equal.
  return MemRange{map.lower_bound(lo), map.upper_bound(hi)};
}

}  // namespace

MemRange edge_type_range(const MemMap& map, std::string_view edge_type) {
  const std::string type(edge_type);
  return inclusive(map, MemKey::edge(type, filled(0x00), filled(0x00)),
                   MemKey::edge(type, filled(0xFF), filled(0xFF)));
}

MemRange edge_source_range(const MemMap& map, std::string_view edge_type, const NodeId& src) {
  const std::string type(edge_type);
  return inclusive(map, MemKey::edge(type, src, filled(0x00)), MemKey::edge(type, src, filled(0xFF)));
}

}  // namespace korvel::memtable
