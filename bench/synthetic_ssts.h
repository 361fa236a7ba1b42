// Synthetic catalog contents for the manifest and commit benchmarks: node SST
// descriptors as a flush writes them (statistics with HyperLogLog sketches,
// the usual sidecars), whose keys lie above every id the benchmarks stage.
#pragma once

#include <cstdint>
#include <vector>

#include "korvel/storage/manifest/manifest_doc.h"

namespace korvel::bench {

inline SstDescriptor synthetic_node_sst(uint64_t i) {
  SstDescriptor d;
  d.id = Uuid::new_v7();
  d.kind = SstKind::Nodes;
  d.path = "sst/level0/" + d.id.to_string() + "-nodes.parquet";
  d.size_bytes = 1 << 20;
  d.row_count = 10000;
  d.created_at = UtcInstant::now();
  d.min_key.fill(0xF0);
  d.max_key.fill(0xF0);
  // Two bytes of the index, so that a few hundred SSTs keep min <= max.
  d.min_key[1] = static_cast<uint8_t>(i >> 8);
  d.min_key[2] = static_cast<uint8_t>(i);
  d.max_key[1] = static_cast<uint8_t>((i + 1) >> 8);
  d.max_key[2] = static_cast<uint8_t>(i + 1);
  d.min_lsn = i * 100;
  d.max_lsn = i * 100 + 99;
  ByteString sketch(1024);
  for (size_t k = 0; k < sketch.size(); ++k) sketch[k] = static_cast<uint8_t>((k * 37 + i) % 40);
  for (const char* p : {"title", "age", "score", "tag"}) {
    d.property_stats.push_back({p, 3, StatScalar::int64(-5), StatScalar::int64(1000), sketch});
    d.per_label_property_stats.push_back({0, p, 3, StatScalar::utf8("a"), StatScalar::utf8("z"), sketch});
  }
  d.kind_specific = KindSpecificStats{NodesStats{12}};
  d.bloom = BloomDescriptor{d.path + ".bloom", 36 + 32 * 400, 10000, 10, 400, 42};
  d.label_index = LabelIndexDescriptor{d.path + ".labelidx.bin", 2048, 1, 10000, {{0, 10000}}};
  d.node_locator = NodeLocatorDescriptor{d.path + ".nloc2", 300000, 10000};
  return d;
}

inline std::vector<SstDescriptor> synthetic_node_ssts(size_t n) {
  std::vector<SstDescriptor> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(synthetic_node_sst(i));
  return out;
}

}  // namespace korvel::bench
