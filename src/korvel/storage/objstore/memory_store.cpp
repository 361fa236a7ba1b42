/*
 * Keeps objects in an ordered in-process map from key to bytes, modification time and entity tag.
 * Methods that take a key or prefix check it first, then take the store's mutex for the map
 * access, so each such operation is atomic to the others. Writes, whether a put, a copy or a
 * finished multipart upload, end in the one step that stamps the time and a fresh tag, which
 * conditional puts later compare. Uploads gather their parts under a mutex of their own and reach
 * the map through an ordinary put.
 */
#include "korvel/storage/objstore/memory_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "korvel/storage/objstore/object_key.h"

namespace korvel {

namespace {

constexpr const char* kStoreName = "InMemory";

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An empty key is a fault unless `allow_empty` is set; the listings set it because an empty prefix
// stands for the whole store.
StoreResult<void> check_key(const std::string& key, bool allow_empty = false) {
  if (auto fault = object_key_fault(key, allow_empty))
    return unexpected(ObjectStoreError::generic(kStoreName, std::move(*fault)));
  return {};
}

// Parts are kept in call order and joined on completion, so nothing is
// visible under the key before then.
class InMemoryUpload : public MultipartUpload {
 public:
  InMemoryUpload(InMemoryObjectStore* store, std::string key)
      : store_(store), key_(std::move(key)) {}

  StoreResult<void> put_part(Bytes data) override {
    std::lock_guard<std::mutex> g(mu_);
    if (done_) return unexpected(finished_error());
    parts_.push_back(std::move(data));
    return {};
  }

  // Marks the upload finished before storing, so it is one-shot: a second call, or a part that
  // comes later, gets the finished error even if the put fails.
  StoreResult<PutResult> complete() override {
    std::string body;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (done_) return unexpected(finished_error());
      done_ = true;
      // Summing the sizes first lets the body be allocated once: parts of 5, 5 and 2 bytes reserve
      // 12.
      size_t total = 0;
      for (const auto& p : parts_) total += p.size();
      body.reserve(total);
      for (const auto& p : parts_) body.append(p.view());
      parts_.clear();
    }
    // Runs after the upload's mutex is released; the store's own mutex is taken inside put.
    return store_->put(key_, Bytes(std::move(body)), PutMode::overwrite());
  }

  // Succeeds after completion too, where it changes nothing: the parts are gone and the stored
  // object stays.
  StoreResult<void> abort() override {
    std::lock_guard<std::mutex> g(mu_);
    done_ = true;
    parts_.clear();
    return {};
  }

  std::string debug_string(bool /*alternate*/) const override { return "InMemoryUpload"; }

 private:
  ObjectStoreError finished_error() const {
    return ObjectStoreError::generic(kStoreName, "multipart upload of " + key_ + " already finished");
  }

  InMemoryObjectStore* store_;  // the store outlives its uploads
  std::string key_;
  std::mutex mu_;
  std::vector<Bytes> parts_;
  bool done_ = false;
};

}  // namespace

InMemoryObjectStore::InMemoryObjectStore() {
  // Atomic, so stores constructed on different threads still get distinct identities; the first is
  // "InMemory#1".
  static std::atomic<uint64_t> instances{0};
  identity_ = "InMemory#" + std::to_string(instances.fetch_add(1) + 1);
}

ObjectMeta InMemoryObjectStore::meta_of(const std::string& key, const Entry& e) const {
  return ObjectMeta{key, e.data.size(), e.last_modified_ms, std::to_string(e.e_tag), std::nullopt};
}

// The caller must hold `mu_`. The tag counter is shared by all keys, so a key deleted and written
// again gets a new tag rather than an old one.
PutResult InMemoryObjectStore::store_locked(const std::string& key, Bytes data) {
  Entry& e = objects_[key];
  e.data = std::move(data);
  e.last_modified_ms = now_ms();
  e.e_tag = ++next_e_tag_;
  return PutResult{std::to_string(e.e_tag), std::nullopt};
}

StoreResult<Bytes> InMemoryObjectStore::get(const std::string& key) {
  KORVEL_TRY(check_key(key));
  std::lock_guard<std::mutex> g(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return unexpected(ObjectStoreError::not_found(key));
  return it->second.data;
}

// The lock is held only inside get; the slice is cut from the returned Bytes, so a concurrent
// overwrite cannot mix old and new content.
StoreResult<Bytes> InMemoryObjectStore::get_range(const std::string& key, ByteRange range) {
  Bytes whole = KORVEL_TRY(get(key));
  auto [offset, len] = KORVEL_TRY(clamp_byte_range(kStoreName, range, whole.size()));
  return whole.slice(offset, len);
}

StoreResult<ObjectMeta> InMemoryObjectStore::head(const std::string& key) {
  KORVEL_TRY(check_key(key));
  std::lock_guard<std::mutex> g(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return unexpected(ObjectStoreError::not_found(key));
  return meta_of(key, it->second);
}

StoreResult<PutResult> InMemoryObjectStore::put(const std::string& key, Bytes data,
                                                const PutMode& mode) {
  KORVEL_TRY(check_key(key));
  // Held from the lookup through the store, so of two concurrent Create puts for one key only one
  // succeeds.
  std::lock_guard<std::mutex> g(mu_);
  auto it = objects_.find(key);
  switch (mode.kind) {
    case PutMode::Kind::Overwrite:
      break;
    case PutMode::Kind::Create:
      if (it != objects_.end()) return unexpected(ObjectStoreError::already_exists(key));
      break;
    // With neither a tag nor a version given, an update only requires that the object exists.
    case PutMode::Kind::Update: {
      if (it == objects_.end())
        return unexpected(ObjectStoreError::precondition(key, "object does not exist"));
      std::string current = std::to_string(it->second.e_tag);
      if (mode.e_tag && *mode.e_tag != current)
        return unexpected(ObjectStoreError::precondition(
            key, "e_tag " + *mode.e_tag + " does not match " + current));
      // This store keeps no versions, so an expected version never matches.
      if (mode.version)
        return unexpected(ObjectStoreError::precondition(key, "object has no version"));
      break;
    }
  }
  return store_locked(key, std::move(data));
}

StoreResult<std::unique_ptr<MultipartUpload>> InMemoryObjectStore::put_multipart(
    const std::string& key) {
  KORVEL_TRY(check_key(key));
  return std::unique_ptr<MultipartUpload>(std::make_unique<InMemoryUpload>(this, key));
}

StoreResult<std::vector<ObjectMeta>> InMemoryObjectStore::list(const std::string& prefix) {
  KORVEL_TRY(check_key(prefix, true));
  // The added slash limits matches to whole key parts: prefix "a" finds "a/b" but neither "ab" nor
  // an object named "a".
  std::string start = prefix.empty() ? std::string() : prefix + "/";
  std::vector<ObjectMeta> out;
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = objects_.lower_bound(start); it != objects_.end(); ++it) {
    // Keys sharing a prefix are contiguous in the ordered map, so the first mismatch ends the
    // scan.
    if (!it->first.starts_with(start)) break;
    out.push_back(meta_of(it->first, it->second));
  }
  return out;
}

StoreResult<ListResult> InMemoryObjectStore::list_with_delimiter(const std::string& prefix) {
  KORVEL_TRY(check_key(prefix, true));
  std::string start = prefix.empty() ? std::string() : prefix + "/";
  ListResult out;
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = objects_.lower_bound(start); it != objects_.end(); ++it) {
    if (!it->first.starts_with(start)) break;
    // Searching past the prefix tells direct children from deeper keys: with start "a/", "a/b" is
    // an object, while "a/c/d" has a slash at index 3 and yields "a/c".
    size_t slash = it->first.find('/', start.size());
    if (slash == std::string::npos) {
      out.objects.push_back(meta_of(it->first, it->second));
      continue;
    }
    std::string common = it->first.substr(0, slash);
    // All keys under one common prefix are adjacent in byte order.
    if (out.common_prefixes.empty() || out.common_prefixes.back() != common)
      out.common_prefixes.push_back(std::move(common));
  }
  // "p/x!" sorts before "p/x/", so the prefixes come out of key order.
  std::sort(out.common_prefixes.begin(), out.common_prefixes.end());
  return out;
}

// Deleting a missing key succeeds.
StoreResult<void> InMemoryObjectStore::del(const std::string& key) {
  KORVEL_TRY(check_key(key));
  std::lock_guard<std::mutex> g(mu_);
  objects_.erase(key);
  return {};
}

StoreResult<void> InMemoryObjectStore::copy(const std::string& from, const std::string& to) {
  KORVEL_TRY(check_key(from));
  KORVEL_TRY(check_key(to));
  std::lock_guard<std::mutex> g(mu_);
  auto it = objects_.find(from);
  if (it == objects_.end()) return unexpected(ObjectStoreError::not_found(from));
  Bytes data = it->second.data;
  // Calls the locked step directly, since put would lock `mu_` again. The target is overwritten if
  // present and gets its own new tag and time, even when both keys are equal.
  store_locked(to, std::move(data));
  return {};
}

}  // namespace korvel
