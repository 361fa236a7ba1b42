// The edge merge of a compaction pick: the inputs' edges merged by (key,
// partner), the newest version kept (greatest LSN, then the earlier input),
// winning tombstones dropped at the bottom; stored property cells travel
// unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/schema.h"
#include "korvel/storage/sst/edges/reader.h"
#include "korvel/storage/sst/edges/writer.h"

namespace korvel::compact {

// One input's edges in stored order with their cells.
class EdgeMergeCursor {
 public:
  // Opens an input and checks its section sizes ("<edges>" Corrupted).
  static Result<EdgeMergeCursor, StorageError> open(Bytes body,
                                                    const std::vector<std::string>& declared);

  bool has_edge() const { return next_ < rows_.size(); }
  uint64_t key_count() const { return key_count_; }
  const edges::EdgeSstRow& current() const { return rows_[next_]; }
  // The current edge as a record, then moves on.
  edges::EdgeSstRecord take();
  void skip() { ++next_; }

 private:
  std::vector<edges::EdgeSstRow> rows_;
  std::optional<edges::PropertyValues> overflow_;
  std::vector<std::optional<edges::PropertyValues>> declared_;
  size_t next_ = 0;
  uint64_t key_count_ = 0;
};

// Nothing when no edge survives the merge. A stop request ends it between
// two rows with kPassCancelled.
Result<std::optional<edges::EdgeSstBuild>, StorageError> merge_edges(
    std::vector<Bytes> inputs, const std::string& edge_type, const EdgeTypeDef* def, bool inverse,
    bool drop_tombstones, std::stop_token stop = {});

}  // namespace korvel::compact
