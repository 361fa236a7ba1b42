/*
 * Converts a text index body to and from its stored bytes. Encoding computes the exact size first,
 * writes the magic and the body, then compares the written length with the computed one. The size
 * calculation, the writer and the reader each spell out the same layout, so a change to one field
 * must be made in all three. Decoding starts after the magic and takes the fields as read, without
 * comparing them with each other.
 */
#include "korvel/storage/sst/text/format.h"

#include <span>

namespace korvel {

namespace cb = compact_binary;

namespace {

// On overflow the total holds the wrapped sum, so it must not be used after a false result.
bool add(uint64_t& total, uint64_t n) { return !__builtin_add_overflow(total, n, &total); }

// The product goes to a local first, so an overflowing multiplication leaves the total unchanged.
bool add_product(uint64_t& total, uint64_t a, uint64_t b) {
  uint64_t p = 0;
  return !__builtin_mul_overflow(a, b, &p) && add(total, p);
}

template <class Sink>
void write_body(Sink& out, const TextIndexBody& body) {
  out.put_u32(body.doc_count);
  out.put_u64(body.total_len);
  out.put_len(body.node_ids.size());
  for (const NodeId& id : body.node_ids) out.put_node_id_array(id);
  out.put_len(body.doc_lengths.size());
  for (uint32_t len : body.doc_lengths) out.put_u32(len);
  out.put_len(body.postings.size());
  for (const TermPostings& entry : body.postings) {
    out.put_string(entry.term);
    out.put_len(entry.list.size());
    for (const TextPosting& p : entry.list) {
      out.put_u32(p.doc);
      // tf is written as given, separately from the position count that follows; neither is
      // derived from the other here.
      out.put_u32(p.tf);
      out.put_len(p.positions.size());
      for (uint32_t pos : p.positions) out.put_u32(pos);
    }
  }
}

// A list of u32 values. A count the remaining input cannot hold fails as the
// element-by-element read would, before anything is reserved.
cb::DecodeResult<std::vector<uint32_t>> read_u32_list(cb::Reader& in) {
  const uint64_t n = KORVEL_TRY(in.len());
  // Dividing the remaining bytes avoids the overflow that multiplying an untested count could
  // cause: with 10 bytes left, 2 values pass and 3 fail. It also keeps the byte count passed to
  // raw() within the input.
  if (n > in.remaining() / 4) return unexpected(cb::DecodeError::unexpected_eof());
  std::vector<uint32_t> out;
  out.reserve(in.reserve_hint<uint32_t>(n, 4));
  const std::span<const uint8_t> raw = KORVEL_TRY(in.raw(static_cast<size_t>(n) * 4));
  // The span holds a multiple of four bytes, so i + 3 stays inside it. Bytes 01 02 00 00 give 513.
  for (size_t i = 0; i < raw.size(); i += 4)
    out.push_back(static_cast<uint32_t>(raw[i]) | static_cast<uint32_t>(raw[i + 1]) << 8 |
                  static_cast<uint32_t>(raw[i + 2]) << 16 |
                  static_cast<uint32_t>(raw[i + 3]) << 24);
  return out;
}

cb::DecodeResult<std::vector<NodeId>> read_node_ids(cb::Reader& in) {
  const uint64_t n = KORVEL_TRY(in.len());
  if (n > in.remaining() / kTextIndexNodeIdSize)
    return unexpected(cb::DecodeError::unexpected_eof());
  std::vector<NodeId> out;
  out.reserve(in.reserve_hint<NodeId>(n, kTextIndexNodeIdSize));
  for (uint64_t i = 0; i < n; ++i) out.push_back(KORVEL_TRY(in.node_id_array()));
  return out;
}

cb::DecodeResult<TextPosting> read_posting(cb::Reader& in) {
  // Filled by separate statements because each read advances the reader, so their order must be
  // that of write_body.
  TextPosting p;
  p.doc = KORVEL_TRY(in.u32());
  p.tf = KORVEL_TRY(in.u32());
  p.positions = KORVEL_TRY(read_u32_list(in));
  return p;
}

cb::DecodeResult<TermPostings> read_term(cb::Reader& in) {
  TermPostings entry;
  entry.term = KORVEL_TRY(cb::read_string(in));
  // The constant is the size of a posting without positions, the least that one element can take.
  entry.list = KORVEL_TRY(in.list<TextPosting>(read_posting, kTextPostingFixedSize));
  return entry;
}

}  // namespace

std::optional<uint64_t> text_index_body_size(const TextIndexBody& body) {
  uint64_t size = kTextIndexBodyFixedSize;
  // ok stays false once a step fails, and the short-circuit stops further additions to a wrapped
  // total. A posting with 3 positions adds its fixed size plus 12.
  bool ok = add_product(size, body.node_ids.size(), kTextIndexNodeIdSize) &&
            add_product(size, body.doc_lengths.size(), 4);
  for (const TermPostings& entry : body.postings) {
    ok = ok && add(size, kTextIndexTermFixedSize) && add(size, entry.term.size());
    for (const TextPosting& p : entry.list)
      ok = ok && add(size, kTextPostingFixedSize) && add_product(size, p.positions.size(), 4);
    if (!ok) return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return size;
}

Result<std::string, std::string> encode_text_index_object(const TextIndexBody& body) {
  const std::optional<uint64_t> body_size = text_index_body_size(body);
  // Subtracting on the right keeps the test itself from overflowing, and makes the cast and the
  // sum below fit size_t.
  if (!body_size || *body_size > SIZE_MAX - kTextIndexMagicSize)
    return unexpected(std::string("text index body size overflows"));
  const size_t object_size = kTextIndexMagicSize + static_cast<size_t>(*body_size);
  cb::Writer out(object_size);
  out.put_raw(std::span(reinterpret_cast<const uint8_t*>(kTextIndexMagic.data()),
                        kTextIndexMagic.size()));
  write_body(out, body);
  // Catches a size calculation that has drifted from write_body, before the bytes are handed out.
  if (out.size() != object_size)
    return unexpected("text index body has " + std::to_string(out.size() - kTextIndexMagicSize) +
                      " bytes, expected " + std::to_string(*body_size));
  return std::move(out).finish();
}

// The reader must already stand behind the magic. On success it is left just after the last term,
// and bytes that remain there are not treated as an error here.
cb::DecodeResult<TextIndexBody> decode_text_index_body(cb::Reader& in) {
  TextIndexBody body;
  body.doc_count = KORVEL_TRY(in.u32());
  body.total_len = KORVEL_TRY(in.u64());
  body.node_ids = KORVEL_TRY(read_node_ids(in));
  body.doc_lengths = KORVEL_TRY(read_u32_list(in));
  body.postings = KORVEL_TRY(in.list<TermPostings>(read_term, kTextIndexTermFixedSize));
  return body;
}

}  // namespace korvel
