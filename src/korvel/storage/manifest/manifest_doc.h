// The two catalog documents: the manifest body of one catalog version and
// the pointer that names the current version, with their JSON codecs.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvel/core/json_error.h"
#include "korvel/core/label_dict.h"
#include "korvel/core/result.h"
#include "korvel/core/rfc3339.h"
#include "korvel/core/uuid.h"
#include "korvel/storage/manifest/catalog_json.h"
#include "korvel/storage/manifest/index_records.h"
#include "korvel/storage/manifest/schema.h"
#include "korvel/storage/manifest/sst_descriptor.h"
#include "korvel/storage/manifest/wal_segment_list.h"

namespace korvel {

struct ManifestPointer {
  uint64_t version = 0;
  uint64_t epoch = 0;
  std::string manifest_path;  // full object key of the body
  friend bool operator==(const ManifestPointer&, const ManifestPointer&) = default;
};

struct Manifest {
  uint64_t version = 0;
  uint64_t epoch = 0;
  Uuid writer_id;
  UtcInstant created_at;
  Schema schema;
  std::vector<SstDescriptor> ssts;
  WalSegmentList wal_segments;
  LabelDict label_dict;
  std::vector<VectorIndexDescriptor> vector_indexes;
  std::vector<TextIndexDescriptor> text_indexes;
  std::vector<SearchIndexBuildState> search_index_builds;

  // The starting point of the next version: version + 1, same epoch, the
  // given writer, created now, every list copied.
  Manifest successor(const Uuid& writer_id) const;
  // A copy for lookups of committed rows, which read the catalog and never
  // the WAL segment list (a list that grows with every commit until a
  // flush). Never the base of another version.
  Manifest for_lookups() const {
    return Manifest{version, epoch, writer_id, created_at, schema, ssts, {},
                    label_dict, vector_indexes, text_indexes, search_index_builds};
  }

  // All eleven fields equal (floats by IEEE value).
  bool eq(const Manifest& o) const { return *this == o; }
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

namespace manifest {

std::string encode_pointer(const ManifestPointer& p);
Result<ManifestPointer, JsonError> decode_pointer(std::string_view bytes);

// The JSON text of SST descriptors encoded before, kept while they stay
// listed. A descriptor never changes once written, and with sketches in its
// statistics it is the bulk of a large catalog's text, so each commit reuses
// the text of every descriptor the previous version listed. An entry serves
// only a descriptor equal to the one it was made from. Thread-safe.
//
// It also keeps the text of the WAL segment list last encoded: each commit
// appends one segment to a list that grows until the next flush, so all but
// the new segment's text is reused.
class SstTextCache {
 public:
  // Appends `ssts` as the manifest's "ssts" array and forgets every
  // descriptor that is not in it. Callers check storability first.
  void append_list(std::string& out, const std::vector<SstDescriptor>& ssts);
  // Appends `segments` as the manifest's "wal_segments" array, reusing the
  // text of the longest leading run equal to the list encoded last.
  void append_wal_list(std::string& out, const WalSegmentList& segments);
  size_t size() const;

 private:
  struct IdHash {
    size_t operator()(const Uuid& id) const;
  };
  struct Entry {
    SstDescriptor descriptor;
    std::string text;
    uint64_t round = 0;
  };
  mutable std::mutex mu_;
  std::unordered_map<Uuid, Entry, IdHash> entries_;
  uint64_t round_ = 0;
  WalSegmentList wal_listed_;
  std::string wal_text_;          // the elements' text joined by ','
  std::vector<size_t> wal_ends_;  // where each element's text ends in wal_text_
};

// Fails only when a nested record has no stored form (a non-finite alpha).
// With a cache, the same bytes, reusing the text of descriptors it holds.
Result<std::string, JsonError> encode_manifest(const Manifest& m, SstTextCache* cache = nullptr);
Result<Manifest, JsonError> decode_manifest(std::string_view bytes);

// What a decoded body breaks of the rules every writer keeps, when those
// rules let a reader skip objects: the body carries no digest, so damage to
// them would otherwise drop rows from answers without a word.
std::optional<std::string> structural_fault(const Manifest& m);

}  // namespace manifest
}  // namespace korvel
