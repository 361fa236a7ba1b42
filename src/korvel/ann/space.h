// Distance kernels of the vector indexes and the row tables they read. Every
// single-precision sum runs strictly in index order from -0.0 with no
// reassociation and no wider accumulator, so build and search give the same
// bits on every platform; this unit is compiled without FP contraction.
//
// Smaller distances are closer. Cosine distances are 1 - clamp(cosine) and lie
// in [0, 2] or are NaN; the Euclidean distance is the distance, not its square.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <variant>
#include <vector>

namespace korvel {

// Rows of one width, stored row after row. Ordinal r names row r.
struct FloatRows {
  size_t dim = 0;
  size_t count = 0;
  std::vector<float> values;  // count * dim

  FloatRows() = default;
  FloatRows(size_t dim, size_t count) : dim(dim), count(count), values(dim * count) {}
  // Copies rows that all have `dim` components.
  static FloatRows from_rows(size_t dim, std::span<const std::vector<float>> rows);

  // Rows (and norms, or null) that live elsewhere, such as a mapped object:
  // `values` and `norms` stay empty and the memory must outlive the table.
  static FloatRows view(size_t dim, size_t count, const float* values, const float* norms);

  size_t size() const { return count; }
  const float* data() const { return viewed_ != nullptr ? viewed_ : values.data(); }
  std::span<const float> row(uint32_t r) const { return {data() + r * dim, dim}; }
  std::span<float> row(uint32_t r) { return {values.data() + r * dim, dim}; }

  // Each row's norm, sqrt of its sum of squares in index order from -0.0,
  // once fill_norms() has run: the cosine kernels then take them instead of
  // summing again. Valid while `values` stays as it was.
  std::vector<float> norms;
  void fill_norms();
  bool has_norms() const {
    return count != 0 && (viewed_norms_ != nullptr || norms.size() == count);
  }
  const float* norm_data() const { return viewed_norms_ != nullptr ? viewed_norms_ : norms.data(); }

 private:
  const float* viewed_ = nullptr;
  const float* viewed_norms_ = nullptr;
};

// A copy of rows for a graph build: it starts on a 2 MiB boundary (64 bytes
// for small tables) on huge pages where granted, so that a row of a whole
// number of cache lines (dim x 4 a multiple of 64) loads as exactly those
// lines; `table` views the copy, which moves with this object.
struct AlignedFloatRows {
  std::unique_ptr<float, void (*)(void*)> storage{nullptr, std::free};
  FloatRows table;
};
AlignedFloatRows aligned_rows(size_t dim, std::span<const std::vector<float>> rows);

// Rows packed eight to a block, component after component, so that one
// vector register holds one component of eight rows: component j of row i
// sits at values[(i / 8) * 8 * dim + 8 * j + i % 8]. Lanes past `count` hold 0.
struct PackedRows {
  size_t dim = 0;
  size_t count = 0;
  std::vector<float> values;

  // `count` rows of zeros (the allocation is kept).
  void reset(size_t dim, size_t count);
  void set_row(size_t i, std::span<const float> row);
  // Rows 8 b .. 8 b + count - 1 (count <= 8), each of `dim` components.
  void set_block(size_t b, const float* const* rows, size_t count);
  size_t blocks() const { return (count + 7) / 8; }
};

// Int8 rows: per row `dim` codes and one scale; the row stands for the
// vector code x scale.
struct Int8Rows {
  size_t dim = 0;
  std::vector<int8_t> codes;  // size() * dim
  std::vector<float> scales;

  // Codes and scales that live elsewhere, as FloatRows::view.
  static Int8Rows view(size_t dim, size_t count, const int8_t* codes, const float* scales);

  size_t size() const { return viewed_codes_ != nullptr ? viewed_count_ : scales.size(); }
  const int8_t* code_data() const { return viewed_codes_ != nullptr ? viewed_codes_ : codes.data(); }
  const float* scale_data() const { return viewed_codes_ != nullptr ? viewed_scales_ : scales.data(); }
  std::span<const int8_t> codes_of(uint32_t r) const { return {code_data() + r * dim, dim}; }

 private:
  const int8_t* viewed_codes_ = nullptr;
  const float* viewed_scales_ = nullptr;
  size_t viewed_count_ = 0;
};

// The rows a graph search walks, one variant per distance. The variant order
// is significant: searches pick their kernel by it.
struct SearchVectors {
  struct Cosine {
    FloatRows rows;
  };
  struct Euclidean {
    FloatRows rows;
  };
  struct Int8 {
    Int8Rows rows;
  };
  std::variant<Cosine, Euclidean, Int8> v;

  size_t size() const;
};

// ---- kernels on single vectors --------------------------------------------
// Dot products and differences run over the common prefix; norms over each
// operand's full length.

// Cosine distance of float vectors a and b. When the norm product is zero:
// 1 if either vector holds a non-zero (or NaN) element, else 0.
float cosine_distance(std::span<const float> a, std::span<const float> b);
// The same over int8 codes alone (scales take no part).
float cosine_distance_codes(std::span<const int8_t> a, std::span<const int8_t> b);
// Cosine distance of a float query and the int8 row codes x scale. When the
// norm product is zero: 0 if both norms are zero, else 1.
float cosine_distance_q8(std::span<const float> query, std::span<const int8_t> codes, float scale);
// sqrt of the sum of squared differences over the common prefix (-0.0 when
// there is none).
float l2_distance(std::span<const float> a, std::span<const float> b);

// Sums of squares in index order from -0.0.
float sum_of_squares(std::span<const float> x);
float sum_of_squares(std::span<const int8_t> codes);

// ---- kernels on row tables --------------------------------------------------
// Ordinals must be below the table's size.

float cosine_distance_rows(const FloatRows& rows, uint32_t a, uint32_t b);
float cosine_distance_query(const FloatRows& rows, std::span<const float> query, uint32_t r);
float cosine_distance_i8(const Int8Rows& rows, uint32_t a, uint32_t b);
float cosine_distance_q8_query(const Int8Rows& rows, std::span<const float> query, uint32_t r);
float l2_distance_query(const FloatRows& rows, std::span<const float> query, uint32_t r);
// Row a minus row b.
float l2_distance_rows(const FloatRows& rows, uint32_t a, uint32_t b);

// Batched forms: out[i] = the distance from `query` (or the codes of one row)
// to row ids[i], bit for bit what the single kernels give. Several rows are
// evaluated side by side, each with its own in-order sum.
void cosine_distances(std::span<const float> query, const FloatRows& rows,
                      std::span<const uint32_t> ids, std::span<float> out);
void l2_distances(std::span<const float> query, const FloatRows& rows,
                  std::span<const uint32_t> ids, std::span<float> out);
void cosine_distances_codes(std::span<const int8_t> codes, const Int8Rows& rows,
                            std::span<const uint32_t> ids, std::span<float> out);
void cosine_distances_q8(std::span<const float> query, const Int8Rows& rows,
                         std::span<const uint32_t> ids, std::span<float> out);

// The cosine distances from row `from` of the table to rows ids[i], as
// cosine_distances(rows.row(from), ...) gives them.
void cosine_distances_from_row(const FloatRows& rows, uint32_t from, std::span<const uint32_t> ids,
                               std::span<float> out);

// cosine_distances with the query's norm (sqrt of its sum of squares in
// index order from -0.0) given, for callers that reuse one query.
void cosine_distances_normed(std::span<const float> query, float query_norm, const FloatRows& rows,
                             std::span<const uint32_t> ids, std::span<float> out);

// 1 - clamp(dot / (na x nb)) from the sums the cosine kernels take (na, nb:
// the norms of a and b, sqrt of their sums of squares), with their rule for
// a zero norm product.
float cosine_of_zero_norms(std::span<const float> a, std::span<const float> b);
inline float cosine_from_norms(float dot, float na, float nb, std::span<const float> a,
                               std::span<const float> b) {
  const float p = na * nb;
  if (p == 0.0f) return cosine_of_zero_norms(a, b);
  // max(-1, c) then min(1, .); comparisons with NaN are false, so NaN stays.
  float c = dot / p;
  if (c < -1.0f) c = -1.0f;
  if (c > 1.0f) c = 1.0f;
  return 1.0f - c;
}

// out[k] = 1 - clamp(dots[k] / (na x norms[k])) for k < count, as
// cosine_from_norms gives it wherever na x norms[k] is not zero; lanes whose
// product is zero are the caller's to replace (cosine_of_zero_norms).
void cosines_from_norms(const float* dots, float na, const float* norms, size_t count, float* out);

// For every row of blocks [first, last) of `rows` (lanes past the count
// included): out[8 * (b - first) + l] = -0.0 + sum over j < dim of
// a[j] x row[j] (packed_dots) or of (a[j] - row[j])^2 (packed_l2_sums),
// in index order. `a` has rows.dim components.
void packed_dots(std::span<const float> a, const PackedRows& rows, size_t first, size_t last,
                 float* out);
void packed_l2_sums(std::span<const float> a, const PackedRows& rows, size_t first, size_t last,
                    float* out);

// Asks the cache for the rows of ids below the table's size (a hint only).
void prefetch_rows(const FloatRows& rows, std::span<const uint32_t> ids);
void prefetch_rows(const Int8Rows& rows, std::span<const uint32_t> ids);

// ---- stored-row checks ----------------------------------------------------

enum class F32RowFault : uint8_t { None, NonFiniteComponent, NonFiniteNorm };
// Walks the components in order: the first non-finite component, or the
// first point where the running f32 sum of squares stops being finite.
F32RowFault check_f32_row(std::span<const float> row);
// scale x sqrt(sum of squared codes) is finite.
bool int8_row_norm_finite(std::span<const int8_t> codes, float scale);

namespace vector_graph {

// The rows extended for maximum-inner-product search: each row x gains the
// component sqrt(max(M - |x|^2, 0)), M the largest squared norm (at least 0,
// NaN norms ignored). With a query extended by 0.0, ascending cosine distance
// over these rows is descending inner product.
FloatRows extend_for_mips(const FloatRows& rows);

}  // namespace vector_graph
}  // namespace korvel
