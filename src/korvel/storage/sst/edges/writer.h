// EdgeSstWriter: turns the edges of one edge type, pushed one at a time in
// (key id, partner id) order, into one edge SST object, with the bloom
// filter over its key ids and, for the forward orientation, the edge-point
// index that maps (source, destination) to the edge's LSN, tombstone flag
// and properties. Sections grow in spill buffers, so a large SST is built
// and handed back through files rather than memory. One writer belongs to
// one thread from creation to finish; after an error the caller abandons it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/node_id.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/objstore/spill_buffer.h"
#include "korvel/storage/sst/bloom.h"
#include "korvel/storage/sst/edges/format.h"
#include "korvel/storage/sst/edges/property_stream.h"

namespace korvel::edges {

class EdgePointIndex;

struct EdgeSstWriterConfig {
  // The largest partner count for which a split block may be used; absent
  // means 1024.
  std::optional<uint64_t> split_limit;
  std::string edge_type;
  std::string src_label = "_";
  std::string dst_label = "_";
  // Declared property names in declared order.
  std::vector<std::string> properties;
  uint64_t schema_version = 0;
  uint64_t fence_min_keys = kDefaultFenceMinKeys;
  // Bloom sizing.
  uint64_t expected_keys = 1;
  uint32_t fence_stride = kDefaultFenceStride;
  bool inverse = false;
  bool compress_streams = true;
  uint8_t bloom_bits_per_key = kDefaultBloomBitsPerKey;
  // Each section, and the object, stays in memory up to this many bytes and
  // goes to a spool file past it; the bytes written do not depend on it.
  uint64_t spill_bytes = SpillBuffer::kDefaultSpillBytes;
  // push_batch writes the property streams on a thread of their own: for a
  // writer with idle cores beside it (a flush's). A compaction's merge keeps
  // the cores busy, and there the extra thread costs more than it saves.
  bool stream_thread = false;
};

// One edge.
struct EdgeSstRecord {
  // One per declared property, in declared order: the value's tagged JSON
  // text, absent when the edge has no value for it.
  std::vector<std::optional<std::string>> declared_values;
  // The JSON object of the edge's undeclared properties.
  std::optional<std::string> overflow_json;
  NodeId key_id;
  NodeId partner;
  uint64_t lsn = 0;
  bool tombstone = false;
};

// One edge as the writer reads it: views of texts held elsewhere, so a
// caller that has them at hand (a flush, the payloads themselves) makes no
// copy per edge. Fields as in EdgeSstRecord.
struct EdgeRecordRef {
  EdgeRecordRef() = default;
  // Views `record`, which must outlive the reference.
  EdgeRecordRef(const EdgeSstRecord& record)
      : key_id(record.key_id),
        partner(record.partner),
        lsn(record.lsn),
        declared_values(record.declared_values),
        overflow_json(record.overflow_json ? std::string_view(*record.overflow_json) : std::string_view()),
        has_overflow(record.overflow_json.has_value()),
        tombstone(record.tombstone) {}

  NodeId key_id;
  NodeId partner;
  uint64_t lsn = 0;
  std::span<const std::optional<std::string>> declared_values;
  std::string_view overflow_json;  // meaningful only with has_overflow
  bool has_overflow = false;
  bool tombstone = false;

  std::optional<std::string_view> overflow() const {
    return has_overflow ? std::optional<std::string_view>(overflow_json) : std::nullopt;
  }
};

inline constexpr size_t kDegreeBuckets = 64;

struct EdgeSstBuild {
  // The object: in memory, or a map of its spool file when it is large.
  Bytes bytes;
  uint64_t key_count = 0;
  uint64_t edge_count = 0;
  uint64_t tombstone_count = 0;
  NodeId min_key{};
  NodeId max_key{};
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  // Bucket floor(log2(partner count)) counts the keys with that many
  // partners, saturating.
  std::array<uint32_t, kDegreeBuckets> degree_histogram{};
  uint64_t max_degree = 0;
  uint64_t total_partners = 0;  // saturating
  uint64_t schema_version_min = 0;
  uint64_t schema_version_max = 0;
  bool inverse = false;
  // Present only for SSTs of at least 262144 bytes.
  std::optional<BloomFilter> bloom;
  // The finished edge-point index body, when the index stayed active.
  std::optional<Bytes> edge_point_index;
  // The trailer's XXH3-64 of the footer, which holds every section's digest.
  uint64_t footer_checksum = 0;
};

class EdgeSstWriter {
 public:
  // Reads KORVEL_EDGE_POINT_MAX_ENTRY_BYTES and KORVEL_EDGE_POINT_MAX_SST_BYTES.
  explicit EdgeSstWriter(EdgeSstWriterConfig config);
  ~EdgeSstWriter();
  EdgeSstWriter(EdgeSstWriter&&) noexcept;
  EdgeSstWriter& operator=(EdgeSstWriter&&) noexcept;

  // Takes one edge (not a whole key).
  Result<void, StorageError> push_key(EdgeSstRecord record);
  // push_key of the edge `record` views; nothing of it is kept.
  Result<void, StorageError> push_ref(const EdgeRecordRef& record);
  // Takes the edges in order, as push_key does one by one, with the same
  // bytes and the same first error; the edge-point index (and with
  // stream_thread the property streams) takes its part on threads of its
  // own meanwhile.
  Result<void, StorageError> push_batch(std::span<const EdgeSstRecord> records);
  Result<void, StorageError> push_batch(std::span<const EdgeRecordRef> records);
  Result<EdgeSstBuild, StorageError> finish() &&;

  // Whether the edge-point index is still being built.
  bool edge_point_active() const;

 private:
  struct PendingSection {
    SectionKind kind;
    uint8_t codec;
    std::string name;
    SpillBuffer bytes;
  };

  Result<void, StorageError> check_record(const EdgeRecordRef& record) const;
  // Everything push_key does but the edge-point entry.
  Result<void, StorageError> push_sections(const EdgeRecordRef& record);
  // push_sections in two halves that share no state: the key, partner, LSN
  // and tombstone sections; the property streams.
  Result<void, StorageError> push_structure(const EdgeRecordRef& record);
  Result<void, StorageError> push_streams(const EdgeRecordRef& record);
  void add_to_bloom(const NodeId& key);
  Result<void, StorageError> close_key();
  // The object without its edge-point index.
  Result<EdgeSstBuild, StorageError> finish_sections();
  // Copies the section after the others in `out` and records its entry.
  static Result<void, StorageError> add_section(SpillBuffer& out, std::vector<SectionEntry>& table,
                                                PendingSection& section);

  EdgeSstWriterConfig config_;
  uint64_t split_limit_;
  uint32_t fence_stride_;

  bool has_key_ = false;
  NodeId current_key_{};
  std::vector<NodeId> current_partners_;
  std::string block_;  // scratch for one partner block

  SpillBuffer key_ids_;
  SpillBuffer partners_;
  SpillBuffer per_edge_lsn_;
  SpillBuffer tombstones_;
  uint8_t tombstone_byte_ = 0;  // the bitmap byte being filled
  // Each key's partner-block offset as a u64; narrowed at finish.
  SpillBuffer offsets_;
  // Every fence_stride-th key and its place in key_ids.
  std::string fence_entries_;

  uint64_t key_count_ = 0;
  uint64_t edge_count_ = 0;
  uint64_t tombstone_count_ = 0;
  uint64_t min_lsn_ = UINT64_MAX;
  uint64_t max_lsn_ = 0;
  NodeId first_key_{};
  NodeId last_key_{};
  std::array<uint32_t, kDegreeBuckets> histogram_{};
  uint64_t max_degree_ = 0;
  uint64_t total_partners_ = 0;
  bool wide_key_ = false;

  EdgePropertyStreamBuilder overflow_stream_;
  std::vector<EdgePropertyStreamBuilder> declared_streams_;
  BloomFilter bloom_;
  // Each key's bloom hash, so that a filter sized for far more keys than
  // came (a merge output cut early) is built again at its real size.
  std::vector<uint64_t> key_hashes_;
  std::unique_ptr<EdgePointIndex> edge_point_;
};

namespace writer {
// The value of environment variable `name` when it is made only of decimal
// digits, optionally after one leading "+", and fits in a u64; otherwise
// `fallback`.
uint64_t env_u64(const char* name, uint64_t fallback);
}  // namespace writer

}  // namespace korvel::edges
