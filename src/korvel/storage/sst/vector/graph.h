// VectorGraph: the decoded, validated vector-graph object of one vector index,
// shared read-only between the search-index cache and every search. Holds the
// stored body and the rows that graph searches walk. Also the build that
// turns an index's vectors into such an object (compaction's only vector
// step) and the cache-backed load that searches use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvel/ann/space.h"
#include "korvel/core/bytes.h"
#include "korvel/core/node_id.h"
#include "korvel/core/result.h"
#include "korvel/storage/cache/cache_root.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/index_records.h"
#include "korvel/storage/manifest/kind_stats.h"
#include "korvel/storage/manifest/sst_descriptor.h"
#include "korvel/storage/sst/vector/format.h"
#include "korvel/storage/sst/vector/in_place_graph.h"

namespace korvel {

class CacheSet;

// One vector of the index: a node and its embedding.
struct VectorEntry {
  NodeId id;
  std::vector<float> vector;
};

// A built object and the figures its manifest entry records.
struct BuiltVectorGraph {
  Bytes bytes;         // a "KORVVG05" object
  std::string metric;  // the descriptor's metric: "cosine", "dot" or "euclidean"
  uint64_t point_count = 0;
  NodeId min_node_id;
  NodeId max_node_id;
  uint64_t r = 0;
  uint64_t l_build = 0;  // as declared, not the effective beam
  uint32_t dim = 0;
  float alpha = 0.0f;
  uint32_t entry_medoid = 0;

  // The VectorGraph form of the SST descriptor's kind-specific statistics.
  VectorGraphStats stats() const;
};

// What a load needs of its snapshot.
struct VectorGraphSource {
  // Without a cache set nothing is looked up or inserted and no size is
  // checked.
  std::shared_ptr<CacheSet> cache_set;
  // Names the namespace's entries in the cache set; required with one.
  std::optional<CacheRoot> cache_root;
  // The namespace root path: the object's key is this, "/", the descriptor's
  // path (the key that CacheCapacity names).
  std::string namespace_root;
  // The object's bytes through the SST-bytes cache, or nothing when the
  // object is missing or unreadable as a sidecar; `mapped` when they are a
  // map of the store's own file. An in-place object may come unchecked
  // against the descriptor's digest: its own digests guard it.
  struct Fetched {
    Bytes bytes;
    bool mapped = false;
  };
  std::function<Result<std::optional<Fetched>, StorageError>(const SstDescriptor&)> fetch;
  // The object's first kVectorGraphMagicSize bytes (fewer for a shorter
  // object), or nothing when it is missing; may be unset.
  std::function<Result<std::optional<std::string>, StorageError>(const SstDescriptor&)> magic;
  // Whether the object exists (a metadata probe).
  std::function<Result<bool, StorageError>(const SstDescriptor&)> exists;
};

struct VectorGraph {
  uint32_t dim = 0;
  std::string metric;  // as stored: "cosine", "dot", "dot-mips" or "euclidean"
  std::vector<NodeId> node_ids;
  VectorStorage storage;
  std::vector<std::vector<uint32_t>> adjacency;
  uint32_t entry = 0;
  FilterPostings filters;
  // Derived: the rows searches walk (extended by one component for
  // "dot-mips"), whether queries get a trailing 0.0, and the metric's code.
  SearchVectors search_vectors;
  bool mips = false;
  VectorMetric metric_kind = VectorMetric::Cosine;
  // Set for an object searched where it lies ("KORVVG05"): node_ids,
  // storage and adjacency then stay empty and search_vectors view its rows.
  std::shared_ptr<const InPlaceGraph> in_place;

  uint64_t point_count() const { return in_place ? in_place->layout().count : node_ids.size(); }
  NodeId node_id(uint32_t o) const { return in_place ? in_place->node_id(o) : node_ids[o]; }

  // Builds the object of one index: nothing for fewer than two points, else
  // the bytes and their figures. Deterministic: the generator is seeded by
  // the XXH3-64 of the index name. Failures are StorageError::Invariant.
  static Result<std::optional<BuiltVectorGraph>, StorageError> build(
      VectorIndexDescriptor descriptor, std::vector<VectorEntry> entries,
      FilterPostings postings);

  // Decodes either version and checks every invariant of the format;
  // failures are StorageError::Invariant with the fault's text.
  static Result<VectorGraph, StorageError> decode(std::span<const uint8_t> bytes);
  // A "KORVVG05" object for searching in place: only its header, tables and
  // filter postings are read and checked now; its points are checked by
  // group as searches reach them (see InPlaceGraph). `mapped`: the bytes are
  // a map of the store's file rather than memory of the process.
  static Result<VectorGraph, StorageError> open_in_place(Bytes bytes, bool mapped);

  // The graph of a vector-graph SST: from the search-index cache, else
  // fetched, decoded and cached. Null (absent) when the object is missing or
  // does not decode, or, with a cache set, when the descriptor has no
  // vector-graph statistics. Errors: the fetch's or probe's, and
  // CacheCapacity when the graph cannot fit the search-index budget.
  static Result<std::shared_ptr<const VectorGraph>, StorageError> load(
      const VectorGraphSource& source, const SstDescriptor& descriptor);

  // The bytes the decoded graph holds: ids, stored and search rows,
  // adjacency lists and filter postings, with each list's own header.
  uint64_t held_bytes() const;
};

namespace vector_graph {

// What a decoded graph of `points` rows of `dim` floats and at most `r`
// neighbours each holds, from the manifest's figures, saturating: per point
// its id, its row twice (stored and searched, with a norm), an adjacency
// list, and the lists' headers.
uint64_t estimate(uint32_t dim, uint64_t points, uint64_t r);
// The search-index cache's charge for a graph: key length + max(weight, 200).
uint64_t charge(uint64_t key_len, uint64_t weight);

}  // namespace vector_graph
}  // namespace korvel
