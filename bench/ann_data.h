// Vector data sets of the ANN benchmarks.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace korvel::bench {

inline constexpr size_t kIntrinsicDim = 16;

// Vectors with a low intrinsic dimension, as embeddings have: a random
// linear image of 16-dimensional Gaussian points, plus a little noise.
inline std::vector<std::vector<float>> embedded(size_t n, size_t dim, uint32_t seed,
                                         const std::vector<std::vector<float>>& basis) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::vector<float> z(basis.size());
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    for (float& x : z) x = normal(gen);
    for (size_t j = 0; j < dim; ++j) {
      float x = 0.05f * normal(gen);
      for (size_t b = 0; b < basis.size(); ++b) x += basis[b][j] * z[b];
      v[j] = x;
    }
  }
  return out;
}

// Independent standard Gaussian components.
inline std::vector<std::vector<float>> gaussian(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out)
    for (float& x : v) x = normal(gen);
  return out;
}

// Clustered unit vectors as bench/compare/generate.py draws them.
inline std::vector<std::vector<float>> clustered(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> centers(256, std::vector<float>(dim));
  for (auto& c : centers)
    for (float& x : c) x = normal(gen);
  std::uniform_int_distribution<size_t> pick(0, centers.size() - 1);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    const auto& c = centers[pick(gen)];
    double norm = 0;
    for (size_t j = 0; j < dim; ++j) {
      v[j] = c[j] + 0.35f * normal(gen);
      norm += double(v[j]) * v[j];
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  }
  return out;
}

// n rows of dim raw float32 values from a file; none when it holds fewer.
inline std::vector<std::vector<float>> read_rows(const char* path, size_t n, size_t dim) {
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return {};
  for (auto& v : out) {
    if (std::fread(v.data(), sizeof(float), dim, f) != dim) {
      out.clear();
      break;
    }
  }
  std::fclose(f);
  return out;
}

}  // namespace korvel::bench
