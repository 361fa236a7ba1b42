// Mutated, truncated and extended objects through the vector-graph decoder:
// each either decodes into a graph that a search can walk, or fails with an
// Invariant error; never a crash or a runaway allocation.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "korvel/ann/search.h"
#include "korvel/storage/sst/vector/graph.h"
#include "storage/sst/vector/graph_testing.h"

namespace korvel {
namespace {

using testing::object_of;
using testing::points_body;
using testing::span_of;

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  VectorGraphBody a = points_body(5);
  a.adjacency = {{1, 2}, {0}, {3, 4}, {}, {0, 1, 2, 3}};
  a.entry = 4;
  a.filters["p"]["b:0"] = FilterPosting{FilterPosting::Dense{{0b10101}}};
  a.filters["p"]["b:1"] = FilterPosting{FilterPosting::Sparse{{1, 3}}};
  out.push_back(object_of(a));

  VectorGraphBody b = a;
  b.metric = "cosine";
  b.storage.v = VectorStorage::Int8{{{1, 2}, {3, 4}, {0, 0}, {-5, 6}, {127, -127}}, {0.5f, 1, 0, 2, 0.01f}};
  b.filters.clear();
  out.push_back(object_of(b));

  VectorGraphBody c = a;
  c.metric = "dot-mips";
  c.filters.clear();
  std::string legacy = object_of(c);
  out.push_back("KORVVG03" + legacy.substr(8, legacy.size() - 16));
  out.push_back(object_of(points_body(0)));
  return out;
}

std::string mutate(std::string s, std::mt19937_64& gen) {
  auto below = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(gen() % n); };
  const size_t rounds = 1 + below(3);
  for (size_t r = 0; r < rounds; ++r) {
    const size_t at = below(s.size());
    switch (below(6)) {
      case 0:  // flip a byte
        if (!s.empty()) s[at] = static_cast<char>(gen());
        break;
      case 1:  // truncate
        s.resize(at);
        break;
      case 2:  // insert a byte
        s.insert(s.begin() + static_cast<ptrdiff_t>(at), static_cast<char>(gen()));
        break;
      case 3:  // a huge or small count in place of eight bytes
        if (at + 8 <= s.size()) {
          const uint64_t v = (gen() & 1) ? gen() : below(8);
          for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
        }
        break;
      case 4:  // a small u32 (an ordinal or variant index)
        if (at + 4 <= s.size()) {
          const uint32_t v = static_cast<uint32_t>(below(7));
          for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
        }
        break;
      case 5:  // append garbage
        s.append(below(16), static_cast<char>(gen()));
        break;
    }
  }
  return s;
}

TEST(VectorGraphDecodeFuzz, MutatedObjectsDecodeOrFailCleanly) {
  std::mt19937_64 gen(20240611);
  const auto inputs = seeds();
  size_t decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string bytes = mutate(inputs[i % inputs.size()], gen);
    auto g = VectorGraph::decode(span_of(bytes));
    if (!g.has_value()) {
      EXPECT_TRUE(g.error().is<StorageError::Invariant>());
      continue;
    }
    ++decoded;
    // What decodes is safe to search and to score.
    const size_t n = g->node_ids.size();
    if (n == 0) continue;  // any dim decodes then, with no row to bound it
    ASSERT_EQ(g->search_vectors.size(), n);
    std::vector<float> query(g->dim + (g->mips ? 1 : 0), 0.5f);
    const auto r = search::beam_search(g->adjacency, n, g->entry, 3, 3, query, g->search_vectors);
    for (const auto& hit : r) {
      ASSERT_LT(hit.ordinal, n);
      EXPECT_EQ(g->storage.row_f32(hit.ordinal).size(), g->dim);
    }
  }
  EXPECT_GT(decoded, 0u);
}

}  // namespace
}  // namespace korvel
