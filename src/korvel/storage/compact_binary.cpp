/*
 * Decodes a byte buffer front to back into numbers, flags, byte strings, text and node ids. The
 * reads that advance p_ towards end_ do so in u8 and raw, and the length-prefixed forms go through
 * length_prefixed, which ends in raw. A failure comes back as a DecodeError whose text names the
 * cause, and what was consumed before it stays consumed. Spans and string views point into the
 * input buffer, so they must not outlive it.
 */
#include "korvel/storage/compact_binary.h"

namespace korvel::compact_binary {

namespace {

// Where a byte string stops being UTF-8: the valid prefix length, and the
// length of the invalid sequence (0 when the input ends inside a sequence
// that could still be completed).
struct Utf8Fault {
  size_t valid_up_to;
  size_t error_len;
};

// Returns nullopt for valid text, otherwise the first fault. The bytes 61 E2 82 give {1, 0}, since
// one more byte could complete the sequence; E2 82 41 gives {0, 2}, since 41 cannot continue it.
std::optional<Utf8Fault> check_utf8(std::span<const uint8_t> s) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    const size_t start = i;
    auto cont = [&](size_t k) { return (s[start + k] & 0xC0) == 0x80; };
    // Width 0 covers 80 to BF, which only continue a sequence, C0 and C1, which could only start
    // overlong forms, and F5 to FF, which lie beyond U+10FFFF.
    size_t width = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (width == 0) return Utf8Fault{start, 1};
    if (start + 1 >= n) return Utf8Fault{start, 0};
    const uint8_t c1 = s[start + 1];
    if (width == 2) {
      if (!cont(1)) return Utf8Fault{start, 1};
    } else {
      // The second byte's range depends on the lead byte: it excludes
      // overlong forms, surrogates and code points beyond U+10FFFF.
      bool ok = width == 3 ? (c == 0xE0   ? c1 >= 0xA0 && c1 <= 0xBF
                              : c == 0xED ? c1 >= 0x80 && c1 <= 0x9F
                                          : c1 >= 0x80 && c1 <= 0xBF)
                           : (c == 0xF0   ? c1 >= 0x90 && c1 <= 0xBF
                              : c == 0xF4 ? c1 >= 0x80 && c1 <= 0x8F
                                          : c1 >= 0x80 && c1 <= 0xBF);
      if (!ok) return Utf8Fault{start, 1};
      for (size_t k = 2; k < width; ++k) {
        // Tested after the second byte's range, so a cut-off sequence whose second byte is already
        // wrong counts as invalid, not incomplete.
        if (start + k >= n) return Utf8Fault{start, 0};
        if (!cont(k)) return Utf8Fault{start, k};
      }
    }
    i = start + width;
  }
  return std::nullopt;
}

std::string utf8_message(const Utf8Fault& f) {
  std::string m = "string is not valid utf8: ";
  if (f.error_len == 0)
    return m + "incomplete utf-8 byte sequence from index " + std::to_string(f.valid_up_to);
  return m + "invalid utf-8 sequence of " + std::to_string(f.error_len) + " bytes from index " +
         std::to_string(f.valid_up_to);
}

}  // namespace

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

// Signed values reuse the unsigned reads and keep the bits: the byte FF becomes -1.
DecodeResult<int8_t> Reader::i8() { return static_cast<int8_t>(KORVEL_TRY(u8())); }
DecodeResult<int32_t> Reader::i32() { return static_cast<int32_t>(KORVEL_TRY(u32())); }
DecodeResult<int64_t> Reader::i64() { return static_cast<int64_t>(KORVEL_TRY(u64())); }
DecodeResult<float> Reader::f32() { return std::bit_cast<float>(KORVEL_TRY(u32())); }
DecodeResult<double> Reader::f64() { return std::bit_cast<double>(KORVEL_TRY(u64())); }

// Strict: a byte from 2 to 255 is an error rather than true, and it has been consumed by then.
DecodeResult<bool> Reader::boolean() {
  uint8_t b = KORVEL_TRY(u8());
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

// Hands out a view and copies nothing. Zero bytes succeed even at the end of the input.
DecodeResult<std::span<const uint8_t>> Reader::raw(size_t n) {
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
  // The cast loses nothing, because n is at most remaining() here.
  return raw(static_cast<size_t>(n));
}

DecodeResult<std::span<const uint8_t>> Reader::bytes() { return length_prefixed(); }

DecodeResult<std::string_view> Reader::string_view() {
  auto b = KORVEL_TRY(length_prefixed());
  if (auto fault = check_utf8(b)) return unexpected(DecodeError{utf8_message(*fault)});
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

DecodeResult<std::string> Reader::string() { return std::string(KORVEL_TRY(string_view())); }

// The length prefix and the bytes are consumed before the size is checked, so a wrong size leaves
// the reader behind the field.
DecodeResult<NodeId> Reader::node_id() {
  auto b = KORVEL_TRY(length_prefixed());
  if (b.size() != kNodeIdArraySize)
    return unexpected(DecodeError{
        "UUID parsing failed: invalid length: expected 16 bytes, found " + std::to_string(b.size())});
  return NodeId::from_bytes(b.data());
}

DecodeResult<NodeId> Reader::node_id_array() {
  // Checked ahead of raw so that a short input reports unexpected_eof; raw would report
  // short_bytes.
  if (remaining() < kNodeIdArraySize) return unexpected(DecodeError::unexpected_eof());
  return NodeId::from_bytes(KORVEL_TRY(raw(kNodeIdArraySize)).data());
}

DecodeResult<std::string> read_string(Reader& input) { return input.string(); }

// Takes only the count. The ids stay in the input until next_node_id decodes them one by one, so
// they must be drained before the field behind them is read.
DecodeResult<NodeIdSequence> NodeIdSequence::open(Reader& input) {
  uint64_t n = KORVEL_TRY(input.len());
  return NodeIdSequence(input, n);
}

DecodeResult<std::optional<NodeId>> next_node_id(NodeIdSequence& seq) {
  if (seq.left_ == 0) return std::optional<NodeId>();
  NodeId id = KORVEL_TRY(seq.input_->node_id());
  // Counted down only after a successful decode; once left_ is 0, further calls return an empty
  // optional and read nothing.
  --seq.left_;
  return std::optional<NodeId>(id);
}

}  // namespace korvel::compact_binary
