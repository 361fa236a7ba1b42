// CacheStats: the counters of one CacheSet. Counters only grow, by relaxed
// atomic additions, and are never reset; apart from the SST-bytes figures
// that a client reports, nothing reads them back.
#pragma once

#include <atomic>
#include <cstdint>

namespace korvel {

struct CacheCounters {
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
  std::atomic<uint64_t> inserts{0};  // every typed insert call, admitted or not
};

struct CacheStats {
  // One set per cache; the search-index cache keeps none.
  CacheCounters sst_bytes;
  CacheCounters decoded_node_rg;
  CacheCounters property_sidecar;
  CacheCounters sst_metadata;
  CacheCounters edge_stream;
  CacheCounters edge_reader;
  CacheCounters bloom_filter;

  // Kept by the batched node SST read: successful node-locator and
  // exact-record lookups with the running sums of their read figures, and
  // sparse row-group reads with the rows they returned.
  std::atomic<uint64_t> paged_lookups{0};
  std::atomic<uint64_t> paged_pages_fetched{0};
  std::atomic<uint64_t> paged_leaf_entries_scanned{0};
  std::atomic<uint64_t> paged_bytes_fetched{0};
  std::atomic<uint64_t> sparse_reads{0};
  std::atomic<uint64_t> sparse_rows{0};

  // Kept by the full-text and vector index loads: indexes heavier than the
  // search-index budget.
  std::atomic<uint64_t> text_index_capacity_refusals{0};
  std::atomic<uint64_t> vector_index_capacity_refusals{0};

  static void add(std::atomic<uint64_t>& counter, uint64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
  static uint64_t read(const std::atomic<uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
  }
};

// What Client.cache_stats reports of a client's own set.
struct SstBytesCacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t inserts = 0;
  uint64_t usage_bytes = 0;  // the sum of the weights of the resident entries

  friend bool operator==(const SstBytesCacheStats&, const SstBytesCacheStats&) = default;
};

}  // namespace korvel
