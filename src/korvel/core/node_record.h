// NodeRecord: one decoded version of a node, what every node read returns.
// Owned outright: copies are deep and share nothing with the source.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"

namespace korvel {

// Label names in unsigned byte order (std::less on strings compares bytes
// as unsigned char), without duplicates.
using LabelSet = std::set<std::string, std::less<>>;

struct NodeRecord {
  NodeId id;
  LabelSet labels;
  PropertyMap properties;
  uint64_t lsn = 0;             // of the mutation that wrote this version
  uint64_t schema_version = 0;  // stored with the version

  NodeRecord clone() const { return *this; }
  // A copy holding only the properties named in `keep`; copies nothing else.
  NodeRecord projected(const std::vector<std::string>& keep) const {
    NodeRecord out;
    out.id = id;
    out.labels = labels;
    out.lsn = lsn;
    out.schema_version = schema_version;
    for (const std::string& name : keep) {
      if (auto it = properties.find(name); it != properties.end()) out.properties.emplace(name, it->second);
    }
    return out;
  }

  friend bool operator==(const NodeRecord& a, const NodeRecord& b) {
    return a.id == b.id && a.labels == b.labels && a.lsn == b.lsn &&
           a.schema_version == b.schema_version && property_map_eq(a.properties, b.properties);
  }
};

}  // namespace korvel
