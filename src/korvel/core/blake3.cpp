/*
 * Hashes input of any length incrementally. Bytes fill 64-byte blocks, blocks chain into 1024-byte
 * chunks, and the chaining values of finished chunks merge pairwise into a binary tree whose
 * pending left subtrees wait on a stack. A full block or chunk is compressed only once more input
 * arrives, since the last one needs other flags. Finalizing folds the stack over the unfinished
 * chunk on copies, so the hasher can be finalized repeatedly or extended afterwards.
 */
#include "korvel/core/blake3.h"

#include "korvel/core/int_text.h"

#include <algorithm>
#include <cstring>

namespace korvel::blake3 {

namespace {

constexpr std::array<uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr uint32_t kChunkStart = 1u << 0;
constexpr uint32_t kChunkEnd = 1u << 1;
constexpr uint32_t kParent = 1u << 2;
constexpr uint32_t kRoot = 1u << 3;

// Message word order of each of the seven rounds: the first round takes the
// words as they are, each later one applies the permutation once more.
constexpr std::array<std::array<uint8_t, 16>, 7> make_schedule() {
  constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<uint8_t, 16>, 7> s{};
  for (uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  // Composes with the previous round's order: s[1][0] is 2, and s[2][0] is s[1][2], which is 3.
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i) s[r][i] = s[r - 1][kPermutation[i]];
  return s;
}
constexpr auto kSchedule = make_schedule();

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Assembles the word byte by byte, so the result does not depend on the host's byte order or on
// p's alignment.
inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline void g(uint32_t* s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

using Words16 = std::array<uint32_t, 16>;
using Cv = std::array<uint32_t, 8>;

Words16 compress(const Cv& cv, const Words16& m, uint64_t counter, uint32_t block_len,
                 uint32_t flags) {
  uint32_t s[16] = {cv[0],  cv[1],  cv[2],  cv[3],  cv[4],  cv[5],
                    cv[6],  cv[7],  kIv[0], kIv[1], kIv[2], kIv[3],
                    static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
                    block_len, flags};
  for (const auto& r : kSchedule) {
    // Four column mixes, then four diagonal ones; within each group the calls touch disjoint words
    // of s, so only the order of the two groups matters.
    g(s, 0, 4, 8, 12, m[r[0]], m[r[1]]);
    g(s, 1, 5, 9, 13, m[r[2]], m[r[3]]);
    g(s, 2, 6, 10, 14, m[r[4]], m[r[5]]);
    g(s, 3, 7, 11, 15, m[r[6]], m[r[7]]);
    g(s, 0, 5, 10, 15, m[r[8]], m[r[9]]);
    g(s, 1, 6, 11, 12, m[r[10]], m[r[11]]);
    g(s, 2, 7, 8, 13, m[r[12]], m[r[13]]);
    g(s, 3, 4, 9, 14, m[r[14]], m[r[15]]);
  }
  Words16 out;
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    // Only the root's output stream uses these upper eight words; chaining values keep the lower
    // eight.
    out[i + 8] = s[i + 8] ^ cv[i];
  }
  return out;
}

Words16 block_words(const uint8_t* block) {
  Words16 m;
  for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  return m;
}

Cv first_eight(const Words16& w) {
  Cv cv;
  std::copy_n(w.begin(), 8, cv.begin());
  return cv;
}

}  // namespace

// The last compression of a (sub)tree, kept unevaluated because the root
// needs it with the ROOT flag and a variable counter.
struct Hasher::Output {
  Cv input_cv;
  Words16 block;
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  Cv chaining_value() const {
    return first_eight(compress(input_cv, block, counter, block_len, flags));
  }

  // Two eight-word chaining values exactly fill one block. Parents start from kIv and use counter
  // 0 wherever they sit in the tree.
  static Output parent(const Cv& left, const Cv& right) {
    Words16 block;
    std::copy(left.begin(), left.end(), block.begin());
    std::copy(right.begin(), right.end(), block.begin() + 8);
    return {kIv, block, 0, kBlockLen, kParent};
  }
};

void Hasher::ChunkState::update(const uint8_t* input, size_t n) {
  while (n > 0) {
    // Tested before copying, so a block that fills exactly at the end of the input stays buffered
    // for final_output, which adds kChunkEnd.
    if (block_len == kBlockLen) {
      uint32_t flags = blocks_compressed == 0 ? kChunkStart : 0;
      cv = first_eight(compress(cv, block_words(block.data()), chunk_counter, kBlockLen, flags));
      ++blocks_compressed;
      // Clearing keeps a short final block zero-padded; stale bytes would change the digest.
      block.fill(0);
      block_len = 0;
    }
    size_t take = std::min(kBlockLen - block_len, n);
    std::memcpy(block.data() + block_len, input, take);
    block_len = static_cast<uint8_t>(block_len + take);
    input += take;
    n -= take;
  }
}

Hasher::Hasher() { chunk_.cv = kIv; }

// Stack entries are complete left subtrees, largest at the bottom, one per set bit of the chunk
// count. With total_chunks 4, the new value merges with chunk 2, then with the pair 0-1, and one
// entry remains. The count must be nonzero or the loop would not end.
void Hasher::push_chunk_cv(Cv cv, uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count closes one complete subtree.
  while ((total_chunks & 1) == 0) {
    cv = Output::parent(cv_stack_[--cv_stack_len_], cv).chaining_value();
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

void Hasher::update(std::span<const uint8_t> input) {
  const uint8_t* p = input.data();
  size_t n = input.size();
  while (n > 0) {
    // Deferred like the block above: an input of exactly 1024 bytes leaves the stack empty, and
    // its single chunk becomes the root.
    if (chunk_.len() == kChunkLen) {
      uint32_t flags = kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
      Cv cv = Output{chunk_.cv, block_words(chunk_.block.data()), chunk_.chunk_counter,
                     chunk_.block_len, flags}
                  .chaining_value();
      uint64_t total = chunk_.chunk_counter + 1;
      push_chunk_cv(cv, total);
      chunk_ = ChunkState{};
      chunk_.cv = kIv;
      chunk_.chunk_counter = total;
    }
    size_t take = std::min(kChunkLen - chunk_.len(), n);
    chunk_.update(p, take);
    p += take;
    n -= take;
  }
}

Hasher::Output Hasher::final_output() const {
  // A chunk of at most 64 bytes, empty input included, has a single block that carries both the
  // start and end flags.
  uint32_t flags = kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
  Output out{chunk_.cv, block_words(chunk_.block.data()), chunk_.chunk_counter,
             chunk_.block_len, flags};
  // Folds from the top, smallest subtree first, with each entry as the left child. For three
  // chunks, the stored parent of chunks 0 and 1 joins chunk 2.
  for (size_t i = cv_stack_len_; i > 0; --i) out = Output::parent(cv_stack_[i - 1], out.chaining_value());
  return out;
}

void Hasher::finalize_xof(std::span<uint8_t> out) const {
  Output root = final_output();
  uint64_t block_counter = 0;
  size_t pos = 0;
  while (pos < out.size()) {
    // Repeats the root compression with counters 0, 1, 2 and so on, each giving 64 bytes; a
    // 100-byte request takes 64, then 36.
    Words16 w = compress(root.input_cv, root.block, block_counter++, root.block_len,
                         root.flags | kRoot);
    uint8_t bytes[kBlockLen];
    for (int i = 0; i < 16; ++i) store_le32(bytes + 4 * i, w[i]);
    size_t take = std::min(kBlockLen, out.size() - pos);
    std::memcpy(out.data() + pos, bytes, take);
    pos += take;
  }
}

Digest Hasher::finalize() const {
  Digest d;
  finalize_xof(d);
  return d;
}

Digest hash(std::span<const uint8_t> input) {
  Hasher h;
  h.update(input);
  return h.finalize();
}

std::string to_hex(const Digest& digest) {
  std::string out;
  out.reserve(2 * digest.size());
  append_hex_bytes(out, digest.data(), digest.size());
  return out;
}

}  // namespace korvel::blake3
