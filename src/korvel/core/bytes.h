// Bytes: one shared immutable byte buffer plus a view into it. Object bodies,
// WAL payloads and record encodings travel as Bytes so that slicing and
// sharing never copy the payload.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string s)
      : Bytes(std::make_shared<const std::string>(std::move(s))) {}
  explicit Bytes(const std::vector<uint8_t>& v)
      : Bytes(std::string(reinterpret_cast<const char*>(v.data()), v.size())) {}
  // A view of memory kept alive by `owner` (a memory map, an Arrow buffer).
  Bytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  static Bytes copy_of(std::string_view s) { return Bytes(std::string(s)); }
  static Bytes copy_of(std::span<const uint8_t> s) {
    return Bytes(std::string(reinterpret_cast<const char*>(s.data()), s.size()));
  }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t operator[](size_t i) const { return data_[i]; }

  std::span<const uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  std::string to_string() const { return std::string(view()); }

  // A view of [offset, offset + len) sharing the same owner. The caller
  // guarantees the range lies inside this view.
  Bytes slice(size_t offset, size_t len) const {
    Bytes b;
    b.owner_ = owner_;
    b.data_ = data_ + offset;
    b.size_ = len;
    return b;
  }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ &&
           (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  explicit Bytes(std::shared_ptr<const std::string> s)
      : owner_(s), data_(reinterpret_cast<const uint8_t*>(s->data())), size_(s->size()) {}

  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace korvel
