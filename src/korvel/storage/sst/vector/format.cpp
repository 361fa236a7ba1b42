/*
 * Converts a vector graph body to bytes and back through the compact binary Writer and Reader.
 * Encoding takes two passes: the size functions add up the exact length with saturating sums, then
 * the put functions write the elements into a buffer of that size. The read functions take the
 * elements in the same order, so a change to one element has to be made in its size, put and read
 * function together. Decoding stops at the first fault, which KORVEL_TRY hands up to the caller.
 * The filter postings use the same helpers whether they end a body or stand alone.
 */
#include "korvel/storage/sst/vector/format.h"

#include <bit>
#include <cstring>
#include <limits>

#include "korvel/core/saturating.h"

namespace korvel {

using compact_binary::DecodeError;
using compact_binary::DecodeResult;
using compact_binary::Reader;
using compact_binary::Writer;

namespace {

// These indexes are part of the stored bytes, so existing values must keep their meaning. A third
// kind would also need the range in bad_variant's message changed.
constexpr uint32_t kStorageF32 = 0;
constexpr uint32_t kStorageInt8 = 1;
constexpr uint32_t kPostingSparse = 0;
constexpr uint32_t kPostingDense = 1;

DecodeError bad_variant(uint32_t index) {
  return DecodeError::custom("invalid value: integer `" + std::to_string(index) +
                             "`, expected variant index 0 <= i < 2");
}

// ---- sizes ------------------------------------------------------------------

uint64_t string_size(std::string_view s) { return sat_add(8, s.size()); }

// The fixed part is a 4-byte variant index and an 8-byte row count, and each row adds its own
// 8-byte count. Two f32 rows of 3 values take 12 + 2 * (8 + 12) = 52 bytes. As int8 they take 12 +
// 2 * (8 + 3) for the codes plus 8 + 4 * 2 for the scales, 50 in all.
uint64_t storage_size(const VectorStorage& storage) {
  uint64_t n = 4 + 8;
  if (const auto* f = std::get_if<VectorStorage::F32>(&storage.v)) {
    for (const auto& row : f->vectors) n = sat_add(n, sat_add(8, sat_mul(4, row.size())));
  } else {
    const auto& q = std::get<VectorStorage::Int8>(storage.v);
    for (const auto& row : q.codes) n = sat_add(n, sat_add(8, row.size()));
    n = sat_add(n, sat_add(8, sat_mul(4, q.scales.size())));
  }
  return n;
}

// The 12 is a 4-byte variant index and an 8-byte count: 3 sparse ordinals take 24 bytes, 2 dense
// words take 28.
uint64_t posting_size(const FilterPosting& p) {
  if (const auto* s = std::get_if<FilterPosting::Sparse>(&p.v))
    return sat_add(12, sat_mul(4, s->ordinals.size()));
  return sat_add(12, sat_mul(8, std::get<FilterPosting::Dense>(p.v).words.size()));
}

// ---- writing ----------------------------------------------------------------

void put_storage(Writer& w, const VectorStorage& storage) {
  if (const auto* f = std::get_if<VectorStorage::F32>(&storage.v)) {
    w.put_variant(kStorageF32);
    w.put_len(f->vectors.size());
    for (const auto& row : f->vectors) {
      w.put_len(row.size());
      for (float x : row) w.put_f32(x);
    }
    return;
  }
  const auto& q = std::get<VectorStorage::Int8>(storage.v);
  w.put_variant(kStorageInt8);
  w.put_len(q.codes.size());
  for (const auto& row : q.codes) {
    w.put_len(row.size());
    // Codes are single bytes and have no byte order, so a row can be copied whole; wider values go
    // through the Writer one at a time.
    w.put_raw({reinterpret_cast<const uint8_t*>(row.data()), row.size()});
  }
  // The scales carry a count of their own, so nothing in the encoding ties them to the number of
  // code rows; check_int8_rows in graph.cpp compares the two.
  w.put_len(q.scales.size());
  for (float s : q.scales) w.put_f32(s);
}

void put_posting(Writer& w, const FilterPosting& p) {
  if (const auto* s = std::get_if<FilterPosting::Sparse>(&p.v)) {
    w.put_variant(kPostingSparse);
    w.put_len(s->ordinals.size());
    for (uint32_t o : s->ordinals) w.put_u32(o);
    return;
  }
  const auto& d = std::get<FilterPosting::Dense>(p.v);
  w.put_variant(kPostingDense);
  w.put_len(d.words.size());
  for (uint64_t word : d.words) w.put_u64(word);
}

// The bytes put_filters writes after the count.
uint64_t filter_entries_size(const FilterPostings& filters) {
  // Starts at 0 because the property count is left to the callers, which each add 8 for it.
  uint64_t n = 0;
  for (const auto& [name, values] : filters) {
    n = sat_add(n, sat_add(string_size(name), 8));
    for (const auto& [key, posting] : values) n = sat_add(n, sat_add(string_size(key), posting_size(posting)));
  }
  return n;
}

// The filter postings as the object and the standalone postings store them.
void put_filters(Writer& w, const FilterPostings& filters) {
  w.put_len(filters.size());
  // Both maps iterate in key order, so equal postings give equal bytes however they were filled.
  for (const auto& [name, values] : filters) {
    w.put_string(name);
    w.put_len(values.size());
    for (const auto& [key, posting] : values) {
      w.put_string(key);
      put_posting(w, posting);
    }
  }
}

// ---- reading ----------------------------------------------------------------

// A counted run of fixed-width little-endian values. The count is checked
// against the bytes left before anything is allocated.
template <class T>
DecodeResult<std::vector<T>> read_fixed_run(Reader& r) {
  const uint64_t count = KORVEL_TRY(r.len());
  // Dividing the bytes left avoids a product that could wrap: a count of 2^62 four-byte values
  // would multiply to 0 in 64 bits and pass a check written the other way round.
  if (count > r.remaining() / sizeof(T)) return unexpected(DecodeError::unexpected_eof());
  const auto bytes = KORVEL_TRY(r.raw(static_cast<size_t>(count) * sizeof(T)));
  std::vector<T> out(static_cast<size_t>(count));
  // An empty run may have null data pointers, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    // std::byteswap takes integers only, so a float is swapped through its bit pattern.
    for (T& x : out) x = std::bit_cast<T>(std::byteswap(std::bit_cast<U>(x)));
  }
  return out;
}

// A counted sequence of runs: its vector grows as rows arrive, each row
// taking at least its 8-byte count.
template <class T>
DecodeResult<std::vector<std::vector<T>>> read_rows(Reader& r) {
  const uint64_t count = KORVEL_TRY(r.len());
  std::vector<std::vector<T>> rows;
  // The 8 is the least a row can take, its count alone. The count itself is not rejected here; one
  // that is too large fails at the first row the remaining bytes cannot supply.
  rows.reserve(r.reserve_hint<std::vector<T>>(count, 8));
  for (uint64_t i = 0; i < count; ++i) rows.push_back(KORVEL_TRY(read_fixed_run<T>(r)));
  return rows;
}

DecodeResult<std::vector<NodeId>> read_node_ids(Reader& r) {
  const uint64_t count = KORVEL_TRY(r.len());
  // Ids have a fixed width, so the whole run can be checked up front and the reserve below is
  // exact.
  if (count > r.remaining() / compact_binary::kNodeIdArraySize)
    return unexpected(DecodeError::unexpected_eof());
  std::vector<NodeId> ids;
  ids.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) ids.push_back(KORVEL_TRY(r.node_id_array()));
  return ids;
}

DecodeResult<VectorStorage> read_storage(Reader& r) {
  const uint32_t variant = KORVEL_TRY(r.variant());
  if (variant == kStorageF32) return VectorStorage{VectorStorage::F32{KORVEL_TRY(read_rows<float>(r))}};
  if (variant == kStorageInt8) {
    VectorStorage::Int8 q;
    q.codes = KORVEL_TRY(read_rows<int8_t>(r));
    q.scales = KORVEL_TRY(read_fixed_run<float>(r));
    return VectorStorage{std::move(q)};
  }
  return unexpected(bad_variant(variant));
}

DecodeResult<FilterPosting> read_posting(Reader& r) {
  const uint32_t variant = KORVEL_TRY(r.variant());
  if (variant == kPostingSparse)
    return FilterPosting{FilterPosting::Sparse{KORVEL_TRY(read_fixed_run<uint32_t>(r))}};
  if (variant == kPostingDense)
    return FilterPosting{FilterPosting::Dense{KORVEL_TRY(read_fixed_run<uint64_t>(r))}};
  return unexpected(bad_variant(variant));
}

DecodeResult<FilterPostings> read_filters(Reader& r) {
  FilterPostings filters;
  const uint64_t properties = KORVEL_TRY(r.len());
  // Neither count in this function is checked in advance: nothing is reserved from it, and each
  // round must read at least a string, so an inflated count ends in a read error.
  for (uint64_t i = 0; i < properties; ++i) {
    std::string name = KORVEL_TRY(r.string());
    std::map<std::string, FilterPosting> values;
    const uint64_t count = KORVEL_TRY(r.len());
    for (uint64_t j = 0; j < count; ++j) {
      std::string key = KORVEL_TRY(r.string());
      values[std::move(key)] = KORVEL_TRY(read_posting(r));
    }
    // A repeated property replaces the whole earlier map of values; the two are not merged.
    filters[std::move(name)] = std::move(values);
  }
  return filters;
}

// Elements 1 to 5, shared by both versions.
DecodeResult<VectorGraphBody> read_common(Reader& r) {
  VectorGraphBody body;
  body.dim = KORVEL_TRY(r.u32());
  body.metric = KORVEL_TRY(r.string());
  body.node_ids = KORVEL_TRY(read_node_ids(r));
  body.storage = KORVEL_TRY(read_storage(r));
  body.adjacency = KORVEL_TRY(read_rows<uint32_t>(r));
  // Reading stops after the entry point without asking for the end of input, because the current
  // form still has its filters to come from the same Reader.
  body.entry = KORVEL_TRY(r.u32());
  return body;
}

}  // namespace

size_t VectorStorage::row_count() const {
  if (const auto* f = std::get_if<F32>(&v)) return f->vectors.size();
  return std::get<Int8>(v).codes.size();
}

std::vector<float> VectorStorage::row_f32(uint32_t r) const {
  if (const auto* f = std::get_if<F32>(&v)) return f->vectors[r];
  const auto& q = std::get<Int8>(v);
  // Codes and scales are indexed without a check, so r must be in range for both. A code of -50 at
  // scale 0.5 becomes -25.0.
  const float scale = q.scales[r];
  std::vector<float> out;
  out.reserve(q.codes[r].size());
  for (int8_t c : q.codes[r]) out.push_back(static_cast<float>(c) * scale);
  return out;
}

uint64_t vector_graph_object_size(const VectorGraphBody& body) {
  // The 4 is the dimension. An empty f32 body with metric "cosine" and no filters comes to 8 + 4,
  // then 14 for the metric, 8 for the ids, 12 for the storage, 8 for the adjacency and 12 for the
  // last two fields: 66 bytes.
  uint64_t n = kVectorGraphMagicSize + 4;
  n = sat_add(n, string_size(body.metric));
  n = sat_add(n, sat_add(8, sat_mul(16, body.node_ids.size())));
  n = sat_add(n, storage_size(body.storage));
  n = sat_add(n, 8);
  for (const auto& list : body.adjacency) n = sat_add(n, sat_add(8, sat_mul(4, list.size())));
  // The entry point takes 4 bytes and the count of filter properties 8, which filter_entries_size
  // leaves out.
  n = sat_add(n, 4 + 8);
  n = sat_add(n, filter_entries_size(body.filters));
  return n;
}

Result<std::string, std::string> encode_vector_graph(const VectorGraphBody& body) {
  const uint64_t size = vector_graph_object_size(body);
  // A saturated sum stops at kU64Max, so that value means overflow and not a real length. The test
  // has to come before the cast to size_t and the allocation.
  if (size >= std::string().max_size() || size == kU64Max)
    return unexpected("object of " + std::to_string(size) + " bytes exceeds the addressable size");
  Writer w(static_cast<size_t>(size));
  w.put_raw({reinterpret_cast<const uint8_t*>(kVectorGraphMagic.data()), kVectorGraphMagic.size()});
  w.put_u32(body.dim);
  w.put_string(body.metric);
  w.put_len(body.node_ids.size());
  for (const NodeId& id : body.node_ids) w.put_node_id_array(id);
  put_storage(w, body.storage);
  w.put_len(body.adjacency.size());
  for (const auto& list : body.adjacency) {
    w.put_len(list.size());
    for (uint32_t o : list) w.put_u32(o);
  }
  w.put_u32(body.entry);
  put_filters(w, body.filters);
  return std::move(w).finish();
}

DecodeResult<VectorGraphBody> decode_vector_graph_body(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  VectorGraphBody body = KORVEL_TRY(read_common(r));
  body.filters = KORVEL_TRY(read_filters(r));
  KORVEL_TRY(r.expect_end());
  return body;
}

std::string encode_filter_postings(const FilterPostings& filters) {
  // The 8 is the property count that put_filters writes first.
  const uint64_t n = sat_add(8, filter_entries_size(filters));
  Writer w(static_cast<size_t>(n));
  put_filters(w, filters);
  return std::move(w).finish();
}

DecodeResult<FilterPostings> decode_filter_postings(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  FilterPostings filters = KORVEL_TRY(read_filters(r));
  KORVEL_TRY(r.expect_end());
  return filters;
}

DecodeResult<VectorGraphBody> decode_legacy_vector_graph_body(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  VectorGraphBody body = KORVEL_TRY(read_common(r));
  // The older form ends at the entry point, so filters keeps its empty default and bytes that
  // follow are a fault.
  KORVEL_TRY(r.expect_end());
  return body;
}

}  // namespace korvel
