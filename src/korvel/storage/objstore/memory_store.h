// InMemoryObjectStore: a private, mutex-guarded map of objects. It serves
// memory:// namespaces and the tests; nothing survives the last handle.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "korvel/storage/objstore/object_store.h"

namespace korvel {

class InMemoryObjectStore : public ObjectStore {
 public:
  InMemoryObjectStore();

  StoreResult<Bytes> get(const std::string& key) override;
  StoreResult<Bytes> get_range(const std::string& key, ByteRange range) override;
  StoreResult<ObjectMeta> head(const std::string& key) override;
  StoreResult<PutResult> put(const std::string& key, Bytes data, const PutMode& mode) override;
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const std::string& key) override;
  StoreResult<std::vector<ObjectMeta>> list(const std::string& prefix) override;
  StoreResult<ListResult> list_with_delimiter(const std::string& prefix) override;
  StoreResult<void> del(const std::string& key) override;
  StoreResult<void> copy(const std::string& from, const std::string& to) override;

  std::string display() const override { return "InMemory"; }
  std::string identity() const override { return identity_; }
  bool local() const override { return true; }

 private:
  struct Entry {
    Bytes data;
    int64_t last_modified_ms = 0;
    uint64_t e_tag = 0;  // store-wide write counter: a rewrite never repeats a tag
  };

  ObjectMeta meta_of(const std::string& key, const Entry& e) const;
  PutResult store_locked(const std::string& key, Bytes data);

  std::string identity_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> objects_;
  uint64_t next_e_tag_ = 0;
};

}  // namespace korvel
