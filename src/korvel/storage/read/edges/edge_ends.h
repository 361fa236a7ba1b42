// The live edges of one type reduced to their two ends and, when asked, one
// stored property: the versions and the order of Snapshot::scan_edge_type
// without building any other property. The graph projections load through
// it; decoding every edge's property map cost them more than the rest of
// the load.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"
#include "korvel/core/read_context.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"

namespace korvel {
class Snapshot;
struct EdgeStreamSet;
namespace edges {
class EdgeSstReader;
}  // namespace edges
}  // namespace korvel

namespace korvel::read {

// One live edge, in scan order; `property` is null when the edge lacks the
// asked property or none was asked.
using EdgeEndsVisitor =
    std::function<void(const NodeId& src, const NodeId& dst, const PropertyValue* property)>;

// The errors of Snapshot::scan_edge_type, except those of property values
// that are not read.
Result<void, StorageError> scan_edge_ends(const Snapshot& snapshot, std::string_view edge_type,
                                          std::optional<std::string_view> property,
                                          const ReadContext* ctx, const EdgeEndsVisitor& visit);

// One edge type's scan cut into consecutive pieces that may be visited on
// separate threads: every edge of piece i comes before every edge of piece
// i + 1, and the pieces in index order give scan_edge_ends's edges in its
// order, with its errors. Only a type whose edges all sit in SSTs with
// disjoint key ranges (one SST after a flush, several after a compaction)
// is cut, at key boundaries, so one (src, dst) never straddles two pieces;
// any other type is one piece.
class EdgeEndsPieces {
 public:
  size_t size() const { return pieces_.empty() ? 1 : pieces_.size(); }
  Result<void, StorageError> visit(size_t piece, const EdgeEndsVisitor& visit) const;

 private:
  friend Result<EdgeEndsPieces, StorageError> split_edge_ends(const Snapshot&, std::string_view,
                                                              std::optional<std::string_view>,
                                                              const ReadContext*, size_t, uint64_t);
  // The property streams of one SST, fetched by the first piece that needs
  // them.
  struct Streams {
    std::mutex mutex;
    std::shared_ptr<const EdgeStreamSet> set;
  };
  struct Source {
    std::string path;
    std::shared_ptr<const edges::EdgeSstReader> reader;
    std::shared_ptr<Streams> streams = std::make_shared<Streams>();
  };
  // Key rows [first_key, end_key) of sources_[source].
  struct Segment {
    size_t source = 0;
    uint64_t first_key = 0;
    uint64_t end_key = 0;
  };
  Result<std::shared_ptr<const EdgeStreamSet>, StorageError> streams(const Source& source) const;

  const Snapshot* snapshot_ = nullptr;
  std::string edge_type_;
  std::optional<std::string> property_;
  const ReadContext* ctx_ = nullptr;
  // The SSTs in key order.
  std::vector<Source> sources_;
  // The segments of each piece, in key order; empty: one piece read by
  // scan_edge_ends.
  std::vector<std::vector<Segment>> pieces_;
};

// At most `max_pieces` pieces (at least one) of a similar number of edges,
// and no more than leave each piece `min_edges_per_piece` edges.
Result<EdgeEndsPieces, StorageError> split_edge_ends(const Snapshot& snapshot,
                                                     std::string_view edge_type,
                                                     std::optional<std::string_view> property,
                                                     const ReadContext* ctx, size_t max_pieces,
                                                     uint64_t min_edges_per_piece = 1);

}  // namespace korvel::read
