// The weight, in bytes, that each cache of a CacheSet charges for an entry.
// Each formula takes only sizes the value already holds (lengths,
// capacities, counts); every sum saturates at 2^64-1. The key length is the
// byte length of the key's path text (a row-group number is not counted).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "korvel/storage/cache/cache_values.h"

namespace korvel::cache {

// sst_bytes: key + the object's length.
uint64_t weigh_sst_bytes(uint64_t key_len, uint64_t value_len);

// decoded_node_rg: key + 8 + the memory size of every column of every batch.
uint64_t weigh_node_row_group(uint64_t key_len, uint64_t column_bytes);
// The summed memory size of the columns, as Arrow reports it per array.
uint64_t node_row_group_column_bytes(const RecordBatchList& batches);

// property_sidecar, Unique: key + per entry 112 + the key bytes' capacity.
uint64_t weigh_unique_sidecar(uint64_t key_len, const UniqueSidecarMap& map);
// property_sidecar, Equality: key + per entry 96 + the key bytes' capacity
// + 16 per id of the id list's capacity.
uint64_t weigh_equality_sidecar(uint64_t key_len, const EqualitySidecarMap& map);

// sst_metadata: key + the metadata's estimate of its own size.
uint64_t weigh_sst_metadata(uint64_t key_len, uint64_t metadata_estimate);
// The deleter of parsed footer metadata that keeps something beside it for
// as long as it lives (a node SST's page digests); std::get_deleter finds
// it from any copy.
struct MetadataWithBeside {
  std::shared_ptr<parquet::FileMetaData> metadata;
  std::shared_ptr<const void> beside;
  uint64_t beside_bytes = 0;
  void operator()(parquet::FileMetaData*) {
    metadata.reset();
    beside.reset();
  }
};
// The estimate: the length of the serialised footer the metadata came from,
// and what a MetadataWithBeside keeps beside it.
uint64_t sst_metadata_estimate(const std::shared_ptr<parquet::FileMetaData>& metadata);

// One decoded edge property stream: its name's length (0 for the overflow
// stream), its entry count and the byte length of its present texts.
struct EdgeStreamFigures {
  uint64_t name_len = 0;
  uint64_t entries = 0;
  uint64_t text_bytes = 0;
};
// edge_stream: key + 48 + 48 per declared property of the edge type + per
// stream name + 24 per entry + text bytes; the overflow stream likewise
// without a name.
uint64_t weigh_edge_streams(uint64_t key_len, uint64_t declared_properties,
                            std::span<const EdgeStreamFigures> streams,
                            const std::optional<EdgeStreamFigures>& overflow);

// edge_reader: key + the largest section end + 16 x (key count + 1)
// + 160 per section + 4096.
uint64_t weigh_edge_reader(uint64_t key_len, uint64_t max_section_end, uint64_t key_count,
                           uint64_t section_count);

// bloom_filter: key + 32 per block + 40.
uint64_t weigh_bloom_filter(uint64_t key_len, uint64_t block_count);

// search_index: key + the loader's estimate of the decoded index's size.
uint64_t weigh_search_index(uint64_t key_len, uint64_t estimate);

}  // namespace korvel::cache
