#include "korvel/storage/sst/paged_index/paged_pages.h"

namespace korvel::cache {

std::optional<Bytes> CachedPagedPages::header(uint64_t base) {
  if (!set_) return std::nullopt;
  return set_->get_paged_header(key_, base);
}

void CachedPagedPages::keep_header(uint64_t base, Bytes header) {
  if (set_) set_->insert_paged_header(key_, base, std::move(header));
}

std::shared_ptr<const PagedIndexPage> CachedPagedPages::page(uint64_t base, uint32_t page) {
  if (!set_) return nullptr;
  return set_->get_paged_page<PagedIndexPage>(key_, base, page);
}

void CachedPagedPages::keep_page(uint64_t base, uint32_t page,
                                 std::shared_ptr<const PagedIndexPage> value) {
  if (!set_ || !value) return;
  // A tracking set records every key it admits until the object leaves the
  // manifest; leaves, about a hundred for each internal page, would grow that
  // record with the data, so such a set keeps only the upper levels.
  if (set_->tracks_keys() && value->page_kind == paged_index::kLeafPage) return;
  const uint64_t weight = value->weight();
  set_->insert_paged_page(key_, base, page, std::move(value), weight);
}

std::shared_ptr<const PagedLeafValues> CachedPagedPages::leaf_values(uint64_t base, uint32_t page) {
  if (!set_ || set_->tracks_keys()) return nullptr;
  return set_->get_paged_page<PagedLeafValues>(key_, base, page, MetadataPiece::PagedLeafValues);
}

void CachedPagedPages::keep_leaf_values(uint64_t base, uint32_t page,
                                        std::shared_ptr<const PagedLeafValues> values) {
  // Kept as leaves are: never by a tracking set.
  if (!set_ || !values || set_->tracks_keys()) return;
  const uint64_t weight = values->weight();
  set_->insert_paged_page(key_, base, page, std::move(values), weight, MetadataPiece::PagedLeafValues);
}

}  // namespace korvel::cache
