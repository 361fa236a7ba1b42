// Column-shaped scan output: the ids a label scan keeps and one column per
// asked property, read straight from the cached typed row groups (and the
// memtable), without a record per node. Readers that only need a few
// properties of every node (filters, group keys, sort keys) read cells.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"

namespace korvel {

// One stored value. Scalars sit inline and text is a view into storage the
// owning NodeColumns keeps alive; anything else (dates, lists, vectors...)
// points to a boxed PropertyValue. Missing: the node lacks the property.
struct ColumnCell {
  enum class Kind : uint8_t { Missing, Bool, Int, Float, Text, Boxed };
  Kind kind = Kind::Missing;
  uint32_t size = 0;  // Text: its length
  union {
    bool b;
    int64_t i;
    double f;
    const char* text;
    const PropertyValue* boxed;
  };
  ColumnCell() : i(0) {}

  std::string_view view() const { return {text, size}; }
  // The stored value, as the record would carry it (none when missing).
  PropertyValue to_property() const;
};

struct NodeColumns {
  // The kept nodes, ascending by id.
  std::vector<NodeId> ids;
  // The asked names (sorted, distinct) and their columns, one cell per id.
  std::vector<std::string> names;
  std::vector<std::vector<ColumnCell>> columns;
  // What the text and boxed cells point into.
  std::vector<std::shared_ptr<const void>> holds;

  size_t size() const { return ids.size(); }
  // The column of `name`, or null when it was not asked.
  const std::vector<ColumnCell>* column(std::string_view name) const;
};

// Takes a scan's kept nodes a chunk at a time, in scan order; the chunk
// lives only during the call (its cells point into what the scan returns).
// False stops the scan.
class NodeColumnSink {
 public:
  virtual bool take(const NodeColumns& chunk) = 0;
  // Sinks for a scan cut into `n` runs of chunks in scan order, each run
  // taken on a thread of its own; empty when this sink takes chunks only in
  // order. end_parts(true) then folds them into this sink in run order;
  // end_parts(false) drops them, and the scan gives every chunk to this
  // sink in order instead.
  virtual std::vector<NodeColumnSink*> parts(size_t n) {
    (void)n;
    return {};
  }
  virtual void end_parts(bool keep) { (void)keep; }

 protected:
  ~NodeColumnSink() = default;
};

// The cell standing for `value`, pointing into it for text and boxed kinds.
ColumnCell cell_of(const PropertyValue& value);

}  // namespace korvel
