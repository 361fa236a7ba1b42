// What one expansion over many nodes keeps between their partner reads:
// per edge SST, the key rows read ahead, so that ascending nodes share a
// few large reads instead of one small read each; and the adjacency once
// the expansion's own reads have made it worth building.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "korvel/storage/sst/edges/reader.h"

namespace korvel {

struct CsrAdjacency;

struct EdgePartnerReads {
  // Bytes one read ahead covers.
  uint64_t window_bytes = uint64_t{8} << 20;
  struct PerSst {
    std::shared_ptr<const edges::EdgeSstReader> reader;  // taken once, not per node
    std::optional<edges::EdgeSstReader::RowWindow> window;
  };
  // Keyed by the SST's position in the snapshot's manifest.
  std::unordered_map<size_t, PerSst> ssts;
  // Scratch reused across nodes.
  std::vector<edges::PartnerBlock> blocks;
  // Built during the expansion; used in place of the SSTs from then on.
  std::shared_ptr<const CsrAdjacency> adjacency;
  // False once the adjacency cache has refused the key: no more asking.
  bool may_build = true;
};

}  // namespace korvel
