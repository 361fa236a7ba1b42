#include "korvel/core/uuid.h"

#include "korvel/core/int_text.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>
#include <mutex>

namespace korvel {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void fill_random(uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got <= 0) continue;  // EINTR; the kernel pool never runs dry after boot
    p += got;
    n -= static_cast<size_t>(got);
  }
}

// Length of the UTF-8 sequence starting at text[i], or 0 when the bytes
// there are not a well-formed sequence.
size_t utf8_sequence_length(std::string_view text, size_t i) {
  unsigned char lead = static_cast<unsigned char>(text[i]);
  size_t n = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2
           : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (n == 0 || n > text.size() - i) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

// Describes the first character (counting from 1 in the whole text) that is
// neither a hex digit nor a hyphen, within body = text[offset, offset+len).
std::string invalid_character(std::string_view text, size_t offset, size_t len) {
  for (size_t i = offset; i < offset + len; ++i) {
    char c = text[i];
    if (hex_value(c) < 0 && c != '-') {
      // Report the whole UTF-8 character, not a lone byte; bytes that are not
      // UTF-8 show as U+FFFD so the message itself stays valid text.
      size_t n = utf8_sequence_length(text, i);
      std::string shown = n ? std::string(text.substr(i, n)) : std::string("\xEF\xBF\xBD");
      return "invalid character: found `" + shown + "` at " + std::to_string(i + 1);
    }
  }
  return {};
}

}  // namespace

Uuid Uuid::new_v7() {
  // A per-process monotonic (ms, counter) pair keeps ids strictly ordered
  // even when several are drawn within one millisecond or the clock steps back.
  static std::mutex mu;
  static uint64_t last_ms = 0;
  static uint64_t counter = 0;  // 42 bits: 12 in rand_a, 30 at the top of rand_b

  uint8_t rnd[10];
  fill_random(rnd, sizeof rnd);
  uint64_t now_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  uint64_t ms, ctr;
  {
    std::lock_guard<std::mutex> g(mu);
    if (now_ms > last_ms) {
      last_ms = now_ms;
      // A random start low in the range leaves room to count up.
      counter = static_cast<uint64_t>(rnd[0]) << 8 | rnd[1];
    } else {
      ++counter;
      if (counter >> 42) {
        ++last_ms;
        counter = 0;
      }
    }
    ms = last_ms;
    ctr = counter;
  }
  Uuid u;
  for (int i = 0; i < 6; ++i) u.bytes[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  uint64_t rand_a = ctr >> 30;              // 12 bits
  uint64_t rand_b_hi = ctr & 0x3FFFFFFF;    // 30 bits
  u.bytes[6] = static_cast<uint8_t>(0x70 | (rand_a >> 8));
  u.bytes[7] = static_cast<uint8_t>(rand_a);
  u.bytes[8] = static_cast<uint8_t>(0x80 | (rand_b_hi >> 24));
  u.bytes[9] = static_cast<uint8_t>(rand_b_hi >> 16);
  u.bytes[10] = static_cast<uint8_t>(rand_b_hi >> 8);
  u.bytes[11] = static_cast<uint8_t>(rand_b_hi);
  std::memcpy(&u.bytes[12], rnd + 2, 4);
  return u;
}

void Uuid::append_to(std::string& out) const {
  // Groups of 4, 2, 2, 2 and 6 bytes.
  static constexpr size_t kGroupEnd[] = {4, 6, 8, 10, 16};
  size_t start = 0;
  for (size_t end : kGroupEnd) {
    if (start != 0) out += '-';
    append_hex_bytes(out, bytes.data() + start, end - start);
    start = end;
  }
}

std::string Uuid::to_string() const {
  std::string s;
  s.reserve(36);
  append_to(s);
  return s;
}

Result<Uuid, std::string> parse_uuid(std::string_view text) {
  size_t offset = 0, len = text.size();
  bool wrapped = false;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    offset = 1;
    len = text.size() - 2;
    wrapped = true;
  } else if (text.starts_with("urn:uuid:")) {
    offset = 9;
    len = text.size() - 9;
    wrapped = true;
  }
  std::string_view body = text.substr(offset, len);

  if (auto bad = invalid_character(text, offset, len); !bad.empty()) return unexpected(bad);

  Uuid u;
  if (!wrapped && body.find('-') == std::string_view::npos) {
    if (body.size() != 32)
      return unexpected("invalid length: expected length 32 for simple format, found " +
                        std::to_string(text.size()));
    for (int i = 0; i < 16; ++i)
      u.bytes[i] = static_cast<uint8_t>(hex_value(body[2 * i]) << 4 | hex_value(body[2 * i + 1]));
    return u;
  }

  static const size_t kGroupLen[5] = {8, 4, 4, 4, 12};
  size_t groups = 1;
  for (char c : body) groups += c == '-';
  if (groups != 5)
    return unexpected("invalid group count: expected 5, found " + std::to_string(groups));
  size_t start = 0;
  int out = 0;
  for (int g = 0; g < 5; ++g) {
    size_t end = body.find('-', start);
    if (end == std::string_view::npos) end = body.size();
    size_t glen = end - start;
    if (glen != kGroupLen[g])
      return unexpected("invalid group length in group " + std::to_string(g) + ": expected " +
                        std::to_string(kGroupLen[g]) + ", found " + std::to_string(glen));
    for (size_t i = start; i < end; i += 2)
      u.bytes[out++] = static_cast<uint8_t>(hex_value(body[i]) << 4 | hex_value(body[i + 1]));
    start = end + 1;
  }
  return u;
}

Result<Uuid, std::string> uuid_from_bytes(std::string_view bytes) {
  if (bytes.size() != 16)
    return unexpected("UUID parsing failed: invalid length: expected 16 bytes, found " +
                      std::to_string(bytes.size()));
  Uuid u;
  std::memcpy(u.bytes.data(), bytes.data(), 16);
  return u;
}

}  // namespace korvel
