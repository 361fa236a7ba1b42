#include "korvel/storage/objstore/object_store.h"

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
  uint64_t end = range.end < size ? range.end : size;
  return std::pair<uint64_t, uint64_t>{range.start, end - range.start};
}

StoreResult<std::vector<Bytes>> ObjectStore::get_ranges(const std::string& key,
                                                        const std::vector<ByteRange>& ranges) {
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) out.push_back(KORVEL_TRY(get_range(key, r)));
  return out;
}

StoreResult<void> ObjectStore::rename(const std::string& from, const std::string& to) {
  KORVEL_TRY(copy(from, to));
  return del(from);
}

StoreResult<std::vector<PendingUpload>> ObjectStore::list_pending_uploads(const std::string&) {
  return std::vector<PendingUpload>{};
}

StoreResult<void> ObjectStore::abort_pending_upload(const PendingUpload&) { return {}; }

}  // namespace korvel
