// Okapi BM25 ranking over one decoded full-text index: the term set of a
// query (with prefix expansion), the phrase filter, the per-document scores
// and the ordered hits. These steps need no snapshot; the search that
// decides whether a stored index may answer for a snapshot calls `rank`
// once it trusts the index.
//
// All arithmetic is binary64 in a fixed order of operations (this file is
// compiled without floating-point contraction), so a score is the same
// everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/storage/sst/text/index.h"
#include "korvel/storage/sst/text/tokenize.h"

namespace korvel {

// One scored node.
struct TextHit {
  NodeId node_id;
  double score = 0.0;

  friend bool operator==(const TextHit&, const TextHit&) = default;
};

namespace bm25 {

// k1 = 1.5 and b = 0.75, as they enter the formula.
inline constexpr double kK1PlusOne = 2.5;
inline constexpr double kK1 = 1.5;
inline constexpr double kB = 0.75;
inline constexpr double kOneMinusB = 0.25;
// idf smoothing; also the floor of the average document length.
inline constexpr double kIdfSmoothing = 0.5;
inline constexpr double kMinAverageLength = 1.0;
// A prefix adds at most this many index terms.
inline constexpr size_t kMaxPrefixTerms = 64;

// ln((N − df + 0.5) / (df + 0.5) + 1.0).
double idf(double doc_count, double df);
// ((tf × 2.5) × idf) / ((((dl / avgdl) × 0.75) + 0.25) × 1.5 + tf); 0 when tf is 0.
double term_score(double tf, double idf, double dl, double avgdl);
// max(total_len / N, 1.0), or 1.0 for an index without documents.
double average_length(const TextIndex& index);

// The query's terms, the words of its phrases and, per prefix, the first 64
// index terms that start with it; ascending byte order, each once. The views
// point into the query and the index.
std::vector<std::string_view> term_set(const TextIndex& index, const TextQuery& query);
// The views would outlive a temporary query or index.
std::vector<std::string_view> term_set(const TextIndex& index, TextQuery&& query) = delete;
std::vector<std::string_view> term_set(TextIndex&& index, const TextQuery& query) = delete;

// The documents (ascending indices) in which some position of a phrase's
// first word is followed by each later word at its offset. A phrase with a
// word that is no index term matches nothing.
// Fails when a list it reads breaks the format's rules.
Result<std::vector<uint32_t>, StorageError> phrase_matches(const TextIndex& index,
                                                           const std::vector<std::string>& phrase);

// The intersection of the phrases' matches, or nullopt without phrases.
// Phrases after the filter became empty are not evaluated.
Result<std::optional<std::vector<uint32_t>>, StorageError> phrase_filter(
    const TextIndex& index, const std::vector<std::vector<std::string>>& phrases);

// Orders hits by score descending, then node id ascending (stable). Scores
// compare as numbers, with -0 equal to +0; a NaN, which no index yields,
// sorts by the IEEE 754 total order so that the order stays well defined.
void sort_hits(std::vector<TextHit>& hits);

// Keeps one hit per node id, the highest score (an id keeps its first score
// unless a later one is strictly greater), then sorts and cuts to `limit`.
std::vector<TextHit> merge_hits(const std::vector<TextHit>& hits, std::optional<uint64_t> limit);

// Scores the index's documents for the query and returns at most `limit`
// hits in hit order. A document's score is the sum over the term set, in
// ascending byte order, of the contributions of its terms; with phrases,
// only documents matching every phrase are scored. Fails when a posting
// list it reads breaks the format's rules (the index cannot answer).
Result<std::vector<TextHit>, StorageError> rank(const TextIndex& index, const TextQuery& query,
                          std::optional<uint64_t> limit);

}  // namespace bm25
}  // namespace korvel
