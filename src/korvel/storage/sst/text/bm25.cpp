#include "korvel/storage/sst/text/bm25.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <unordered_map>

#include "korvel/core/keyed_hash.h"
#include "korvel/core/little_endian.h"

namespace korvel::bm25 {
namespace {

// The per-document score sums, each built in the order of the calls. Dense
// arrays when the postings to visit are many compared with the documents:
// they are kept per thread between searches and only the touched slots are
// cleared. Otherwise the contributions are listed and summed per document
// after a stable sort, which keeps each document's order of additions.
class Accumulator {
 public:
  Accumulator(uint32_t doc_count, uint64_t postings_to_visit)
      : dense_(postings_to_visit >= doc_count / 8), buffers_(dense_ ? &dense_buffers() : nullptr) {
    if (dense_) {
      if (buffers_->scores.size() < doc_count) {
        buffers_->scores.resize(doc_count, 0.0);
        buffers_->seen.resize(doc_count, 0);
      }
      buffers_->docs.clear();
    } else {
      listed_.reserve(postings_to_visit);
    }
  }
  ~Accumulator() {
    if (!dense_) return;
    for (uint32_t d : buffers_->docs) {
      buffers_->scores[d] = 0.0;
      buffers_->seen[d] = 0;
    }
    buffers_->docs.clear();
  }
  Accumulator(const Accumulator&) = delete;
  Accumulator& operator=(const Accumulator&) = delete;

  void add(uint32_t doc, double contribution) {
    if (!dense_) {
      listed_.push_back({doc, contribution});
      return;
    }
    if (!buffers_->seen[doc]) {
      buffers_->seen[doc] = 1;
      buffers_->docs.push_back(doc);
    }
    buffers_->scores[doc] += contribution;
  }

  template <class F>
  void for_each(F&& f) {
    if (dense_) {
      for (uint32_t d : buffers_->docs) f(d, buffers_->scores[d]);
      return;
    }
    std::stable_sort(listed_.begin(), listed_.end(),
                     [](const Listed& a, const Listed& b) { return a.doc < b.doc; });
    for (size_t i = 0; i < listed_.size();) {
      const uint32_t doc = listed_[i].doc;
      double sum = 0.0;
      for (; i < listed_.size() && listed_[i].doc == doc; ++i) sum += listed_[i].contribution;
      f(doc, sum);
    }
  }

 private:
  struct Buffers {
    std::vector<double> scores;
    std::vector<uint8_t> seen;
    std::vector<uint32_t> docs;
  };
  struct Listed {
    uint32_t doc;
    double contribution;
  };
  static Buffers& dense_buffers() {
    thread_local Buffers buffers;
    return buffers;
  }

  bool dense_;
  Buffers* buffers_;
  std::vector<Listed> listed_;
};

// A posting of a checked list, its positions left in place.
struct PostingRef {
  uint32_t doc;
  uint32_t tf;
  const uint8_t* positions;
};

std::vector<PostingRef> refs_of(const TextIndex& index, size_t term) {
  std::vector<PostingRef> out;
  out.reserve(static_cast<size_t>(index.posting_count(term)));
  index.for_each_posting(term, [&](uint32_t doc, uint32_t tf, const uint8_t* positions) {
    out.push_back({doc, tf, positions});
  });
  return out;
}

const PostingRef* find_doc(const std::vector<PostingRef>& list, uint32_t doc) {
  const auto it = std::lower_bound(list.begin(), list.end(), doc,
                                   [](const PostingRef& p, uint32_t d) { return p.doc < d; });
  return it != list.end() && it->doc == doc ? &*it : nullptr;
}

bool has_position(const PostingRef& posting, uint32_t position) {
  size_t lo = 0, hi = posting.tf;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const uint32_t v = le::load_u32(posting.positions + 4 * mid);
    if (v == position) return true;
    if (v < position) lo = mid + 1; else hi = mid;
  }
  return false;
}

bool contains(const std::optional<std::vector<uint32_t>>& filter, uint32_t doc) {
  return !filter || std::binary_search(filter->begin(), filter->end(), doc);
}

// Maps a score to an unsigned key whose ascending order is the IEEE 754
// total order, with -0 folded onto +0.
uint64_t order_key(double score) {
  if (score == 0.0) score = 0.0;
  const uint64_t bits = std::bit_cast<uint64_t>(score);
  return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

bool hit_before(const TextHit& a, const TextHit& b) {
  const uint64_t ka = order_key(a.score), kb = order_key(b.score);
  return ka != kb ? ka > kb : a.node_id < b.node_id;
}

// Sorts and cuts to the limit. Hits that tie under hit_before have the same
// node id and score, so selecting the first k equals a stable sort's prefix.
void sort_and_cut(std::vector<TextHit>& hits, std::optional<uint64_t> limit) {
  if (limit && *limit < hits.size()) {
    const auto k = static_cast<ptrdiff_t>(*limit);
    std::partial_sort(hits.begin(), hits.begin() + k, hits.end(), hit_before);
    hits.resize(static_cast<size_t>(k));
  } else {
    sort_hits(hits);
  }
}

// A term's contributions for the small tf and document lengths that most
// postings have, each computed once by term_score itself (so the same
// value); a long list then pays a table load instead of a division.
class ScoreTable {
 public:
  ScoreTable(const TextIndex& index, size_t list, double doc_count, double avgdl)
      : idf_(idf(doc_count, static_cast<double>(index.posting_count(list)))), avgdl_(avgdl) {
    filled_ = index.posting_count(list) >= kMinPostings;
    if (!filled_) return;
    for (uint32_t tf = 1; tf < kTf; ++tf)
      for (uint32_t dl = 0; dl < kLength; ++dl) table_[tf][dl] = compute(tf, dl);
  }
  double score(uint32_t tf, uint32_t dl) const {
    if (filled_ && tf < kTf && dl < kLength) return table_[tf][dl];
    return compute(tf, dl);
  }

 private:
  static constexpr uint32_t kTf = 4;
  static constexpr uint32_t kLength = 64;
  static constexpr uint64_t kMinPostings = 1024;
  double compute(uint32_t tf, uint32_t dl) const {
    return term_score(static_cast<double>(tf), idf_, static_cast<double>(dl), avgdl_);
  }
  double idf_;
  double avgdl_;
  bool filled_ = false;
  double table_[kTf][kLength];
};

// The best k hits in a heap whose top is the worst kept one; the same hits
// as a full sort's prefix, since hits that tie are equal.
class TopHits {
 public:
  // `later_ids_lose`: documents are offered in ascending order and document
  // order is node id order, so a hit that ties the worst kept score has a
  // node id no less than every kept one and loses without reading its id.
  TopHits(const TextIndex& index, size_t k, bool later_ids_lose = false)
      : index_(index), k_(k), later_ids_lose_(later_ids_lose) {
    hits_.reserve(k);
  }
  // Whether a document scoring `score` cannot enter: a score below the worst
  // kept one loses whatever its node id.
  bool loses(double score) const { return loses_key(order_key(score)); }
  // The same for a score's order_key.
  bool loses_key(uint64_t key) const {
    if (hits_.size() < k_) return false;
    if (k_ == 0) return true;
    return key < worst_ || (key == worst_ && later_ids_lose_);
  }
  void offer(uint32_t doc, double score) {
    if (loses(score)) return;
    const TextHit hit{index_.node_id(doc), score};
    if (hits_.size() < k_) {
      hits_.push_back(hit);
      std::push_heap(hits_.begin(), hits_.end(), hit_before);
    } else if (hit_before(hit, hits_.front())) {
      std::pop_heap(hits_.begin(), hits_.end(), hit_before);
      hits_.back() = hit;
      std::push_heap(hits_.begin(), hits_.end(), hit_before);
    } else {
      return;
    }
    if (hits_.size() == k_) worst_ = order_key(hits_.front().score);
  }
  std::vector<TextHit> sorted() {
    std::sort_heap(hits_.begin(), hits_.end(), hit_before);
    return std::move(hits_);
  }

 private:
  const TextIndex& index_;
  size_t k_;
  bool later_ids_lose_;
  uint64_t worst_ = 0;
  std::vector<TextHit> hits_;
};

}  // namespace

double idf(double doc_count, double df) {
  return std::log((doc_count - df + kIdfSmoothing) / (df + kIdfSmoothing) + 1.0);
}

double term_score(double tf, double idf, double dl, double avgdl) {
  if (tf == 0.0) return 0.0;
  return ((tf * kK1PlusOne) * idf) / ((((dl / avgdl) * kB) + kOneMinusB) * kK1 + tf);
}

double average_length(const TextIndex& index) {
  if (index.doc_count() == 0) return kMinAverageLength;
  return std::max(static_cast<double>(index.total_len()) / static_cast<double>(index.doc_count()),
                  kMinAverageLength);
}

std::vector<std::string_view> term_set(const TextIndex& index, const TextQuery& query) {
  std::vector<std::string_view> out(query.terms.begin(), query.terms.end());
  for (const auto& phrase : query.phrases) out.insert(out.end(), phrase.begin(), phrase.end());
  for (const std::string& prefix : query.prefixes) {
    size_t added = 0;
    for (size_t i = index.lower_bound(prefix); i < index.term_count(); ++i) {
      const std::string_view term = index.term(i);
      if (added == kMaxPrefixTerms || !term.starts_with(prefix)) break;
      out.push_back(term);
      ++added;
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<std::vector<uint32_t>, StorageError> phrase_matches(const TextIndex& index,
                                                           const std::vector<std::string>& phrase) {
  std::vector<uint32_t> matches;
  if (phrase.empty()) return matches;
  std::vector<size_t> terms;
  terms.reserve(phrase.size());
  for (const std::string& word : phrase) {
    const std::optional<size_t> t = index.term_index(word);
    if (!t) return matches;
    terms.push_back(*t);
  }
  for (size_t t : terms) KORVEL_TRY(index.check_postings(t));
  std::vector<std::vector<PostingRef>> lists(terms.size());
  for (size_t i = 1; i < terms.size(); ++i) lists[i] = refs_of(index, terms[i]);
  std::vector<const PostingRef*> later(phrase.size());
  index.for_each_posting(terms[0], [&](uint32_t doc, uint32_t tf, const uint8_t* positions) {
    bool all = true;
    for (size_t i = 1; i < lists.size() && all; ++i) {
      later[i] = find_doc(lists[i], doc);
      all = later[i] != nullptr;
    }
    if (!all) return;
    for (uint32_t j = 0; j < tf; ++j) {
      const uint32_t p = le::load_u32(positions + 4 * j);
      bool match = true;
      for (size_t i = 1; i < lists.size() && match; ++i)
        match = has_position(*later[i], p + static_cast<uint32_t>(i));
      if (match) {
        matches.push_back(doc);
        break;
      }
    }
  });
  return matches;
}

Result<std::optional<std::vector<uint32_t>>, StorageError> phrase_filter(
    const TextIndex& index, const std::vector<std::vector<std::string>>& phrases) {
  if (phrases.empty()) return std::optional<std::vector<uint32_t>>();
  std::vector<uint32_t> filter = KORVEL_TRY(phrase_matches(index, phrases[0]));
  for (size_t i = 1; i < phrases.size() && !filter.empty(); ++i) {
    const std::vector<uint32_t> next = KORVEL_TRY(phrase_matches(index, phrases[i]));
    std::vector<uint32_t> both;
    std::set_intersection(filter.begin(), filter.end(), next.begin(), next.end(),
                          std::back_inserter(both));
    filter = std::move(both);
  }
  return std::optional<std::vector<uint32_t>>(std::move(filter));
}

void sort_hits(std::vector<TextHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), hit_before);
}

std::vector<TextHit> merge_hits(const std::vector<TextHit>& hits, std::optional<uint64_t> limit) {
  std::unordered_map<NodeId, double, KeyedHash> merged;
  merged.reserve(hits.size());
  for (const TextHit& hit : hits) {
    const auto [it, inserted] = merged.try_emplace(hit.node_id, hit.score);
    if (!inserted && hit.score > it->second) it->second = hit.score;
  }
  std::vector<TextHit> out;
  out.reserve(merged.size());
  for (const auto& [id, score] : merged) out.push_back({id, score});
  sort_and_cut(out, limit);
  return out;
}

Result<std::vector<TextHit>, StorageError> rank(const TextIndex& index, const TextQuery& query,
                                                std::optional<uint64_t> limit) {
  const double n = static_cast<double>(index.doc_count());
  const double avgdl = average_length(index);
  const std::vector<std::string_view> terms = term_set(index, query);
  const std::optional<std::vector<uint32_t>> filter = KORVEL_TRY(phrase_filter(index, query.phrases));
  if (filter && filter->empty()) return std::vector<TextHit>();

  std::vector<size_t> lists;
  uint64_t to_visit = 0;
  for (std::string_view t : terms)
    if (const std::optional<size_t> i = index.term_index(t)) {
      lists.push_back(*i);
      to_visit += index.posting_count(*i);
    }
  if (filter) to_visit = std::min<uint64_t>(to_visit, filter->size());

  std::vector<TextHit> hits;
  // One list without a filter: each document's score is its one
  // contribution, so the postings go straight to the top-k heap.
  if (lists.size() == 1 && !filter && limit) {
    const ScoreTable table(index, lists[0], n, avgdl);
    TopHits top(index, static_cast<size_t>(std::min<uint64_t>(*limit, index.doc_count())),
                index.ids_ascending());
    // A score falls as the length grows (every step of term_score is
    // monotone in it), and a document is no shorter than its tf (one
    // position each) or the shortest document: a posting whose best score
    // at that length loses is passed without reading its length.
    const uint32_t shortest = index.shortest_doc_length();
    const auto best_key = [&](uint32_t tf) { return order_key(table.score(tf, std::max(tf, shortest))); };
    std::array<uint64_t, 4> best_keys{};  // for the small tf of most postings
    for (uint32_t tf = 1; tf < best_keys.size(); ++tf) best_keys[tf] = best_key(tf);
    // Inlined into the walk: most postings end at the first test.
    const auto visit = [&](uint32_t doc, uint32_t tf, const uint8_t*) __attribute__((always_inline)) {
      if (top.loses_key(tf < best_keys.size() ? best_keys[tf] : best_key(tf))) return;
      top.offer(doc, table.score(tf, index.doc_length(doc)));
    };
    KORVEL_TRY(index.visit_postings(lists[0], visit));
    return merge_hits(top.sorted(), limit);
  }

  Accumulator scores(index.doc_count(), to_visit);
  for (size_t list : lists) {
    const ScoreTable table(index, list, n, avgdl);
    KORVEL_TRY(index.visit_postings(list, [&](uint32_t doc, uint32_t tf, const uint8_t*) {
      if (!contains(filter, doc)) return;
      scores.add(doc, table.score(tf, index.doc_length(doc)));
    }));
  }

  if (limit && *limit == 0) return hits;
  if (!limit) {
    scores.for_each([&](uint32_t d, double s) { hits.push_back({index.node_id(d), s}); });
    sort_hits(hits);
    return merge_hits(hits, limit);
  }
  TopHits top(index, static_cast<size_t>(std::min<uint64_t>(*limit, index.doc_count())));
  scores.for_each([&](uint32_t d, double s) { top.offer(d, s); });
  return merge_hits(top.sorted(), limit);
}

}  // namespace korvel::bm25
