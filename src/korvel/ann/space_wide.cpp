/*
 * Computes dot products, sums of squared differences and row norms of one vector against many
 * rows. Each row owns one lane of a 256-bit register, so eight sums advance together while each
 * still adds its terms in index order. Rows come either as separate pointers, which are transposed
 * on the fly, or as packed blocks that load directly. The loop bodies are inlined into an AVX2 and
 * an AVX-512VL set of entry points, and a shared flag picks the set on each call. Callers must
 * check available() first, since the kernels do not. Builds for other targets get stubs that
 * report unavailable and write nothing.
 */
#include "korvel/ann/space_wide.h"

#include <atomic>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Left undefined on other targets, where the #if below reads it as 0 and selects the stubs.
#define KORVEL_WIDE_X86 1
#endif

namespace korvel::space_wide {

#if KORVEL_WIDE_X86

namespace {

// Enables the instruction set per function, so the rest of the unit still builds for the baseline
// CPU and the choice can be made at run time.
#define KORVEL_AVX2 __attribute__((target("avx2")))
// The same loops built for AVX-512VL: 32 vector registers hold every group's
// sums and columns without spills, and broadcasts fold into the multiplies.
// The operations stay 256-bit multiplies and adds, so the bits are the same.
#define KORVEL_AVX512 __attribute__((target("avx2,avx512f,avx512vl")))
// Loop bodies inlined into each entry point, so they are compiled for the
// entry point's instruction set.
#define KORVEL_BODY KORVEL_AVX2 [[gnu::always_inline]] inline

// Rows l = 0..7 of `rows`, columns j..j+3 -> c[k] holds column j + k with
// row l in lane l. Rows l and l + 4 share one register (low and high half),
// so a 4 x 4 transpose inside each half finishes the job.
KORVEL_BODY void load_transposed4(const float* const* rows, size_t j, __m256* c) {
  // Row 0 fills lanes 0 to 3 and row 4 lanes 4 to 7. The loads are unaligned, so rows may start at
  // any float address.
  const __m256 a0 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(rows[0] + j)),
                                         _mm_loadu_ps(rows[4] + j), 1);
  const __m256 a1 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(rows[1] + j)),
                                         _mm_loadu_ps(rows[5] + j), 1);
  const __m256 a2 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(rows[2] + j)),
                                         _mm_loadu_ps(rows[6] + j), 1);
  const __m256 a3 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(rows[3] + j)),
                                         _mm_loadu_ps(rows[7] + j), 1);
  // In the low half, t0 becomes r0[j], r1[j], r0[j+1], r1[j+1] and t2 the same for rows 2 and 3;
  // t1 and t3 hold columns j + 2 and j + 3. The high half does this for rows 4 to 7.
  const __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpackhi_ps(a0, a1);
  const __m256 t2 = _mm256_unpacklo_ps(a2, a3), t3 = _mm256_unpackhi_ps(a2, a3);
  // Joins the lower pairs of t0 and t2, giving r0[j], r1[j], r2[j], r3[j] in the low half; the
  // next line takes the upper pairs for column j + 1.
  c[0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  c[1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  c[2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  c[3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// Reads components j to j + 7 of all eight rows, so callers must have j + 8 within the row length.
KORVEL_BODY void load_transposed(const float* const* rows, size_t j, __m256 c[8]) {
  load_transposed4(rows, j, c);
  load_transposed4(rows, j + 4, c + 4);
}

// Gathers a single column for the tails, where a full eight-column load would run past the row.
// _mm256_set_ps takes the highest lane first, hence row 7 leads and row 0 lands in lane 0.
KORVEL_BODY __m256 column(const float* const* rows, size_t j) {
  return _mm256_set_ps(rows[7][j], rows[6][j], rows[5][j], rows[4][j], rows[3][j], rows[2][j],
                       rows[1][j], rows[0][j]);
}

// Adds one term per lane. The product is rounded before the addition; a fused multiply-add would
// round once and change the result's bits.
template <bool L2>
KORVEL_BODY __m256 accumulate(__m256 acc, __m256 x, __m256 col) {
  if constexpr (L2) {
    const __m256 diff = _mm256_sub_ps(x, col);
    return _mm256_add_ps(acc, _mm256_mul_ps(diff, diff));
  } else {
    return _mm256_add_ps(acc, _mm256_mul_ps(x, col));
  }
}

// G groups of eight rows; the groups' sums are independent chains, so their
// additions overlap.
template <size_t G>
KORVEL_BODY void dot_and_norm_groups(const float* a, size_t a_len, const float* const* rows,
                                     size_t m, size_t dim, float* dot, float* norm,
                                     float* a_norm) {
  // The column buffer c is shared: each group reloads it before use, while d and s carry the
  // running sums of every group across the whole loop.
  __m256 d[G], s[G], c[8];
  #pragma GCC unroll 4
  // -0.0 is the neutral start: -0.0 + x is x even when x is -0.0, whereas +0.0 would turn that
  // into +0.0. An empty sum therefore stays -0.0.
  for (size_t g = 0; g < G; ++g) d[g] = s[g] = _mm256_set1_ps(-0.0f);
  float sa = -0.0f;
  size_t j = 0;
  // The four loops share j. With m = 19 and dim = 29, this one takes 0 to 15, the next 16 to 18,
  // then the norm-only loops take 19 to 26 and 27 to 28. Needs m <= a_len and m <= dim.
  for (; j + 8 <= m; j += 8) {
    #pragma GCC unroll 4
    for (size_t g = 0; g < G; ++g) {
      load_transposed(rows + 8 * g, j, c);
      #pragma GCC unroll 8
      for (size_t k = 0; k < 8; ++k) {
        // Columns are added one at a time, k = 0 first. Summing the eight products among
        // themselves before adding them to d[g] would be faster but would break the index order.
        d[g] = _mm256_add_ps(d[g], _mm256_mul_ps(_mm256_set1_ps(a[j + k]), c[k]));
        s[g] = _mm256_add_ps(s[g], _mm256_mul_ps(c[k], c[k]));
      }
    }
    // The norm of `a` is the same for every row, so it is summed once, as a scalar outside the
    // group loop, and skipped when the caller passes null.
    if (a_norm != nullptr)
      #pragma GCC unroll 8
      for (size_t k = 0; k < 8; ++k) sa += a[j + k] * a[j + k];
  }
  for (; j < m; ++j) {
    const __m256 x = _mm256_set1_ps(a[j]);
    #pragma GCC unroll 4
    for (size_t g = 0; g < G; ++g) {
      const __m256 col = column(rows + 8 * g, j);
      d[g] = _mm256_add_ps(d[g], _mm256_mul_ps(x, col));
      s[g] = _mm256_add_ps(s[g], _mm256_mul_ps(col, col));
    }
    if (a_norm != nullptr) sa += a[j] * a[j];
  }
  if (a_norm != nullptr) {
    // The dot product stops at the common prefix m, but the norm of `a` covers its full length, so
    // the components past m are added here.
    for (size_t i = m; i < a_len; ++i) sa += a[i] * a[i];
    *a_norm = sa;
  }
  // Rows longer than the common prefix still owe their remaining squares to the norm; d is
  // finished and no longer touched. j starts at m, which need not be a multiple of eight.
  for (; j + 8 <= dim; j += 8) {
    #pragma GCC unroll 4
    for (size_t g = 0; g < G; ++g) {
      load_transposed(rows + 8 * g, j, c);
      #pragma GCC unroll 8
      for (size_t k = 0; k < 8; ++k) s[g] = _mm256_add_ps(s[g], _mm256_mul_ps(c[k], c[k]));
    }
  }
  for (; j < dim; ++j) {
    #pragma GCC unroll 4
    for (size_t g = 0; g < G; ++g) {
      const __m256 col = column(rows + 8 * g, j);
      s[g] = _mm256_add_ps(s[g], _mm256_mul_ps(col, col));
    }
  }
  #pragma GCC unroll 4
  // Writes 8 * G floats to each output, padding lanes included, so the buffers must have room for
  // whole groups.
  for (size_t g = 0; g < G; ++g) {
    _mm256_storeu_ps(dot + 8 * g, d[g]);
    _mm256_storeu_ps(norm + 8 * g, s[g]);
  }
}

// G groups of eight rows: dot products, or squared L2 distances when L2.
template <size_t G, bool L2>
KORVEL_BODY void row_groups(const float* a, const float* const* rows, size_t m, float* out) {
  __m256 s[G], c[8];
  #pragma GCC unroll 4
  for (size_t g = 0; g < G; ++g) s[g] = _mm256_set1_ps(-0.0f);
  size_t j = 0;
  // Same stepping as in dot_and_norm_groups, but without norms, so nothing past the common prefix
  // m is read.
  for (; j + 8 <= m; j += 8) {
    #pragma GCC unroll 4
    for (size_t g = 0; g < G; ++g) {
      load_transposed(rows + 8 * g, j, c);
      #pragma GCC unroll 8
      for (size_t k = 0; k < 8; ++k) s[g] = accumulate<L2>(s[g], _mm256_set1_ps(a[j + k]), c[k]);
    }
  }
  for (; j < m; ++j) {
    const __m256 x = _mm256_set1_ps(a[j]);
    #pragma GCC unroll 4
    for (size_t g = 0; g < G; ++g) s[g] = accumulate<L2>(s[g], x, column(rows + 8 * g, j));
  }
  #pragma GCC unroll 4
  for (size_t g = 0; g < G; ++g) _mm256_storeu_ps(out + 8 * g, s[g]);
}

// G packed blocks side by side: no shuffles, one load per component and block.
template <size_t G, bool L2>
KORVEL_BODY void packed_groups(const float* a, const float* blocks, size_t dim, float* out) {
  __m256 s[G];
  #pragma GCC unroll 4
  for (size_t g = 0; g < G; ++g) s[g] = _mm256_set1_ps(-0.0f);
  // Floats per block. With dim = 3 the stride is 24, so component 2 of block 1 starts at 24 + 16 =
  // 40.
  const size_t stride = 8 * dim;
  for (size_t j = 0; j < dim; ++j) {
    const __m256 x = _mm256_set1_ps(a[j]);
    #pragma GCC unroll 4
    for (size_t g = 0; g < G; ++g) {
      s[g] = accumulate<L2>(s[g], x, _mm256_loadu_ps(blocks + g * stride + 8 * j));
    }
  }
  #pragma GCC unroll 4
  for (size_t g = 0; g < G; ++g) _mm256_storeu_ps(out + 8 * g, s[g]);
}

// `count` is a number of blocks here, not rows, and out receives eight floats per block. Seven
// blocks run as one group of four and then case 3; zero blocks write nothing.
template <bool L2>
KORVEL_BODY void packed_all(const float* a, const float* blocks, size_t count, size_t dim, float* out) {
  constexpr size_t kGroup = 4;
  size_t b = 0;
  for (; b + kGroup <= count; b += kGroup)
    packed_groups<kGroup, L2>(a, blocks + b * 8 * dim, dim, out + 8 * b);
  // The group count is a template argument, so each possible remainder needs its own
  // instantiation.
  switch (count - b) {
    case 1: packed_groups<1, L2>(a, blocks + b * 8 * dim, dim, out + 8 * b); break;
    case 2: packed_groups<2, L2>(a, blocks + b * 8 * dim, dim, out + 8 * b); break;
    case 3: packed_groups<3, L2>(a, blocks + b * 8 * dim, dim, out + 8 * b); break;
    default: break;
  }
}

// The rows, padded to a whole number of groups by repeating the last; the
// padding lanes' results are dropped.
struct Padded {
  // Holds 8 * groups pointers, so the count rounded up to a multiple of eight must fit in kRows.
  const float* rows[kRows];
  size_t groups;
  // Needs at least one row, as the last one is what gets repeated. With count = 11 there are 2
  // groups, and lanes 11 to 15 all point to row 10, which keeps every load on readable memory.
  Padded(const float* const* in, size_t count) : groups((count + 7) / 8) {
    for (size_t l = 0; l < 8 * groups; ++l) rows[l] = in[l < count ? l : count - 1];
  }
};

// The entry points' bodies, inlined into one copy per instruction set.
KORVEL_BODY void dot_and_norm_all(const float* a, size_t a_len, const float* const* rows,
                                  size_t count, size_t m, size_t dim, float* dot, float* norm,
                                  float* a_norm) {
  const Padded p(rows, count);
  // Whole groups are stored into these local buffers first, because the caller's arrays need only
  // hold `count` results.
  float d[kRows], s[kRows];
  switch (p.groups) {
    case 1: dot_and_norm_groups<1>(a, a_len, p.rows, m, dim, d, s, a_norm); break;
    case 2: dot_and_norm_groups<2>(a, a_len, p.rows, m, dim, d, s, a_norm); break;
    case 3: dot_and_norm_groups<3>(a, a_len, p.rows, m, dim, d, s, a_norm); break;
    // Four groups, that is 25 to 32 rows.
    default: dot_and_norm_groups<4>(a, a_len, p.rows, m, dim, d, s, a_norm); break;
  }
  for (size_t l = 0; l < count; ++l) dot[l] = d[l], norm[l] = s[l];
}

// Shared by the dot product and the squared L2 sum; like dot_and_norm_all it pads the rows, runs
// whole groups and copies back only the first `count` lanes.
template <bool L2>
KORVEL_BODY void rows_all(const float* a, const float* const* rows, size_t count, size_t m,
                          float* out) {
  const Padded p(rows, count);
  float d[kRows];
  switch (p.groups) {
    case 1: row_groups<1, L2>(a, p.rows, m, d); break;
    case 2: row_groups<2, L2>(a, p.rows, m, d); break;
    case 3: row_groups<3, L2>(a, p.rows, m, d); break;
    default: row_groups<4, L2>(a, p.rows, m, d); break;
  }
  for (size_t l = 0; l < count; ++l) out[l] = d[l];
}

// Writes 8 * dim floats in the layout packed_groups reads: component j of row l at block[8 * j +
// l]. There is no padding here, so all eight pointers must name readable rows of dim components.
KORVEL_BODY void pack_block_body(const float* const* rows, size_t dim, float* block) {
  size_t j = 0;
  __m256 c[8];
  for (; j + 8 <= dim; j += 8) {
    load_transposed(rows, j, c);
    #pragma GCC unroll 8
    for (size_t k = 0; k < 8; ++k) _mm256_storeu_ps(block + 8 * (j + k), c[k]);
  }
  for (; j < dim; ++j)
    for (size_t l = 0; l < 8; ++l) block[8 * j + l] = rows[l][j];
}

// One set of entry points per instruction set.
#define KORVEL_WIDE_ENTRIES(NS, ATTR)                                                              \
  namespace NS {                                                                                  \
  ATTR void dot_and_norm(const float* a, size_t a_len, const float* const* rows, size_t count,    \
                         size_t m, size_t dim, float* dot, float* norm, float* a_norm) {          \
    dot_and_norm_all(a, a_len, rows, count, m, dim, dot, norm, a_norm);                           \
  }                                                                                               \
  ATTR void dot(const float* a, const float* const* rows, size_t count, size_t m, float* out) {   \
    rows_all<false>(a, rows, count, m, out);                                                      \
  }                                                                                               \
  ATTR void l2_sum(const float* a, const float* const* rows, size_t count, size_t m, float* out) { \
    rows_all<true>(a, rows, count, m, out);                                                       \
  }                                                                                               \
  ATTR void packed_dots(const float* a, const float* blocks, size_t count, size_t dim,            \
                        float* out) {                                                             \
    packed_all<false>(a, blocks, count, dim, out);                                                \
  }                                                                                               \
  ATTR void packed_l2(const float* a, const float* blocks, size_t count, size_t dim, float* out) { \
    packed_all<true>(a, blocks, count, dim, out);                                                 \
  }                                                                                               \
  ATTR void pack_block(const float* const* rows, size_t dim, float* block) {                      \
    pack_block_body(rows, dim, block);                                                            \
  }                                                                                               \
  }

// The AVX-512 target includes avx2, which is what lets the same always_inline bodies be inlined
// into both sets.
KORVEL_WIDE_ENTRIES(avx2, KORVEL_AVX2)
KORVEL_WIDE_ENTRIES(avx512, KORVEL_AVX512)

#undef KORVEL_WIDE_ENTRIES

const bool kHasAvx2 = __builtin_cpu_supports("avx2");
// Both extensions are required because the AVX-512 entry points are built for both. These
// constants must stay above the flags, which are initialized from them in declaration order.
const bool kHasAvx512 =
    kHasAvx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
// Relaxed access is enough: the flags guard no other data, and both instruction sets give the same
// bits, so a switch between two calls does not change results.
std::atomic<bool> enabled{kHasAvx2};
std::atomic<bool> use_avx512{kHasAvx512};

bool on_avx512() { return use_avx512.load(std::memory_order_relaxed); }

}  // namespace

bool available() { return enabled.load(std::memory_order_relaxed); }
// Switching on has no effect on a CPU without AVX2, so available() cannot be forced to true there.
void set_enabled(bool on) { enabled.store(on && kHasAvx2, std::memory_order_relaxed); }
// Also false while the wide kernels are disabled as a whole, even if the AVX-512 flag itself is
// still set.
bool avx512_available() { return available() && on_avx512(); }
void set_avx512(bool on) { use_avx512.store(on && kHasAvx512, std::memory_order_relaxed); }

// Reads only the AVX-512 flag, like the dispatchers below; otherwise it goes straight to AVX2
// code, which faults on a CPU lacking it. That is why available() has to be checked beforehand.
void dot_and_norm(const float* a, size_t a_len, const float* const* rows, size_t count, size_t m,
                  size_t dim, float* dot, float* norm, float* a_norm) {
  if (on_avx512()) return avx512::dot_and_norm(a, a_len, rows, count, m, dim, dot, norm, a_norm);
  avx2::dot_and_norm(a, a_len, rows, count, m, dim, dot, norm, a_norm);
}

void dot(const float* a, const float* const* rows, size_t count, size_t m, float* out) {
  if (on_avx512()) return avx512::dot(a, rows, count, m, out);
  avx2::dot(a, rows, count, m, out);
}

void pack_block(const float* const* rows, size_t dim, float* block) {
  if (on_avx512()) return avx512::pack_block(rows, dim, block);
  avx2::pack_block(rows, dim, block);
}

void packed_dots(const float* a, const float* blocks, size_t count, size_t dim, float* out) {
  if (on_avx512()) return avx512::packed_dots(a, blocks, count, dim, out);
  avx2::packed_dots(a, blocks, count, dim, out);
}

void packed_l2(const float* a, const float* blocks, size_t count, size_t dim, float* out) {
  if (on_avx512()) return avx512::packed_l2(a, blocks, count, dim, out);
  avx2::packed_l2(a, blocks, count, dim, out);
}

// Handles whole groups of eight and returns how many values it wrote, leaving the rest to the
// caller: count = 19 writes out[0] to out[15] and returns 16.
KORVEL_AVX2 size_t cosines(const float* dots, float na, const float* norms, size_t count, float* out) {
  const __m256 a = _mm256_set1_ps(na), lo = _mm256_set1_ps(-1.0f), hi = _mm256_set1_ps(1.0f);
  size_t k = 0;
  for (; k + 8 <= count; k += 8) {
    // A zero norm product is not caught here. 0 / 0 gives NaN, and a non-zero dot over zero gives
    // an infinity that is clamped, so the caller has to replace those lanes.
    __m256 c = _mm256_div_ps(_mm256_loadu_ps(dots + k), _mm256_mul_ps(a, _mm256_loadu_ps(norms + k)));
    // Ordered comparisons are false for NaN, which stays.
    c = _mm256_blendv_ps(c, lo, _mm256_cmp_ps(c, lo, _CMP_LT_OQ));
    // Rounding can push a quotient slightly past 1; clamping it keeps the distance below from
    // going negative.
    c = _mm256_blendv_ps(c, hi, _mm256_cmp_ps(c, hi, _CMP_GT_OQ));
    _mm256_storeu_ps(out + k, _mm256_sub_ps(hi, c));
  }
  return k;
}

// Leaves the plain sum of squared differences in `sum`; no square root is taken.
void l2_sum(const float* a, const float* const* rows, size_t count, size_t m, float* sum) {
  if (on_avx512()) return avx512::l2_sum(a, rows, count, m, sum);
  avx2::l2_sum(a, rows, count, m, sum);
}

#else

// Always false here, which steers callers that check it away from the empty kernels below.
bool available() { return false; }
void set_enabled(bool) {}
bool avx512_available() { return false; }
void set_avx512(bool) {}
// Returning 0 says that no value was written, so a caller that continues from the returned index
// computes all of them itself.
size_t cosines(const float*, float, const float*, size_t, float*) { return 0; }
// The remaining stubs exist so that callers link on every target; they leave their output arrays
// untouched.
void dot_and_norm(const float*, size_t, const float* const*, size_t, size_t, size_t, float*, float*,
                  float*) {}
void l2_sum(const float*, const float* const*, size_t, size_t, float*) {}
void dot(const float*, const float* const*, size_t, size_t, float*) {}
void packed_dots(const float*, const float*, size_t, size_t, float*) {}
void packed_l2(const float*, const float*, size_t, size_t, float*) {}
void pack_block(const float* const*, size_t, float*) {}

#endif

}  // namespace korvel::space_wide
