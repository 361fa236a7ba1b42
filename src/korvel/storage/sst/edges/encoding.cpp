/*
 * Converts the integers and partner lists of edge sections to and from bytes, and builds the
 * errors those conversions report. Each reader checks a length or position against the span before
 * touching the bytes behind it. append_partner_block and decode_partner_block_into mirror each
 * other: both start with a count and a tag, and both treat the first eight id bytes as one
 * little-endian number whose differences wrap modulo 2^64. A change to the layout on one side has
 * to be made on the other.
 */
#include "korvel/storage/sst/edges/encoding.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "korvel/core/leb128.h"
#include "korvel/core/little_endian.h"
#include "korvel/storage/sst/edges/format.h"

namespace korvel::edges {

StorageError corrupted(std::string detail) {
  return StorageError::corrupted(std::string(kCorruptedPath), std::move(detail));
}

// Only a Corrupted error that still carries the placeholder path is rewritten. Other errors pass
// through unchanged, so a second call cannot replace a key set by the first.
StorageError at_object(StorageError error, std::string_view key) {
  if (const auto* c = error.get_if<StorageError::Corrupted>(); c != nullptr && c->path == kCorruptedPath) {
    return StorageError::corrupted(std::string(key), c->detail);
  }
  return error;
}

StorageError size_overflow(std::string_view quantity) {
  return StorageError::invariant("size overflow computing " + std::string(quantity));
}

// Digits are filled from the right over a field of zeros. With digits = 2, 0x5 gives "05", while
// 0x1A2 fills "a2" and the second loop then puts "1" in front, giving "1a2".
std::string hex_digits(uint64_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0 && v != 0; --i) {
    out[static_cast<size_t>(i)] = kHex[v & 0xF];
    v >>= 4;
  }
  // A value wider than the field keeps all of its digits.
  while (v != 0) {
    out.insert(out.begin(), kHex[v & 0xF]);
    v >>= 4;
  }
  return out;
}

namespace encoding {

namespace {

// Read little-endian, so ids sorted by their bytes need not have ascending tops: first bytes 00 01
// load as 256, the later 01 00 as 1.
uint64_t top64(const NodeId& id) { return le::load_u64(id.bytes.data()); }

NodeId from_halves(uint64_t top, const uint8_t* bot) {
  NodeId id;
  le::store_u64(id.bytes.data(), top);
  std::memcpy(id.bytes.data() + 8, bot, 8);
  return id;
}

}  // namespace

// Decode faults become invariant errors, not Corrupted ones, so at_object passes them on without
// adding the object's key.
Result<Varint, StorageError> read_varint(std::span<const uint8_t> bytes, size_t position) {
  auto r = leb128::decode(bytes, position);
  if (!r) {
    switch (r.error()) {
      case leb128::DecodeFault::Truncated:
        return unexpected(StorageError::invariant("varint truncated: read past end of buffer"));
      case leb128::DecodeFault::TopBitsBeyond63:
        return unexpected(
            StorageError::invariant("varint overflows u64: top byte sets bits beyond bit 63"));
      case leb128::DecodeFault::TooLong:
        return unexpected(StorageError::invariant("varint overflows u64"));
    }
  }
  return Varint{r->value, r->consumed};
}

// For index 5 and width 3 the cursor is 15, so the section must hold at least 18 bytes.
Result<uint64_t, StorageError> read_offset(std::span<const uint8_t> offsets, uint64_t index,
                                           size_t width) {
  // index × width and the end are computed in 128 bits so that a huge index
  // reports as out of bounds rather than wrapping.
  const unsigned __int128 cursor = static_cast<unsigned __int128>(index) * width;
  if (cursor + width > offsets.size()) {
    // std::to_string has no 128-bit overload, so the message shows a cursor beyond 64 bits as the
    // largest u64.
    const uint64_t shown = cursor > std::numeric_limits<uint64_t>::max()
                               ? std::numeric_limits<uint64_t>::max()
                               : static_cast<uint64_t>(cursor);
    return unexpected(StorageError::invariant(
        "offset read out of bounds: cursor=" + std::to_string(shown) +
        " need=" + std::to_string(width) + " len=" + std::to_string(offsets.size())));
  }
  return le::load_n(offsets.data() + static_cast<size_t>(cursor), width);
}

Result<DecodedPartners, StorageError> decode_partner_block(std::span<const uint8_t> bytes,
                                                           size_t position) {
  DecodedPartners out;
  out.consumed = KORVEL_TRY(decode_partner_block_into(bytes, position, out.partners));
  return out;
}

// The result counts the count varint, the tag and the body, so the next block starts at position
// plus the result. After an error `out` may hold the partners decoded before the failure, so use
// it only on success.
Result<size_t, StorageError> decode_partner_block_into(std::span<const uint8_t> bytes, size_t position,
                                                       std::vector<NodeId>& out) {
  out.clear();
  const Varint count = KORVEL_TRY(read_varint(bytes, position));
  const size_t tag_pos = position + count.consumed;
  if (tag_pos >= bytes.size())
    return unexpected(StorageError::invariant("partner block truncated: missing tag"));
  const uint8_t tag = bytes[tag_pos];
  size_t cursor = tag_pos + 1;
  // tag_pos is below the size here, so the subtraction cannot underflow; it may give 0.
  const size_t remaining = bytes.size() - cursor;

  if (tag == kDenseTag) {
    // Without this check a count of 2^60 would make the product wrap to 0 and pass the length test
    // below.
    if (count.value > std::numeric_limits<size_t>::max() / kNodeIdSize)
      return unexpected(size_overflow("dense partner block size"));
    const size_t need = static_cast<size_t>(count.value) * kNodeIdSize;
    if (need > remaining)
      return unexpected(StorageError::invariant("dense block truncated: need " +
                                                std::to_string(need) + " bytes, have " +
                                                std::to_string(remaining)));
    out.resize(static_cast<size_t>(count.value));
    // The ids are copied straight over the vector's storage, which relies on NodeId being exactly
    // its 16 raw bytes. An empty block skips the copy because data() may then be null.
    if (need) std::memcpy(out.data(), bytes.data() + cursor, need);
    return count.consumed + 1 + need;
  }

  if (tag == kSplitTag) {
    // Every split partner takes at least nine bytes, which bounds the
    // reservation by what is present.
    out.reserve(static_cast<size_t>(std::min<uint64_t>(count.value, remaining / 9)));
    uint64_t top = 0;
    for (uint64_t j = 0; j < count.value; ++j) {
      const Varint v = KORVEL_TRY(read_varint(bytes, cursor));
      cursor += v.consumed;
      if (bytes.size() - cursor < 8)
        return unexpected(StorageError::invariant(j == 0 ? "split block truncated: bot64[0]"
                                                         : "split block truncated: bot64[j]"));
      // Undoes the writer's wrapped difference: for tops 256 then 1 the stored delta is 2^64 -
      // 255, and adding it to 256 gives 1 again.
      top = j == 0 ? v.value : top + v.value;  // wraps modulo 2^64
      out.push_back(from_halves(top, bytes.data() + cursor));
      cursor += 8;
    }
    return cursor - position;
  }

  return unexpected(corrupted("unknown partner block tag 0x" + hex_digits(tag, 2)));
}

Result<void, StorageError> check_fixed16_len(uint64_t length) {
  if (length % kNodeIdSize != 0)
    return unexpected(StorageError::invariant("fixed-16 sequence length " +
                                              std::to_string(length) +
                                              " is not divisible by 16"));
  return {};
}

// 16777215 still fits 3 bytes, 16777216 needs 4, and 2^48 or more gives 0, which callers must test
// for before using the width.
size_t offset_width(uint64_t max_value) {
  for (size_t w = 3; w <= 6; ++w)
    if (max_value < (uint64_t{1} << (8 * w))) return w;
  return 0;
}

// Must apply the same delta rule as append_partner_block, which picks the layout by this size. A
// wrapped delta can take ten varint bytes, making 18 for that partner against 16 in the dense
// layout.
uint64_t split_body_size(std::span<const NodeId> partners) {
  uint64_t size = 0;
  uint64_t prev = 0;
  for (size_t j = 0; j < partners.size(); ++j) {
    const uint64_t t = top64(partners[j]);
    size += leb128::encoded_size(j == 0 ? t : t - prev) + 8;
    prev = t;
  }
  return size;
}

void append_partner_block(std::string& out, std::span<const NodeId> partners,
                          uint64_t split_limit) {
  const uint64_t c = partners.size();
  leb128::append(out, c);
  // The size is computed only when the count is within the limit. Two partners with tops 5 and 7
  // take 9 + 9 = 18 bytes against 32, so they are split. An empty list compares 0 < 0 and is
  // written dense, as a count and a tag alone.
  const bool split = c <= split_limit && split_body_size(partners) < kNodeIdSize * c;
  if (!split) {
    out.push_back(static_cast<char>(kDenseTag));
    for (const NodeId& p : partners)
      out.append(reinterpret_cast<const char*>(p.bytes.data()), kNodeIdSize);
    return;
  }
  out.push_back(static_cast<char>(kSplitTag));
  uint64_t prev = 0;
  for (size_t j = 0; j < partners.size(); ++j) {
    const uint64_t t = top64(partners[j]);
    leb128::append(out, j == 0 ? t : t - prev);
    out.append(reinterpret_cast<const char*>(partners[j].bytes.data()) + 8, 8);
    prev = t;
  }
}

}  // namespace encoding
}  // namespace korvel::edges
