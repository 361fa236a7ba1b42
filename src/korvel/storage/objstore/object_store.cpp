/*
 * Supplies the behaviour a store inherits unless it overrides it, built on the operations it must
 * implement. Streamed reads become a head() followed by ranged reads made on demand, streamed puts
 * are gathered and handed to put(), and a rename is copy() then del(). The defaults for linked
 * puts, pending uploads and flushing succeed without doing anything.
 */
#include "korvel/storage/objstore/object_store.h"

#include <algorithm>

namespace korvel {

StoreResult<std::pair<uint64_t, uint64_t>> clamp_byte_range(std::string_view store,
                                                           ByteRange range, uint64_t size) {
  if (range.end < range.start) {
    return unexpected(ObjectStoreError::generic(
        std::string(store), "range started at " + std::to_string(range.start) +
                                " and ended at " + std::to_string(range.end)));
  }
  if (range.start > size) {
    return unexpected(ObjectStoreError::generic(
        std::string(store), "wanted range starting at " + std::to_string(range.start) +
                                ", but object was only " + std::to_string(size) +
                                " bytes long"));
  }
  // Both checks above leave start no greater than end or size, so the subtraction cannot wrap. For
  // 10 bytes, [4, 20) gives (4, 6), and [10, 20) gives (10, 0): a start exactly at the end is an
  // empty read, not an error.
  uint64_t end = range.end < size ? range.end : size;
  return std::pair<uint64_t, uint64_t>{range.start, end - range.start};
}

ObjectStoreError body_size_mismatch(std::string store, const std::string& key, uint64_t size) {
  return ObjectStoreError::generic(std::move(store), "streamed body of " + key + " did not hold the " +
                                                         std::to_string(size) + " bytes announced");
}

// Reads one range after another, so results line up with `ranges`; the first error discards what
// was already read.
StoreResult<std::vector<Bytes>> ObjectStore::get_ranges(const std::string& key,
                                                        const std::vector<ByteRange>& ranges) {
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) out.push_back(KORVEL_TRY(get_range(key, r)));
  return out;
}

namespace {

class RangedStream : public ByteStream {
 public:
  RangedStream(ObjectStore& store, std::string key, uint64_t size)
      : store_(store), key_(std::move(key)), size_(size) {}

  StoreResult<std::optional<Bytes>> next() override {
    if (ended_ || pos_ >= size_) return std::optional<Bytes>{};
    // A 20 MiB object is asked for as 8, 8 and then 4 MiB.
    const uint64_t want = std::min(kStreamChunkBytes, size_ - pos_);
    Bytes chunk = KORVEL_TRY(store_.get_range(key_, ByteRange{pos_, pos_ + want}));
    // The object ended early (or the store misbehaves): whoever reads the
    // stream compares what arrived with the size it expected.
    if (chunk.size() < want) ended_ = true;
    pos_ += chunk.size();
    if (chunk.empty()) return std::optional<Bytes>{};
    return std::optional<Bytes>(std::move(chunk));
  }

 private:
  ObjectStore& store_;
  std::string key_;
  uint64_t size_;
  uint64_t pos_ = 0;
  bool ended_ = false;
};

}  // namespace

StoreResult<StreamedGet> ObjectStore::get_streamed(const std::string& key) {
  StreamedGet out;
  out.meta = KORVEL_TRY(head(key));
  out.range = ByteRange{0, out.meta.size};
  out.stream = std::make_unique<RangedStream>(*this, key, out.meta.size);
  return out;
}

StoreResult<PutResult> ObjectStore::put_streamed(const std::string& key, ByteStream& body, uint64_t size,
                                                 const PutMode& mode) {
  std::string all;
  all.reserve(size);
  while (std::optional<Bytes> chunk = KORVEL_TRY(body.next())) {
    // Comparing with the room left keeps `all` within `size`, so the subtraction cannot wrap: with
    // 10 bytes announced and 6 held, a chunk of 5 fails before it is appended.
    if (chunk->size() > size - all.size()) return unexpected(body_size_mismatch(display(), key, size));
    all.append(chunk->view());
  }
  // Catches a body that ended early; put() is reached only with the exact size, so a mismatch
  // writes nothing.
  if (all.size() != size) return unexpected(body_size_mismatch(display(), key, size));
  return put(key, Bytes(std::move(all)), mode);
}

StoreResult<std::optional<PutResult>> ObjectStore::put_linked(const std::string&, const Bytes&,
                                                             const PutMode&) {
  return std::optional<PutResult>{};
}

StoreResult<void> ObjectStore::rename(const std::string& from, const std::string& to) {
  // The copy must come first: if it fails, del() is not reached and the source stays.
  KORVEL_TRY(copy(from, to));
  return del(from);
}

StoreResult<std::vector<PendingUpload>> ObjectStore::list_pending_uploads(const std::string&) {
  return std::vector<PendingUpload>{};
}

StoreResult<void> ObjectStore::abort_pending_upload(const PendingUpload&) { return {}; }

StoreResult<void> ObjectStore::flush_objects(const std::vector<std::string>&) { return {}; }

}  // namespace korvel
