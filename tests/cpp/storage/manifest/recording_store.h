// A store wrapper for the catalog tests: it records the keys of puts and
// deletes in order, can hide keys from listings (a listing that lags behind
// writes) and can run a hook before a put reaches the inner store (another
// writer acting at that moment).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "korvel/storage/objstore/object_store.h"

namespace korvel::testing {

// Forwards calls to inner_ and keeps a log on the way, so that a test can check which writes were
// made. Keys are logged before the inner call, so a put or delete that fails is in the log too,
// while multipart uploads and copies pass through without an entry. mu_ guards the two logs and
// the head count, and is released before the inner store is called.
class RecordingStore : public ObjectStore {
 public:
  explicit RecordingStore(ObjectStorePtr inner) : inner_(std::move(inner)) {}

  // Returning true drops the key from list() alone; get, head and list_with_delimiter still reach
  // it.
  std::function<bool(const std::string& key)> hide_from_list;
  std::function<void(const std::string& key, const PutMode& mode)> before_put;

  // Hands out a copy made under the lock, so later puts do not change what the caller holds.
  std::vector<std::string> puts() const {
    std::lock_guard lock(mu_);
    return puts_;
  }
  std::vector<std::string> deletes() const {
    std::lock_guard lock(mu_);
    return deletes_;
  }
  uint64_t heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    puts_.clear();
    deletes_.clear();
    heads_ = 0;
  }
  ObjectStore& inner() { return *inner_; }

  StoreResult<Bytes> get(const std::string& key) override { return inner_->get(key); }
  StoreResult<Bytes> get_range(const std::string& key, ByteRange range) override {
    return inner_->get_range(key, range);
  }
  StoreResult<ObjectMeta> head(const std::string& key) override {
    {
      std::lock_guard lock(mu_);
      ++heads_;
    }
    return inner_->head(key);
  }
  StoreResult<PutResult> put(const std::string& key, Bytes data, const PutMode& mode) override {
    // The hook runs with mu_ free and before the key is logged, so it may call puts() or write
    // through inner(). Writes through inner() leave no log entry.
    if (before_put) before_put(key, mode);
    {
      std::lock_guard lock(mu_);
      puts_.push_back(key);
    }
    return inner_->put(key, std::move(data), mode);
  }
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const std::string& key) override {
    return inner_->put_multipart(key);
  }
  StoreResult<std::vector<ObjectMeta>> list(const std::string& prefix) override {
    auto all = inner_->list(prefix);
    // A failed listing goes back unchanged, as it holds no vector to filter.
    if (!all || !hide_from_list) return all;
    std::erase_if(*all, [&](const ObjectMeta& m) { return hide_from_list(m.location); });
    return all;
  }
  StoreResult<ListResult> list_with_delimiter(const std::string& prefix) override {
    return inner_->list_with_delimiter(prefix);
  }
  StoreResult<void> del(const std::string& key) override {
    {
      std::lock_guard lock(mu_);
      deletes_.push_back(key);
    }
    return inner_->del(key);
  }
  StoreResult<void> copy(const std::string& from, const std::string& to) override {
    return inner_->copy(from, to);
  }
  std::string display() const override { return inner_->display(); }
  std::string identity() const override { return inner_->identity(); }

 private:
  ObjectStorePtr inner_;
  mutable std::mutex mu_;
  std::vector<std::string> puts_;
  std::vector<std::string> deletes_;
  uint64_t heads_ = 0;
};

}  // namespace korvel::testing
