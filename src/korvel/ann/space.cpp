/*
 * Computes cosine and L2 distances over float rows and int8 code rows, and builds the tables that
 * hold them. Distances come for single pairs, for batches of row ids, and as raw sums over blocks
 * of eight interleaved rows. Float batches and packed blocks go to the space_wide kernels when
 * those are available and to plain loops otherwise; int8 batches use the plain loops. Cosine takes
 * the dot product over the common prefix but each norm over the full vector, and shared helpers
 * turn these sums into a distance and settle zero norms. The distance kernels do not check ids, so
 * callers must pass ids inside the table.
 */
#include "korvel/ann/space.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

#include "korvel/core/huge_pages.h"
#include "korvel/ann/space_wide.h"

namespace korvel {

namespace {

// Batched kernels run this many rows side by side: independent in-order
// sums, so the adder's latency overlaps without reordering any one sum.
constexpr size_t kLanes = 4;

// max(-1, c) then min(1, .); comparisons with NaN are false, so NaN stays.
float clamp_cosine(float c) {
  // Rounding can carry the quotient slightly past 1 for near-parallel vectors, which would make
  // the distance negative.
  if (c < -1.0f) c = -1.0f;
  if (c > 1.0f) c = 1.0f;
  return c;
}

template <class T>
bool any_nonzero(std::span<const T> x) {
  // NaN != 0 holds, so a NaN counts as non-zero.
  for (T v : x)
    if (static_cast<float>(v) != 0.0f) return true;
  return false;
}

// Reached when the product of the norms is 0. Two all-zero vectors are at distance 0, and a zero
// vector is at distance 1 from a non-zero one. The elements are examined because a norm can
// underflow: components of 1e-30 have squares that round to 0, and such a vector still counts as
// non-zero, so the result is 1.
template <class A, class B>
[[gnu::noinline]] float zero_norm_cosine(std::span<const A> a, std::span<const B> b) {
  if (any_nonzero(a) || any_nonzero(b)) return 1.0f;
  return 0.0f;
}

// From the norms themselves (sqrt of the sums of squares).
template <class A, class B>
inline float cosine_from_roots(float dot, float na, float nb, std::span<const A> a,
                               std::span<const B> b) {
  const float p = na * nb;
  // A NaN product also compares unequal to 0, so it takes this branch and the distance comes out
  // as NaN.
  if (p != 0.0f) [[likely]]
    return 1.0f - clamp_cosine(dot / p);
  return zero_norm_cosine(a, b);
}

// Takes each root before multiplying, which keeps the product in range: sums of 1e30 give roots of
// 1e15 and a product of 1e30, while the product of the sums, 1e60, would overflow a float.
template <class A, class B>
inline float cosine_from_sums(float dot, float sa, float sb, std::span<const A> a,
                              std::span<const B> b) {
  return cosine_from_roots(dot, std::sqrt(sa), std::sqrt(sb), a, b);
}

// The row stands for scale * codes, so the scale enters both the dot product and the row's norm.
// Codes (3, 4) with scale 0.5 against query (1, 0): dot = 3, n = 5 * 0.5 = 2.5, p = 2.5, and the
// distance is 1 - 1.5 / 2.5 = 0.4.
float q8_from_sums(float dot, float code_sq, float scale, float query_sq) {
  const float n = std::sqrt(code_sq) * scale;
  const float p = std::sqrt(query_sq) * n;
  if (p != 0.0f) return 1.0f - clamp_cosine((scale * dot) / p);
  // Testing n rather than code_sq makes a row with scale 0 count as a zero vector. Unlike
  // zero_norm_cosine, this judges by the computed norms, not by the elements.
  return (n == 0.0f && query_sq == 0.0f) ? 0.0f : 1.0f;
}

// Rows of a batch lie anywhere in the table: asking for all of them up front
// overlaps their cache misses instead of taking them one row at a time.
template <class RowOf>
void prefetch_ids(std::span<const uint32_t> ids, RowOf&& row_of, size_t row_bytes) {
  constexpr size_t kLine = 64;
  for (uint32_t id : ids) {
    const char* p = reinterpret_cast<const char*>(row_of(id));
    // One hint per 64 bytes from the row's start: a row of 100 floats, 400 bytes, gets seven, at
    // offsets 0 to 384.
    for (size_t off = 0; off < row_bytes; off += kLine) __builtin_prefetch(p + off);
  }
}

template <class T>
float sum_sq(std::span<const T> x) {
  // -0.0 is the exact identity of float addition, so the first term is taken over unchanged and an
  // empty input sums to -0.0. The other kernels start their sums the same way.
  float s = -0.0f;
  for (T v : x) {
    const float f = static_cast<float>(v);
    s += f * f;
  }
  return s;
}

// Cosine distance of `a` against rows of a table whose elements are B (float
// or int8 codes), lanes rows at a time. Row norms run over the full row, the
// dot product over the common prefix; both in index order per row.
// `norms` (the table's squared row norms) and `a_norm` (the squared norm of
// `a`) may be null; when given they are what the kernel would sum itself.
template <class A, class B, class RowOf>
void cosine_batch(std::span<const A> a, size_t dim, RowOf&& row_of, std::span<const uint32_t> ids,
                  std::span<float> out, const float* norms = nullptr,
                  const float* a_norm = nullptr) {
  // The part of the longer vector beyond m has nothing to multiply, which equals padding the
  // shorter one with zeros.
  const size_t m = std::min(a.size(), dim);
  if constexpr (std::is_same_v<A, float> && std::is_same_v<B, float>) {
    if (space_wide::available() && !ids.empty() && norms != nullptr) {
      constexpr size_t w = space_wide::kRows;
      prefetch_ids(ids, [&](uint32_t id) { return row_of(id); }, dim * sizeof(float));
      // The norms lie apart from the rows: one more line per row to load.
      for (const uint32_t id : ids) __builtin_prefetch(norms + id);
      // Both *a_norm and the entries of norms are used as roots, the form fill_norms writes, since
      // they go straight to cosine_from_roots.
      const float na = a_norm != nullptr ? *a_norm : std::sqrt(sum_sq(a));
      for (size_t i = 0; i < ids.size(); i += w) {
        // The last group may be short; only the first count entries of r and dot are filled, and
        // count tells the kernel so.
        const size_t count = std::min(w, ids.size() - i);
        const float* r[w];
        float dot[w];
        for (size_t l = 0; l < count; ++l) r[l] = row_of(ids[i + l]);
        space_wide::dot(a.data(), r, count, m, dot);
        for (size_t l = 0; l < count; ++l)
          out[i + l] = cosine_from_roots(dot[l], na, norms[ids[i + l]], a,
                                         std::span<const float>(r[l], dim));
      }
      return;
    }
    if (space_wide::available() && !ids.empty()) {
      constexpr size_t w = space_wide::kRows;
      prefetch_ids(ids, [&](uint32_t id) { return row_of(id); }, dim * sizeof(float));
      float sa = 0.0f;
      for (size_t i = 0; i < ids.size(); i += w) {
        const size_t count = std::min(w, ids.size() - i);
        const float* r[w];
        float dot[w], sb[w];
        for (size_t l = 0; l < count; ++l) r[l] = row_of(ids[i + l]);
        // The query's squared norm comes with the first call.
        space_wide::dot_and_norm(a.data(), a.size(), r, count, m, dim, dot, sb,
                                 i == 0 ? &sa : nullptr);
        for (size_t l = 0; l < count; ++l)
          out[i + l] = cosine_from_sums(dot[l], sa, sb[l], a, std::span<const float>(r[l], dim));
      }
      return;
    }
  }
  // This path sums both norms from the elements, whether or not norms were passed in.
  const float sa = sum_sq(a);
  size_t i = 0;
  // Ten ids make two groups of four here and leave two for the single-row loop below.
  for (; i + kLanes <= ids.size(); i += kLanes) {
    const B* r[kLanes];
    float dot[kLanes], sb[kLanes];
    for (size_t l = 0; l < kLanes; ++l) {
      r[l] = row_of(ids[i + l]);
      dot[l] = -0.0f;
      sb[l] = -0.0f;
    }
    size_t j = 0;
    for (; j < m; ++j) {
      const float x = static_cast<float>(a[j]);
      for (size_t l = 0; l < kLanes; ++l) {
        const float y = static_cast<float>(r[l][j]);
        dot[l] += x * y;
        sb[l] += y * y;
      }
    }
    // Components past the query's end still add to the row's norm. Query (1) against row (3, 4)
    // gives dot 3, sb 25 and distance 1 - 3 / 5 = 0.4.
    for (; j < dim; ++j) {
      for (size_t l = 0; l < kLanes; ++l) {
        const float y = static_cast<float>(r[l][j]);
        sb[l] += y * y;
      }
    }
    for (size_t l = 0; l < kLanes; ++l)
      out[i + l] = cosine_from_sums(dot[l], sa, sb[l], a, std::span<const B>(r[l], dim));
  }
  for (; i < ids.size(); ++i) {
    const B* r = row_of(ids[i]);
    float dot = -0.0f, sb = -0.0f;
    size_t j = 0;
    for (; j < m; ++j) {
      const float y = static_cast<float>(r[j]);
      dot += static_cast<float>(a[j]) * y;
      sb += y * y;
    }
    for (; j < dim; ++j) {
      const float y = static_cast<float>(r[j]);
      sb += y * y;
    }
    out[i] = cosine_from_sums(dot, sa, sb, a, std::span<const B>(r, dim));
  }
}

}  // namespace

size_t SearchVectors::size() const {
  return std::visit([](const auto& s) { return s.rows.size(); }, v);
}

// Copies the rows into one contiguous table: a row longer than dim is cut, and a shorter one keeps
// zeros in its tail.
FloatRows FloatRows::from_rows(size_t dim, std::span<const std::vector<float>> rows) {
  FloatRows out;
  out.dim = dim;
  out.count = rows.size();
  // Searches and builds read the rows at random.
  out.values = huge_page_vector(dim * rows.size(), 0.0f);
  for (size_t r = 0; r < rows.size(); ++r)
    std::copy_n(rows[r].begin(), std::min(dim, rows[r].size()), out.values.begin() + r * dim);
  return out;
}

AlignedFloatRows aligned_rows(size_t dim, std::span<const std::vector<float>> rows) {
  AlignedFloatRows out;
  // With no elements there is nothing to align. from_rows still records dim and the row count, so
  // five rows of dimension 0 remain five rows.
  if (dim * rows.size() == 0) {
    out.table = FloatRows::from_rows(dim, rows);
    return out;
  }
  // Zeroed first: a short row's missing tail reads as 0.
  out.storage = aligned_zeroed<float>(dim * rows.size());
  float* values = out.storage.get();
  for (size_t r = 0; r < rows.size(); ++r) {
    std::copy_n(rows[r].begin(), std::min(dim, rows[r].size()), values + r * dim);
  }
  // The table only points into storage, so storage has to live as long as the table is read.
  out.table = FloatRows::view(dim, rows.size(), values, nullptr);
  return out;
}

// Stores the pointers without copying, so the arrays must outlive the table. values must hold
// count * dim floats, row after row.
FloatRows FloatRows::view(size_t dim, size_t count, const float* values, const float* norms) {
  FloatRows out;
  out.dim = dim;
  out.count = count;
  out.viewed_ = values;
  out.viewed_norms_ = norms;
  return out;
}

// Borrows its arrays like FloatRows::view: count * dim codes, and one scale per row.
Int8Rows Int8Rows::view(size_t dim, size_t count, const int8_t* codes, const float* scales) {
  Int8Rows out;
  out.dim = dim;
  out.viewed_codes_ = codes;
  out.viewed_scales_ = scales;
  out.viewed_count_ = count;
  return out;
}

// Stores roots, not sums of squares, taken from the values as they are now, so it belongs after
// the rows are filled in. as_const selects the row() overload whose span of const floats matches
// sum_sq's parameter.
void FloatRows::fill_norms() {
  norms.resize(count);
  for (size_t r = 0; r < count; ++r)
    norms[r] = std::sqrt(sum_sq(std::as_const(*this).row(static_cast<uint32_t>(r))));
}

// Rows lie in blocks of eight with their components interleaved: component j of row i is at (i /
// 8) * 8 * dim + 8 * j + i % 8. With dim = 3, component 2 of row 10 is at 24 + 16 + 2 = 42.
// Everything starts at zero, so lanes not yet written read as 0.
void PackedRows::reset(size_t d, size_t n) {
  dim = d;
  count = n;
  values.assign(blocks() * 8 * dim, 0.0f);
}

// Writes only the components that row has. The rest of the lane keeps its content, which is zero
// after reset but stale if a longer row was there before.
void PackedRows::set_row(size_t i, std::span<const float> row) {
  float* block = values.data() + (i / 8) * 8 * dim + i % 8;
  const size_t m = std::min(dim, row.size());
  for (size_t j = 0; j < m; ++j) block[8 * j] = row[j];
}

// Here count is the number of rows given, not the table's member of that name. It must be at most
// 8, since a ninth lane would land on the next component's slots. Each row must hold dim floats,
// and lanes from count on are left as they were.
void PackedRows::set_block(size_t b, const float* const* rows, size_t count) {
  float* block = values.data() + b * 8 * dim;
  if (count == 8 && space_wide::available()) return space_wide::pack_block(rows, dim, block);
  for (size_t l = 0; l < count; ++l)
    for (size_t j = 0; j < dim; ++j) block[8 * j + l] = rows[l][j];
}

float cosine_of_zero_norms(std::span<const float> a, std::span<const float> b) {
  return zero_norm_cosine(a, b);
}

// Takes norms as roots. It does not treat zero norms specially: in the loop below 0 / 0 yields
// NaN, which passes both comparisons. cosine_of_zero_norms supplies the distance for such a pair.
void cosines_from_norms(const float* dots, float na, const float* norms, size_t count, float* out) {
  size_t k = 0;
  // The wide kernel returns how many distances it has written, and the loop finishes the
  // remainder.
  if (space_wide::available()) k = space_wide::cosines(dots, na, norms, count, out);
  for (; k < count; ++k) {
    float c = dots[k] / (na * norms[k]);
    if (c < -1.0f) c = -1.0f;
    if (c > 1.0f) c = 1.0f;
    out[k] = 1.0f - c;
  }
}

// Works on whole blocks first to last - 1 and writes eight sums for each, counted from first: with
// first = 2, row 17 lands in out[1]. out needs room for 8 * (last - first) floats, including lanes
// that hold no row, and a must have at least dim elements.
void packed_dots(std::span<const float> a, const PackedRows& rows, size_t first, size_t last,
                 float* out) {
  const size_t dim = rows.dim;
  if (first >= last) return;
  const float* blocks = rows.values.data() + first * 8 * dim;
  if (space_wide::available()) return space_wide::packed_dots(a.data(), blocks, last - first, dim, out);
  for (size_t b = 0; b < last - first; ++b) {
    float s[8];
    for (float& x : s) x = -0.0f;
    for (size_t j = 0; j < dim; ++j)
      for (size_t l = 0; l < 8; ++l) s[l] += a[j] * blocks[b * 8 * dim + 8 * j + l];
    std::copy_n(s, 8, out + 8 * b);
  }
}

// Same block range, output layout and preconditions as packed_dots. The results are sums of
// squared differences; the root is not taken.
void packed_l2_sums(std::span<const float> a, const PackedRows& rows, size_t first, size_t last,
                    float* out) {
  const size_t dim = rows.dim;
  if (first >= last) return;
  const float* blocks = rows.values.data() + first * 8 * dim;
  if (space_wide::available()) return space_wide::packed_l2(a.data(), blocks, last - first, dim, out);
  for (size_t b = 0; b < last - first; ++b) {
    float s[8];
    for (float& x : s) x = -0.0f;
    for (size_t j = 0; j < dim; ++j)
      for (size_t l = 0; l < 8; ++l) {
        const float d = a[j] - blocks[b * 8 * dim + 8 * j + l];
        s[l] += d * d;
      }
    std::copy_n(s, 8, out + 8 * b);
  }
}

// ---- single vectors ---------------------------------------------------------

float sum_of_squares(std::span<const float> x) { return sum_sq(x); }
float sum_of_squares(std::span<const int8_t> codes) { return sum_sq(codes); }

float cosine_distance(std::span<const float> a, std::span<const float> b) {
  const size_t m = std::min(a.size(), b.size());
  float dot = -0.0f;
  for (size_t i = 0; i < m; ++i) dot += a[i] * b[i];
  return cosine_from_sums(dot, sum_sq(a), sum_sq(b), a, b);
}

// Needs no scales: a positive scale multiplies the dot product and the norm alike and cancels out
// of the cosine.
float cosine_distance_codes(std::span<const int8_t> a, std::span<const int8_t> b) {
  const size_t m = std::min(a.size(), b.size());
  float dot = -0.0f;
  for (size_t i = 0; i < m; ++i) dot += static_cast<float>(a[i]) * static_cast<float>(b[i]);
  return cosine_from_sums(dot, sum_sq(a), sum_sq(b), a, b);
}

float cosine_distance_q8(std::span<const float> query, std::span<const int8_t> codes, float scale) {
  const size_t m = std::min(query.size(), codes.size());
  float dot = -0.0f;
  for (size_t i = 0; i < m; ++i) dot += static_cast<float>(codes[i]) * query[i];
  return q8_from_sums(dot, sum_sq(codes), scale, sum_sq(query));
}

// Compares the common prefix only; unlike in the cosine functions, a longer vector's tail has no
// effect. (1, 2, 9) against (4, 6) gives sqrt(9 + 16) = 5.
float l2_distance(std::span<const float> a, std::span<const float> b) {
  const size_t m = std::min(a.size(), b.size());
  if (m == 0) return -0.0f;
  float s = -0.0f;
  for (size_t i = 0; i < m; ++i) {
    const float d = a[i] - b[i];
    s += d * d;
  }
  return std::sqrt(s);
}

// ---- row tables -------------------------------------------------------------

float cosine_distance_rows(const FloatRows& rows, uint32_t a, uint32_t b) {
  return cosine_distance(rows.row(a), rows.row(b));
}
float cosine_distance_query(const FloatRows& rows, std::span<const float> query, uint32_t r) {
  return cosine_distance(query, rows.row(r));
}
float cosine_distance_i8(const Int8Rows& rows, uint32_t a, uint32_t b) {
  return cosine_distance_codes(rows.codes_of(a), rows.codes_of(b));
}
float cosine_distance_q8_query(const Int8Rows& rows, std::span<const float> query, uint32_t r) {
  return cosine_distance_q8(query, rows.codes_of(r), rows.scale_data()[r]);
}
float l2_distance_query(const FloatRows& rows, std::span<const float> query, uint32_t r) {
  return l2_distance(query, rows.row(r));
}
float l2_distance_rows(const FloatRows& rows, uint32_t a, uint32_t b) {
  return l2_distance(rows.row(a), rows.row(b));
}

// out needs one slot per id and is filled in the order of ids; a repeated id is simply computed
// again.
void cosine_distances(std::span<const float> query, const FloatRows& rows,
                      std::span<const uint32_t> ids, std::span<float> out) {
  cosine_batch<float, float>(
      query, rows.dim, [&](uint32_t id) { return rows.data() + id * rows.dim; }, ids, out,
      rows.has_norms() ? rows.norm_data() : nullptr);
}

// query_norm must be the root of the full query's sum of squares, because it is multiplied with
// the row norms as it is.
void cosine_distances_normed(std::span<const float> query, float query_norm, const FloatRows& rows,
                             std::span<const uint32_t> ids, std::span<float> out) {
  cosine_batch<float, float>(
      query, rows.dim, [&](uint32_t id) { return rows.data() + id * rows.dim; }, ids, out,
      rows.has_norms() ? rows.norm_data() : nullptr, &query_norm);
}

void cosine_distances_from_row(const FloatRows& rows, uint32_t from, std::span<const uint32_t> ids,
                               std::span<float> out) {
  const bool norms = rows.has_norms();
  // The source row's own norm is looked up only when the table has norms; otherwise the kernel
  // sums it.
  cosine_batch<float, float>(
      rows.row(from), rows.dim, [&](uint32_t id) { return rows.data() + id * rows.dim; },
      ids, out, norms ? rows.norm_data() : nullptr, norms ? &rows.norm_data()[from] : nullptr);
}

void cosine_distances_codes(std::span<const int8_t> codes, const Int8Rows& rows,
                            std::span<const uint32_t> ids, std::span<float> out) {
  cosine_batch<int8_t, int8_t>(
      codes, rows.dim, [&](uint32_t id) { return rows.code_data() + id * rows.dim; }, ids, out);
}

void l2_distances(std::span<const float> query, const FloatRows& rows,
                  std::span<const uint32_t> ids, std::span<float> out) {
  const size_t m = std::min(query.size(), rows.dim);
  if (m == 0) {
    // The same value l2_distance returns for an empty prefix. The sign matters to searches, whose
    // candidate order puts -0.0 before +0.0.
    std::fill(out.begin(), out.begin() + ids.size(), -0.0f);
    return;
  }
  size_t i = 0;
  if (space_wide::available()) {
    constexpr size_t w = space_wide::kRows;
    prefetch_ids(ids, [&](uint32_t id) { return rows.data() + id * rows.dim; },
                 rows.dim * sizeof(float));
    for (; i < ids.size(); i += w) {
      const size_t count = std::min(w, ids.size() - i);
      const float* r[w];
      float s[w];
      for (size_t l = 0; l < count; ++l) r[l] = rows.data() + ids[i + l] * rows.dim;
      space_wide::l2_sum(query.data(), r, count, m, s);
      for (size_t l = 0; l < count; ++l) out[i + l] = std::sqrt(s[l]);
    }
    return;
  }
  for (; i + kLanes <= ids.size(); i += kLanes) {
    const float* r[kLanes];
    float s[kLanes];
    for (size_t l = 0; l < kLanes; ++l) {
      r[l] = rows.data() + ids[i + l] * rows.dim;
      s[l] = -0.0f;
    }
    for (size_t j = 0; j < m; ++j) {
      const float x = query[j];
      for (size_t l = 0; l < kLanes; ++l) {
        const float d = x - r[l][j];
        s[l] += d * d;
      }
    }
    for (size_t l = 0; l < kLanes; ++l) out[i + l] = std::sqrt(s[l]);
  }
  for (; i < ids.size(); ++i) out[i] = l2_distance(query, rows.row(ids[i]));
}

void cosine_distances_q8(std::span<const float> query, const Int8Rows& rows,
                         std::span<const uint32_t> ids, std::span<float> out) {
  // Summed once for the batch; only the leftover rows handled at the end sum the query again.
  const float query_sq = sum_sq(query);
  const size_t dim = rows.dim;
  const size_t m = std::min(query.size(), dim);
  size_t i = 0;
  for (; i + kLanes <= ids.size(); i += kLanes) {
    const int8_t* r[kLanes];
    float dot[kLanes], sk[kLanes];
    for (size_t l = 0; l < kLanes; ++l) {
      r[l] = rows.code_data() + ids[i + l] * dim;
      dot[l] = -0.0f;
      sk[l] = -0.0f;
    }
    size_t j = 0;
    for (; j < m; ++j) {
      const float x = query[j];
      for (size_t l = 0; l < kLanes; ++l) {
        const float k = static_cast<float>(r[l][j]);
        dot[l] += k * x;
        sk[l] += k * k;
      }
    }
    // The row's tail counts towards its norm, as in cosine_batch.
    for (; j < dim; ++j) {
      for (size_t l = 0; l < kLanes; ++l) {
        const float k = static_cast<float>(r[l][j]);
        sk[l] += k * k;
      }
    }
    for (size_t l = 0; l < kLanes; ++l)
      out[i + l] = q8_from_sums(dot[l], sk[l], rows.scale_data()[ids[i + l]], query_sq);
  }
  for (; i < ids.size(); ++i) out[i] = cosine_distance_q8_query(rows, query, ids[i]);
}

// Ids at or beyond the table's end are skipped, so a list may be passed here before it has been
// checked. Each id goes through on its own so that the test applies to it alone.
void prefetch_rows(const FloatRows& rows, std::span<const uint32_t> ids) {
  for (uint32_t id : ids)
    if (id < rows.size())
      prefetch_ids({&id, 1}, [&](uint32_t r) { return rows.data() + r * rows.dim; },
                   rows.dim * sizeof(float));
}

void prefetch_rows(const Int8Rows& rows, std::span<const uint32_t> ids) {
  for (uint32_t id : ids)
    if (id < rows.size())
      prefetch_ids({&id, 1}, [&](uint32_t r) { return rows.code_data() + r * rows.dim; }, rows.dim);
}

// ---- checks -----------------------------------------------------------------

F32RowFault check_f32_row(std::span<const float> row) {
  float s = 0.0f;
  for (float x : row) {
    if (!std::isfinite(x)) return F32RowFault::NonFiniteComponent;
    s += x * x;
    // Finite components can still overflow the sum: 2e19 squared is 4e38, above the largest float
    // of about 3.4e38. The scan stops at the first fault, so (2e19, NaN) reports the norm and not
    // the component. An empty row passes.
    if (!std::isfinite(s)) return F32RowFault::NonFiniteNorm;
  }
  return F32RowFault::None;
}

// Codes are finite by type, so a failure comes from the scale: NaN, infinity, or one so large that
// the product overflows, such as 1e37 with a code norm of 100. An infinite scale fails even for
// all-zero codes, as infinity times 0 is NaN.
bool int8_row_norm_finite(std::span<const int8_t> codes, float scale) {
  return std::isfinite(scale * std::sqrt(sum_sq(codes)));
}

namespace vector_graph {

// Appends a component that lifts each finite row to the largest squared norm. Rows (3, 4) and (1,
// 0) have squares 25 and 1, so they get 0 and sqrt(24), and both end up with length 5. With equal
// lengths, the row nearest to a query extended by 0 is the one with the largest dot product. The
// norms here are sums of squares, unlike those of fill_norms.
FloatRows extend_for_mips(const FloatRows& rows) {
  std::vector<float> norms(rows.size());
  float max_norm = 0.0f;
  for (size_t r = 0; r < rows.size(); ++r) {
    norms[r] = sum_sq(rows.row(static_cast<uint32_t>(r)));
    if (norms[r] > max_norm) max_norm = norms[r];  // a NaN norm never wins
  }
  FloatRows out;
  out.dim = rows.dim + 1;
  out.count = rows.size();
  out.values = huge_page_vector(out.dim * out.count, 0.0f);
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto src = rows.row(static_cast<uint32_t>(r));
    auto dst = out.row(static_cast<uint32_t>(r));
    std::copy(src.begin(), src.end(), dst.begin());
    const float gap = max_norm - norms[r];
    // The comparison is false for a NaN gap, so a row with a NaN norm gets 0 here, as does the
    // longest row.
    dst[rows.dim] = std::sqrt(gap > 0.0f ? gap : 0.0f);
  }
  return out;
}

}  // namespace vector_graph
}  // namespace korvel
