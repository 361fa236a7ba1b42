// StorageError: the one error type of the storage engine. It wraps the core
// error and the platform errors (object store, paths, JSON, I/O) so that one
// type travels up to the query engine and the binding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "korvel/core/core_error.h"
#include "korvel/core/json_error.h"
#include "korvel/core/result.h"
#include "korvel/storage/objstore/object_store_error.h"

namespace korvel {

class StorageError {
 public:
  struct ManifestCommitCas { uint64_t expected; uint64_t found; };
  struct PointerResolveStale {};
  struct Precondition { std::string message; };
  struct Timeout {};
  struct CacheCapacity {
    std::string_view index_kind;  // static text: "full-text" or "vector"
    std::string path;
    uint64_t required_bytes;
    uint64_t capacity_bytes;
  };
  struct ManifestNotFound { uint64_t version; };
  struct Fenced { uint64_t mine; uint64_t current; };
  struct OrphanManifestBody { uint64_t version; };
  struct Corrupted { std::string path; std::string detail; };
  struct Invariant { std::string message; };

  // Alternatives in their fixed order.
  using Variant = std::variant<ObjectStoreError, PathError, JsonError, IoError,
                               ManifestCommitCas, PointerResolveStale, Precondition,
                               Timeout, CacheCapacity, ManifestNotFound, Fenced,
                               OrphanManifestBody, Corrupted, Invariant, CoreError>;

  // Implicit: wrapping converts the inner error (and lets KORVEL_TRY
  // propagate a CoreError or ObjectStoreError from a StorageError function).
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  StorageError(T&& v) : v_(std::forward<T>(v)) {}

  static StorageError invariant(std::string message) { return Invariant{std::move(message)}; }
  static StorageError precondition(std::string message) { return Precondition{std::move(message)}; }
  static StorageError corrupted(std::string path, std::string detail) {
    return Corrupted{std::move(path), std::move(detail)};
  }

  const Variant& variant() const { return v_; }
  size_t index() const { return v_.index(); }
  template <class T> bool is() const { return std::holds_alternative<T>(v_); }
  template <class T> const T* get_if() const { return std::get_if<T>(&v_); }

  // The object-store error kind, when this wraps an object-store error.
  bool is_not_found() const;
  bool is_already_exists() const;

  std::string to_string() const;
  std::string debug_string() const;
  // The display text of the wrapped error (the cause an error chain walks);
  // nullopt for variants that wrap nothing.
  std::optional<std::string> source_text() const;

 private:
  Variant v_;
};

namespace paged_index {
// start + length, or Invariant "paged-index values offset overflow".
Result<uint64_t, StorageError> checked_values_offset(uint64_t start, uint64_t length);
}  // namespace paged_index

}  // namespace korvel
