#include "korvel/storage/sst/text/index.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "korvel/core/keyed_hash.h"
#include "korvel/storage/sst/text/tokenize.h"

namespace korvel {

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

StorageError encode_failed(const std::string& message) {
  return StorageError::invariant("text index encode failed: " + message);
}

StorageError decode_failed(const std::string& message) {
  return StorageError::invariant("text index decode failed: " + message);
}

using TermMap = std::unordered_map<std::string, std::vector<TextPosting>, KeyedHash,
                                   std::equal_to<>>;

// Adds one document's postings: its tokens grouped by term, each group's
// positions ascending.
void add_document(uint32_t doc, std::vector<std::string>& tokens, TermMap& terms) {
  std::vector<uint32_t> order(tokens.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const int c = tokens[a].compare(tokens[b]);
    return c != 0 ? c < 0 : a < b;
  });
  for (size_t i = 0; i < order.size();) {
    size_t j = i + 1;
    while (j < order.size() && tokens[order[j]] == tokens[order[i]]) ++j;
    TextPosting posting;
    posting.doc = doc;
    posting.tf = static_cast<uint32_t>(j - i);
    posting.positions.assign(order.begin() + static_cast<ptrdiff_t>(i),
                             order.begin() + static_cast<ptrdiff_t>(j));
    std::string& term = tokens[order[i]];
    auto it = terms.find(std::string_view(term));
    if (it == terms.end()) it = terms.emplace(std::move(term), std::vector<TextPosting>()).first;
    it->second.push_back(std::move(posting));
    i = j;
  }
}

std::string magic_list(std::span<const uint8_t> magic) {
  std::string out = "[";
  for (size_t i = 0; i < magic.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(magic[i]);
  }
  return out + "]";
}

// Keeps one entry per term, the last one listed, in ascending term order.
void normalise_terms(std::vector<TermPostings>& postings) {
  const auto ascending = [](const TermPostings& a, const TermPostings& b) {
    return a.term < b.term;
  };
  if (std::adjacent_find(postings.begin(), postings.end(), [](const auto& a, const auto& b) {
        return !(a.term < b.term);
      }) == postings.end())
    return;
  std::stable_sort(postings.begin(), postings.end(), ascending);
  size_t out = 0;
  for (size_t i = 0; i < postings.size(); ++i) {
    if (i + 1 < postings.size() && postings[i + 1].term == postings[i].term) continue;
    if (out != i) postings[out] = std::move(postings[i]);
    ++out;
  }
  postings.resize(out);
}

std::string quoted(const std::string& term) { return "\"" + term + "\""; }

// The invariants of a built object that scoring and phrase matching index by.
Result<void, StorageError> check_invariants(const TextIndexBody& body) {
  const uint64_t n = body.doc_count;
  if (body.node_ids.size() != n || body.doc_lengths.size() != n)
    return unexpected(decode_failed("doc_count " + std::to_string(n) + " does not match " +
                                    std::to_string(body.node_ids.size()) + " node ids and " +
                                    std::to_string(body.doc_lengths.size()) +
                                    " document lengths"));
  uint64_t sum = 0;
  for (uint32_t len : body.doc_lengths) sum += len;
  if (sum != body.total_len)
    return unexpected(decode_failed("total_len " + std::to_string(body.total_len) +
                                    " is not the sum of document lengths " + std::to_string(sum)));
  for (const TermPostings& entry : body.postings) {
    const std::string term = quoted(entry.term);
    for (size_t i = 0; i < entry.list.size(); ++i) {
      const TextPosting& p = entry.list[i];
      const std::string where = "posting of term " + term + " for document " + std::to_string(p.doc);
      if (p.doc >= n)
        return unexpected(decode_failed(where + " is beyond " + std::to_string(n) + " documents"));
      if (i > 0 && p.doc <= entry.list[i - 1].doc)
        return unexpected(decode_failed(where + " is out of document order"));
      if (p.tf == 0 || p.tf != p.positions.size())
        return unexpected(decode_failed(where + " has tf " + std::to_string(p.tf) + " and " +
                                        std::to_string(p.positions.size()) + " positions"));
      const uint32_t len = body.doc_lengths[p.doc];
      for (size_t k = 0; k < p.positions.size(); ++k) {
        if (k > 0 && p.positions[k] <= p.positions[k - 1])
          return unexpected(decode_failed(where + " has positions out of order"));
        if (p.positions[k] >= len)
          return unexpected(decode_failed(where + " has position " +
                                          std::to_string(p.positions[k]) +
                                          " beyond its length " + std::to_string(len)));
      }
    }
  }
  return {};
}

}  // namespace

Result<std::optional<BuiltTextIndex>, StorageError> TextIndex::build(
    std::span<const TextDocument> documents) {
  if (documents.empty()) return std::optional<BuiltTextIndex>();
  if (documents.size() > kU32Max)
    return unexpected(encode_failed("more than " + std::to_string(kU32Max) + " documents"));

  TextIndexBody body;
  body.node_ids.reserve(documents.size());
  body.doc_lengths.reserve(documents.size());
  TermMap terms;
  for (size_t d = 0; d < documents.size(); ++d) {
    std::vector<std::string> tokens = text::tokenize(documents[d].text);
    if (tokens.size() > kU32Max)
      return unexpected(encode_failed("document " + std::to_string(d) + " has more than " +
                                      std::to_string(kU32Max) + " tokens"));
    body.node_ids.push_back(documents[d].node_id);
    body.doc_lengths.push_back(static_cast<uint32_t>(tokens.size()));
    ++body.doc_count;
    body.total_len += tokens.size();
    add_document(static_cast<uint32_t>(d), tokens, terms);
  }

  body.postings.reserve(terms.size());
  for (auto& [term, list] : terms) body.postings.push_back({term, std::move(list)});
  terms.clear();
  std::sort(body.postings.begin(), body.postings.end(),
            [](const TermPostings& a, const TermPostings& b) { return a.term < b.term; });

  const auto [min_it, max_it] = std::minmax_element(body.node_ids.begin(), body.node_ids.end());
  BuiltTextIndex built;
  built.min_key = *min_it;
  built.max_key = *max_it;
  built.doc_count = body.doc_count;
  built.term_count = body.postings.size();
  built.total_len = body.total_len;
  auto object = encode_text_index_object(body);
  if (!object) return unexpected(encode_failed(object.error()));
  built.object = Bytes(std::move(*object));
  return std::optional<BuiltTextIndex>(std::move(built));
}

Result<TextIndex, StorageError> TextIndex::decode(std::span<const uint8_t> object) {
  if (object.size() < kTextIndexMagicSize)
    return unexpected(StorageError::invariant("text index body too short for magic"));
  const auto magic = object.first(kTextIndexMagicSize);
  if (!std::equal(magic.begin(), magic.end(), kTextIndexMagic.begin()))
    return unexpected(StorageError::invariant("text index magic mismatch: " + magic_list(magic)));

  compact_binary::Reader in(object.subspan(kTextIndexMagicSize));
  auto body = decode_text_index_body(in);
  if (!body) return unexpected(decode_failed(body.error().message));
  normalise_terms(body->postings);
  KORVEL_TRY(check_invariants(*body));

  TextIndex index;
  index.doc_count_ = body->doc_count;
  index.total_len_ = body->total_len;
  index.node_ids_ = std::move(body->node_ids);
  index.doc_lengths_ = std::move(body->doc_lengths);
  index.postings_ = std::move(body->postings);
  index.sorted_node_ids_ = index.node_ids_;
  std::sort(index.sorted_node_ids_.begin(), index.sorted_node_ids_.end());
  return index;
}

const std::vector<TextPosting>* TextIndex::find(std::string_view term) const {
  const auto entries = terms_from(term);
  if (entries.empty() || entries.front().term != term) return nullptr;
  return &entries.front().list;
}

std::span<const TermPostings> TextIndex::terms_from(std::string_view term) const {
  const auto it = std::lower_bound(
      postings_.begin(), postings_.end(), term,
      [](const TermPostings& entry, std::string_view t) { return entry.term < t; });
  return {it, postings_.end()};
}

bool TextIndex::contains_node(const NodeId& id) const {
  return std::binary_search(sorted_node_ids_.begin(), sorted_node_ids_.end(), id);
}

}  // namespace korvel
