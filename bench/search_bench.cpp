// The search procedures without indexes: search.bm25 scanning 1e5 documents
// with and without `k`, and search.vector's exact scan over 1e5 vectors of
// 768 dimensions. Documents are flushed into node SSTs first, as a
// committed namespace would hold them.
//   bench_search_bench [documents] [vectors] [dimension]
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "bench_util.h"
#include "korvel/query/parser/grammar.h"
#include "korvel/query/procedures/execute_procedure.h"
#include "korvel/storage/read/snapshot.h"
#include "search_bench_setup.h"

namespace {

using korvel::bench::peak_rss_mib;

using namespace korvel;
using namespace korvel::bench;

// The document loop picks from this table with rng() % 20, so the table and that number have to
// change together.
const char* const kWords[] = {"graph", "node", "edge", "vector", "index", "query", "store",
                              "label", "score", "rank", "search", "text", "token", "scan",
                              "merge", "flush", "level", "table", "batch", "cache"};

// Runs `CALL <call>` and prints the time and the row count.
void run_call(const Snapshot& snapshot, const std::string& call, const QueryParams& params,
              const char* what) {
  // The query text is only a vehicle for the procedure's arguments. Its YIELD and RETURN parts are
  // parsed but not executed, and parsing ends before the timer starts.
  auto parsed = cypher::parse_query("CALL " + call + " YIELD node, score RETURN node");
  if (!parsed) {
    std::fprintf(stderr, "parse: %s\n", parsed.error().front().message.c_str());
    std::exit(1);
  }
  // The call's arguments straight from the parsed clause, as the read
  // executor hands them over.
  const auto& clause = std::get<cypher::CallClause>(parsed->statement.clauses.front().value);
  const auto t0 = Clock::now();
  // The name and arguments are read from the parsed clause, so parsed has to stay alive through
  // this call.
  auto rows = execute_procedure(clause.namespace_, clause.name, clause.args, {}, snapshot, params,
                                nullptr);
  const double secs = seconds_since(t0);
  if (!rows) {
    std::fprintf(stderr, "%s: %s\n", what, rows.error().to_string().c_str());
    std::exit(1);
  }
  std::printf("  %-44s %9.3f s  %zu rows, peak RSS %.0f MiB\n", what, secs, rows->size(),
              peak_rss_mib());
}

}  // namespace

int main(int argc, char** argv) {
  // An argument that is missing, zero, negative or not a number falls back to the default, so a
  // mistyped count runs the standard size instead of failing.
  const uint64_t documents = arg_count(argc, argv, 1, 100'000);
  const uint64_t vectors = arg_count(argc, argv, 2, 100'000);
  const uint64_t dimension = arg_count(argc, argv, 3, 768);
  std::mt19937_64 rng(5);

  BenchStore store;
  const auto t0 = Clock::now();
  for (uint64_t n = 0; n < documents; ++n) {
    std::string body;
    // Between 8 and 31 words per document, so lengths differ, which BM25 takes into account when
    // scoring.
    const int words = 8 + static_cast<int>(rng() % 24);
    for (int w = 0; w < words; ++w) body += std::string(w ? " " : "") + kWords[rng() % 20];
    PropertyMap p{{"body", PropertyValue(std::move(body))}};
    // Documents take ids from 1 to documents, and the vectors below continue from documents + 1,
    // so no vector node overwrites a document.
    BenchStore::check(store.session().upsert_node("Doc", node_n(n + 1), NodeWriteRecord{std::move(p), 1, {}}).has_value(),
                      "upsert");
    // Flushing in batches limits what the memtable holds and spreads the rows over several
    // flushes: five for the default 100000 documents.
    if ((n + 1) % 20'000 == 0) store.flush_nodes();
  }
  std::normal_distribution<float> normal;
  for (uint64_t n = 0; n < vectors; ++n) {
    std::vector<float> v(dimension);
    for (float& x : v) x = normal(rng);
    PropertyMap p{{"emb", PropertyValue(std::move(v))}};
    BenchStore::check(store.session().upsert_node("Vec", node_n(documents + n + 1), NodeWriteRecord{std::move(p), 1, {}}).has_value(),
                      "upsert");
    // A smaller batch than for documents because the rows are larger: 5000 vectors of 768 floats
    // are already about 15 MB.
    if ((n + 1) % 5'000 == 0) store.flush_nodes();
  }
  // Picks up the rest after the last full batch. With 7000 vectors, the loop flushes 5000 and this
  // call the other 2000.
  store.flush_nodes();
  std::printf("search procedures: %llu documents, %llu x %llu vectors (load %.1f s)\n",
              static_cast<unsigned long long>(documents), static_cast<unsigned long long>(vectors),
              static_cast<unsigned long long>(dimension), seconds_since(t0));

  // Taken after the last flush, so that it covers all the loaded rows. The four calls share this
  // snapshot and its cache, so a later call may profit from what an earlier one loaded, and their
  // order affects the times.
  Snapshot snapshot = store.session().snapshot();
  snapshot.set_cache_set(BenchStore::roomy_cache());
  const QueryParams none;
  run_call(snapshot, "search.bm25({label: 'Doc', text_property: 'body', query: 'graph rank', k: 10})",
           none, "bm25 scan, k 10");
  run_call(snapshot, "search.bm25({label: 'Doc', text_property: 'body', query: 'graph rank'})", none,
           "bm25 scan, every hit");
  // Drawn from the same distribution and with the same dimension as the stored vectors. Both
  // vector calls use this one query, so they differ only in the metric.
  std::vector<float> query(dimension);
  for (float& x : query) x = normal(rng);
  const QueryParams params{{"q", RuntimeValue(query)}};
  run_call(snapshot, "search.vector({label: 'Vec', property: 'emb', query: $q, k: 10})", params,
           "exact vector scan, cosine, k 10");
  run_call(snapshot,
           "search.vector({label: 'Vec', property: 'emb', query: $q, k: 10, metric: 'l2'})",
           params, "exact vector scan, euclidean, k 10");
  return 0;
}
