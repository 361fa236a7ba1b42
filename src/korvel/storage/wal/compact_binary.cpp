/*
 * Decodes numbers, tags, strings and node ids by moving one cursor through a byte range. Signed
 * and floating-point reads reuse the unsigned ones, and length-carrying values go through
 * length_prefixed and raw. Bytes consumed before a fault are not given back: a bool byte of 2
 * fails with the cursor already past it, so a reader is not resumed after an error.
 */
#include "korvel/storage/wal/compact_binary.h"

#include "korvel/core/utf8.h"

namespace korvel::compact_binary {

DecodeError DecodeError::unexpected_eof() { return {"io error: unexpected end of file"}; }
DecodeError DecodeError::short_bytes() { return {"io error: "}; }

DecodeResult<void> Reader::expect_end() const {
  if (!at_end()) return unexpected(DecodeError{"Slice had bytes remaining after deserialization"});
  return {};
}

DecodeResult<uint8_t> Reader::u8() {
  if (p_ == end_) return unexpected(DecodeError::unexpected_eof());
  return *p_++;
}

DecodeResult<int8_t> Reader::i8() { return static_cast<int8_t>(KORVEL_TRY(u8())); }
DecodeResult<int32_t> Reader::i32() { return static_cast<int32_t>(KORVEL_TRY(u32())); }
DecodeResult<int64_t> Reader::i64() { return static_cast<int64_t>(KORVEL_TRY(u64())); }
DecodeResult<float> Reader::f32() { return std::bit_cast<float>(KORVEL_TRY(u32())); }
DecodeResult<double> Reader::f64() { return std::bit_cast<double>(KORVEL_TRY(u64())); }

DecodeResult<bool> Reader::boolean() {
  uint8_t b = KORVEL_TRY(u8());
  // Other nonzero bytes are refused, not read as true, which leaves each bool a single encoding.
  if (b > 1)
    return unexpected(DecodeError{"invalid u8 while decoding bool, expected 0 or 1, found " +
                                  std::to_string(b)});
  return b == 1;
}

DecodeResult<bool> Reader::option_tag() {
  uint8_t b = KORVEL_TRY(u8());
  if (b > 1) return unexpected(DecodeError{"tag for enum is not valid, found " + std::to_string(b)});
  return b == 1;
}

DecodeResult<std::span<const uint8_t>> Reader::raw(size_t n) {
  // Compares against what is left before forming any pointer, so p_ never passes end_.
  if (remaining() < n) return unexpected(DecodeError::short_bytes());
  std::span<const uint8_t> out(p_, n);
  p_ += n;
  return out;
}

// The declared length is compared with the input before anything is taken,
// so a false length fails without allocating.
DecodeResult<std::span<const uint8_t>> Reader::length_prefixed() {
  uint64_t n = KORVEL_TRY(u64());
  if (n > remaining()) return unexpected(DecodeError::short_bytes());
  // n is at most remaining() here, so the narrowing to size_t loses nothing.
  return raw(static_cast<size_t>(n));
}

DecodeResult<std::span<const uint8_t>> Reader::bytes() { return length_prefixed(); }

DecodeResult<std::string_view> Reader::string_view() {
  auto b = KORVEL_TRY(length_prefixed());
  if (auto fault = utf8::find_fault(b))
    return unexpected(DecodeError{"string is not valid utf8: " + utf8::describe(*fault)});
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Copies after the UTF-8 check, so the result does not depend on the input's lifetime.
DecodeResult<std::string> Reader::string() { return std::string(KORVEL_TRY(string_view())); }

DecodeResult<NodeId> Reader::node_id() {
  auto b = KORVEL_TRY(length_prefixed());
  if (b.size() != kNodeIdArraySize)
    return unexpected(DecodeError{
        "UUID parsing failed: invalid length: expected 16 bytes, found " + std::to_string(b.size())});
  return NodeId::from_bytes(b.data());
}

DecodeResult<NodeId> Reader::node_id_array() {
  // Checked ahead of raw() so that a short input reports the fixed-width error, not the
  // short-bytes one.
  if (remaining() < kNodeIdArraySize) return unexpected(DecodeError::unexpected_eof());
  return NodeId::from_bytes(KORVEL_TRY(raw(kNodeIdArraySize)).data());
}

DecodeResult<std::string> read_string(Reader& input) { return input.string(); }

// The count is taken as declared; one that is too large surfaces later, when an id read runs out
// of input.
DecodeResult<NodeIdSequence> NodeIdSequence::open(Reader& input) {
  uint64_t n = KORVEL_TRY(input.len());
  return NodeIdSequence(input, n);
}

// Advances the reader given to open(), so drain the sequence before reading the field that follows
// it. An exhausted sequence gives an empty optional, a bad id gives an error.
DecodeResult<std::optional<NodeId>> next_node_id(NodeIdSequence& seq) {
  if (seq.left_ == 0) return std::optional<NodeId>();
  NodeId id = KORVEL_TRY(seq.input_->node_id());
  --seq.left_;
  return std::optional<NodeId>(id);
}

}  // namespace korvel::compact_binary
