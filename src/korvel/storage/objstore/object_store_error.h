// Errors of the object-store layer. The kind drives the fallback rules of
// the catalog and WAL protocols (create-only races, missing objects).
#pragma once

#include <string>

namespace korvel {

enum class ObjectStoreErrorKind { NotFound, AlreadyExists, Precondition, Other };

struct ObjectStoreError {
  ObjectStoreErrorKind kind = ObjectStoreErrorKind::Other;
  std::string store;    // store name for Other errors, e.g. "LocalFileObjectStore"
  std::string path;     // object key, when the error concerns one
  std::string message;  // the cause in words

  static ObjectStoreError not_found(std::string path, std::string message = "not found") {
    return {ObjectStoreErrorKind::NotFound, "", std::move(path), std::move(message)};
  }
  static ObjectStoreError already_exists(std::string path, std::string message = "object exists") {
    return {ObjectStoreErrorKind::AlreadyExists, "", std::move(path), std::move(message)};
  }
  static ObjectStoreError precondition(std::string path, std::string message) {
    return {ObjectStoreErrorKind::Precondition, "", std::move(path), std::move(message)};
  }
  static ObjectStoreError generic(std::string store, std::string message) {
    return {ObjectStoreErrorKind::Other, std::move(store), "", std::move(message)};
  }

  bool is_not_found() const { return kind == ObjectStoreErrorKind::NotFound; }
  bool is_already_exists() const { return kind == ObjectStoreErrorKind::AlreadyExists; }
  bool is_precondition() const { return kind == ObjectStoreErrorKind::Precondition; }

  std::string to_string() const {
    switch (kind) {
      case ObjectStoreErrorKind::NotFound:
        return "Object at location " + path + " not found: " + message;
      case ObjectStoreErrorKind::AlreadyExists:
        return "Object at location " + path + " already exists: " + message;
      case ObjectStoreErrorKind::Precondition:
        return "Request precondition failure for path " + path + ": " + message;
      case ObjectStoreErrorKind::Other:
        return "Generic " + store + " error: " + message;
    }
    return message;
  }
  friend bool operator==(const ObjectStoreError&, const ObjectStoreError&) = default;
};

// An object key that the store refuses.
struct PathError {
  std::string message;
  std::string to_string() const { return message; }
  friend bool operator==(const PathError&, const PathError&) = default;
};

// An operating-system I/O failure: the failing call's context and errno.
struct IoError {
  std::string message;
  int errno_value = 0;
  static IoError from_errno(const std::string& context, int err);
  std::string to_string() const { return message; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace korvel
