// The compact binary record encoding: a record is its fields in declaration
// order with no names, tags or alignment. Integers and floats are fixed-width
// little-endian; strings, byte strings, lists and maps carry a u64 length;
// an optional value is a 0/1 byte; an enumeration is its u32 variant index
// followed by the variant's fields. A NodeId is written either as a 16-byte
// byte string (24 bytes with its length) or as a bare 16-byte array; each
// record format says which.
//
// Encoders run their field list twice, once over a SizeCounter and once over
// a Writer sized from it, so every record is one exact allocation. Decoders
// stop at the first fault with the error texts of DecodeError.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/result.h"

namespace korvel::compact_binary {

// Encoded size of a NodeId in its two forms.
inline constexpr size_t kNodeIdValueSize = 24;
inline constexpr size_t kNodeIdArraySize = 16;
// A declared element count never pre-sizes more than this many bytes.
inline constexpr size_t kMaxPreallocBytes = 1 << 20;

// The error of the encoding; callers wrap its text into their own messages.
struct DecodeError {
  std::string message;

  const std::string& to_string() const { return message; }
  friend bool operator==(const DecodeError&, const DecodeError&) = default;

  // "io error: unexpected end of file": input ends inside a fixed-width field.
  static DecodeError unexpected_eof();
  // "io error: ": input ends inside the bytes of a string or byte string.
  static DecodeError short_bytes();
  // A record format's own message, e.g. for an unknown variant index.
  static DecodeError custom(std::string message) { return {std::move(message)}; }
};

template <class T>
using DecodeResult = Result<T, DecodeError>;

// Both sinks share one interface so a record's field list is written once,
// as a template over the sink.
class SizeCounter {
 public:
  void put_u8(uint8_t) { n_ += 1; }
  void put_i8(int8_t) { n_ += 1; }
  void put_u32(uint32_t) { n_ += 4; }
  void put_i32(int32_t) { n_ += 4; }
  void put_u64(uint64_t) { n_ += 8; }
  void put_i64(int64_t) { n_ += 8; }
  void put_f32(float) { n_ += 4; }
  void put_f64(double) { n_ += 8; }
  void put_bool(bool) { n_ += 1; }
  void put_string(std::string_view s) { n_ += 8 + s.size(); }
  void put_bytes(std::span<const uint8_t> b) { n_ += 8 + b.size(); }
  void put_raw(std::span<const uint8_t> b) { n_ += b.size(); }
  void put_node_id(const NodeId&) { n_ += kNodeIdValueSize; }
  void put_node_id_array(const NodeId&) { n_ += kNodeIdArraySize; }
  void put_none() { n_ += 1; }
  void put_some() { n_ += 1; }
  void put_len(uint64_t) { n_ += 8; }
  void put_variant(uint32_t) { n_ += 4; }

  size_t size() const { return n_; }

 private:
  size_t n_ = 0;
};

class Writer {
 public:
  explicit Writer(size_t exact_size) { out_.reserve(exact_size); }

  void put_u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void put_i8(int8_t v) { put_u8(static_cast<uint8_t>(v)); }
  void put_u32(uint32_t v) { put_le(v); }
  void put_i32(int32_t v) { put_le(static_cast<uint32_t>(v)); }
  void put_u64(uint64_t v) { put_le(v); }
  void put_i64(int64_t v) { put_le(static_cast<uint64_t>(v)); }
  void put_f32(float v) { put_le(std::bit_cast<uint32_t>(v)); }
  void put_f64(double v) { put_le(std::bit_cast<uint64_t>(v)); }
  void put_bool(bool v) { put_u8(v ? 1 : 0); }
  void put_string(std::string_view s) {
    put_u64(s.size());
    out_.append(s);
  }
  void put_bytes(std::span<const uint8_t> b) {
    put_u64(b.size());
    put_raw(b);
  }
  void put_raw(std::span<const uint8_t> b) {
    out_.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  void put_node_id(const NodeId& id) {
    put_u64(kNodeIdArraySize);
    put_raw(id.bytes);
  }
  void put_node_id_array(const NodeId& id) { put_raw(id.bytes); }
  void put_none() { put_u8(0); }
  void put_some() { put_u8(1); }
  void put_len(uint64_t n) { put_u64(n); }
  void put_variant(uint32_t index) { put_u32(index); }

  size_t size() const { return out_.size(); }
  std::string finish() && { return std::move(out_); }

 private:
  template <class U>
  void put_le(U v) {
    char b[sizeof(U)];
    for (size_t i = 0; i < sizeof(U); ++i) b[i] = static_cast<char>(v >> (8 * i));
    out_.append(b, sizeof(U));
  }

  std::string out_;
};

// Runs `write_fields(sink)` over a SizeCounter, then over a Writer of exactly
// that size, and returns the bytes.
template <class F>
std::string encode(F&& write_fields) {
  SizeCounter counter;
  write_fields(counter);
  Writer writer(counter.size());
  write_fields(writer);
  return std::move(writer).finish();
}

// Reads fields from the front of the input. Views (string_view, bytes) point
// into the input, which must outlive them.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> input) : p_(input.data()), end_(p_ + input.size()) {}
  explicit Reader(std::string_view input)
      : Reader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()),
                                        input.size())) {}
  // The reader keeps views into its input, so a temporary cannot be one.
  explicit Reader(std::string&&) = delete;

  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  bool at_end() const { return p_ == end_; }
  // "Slice had bytes remaining after deserialization" unless all input is read.
  DecodeResult<void> expect_end() const;

  DecodeResult<uint8_t> u8();
  DecodeResult<int8_t> i8();
  DecodeResult<uint32_t> u32() { return le<uint32_t>(); }
  DecodeResult<int32_t> i32();
  DecodeResult<uint64_t> u64() { return le<uint64_t>(); }
  DecodeResult<int64_t> i64();
  DecodeResult<float> f32();
  DecodeResult<double> f64();
  DecodeResult<bool> boolean();
  // A UTF-8 string, checked; the view aliases the input.
  DecodeResult<std::string_view> string_view();
  DecodeResult<std::string> string();
  DecodeResult<std::span<const uint8_t>> bytes();
  DecodeResult<std::span<const uint8_t>> raw(size_t n);
  // The 24-byte form: length (must be 16) and the id bytes.
  DecodeResult<NodeId> node_id();
  // The bare 16-byte array form.
  DecodeResult<NodeId> node_id_array();
  // An optional value's tag: true when a value follows.
  DecodeResult<bool> option_tag();
  // A list's element count or a map's entry count.
  DecodeResult<uint64_t> len() { return u64(); }
  // An enumeration's variant index; the caller checks its range.
  DecodeResult<uint32_t> variant() { return u32(); }

  // How many elements of sizeof(T) bytes in memory, each at least
  // `min_encoded` bytes in the input, may be reserved for a declared count:
  // never beyond 1 MiB of elements and never beyond what the remaining input
  // could hold.
  template <class T>
  size_t reserve_hint(uint64_t declared, size_t min_encoded = 1) const {
    uint64_t cap = std::max<size_t>(1, kMaxPreallocBytes / sizeof(T));
    cap = std::min<uint64_t>(cap, remaining() / std::max<size_t>(1, min_encoded));
    return static_cast<size_t>(std::min(declared, cap));
  }

  // A list: its count, then `read_element(*this)` per element.
  template <class T, class F>
  DecodeResult<std::vector<T>> list(F&& read_element, size_t min_encoded = 1) {
    uint64_t n = KORVEL_TRY(len());
    std::vector<T> out;
    out.reserve(reserve_hint<T>(n, min_encoded));
    for (uint64_t i = 0; i < n; ++i) out.push_back(KORVEL_TRY(read_element(*this)));
    return out;
  }

 private:
  template <class U>
  DecodeResult<U> le() {
    if (remaining() < sizeof(U)) return unexpected(DecodeError::unexpected_eof());
    U v = 0;
    for (size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(p_[i]) << (8 * i);
    p_ += sizeof(U);
    return v;
  }
  DecodeResult<std::span<const uint8_t>> length_prefixed();

  const uint8_t* p_;
  const uint8_t* end_;
};

// Reads one string at the front of the input and advances past it.
DecodeResult<std::string> read_string(Reader& input);

// A sequence of NodeIds held as identifier values (24-byte form), after its
// count has been read.
class NodeIdSequence {
 public:
  // Reads the sequence's count from the input.
  static DecodeResult<NodeIdSequence> open(Reader& input);
  NodeIdSequence(Reader& input, uint64_t count) : input_(&input), left_(count) {}

  uint64_t left() const { return left_; }

 private:
  friend DecodeResult<std::optional<NodeId>> next_node_id(NodeIdSequence& seq);
  Reader* input_;
  uint64_t left_;
};

// The next id of the sequence, or nullopt once its declared elements are
// used up.
DecodeResult<std::optional<NodeId>> next_node_id(NodeIdSequence& seq);

}  // namespace korvel::compact_binary
