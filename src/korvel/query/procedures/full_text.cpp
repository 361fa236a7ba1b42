/*
 * Ranks the text of labelled nodes against a query with BM25. full_text_search sorts the property
 * list, parses the query and asks a matching text index; when there is none, or it gives no
 * answer, bm25_scan reads the label's records and scores them itself. The scan goes over the
 * documents twice, because term weights and the average length depend on the whole corpus and must
 * be known before the first score. Its hits come out by descending score, with ties by ascending
 * node id.
 */
#include "korvel/query/procedures/full_text.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <set>
#include <unordered_map>

#include "korvel/core/profile.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/snapshot_reads.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/sst/text/index.h"

namespace korvel::walker {
namespace {

// Loops test for a remainder of 4095, so the deadline is checked at the 4096th item, the 8192nd
// and so on; a shorter loop doesn't check it.
constexpr size_t kDeadlineCadence = 4096;

// IEEE 754 total order as a signed integer key.
int64_t total_order_key(double d) {
  int64_t bits = std::bit_cast<int64_t>(d);
  // Bits of negative doubles grow with magnitude, so their lower 63 bits are flipped to reverse
  // the order. -0.0 has the bits INT64_MIN and becomes -1, just below the 0 of +0.0.
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

// Comparing keys instead of doubles gives even NaN a fixed place, which std::sort needs for a
// valid ordering. The id decides ties, so equal scores come out the same way on each run.
bool hit_before(const TextHit& a, const TextHit& b) {
  const int64_t ka = total_order_key(a.score), kb = total_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.node_id < b.node_id;
}

}  // namespace

// Clamps instead of wrapping, so doubling a huge limit can't make it small: 2^63 times 2 would
// wrap to 0.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

bool query_is_empty(const TextQuery& query) {
  return query.terms.empty() && query.phrases.empty() && query.prefixes.empty();
}

namespace {

// Whether the phrase's words stand at consecutive positions of `tokens`.
bool has_phrase(const std::vector<std::string>& tokens, const std::vector<std::string>& phrase) {
  // An empty phrase matches nothing. The size test also keeps the loop's first range inside
  // `tokens`.
  if (phrase.empty() || phrase.size() > tokens.size()) return false;
  for (auto at = tokens.begin(); at + static_cast<ptrdiff_t>(phrase.size()) <= tokens.end(); ++at) {
    if (std::equal(phrase.begin(), phrase.end(), at)) return true;
  }
  return false;
}

}  // namespace

// Joins the string values in the order of `text_properties`, with one space between them. Absent
// and non-string properties are skipped; with no string at all the result is empty and the node is
// no document. A present but empty string does count as a document, and so enters the corpus
// statistics.
std::optional<std::string> document_text(const PropertyMap& properties,
                                         const std::vector<std::string>& text_properties) {
  std::optional<std::string> out;
  for (const std::string& name : text_properties) {
    auto it = properties.find(name);
    if (it == properties.end()) continue;
    const std::string* s = it->second.get_if<std::string>();
    if (s == nullptr) continue;
    if (out) {
      *out += ' ';
      *out += *s;
    } else {
      out = *s;
    }
  }
  return out;
}

void sort_scored_ids(std::vector<TextHit>& hits) { std::sort(hits.begin(), hits.end(), hit_before); }

Result<std::vector<TextHit>, QueryError> bm25_scan(const ExecContext& ctx,
                                                   const Bm25ScanRequest& request) {
  const TextQuery& query = request.query;
  // An empty query or a limit of zero ends the call before any record is read. The trimming below
  // relies on `k` being at least 1.
  if ((request.k && *request.k == 0) || query_is_empty(query)) return std::vector<TextHit>{};
  // The filter's keys are loaded along with the text, or the filter would find those properties
  // missing. Duplicates are removed as a key may serve both.
  std::vector<std::string> projection = request.text_properties;
  projection.insert(projection.end(), request.filter_keys.begin(), request.filter_keys.end());
  std::sort(projection.begin(), projection.end());
  projection.erase(std::unique(projection.begin(), projection.end()), projection.end());
  std::vector<NodeRecord> records =
      KORVEL_TRY(scan_label(ctx, request.label, {}, std::optional(std::move(projection))));

  // The term set is the index's: the terms, the words of the phrases and,
  // per prefix, the first 64 distinct document terms in byte order that
  // start with it, so a query ranks alike whether an index answers or not.
  std::set<std::string> term_set(query.terms.begin(), query.terms.end());
  for (const auto& phrase : query.phrases) term_set.insert(phrase.begin(), phrase.end());
  if (!query.prefixes.empty()) {
    std::vector<std::set<std::string>> expansions(query.prefixes.size());
    for (size_t i = 0; i < records.size(); ++i) {
      if (i % kDeadlineCadence == kDeadlineCadence - 1) KORVEL_TRY(limits::deadline_ok(ctx.read));
      auto text = document_text(records[i].properties, request.text_properties);
      if (!text) continue;
      for (std::string& token : text::tokenize(*text)) {
        for (size_t p = 0; p < query.prefixes.size(); ++p) {
          std::set<std::string>& terms = expansions[p];
          if (!token.starts_with(query.prefixes[p]) || terms.contains(token)) continue;
          // Once full, a set takes a token only if it sorts before the current largest, which is
          // then dropped. With a cap of 2 and {ca, cb} held, `cab` goes in and `cb` goes out. The
          // largest only ever shrinks, so a dropped term can't be needed again.
          if (terms.size() == bm25::kMaxPrefixTerms && token > *terms.rbegin()) continue;
          terms.insert(token);
          if (terms.size() > bm25::kMaxPrefixTerms) terms.erase(std::prev(terms.end()));
        }
      }
    }
    for (const auto& terms : expansions) term_set.insert(terms.begin(), terms.end());
  }
  const std::vector<std::string> terms(term_set.begin(), term_set.end());

  // First pass: corpus statistics over every document; each document's
  // length, the counts of the terms and whether it holds every phrase are
  // kept for the second pass.
  const size_t nterms = terms.size();
  // The keys are views into `terms`, which is const and outlives the map; changing it would leave
  // them dangling.
  std::unordered_map<std::string_view, size_t> term_slot;
  for (size_t t = 0; t < nterms; ++t) term_slot.emplace(terms[t], t);
  struct Document {
    size_t record;
    uint64_t length;
    size_t counts;  // offset into `tf`
    bool phrases;   // holds every phrase of the query
  };
  std::vector<Document> documents;
  std::vector<uint32_t> tf;
  std::vector<uint64_t> df(nterms, 0);
  uint64_t total_length = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i % kDeadlineCadence == kDeadlineCadence - 1) KORVEL_TRY(limits::deadline_ok(ctx.read));
    auto text = document_text(records[i].properties, request.text_properties);
    if (!text) continue;
    const std::vector<std::string> tokens = text::tokenize(*text);
    const size_t offset = tf.size();
    // Each document owns a run of nterms counters in one flat array. With 3 terms the second
    // document starts at offset 3, and its term 2 is tf[5].
    tf.resize(offset + nterms, 0);
    for (const std::string& token : tokens) {
      auto it = term_slot.find(token);
      if (it != term_slot.end() && tf[offset + it->second] != UINT32_MAX) ++tf[offset + it->second];
    }
    // Document frequency counts a document once per term however often the term occurs in it,
    // hence a pass over the finished counters.
    for (size_t t = 0; t < nterms; ++t) {
      if (tf[offset + t] != 0) df[t] = saturating_add(df[t], 1);
    }
    const bool phrases = std::all_of(query.phrases.begin(), query.phrases.end(),
                                     [&](const auto& phrase) { return has_phrase(tokens, phrase); });
    // Documents lacking a phrase are recorded too, since they still belong to the corpus and shape
    // its statistics.
    documents.push_back(Document{i, tokens.size(), offset, phrases});
    total_length = saturating_add(total_length, tokens.size());
  }
  const double n = static_cast<double>(documents.size());
  std::vector<double> idf(nterms);
  for (size_t t = 0; t < nterms; ++t) idf[t] = bm25::idf(n, static_cast<double>(df[t]));
  // An empty corpus would divide 0 by 0, and documents without tokens would average 0; the minimum
  // stands in for both.
  const double avgdl = documents.empty()
                           ? bm25::kMinAverageLength
                           : std::max(static_cast<double>(total_length) / n, bm25::kMinAverageLength);

  std::optional<uint64_t> threshold;
  // Hits gather up to this size before a sort and trim, so sorting isn't repeated per hit. For k =
  // 10 it is max(11, 20) = 20: each trim leaves 10, and the next comes after 10 more.
  if (request.k) threshold = std::max(saturating_add(*request.k, 1), saturating_mul(*request.k, 2));
  std::vector<TextHit> buffer;
  for (size_t d = 0; d < documents.size(); ++d) {
    if (d % kDeadlineCadence == kDeadlineCadence - 1) KORVEL_TRY(limits::deadline_ok(ctx.read));
    const Document& doc = documents[d];
    if (!doc.phrases) continue;
    const NodeRecord& record = records[doc.record];
    // The filter runs after the statistics are complete, so it removes hits without changing the
    // scores of the others. It sees the record as `node`, and anything but true, null included,
    // drops the document.
    if (request.filter != nullptr) {
      Row row;
      row.insert_or_assign("node", RuntimeValue(value::property_map_to_runtime(record.clone())));
      auto keep = evaluate(*request.filter, row, ctx.params);
      if (!keep) return unexpected(QueryError(std::move(keep).error()));
      const bool* b = keep->get_if<bool>();
      if (b == nullptr || !*b) continue;
    }
    double score = 0.0;
    for (size_t t = 0; t < nterms; ++t) {
      const uint32_t count = tf[doc.counts + t];
      if (count == 0) continue;
      score += bm25::term_score(count, idf[t], static_cast<double>(doc.length), avgdl);
    }
    // Written as a negation so that NaN is dropped as well as zero and negative scores.
    if (!(score > 0.0)) continue;
    buffer.push_back(TextHit{record.id, score});
    if (threshold && buffer.size() >= *threshold) {
      sort_scored_ids(buffer);
      // Scores are final by now, so a hit outside the best k so far can't return.
      buffer.resize(*request.k);
    }
  }
  if (buffer.size() > 1) sort_scored_ids(buffer);
  if (request.k && buffer.size() > *request.k) buffer.resize(*request.k);
  return buffer;
}

// Expects the properties sorted and without duplicates, as full_text_search prepares them. The
// result points into the snapshot's manifest, or is null if no index has this target.
const TextIndexDescriptor* find_text_index(const Snapshot& snapshot, const std::string& label,
                                           const std::vector<std::string>& sorted_properties) {
  for (const TextIndexDescriptor& d : snapshot.manifest().text_indexes) {
    if (d.same_target(label, sorted_properties)) return &d;
  }
  return nullptr;
}

Result<std::vector<TextHit>, QueryError> full_text_search(const ExecContext& ctx,
                                                          const std::string& label,
                                                          std::vector<std::string> text_properties,
                                                          const std::string& query,
                                                          std::optional<uint64_t> k) {
  // Sorting serves the index lookup and also fixes the order in which document_text joins the
  // values, so the caller's listing order has no effect.
  std::sort(text_properties.begin(), text_properties.end());
  text_properties.erase(std::unique(text_properties.begin(), text_properties.end()),
                        text_properties.end());
  TextQuery parsed = text::query_terms(query);
  if (query_is_empty(parsed)) return std::vector<TextHit>{};
  if (const TextIndexDescriptor* index = find_text_index(ctx.snapshot, label, text_properties)) {
    auto hits = TextIndex::search(ctx.snapshot, index->name, label, parsed, k, ctx.read);
    if (!hits) return unexpected(QueryError(std::move(hits).error()));
    // An index search has three outcomes: an error ends the call, a list of hits is returned even
    // if it is empty, and an empty optional falls through to the scan.
    if (*hits) {
      profile_record("walker::full_text_search.index", 0);
      return std::move(**hits);
    }
  }
  profile_record("walker::full_text_search.scan", 0);
  // The scan gets no filter and no filter keys here, so each document holding the phrases with a
  // positive score can be a hit.
  return bm25_scan(ctx, Bm25ScanRequest{k, label, std::move(text_properties), std::move(parsed),
                                        nullptr, {}});
}

}  // namespace korvel::walker
