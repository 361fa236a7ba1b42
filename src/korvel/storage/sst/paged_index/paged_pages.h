// The verified headers, pages and leaf values of one paged-index object,
// kept in a CacheSet between lookups. Without a set it keeps nothing; a set
// that tracks its keys (the process-wide one) keeps headers and internal
// pages only.
#pragma once

#include <memory>
#include <string>

#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/sst/paged_index/lookup.h"

namespace korvel::cache {

class CachedPagedPages final : public PagedPageCache {
 public:
  // key: the cache key of a manifest-listed object, so the pieces are
  // admitted and retired with it.
  CachedPagedPages(std::shared_ptr<CacheSet> set, std::string key)
      : set_(std::move(set)), key_(std::move(key)) {}

  // Null when there is no set, for PagedIndex::lookup's optional cache.
  PagedPageCache* get() { return set_ ? this : nullptr; }

  std::optional<Bytes> header(uint64_t base) override;
  void keep_header(uint64_t base, Bytes header) override;
  std::shared_ptr<const PagedIndexPage> page(uint64_t base, uint32_t page) override;
  void keep_page(uint64_t base, uint32_t page, std::shared_ptr<const PagedIndexPage> value) override;
  bool keeps_leaves() const override { return set_ && !set_->tracks_keys(); }
  std::shared_ptr<const PagedLeafValues> leaf_values(uint64_t base, uint32_t page) override;
  void keep_leaf_values(uint64_t base, uint32_t page, std::shared_ptr<const PagedLeafValues> values) override;

 private:
  std::shared_ptr<CacheSet> set_;
  std::string key_;
};

}  // namespace korvel::cache
