// The full-text index object: the magic "VIRUZE02" and then the body, whose
// five fields are written in order without padding in the compact binary
// record encoding (fixed-width little-endian integers, u64 counts before
// lists, strings as a u64 byte count and UTF-8):
//
//   doc_count    u32
//   total_len    u64                 sum of document lengths, in tokens
//   node_ids     u64 n, n × 16 bytes document i's node id
//   doc_lengths  u64 m, m × u32      document i's length in tokens
//   postings     u64 t, t × entry    one per term, ascending byte order
//
// An entry is the term (string) and a u64 count of TextPosting records:
// doc u32, tf u32, then a u64 count and that many u32 positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/result.h"
#include "korvel/storage/wal/compact_binary.h"

namespace korvel {

// The format's own name and version ("02").
inline constexpr std::string_view kTextIndexMagic = "VIRUZE02";
inline constexpr size_t kTextIndexMagicSize = 8;
static_assert(kTextIndexMagic.size() == kTextIndexMagicSize);

// Fixed encoded sizes: the body without its lists' elements, one document
// (node id + length), a term entry without its text and postings, and a
// posting without its positions.
inline constexpr uint64_t kTextIndexBodyFixedSize = 36;
inline constexpr uint64_t kTextIndexNodeIdSize = 16;
inline constexpr uint64_t kTextIndexTermFixedSize = 16;
inline constexpr uint64_t kTextPostingFixedSize = 16;

// The occurrences of one term in one document.
struct TextPosting {
  uint32_t doc = 0;  // index into node_ids and doc_lengths
  uint32_t tf = 0;   // number of positions
  std::vector<uint32_t> positions;  // ascending token indices

  friend bool operator==(const TextPosting&, const TextPosting&) = default;
};

// One entry of the postings list.
struct TermPostings {
  std::string term;
  std::vector<TextPosting> list;  // ascending by doc

  friend bool operator==(const TermPostings&, const TermPostings&) = default;
};

// The body's fields as they are on the wire.
struct TextIndexBody {
  uint32_t doc_count = 0;
  uint64_t total_len = 0;
  std::vector<NodeId> node_ids;
  std::vector<uint32_t> doc_lengths;
  std::vector<TermPostings> postings;

  friend bool operator==(const TextIndexBody&, const TextIndexBody&) = default;
};

// The body's encoded size: 36 + 16 n + 4 m + Σ (16 + term bytes) +
// Σ (16 + 4 × positions); nullopt when it does not fit in 64 bits.
std::optional<uint64_t> text_index_body_size(const TextIndexBody& body);

// The object (magic, then body) in one buffer of exactly its size, or the
// encoder's message.
Result<std::string, std::string> encode_text_index_object(const TextIndexBody& body);

// Decodes the body fields in wire order from the reader, which stands just
// after the magic; the bytes after the last postings entry are not read.
// Element counts never reserve more than 1 MiB per list up front.
compact_binary::DecodeResult<TextIndexBody> decode_text_index_body(compact_binary::Reader& in);

}  // namespace korvel
