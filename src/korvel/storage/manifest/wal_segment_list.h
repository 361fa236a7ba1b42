// The WAL segments a catalog version lists, in manifest order. Every commit
// makes a version that lists one segment more than its base, until a flush
// empties the list, so the list is copied and freed once per commit: copies
// share every chunk of segments, and a change copies only the chunk it
// touches. A commit then costs a pointer per chunk, not a descriptor (and
// its path's allocation) per waiting segment.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "korvel/core/json_error.h"
#include "korvel/core/json_record.h"
#include "korvel/core/result.h"
#include "korvel/storage/manifest/index_records.h"

namespace korvel {

class WalSegmentList {
 public:
  // Segments per chunk; every chunk but the last is full.
  static constexpr size_t kChunk = 64;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = WalSegmentDescriptor;
    using difference_type = std::ptrdiff_t;
    using pointer = const WalSegmentDescriptor*;
    using reference = const WalSegmentDescriptor&;

    const_iterator() = default;
    reference operator*() const { return (*list_)[at_]; }
    pointer operator->() const { return &(*list_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++at_;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

   private:
    friend class WalSegmentList;
    const_iterator(const WalSegmentList* list, size_t at) : list_(list), at_(at) {}
    const WalSegmentList* list_ = nullptr;
    size_t at_ = 0;
  };
  using iterator = const_iterator;
  using value_type = WalSegmentDescriptor;

  WalSegmentList() = default;
  WalSegmentList(std::initializer_list<WalSegmentDescriptor> items);
  explicit WalSegmentList(std::vector<WalSegmentDescriptor> items);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const WalSegmentDescriptor& operator[](size_t i) const { return (*chunks_[i / kChunk])[i % kChunk]; }
  const WalSegmentDescriptor& back() const { return (*this)[size_ - 1]; }
  // The last segment, to change it in place (its chunk is copied first when
  // another list shares it).
  WalSegmentDescriptor& back();
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  void push_back(WalSegmentDescriptor d);
  void clear();
  // Keeps the first `n` segments (no change when there are fewer).
  void truncate(size_t n);
  // How many leading segments the two lists have equal; shared chunks are
  // passed over without comparing their segments.
  size_t common_prefix(const WalSegmentList& other) const;
  std::vector<WalSegmentDescriptor> to_vector() const;

  friend bool operator==(const WalSegmentList& a, const WalSegmentList& b) {
    return a.size_ == b.size_ && a.common_prefix(b) == a.size_;
  }

 private:
  using Chunk = std::vector<WalSegmentDescriptor>;
  // The last chunk, this list's own.
  Chunk& own_last();

  std::vector<std::shared_ptr<Chunk>> chunks_;
  size_t size_ = 0;
};

namespace manifest {

inline bool wal_segment_list_eq(const WalSegmentList& a, const WalSegmentList& b) { return a == b; }

}  // namespace manifest

namespace json {

template <>
struct Codec<WalSegmentList> {
  static Result<void, JsonError> read(JsonReader& r, WalSegmentList& out) {
    std::vector<WalSegmentDescriptor> items;
    if (auto e = Codec<std::vector<WalSegmentDescriptor>>::read(r, items); !e) return e;
    out = WalSegmentList(std::move(items));
    return {};
  }
  static void write(std::string& out, const WalSegmentList& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      Codec<WalSegmentDescriptor>::write(out, v[i]);
    }
    out += ']';
  }
};

}  // namespace json

}  // namespace korvel
