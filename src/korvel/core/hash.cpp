#include "korvel/core/hash.h"

#include <xxhash.h>
#include <zlib.h>

namespace korvel {

uint64_t xxh3_64(std::span<const uint8_t> bytes) {
  return XXH3_64bits(bytes.data(), bytes.size());
}

struct Xxh3::State {
  XXH3_state_t* state = XXH3_createState();
  ~State() { XXH3_freeState(state); }
};

Xxh3::Xxh3() : state_(std::make_unique<State>()) { XXH3_64bits_reset(state_->state); }
Xxh3::Xxh3(Xxh3&&) noexcept = default;
Xxh3& Xxh3::operator=(Xxh3&&) noexcept = default;
Xxh3::~Xxh3() = default;

void Xxh3::update(std::span<const uint8_t> bytes) { XXH3_64bits_update(state_->state, bytes.data(), bytes.size()); }

uint64_t Xxh3::digest() const { return XXH3_64bits_digest(state_->state); }

void Crc32::update(std::span<const uint8_t> bytes) {
  // zlib answers a null buffer with the initial value, which would reset a
  // running CRC on an empty fragment.
  if (bytes.empty()) return;
  // crc32_z takes a size_t length, so inputs beyond 4 GiB need no splitting.
  crc_ = static_cast<uint32_t>(crc32_z(crc_, bytes.data(), bytes.size()));
}

uint32_t crc32_ieee(std::span<const uint8_t> bytes) {
  Crc32 c;
  c.update(bytes);
  return c.value();
}

}  // namespace korvel
