// BLAKE3 hashing (unkeyed mode): a portable implementation for digests that
// end up in stored bytes and node ids, so its output must never depend on
// the CPU it runs on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvel::blake3 {

inline constexpr size_t kOutLen = 32;
inline constexpr size_t kBlockLen = 64;
inline constexpr size_t kChunkLen = 1024;

using Digest = std::array<uint8_t, kOutLen>;

// Incremental hasher: update() any number of times, then finalize(); the
// hasher stays usable after finalize() and further updates extend the input.
class Hasher {
 public:
  Hasher();

  void update(std::span<const uint8_t> input);
  void update(std::string_view input) {
    update({reinterpret_cast<const uint8_t*>(input.data()), input.size()});
  }

  Digest finalize() const;
  // Extendable output: fills `out` with the first out.size() bytes of the
  // output stream; its first 32 bytes equal finalize().
  void finalize_xof(std::span<uint8_t> out) const;

 private:
  struct ChunkState {
    std::array<uint32_t, 8> cv;
    uint64_t chunk_counter = 0;
    std::array<uint8_t, kBlockLen> block{};
    uint8_t block_len = 0;
    uint8_t blocks_compressed = 0;

    size_t len() const { return size_t{blocks_compressed} * kBlockLen + block_len; }
    void update(const uint8_t* input, size_t n);
  };
  struct Output;

  Output final_output() const;
  void push_chunk_cv(std::array<uint32_t, 8> cv, uint64_t total_chunks);

  ChunkState chunk_;
  // One entry per completed subtree; 54 levels cover 2^64 bytes of input.
  std::array<std::array<uint32_t, 8>, 54> cv_stack_;
  uint8_t cv_stack_len_ = 0;
};

Digest hash(std::span<const uint8_t> input);
inline Digest hash(std::string_view input) {
  return hash({reinterpret_cast<const uint8_t*>(input.data()), input.size()});
}

// 64 lower-case hexadecimal digits.
std::string to_hex(const Digest& digest);

}  // namespace korvel::blake3
