/*
 * Turns a node id into one 64-bit hash that picks a block and one bit in each of its eight words.
 * Inserting sets those bits and may_contain tests them, both by way of probe_of, so any change
 * there makes stored filters answer wrongly. The block count takes part in the choice of block, so
 * it is fixed before the first insert. to_bytes writes header, blocks and a closing hash, and
 * parse checks size and hash before it loads a single block.
 */
#include "korvel/storage/sst/bloom.h"

#include <cstring>
#include <limits>

#include "korvel/core/hash.h"
#include "korvel/core/little_endian.h"

namespace korvel {

namespace {

// The eight salts of Parquet's split-block bloom filter, in its order.
constexpr std::array<uint32_t, 8> kSalt = {0x47b6137bU, 0x44974d91U, 0x8824ad5bU, 0xa2b7289dU,
                                           0x705495c7U, 0x2df1424bU, 0x9efc4947U, 0x5c6bfb31U};

struct Probe {
  size_t block;
  std::array<uint32_t, 8> masks;
};

// The upper half of the hash is scaled to a block index below block_count: an upper half of
// 0x80000000 with 10 blocks gives block 5. The product fits 64 bits as long as block_count fits
// 32. The lower half chooses the bits.
Probe probe_of(uint64_t h, size_t block_count) {
  Probe p;
  p.block = static_cast<size_t>(((h >> 32) * block_count) >> 32);
  const uint32_t key = static_cast<uint32_t>(h);
  // The product wraps at 32 bits and its top five bits give a position from 0 to 31. Key 1 with
  // the first salt sets bit 8.
  for (size_t i = 0; i < 8; ++i) p.masks[i] = uint32_t{1} << ((key * kSalt[i]) >> 27);
  return p;
}

}  // namespace

BloomFilter::BloomFilter(uint64_t expected_keys, uint8_t bits_per_key) {
  const uint64_t b = bits_per_key == 0 ? 1 : bits_per_key;
  const uint64_t n = expected_keys == 0 ? 1 : expected_keys;
  const uint64_t bits = n > std::numeric_limits<uint64_t>::max() / b
                            ? std::numeric_limits<uint64_t>::max()
                            : n * b;
  // Rounds up without adding to bits first, which would wrap for a saturated product. 1000 keys at
  // 10 bits are 10000 bits, so 39 full blocks and one more, 40.
  uint64_t blocks = bits / 256 + (bits % 256 != 0 ? 1 : 0);
  if (blocks == 0) blocks = 1;
  if (blocks > std::numeric_limits<uint32_t>::max()) blocks = std::numeric_limits<uint32_t>::max();
  blocks_.assign(static_cast<size_t>(blocks), Block{});
  bits_per_key_ = static_cast<uint8_t>(b);
}

uint64_t BloomFilter::hash_of(const NodeId& id) { return xxh3_64(std::span<const uint8_t>(id.bytes)); }

void BloomFilter::insert(const NodeId& id) { insert_hash(hash_of(id)); }

void BloomFilter::insert_hash(uint64_t hash) {
  // Counts insert calls, so an id inserted twice counts twice.
  if (insert_count_ != std::numeric_limits<uint64_t>::max()) ++insert_count_;
  if (blocks_.empty()) return;
  const Probe p = probe_of(hash, blocks_.size());
  Block& block = blocks_[p.block];
  for (size_t i = 0; i < 8; ++i) block[i] |= p.masks[i];
}

bool BloomFilter::may_contain(const NodeId& id) const {
  // parse() refuses filters without blocks; should one exist anyway, it must
  // not hide an SST that holds the id.
  if (blocks_.empty()) return true;
  const Probe p = probe_of(hash_of(id), blocks_.size());
  const Block& block = blocks_[p.block];
  for (size_t i = 0; i < 8; ++i)
    if ((block[i] & p.masks[i]) == 0) return false;
  return true;
}

std::string BloomFilter::to_bytes() const {
  std::string out;
  out.reserve(kBloomMinSize + kBloomBlockSize * blocks_.size());
  out.append(kBloomMagic);
  le::append_u32(out, kBloomFormatMajor);
  out.push_back(static_cast<char>(bits_per_key_));
  out.append(3, '\0');
  le::append_u32(out, static_cast<uint32_t>(blocks_.size()));
  le::append_u64(out, insert_count_);
  for (const Block& block : blocks_)
    for (uint32_t w : block) le::append_u32(out, w);
  // The hash is taken over all bytes appended so far, so this must stay the last append.
  le::append_u64(out, xxh3_64(out));
  return out;
}

Result<BloomFilter, StorageError> BloomFilter::parse(std::span<const uint8_t> body,
                                                     std::string_view path) {
  auto fail = [&](std::string detail) {
    return unexpected(StorageError::corrupted(std::string(path), std::move(detail)));
  };
  // Must come first: it keeps the fixed header offsets read below inside the body.
  if (body.size() < kBloomMinSize)
    return fail("bloom body too small (" + std::to_string(body.size()) + " bytes)");
  if (std::memcmp(body.data(), kBloomMagic.data(), kBloomMagic.size()) != 0)
    return fail("bloom magic mismatch");
  // Only byte 8 of the u32 version is checked.
  if (body[8] != kBloomFormatMajor)
    return fail("unsupported bloom format_major=" + std::to_string(body[8]));
  const uint32_t n = le::load_u32(body.data() + 16);
  // Computed in 64 bits so that a large count cannot wrap. Two blocks need 36 + 64 = 100 bytes,
  // and the exact match bounds both the resize and the block loop below.
  const uint64_t expected = kBloomMinSize + uint64_t{kBloomBlockSize} * n;
  if (expected != body.size())
    return fail("bloom size mismatch: expected " + std::to_string(expected) + ", got " +
                std::to_string(body.size()));
  const size_t trailer_at = body.size() - kBloomTrailerSize;
  if (xxh3_64(body.first(trailer_at)) != le::load_u64(body.data() + trailer_at))
    return fail("bloom trailer xxhash mismatch");
  if (n == 0) return fail("bloom has no blocks");

  BloomFilter f;
  f.bits_per_key_ = body[12];
  f.insert_count_ = le::load_u64(body.data() + 20);
  f.blocks_.resize(n);
  const uint8_t* p = body.data() + kBloomHeaderSize;
  for (Block& block : f.blocks_)
    for (uint32_t& w : block) {
      w = le::load_u32(p);
      p += 4;
    }
  return f;
}

}  // namespace korvel
