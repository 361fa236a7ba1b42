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
//
// KORVEL_ANN_EFS=10,32,64 sets the beams; KORVEL_ANN_ALPHA the prune factor
// (1.2 otherwise); KORVEL_ANN_OBJECT=FILE keeps the built object in FILE and
// reads it from there on later runs, so that searches compare without a
// build. Each line gives the decoded graph searched from its entry alone and
// the object in place searched as stored indexes are (entry and sample), with
// the distances a query evaluates (a cost a busy machine does not blur).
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
  if (const char* alpha = std::getenv("KORVEL_ANN_ALPHA")) d.alpha = std::strtof(alpha, nullptr);
  d.quantization = int8 ? VectorQuantization::Int8 : VectorQuantization::None;
  std::vector<VectorEntry> entries;
  entries.reserve(n);
  for (size_t i = 0; i < n; ++i) entries.push_back({id_of(i), data[i]});

  const char* source = from_file != nullptr ? from_file
                       : kind == 1         ? "clustered"
                       : kind == 2         ? "gaussian"
                                           : "embedded";
  std::printf("ann: %zu %s points, dim %zu, cosine%s, r %llu, l_build %llu, alpha %g\n", n, source,
              dim, int8 ? " int8" : "", static_cast<unsigned long long>(r),
              static_cast<unsigned long long>(l_build), static_cast<double>(d.alpha));
  // KORVEL_ANN_OBJECT names a file that keeps the built object between runs,
  // so that searches can be compared without building again.
  const char* kept = std::getenv("KORVEL_ANN_OBJECT");
  Bytes object;
  if (kept != nullptr) {
    if (std::FILE* f = std::fopen(kept, "rb")) {
      std::string body;
      char buf[1 << 16];
      for (size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;) body.append(buf, got);
      std::fclose(f);
      object = Bytes(std::move(body));
      std::printf("  object read from %s\n", kept);
    }
  }
  auto t0 = std::chrono::steady_clock::now();
  if (object.size() == 0) {
    auto built = VectorGraph::build(d, std::move(entries), {});
    const double build_s = seconds_since(t0);
    if (!built || !*built) {
      std::printf("build failed\n");
      return 1;
    }
    object = (*built)->bytes;
    std::printf("  build   %8.2f s  (%.0f points/s), object %.1f MiB, xxh3 %016llx\n", build_s,
                n / build_s, static_cast<double>(object.size()) / (1 << 20),
                static_cast<unsigned long long>(xxh3_64(object.span())));
    if (kept != nullptr) {
      if (std::FILE* f = std::fopen(kept, "wb")) {
        std::fwrite(object.data(), 1, object.size(), f);
        std::fclose(f);
      }
    }
  }

  t0 = std::chrono::steady_clock::now();
  auto graph = VectorGraph::decode(object.span());
  std::printf("  decode  %8.3f s\n", seconds_since(t0));
  if (!graph) return 1;
  {
    size_t edges = 0, full = 0;
    for (const auto& list : graph->adjacency) {
      edges += list.size();
      full += list.size() == r;
    }
    std::printf("  lists   mean %.1f of %llu, %.1f%% full\n", static_cast<double>(edges) / n,
                static_cast<unsigned long long>(r), 100.0 * static_cast<double>(full) / n);
  }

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
  auto in_place = VectorGraph::open_in_place(object, false);
  std::printf("  open in place %8.6f s\n", seconds_since(t0));
  if (!in_place) return 1;
  const InPlaceLayout& layout = in_place->in_place->layout();
  const search::RowCheck check{in_place->in_place.get(), [](const void* c, std::span<const uint32_t> ids) {
                                 static_cast<const InPlaceGraph*>(c)->check(ids);
                               }};

  // Distance evaluations per query, a cost measure that a busy machine does
  // not blur: the decoded graph's walk with a counting space.
  const auto* cosine = std::get_if<SearchVectors::Cosine>(&graph->search_vectors.v);
  auto evaluations = [&](uint64_t ef, bool sampled) {
    if (cosine == nullptr) return 0.0;
    struct Counting {
      const FloatRows& rows;
      std::span<const float> query;
      float norm;
      uint64_t* count;
      void distances(std::span<const uint32_t> ids, std::span<float> out) const {
        *count += ids.size();
        cosine_distances_normed(query, norm, rows, ids, out);
      }
    };
    uint64_t count = 0;
    VisitedSet visited = VisitedSet::dense(n);
    search::CandidateHeap candidates(ef + 1);
    search::ResultHeap results(ef + 1);
    std::vector<uint32_t> fresh;
    std::vector<float> dist;
    std::vector<search::Candidate> seeds;
    for (size_t q = 0; q < kQueries; ++q) {
      visited.reset(n);
      candidates.clear();
      results.clear();
      const Counting space{cosine->rows, queries[q], std::sqrt(sum_of_squares(queries[q])), &count};
      const search::ListsGraph lists{graph->adjacency};
      if (sampled) {
        search::sampled_walk(lists, n, graph->entry, std::max<size_t>(ef, kK), visited, space,
                             candidates, results, fresh, dist, seeds);
      } else {
        search::greedy_walk(lists, n, graph->entry, std::max<size_t>(ef, kK), visited, space,
                            candidates, results, fresh, dist);
      }
    }
    return static_cast<double>(count) / kQueries;
  };
  std::vector<uint64_t> efs{10, 32, 64, 128, 256};
  if (const char* list = std::getenv("KORVEL_ANN_EFS")) {
    efs.clear();
    for (const char* p = list; *p != 0;) {
      char* end = nullptr;
      efs.push_back(std::strtoull(p, &end, 10));
      p = *end == ',' ? end + 1 : end;
      if (end == p && *end != 0) break;
    }
  }
  for (uint64_t ef : efs) {
    for (const bool mapped : {false, true}) {
      size_t found = 0;
      double s = 1e300;
      for (int round = 0; round < 3; ++round) {
      found = 0;
      t0 = std::chrono::steady_clock::now();
      for (size_t q = 0; q < kQueries; ++q) {
        // In place as searches of a stored index run (from the entry and a
        // sample); the decoded graph from its entry alone.
        const auto hits =
            mapped ? search::sampled_beam_search(search::SlotGraph{layout.lists, layout.slots}, n,
                                                 in_place->entry, kK, ef, queries[q],
                                                 in_place->search_vectors, check)
                   : search::beam_search(graph->adjacency, n, graph->entry, kK, ef, queries[q],
                                         graph->search_vectors);
        for (const auto& hit : hits) found += truth[q].count(hit.ordinal);
      }
      s = std::min(s, seconds_since(t0));
      }
      std::printf("  ef %4llu %-17s %9.0f queries/s  recall@10 %.3f", static_cast<unsigned long long>(ef),
                  mapped ? "in place, sampled" : "decoded, entry", kQueries / s,
                  static_cast<double>(found) / (kQueries * kK));
      std::printf("  %.0f distances/query", evaluations(ef, mapped));
      std::printf("\n");
    }
  }
  return 0;
}
