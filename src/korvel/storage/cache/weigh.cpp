/*
 * Computes what cache entries are charged, from key lengths, capacities and counts passed in or
 * read off the value. Two helpers measure Arrow batches and parsed Parquet footers, and their
 * results are meant as inputs to the matching weigh functions. Additions and products saturate, so
 * an enormous entry weighs the maximum instead of wrapping to a small number.
 */
#include "korvel/storage/cache/weigh.h"

#include <arrow/record_batch.h>
#include <arrow/util/byte_size.h>
#include <parquet/metadata.h>

#include "korvel/core/saturating.h"

namespace korvel::cache {

uint64_t weigh_sst_bytes(uint64_t key_len, uint64_t value_len) {
  return sat_add(key_len, value_len);
}

uint64_t weigh_node_row_group(uint64_t key_len, uint64_t column_bytes) {
  return sat_add(sat_add(key_len, 8), column_bytes);
}

uint64_t node_row_group_column_bytes(const RecordBatchList& batches) {
  uint64_t total = 0;
  for (const auto& batch : batches) {
    if (batch == nullptr) continue;
    for (int i = 0; i < batch->num_columns(); ++i) {
      // Arrow counts whole buffers, even when the array is only a slice of them. Each column is
      // measured on its own, so a buffer shared by two columns counts twice.
      const int64_t size = arrow::util::TotalBufferSize(*batch->column_data(i));
      total = sat_add(total, size > 0 ? static_cast<uint64_t>(size) : 0);
    }
  }
  return total;
}

uint64_t weigh_unique_sidecar(uint64_t key_len, const UniqueSidecarMap& map) {
  uint64_t w = key_len;
  for (const auto& [key, id] : map) w = sat_add(w, sat_add(112, key.capacity()));
  return w;
}

uint64_t weigh_equality_sidecar(uint64_t key_len, const EqualitySidecarMap& map) {
  uint64_t w = key_len;
  for (const auto& [key, ids] : map) {
    // Capacity is charged, not size: a list with 3 ids and room for 4 adds 64 bytes.
    w = sat_add(w, sat_add(sat_add(96, key.capacity()), sat_mul(16, ids.capacity())));
  }
  return w;
}

uint64_t weigh_sst_metadata(uint64_t key_len, uint64_t metadata_estimate) {
  return sat_add(key_len, metadata_estimate);
}

uint64_t sst_metadata_estimate(const std::shared_ptr<parquet::FileMetaData>& metadata) {
  uint64_t w = metadata->size();
  // get_deleter yields null unless the pointer was built with exactly this deleter type, and then
  // the footer length stands alone.
  if (const auto* kept = std::get_deleter<MetadataWithBeside>(metadata)) w = sat_add(w, kept->beside_bytes);
  return w;
}

namespace {

uint64_t stream_weight(const EdgeStreamFigures& s) {
  return sat_add(sat_mul(24, s.entries), s.text_bytes);
}

}  // namespace

uint64_t weigh_edge_streams(uint64_t key_len, uint64_t declared_properties,
                            std::span<const EdgeStreamFigures> streams,
                            const std::optional<EdgeStreamFigures>& overflow) {
  // With a key of 10, 2 declared properties and one stream with a 4-byte name, 3 entries and 20
  // text bytes: 10 + 48 + 96 + 4 + 72 + 20 = 250.
  uint64_t w = sat_add(key_len, 48);
  if (overflow) w = sat_add(w, stream_weight(*overflow));
  w = sat_add(w, sat_mul(48, declared_properties));
  for (const EdgeStreamFigures& s : streams) w = sat_add(w, sat_add(s.name_len, stream_weight(s)));
  return w;
}

uint64_t weigh_edge_reader(uint64_t key_len, uint64_t max_section_end, uint64_t key_count,
                           uint64_t section_count) {
  // With a key of 20, a largest section end of 1000, 7 keys and 2 sections: 20 + 1000 + 128 + 320
  // + 4096 = 5564.
  uint64_t w = sat_add(key_len, max_section_end);
  w = sat_add(w, sat_mul(16, sat_add(key_count, 1)));
  w = sat_add(w, sat_mul(160, section_count));
  return sat_add(w, 4096);
}

uint64_t weigh_bloom_filter(uint64_t key_len, uint64_t block_count) {
  return sat_add(sat_add(key_len, sat_mul(32, block_count)), 40);
}

uint64_t weigh_search_index(uint64_t key_len, uint64_t estimate) {
  return sat_add(key_len, estimate);
}

}  // namespace korvel::cache
