// Cost of the float texts of tagged JSON: prints ns per number for
// embedding-like floats (the bulk of a vector load's staged rows), for
// floats of any bit pattern, and for doubles.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "korvel/core/float_text.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile size_t sink;

// Appends every value into one reused string, as a row's writer does;
// prints the best of 20 rounds, the others being slowed by whatever else
// the machine runs.
template <class F>
void measure(const char* name, const std::vector<F>& values, void (*append)(std::string&, F)) {
  std::string out;
  double best = 1e30;
  for (int round = 0; round < 20; ++round) {
    out.clear();
    const auto start = Clock::now();
    for (F v : values) {
      append(out, v);
      out += ',';
    }
    sink = out.size();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::printf("%-36s %8.1f ns/number\n", name, best * 1e9 / static_cast<double>(values.size()));
}

}  // namespace

int main() {
  using namespace korvel::float_text;
  constexpr size_t kCount = 1 << 16;
  std::mt19937_64 rng(1);
  std::normal_distribution<float> normal(0.0f, 0.1f);
  std::vector<float> embedding(kCount), any_bits;
  for (float& f : embedding) f = normal(rng);
  while (any_bits.size() < kCount) {
    const float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    if (std::isfinite(f)) any_bits.push_back(f);
  }
  std::vector<double> doubles(kCount);
  for (double& d : doubles) d = static_cast<double>(normal(rng)) * 1000.0 + 1e-3 * static_cast<double>(rng() % 1000);

  measure("append_f32_json (embedding values)", embedding, append_f32_json);
  measure("append_f32_json (any bit pattern)", any_bits, append_f32_json);
  measure("append_f32_debug (embedding values)", embedding, append_f32_debug);
  measure("append_f64_json", doubles, append_f64_json);
}
