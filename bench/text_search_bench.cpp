// TextIndex::search over a snapshot: N documents (argument 1, default 20000)
// flushed into a node SST with their full-text index object. Prints the
// cold latency (fetch, decode, rank with empty caches), the warm latency
// (index cached), and, after one unflushed write of the label makes the
// index decline, the cost of the decline and of the label scan with
// tokenisation that the caller's fallback then pays.
//
//   bench_text_search_bench [documents]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/sst/text/bm25.h"
#include "korvel/storage/sst/text/index.h"
#include "korvel/storage/sst/text/tokenize.h"
#include "search_bench_setup.h"

namespace {

using namespace korvel;
using bench::Clock;
using bench::seconds_since;

// With the default 20,000 documents this makes 600,000 word draws over the corpus.
constexpr size_t kWordsPerDoc = 30;
constexpr size_t kVocabulary = 20'000;

// Results are stored here because a volatile write has to happen, so the compiler cannot drop the
// loops that produced them.
volatile uint64_t g_sink;

// Spells i + 1 in base 26, lowest digit first, so different indices give different words. Index 0
// gives "b", and index 25 gives "ab" because 26 is digit 0 and then digit 1. Without the + 1,
// index 0 would skip the loop and return an empty word.
std::string word(size_t i) {
  std::string w;
  for (size_t v = i + 1; v > 0; v /= 26) w += static_cast<char>('a' + v % 26);
  return w;
}

// Zipf-like draw over the vocabulary.
size_t draw(std::mt19937_64& rng) {
  // u is uniform, so the result is spread evenly over the logarithm of the rank and small ranks
  // dominate. u = 0.5 gives 20000^0.5 = 141.4, hence index 140. Index 0 comes up whenever the
  // power is below 2, which is about 7% of draws. The - 1 shifts the range from one-based to
  // zero-based.
  const double u = std::uniform_real_distribution<double>(0, 1)(rng);
  return static_cast<size_t>(std::pow(static_cast<double>(kVocabulary), u)) - 1;
}

std::shared_ptr<CacheSet> fresh_cache() { return bench::BenchStore::roomy_cache(); }

}  // namespace

int main(int argc, char** argv) {
  // The fixed seed below makes corpus and queries the same from run to run for a given document
  // count.
  const uint64_t docs = bench::arg_count(argc, argv, 1, 20'000);
  std::mt19937_64 rng(3);
  bench::BenchStore db;

  std::vector<TextDocument> corpus;
  corpus.reserve(docs);
  for (uint64_t d = 0; d < docs; ++d) {
    std::string text;
    for (size_t i = 0; i < kWordsPerDoc; ++i) text += word(draw(rng)) + " ";
    NodeWriteRecord record;
    // The record gets its own copy of the text, since the string itself is moved into the corpus a
    // few lines down.
    record.properties.emplace("body", text);
    bench::BenchStore::check(db.session().upsert_node("Doc", bench::node_n(d + 1), record).has_value(),
                             "upsert");
    // The corpus entry must carry the same node id and text as the upsert, because the index is
    // built from the corpus and not from the stored nodes.
    corpus.push_back({bench::node_n(d + 1), std::move(text)});
    if ((d + 1) % 10'000 == 0) bench::BenchStore::check(db.session().commit_batch().has_value(), "commit");
  }
  // The nodes are flushed before the index goes in, so that the searches meet no unflushed write
  // of the label until the one made on purpose further down.
  db.flush_nodes();
  auto built = TextIndex::build(corpus);
  // Two layers are tested: the outer one holds success or an error, the inner one whether there is
  // an object at all.
  bench::BenchStore::check(built && *built, "build");
  SstDescriptor d;
  d.kind = SstKind::TextIndex;
  d.scope = "docs";
  d.path = sst_descriptor_path(1, sst_file::text_index(sst_file::new_object_id(), "docs"));
  // Key range and statistics are copied from the build result, so the descriptor agrees with the
  // object installed beside it.
  d.min_key = (*built)->min_key.bytes;
  d.max_key = (*built)->max_key.bytes;
  d.kind_specific.v = TextIndexStats{(*built)->doc_count, (*built)->term_count, (*built)->total_len};
  const double object_mb = static_cast<double>((*built)->object.size()) / 1e6;
  db.install_index(d, (*built)->object, TextIndexDescriptor::make("docs", "Doc", {"body"}),
                   std::nullopt);

  std::vector<TextQuery> queries;
  for (int i = 0; i < 1000; ++i) {
    // Both words come from the same skewed draw as the corpus, so frequent terms are frequent in
    // queries too, and a query may hold the same word twice.
    queries.push_back(text::query_terms(word(draw(rng)) + " " + word(draw(rng))));
  }
  std::printf("TextIndex::search, %llu documents of %zu words, object %.1f MB\n",
              static_cast<unsigned long long>(docs), kWordsPerDoc, object_mb);

  // Cold: every search starts with empty caches.
  const int cold_runs = 5;
  // The timer runs over all five searches, including taking the snapshot and making the cache, and
  // the sum is divided by the run count. Queries 0 to 4 are used, one each.
  auto t0 = Clock::now();
  for (int i = 0; i < cold_runs; ++i) {
    Snapshot snap = db.session().snapshot();
    snap.set_cache_set(fresh_cache());
    auto hits = TextIndex::search(snap, "docs", "Doc", queries[i], 10);
    bench::BenchStore::check(hits && *hits, "cold search");
  }
  std::printf("  %-44s %10.3f ms\n", "cold (fetch + decode + rank)", seconds_since(t0) * 1e3 / cold_runs);

  auto cache = fresh_cache();
  Snapshot warm = db.session().snapshot();
  warm.set_cache_set(cache);
  // This untimed search fills the shared cache, so the loop below does not pay for the first load.
  bench::BenchStore::check(TextIndex::search(warm, "docs", "Doc", queries[0], 10).has_value(), "warm-up");
  size_t hits_total = 0;
  t0 = Clock::now();
  for (const TextQuery& q : queries) {
    auto hits = TextIndex::search(warm, "docs", "Doc", q, 10);
    bench::BenchStore::check(hits && *hits, "warm search");
    hits_total += (*hits)->size();
  }
  const double warm_s = seconds_since(t0);
  g_sink = hits_total;
  std::printf("  %-44s %10.3f ms  (%.0f queries/s)\n", "warm, two terms, top 10",
              warm_s * 1e3 / static_cast<double>(queries.size()),
              static_cast<double>(queries.size()) / warm_s);

  // One unflushed write of the label: the index declines and the caller scans.
  NodeWriteRecord record;
  record.properties.emplace("body", "fresh words");
  bench::BenchStore::check(db.session().upsert_node("Doc", bench::node_n(docs + 1), record).has_value(),
                           "write");
  bench::BenchStore::check(db.session().commit_batch().has_value(), "commit");
  // A new snapshot is taken after the commit so that it covers the write; `warm` dates from before
  // it.
  Snapshot after = db.session().snapshot();
  // The cache is the one the warm searches filled, which keeps the decline comparable with them.
  after.set_cache_set(cache);
  t0 = Clock::now();
  auto declined = TextIndex::search(after, "docs", "Doc", queries[0], 10);
  // A decline is a successful call with an empty inner value, which is how a caller tells it from
  // an error.
  bench::BenchStore::check(declined && !*declined, "decline");
  std::printf("  %-44s %10.3f ms\n", "decline after one write", seconds_since(t0) * 1e3);
  // The timer restarts, so the fallback line leaves out the decline; a real caller pays the sum of
  // both.
  t0 = Clock::now();
  auto nodes = after.scan_label("Doc");
  bench::BenchStore::check(nodes.has_value(), "scan");
  size_t tokens = 0;
  for (const NodeRecord& n : *nodes) {
    // Nodes without a body are skipped. std::get would throw for a value that is not a string, but
    // every body written above is one.
    if (auto it = n.properties.find("body"); it != n.properties.end()) {
      tokens += text::tokenize(std::get<std::string>(it->second.v)).size();
    }
  }
  g_sink = tokens;
  std::printf("  %-44s %10.3f ms  (%zu nodes)\n", "fallback: label scan + tokenize", seconds_since(t0) * 1e3,
              nodes->size());
  return 0;
}
