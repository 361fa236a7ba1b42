// Catalog records filled in every field, for round trips and store tests.
#pragma once

#include <string>
#include <string_view>

#include "korvel/storage/manifest/catalog_json.h"
#include "korvel/storage/manifest/manifest_doc.h"

namespace korvel::testing {

// The parse result is dereferenced unchecked, so the text must be a valid UUID.
inline Uuid uuid_of(std::string_view text) { return *parse_uuid(text); }

// All bytes between the first and the last stay zero. The first byte decides how two keys compare,
// the last tells apart keys that share it.
inline SstKey key_of(uint8_t first, uint8_t last = 0) {
  SstKey k{};
  k[0] = first;
  k[15] = last;
  return k;
}

inline UtcInstant instant(int64_t seconds, uint32_t nanos = 0) { return UtcInstant{seconds, nanos}; }

// Fills the optional sidecars as well as the plain fields, so that a codec which drops or swaps
// one fails a round trip. The paths are only text; no objects stand behind them.
inline SstDescriptor sample_node_sst(uint32_t level = 0, std::string scope = "") {
  SstDescriptor d;
  d.id = uuid_of("0190a5b2-7c1e-7d3a-9f00-1c2d3e4f5a6b");
  d.kind = SstKind::Nodes;
  d.scope = std::move(scope);
  d.level = level;
  // Only this path follows the level argument. The sidecar paths below stay under level0 whatever
  // is passed.
  d.path = "sst/level" + std::to_string(level) + "/0190a5b2-7c1e-7d3a-9f00-1c2d3e4f5a6b-nodes.parquet";
  d.size_bytes = 4096;
  d.row_count = 10;
  // The fraction is in nanoseconds: 1'500'000 is 1.5 ms.
  d.created_at = instant(1735787045, 1'500'000);
  d.min_key = key_of(0x01);
  d.max_key = key_of(0x7f, 0xff);
  d.min_lsn = 3;
  d.max_lsn = 40;
  d.schema_version_min = 1;
  d.schema_version_max = 2;
  // Covers the scalar kinds, with min and max of different kinds in some rows, so each value has
  // to carry its own type. The quotes in the large_utf8 value need escaping, an empty binary has
  // to stay distinct from an absent one, and "none" has as many nulls as the SST has rows, 10, and
  // no bounds.
  d.property_stats = {
      {"age", 2, StatScalar::int64(-3), StatScalar::int64(97), ByteString{72, 76, 76, 43}},
      {"score", 0, StatScalar::float64(0.5), StatScalar::float64(2.5), std::nullopt},
      {"name", 1, StatScalar::utf8("Alpha"), StatScalar::large_utf8("Zeta \"q\""), std::nullopt},
      {"blob", 0, StatScalar::binary({0, 255, 16}), StatScalar::binary({}), std::nullopt},
      {"flag", 0, StatScalar::boolean(false), StatScalar::boolean(true), std::nullopt},
      {"day", 0, StatScalar::date32(-5), StatScalar::timestamp_micros_utc(1700000000000000), std::nullopt},
      {"f32", 0, StatScalar::float32(0.1f), StatScalar::int32(-7), std::nullopt},
      {"none", 10, std::nullopt, std::nullopt, std::nullopt},
  };
  d.kind_specific = KindSpecificStats{NodesStats{3}};
  // The size comes to 36 + 32 * 4 = 164. The last value is above the signed 64-bit maximum, so
  // passing it through int64_t would change its sign.
  d.bloom = BloomDescriptor{"sst/level0/x-nodes-.bloom", 36 + 32 * 4, 10, 10, 4, 0xfeedfacecafebeefULL};
  // One index has a paged sidecar beside the compact form and the other is paged itself without
  // one, and the last flag is set both ways.
  d.unique_property_indices = {
      {"email", "sst/level0/x-nodes-.idx_email.bin", 100, 9, PropertyIndexFormat::CompactV0,
       PagedPropertyIndexDescriptor{"sst/level0/x-nodes-.idx_email.pidx", 8192}, false},
      {"code", "sst/level0/x-nodes-.idx_code.bin", 50, 4, PropertyIndexFormat::PagedV1, std::nullopt,
       true},
  };
  d.equality_property_indices = {
      {"title", "sst/level0/x-nodes-.eqidx_title.bin", 70, 6, EqualityKeyEncoding::ScalarV1, true,
       PropertyIndexFormat::CompactV0, std::nullopt, true},
  };
  // The two label entries add up to the stated total: 120 + 7 = 127.
  d.label_index = LabelIndexDescriptor{"sst/level0/x-nodes.labelidx.bin", 64, 2, 127, {{0, 120}, {3, 7}}};
  d.node_locator = NodeLocatorDescriptor{"sst/level0/x-nodes.nloc2", 10, 2};
  // Uses the label numbers 0 and 3 of the label index above, once with both bounds and once with
  // the minimum absent.
  d.per_label_property_stats = {
      {0, "title", 0, StatScalar::utf8("Alpha"), StatScalar::utf8("Zeta"), std::nullopt},
      {3, "age", 1, std::nullopt, StatScalar::int64(5), ByteString{1, 2}},
  };
  return d;
}

inline SstDescriptor sample_edge_sst() {
  SstDescriptor d;
  d.id = uuid_of("0190a5b2-7c1e-7d3a-9f00-000000000002");
  d.kind = SstKind::EdgesInv;
  d.scope = "LINKS_TO";
  d.level = 1;
  d.path = "sst/level1/0190a5b2-7c1e-7d3a-9f00-000000000002-edges-inv-LINKS_TO.csr";
  d.size_bytes = 999;
  d.row_count = 7;
  // Whole seconds with no fraction, unlike the node sample, so both forms of a timestamp get
  // written.
  d.created_at = instant(1735787045);
  d.min_key = key_of(0x10);
  d.max_key = key_of(0x20);
  d.min_lsn = 1;
  d.max_lsn = 9;
  EdgesStats e;
  e.key_count = 3;
  e.tombstone_count = 1;
  // Records one key each of degree 1, 2 and 4. That agrees with the key_count of 3 and the
  // row_count of 7 set above; change them together.
  for (uint64_t deg : {1, 2, 4}) e.degree_histogram.record_key(deg);
  d.kind_specific = KindSpecificStats{e};
  return d;
}

inline SstDescriptor sample_vector_graph_sst() {
  // Starts from the edge sample and replaces only kind, scope and statistics. Id, path, key range
  // and row count stay those of the edge SST, so the two cannot be told apart by id.
  SstDescriptor d = sample_edge_sst();
  d.kind = SstKind::VectorGraph;
  d.scope = "doc_embedding";
  d.kind_specific = KindSpecificStats{VectorGraphStats{384, "cosine", 1000, 32, 64, 1.2f, 17}};
  return d;
}

inline Schema sample_schema() {
  Schema s;
  s.version = 3;
  // One property for each shape of data type, including the two vector types that carry a
  // dimension, with the three flags set in different combinations.
  s.labels["Note"] = LabelDef{
      "Note",
      {{"title", DataType::of(DataType::Kind::Utf8), false, true, false},
       {"embedding", DataType::float_vector(4), true, false, false},
       {"tag", DataType::of(DataType::Kind::Bool), true, false, true},
       {"codes", DataType::int8_vector(8), true, false, false},
       {"meta", DataType::of(DataType::Kind::Json), true, false, false}}};
  // A label without properties, so an empty list is written and read too.
  s.labels["B"] = LabelDef{"B", {}};
  s.edge_types["LINKS_TO"] = EdgeTypeDef{"LINKS_TO", "Note", "Note", {}};
  s.constraints = {Constraint{"uniq_Note_title", "Note", {"title"}, ConstraintKind::Unique}};
  return s;
}

inline Manifest sample_manifest() {
  Manifest m;
  m.version = 3;
  m.epoch = 1;
  m.writer_id = uuid_of("0190a5b2-7c1e-7d3a-9f00-1c2d3e4f5a6b");
  m.created_at = instant(1735787045, 678'000'000);
  m.schema = sample_schema();
  m.ssts = {sample_node_sst(), sample_edge_sst(), sample_vector_graph_sst()};
  // The file names hold the sequence number as 16 hex digits: 12 is 0c and 13 is 0d. The first
  // segment has no checksum, the second has the largest 64-bit value.
  m.wal_segments = {{12, "docs/wal/000000000000000c.wal", 340, std::nullopt},
                    {13, "docs/wal/000000000000000d.wal", 341, 0xffffffffffffffffULL}};
  m.label_dict = LabelDict::from_names({"Note", "B", "Note"});
  // The two entries differ in metric and quantization, so neither field can pass a round trip by
  // falling back to a fixed value.
  m.vector_indexes = {{"doc_embedding", "Note", "embedding", 384, VectorMetric::Cosine, 32, 64,
                       1.2f, VectorQuantization::None},
                      {"q", "Note", "codes", 8, VectorMetric::Euclidean, 16, 32, 1.0f,
                       VectorQuantization::Int8}};
  // make() sorts the properties, so the record holds body before title.
  m.text_indexes = {TextIndexDescriptor::make("doc_text", "Note", {"title", "body"})};
  m.search_index_builds = {{SstKind::VectorGraph, "doc_embedding", "sig", 40}};
  return m;
}

// Reads a whole document with one of the catalog readers.
template <class F>
auto read_text(std::string_view text, F&& read) {
  return json::read_document(text, std::forward<F>(read));
}

}  // namespace korvel::testing
