// Snapshot::vector_search over N flushed nodes with 128-dimensional vectors
// (argument 1, default 20000) and their vector-graph object. Prints, per beam
// width, queries/s and recall@10 against exact search; the latency with 0,
// 1e3 and 1e4 unflushed nodes; and with a selective equality filter (1% of
// the nodes) served by the graph's postings, with its recall.
//
//   bench_vector_search_bench [vectors] [queries]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "korvel/query/exec/vector_index_search.h"
#include "korvel/query/parser/grammar.h"
#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/sst/vector/graph.h"
#include "search_bench_setup.h"

namespace {

using namespace korvel;
using bench::Clock;
using bench::seconds_since;

constexpr uint32_t kDim = 128;
// Tags are dealt out by index modulo this number, so each covers 1% of the nodes: 200 of the
// default 20,000.
constexpr uint64_t kTags = 100;
constexpr uint64_t kK = 10;

// Points around 256 random centres, as embeddings cluster by topic; uniform
// noise in 128 dimensions has no neighbourhoods to find.
std::vector<float> random_vector(std::mt19937_64& rng) {
  // The centres are built once, on the first call, from a generator of their own. Stored vectors
  // and queries therefore share the same 256 centres, and building them does not disturb the
  // caller's rng.
  static const std::vector<std::vector<float>> centres = [] {
    std::mt19937_64 r(99);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<std::vector<float>> c(256, std::vector<float>(kDim));
    for (auto& v : c) {
      for (float& x : v) x = g(r);
    }
    return c;
  }();
  // The spread of 0.35 is small beside the centres' 1.0: over 128 dimensions the expected squared
  // length is about 15.7 for the noise and 128 for a centre, so points stay close to their own
  // centre.
  std::normal_distribution<float> g(0.0f, 0.35f);
  const std::vector<float>& c = centres[rng() % centres.size()];
  std::vector<float> v(kDim);
  for (size_t i = 0; i < kDim; ++i) v[i] = c[i] + g(rng);
  return v;
}

// Sums in double to limit rounding over the floats. b must be at least as long as a, and neither
// may be all zeros, as 0 / 0 gives NaN.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// The exact top k node numbers, among those `keep` admits.
template <class Keep>
std::set<uint64_t> exact_top(const std::vector<std::vector<float>>& data, const std::vector<float>& q,
                             Keep keep) {
  std::vector<std::pair<double, uint64_t>> scored;
  for (uint64_t i = 0; i < data.size(); ++i) {
    // Positions count from 0 but node numbers from 1, matching the ids given at upsert, so the set
    // can be compared with node_number.
    if (keep(i)) scored.emplace_back(cosine(data[i], q), i + 1);
  }
  // With fewer than ten admitted vectors k shrinks to their number; otherwise partial_sort would
  // be handed an iterator past the end.
  const size_t k = std::min<size_t>(kK, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(k), scored.end(),
                    std::greater<>());
  std::set<uint64_t> out;
  for (size_t i = 0; i < k; ++i) out.insert(scored[i].second);
  return out;
}

// Reads bytes 8 to 15 of the id as a big-endian number, so a tail of 01 02 gives 258. The row must
// bind "n" to a node, because the pointer from get_if is used without a test.
uint64_t node_number(const Row& row) {
  const NodeId& id = row.at("n").get_if<NodeValue>()->id;
  uint64_t n = 0;
  for (int i = 8; i < 16; ++i) n = (n << 8) | id.bytes[i];
  return n;
}

struct Run {
  double seconds = 0;
  double recall = 0;
  uint64_t declines = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = bench::arg_count(argc, argv, 1, 20'000);
  const uint64_t nq = bench::arg_count(argc, argv, 2, 200);
  std::mt19937_64 rng(11);
  bench::BenchStore db;

  std::vector<std::vector<float>> data;
  std::vector<VectorEntry> entries;
  FilterPostings postings;
  data.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    data.push_back(random_vector(rng));
    const std::string tag = "t" + std::to_string(i % kTags);
    NodeWriteRecord record;
    record.properties.emplace("v", data.back());
    record.properties.emplace("tag", tag);
    bench::BenchStore::check(db.session().upsert_node("Doc", bench::node_n(i + 1), record).has_value(),
                             "upsert");
    entries.push_back({bench::node_n(i + 1), data.back()});
    // Adds this node to the postings of its tag. A first visit creates the entry and the next line
    // makes it a sparse list; later visits append to it.
    auto& p = postings["tag"]["s:" + tag];
    if (!std::holds_alternative<FilterPosting::Sparse>(p.v)) p.v = FilterPosting::Sparse{};
    // Ordinals are positions in `entries`, counted from 0, so they are one less than the node
    // number. They are appended in rising order: tag t7 gets 7, 107, 207 and so on.
    std::get<FilterPosting::Sparse>(p.v).ordinals.push_back(static_cast<uint32_t>(i));
    if ((i + 1) % 10'000 == 0) bench::BenchStore::check(db.session().commit_batch().has_value(), "commit");
  }
  db.flush_nodes();
  const VectorIndexDescriptor def{"emb", "Doc", "v", kDim, VectorMetric::Cosine, 32, 64, 1.2f,
                                  VectorQuantization::None};
  // Only the graph build is covered by this timer; generating and flushing the nodes came before.
  auto t0 = Clock::now();
  auto built = VectorGraph::build(def, entries, postings);
  bench::BenchStore::check(built && *built, "graph build");
  std::printf("Snapshot::vector_search, %llu vectors of dimension %u (graph build %.1f s, %.1f MB)\n",
              static_cast<unsigned long long>(n), kDim, seconds_since(t0),
              static_cast<double>((*built)->bytes.size()) / 1e6);
  SstDescriptor d;
  d.kind = SstKind::VectorGraph;
  d.scope = "emb";
  d.path = sst_descriptor_path(1, sst_file::vector_graph(sst_file::new_object_id(), "emb"));
  // Key range and statistics come from the finished graph, so the descriptor matches the bytes
  // installed with it.
  d.min_key = (*built)->min_node_id.bytes;
  d.max_key = (*built)->max_node_id.bytes;
  d.kind_specific.v = (*built)->stats();
  db.install_index(d, (*built)->bytes, std::nullopt, def);

  // Each query is kept twice, as a RuntimeValue for the search and as plain floats for the exact
  // ranking. Requests hold pointers into `queries`, so it must not grow once the searches start.
  std::vector<RuntimeValue> queries;
  std::vector<std::vector<float>> raw;
  for (uint64_t i = 0; i < nq; ++i) {
    raw.push_back(random_vector(rng));
    queries.emplace_back(raw.back());
  }
  const QueryParams params;
  auto cache = bench::BenchStore::roomy_cache();

  // Runs all queries with one setting and returns total time, recall and declines. `predicate`,
  // `terms` and `keep` must describe the same filter, since `keep` decides which nodes the exact
  // answer may contain.
  auto run = [&](std::optional<uint64_t> ef, const cypher::Expr* predicate,
                 const std::vector<VectorFilterTerm>* terms, auto keep) {
    // A snapshot is taken per call, so later runs see nodes committed in between, while the cache
    // is shared by all runs.
    Snapshot snap = db.session().snapshot();
    snap.set_cache_set(cache);
    Run r;
    double found = 0, wanted = 0;
    for (uint64_t i = 0; i < nq; ++i) {
      VectorSearchRequest req;
      req.node_binding = "n";
      req.label = "Doc";
      req.property = "v";
      req.query = &queries[i];
      req.score_binding = "score";
      req.params = &params;
      req.k = kK;
      req.ef = ef;
      req.predicate = predicate;
      // The span does not own the terms, so the caller's vector has to outlive the search.
      if (terms) req.filter_terms = std::span<const VectorFilterTerm>(*terms);
      const auto t = Clock::now();
      auto out = vector_index_search(snap, req);
      // Only the search itself is timed; the exact ranking below is a full pass over the data and
      // would swamp it. A declined query still adds its time but takes no part in the recall.
      r.seconds += seconds_since(t);
      bench::BenchStore::check(out.has_value(), "vector_search");
      if (out->declined()) {
        ++r.declines;
        continue;
      }
      const std::set<uint64_t> want = exact_top(data, raw[i], keep);
      wanted += static_cast<double>(want.size());
      for (const Row& row : *out->rows) found += want.contains(node_number(row)) ? 1 : 0;
    }
    // Recall is pooled over the queries: 200 queries want 2000 nodes, and finding 1900 of them
    // gives 0.95. If every query declined nothing was wanted, and the result is 0 instead of a
    // division by zero.
    r.recall = wanted > 0 ? found / wanted : 0;
    return r;
  };
  auto all = [](uint64_t) { return true; };

  // Loads the graph and reads every node once, so that each line below
  // measures searches over warm caches.
  run(512, nullptr, nullptr, all);
  for (uint64_t ef : {16, 32, 64, 128, 256}) {
    const Run r = run(ef, nullptr, nullptr, all);
    std::printf("  ef %-4llu %10.0f queries/s  %8.3f ms  recall@10 %.4f  declines %llu\n",
                static_cast<unsigned long long>(ef), static_cast<double>(nq) / r.seconds,
                r.seconds * 1e3 / static_cast<double>(nq), r.recall,
                static_cast<unsigned long long>(r.declines));
  }

  // A whole query is parsed just to obtain the expression n.tag = 't7'. tag7 points into `parsed`,
  // which therefore has to live as long as the filtered run.
  cypher::Query parsed = *cypher::parse_query("RETURN n.tag = 't7'");
  const cypher::Expr* tag7 =
      &std::get<cypher::ReturnClause>(parsed.statement.clauses.at(0).value).items.at(0).expr;
  const std::vector<VectorFilterTerm> terms = {{"tag", {PropertyValue(std::string("t7"))}}};
  // The lambda gets the zero-based position, and i % 100 == 7 is exactly the rule that gave a node
  // the tag t7.
  const Run filtered = run(64, tag7, &terms, [](uint64_t i) { return i % kTags == 7; });
  std::printf("  filter tag = 't7' (1%%), postings  %8.3f ms  recall@10 %.4f  declines %llu\n",
              filtered.seconds * 1e3 / static_cast<double>(nq), filtered.recall,
              static_cast<unsigned long long>(filtered.declines));

  // Carries on across both rounds, so `unflushed` is a running total. With 20,000 nodes the first
  // round writes numbers 20001 to 21000 and the second adds 21001 to 30000.
  uint64_t next = n + 1;
  for (uint64_t unflushed : {1'000, 10'000}) {
    while (next <= n + unflushed) {
      NodeWriteRecord record;
      record.properties.emplace("v", random_vector(rng));
      record.properties.emplace("tag", std::string("new"));
      bench::BenchStore::check(db.session().upsert_node("Doc", bench::node_n(next++), record).has_value(),
                               "upsert");
    }
    // Committed but not flushed, so the next snapshot has to search these nodes besides the graph.
    bench::BenchStore::check(db.session().commit_batch().has_value(), "commit");
    // Only the latency is printed, because `data` lacks the new nodes and the exact ranking would
    // not count them.
    const Run r = run(64, nullptr, nullptr, all);
    std::printf("  %6llu unflushed nodes, ef 64     %8.3f ms\n", static_cast<unsigned long long>(unflushed),
                r.seconds * 1e3 / static_cast<double>(nq));
  }
  return 0;
}
