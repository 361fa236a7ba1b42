// TextIndex: the decoded full-text index object of one full-text index: for
// every term, the documents holding it with term frequency and positions,
// plus each document's node id and length. Compaction builds the object
// from (node id, text) documents; BM25 search decodes and reads it. A
// decoded index is immutable and shared by reference count.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/node_id.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/sst/text/format.h"

namespace korvel {

class ReadContext;
class Snapshot;
struct TextHit;
struct TextQuery;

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

  // Decodes an object. Fails with Invariant "text index body too short for
  // magic", "text index magic mismatch: [b0, …, b7]" or "text index decode
  // failed: {}". Bytes after the last postings entry are ignored; a term
  // listed twice keeps its last list. Beyond the wire format, the decoder
  // requires what searches rely on: doc_count equal to both list lengths,
  // total_len their sum, postings strictly ascending by a doc below
  // doc_count, tf equal to the number of positions and at least 1, and
  // positions strictly ascending and below the document's length.
  static Result<TextIndex, StorageError> decode(std::span<const uint8_t> object);

  // BM25 hits of the query from the stored object of the index `name` over
  // nodes of `label`, best first, at most `limit`; nothing when the object
  // cannot be trusted for this snapshot (not exactly one index SST, stale,
  // a memtable node of the label or a newer version of an indexed node,
  // object missing or undecodable), and the caller scans instead. Errors:
  // a memtable record that does not decode, Timeout, other store failures,
  // and CacheCapacity for an index the search-index budget cannot hold.
  static Result<std::optional<std::vector<TextHit>>, StorageError> search(
      const Snapshot& snapshot, std::string_view name, std::string_view label,
      const TextQuery& query, std::optional<uint64_t> limit, const ReadContext* ctx = nullptr);

  uint32_t doc_count() const { return doc_count_; }
  uint64_t total_len() const { return total_len_; }
  const std::vector<NodeId>& node_ids() const { return node_ids_; }
  const std::vector<uint32_t>& doc_lengths() const { return doc_lengths_; }
  // Ascending byte order of the terms, each term once.
  const std::vector<TermPostings>& postings() const { return postings_; }
  // node_ids in ascending byte order, for membership tests.
  const std::vector<NodeId>& sorted_node_ids() const { return sorted_node_ids_; }

  // The posting list of a term; nullptr when it is not an index term.
  const std::vector<TextPosting>* find(std::string_view term) const;
  // The entries from the first term not less than `term` to the end.
  std::span<const TermPostings> terms_from(std::string_view term) const;
  // Whether a document of the index has this node id.
  bool contains_node(const NodeId& id) const;

 private:
  TextIndex() = default;

  uint32_t doc_count_ = 0;
  uint64_t total_len_ = 0;
  std::vector<NodeId> node_ids_;
  std::vector<uint32_t> doc_lengths_;
  std::vector<TermPostings> postings_;
  std::vector<NodeId> sorted_node_ids_;
};

}  // namespace korvel
