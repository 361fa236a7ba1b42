/*
 * Copy-on-write edits of a chunked list: push_back, the mutable back and a truncate that cuts into
 * a chunk go through own_last, which clones the last chunk while another list holds it. size_
 * alone tells how full that chunk is, so it must change in step with chunks_.
 */
#include "korvel/storage/manifest/wal_segment_list.h"

#include <atomic>

namespace korvel {

WalSegmentList::WalSegmentList(std::initializer_list<WalSegmentDescriptor> items) {
  for (const WalSegmentDescriptor& d : items) push_back(d);
}

WalSegmentList::WalSegmentList(std::vector<WalSegmentDescriptor> items) {
  for (WalSegmentDescriptor& d : items) push_back(std::move(d));
}

WalSegmentList::Chunk& WalSegmentList::own_last() {
  std::shared_ptr<Chunk>& last = chunks_.back();
  if (last.use_count() != 1) {
    last = std::make_shared<Chunk>(*last);
  } else {
    // Whoever shared the chunk last read it before letting go of it.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *last;
}

WalSegmentDescriptor& WalSegmentList::back() { return own_last().back(); }

void WalSegmentList::push_back(WalSegmentDescriptor d) {
  // At a multiple of 64, zero included, no chunk has room, so a new one must exist before own_last
  // looks at chunks_.back().
  if (size_ % kChunk == 0) chunks_.push_back(std::make_shared<Chunk>());
  Chunk& last = own_last();
  // A chunk cloned by own_last may have room for its current segments only.
  if (last.capacity() < kChunk) last.reserve(kChunk);
  last.push_back(std::move(d));
  ++size_;
}

void WalSegmentList::clear() {
  chunks_.clear();
  size_ = 0;
}

void WalSegmentList::truncate(size_t n) {
  if (n >= size_) return;
  // Rounds up: n = 70 keeps 2 chunks, the last then cut to 6 segments; n = 128 keeps 2 full ones
  // and clones nothing.
  chunks_.resize((n + kChunk - 1) / kChunk);
  size_ = n;
  if (n % kChunk != 0) own_last().resize(n % kChunk);
}

size_t WalSegmentList::common_prefix(const WalSegmentList& other) const {
  const size_t common = std::min(size_, other.size_);
  size_t same = 0;
  for (size_t c = 0; same < common; ++c) {
    const size_t end = std::min(common, (c + 1) * kChunk);
    if (chunks_[c] == other.chunks_[c]) {
      same = end;
      continue;
    }
    while (same < end && (*this)[same] == other[same]) ++same;
    if (same < end) break;
  }
  return same;
}

std::vector<WalSegmentDescriptor> WalSegmentList::to_vector() const { return {begin(), end()}; }

}  // namespace korvel
