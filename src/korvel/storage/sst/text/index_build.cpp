// TextIndex::build: the documents are cut into ranges that are tokenised on
// threads of their own, each range collecting its terms' postings already
// in their wire form. A term's list is then its ranges' bytes in range
// order, which are ascending by document, so the object is the same bytes
// whatever the number of ranges.
#include <algorithm>
#include <limits>
#include <numeric>
#include <queue>
#include <unordered_map>

#include "korvel/core/keyed_hash.h"
#include "korvel/core/little_endian.h"
#include "korvel/core/parallel_parts.h"
#include "korvel/storage/sst/text/index.h"
#include "korvel/storage/sst/text/tokenize.h"

namespace korvel {

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
// Text bytes worth a thread of their own.
constexpr uint64_t kTextBytesPerPart = uint64_t{1} << 20;
// More ranges than threads a machine runs at once gain nothing.
constexpr size_t kMaxRanges = 64;

StorageError encode_failed(const std::string& message) {
  return StorageError::invariant("text index encode failed: " + message);
}

// One term's postings within a range of documents: the encoded postings
// (doc, tf, position count, positions) and how many there are.
struct RangeList {
  std::string bytes;
  uint64_t count = 0;
};

using RangeTerms = std::unordered_map<std::string, RangeList, KeyedHash, std::equal_to<>>;

// What one range of documents [begin, end) adds to the object.
struct Range {
  size_t begin = 0;
  size_t end = 0;
  std::vector<uint32_t> lengths;
  uint64_t total_len = 0;
  RangeTerms terms;
  std::vector<std::pair<std::string_view, const RangeList*>> sorted;  // by term
  std::optional<size_t> too_long;  // the first document with more than u32 tokens
};

void append_posting(RangeList& list, uint32_t doc, std::span<const uint32_t> positions) {
  std::string& b = list.bytes;
  const size_t at = b.size();
  b.resize(at + kTextPositionsAt + 4 * positions.size());
  auto* p = reinterpret_cast<uint8_t*>(b.data() + at);
  le::store_u32(p, doc);
  le::store_u32(p + 4, static_cast<uint32_t>(positions.size()));
  le::store_u64(p + 8, positions.size());
  p += kTextPositionsAt;
  for (uint32_t position : positions) {
    le::store_u32(p, position);
    p += 4;
  }
  ++list.count;
}

void build_range(std::span<const TextDocument> documents, Range& range) {
  text::TokenBuffer tokens;
  std::vector<uint32_t> order;
  range.lengths.reserve(range.end - range.begin);
  for (size_t d = range.begin; d < range.end; ++d) {
    tokens.clear();
    text::tokenize(documents[d].text, tokens);
    const size_t n = tokens.size();
    if (n > kU32Max) {
      range.too_long = d;
      return;
    }
    range.lengths.push_back(static_cast<uint32_t>(n));
    range.total_len += n;
    // The document's tokens grouped by term, each group's positions ascending.
    order.resize(n);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      const int c = tokens[a].compare(tokens[b]);
      return c != 0 ? c < 0 : a < b;
    });
    for (size_t i = 0; i < n;) {
      const std::string_view term = tokens[order[i]];
      size_t j = i + 1;
      while (j < n && tokens[order[j]] == term) ++j;
      auto it = range.terms.find(term);
      if (it == range.terms.end()) it = range.terms.emplace(std::string(term), RangeList()).first;
      append_posting(it->second, static_cast<uint32_t>(d), std::span(order).subspan(i, j - i));
      i = j;
    }
  }
  range.sorted.reserve(range.terms.size());
  for (const auto& [term, list] : range.terms) range.sorted.emplace_back(term, &list);
  std::sort(range.sorted.begin(), range.sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
}

// One term of the object and its lists, one per range that has it, in range
// order: lists[first, last) of the flat list.
struct ObjectTerm {
  std::string_view text;
  size_t first = 0;
  size_t last = 0;
  uint64_t count = 0;  // postings
  uint64_t at = 0;     // the entry's offset in the object
};

struct Terms {
  std::vector<ObjectTerm> terms;
  std::vector<const RangeList*> lists;
};

// The ranges' sorted terms merged into one ascending list; a term held by
// several ranges gathers their lists in range order.
Terms merge_terms(const std::vector<Range>& ranges) {
  using Head = std::pair<size_t, size_t>;  // (range, position in its sorted terms)
  auto after = [&](const Head& a, const Head& b) {
    const std::string_view x = ranges[a.first].sorted[a.second].first;
    const std::string_view y = ranges[b.first].sorted[b.second].first;
    return x != y ? y < x : b.first < a.first;
  };
  std::priority_queue<Head, std::vector<Head>, decltype(after)> heads(after);
  size_t total = 0;
  for (size_t r = 0; r < ranges.size(); ++r) {
    total += ranges[r].sorted.size();
    if (!ranges[r].sorted.empty()) heads.push({r, 0});
  }
  Terms out;
  out.lists.reserve(total);
  while (!heads.empty()) {
    const auto [r, k] = heads.top();
    heads.pop();
    const auto& [text, list] = ranges[r].sorted[k];
    if (out.terms.empty() || out.terms.back().text != text) {
      out.terms.push_back(ObjectTerm{text, out.lists.size(), out.lists.size(), 0, 0});
    }
    out.lists.push_back(list);
    out.terms.back().last = out.lists.size();
    out.terms.back().count += list->count;
    if (k + 1 < ranges[r].sorted.size()) heads.push({r, k + 1});
  }
  return out;
}

bool add(uint64_t& total, uint64_t n) { return !__builtin_add_overflow(total, n, &total); }

uint8_t* put_u64(uint8_t* p, uint64_t v) {
  le::store_u64(p, v);
  return p + 8;
}

}  // namespace

Result<std::optional<BuiltTextIndex>, StorageError> TextIndex::build(std::span<const TextDocument> documents) {
  uint64_t text_bytes = 0;
  for (const TextDocument& d : documents) text_bytes += d.text.size();
  return build(documents, parts_for(text_bytes, kTextBytesPerPart));
}

Result<std::optional<BuiltTextIndex>, StorageError> TextIndex::build(std::span<const TextDocument> documents,
                                                                     size_t parts) {
  if (documents.empty()) return std::optional<BuiltTextIndex>();
  if (documents.size() > kU32Max)
    return unexpected(encode_failed("more than " + std::to_string(kU32Max) + " documents"));

  // Ranges of about equal document counts, never empty.
  const size_t n = documents.size();
  parts = std::clamp<size_t>(parts, 1, std::min<size_t>(n, kMaxRanges));
  std::vector<Range> ranges(parts);
  for (size_t r = 0; r < parts; ++r) {
    ranges[r].begin = n / parts * r + std::min(r, n % parts);
    ranges[r].end = ranges[r].begin + n / parts + (r < n % parts ? 1 : 0);
  }
  run_parts(parts, [&](size_t r) { build_range(documents, ranges[r]); });
  for (const Range& range : ranges) {
    if (range.too_long)
      return unexpected(encode_failed("document " + std::to_string(*range.too_long) + " has more than " +
                                      std::to_string(kU32Max) + " tokens"));
  }

  Terms merged = merge_terms(ranges);
  // The object's size and where each term's entry starts.
  uint64_t size = kTextIndexMagicSize + kTextIndexBodyFixedSize;
  bool fits = add(size, uint64_t{n} * (kTextIndexNodeIdSize + 4));
  for (ObjectTerm& t : merged.terms) {
    t.at = size;
    fits = fits && add(size, kTextIndexTermFixedSize + t.text.size());
    for (size_t k = t.first; fits && k < t.last; ++k) fits = add(size, merged.lists[k]->bytes.size());
  }
  if (!fits) return unexpected(encode_failed("text index body size overflows"));

  BuiltTextIndex built;
  built.doc_count = n;
  built.term_count = merged.terms.size();
  for (const Range& range : ranges) built.total_len += range.total_len;
  const auto [min_it, max_it] =
      std::minmax_element(documents.begin(), documents.end(),
                          [](const TextDocument& a, const TextDocument& b) { return a.node_id < b.node_id; });
  built.min_key = min_it->node_id;
  built.max_key = max_it->node_id;

  std::string object;
  object.resize_and_overwrite(static_cast<size_t>(size), [&](char* data, size_t length) {
    auto* base = reinterpret_cast<uint8_t*>(data);
    std::copy(kTextIndexMagic.begin(), kTextIndexMagic.end(), data);
    uint8_t* p = base + kTextIndexMagicSize;
    le::store_u32(p, static_cast<uint32_t>(n));
    p = put_u64(p + 4, built.total_len);
    p = put_u64(p, n);
    uint8_t* const ids = p;
    p = put_u64(ids + kTextIndexNodeIdSize * n, n);
    uint8_t* const lengths = p;
    put_u64(lengths + 4 * n, merged.terms.size());
    // Each thread writes its range's documents and a share of the terms
    // cut by their entries' bytes.
    const uint64_t terms_from = merged.terms.empty() ? length : merged.terms.front().at;
    run_parts(parts, [&](size_t r) {
      const Range& range = ranges[r];
      for (size_t d = range.begin; d < range.end; ++d) {
        std::copy(documents[d].node_id.bytes.begin(), documents[d].node_id.bytes.end(),
                  ids + kTextIndexNodeIdSize * d);
        le::store_u32(lengths + 4 * d, range.lengths[d - range.begin]);
      }
      const auto first_at = [&](size_t part) {
        const uint64_t cut = terms_from + (length - terms_from) / parts * part;
        return std::partition_point(merged.terms.begin(), merged.terms.end(),
                                    [&](const ObjectTerm& t) { return t.at < cut; });
      };
      const auto last = r + 1 == parts ? merged.terms.end() : first_at(r + 1);
      for (auto t = first_at(r); t != last; ++t) {
        uint8_t* q = put_u64(base + t->at, t->text.size());
        q = std::copy(t->text.begin(), t->text.end(), q);
        q = put_u64(q, t->count);
        for (size_t k = t->first; k < t->last; ++k) {
          const std::string& bytes = merged.lists[k]->bytes;
          q = std::copy(bytes.begin(), bytes.end(), q);
        }
      }
    });
    return length;
  });
  built.object = Bytes(std::move(object));
  return std::optional<BuiltTextIndex>(std::move(built));
}

}  // namespace korvel
