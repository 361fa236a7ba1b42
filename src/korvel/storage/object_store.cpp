/*
 * Builds multi-range reads and rename from the single get_range, copy and del calls.
 */
#include "korvel/storage/object_store.h"

namespace korvel {

StoreResult<std::vector<Bytes>> ObjectStore::get_ranges(const std::string& key,
                                                        const std::vector<ByteRange>& ranges) {
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) out.push_back(KORVEL_TRY(get_range(key, r)));
  return out;
}

StoreResult<void> ObjectStore::rename(const std::string& from, const std::string& to) {
  // The source is deleted only after the copy succeeded; a failing delete leaves both objects.
  KORVEL_TRY(copy(from, to));
  return del(from);
}

}  // namespace korvel
