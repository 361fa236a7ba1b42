// TextIndex: the decoded full-text index object of one full-text index: for
// every term, the documents holding it with term frequency and positions,
// plus each document's node id and length. Compaction builds the object
// from (node id, text) documents; BM25 search decodes and reads it. A
// decoded index is immutable and shared by reference count.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/little_endian.h"
#include "korvel/core/node_id.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/sst/text/format.h"

namespace korvel {

class ReadContext;
class Snapshot;
struct TextHit;
struct TextQuery;
namespace text {
class TermDirectory;
}

// One document of a build: a node and the text of its indexed properties.
struct TextDocument {
  NodeId node_id;
  std::string text;
};

// A built object and the figures its SST descriptor records.
struct BuiltTextIndex {
  Bytes object;    // magic and body
  NodeId min_key;  // smallest and largest node id in byte order
  NodeId max_key;
  uint64_t doc_count = 0;
  uint64_t term_count = 0;  // distinct terms
  uint64_t total_len = 0;
};

class TextIndex {
 public:
  // Tokenises the documents in order (document i gets index i) and encodes
  // the object into one exact-size buffer; nullopt for no documents. Fails
  // with Invariant "text index encode failed: {}", also when a count would
  // not fit the format's u32 fields.
  static Result<std::optional<BuiltTextIndex>, StorageError> build(
      std::span<const TextDocument> documents);
  // The same with the documents cut into `parts` ranges (1 to 64),
  // each tokenised on a thread of its own; every count gives the same bytes.
  static Result<std::optional<BuiltTextIndex>, StorageError> build(
      std::span<const TextDocument> documents, size_t parts);

  // Reads an object in place: the header, the document lists and one entry
  // per term pointing at its posting list; no posting is copied. The index
  // holds `object` (a map of the stored file or fetched bytes). Fails with
  // Invariant "text index body too short for magic", "text index magic
  // mismatch: [b0, …, b7]" or "text index decode failed: {}" when the wire
  // format is broken anywhere, or doc_count disagrees with both list lengths
  // or total_len with their sum. Bytes after the last postings entry are
  // ignored; a term listed twice keeps its last list. A posting list's own
  // rules (postings strictly ascending by a doc below doc_count, tf equal to
  // the number of positions and at least 1, positions strictly ascending and
  // below the document's length) are checked when the list is first read.
  static Result<TextIndex, StorageError> open(Bytes object);
  // open on an object not yet checked against its part digests
  // (part_digests.h), checking them in the same pass over its bytes as the
  // term entries are read; an object that does not match fails with
  // Invariant "text index decode failed: the object does not match its
  // digests".
  static Result<TextIndex, StorageError> open_checked(Bytes object, std::span<const uint64_t> part_digests);
  // open through the term directory the object's descriptor records beside
  // its part digests (term_directory.h): only the header and the document
  // lists are read now, with the parts they lie in checked (failing as
  // open_checked); a term's run of entries is walked, and the parts under
  // it checked, when a lookup first reaches it. A lazy check that fails
  // marks the index damaged(). `digests_checked`: the caller has checked
  // the whole object. A directory that does not fit the object is ignored
  // and every entry read as open_checked (or open) reads them.
  static Result<TextIndex, StorageError> open_directed(Bytes object, std::span<const uint64_t> part_digests,
                                                       std::span<const uint64_t> directory, bool digests_checked);

  // open, then every posting list checked at once.
  static Result<TextIndex, StorageError> decode(Bytes object);
  // The same over a copy of the bytes.
  static Result<TextIndex, StorageError> decode(std::span<const uint8_t> object);

  // BM25 hits of the query from the stored object of the index `name` over
  // nodes of `label`, best first, at most `limit`; nothing when the object
  // cannot be trusted for this snapshot (not exactly one index SST, stale,
  // a memtable node of the label or a newer version of an indexed node,
  // object missing, undecodable, or with a broken posting list or a damaged
  // part the query reads), and the caller scans instead. Errors: a memtable record that
  // does not decode, Timeout, other store failures, and CacheCapacity for an
  // index the search-index budget cannot hold.
  static Result<std::optional<std::vector<TextHit>>, StorageError> search(
      const Snapshot& snapshot, std::string_view name, std::string_view label,
      const TextQuery& query, std::optional<uint64_t> limit, const ReadContext* ctx = nullptr);

  // Whether bytes read since open failed their digests or a run of term
  // entries its walk: no answer read from the index can be trusted then.
  bool damaged() const;
  // Whether terms are found through a term directory, and how many of its
  // runs were walked so far.
  bool directed() const { return dir_ != nullptr; }
  size_t directory_runs_read() const;

  // The term directory a writer records for this object cut into `parts`
  // digest parts; nullopt when it has none (no terms, entries not in term
  // order, or a count of parts that cannot cut it).
  std::optional<std::vector<uint64_t>> term_directory(size_t parts) const;

  uint32_t doc_count() const { return doc_count_; }
  uint64_t total_len() const { return total_len_; }
  // Document d's node id and length; d below doc_count. Through a term
  // directory, reading an id checks its part first (a failure marks the
  // index damaged()).
  NodeId node_id(uint32_t d) const;
  uint32_t doc_length(uint32_t d) const { return le::load_u32(at(doc_lengths_at_ + 4 * uint64_t{d})); }
  // Copies of the document lists.
  std::vector<NodeId> node_ids() const;
  std::vector<uint32_t> doc_lengths() const;

  // The terms in ascending byte order, each once; term i's posting list
  // holds posting_count(i) postings.
  size_t term_count() const;
  std::string_view term(size_t i) const { return entry(i).text; }
  uint64_t posting_count(size_t i) const { return entry(i).count; }
  // The first term not less than `term` (term_count() when none is).
  size_t lower_bound(std::string_view term) const;
  // The position of an index term.
  std::optional<size_t> term_index(std::string_view term) const;

  // Checks term i's posting list once (later calls return at once); the
  // list's fault as "text index decode failed: {}".
  Result<void, StorageError> check_postings(size_t i) const;
  // Visits the postings of a checked list in order: f(doc, tf, positions),
  // the positions as little-endian u32 values in place.
  template <class F>
  void for_each_posting(size_t i, F&& f) const;
  // Visits term i's postings as for_each_posting, checking an unchecked list
  // on the way (one pass over it instead of two); on a fault f has seen the
  // postings before it and the fault is check_postings' error.
  template <class F>
  Result<void, StorageError> visit_postings(size_t i, F&& f) const;

  // Decoded copies of posting lists; a list that breaks its rules fails.
  Result<std::vector<TextPosting>, StorageError> postings_of(size_t i) const;
  // nullopt when the term is not an index term (or its list is broken).
  std::optional<std::vector<TextPosting>> find(std::string_view term) const;
  // Every entry, in term order.
  std::vector<TermPostings> postings() const;

  // node_ids in ascending byte order, for membership tests (sorted on first use).
  const std::vector<NodeId>& sorted_node_ids() const;
  // Whether document order is node id order (each id no less than the one
  // before), and the least document length (0 without documents); found
  // by one pass over the document lists on first use.
  bool ids_ascending() const;
  uint32_t shortest_doc_length() const;
  // Whether a document of the index has this node id.
  bool contains_node(const NodeId& id) const;

  // Bytes this index holds beside its object (term entries, check marks and
  // the sorted node ids, counted whether or not they were sorted yet).
  uint64_t held_bytes() const;
  // The object's length.
  uint64_t object_size() const { return object_.size(); }

  // The bytes held beside an object of `doc_count` documents and
  // `term_count` terms.
  static uint64_t held_bytes_for(uint64_t doc_count, uint64_t term_count);

 private:
  struct Term {
    std::string_view text;  // in the object
    uint64_t offset = 0;    // of the list's first posting in the object
    uint64_t count = 0;
  };
  struct Lazy;

  TextIndex() = default;
  // With `part_digests` the object is checked against them as it is read;
  // with `directory` too, only as far as open_directed says.
  static Result<TextIndex, StorageError> read(Bytes object, bool check_all,
                                              std::optional<std::span<const uint64_t>> part_digests,
                                              std::span<const uint64_t> directory = {},
                                              bool digests_checked = false);
  // Term i's entry; through the directory, an empty one when its run failed
  // (the index is damaged() then).
  Term entry(size_t i) const { return dir_ ? directed_entry(i) : terms_[i]; }
  Term directed_entry(size_t i) const;
  bool checked(size_t i) const;
  void mark_checked(size_t i) const;
  void read_doc_order() const;
  StorageError posting_fault(size_t i, uint32_t doc, const std::string& what) const;
  // Visits term i's list, each posting after it passed the list's rules,
  // and marks the list checked once all did.
  template <class F>
  Result<void, StorageError> walk_checked(size_t i, F&& f) const;
  const uint8_t* at(uint64_t offset) const { return object_.data() + offset; }

  Bytes object_;
  uint32_t doc_count_ = 0;
  uint64_t total_len_ = 0;
  uint64_t node_ids_at_ = 0;     // offset of node id 0
  uint64_t doc_lengths_at_ = 0;  // offset of length 0
  std::vector<Term> terms_;      // without a directory
  std::shared_ptr<const text::TermDirectory> dir_;
  std::shared_ptr<Lazy> lazy_;   // check marks and sorted ids
};

// A posting in place: doc u32, tf u32, u64 position count, the positions.
inline constexpr uint64_t kTextPositionsAt = 16;


template <class F>
void TextIndex::for_each_posting(size_t i, F&& f) const {
  const Term t = entry(i);
  const uint8_t* p = at(t.offset);
  for (uint64_t n = t.count; n > 0; --n) {
    const uint32_t doc = le::load_u32(p);
    const uint32_t tf = le::load_u32(p + 4);
    const uint64_t positions = le::load_u64(p + 8);
    f(doc, tf, p + kTextPositionsAt);
    // One position is the common case; a predicted step keeps the walk
    // ahead of its loads.
    p += positions == 1 ? kTextPositionsAt + 4 : kTextPositionsAt + 4 * positions;
  }
}

template <class F>
Result<void, StorageError> TextIndex::walk_checked(size_t i, F&& f) const {
  const Term t = entry(i);
  const uint8_t* p = at(t.offset);
  uint32_t previous = 0;
  for (uint64_t k = 0; k < t.count; ++k) {
    const uint32_t doc = le::load_u32(p);
    const uint32_t tf = le::load_u32(p + 4);
    const uint64_t positions = le::load_u64(p + 8);
    const uint8_t* pos = p + kTextPositionsAt;
    p = pos + 4 * positions;
    if (doc >= doc_count_) [[unlikely]]
      return unexpected(posting_fault(i, doc, "is beyond " + std::to_string(doc_count_) + " documents"));
    if (k > 0 && doc <= previous) [[unlikely]]
      return unexpected(posting_fault(i, doc, "is out of document order"));
    previous = doc;
    if (tf == 0 || tf != positions) [[unlikely]]
      return unexpected(posting_fault(
          i, doc, "has tf " + std::to_string(tf) + " and " + std::to_string(positions) + " positions"));
    const uint32_t len = doc_length(doc);
    for (uint64_t j = 0; j < positions; ++j) {
      const uint32_t at_j = le::load_u32(pos + 4 * j);
      if (j > 0 && at_j <= le::load_u32(pos + 4 * (j - 1))) [[unlikely]]
        return unexpected(posting_fault(i, doc, "has positions out of order"));
      if (at_j >= len) [[unlikely]]
        return unexpected(posting_fault(
            i, doc, "has position " + std::to_string(at_j) + " beyond its length " + std::to_string(len)));
    }
    f(doc, tf, pos);
  }
  mark_checked(i);
  return {};
}

template <class F>
Result<void, StorageError> TextIndex::visit_postings(size_t i, F&& f) const {
  if (!checked(i)) return walk_checked(i, f);
  for_each_posting(i, f);
  return {};
}

}  // namespace korvel
