// Opening a namespace from its store URI: memory://<ns>,
// file:///<abs>?ns=<ns> (or file://localhost/<abs>?ns=<ns>), s3://<bucket>[/<prefix>]?ns=<ns>,
// gs://<bucket>[/<prefix>]?ns=<ns> and az://<account>/<container>[/<prefix>]?ns=<ns>.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "korvel/core/core_error.h"
#include "korvel/core/result.h"
#include "korvel/storage/objstore/cloud_config.h"
#include "korvel/storage/objstore/paths.h"
#include "korvel/storage/objstore/store_handle.h"

namespace korvel {

// The failure of opening a store URI. The first four variants are faults of
// the URI itself; Backend is a failure of the store it names.
class UriError {
 public:
  struct UnsupportedScheme { std::string uri; };
  struct InvalidUri { std::string uri; std::string reason; };
  struct MissingParameter { std::string uri; std::string parameter; };
  struct BadNamespace { std::string ns; std::string reason; };
  struct Backend { std::string uri; std::string source; };

  using Variant = std::variant<UnsupportedScheme, InvalidUri, MissingParameter, BadNamespace, Backend>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  UriError(T&& v) : v_(std::forward<T>(v)) {}

  const Variant& variant() const { return v_; }
  template <class T> bool is() const { return std::holds_alternative<T>(v_); }
  template <class T> const T* get_if() const { return std::get_if<T>(&v_); }

  std::string to_string() const;

 private:
  Variant v_;
};

namespace uri {

// Where a parsed URI points, before anything is opened.
struct MemoryLocation {
  friend bool operator==(const MemoryLocation&, const MemoryLocation&) = default;
};
struct FileLocation {
  std::string dir;  // the absolute path as written in the URI, not decoded
  friend bool operator==(const FileLocation&, const FileLocation&) = default;
};
using StoreLocation =
    std::variant<MemoryLocation, FileLocation, S3StoreConfig, GcsStoreConfig, AzureStoreConfig>;

struct ParsedStoreUri {
  StoreLocation location;
  NamespacePaths paths;
};

// Every check that needs no store: the scheme, the URI's shape, the
// namespace parameter and the namespace rule, in that order.
Result<ParsedStoreUri, UriError> parse_store_uri(std::string_view uri);

// Parses the URI and opens its store. Only a file:// URI touches the disk:
// it creates the directory and <dir>/.korvel.
Result<StoreHandle, UriError> open_store(std::string_view uri);

// A namespace is 1 to 63 bytes of [a-z0-9-] starting with [a-z0-9]; a
// rejected name gives CoreError::InvalidId.
Result<std::string, CoreError> validate_namespace(std::string_view name);

}  // namespace uri

}  // namespace korvel
