/*
 * Pins what callers can observe of StorageError: its display, debug and source texts, the number
 * index() gives for each kind, and the two object-store predicates. Errors of other types, such as
 * IoError or CoreError, are converted to StorageError and then read through the same accessors.
 * Separate checks cover how IoError builds its text from an errno, and how
 * paged_index::checked_values_offset reports an overflow as an invariant error. The tests share no
 * state, so they can run in any order.
 */
#include "korvel/storage/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>

namespace korvel {
namespace {

// Each row converts one value to StorageError and compares three texts derived from it. For a
// wrapped error the display is a prefix plus the inner text, and the source is the inner text
// alone: PathError "bad key" displays as "invalid object store path: bad key" and has the source
// "bad key". The kinds nested in StorageError itself have no source.
TEST(StorageError, TextsAndSources) {
  struct Case {
    StorageError error;
    const char* display;
    const char* debug;
    std::optional<std::string> source;
  };
  const Case cases[] = {
      {ObjectStoreError::not_found("ns/a.json"),
       "object store error: Object at location ns/a.json not found: not found",
       R"(ObjectStore("Object at location ns/a.json not found: not found"))",
       "Object at location ns/a.json not found: not found"},
      {ObjectStoreError::generic("LocalFileObjectStore", "disk full"),
       "object store error: Generic LocalFileObjectStore error: disk full",
       R"(ObjectStore("Generic LocalFileObjectStore error: disk full"))",
       "Generic LocalFileObjectStore error: disk full"},
      {PathError{"bad key"}, "invalid object store path: bad key", R"(Path("bad key"))",
       "bad key"},
      {JsonError{"EOF while parsing a value", 0, 0}, "json error: EOF while parsing a value",
       R"(Json("EOF while parsing a value"))", "EOF while parsing a value"},
      {JsonError{"expected `:`", 3, 14}, "json error: expected `:` at line 3 column 14",
       R"(Json("expected `:` at line 3 column 14"))", "expected `:` at line 3 column 14"},
      {IoError{"open x: No such file or directory (os error 2)", ENOENT},
       "io error: open x: No such file or directory (os error 2)",
       R"t(Io("open x: No such file or directory (os error 2)"))t",
       "open x: No such file or directory (os error 2)"},
      {StorageError::ManifestCommitCas{7, 9},
       "manifest commit lost CAS race; expected version 7, found 9",
       "ManifestCommitCas { expected: 7, found: 9 }", std::nullopt},
      {StorageError::PointerResolveStale{},
       "manifest pointer resolution is temporarily stale; retry", "PointerResolveStale",
       std::nullopt},
      {StorageError::precondition("namespace 'a' already bootstrapped"),
       "precondition failed: namespace 'a' already bootstrapped",
       R"(Precondition("namespace 'a' already bootstrapped"))", std::nullopt},
      {StorageError::Timeout{}, "read query exceeded its deadline", "Timeout", std::nullopt},
      {StorageError::CacheCapacity{"vector", "ns/idx/v.bin", 1000, 10},
       "vector index at ns/idx/v.bin requires an estimated 1000 decoded bytes, but the shared "
       "search-index cache pool has 10 bytes; raise KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES and, if "
       "needed, KORVEL_CACHE_MAX_BYTES",
       R"(CacheCapacity { index_kind: "vector", path: "ns/idx/v.bin", )"
       R"(required_bytes: 1000, capacity_bytes: 10 })",
       std::nullopt},
      {StorageError::CacheCapacity{"full-text", "t", 0, std::numeric_limits<uint64_t>::max()},
       "full-text index at t requires an estimated 0 decoded bytes, but the shared search-index "
       "cache pool has 18446744073709551615 bytes; raise KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES and, "
       "if needed, KORVEL_CACHE_MAX_BYTES",
       R"(CacheCapacity { index_kind: "full-text", path: "t", required_bytes: 0, )"
       R"(capacity_bytes: 18446744073709551615 })",
       std::nullopt},
      {StorageError::ManifestNotFound{5}, "manifest version 5 not found", "ManifestNotFound(5)",
       std::nullopt},
      {StorageError::Fenced{3, 4}, "writer fenced: local epoch 3, current epoch 4",
       "Fenced { mine: 3, current: 4 }", std::nullopt},
      {StorageError::OrphanManifestBody{12},
       "orphan manifest body blocks claim: a body exists at version 12 but the pointer never "
       "advanced to it",
       "OrphanManifestBody { version: 12 }", std::nullopt},
      {StorageError::corrupted("wal#3", "bad \"crc\""), "corrupted artefact at wal#3: bad \"crc\"",
       R"(Corrupted { path: "wal#3", detail: "bad \"crc\"" })", std::nullopt},
      {StorageError::invariant("paged-index values offset overflow"),
       "invariant violation: paged-index values offset overflow",
       R"(Invariant("paged-index values offset overflow"))", std::nullopt},
      {CoreError::schema("property name must be non-empty"),
       "core error: schema error: property name must be non-empty",
       R"(Core(Schema("property name must be non-empty")))",
       "schema error: property name must be non-empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    // All rows go through the same three checks, so the display text is added here to tell which
    // row failed when both sources are empty or look alike.
    EXPECT_EQ(c.error.source_text(), c.source) << c.display;
  }
}

// The index follows from the kind alone, so default or empty contents are enough. Inserting or
// moving a kind ahead of others shifts the numbers behind it and fails here.
TEST(StorageError, VariantOrder) {
  EXPECT_EQ(StorageError(ObjectStoreError{}).index(), 0u);
  EXPECT_EQ(StorageError(PathError{}).index(), 1u);
  EXPECT_EQ(StorageError(JsonError{}).index(), 2u);
  EXPECT_EQ(StorageError(IoError{}).index(), 3u);
  EXPECT_EQ(StorageError(StorageError::ManifestCommitCas{}).index(), 4u);
  EXPECT_EQ(StorageError(StorageError::PointerResolveStale{}).index(), 5u);
  EXPECT_EQ(StorageError::precondition("").index(), 6u);
  EXPECT_EQ(StorageError(StorageError::Timeout{}).index(), 7u);
  EXPECT_EQ(StorageError(StorageError::CacheCapacity{}).index(), 8u);
  EXPECT_EQ(StorageError(StorageError::ManifestNotFound{}).index(), 9u);
  EXPECT_EQ(StorageError(StorageError::Fenced{}).index(), 10u);
  EXPECT_EQ(StorageError(StorageError::OrphanManifestBody{}).index(), 11u);
  EXPECT_EQ(StorageError::corrupted("", "").index(), 12u);
  EXPECT_EQ(StorageError::invariant("").index(), 13u);
  EXPECT_EQ(StorageError(CoreError::type("")).index(), 14u);
}

TEST(StorageError, ObjectStoreKinds) {
  EXPECT_TRUE(StorageError(ObjectStoreError::not_found("k")).is_not_found());
  EXPECT_FALSE(StorageError(ObjectStoreError::not_found("k")).is_already_exists());
  EXPECT_TRUE(StorageError(ObjectStoreError::already_exists("k")).is_already_exists());
  // The predicate asks about a missing object, not about wording: this error's text also ends in
  // "not found", yet a caller testing is_not_found() must handle a missing manifest version
  // separately.
  EXPECT_FALSE(StorageError(StorageError::ManifestNotFound{1}).is_not_found());
}

// The text is the given context, the system's message for the errno, and the number in
// parentheses. ENOENT is 2, hence "(os error 2)". The "io error: " prefix is absent because only
// the conversion to StorageError adds it.
TEST(StorageError, IoFromErrno) {
  IoError e = IoError::from_errno("open /x", ENOENT);
  EXPECT_EQ(e.errno_value, ENOENT);
  EXPECT_EQ(e.to_string(), "open /x: No such file or directory (os error 2)");
}

TEST(PagedIndex, CheckedValuesOffset) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(paged_index::checked_values_offset(10, 20).value(), 30u);
  // A sum equal to the maximum still fits and must be accepted; only the next value up is an
  // overflow.
  EXPECT_EQ(paged_index::checked_values_offset(max - 1, 1).value(), max);
  // Plain unsigned addition would wrap to 0 here without any sign of trouble, giving an offset at
  // the start of the data, so the function has to return an error instead.
  auto r = paged_index::checked_values_offset(max, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invariant violation: paged-index values offset overflow");
}

}  // namespace
}  // namespace korvel
