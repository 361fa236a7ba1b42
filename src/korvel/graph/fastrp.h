// FastRP node embeddings: a sparse random vector per node (a pure function
// of seed, position and component), propagated over the undirected
// neighbourhood with degree normalisation; the embedding is the weighted
// sum of the per-iteration vectors. Vectors are 32-bit floats and every
// operation runs in a fixed order, so a given projection and seed give the
// same bits on every run.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "korvel/core/read_context.h"
#include "korvel/graph/projection.h"

namespace korvel::algo {

struct FastRpOptions {
  // Entry 0 weighs the random projection, entry k iteration k; never empty.
  std::vector<float> iteration_weights{0.0f, 1.0f, 1.0f, 1.0f};
  uint64_t dimension = 256;
  uint64_t seed = 42;
  float normalization_strength = 0.0f;
};

struct FastRpResult {
  uint64_t dimension = 0;
  // `dimension` floats per position; empty when there is nothing to embed.
  std::vector<float> embeddings;
};

// 0.0 followed by k copies of 1.0 (the `iterations: k` form of the weights).
std::vector<float> fast_rp_weights_from_iterations(uint64_t k);

// The normalised random vector of one position (iteration 0), written to
// `out` of `dimension` floats.
void fast_rp_random_vector(uint64_t seed, uint64_t position, float* out, size_t dimension);

// Nothing when the read's limit passed (checked before each propagation).
// Sizes that cannot be held in memory throw std::bad_alloc.
std::optional<FastRpResult> fast_rp(const GraphProjection& projection,
                                    const FastRpOptions& options, const ReadContext* ctx);

}  // namespace korvel::algo
