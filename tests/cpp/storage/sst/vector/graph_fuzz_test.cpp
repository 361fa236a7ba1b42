// Mutated, truncated and extended objects through the vector-graph decoder:
// each either decodes into a graph that a search can walk, or fails with an
// Invariant error; never a crash or a runaway allocation.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "korvel/ann/search.h"
#include "korvel/storage/sst/vector/graph.h"
#include "korvel/storage/sst/vector/hits.h"
#include "korvel/storage/sst/vector/in_place_format.h"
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

// In-place objects: a small one with filters, int8 and dot-mips variants, an
// empty one, and one of many digest groups.
std::vector<std::string> in_place_seeds() {
  std::vector<std::string> out;
  VectorGraphBody a = points_body(5);
  a.adjacency = {{1, 2}, {0}, {3, 4}, {}, {0, 1, 2, 3}};
  a.entry = 4;
  a.filters["p"]["b:0"] = FilterPosting{FilterPosting::Dense{{0b10101}}};
  a.filters["p"]["b:1"] = FilterPosting{FilterPosting::Sparse{{1, 3}}};
  out.push_back(*encode_in_place_vector_graph(a));
  VectorGraphBody b = a;
  b.metric = "cosine";
  b.storage.v = VectorStorage::Int8{{{1, 2}, {3, 4}, {0, 0}, {-5, 6}, {127, -127}}, {0.5f, 1, 0, 2, 0.01f}};
  out.push_back(*encode_in_place_vector_graph(b));
  VectorGraphBody c = a;
  c.metric = "dot-mips";
  out.push_back(*encode_in_place_vector_graph(c));
  out.push_back(*encode_in_place_vector_graph(points_body(0)));
  std::mt19937 gen(7);
  VectorGraphBody d = points_body(600);
  d.metric = "cosine";
  auto& rows = std::get<VectorStorage::F32>(d.storage.v).vectors;
  for (uint32_t i = 0; i < 600; ++i) {
    rows[i] = {static_cast<float>(gen() % 100) - 50, static_cast<float>(gen() % 100) - 50};
    for (uint32_t k = 1; k <= 6; ++k) d.adjacency[i].push_back((i + k * 97) % 600);
  }
  out.push_back(*encode_in_place_vector_graph(d));
  return out;
}

struct InPlaceAnswer {
  bool damaged = false;
  std::vector<std::pair<NodeId, float>> hits;
  friend bool operator==(const InPlaceAnswer&, const InPlaceAnswer&) = default;
};

InPlaceAnswer search_in_place(const VectorGraph& g, std::span<const float> query) {
  const InPlaceLayout& l = g.in_place->layout();
  const search::RowCheck check{g.in_place.get(), [](const void* c, std::span<const uint32_t> ids) {
                                 static_cast<const InPlaceGraph*>(c)->check(ids);
                               }};
  std::vector<float> q(query.begin(), query.end());
  if (g.mips) q.push_back(0.0f);
  const auto found = search::beam_search(search::SlotGraph{l.lists, l.slots}, l.count, g.entry, 4, 8, q,
                                         g.search_vectors, check);
  InPlaceAnswer out;
  out.damaged = g.in_place->damaged();
  if (out.damaged) return out;
  const bool approximate = std::holds_alternative<SearchVectors::Int8>(g.search_vectors.v);
  for (const auto& r : found) {
    EXPECT_LT(r.ordinal, l.count);
    out.hits.emplace_back(g.node_id(r.ordinal), vector::hit_score(g, r.ordinal, r.distance, approximate, query));
  }
  return out;
}

// A damaged in-place object fails to open, or its search reports the damage,
// or it answers as the intact object does (the damage lies where the search
// never read); never a crash. The whole-object decoder fails cleanly too.
TEST(VectorGraphInPlaceFuzz, DamagedObjectsAnswerAsIntactOrReportTheDamage) {
  std::mt19937_64 gen(20261214);
  const auto inputs = in_place_seeds();
  const std::vector<float> query = {3.0f, -1.0f};
  std::vector<InPlaceAnswer> intact;
  for (const std::string& object : inputs) {
    auto g = VectorGraph::open_in_place(Bytes(object), false);
    ASSERT_TRUE(g.has_value()) << g.error().to_string();
    intact.push_back(search_in_place(*g, query));
    ASSERT_FALSE(intact.back().damaged);
    ASSERT_TRUE(VectorGraph::decode(span_of(object)).has_value());
  }
  size_t opened = 0, damaged = 0;
  for (int i = 0; i < 20000; ++i) {
    const size_t which = i % inputs.size();
    const std::string bytes = mutate(inputs[which], gen);
    auto full = VectorGraph::decode(span_of(bytes));
    if (!full) {
      EXPECT_TRUE(full.error().is<StorageError::Invariant>());
    }
    auto g = VectorGraph::open_in_place(Bytes(bytes), false);
    if (!g) {
      EXPECT_TRUE(g.error().is<StorageError::Invariant>());
      continue;
    }
    ++opened;
    const InPlaceAnswer got = search_in_place(*g, query);
    if (got.damaged) {
      ++damaged;
      continue;
    }
    EXPECT_EQ(got, intact[which]) << "mutation " << i;
  }
  EXPECT_GT(opened, 2000u);
  EXPECT_GT(damaged, 1000u);
}

}  // namespace
}  // namespace korvel
