#include "korvel/graph/fastrp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "korvel/graph/deadline_ticker.h"

namespace korvel::algo {
namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

// The output function of SplitMix64.
constexpr uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

constexpr float kSqrt3 = static_cast<float>(1.7320508075688772);

// Divides by the 32-bit root of the squares summed in component order; an
// all-zero vector stays zero.
void normalise(float* v, size_t dimension) {
  float sum = 0.0f;
  for (size_t j = 0; j < dimension; ++j) sum += v[j] * v[j];
  if (!(sum > 0.0f)) return;
  const float norm = std::sqrt(sum);
  for (size_t j = 0; j < dimension; ++j) v[j] /= norm;
}

// out[j] += in[j] * c. Each component is its own multiply and add (never
// fused), so running eight lanes at once gives the same bits as one by one.
void add_scaled(float* out, const float* in, float c, size_t count) {
  using Lanes = float __attribute__((vector_size(32)));
  size_t j = 0;
  for (; j + 8 <= count; j += 8) {
    Lanes o;
    Lanes i;
    std::memcpy(&o, out + j, sizeof o);
    std::memcpy(&i, in + j, sizeof i);
    o += i * c;
    std::memcpy(out + j, &o, sizeof o);
  }
  for (; j < count; ++j) out[j] += in[j] * c;
}

void add_weighted(std::vector<float>& embeddings, const std::vector<float>& vectors, float w) {
  // A NaN weight is "not 0" and is added.
  if (w == 0.0f) return;
  add_scaled(embeddings.data(), vectors.data(), w, embeddings.size());
}

// n * dimension floats, or bad_alloc when that cannot be a real size.
size_t vector_floats(size_t n, uint64_t dimension) {
  size_t total = 0;
  if (__builtin_mul_overflow(n, dimension, &total) ||
      total > std::numeric_limits<size_t>::max() / sizeof(float)) {
    throw std::bad_alloc();
  }
  return total;
}

// Neighbour lists filled walking positions and entries in order: each entry
// u->v puts v into u's list and u into v's (a self-loop twice into its own).
void neighbour_lists(const GraphProjection& projection, std::vector<uint64_t>& offsets,
                     std::vector<Position>& neighbours) {
  const size_t n = projection.node_count();
  offsets.assign(n + 1, 0);
  for (size_t u = 0; u < n; ++u) {
    for (Position v : projection.targets(static_cast<Position>(u))) {
      ++offsets[u + 1];
      ++offsets[v + 1];
    }
  }
  for (size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
  neighbours.resize(offsets[n]);
  std::vector<uint64_t> cursor(offsets.begin(), offsets.end() - 1);
  for (size_t u = 0; u < n; ++u) {
    for (Position v : projection.targets(static_cast<Position>(u))) {
      neighbours[cursor[u]++] = v;
      neighbours[cursor[v]++] = static_cast<Position>(u);
    }
  }
}

}  // namespace

std::vector<float> fast_rp_weights_from_iterations(uint64_t k) {
  if (k >= std::numeric_limits<size_t>::max() / sizeof(float)) throw std::bad_alloc();
  std::vector<float> weights(static_cast<size_t>(k) + 1, 1.0f);
  weights[0] = 0.0f;
  return weights;
}

void fast_rp_random_vector(uint64_t seed, uint64_t position, float* out, size_t dimension) {
  // The doubles nearest 1/6 and 1/3.
  constexpr double kSixth = 1.0 / 6.0;
  constexpr double kThird = 1.0 / 3.0;
  const uint64_t h = mix(((position * kGolden) ^ seed) + kGolden);
  for (size_t j = 0; j < dimension; ++j) {
    const uint64_t z = mix(h + kGolden + j);
    const double u = static_cast<double>(z >> 11) * 0x1p-53;
    out[j] = u < kSixth ? kSqrt3 : (u < kThird ? -kSqrt3 : 0.0f);
  }
  normalise(out, dimension);
}

std::optional<FastRpResult> fast_rp(const GraphProjection& projection,
                                    const FastRpOptions& options, const ReadContext* ctx) {
  const size_t n = projection.node_count();
  const uint64_t d = options.dimension;
  FastRpResult result;
  if (n == 0 || d == 0) return result;
  const size_t total = vector_floats(n, d);
  const size_t dim = static_cast<size_t>(d);

  std::vector<uint64_t> offsets;
  std::vector<Position> neighbours;
  neighbour_lists(projection, offsets, neighbours);

  std::vector<float> previous(total);
  for (size_t l = 0; l < n; ++l) {
    fast_rp_random_vector(options.seed, l, previous.data() + l * dim, dim);
  }
  result.dimension = d;
  result.embeddings.assign(total, 0.0f);
  const std::vector<float>& w = options.iteration_weights;
  if (!w.empty()) add_weighted(result.embeddings, previous, w[0]);

  const double s = static_cast<double>(options.normalization_strength);
  DeadlineTicker ticker(ctx);
  std::vector<float> next;
  for (size_t k = 1; k < w.size(); ++k) {
    if (ticker.expired()) return std::nullopt;
    next.assign(total, 0.0f);
    for (size_t m = 0; m < n; ++m) {
      float* out = next.data() + m * dim;
      const double own = std::max(static_cast<double>(offsets[m + 1] - offsets[m]), 1.0);
      for (uint64_t e = offsets[m]; e < offsets[m + 1]; ++e) {
        const Position p = neighbours[e];
        const double theirs = std::max(static_cast<double>(offsets[p + 1] - offsets[p]), 1.0);
        const float c = static_cast<float>(std::pow(theirs, s) / own);
        add_scaled(out, previous.data() + static_cast<size_t>(p) * dim, c, dim);
      }
      normalise(out, dim);
    }
    add_weighted(result.embeddings, next, w[k]);
    std::swap(previous, next);
  }
  return result;
}

}  // namespace korvel::algo
