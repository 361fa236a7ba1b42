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

#include "korvel/storage/sst/bloom.h"
#include "korvel/storage/sst/edges/reader.h"

namespace korvel {

struct CsrAdjacency;

struct EdgePartnerReads {
  // Bytes one read ahead covers at most. The first window of an SST covers
  // first_window_bytes; each next one doubles while the nodes asked are
  // dense enough for a window to serve more than one, and halves back
  // otherwise, so that a few scattered nodes never pay for large reads.
  uint64_t window_bytes = uint64_t{8} << 20;
  uint64_t first_window_bytes = uint64_t{32} << 10;
  struct PerSst {
    std::shared_ptr<const edges::EdgeSstReader> reader;  // taken once, not per node
    // The bloom filter, also taken once (none: no pruning).
    std::shared_ptr<const BloomFilter> bloom;
    bool bloom_taken = false;
    std::optional<edges::EdgeSstReader::RowWindow> window;
    uint64_t window_bytes = 0;  // what the current window was read with
    uint64_t served = 0;        // nodes asked of the current window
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
