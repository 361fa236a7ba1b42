// Whole-object reads of a snapshot through its cache set.
#include "korvel/core/little_endian.h"
#include "korvel/core/str_cat.h"
#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/objstore/mapped_file.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/sst/bloom.h"

namespace korvel {

namespace {

// An SST body of another length than the catalog records is another object
// (swapped or cut short behind korvel's back) whose own checksums may all
// hold: its rows would be read as this SST's.
Result<void, StorageError> check_listed_size(const SstDescriptor* listed, const std::string& key,
                                             uint64_t size) {
  if (listed == nullptr || listed->size_bytes == size) return {};
  return unexpected(StorageError::corrupted(
      key, str_cat("SST object size ", size, " disagrees with manifest size ", listed->size_bytes)));
}

}  // namespace

const SstDescriptor* Snapshot::listed_sst(std::string_view path) const {
  const std::optional<size_t> pos = manifest_index().position_of(path);
  if (!pos || *pos >= manifest().ssts.size()) return nullptr;
  return &manifest().ssts[*pos];
}

Result<Bytes, StorageError> Snapshot::fetch_sst_bytes(const std::string& path) const {
  // Cached under the store's identity too: two stores holding a namespace of
  // the same name never see each other's objects.
  const std::string cache_key = cache_root_.object_key(path);
  if (caches_) {
    if (std::optional<Bytes> hit = caches_->get_sst_bytes(cache_key)) return *hit;
  }
  const std::string key = paths_.resolve_descriptor_path(path);
  auto body = store_->get(key);
  if (!body) return unexpected(StorageError(std::move(body).error()));
  KORVEL_TRY(check_listed_size(listed_sst(path), key, body->size()));
  if (caches_) caches_->insert_sst_bytes(cache_key, *body);
  return std::move(*body);
}

Result<Snapshot::WholeObject, StorageError> Snapshot::fetch_object_mapped(const std::string& path) const {
  const std::string key = paths_.resolve_descriptor_path(path);
  auto answer = store_->get_streamed(key);
  if (!answer) return unexpected(StorageError(std::move(answer).error()));
  if (answer->local_file.valid() && answer->meta.size > 0) {
    KORVEL_TRY(check_listed_size(listed_sst(path), key, answer->meta.size));
    auto mapped = map_read_only(answer->local_file.get(), answer->meta.size);
    if (!mapped) return unexpected(StorageError(std::move(mapped).error()));
    return WholeObject{std::move(*mapped), true};
  }
  // Other stores answer with a stream; the whole-object read keeps the
  // SST-bytes cache in front of them.
  answer->stream.reset();
  return WholeObject{KORVEL_TRY(fetch_sst_bytes(path)), false};
}

Result<Bytes, StorageError> Snapshot::get_object_scoped(const SstDescriptor& descriptor,
                                                        const ReadContext* ctx) const {
  if (ReadContext::check(ctx) != ReadContext::Status::Ok) {
    return unexpected(StorageError(StorageError::Timeout{}));
  }
  return fetch_sst_bytes(descriptor.path);
}

Result<bool, StorageError> Snapshot::bloom_may_contain(const SstDescriptor& descriptor,
                                                    const NodeId& id) const {
  std::shared_ptr<const BloomFilter> filter = KORVEL_TRY(bloom_filter(descriptor));
  return filter == nullptr || filter->may_contain(id);
}

Result<std::shared_ptr<const BloomFilter>, StorageError> Snapshot::bloom_filter(
    const SstDescriptor& descriptor) const {
  if (!descriptor.bloom) return std::shared_ptr<const BloomFilter>();
  const std::string& path = descriptor.bloom->path;
  const std::string cache_key = cache_root_.object_key(path);
  if (caches_) {
    if (auto filter = caches_->get_bloom_filter<BloomFilter>(cache_key)) return filter;
  }
  auto body = fetch_sst_bytes(path);
  if (!body) return unexpected(std::move(body).error());
  auto parsed = BloomFilter::parse(body->span(), path);
  // A damaged filter only loses its pruning: the SST itself still answers.
  if (!parsed) return std::shared_ptr<const BloomFilter>();
  // So does another SST's (the other direction's of one flush is often as
  // long): its own digest holds, but not the one the catalog lists.
  if (body->size() != descriptor.bloom->size_bytes ||
      le::load_u64(body->data() + body->size() - 8) != descriptor.bloom->xxhash3_64) {
    return std::shared_ptr<const BloomFilter>();
  }
  auto filter = std::make_shared<const BloomFilter>(std::move(*parsed));
  if (caches_) caches_->insert_bloom_filter(cache_key, filter, filter->blocks().size());
  return std::shared_ptr<const BloomFilter>(std::move(filter));
}

}  // namespace korvel
