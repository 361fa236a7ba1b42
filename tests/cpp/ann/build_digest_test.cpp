// Seeded builds whose graphs are pinned by a digest of every neighbour list
// and the entry: any change to the kernels, the search or the prune that
// alters a single ordinal of a built graph shows up here.
#include "korvel/ann/build.h"
#include "korvel/ann/space_wide.h"
#include "korvel/core/hash.h"
#include "korvel/storage/sst/vector/graph.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace korvel::build {
namespace {

// Points drawn from our own generator (the standard library's distributions
// differ between implementations): clusters around random centres with
// roughly Gaussian noise, as embeddings look.
std::vector<std::vector<float>> clustered_points(size_t n, size_t dim, size_t clusters,
                                                 uint64_t seed) {
  ChaCha8Rng rng = ChaCha8Rng::seed_from_u64(seed);
  auto uniform = [&] { return static_cast<float>(rng.next_u32() >> 8) * (1.0f / 16777216.0f); };
  auto noise = [&] { return uniform() + uniform() + uniform() - 1.5f; };
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
  for (auto& c : centres)
    for (float& x : c) x = 2.0f * noise();
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    const auto& c = centres[rng.below(static_cast<uint32_t>(clusters))];
    for (size_t j = 0; j < dim; ++j) v[j] = c[j] + 0.6f * noise();
  }
  return out;
}

uint64_t digest(const BuiltGraph& g) {
  std::vector<uint32_t> words{g.entry, static_cast<uint32_t>(g.adjacency.size())};
  for (const auto& list : g.adjacency) {
    words.push_back(static_cast<uint32_t>(list.size()));
    words.insert(words.end(), list.begin(), list.end());
  }
  return xxh3_64({reinterpret_cast<const uint8_t*>(words.data()), words.size() * 4});
}

enum class Kind { Cosine, Euclidean, Int8, Mips };

struct DigestCase {
  const char* name;
  Kind kind;
  size_t n, dim, clusters;
  BuildParams params;
  uint64_t seed;
  uint64_t want;
};

void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

BuiltGraph build_case(const DigestCase& c, size_t threads = 0) {
  const auto points = clustered_points(c.n, c.dim, c.clusters, c.seed);
  const FloatRows rows = FloatRows::from_rows(c.dim, points);
  ChaCha8Rng rng = ChaCha8Rng::seed_from_u64(c.seed + 1);
  BuildParams params = c.params;
  params.threads = threads;
  switch (c.kind) {
    case Kind::Cosine: return build_graph(CosineSpace{&rows}, c.n, params, rng);
    case Kind::Euclidean: return build_graph(EuclideanSpace{&rows}, c.n, params, rng);
    case Kind::Mips: {
      const FloatRows extended = vector_graph::extend_for_mips(rows);
      return build_graph(CosineSpace{&extended}, c.n, params, rng);
    }
    case Kind::Int8: {
      Int8Rows q8;
      q8.dim = c.dim;
      for (const auto& v : points) {
        for (float x : v) {
          const float s = x * 40.0f;
          q8.codes.push_back(static_cast<int8_t>(s > 127.0f ? 127.0f : s < -127.0f ? -127.0f : s));
        }
        q8.scales.push_back(0.025f);
      }
      return build_graph(Int8CosineSpace{&q8}, c.n, params, rng);
    }
  }
  return {};
}

const DigestCase kCases[] = {
    {"cosine_exact_start", Kind::Cosine, 3000, 64, 40, {16, 48, 1.2f, InitialGraph::Auto}, 1,
     0x2e4a983140741608ull},
    {"cosine_empty_start", Kind::Cosine, 6000, 64, 60, {24, 64, 1.2f, InitialGraph::Auto}, 2,
     0xdc9fd4751e99d6f9ull},
    {"cosine_wide_beam", Kind::Cosine, 4100, 64, 256, {64, 256, 1.2f, InitialGraph::Auto}, 3,
     0x850803b8d8a388d5ull},
    {"euclidean_odd_dim", Kind::Euclidean, 5000, 13, 30, {12, 40, 1.2f, InitialGraph::Auto}, 4,
     0x5c147cf8c0ba8343ull},
    {"int8_cosine", Kind::Int8, 2500, 20, 20, {10, 30, 1.3f, InitialGraph::Auto}, 5, 0xd6698426bd4cdcbdull},
    {"mips_odd_dim", Kind::Mips, 4500, 31, 25, {14, 36, 1.1f, InitialGraph::Auto}, 6, 0x757f333e6f6a5ef7ull},
};

class BuildDigest : public ::testing::TestWithParam<DigestCase> {
 protected:
  void TearDown() override {
    space_wide::set_enabled(true);
    space_wide::set_avx512(true);
    flat_list_cell_budget = kBudget;
  }
  const size_t kBudget = flat_list_cell_budget;
};

TEST_P(BuildDigest, GraphIsUnchanged) {
  const DigestCase& c = GetParam();
  const uint64_t got = digest(build_case(c));
  std::printf("%s: 0x%016" PRIx64 "\n", c.name, got);
  EXPECT_EQ(got, c.want);
}

// The portable loops give the same graph as the wide ones.
TEST_P(BuildDigest, PortableKernelsGiveTheSameGraph) {
  const DigestCase& c = GetParam();
  if (c.n * c.params.l_build > 200000) GTEST_SKIP() << "covered by the smaller cases";
  space_wide::set_enabled(false);
  EXPECT_EQ(digest(build_case(c)), c.want);
}

// The wide loops built for AVX2 alone give the same graph as those built for
// AVX-512VL.
TEST_P(BuildDigest, Avx2KernelsGiveTheSameGraph) {
  const DigestCase& c = GetParam();
  if (!space_wide::available()) GTEST_SKIP() << "no wide kernels on this processor";
  space_wide::set_avx512(false);
  EXPECT_EQ(digest(build_case(c)), c.want);
}

// One vector per point (the form for large degree bounds) gives the same
// graph as the flat rows.
TEST_P(BuildDigest, ListVectorsGiveTheSameGraph) {
  const DigestCase& c = GetParam();
  if (c.n * c.params.l_build > 200000) GTEST_SKIP() << "covered by the smaller cases";
  flat_list_cell_budget = 0;
  EXPECT_EQ(digest(build_case(c)), c.want);
}

// Insertion on several threads gives the graph of the single-threaded pass.
TEST_P(BuildDigest, EveryThreadCountGivesTheSameGraph) {
  const DigestCase& c = GetParam();
  for (const size_t threads : {1, 2, 8}) {
    EXPECT_EQ(digest(build_case(c, threads)), c.want) << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BuildDigest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The whole object, vectors and encoding included.
TEST(VectorGraphBuildDigest, ObjectBytesAreUnchanged) {
  const auto points = clustered_points(4500, 48, 50, 9);
  struct ObjectCase {
    VectorMetric metric;
    VectorQuantization quantization;
    uint64_t want;
    uint64_t want_object;
  };
  for (const auto& [metric, quantization, want, want_object] :
       {ObjectCase{VectorMetric::Cosine, VectorQuantization::None, 0xc281acf3431512d2ull, 0x662ffc4da735da1eull},
        ObjectCase{VectorMetric::Cosine, VectorQuantization::Int8, 0x1ceaf9db1118a146ull, 0xaf12b030ae3dffe0ull},
        ObjectCase{VectorMetric::Dot, VectorQuantization::None, 0x3e30839d89775abdull, 0x42bbe39697e31fb4ull},
        ObjectCase{VectorMetric::Euclidean, VectorQuantization::None, 0x91f0209e0dcc05caull, 0xb6ccd633409f18cfull}}) {
    VectorIndexDescriptor d;
    d.name = "digest";
    d.dim = 48;
    d.metric = metric;
    d.r = 20;
    d.l_build = 48;
    d.alpha = 1.2f;
    d.quantization = quantization;
    std::vector<VectorEntry> entries;
    for (size_t i = 0; i < points.size(); ++i) {
      NodeId id;
      id.bytes[15] = static_cast<uint8_t>(i);
      id.bytes[14] = static_cast<uint8_t>(i >> 8);
      entries.push_back({id, points[i]});
    }
    auto built = VectorGraph::build(d, std::move(entries), {});
    ASSERT_TRUE(built && *built);
    // The graph, vectors and ids as their "KORVVG04" encoding pinned them
    // before objects were written for reading in place.
    auto g = VectorGraph::decode((*built)->bytes.span());
    ASSERT_TRUE(g.has_value());
    VectorGraphBody body{g->dim, g->metric, g->node_ids, g->storage, g->adjacency, g->entry, g->filters};
    const uint64_t got = xxh3_64(*encode_vector_graph(body));
    const uint64_t got_object = xxh3_64((*built)->bytes.span());
    std::printf("metric %d/%d: 0x%016" PRIx64 " object 0x%016" PRIx64 "\n", static_cast<int>(metric),
                static_cast<int>(quantization), got, got_object);
    EXPECT_EQ(got, want);
    EXPECT_EQ(got_object, want_object);
  }
}

}  // namespace
}  // namespace korvel::build
