// Checksums over stored bytes: XXH3-64 (seed 0, default secret) for record
// and object digests, CRC-32 (IEEE: reflected 0xEDB88320, initial and final
// complement) for WAL segments and paged-index pages.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace korvel {

uint64_t xxh3_64(std::span<const uint8_t> bytes);
inline uint64_t xxh3_64(std::string_view bytes) {
  return xxh3_64({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// Running XXH3-64 over fragments: the digest of the fragments fed in order
// equals xxh3_64 of their concatenation.
class Xxh3 {
 public:
  Xxh3();
  Xxh3(Xxh3&&) noexcept;
  Xxh3& operator=(Xxh3&&) noexcept;
  ~Xxh3();

  void update(std::span<const uint8_t> bytes);
  uint64_t digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

uint32_t crc32_ieee(std::span<const uint8_t> bytes);
inline uint32_t crc32_ieee(std::string_view bytes) {
  return crc32_ieee({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// Running CRC-32 over fragments: feeding the fragments in order gives the CRC of
// their concatenation.
class Crc32 {
 public:
  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes) {
    update({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  }
  uint32_t value() const { return crc_; }

 private:
  uint32_t crc_ = 0;
};

}  // namespace korvel
