// The node merge of a compaction pick: every input's rows merged by node id,
// the newest version (greatest LSN, then the earlier input) kept, winning
// tombstones dropped when allowed; in the same pass the sidecar inputs, the
// node locator and exact records, the statistics and what the vector and
// text index rebuilds need are gathered.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/label_dict.h"
#include "korvel/core/node_id.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/index_records.h"
#include "korvel/storage/manifest/schema.h"
#include "korvel/storage/manifest/stats.h"
#include "korvel/storage/sst/bloom.h"
#include "korvel/storage/sst/nodes/writer.h"
#include "korvel/storage/sst/paged_index/builder.h"
#include "korvel/storage/sst/property_index_sidecars.h"
#include "korvel/storage/sst/text/index.h"
#include "korvel/storage/sst/vector/graph.h"

namespace korvel::compact {

struct NodeMergeInput {
  Bytes data;
  NodeId min_key;
  std::string path = "<compaction-input>";  // the object's key, named by errors
};

struct VectorIndexGather {
  VectorIndexDescriptor descriptor;
  std::vector<VectorEntry> vectors;
  FilterPostings filters;  // only properties whose postings stayed within the limits
};

struct TextIndexGather {
  TextIndexDescriptor descriptor;
  std::vector<TextDocument> documents;
};

struct NodeMergeOutput {
  std::optional<NodeSstOutput> sst;  // absent when no row was written
  NodeLocatorParts locator;
  std::vector<std::pair<std::string, sidecars::UniqueMap>> unique;
  std::vector<std::pair<std::string, sidecars::EqualityMap>> equality;
  std::vector<sidecars::EqualityFacts> equality_facts;  // one per equality entry
  std::map<uint32_t, std::vector<NodeId>> labels;
  std::vector<PerLabelPropertyStat> per_label_property_stats;
  std::vector<VectorIndexGather> vector_indexes;  // in descriptor order
  std::vector<TextIndexGather> text_indexes;
};

struct NodeMergeArgs {
  std::vector<NodeMergeInput> inputs;  // pick order
  LabelDef label;                      // the group's scope label
  std::vector<PropertyDefRepr> index_defs;
  bool drop_tombstones = false;
  Schema schema;
  LabelDict label_dict;
  std::string scope;
  std::vector<VectorIndexDescriptor> vector_indexes;
  std::vector<TextIndexDescriptor> text_indexes;
  // Only the search-index inputs are gathered: no SST, locator, sidecar map
  // or statistics is built, and each row is decoded only for the properties
  // the gathers read (the output's sst is absent).
  bool gather_only = false;
  // A stop request ends the merge between two rows with kPassCancelled.
  std::stop_token stop;
  // The merge takes only the rows with from <= id < until (unset: no bound),
  // so that key ranges of one pick are merged side by side into outputs of
  // their own; `ranges` is how many the pick was cut into, which sizes the
  // output's bloom filter.
  std::optional<NodeId> from;
  std::optional<NodeId> until;
  uint64_t ranges = 1;
  // The name of the output's node-locator sidecar, which marks it.
  std::string locator_name;
};

// Up to ranges - 1 ascending ids that cut `input`'s rows (a pick's largest
// input) into about even key ranges; none when its ids cannot be read (the
// merge then names the fault) or are fewer than the ranges.
std::vector<NodeId> node_merge_split_keys(const LabelDef& label, const NodeMergeInput& input, size_t ranges);

// KORVEL_COMPACTION_MERGE_CHUNK_ROWS (0 or unparsable: 16384).
uint64_t merge_chunk_rows();

Result<NodeMergeOutput, StorageError> merge_node_chunk(NodeMergeArgs args);

// The node locator and exact records of one SST's rows, tombstones
// included, in stored order (the locator rebuild).
// `locator_name` is the new sidecar's name, which marks it.
Result<NodeLocatorParts, StorageError> rebuild_node_locator(const LabelDef& label, Bytes sst,
                                                            const std::string& path = "<compaction-input>",
                                                            std::string_view locator_name = {});

}  // namespace korvel::compact
