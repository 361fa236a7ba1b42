// CloudUpload: what the multipart uploads of the cloud stores share: the
// key they write, their debug text, and the end that complete() or abort()
// puts to them, after which every call is refused.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "korvel/storage/objstore/cloud/service_error.h"
#include "korvel/storage/objstore/object_store.h"

namespace korvel::cloud {

class CloudUpload : public MultipartUpload {
 public:
  // "{type} { key: \"{key}\" }"
  std::string debug_string(bool) const final { return std::string(type_) + " { key: \"" + key_ + "\" }"; }

 protected:
  CloudUpload(std::string_view type, std::string_view store, std::string key)
      : key_(std::move(key)), type_(type), store_name_(store) {}

  StoreResult<void> check_open(std::string_view op) const {
    if (finished_) return unexpected(request_error(store_name_, op, key_, "the upload is already finished"));
    return {};
  }
  void finish() { finished_ = true; }

  const std::string key_;

 private:
  std::string_view type_;
  std::string_view store_name_;
  bool finished_ = false;
};

}  // namespace korvel::cloud
