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
#include <span>
#include <string>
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
  // The same record less its float vector properties (read past as
  // value_json::read_property_map_without_vectors does), and in
  // `properties_text` the text of its "properties" object when that has a
  // member, else empty: a level-0 node SST keeps that text as the row's
  // other properties, so vectors are neither decoded nor written again.
  static Result<NodeWriteRecord, JsonError> from_json_without_vectors(std::string_view bytes,
                                                                      std::string_view& properties_text);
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
  // The text of the record's "properties" object when that has a member,
  // else empty. The record is read as from_json reads it, its property
  // values for their syntax and depth only (none is built).
  static Result<std::string_view, JsonError> properties_text(std::string_view bytes);
};

// The two ways of NodeWriteRecord::from_json (with `names`, the projected
// one; without, the whole record). Memtable reads decode a record per node,
// so the record as it is written (no whitespace, no escapes, its members in
// order) is decoded by one scan, its scalar values straight from the text;
// anything else, and every fault, goes through the general record reader.
namespace node_text {
// True, with the record in `out`, only for such a record, which the general
// reader reads to the same record; `out` (empty on entry) is unspecified
// after false.
bool plain(std::string_view bytes, const std::span<const std::string>* names, NodeWriteRecord& out);
Result<NodeWriteRecord, JsonError> general(std::string_view bytes, const std::span<const std::string>* names);
}  // namespace node_text

// The two ways of EdgeWriteRecord::properties_text. Edge flushes take one
// per row, so the record as it is written (no whitespace, no escapes, both
// members in order) is checked by one scan; anything else, and every
// fault, goes through the general record reader and gets its error.
namespace edge_text {
// True, with the text in `text`, only for such a record, which the
// general reader accepts with the same text.
bool plain(std::string_view bytes, std::string_view& text);
Result<std::string_view, JsonError> general(std::string_view bytes);
}  // namespace edge_text

}  // namespace korvel
