// Wide forms of the float kernels' inner loops: up to 32 rows at once,
// one row per vector lane, each lane summing in index order exactly as the
// scalar loop does (a lane's multiply and add are the scalar IEEE
// operations), so the results are bit-identical. Used by the batched kernels
// of space.h when the processor has AVX2 (built for AVX-512VL too, where
// the processor has it); never with FMA.
#pragma once

#include <cstddef>

namespace korvel::space_wide {

// Rows per call.
inline constexpr size_t kRows = 32;

// Whether the functions below are used: the processor has AVX2 and they are
// not switched off.
bool available();
// Switches them off (or back on, where the processor allows), so that tests
// run the portable loops on any machine.
void set_enabled(bool on);
// Whether they run as built for AVX-512VL (the same 256-bit operations with
// twice the registers), where the processor has it; switchable for tests.
bool avx512_available();
void set_avx512(bool on);

// For rows l < count (1 <= count <= kRows): dot[l] = -0.0 + sum over j < m of
// a[j] * rows[l][j]; norm[l] = -0.0 + sum over j < dim of rows[l][j]^2; both
// in index order, m <= dim. When a_norm is set, also *a_norm = -0.0 + sum
// over j < a_len of a[j]^2 (m <= a_len).
void dot_and_norm(const float* a, size_t a_len, const float* const* rows, size_t count, size_t m,
                  size_t dim, float* dot, float* norm, float* a_norm);

// dot[l] as dot_and_norm gives it, without the norms.
void dot(const float* a, const float* const* rows, size_t count, size_t m, float* dot);

// Over `blocks` packed blocks of eight rows (component j of lane l at
// block + 8 j + l): out[8 b + l] = -0.0 + sum over j < dim of a[j] x row[j]
// (packed_dots) or (a[j] - row[j])^2 (packed_l2), in index order.
void packed_dots(const float* a, const float* blocks, size_t count, size_t dim, float* out);
void packed_l2(const float* a, const float* blocks, size_t count, size_t dim, float* out);

// out[k] = 1 - clamp(dots[k] / (na x norms[k])) to [-1, 1] (NaN kept), for
// the whole groups of eight below count; returns how many it wrote.
size_t cosines(const float* dots, float na, const float* norms, size_t count, float* out);

// Writes eight rows of `dim` components as one packed block.
void pack_block(const float* const* rows, size_t dim, float* block);

// sum[l] = -0.0 + sum over j < m of (a[j] - rows[l][j])^2 in index order.
void l2_sum(const float* a, const float* const* rows, size_t count, size_t m, float* sum);

}  // namespace korvel::space_wide
