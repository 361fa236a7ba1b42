// Full-text index on a synthetic corpus: tokeniser throughput (ASCII and
// mixed-script text), index build docs/s, object decode time and BM25
// queries/s for terms, phrases and prefixes.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "korvel/storage/sst/text/bm25.h"
#include "korvel/storage/sst/text/index.h"
#include "korvel/storage/sst/text/tokenize.h"

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;
constexpr size_t kDocs = 100'000;
constexpr size_t kWordsPerDoc = 60;
constexpr size_t kQueries = 2'000;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The count must already be in the unit named by the last argument: callers divide bytes by 1e6
// before passing "MB/s".
void report(const char* what, double count, double secs, const char* unit = "/s") {
  std::printf("  %-40s %14.1f %s  (%.3f s)\n", what, count / secs, unit, secs);
}

volatile uint64_t g_sink;

// A vocabulary of 50k words, drawn with a Zipf-like skew.
struct Vocabulary {
  // The two vectors run in parallel: cdf[i] is the probability of drawing one of words[0] to
  // words[i]. It rises with i and ends at 1.
  std::vector<std::string> words;
  std::vector<double> cdf;

  // Word i gets the weight 1 / (i + 1), so word 0 is drawn twice as often as word 1 and ten times
  // as often as word 9.
  Vocabulary(std::mt19937_64& rng, bool mixed) {
    static const char* kGreek[] = {"ΣΟΦΟΣ", "λόγος", "ΚΑΙ", "θάλασσα"};
    static const char* kCjk[] = {"東京都", "情報検索", "한국어", "ひらがな"};
    double total = 0;
    for (size_t i = 0; i < 50'000; ++i) {
      std::string w;
      const size_t len = 3 + rng() % 7;
      // Words have 3 to 9 letters, and every fifth begins with a capital, which gives the
      // tokeniser mixed case to handle.
      for (size_t k = 0; k < len; ++k) w += static_cast<char>((k == 0 && i % 5 == 0 ? 'A' : 'a') + rng() % 26);
      // Every seventh word becomes Greek with a number from 0 to 99, then every eleventh becomes
      // CJK. The second test wins where both hold, as for i = 77 and also i = 0, so the most
      // frequent word of the mixed vocabulary is a CJK one.
      if (mixed && i % 7 == 0) w = kGreek[rng() % 4] + std::to_string(i % 100);
      if (mixed && i % 11 == 0) w = kCjk[rng() % 4];
      words.push_back(std::move(w));
      total += 1.0 / static_cast<double>(i + 1);
      cdf.push_back(total);
    }
    // Dividing by the total turns the running sums into probabilities. It has to wait until the
    // loop is done, when the total is known.
    for (double& c : cdf) c /= total;
  }
  const std::string& draw(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    // Takes the first word whose cumulative probability reaches u. The weights add up to about
    // 11.4, so word 0 covers u up to about 0.088 and word 1 up to about 0.132; u = 0.1 therefore
    // picks word 1. The search is binary and needs cdf sorted.
    const size_t i = static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
    return words[std::min(i, words.size() - 1)];
  }
};

std::vector<TextDocument> corpus(const Vocabulary& vocab, std::mt19937_64& rng) {
  std::vector<TextDocument> docs(kDocs);
  for (size_t d = 0; d < kDocs; ++d) {
    docs[d].node_id = NodeId::new_v7();
    for (size_t i = 0; i < kWordsPerDoc; ++i) {
      docs[d].text += vocab.draw(rng);
      // A full stop follows every ninth word, so a document of 60 words holds six sentence ends.
      docs[d].text += (i % 9 == 8) ? ". " : " ";
    }
  }
  return docs;
}

void bench_tokenize(const char* what, const std::vector<TextDocument>& docs) {
  size_t bytes = 0, tokens = 0;
  const auto t0 = Clock::now();
  for (const auto& d : docs) {
    // Sizes are in UTF-8 bytes, so a Greek or CJK character counts for more than one and the rate
    // is per byte, not per character.
    bytes += d.text.size();
    tokens += text::tokenize(d.text).size();
  }
  const double secs = seconds_since(t0);
  g_sink = tokens;
  report(what, static_cast<double>(bytes) / 1e6, secs, "MB/s");
}

// Asks for the ten best hits of each query. The queries arrive already parsed, so the time covers
// only the ranking.
void bench_search(const char* what, const TextIndex& index, const std::vector<TextQuery>& queries) {
  size_t hits = 0;
  const auto t0 = Clock::now();
  for (const auto& q : queries) hits += bm25::rank(index, q, 10).value().size();
  g_sink = hits;
  report(what, static_cast<double>(queries.size()), seconds_since(t0), "queries/s");
}

}  // namespace

int main() {
  std::mt19937_64 rng(1);
  // Both vocabularies and both corpora draw from one generator, so their order here determines the
  // text. Moving a line or adding a draw changes the data and makes results hard to compare with
  // earlier runs.
  const Vocabulary ascii(rng, false), mixed(rng, true);
  const auto docs = corpus(ascii, rng);
  const auto mixed_docs = corpus(mixed, rng);

  std::printf("text index, %zu documents of %zu words\n", kDocs, kWordsPerDoc);
  bench_tokenize("tokenize, ASCII", docs);
  bench_tokenize("tokenize, mixed Latin/Greek/CJK", mixed_docs);

  auto t0 = Clock::now();
  auto built = TextIndex::build(docs);
  report("build", static_cast<double>(kDocs), seconds_since(t0), "docs/s");
  // Two separate cases: the build may fail, or it may succeed without producing an index. Either
  // ends the run, as everything below needs the object.
  if (!built || !*built) return 1;
  const Bytes object = (*built)->object;
  std::printf("  object %.1f MB, %llu terms\n", static_cast<double>(object.size()) / 1e6,
              static_cast<unsigned long long>((*built)->term_count));

  t0 = Clock::now();
  // Opening is only timed and checked for success; the searches below run on the decoded index.
  auto opened = TextIndex::open(object);
  report("open (term directory)", static_cast<double>(object.size()) / 1e6, seconds_since(t0), "MB/s");
  if (!opened) return 1;

  t0 = Clock::now();
  auto index = TextIndex::decode(object.span());
  report("decode (copy, every list checked)", static_cast<double>(object.size()) / 1e6, seconds_since(t0), "MB/s");
  if (!index) return 1;

  // Four query sets are prepared in advance, so that drawing words and parsing queries stay out of
  // the search times. Words come from the skewed vocabulary, so frequent terms dominate, as they
  // do in the documents.
  std::vector<TextQuery> terms, pairs, phrases, prefixes;
  for (size_t i = 0; i < kQueries; ++i) {
    const std::string a = ascii.draw(rng), b = ascii.draw(rng);
    terms.push_back(text::query_terms(a));
    pairs.push_back(text::query_terms(a + " " + b));
    const auto& doc = docs[rng() % docs.size()].text;
    // Cuts two neighbouring words out of a real document, so the phrase occurs in the corpus. In
    // "ab cd ef gh" with at = 2, the next spaces are 5 and 8, so end = 8 and the slice is "cd ef".
    // Starting in the first half leaves enough words after it.
    const size_t at = doc.find(' ', rng() % (doc.size() / 2));
    const size_t end = doc.find(' ', doc.find(' ', at + 1) + 1);
    phrases.push_back(text::query_terms("\"" + doc.substr(at + 1, end - at - 1) + "\""));
    // Generated ASCII words have at least three letters, so two bytes are always a proper prefix
    // and never split a character.
    prefixes.push_back(text::query_terms(a.substr(0, 2) + "*"));
  }
  bench_search("search, one term (top 10)", *index, terms);
  bench_search("search, two terms (top 10)", *index, pairs);
  bench_search("search, two-word phrase (top 10)", *index, phrases);
  bench_search("search, two-letter prefix (top 10)", *index, prefixes);
  return 0;
}
