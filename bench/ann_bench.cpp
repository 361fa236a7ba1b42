// Vector-graph build and search: build time of a cosine index over
// embedding-like vectors (the whole object: graph, quantisation, encoding), decode time, and
// queries per second with recall@10 against an exact scan, for several beam
// widths.
//
//   bench_ann_bench [points=100000] [dim=128] [r=16] [l_build=32] [int8=0] [data=0] [file|-]
//                   [name=bench]
//
// data=1 draws the comparison benchmark's embeddings instead: 256 Gaussian
// centres plus 0.35 noise per component, normalised, with queries that are
// stored vectors plus 0.05 noise (a high intrinsic dimension, hard for a graph).
// data=2 draws independent Gaussian components, queries alike (no structure
// at all: the hardest case for a graph). A file of raw float32 rows replaces
// the drawn points (queries as for data=1), e.g. the comparison's own vectors:
//   python -c "import sys; sys.path.insert(0, 'bench/compare'); import generate as g, \
//     numpy as np, pyarrow.parquet as pq; p = g.generate('/tmp/cmp', 100000, 1000000, 42); \
//     c = pq.read_table(p['persons'], columns=['embedding']).column(0).combine_chunks(); \
//     np.asarray(c.values, np.float32).tofile('/tmp/emb.f32')"
//   bench_ann_bench 100000 64 64 128 0 1 /tmp/emb.f32 person_emb
// The name seeds the build's generator (the comparison's index is person_emb).
//
// The default degree and list size keep a run near 20 s; pass 64 128 for the
// defaults of index creation (a build several times longer).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "ann_data.h"
#include "korvel/ann/search.h"
#include "korvel/ann/space.h"
#include "korvel/core/hash.h"
#include "korvel/storage/sst/vector/graph.h"

using namespace korvel;

namespace {

constexpr size_t kQueries = 200;
constexpr size_t kK = 10;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

NodeId id_of(size_t i) {
  NodeId id;
  for (int b = 0; b < 8; ++b) id.bytes[8 + b] = static_cast<uint8_t>(i >> (8 * (7 - b)));
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  auto arg = [&](int i, uint64_t def) { return argc > i ? std::strtoull(argv[i], nullptr, 10) : def; };
  const size_t n = arg(1, 100000), dim = arg(2, 128);
  const uint64_t r = arg(3, 16), l_build = arg(4, 32);
  const bool int8 = arg(5, 0) != 0;
  const uint64_t kind = arg(6, 0);
  const char* from_file = argc > 7 && std::strcmp(argv[7], "-") != 0 ? argv[7] : nullptr;
  // The build's generator is seeded from the index name.
  const char* name = argc > 8 ? argv[8] : "bench";
  const bool clustered_data = kind == 1 || from_file != nullptr;

  std::mt19937 gen(1);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> basis(bench::kIntrinsicDim, std::vector<float>(dim));
  for (auto& b : basis)
    for (float& x : b) x = normal(gen);
  std::vector<std::vector<float>> data;
  if (from_file != nullptr) {
    data = bench::read_rows(from_file, n, dim);
    if (data.empty()) {
      std::printf("cannot read %zu rows of %zu floats from %s\n", n, dim, from_file);
      return 1;
    }
  } else {
    data = kind == 1   ? bench::clustered(n, dim, 2)
           : kind == 2 ? bench::gaussian(n, dim, 2)
                       : bench::embedded(n, dim, 2, basis);
  }
  auto queries =
      kind == 2 ? bench::gaussian(kQueries, dim, 3) : bench::embedded(kQueries, dim, 3, basis);
  if (clustered_data) {
    std::mt19937 qgen(3);
    std::uniform_int_distribution<size_t> pick(0, n - 1);
    for (auto& q : queries) {
      q = data[pick(qgen)];
      for (float& x : q) x += 0.05f * normal(qgen);
    }
  }

  VectorIndexDescriptor d;
  d.name = name;
  d.dim = static_cast<uint32_t>(dim);
  d.metric = VectorMetric::Cosine;
  d.r = r;
  d.l_build = l_build;
  d.alpha = 1.2f;
  d.quantization = int8 ? VectorQuantization::Int8 : VectorQuantization::None;
  std::vector<VectorEntry> entries;
  entries.reserve(n);
  for (size_t i = 0; i < n; ++i) entries.push_back({id_of(i), data[i]});

  const char* source = from_file != nullptr ? from_file
                       : kind == 1         ? "clustered"
                       : kind == 2         ? "gaussian"
                                           : "embedded";
  std::printf("ann: %zu %s points, dim %zu, cosine%s, r %llu, l_build %llu\n", n, source, dim,
              int8 ? " int8" : "", static_cast<unsigned long long>(r),
              static_cast<unsigned long long>(l_build));
  auto t0 = std::chrono::steady_clock::now();
  auto built = VectorGraph::build(d, std::move(entries), {});
  const double build_s = seconds_since(t0);
  if (!built || !*built) {
    std::printf("build failed\n");
    return 1;
  }
  std::printf("  build   %8.2f s  (%.0f points/s), object %.1f MiB, xxh3 %016llx\n", build_s,
              n / build_s, static_cast<double>((*built)->bytes.size()) / (1 << 20),
              static_cast<unsigned long long>(xxh3_64((*built)->bytes.span())));

  t0 = std::chrono::steady_clock::now();
  auto graph = VectorGraph::decode((*built)->bytes.span());
  std::printf("  decode  %8.3f s\n", seconds_since(t0));
  if (!graph) return 1;

  // Exact answers by scanning the stored rows.
  FloatRows rows = FloatRows::from_rows(dim, data);
  std::vector<std::set<uint32_t>> truth(kQueries);
  std::vector<uint32_t> all(n);
  for (uint32_t i = 0; i < n; ++i) all[i] = i;
  std::vector<float> dist(n);
  for (size_t q = 0; q < kQueries; ++q) {
    cosine_distances(queries[q], rows, all, dist);
    std::vector<search::Candidate> c(n);
    for (uint32_t i = 0; i < n; ++i) c[i] = {dist[i], i};
    std::partial_sort(c.begin(), c.begin() + kK, c.end(), search::candidate_less);
    for (size_t i = 0; i < kK; ++i) truth[q].insert(c[i].ordinal);
  }

  // The same object read in place, as searches of a stored index read it.
  t0 = std::chrono::steady_clock::now();
  auto in_place = VectorGraph::open_in_place((*built)->bytes, false);
  std::printf("  open in place %8.6f s\n", seconds_since(t0));
  if (!in_place) return 1;
  const InPlaceLayout& layout = in_place->in_place->layout();
  const search::RowCheck check{in_place->in_place.get(), [](const void* c, std::span<const uint32_t> ids) {
                                 static_cast<const InPlaceGraph*>(c)->check(ids);
                               }};

  for (uint64_t ef : {10, 32, 64, 128, 256}) {
    for (const bool mapped : {false, true}) {
      size_t found = 0;
      t0 = std::chrono::steady_clock::now();
      for (size_t q = 0; q < kQueries; ++q) {
        const auto hits =
            mapped ? search::beam_search(search::SlotGraph{layout.lists, layout.slots}, n, in_place->entry, kK, ef,
                                         queries[q], in_place->search_vectors, check)
                   : search::beam_search(graph->adjacency, n, graph->entry, kK, ef, queries[q],
                                         graph->search_vectors);
        for (const auto& hit : hits) found += truth[q].count(hit.ordinal);
      }
      const double s = seconds_since(t0);
      std::printf("  ef %4llu %-9s %9.0f queries/s  recall@10 %.3f\n", static_cast<unsigned long long>(ef),
                  mapped ? "in place" : "decoded", kQueries / s, static_cast<double>(found) / (kQueries * kK));
    }
  }
  return 0;
}
