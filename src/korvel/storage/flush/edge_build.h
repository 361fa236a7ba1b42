// The edge half of a flush build: one edge record per row (declared
// properties as tagged JSON cells, the rest in one overflow object), the
// forward SST in row order, the inverse SST from the exchanged copies, and
// how each is named and described.
#pragma once

#include <string>
#include <vector>

#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/flush/build_ssts.h"
#include "korvel/storage/sst/edges/writer.h"

namespace korvel::flush {

// One record per row in row order; `def` gives the declared slots.
Result<std::vector<edges::EdgeSstRecord>, StorageError> edge_records(
    const std::vector<FlushEdgeRow>& rows, const EdgeTypeDef* def, size_t threads = 0);

Result<edges::EdgeSstBuild, StorageError> write_edge_sst(const std::string& edge_type,
                                                         const EdgeTypeDef* def,
                                                         std::vector<edges::EdgeSstRecord> records,
                                                         bool inverse);

// Names a finished edge SST at `level` after a fresh id and describes it;
// `scope` is the edge type.
Result<BuiltSst, StorageError> describe_edge_sst(const NamespacePaths& paths, uint32_t level,
                                                 const std::string& scope, bool inverse,
                                                 edges::EdgeSstBuild build);

}  // namespace korvel::flush
