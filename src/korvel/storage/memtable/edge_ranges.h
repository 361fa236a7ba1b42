// Key ranges of the memtable's edge entries: every edge of one type, or
// every edge of one type leaving one node. Both bounds are inclusive, so the
// all-0xFF ids at the top of a range are part of it.
#pragma once

#include <string_view>

#include "korvel/core/node_id.h"
#include "korvel/storage/memtable/memtable.h"

namespace korvel::memtable {

struct MemRange {
  MemMap::const_iterator begin;
  MemMap::const_iterator end;
};

// (edge_type, 00.., 00..) to (edge_type, FF.., FF..).
MemRange edge_type_range(const MemMap& map, std::string_view edge_type);
// (edge_type, src, 00..) to (edge_type, src, FF..).
MemRange edge_source_range(const MemMap& map, std::string_view edge_type, const NodeId& src);

}  // namespace korvel::memtable
