// Node and edge write records: the payload of one version of a node or an
// edge (its properties, the schema version stamped on it and, for a node,
// its label ids). Staging encodes a record once; the bytes then travel
// unchanged as the WAL entry and memtable row payload, and readers decode
// them on demand.
//
//   node: {"properties":P,"schema_version":S,"labels":[L,...]}
//   edge: {"properties":P,"schema_version":S}
//
// P is a property map in tagged JSON. Decoding accepts the members in any
// order, skips unknown ones, and also takes the positional array form;
// absent fields default to empty / 0.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/json_error.h"
#include "korvel/core/property_value.h"
#include "korvel/core/result.h"

namespace korvel {

struct NodeWriteRecord {
  PropertyMap properties;
  uint64_t schema_version = 0;
  std::vector<uint32_t> labels;  // label dictionary ids

  Bytes to_json() const;
  void append_json(std::string& out) const;
  static Result<NodeWriteRecord, JsonError> from_json(std::string_view bytes);
  static Result<NodeWriteRecord, JsonError> from_json(const Bytes& bytes) {
    return from_json(bytes.view());
  }
  // The same record keeping only the properties named in `names` (sorted,
  // distinct); the other values are checked for syntax but not built.
  static Result<NodeWriteRecord, JsonError> from_json(std::string_view bytes,
                                                      std::span<const std::string> names);
};

struct EdgeWriteRecord {
  PropertyMap properties;
  uint64_t schema_version = 0;

  Bytes to_json() const;
  // The same text appended to `out`.
  void append_json(std::string& out) const;
  static Result<EdgeWriteRecord, JsonError> from_json(std::string_view bytes);
  static Result<EdgeWriteRecord, JsonError> from_json(const Bytes& bytes) {
    return from_json(bytes.view());
  }
};

}  // namespace korvel
