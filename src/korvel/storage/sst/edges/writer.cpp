/*
 * Splits edges that arrive in (key id, partner id) order across append-only column buffers, which
 * finish() lays end to end behind a header and closes with a footer and trailer. A pushed edge
 * goes first to the edge-point index, if one is still being built, then to push_structure for
 * keys, partners, LSNs and tombstones, then to push_streams for the properties. The open key's
 * partners wait in memory until the next key, or the finish, makes close_key encode them as one
 * block. push_batch runs the same three steps on threads and picks the error that serial pushes
 * would have met first. Finishing moves the buffers out, so a writer can be finished once.
 */
#include "korvel/storage/sst/edges/writer.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "korvel/core/blake3.h"
#include "korvel/core/env.h"
#include "korvel/core/hash.h"
#include "korvel/core/little_endian.h"
#include "korvel/core/saturating.h"
#include "korvel/core/parallel_parts.h"
#include "korvel/storage/sst/edges/edge_point.h"
#include "korvel/storage/sst/edges/encoding.h"
#include "korvel/storage/sst/edges/fence_index.h"

namespace korvel::edges {

namespace {

// Keeps the leading bytes of the BLAKE3 digest, as many as Digest16 holds, so a name of any length
// takes a fixed space in the header.
Digest16 digest16(std::string_view text) {
  const blake3::Digest d = blake3::hash(text);
  Digest16 out;
  std::memcpy(out.data(), d.data(), out.size());
  return out;
}

void append_id(std::string& out, const NodeId& id) {
  out.append(reinterpret_cast<const char*>(id.bytes.data()), kNodeIdSize);
}

}  // namespace

namespace writer {

uint64_t env_u64(const char* name, uint64_t fallback) { return env::count(name).value_or(fallback); }

}  // namespace writer

// config_ is declared first in the class, so it is set before the members that read it; they must
// use config_, because the parameter has already been moved from. The stride is raised to at least
// 1 since close_key divides by it.
EdgeSstWriter::EdgeSstWriter(EdgeSstWriterConfig config)
    : config_(std::move(config)),
      split_limit_(config_.split_limit.value_or(kDefaultSplitLimit)),
      fence_stride_(std::max<uint32_t>(config_.fence_stride, 1)),
      key_ids_(config_.spill_bytes),
      partners_(config_.spill_bytes),
      per_edge_lsn_(config_.spill_bytes),
      tombstones_(config_.spill_bytes),
      offsets_(config_.spill_bytes),
      overflow_stream_(std::string(kOverflowColumn), config_.spill_bytes),
      bloom_(config_.expected_keys, config_.bloom_bits_per_key) {
  declared_streams_.reserve(config_.properties.size());
  for (const std::string& p : config_.properties) declared_streams_.emplace_back(p, config_.spill_bytes);
  // A null edge_point_ means no index is being built. It also becomes null later, when a push
  // reports that the index is not to be kept.
  edge_point_ = EdgePointIndex::create(
      config_.inverse,
      writer::env_u64("KORVEL_EDGE_POINT_MAX_ENTRY_BYTES", kDefaultEdgePointMaxEntryBytes),
      writer::env_u64("KORVEL_EDGE_POINT_MAX_SST_BYTES", kDefaultEdgePointMaxSstBytes));
}

// Defined here, where edge_point.h is included: the header only forward-declares EdgePointIndex,
// and a unique_ptr needs the complete type to destroy or replace what it holds.
EdgeSstWriter::~EdgeSstWriter() = default;
EdgeSstWriter::EdgeSstWriter(EdgeSstWriter&&) noexcept = default;
EdgeSstWriter& EdgeSstWriter::operator=(EdgeSstWriter&&) noexcept = default;

bool EdgeSstWriter::edge_point_active() const { return edge_point_ != nullptr; }

// Called once per distinct key, when that key opens. The hash is kept as well, at eight bytes a
// key, because finish_sections may have to fill a second filter after the ids have gone to their
// buffer.
void EdgeSstWriter::add_to_bloom(const NodeId& key) {
  const uint64_t h = BloomFilter::hash_of(key);
  bloom_.insert_hash(h);
  key_hashes_.push_back(h);
}

// push_streams indexes declared_values by stream number without a bounds check, so this must pass
// first. It reads nothing but the config, which lets the parts of push_batch call it at the same
// time.
Result<void, StorageError> EdgeSstWriter::check_record(const EdgeRecordRef& record) const {
  if (record.declared_values.size() != config_.properties.size())
    return unexpected(StorageError::invariant(
        "edge SST record carries " + std::to_string(record.declared_values.size()) +
        " declared properties; writer expects " + std::to_string(config_.properties.size()) +
        " (edge_type " + config_.edge_type + ")"));
  return {};
}

// The reference made here views the by-value parameter, which lives until push_ref returns.
Result<void, StorageError> EdgeSstWriter::push_key(EdgeSstRecord record) { return push_ref(record); }

Result<void, StorageError> EdgeSstWriter::push_ref(const EdgeRecordRef& record) {
  KORVEL_TRY(check_record(record));
  // The index takes the edge before the sections do, an order push_batch reproduces when two
  // errors fall on the same edge. A false result is no error: the index is dropped and the edge
  // still goes into the sections.
  if (edge_point_) {
    const bool keep = KORVEL_TRY(edge_point_->push(record, config_.properties));
    if (!keep) edge_point_.reset();
  }
  return push_sections(record);
}

namespace {

// Threads that work out a batch's edge-point entries, and the entries each
// takes at least.
constexpr size_t kMaxEntryThreads = 3;
constexpr uint64_t kMinEntriesPerThread = 1024;

}  // namespace

Result<void, StorageError> EdgeSstWriter::push_batch(std::span<const EdgeSstRecord> records) {
  const std::vector<EdgeRecordRef> refs(records.begin(), records.end());
  return push_batch(std::span<const EdgeRecordRef>(refs));
}

Result<void, StorageError> EdgeSstWriter::push_batch(std::span<const EdgeRecordRef> records) {
  // Batches too small to pay for a thread go one by one.
  constexpr size_t kMinThreadedBatch = 256;
  const bool split = config_.stream_thread;
  // With neither an index nor a stream thread there would be a single part, so threads would gain
  // nothing whatever the batch size.
  if (records.size() < kMinThreadedBatch || (!edge_point_ && !split)) {
    for (const EdgeRecordRef& r : records) KORVEL_TRY(push_ref(r));
    return {};
  }
  // The key and partner sections, the property streams and the edge-point
  // entries share no state: the entries, and with `split` the streams, are
  // built on threads of their own, and each side stops at its first failure
  // and notes where. The earliest is the error one by one would have met
  // first; at the same edge the index's comes first (push_ref adds the entry
  // before the sections), then the structure's, then the streams'. The
  // streams and the index stop before a record the check refuses, which the
  // structure side reports.
  const size_t n = records.size();
  // n, one past the last record, stands for "no failure" and so loses against any real position.
  // Each of these variables is written by one part and read after run_parts returns.
  size_t index_failed_at = n;
  size_t sections_failed_at = n;
  size_t streams_failed_at = n;
  std::optional<StorageError> index_error;
  std::optional<StorageError> sections_error;
  std::optional<StorageError> streams_error;
  bool keep = true;
  // Part 0 is always the structure. With both extras the streams are part 1 and the index part 2;
  // without the stream thread the index is part 1. An absent part has number 0, hence the part !=
  // 0 tests below.
  const size_t streams_part = split ? 1 : 0;
  const size_t index_part = edge_point_ ? streams_part + 1 : 0;
  run_parts(1 + streams_part + (edge_point_ ? 1 : 0), [&](size_t part) {
    if (part != 0 && part == index_part) {
      // The entries on several threads, each slice appending its values to
      // a buffer of its own, up to its first record that fails or passes
      // the entry limit; then the entries in order, where the first failure
      // or drop ends the walk.
      struct Slice {
        size_t first = 0;
        std::string values;
        std::vector<EdgePointIndex::Entry> entries;
        std::optional<StorageError> error;  // of the record after the entries
      };
      const size_t count = std::min(kMaxEntryThreads, parts_for(n, kMinEntriesPerThread));
      std::vector<Slice> slices(count);
      run_parts(count, [&](size_t k) {
        Slice& slice = slices[k];
        // The slices meet without gap or overlap: 5000 records in three slices give 0 to 1666,
        // 1666 to 3333 and 3333 to 5000, upper ends excluded.
        slice.first = n * k / count;
        const size_t end = n * (k + 1) / count;
        slice.entries.reserve(end - slice.first);
        for (size_t i = slice.first; i < end; ++i) {
          if (!check_record(records[i])) return;
          // Several threads make this call on the one index, so it must not change shared index
          // state. Adding to the index is left to push_entry in the ordered walk.
          auto entry = edge_point_->append_entry(records[i], config_.properties, slice.values);
          if (!entry) {
            slice.error = std::move(entry).error();
            return;
          }
          slice.entries.push_back(*entry);
          // The oversized entry is stored before the slice stops, so the walk still hands it to
          // push_entry. The walk has to end there: the records after it have no entry and would
          // give the invariant error below.
          if (entry->too_large) return;
        }
      });
      for (size_t k = 0; k < count; ++k) {
        Slice& slice = slices[k];
        const size_t end = n * (k + 1) / count;
        for (size_t i = slice.first; i < end; ++i) {
          if (!check_record(records[i])) return;
          auto pushed = [&]() -> Result<bool, StorageError> {
            const size_t at = i - slice.first;
            if (at < slice.entries.size()) return edge_point_->push_entry(records[i], slice.entries[at], slice.values);
            // A slice that failed on its sixth record holds five entries, so the walk meets the
            // stored error at position 5, the edge it belongs to.
            if (at == slice.entries.size() && slice.error) return unexpected(std::move(*slice.error));
            return unexpected(StorageError::invariant("edge-point entry not worked out"));
          }();
          if (!pushed) {
            index_failed_at = i;
            index_error = std::move(pushed).error();
            return;
          }
          // Serial pushes would have no index from this edge on and could meet no later index
          // error, so the walk ends here. The index itself is released after the parts have
          // joined.
          if (!*pushed) {
            keep = false;
            return;
          }
        }
      }
      return;
    }
    if (part != 0 && part == streams_part) {
      for (size_t i = 0; i < n; ++i) {
        if (!check_record(records[i])) return;
        if (auto pushed = push_streams(records[i]); !pushed) {
          streams_failed_at = i;
          streams_error = std::move(pushed).error();
          return;
        }
      }
      return;
    }
    for (size_t i = 0; i < n; ++i) {
      auto pushed = [&]() -> Result<void, StorageError> {
        KORVEL_TRY(check_record(records[i]));
        // With split, another part pushes the streams, and pushing them here too would write the
        // properties twice.
        return split ? push_structure(records[i]) : push_sections(records[i]);
      }();
      if (!pushed) {
        sections_failed_at = i;
        sections_error = std::move(pushed).error();
        return;
      }
    }
  });
  // For example, if the index fails at edge 700 and the streams at edge 500, this test is false
  // and the streams' error is returned. The <= here and in the next test settle ties in the order
  // index, structure, streams.
  if (index_error && index_failed_at <= std::min(sections_failed_at, streams_failed_at))
    return unexpected(std::move(*index_error));
  if (sections_error && sections_failed_at <= streams_failed_at) return unexpected(std::move(*sections_error));
  if (streams_error) return unexpected(std::move(*streams_error));
  if (!keep) edge_point_.reset();
  return {};
}

// Comparing with just the last key and the last partner is enough to keep the whole sequence
// sorted, since each accepted edge becomes the new last. A repeated (key, partner) pair is
// refused, not merged.
Result<void, StorageError> EdgeSstWriter::push_structure(const EdgeRecordRef& record) {
  if (has_key_) {
    const auto order = record.key_id <=> current_key_;
    if (order < 0)
      return unexpected(
          StorageError::invariant("edge SST records must be sorted by key_id ascending"));
    if (order > 0) {
      // Must come before current_key_ changes: close_key writes the finished key's id from it.
      KORVEL_TRY(close_key());
      current_key_ = record.key_id;
      add_to_bloom(current_key_);
    } else if (!current_partners_.empty() && !(current_partners_.back() < record.partner)) {
      return unexpected(StorageError::invariant(
          "edge SST partners within a key must be sorted ascending and unique"));
    }
  } else {
    has_key_ = true;
    current_key_ = record.key_id;
    add_to_bloom(current_key_);
  }
  current_partners_.push_back(record.partner);

  // LSNs have a fixed width and one is written per edge, so the edge's number gives its place in
  // this section.
  uint8_t lsn[kLsnSize];
  le::store_u64(lsn, record.lsn);
  KORVEL_TRY(per_edge_lsn_.append({lsn, kLsnSize}));
  if (record.tombstone) {
    // edge_count_ is still this edge's zero-based number here. Edge 10 sets bit 2 of the second
    // byte, counting from the lowest bit.
    tombstone_byte_ = static_cast<uint8_t>(tombstone_byte_ | (1u << (edge_count_ % 8)));
    ++tombstone_count_;
  }
  min_lsn_ = std::min(min_lsn_, record.lsn);
  max_lsn_ = std::max(max_lsn_, record.lsn);
  ++edge_count_;
  // Full bytes are written even when they hold no tombstone, to keep later bits in position. A
  // last, partly filled byte waits for finish_sections.
  if (edge_count_ % 8 == 0) {
    KORVEL_TRY(tombstones_.append({&tombstone_byte_, 1}));
    tombstone_byte_ = 0;
  }

  return {};
}

Result<void, StorageError> EdgeSstWriter::push_streams(const EdgeRecordRef& record) {
  // Every stream gets one push per edge, with nullopt for a missing value, so all streams advance
  // in step with the edge count.
  KORVEL_TRY(overflow_stream_.push(record.overflow()));
  for (size_t i = 0; i < declared_streams_.size(); ++i) {
    const auto& v = record.declared_values[i];
    KORVEL_TRY(declared_streams_[i].push(v ? std::optional<std::string_view>(*v) : std::nullopt));
  }
  return {};
}

Result<void, StorageError> EdgeSstWriter::push_sections(const EdgeRecordRef& record) {
  // The structure goes first because it checks the sort order; an edge out of order then never
  // reaches the streams.
  KORVEL_TRY(push_structure(record));
  return push_streams(record);
}

// Does nothing when no edge has come, which lets finish_sections call it on an empty writer. Past
// this test the key has at least one partner.
Result<void, StorageError> EdgeSstWriter::close_key() {
  if (!has_key_ || current_partners_.empty()) return {};
  uint8_t offset[8];
  // Taken before the block is appended, so it is where this key's block starts.
  le::store_u64(offset, partners_.size());
  KORVEL_TRY(offsets_.append({offset, 8}));
  const uint64_t c = current_partners_.size();
  block_.clear();
  encoding::append_partner_block(block_, current_partners_, split_limit_);
  KORVEL_TRY(partners_.append(block_));
  if (c > split_limit_) wide_key_ = true;

  max_degree_ = std::max(max_degree_, c);
  total_partners_ = sat_add(total_partners_, c);
  // The bucket is the position of the highest set bit: 5 partners have 61 leading zeros and land
  // in bucket 2, and 1 partner lands in bucket 0. A count of zero would index below the array,
  // which the early return rules out.
  uint32_t& bucket = histogram_[static_cast<size_t>(63 - std::countl_zero(c))];
  if (bucket != std::numeric_limits<uint32_t>::max()) ++bucket;

  const std::span<const uint8_t> id(current_key_.bytes.data(), kNodeIdSize);
  // Tested before key_count_ grows, so key 0 always gets a fence. With a stride of 4, keys 0, 4
  // and 8 are recorded, each with the byte position of its id in the key id section.
  if (key_count_ % fence_stride_ == 0) {
    append_id(fence_entries_, current_key_);
    le::append_u64(fence_entries_, key_count_ * kNodeIdSize);
  }
  KORVEL_TRY(key_ids_.append(id));
  if (key_count_ == 0) first_key_ = current_key_;
  last_key_ = current_key_;
  ++key_count_;
  current_partners_.clear();
  return {};
}

Result<void, StorageError> EdgeSstWriter::add_section(SpillBuffer& out, std::vector<SectionEntry>& table,
                                                      PendingSection& s) {
  SectionEntry e;
  e.kind = static_cast<uint16_t>(s.kind);
  e.codec = s.codec;
  e.name = s.name;
  // Offsets count from the start of the object, so the header must already be in `out` when the
  // first section is added.
  e.offset = out.size();
  e.length = s.bytes.size();
  Xxh3 hash;
  // Hashing and copying share one pass, so a section that went to a file is not read twice.
  KORVEL_TRY(s.bytes.for_each_piece([&](std::span<const uint8_t> piece) -> Result<void, StorageError> {
    hash.update(piece);
    return out.append(piece);
  }));
  e.xxh3 = hash.digest();
  table.push_back(std::move(e));
  // The copy is made; the section's memory or file goes now.
  s.bytes = SpillBuffer();
  return {};
}

Result<EdgeSstBuild, StorageError> EdgeSstWriter::finish() && {
  if (!edge_point_) return finish_sections();
  // The index is finished beside the object, which shares nothing with it;
  // the object's failures come first, as when one follows the other.
  Result<EdgeSstBuild, StorageError> build = unexpected(StorageError::invariant("edge SST not finished"));
  Result<std::optional<Bytes>, StorageError> index = std::optional<Bytes>();
  run_parts(2, [&](size_t part) {
    if (part == 1) {
      index = edge_point_->finish();
    } else {
      build = finish_sections();
    }
  });
  if (!build) return unexpected(std::move(build).error());
  // The index may finish without a body; the field then stays empty and the build still succeeds.
  build->edge_point_index = KORVEL_TRY(std::move(index));
  return build;
}

Result<EdgeSstBuild, StorageError> EdgeSstWriter::finish_sections() {
  // The last key is still open. Its block, id and counts must be in place before the sentinel, the
  // key count and last_key_ are read below.
  KORVEL_TRY(close_key());
  // The end of the last block closes the offset list, so n keys give n + 1 offsets: blocks of 40
  // and 24 bytes yield 0, 40 and 64. As the largest value, it also decides the width for all of
  // them.
  const uint64_t sentinel = partners_.size();
  const size_t width = encoding::offset_width(sentinel);
  if (width == 0)
    return unexpected(StorageError::invariant("offset value " + std::to_string(sentinel) +
                                              " exceeds 2^48; format v1 only supports W48"));
  // The u64 offsets, narrowed to the width the sentinel needs; a piece may
  // end inside an offset.
  SpillBuffer offsets(config_.spill_bytes);
  {
    std::string narrow;
    uint8_t carry[8];
    size_t carried = 0;
    auto narrow_piece = [&](std::span<const uint8_t> piece) -> Result<void, StorageError> {
      narrow.clear();
      for (uint8_t b : piece) {
        // carry and carried live outside the lambda so a split offset survives between calls.
        // Pieces of 12 and 4 bytes write one offset, hold four bytes, then complete the second.
        carry[carried++] = b;
        if (carried == 8) {
          le::append_n(narrow, le::load_u64(carry), width);
          carried = 0;
        }
      }
      return offsets.append(narrow);
    };
    KORVEL_TRY(offsets_.for_each_piece(narrow_piece));
    offsets_ = SpillBuffer();
    std::string last;
    le::append_n(last, sentinel, width);
    KORVEL_TRY(offsets.append(last));
  }
  // After 11 edges one byte has been written and this adds the second, with three bits in use and
  // the rest zero.
  if (edge_count_ % 8 != 0) KORVEL_TRY(tombstones_.append({&tombstone_byte_, 1}));

  // The order of this list is the order of the bodies in the object and of the entries in the
  // footer. Members moved into it are spent, so nothing may be pushed afterwards.
  std::vector<PendingSection> sections;
  sections.push_back({SectionKind::KeyIds, kCodecRaw, "", std::move(key_ids_)});
  sections.push_back({SectionKind::Offsets, kCodecRaw, "", std::move(offsets)});
  sections.push_back({SectionKind::Partners, kCodecRaw, "", std::move(partners_)});
  sections.push_back({SectionKind::PerEdgeLsn, kCodecRaw, "", std::move(per_edge_lsn_)});
  if (tombstone_count_ > 0)
    sections.push_back({SectionKind::PerEdgeTombstones, kCodecRaw, "", std::move(tombstones_)});
  if (key_count_ > config_.fence_min_keys) {
    // The layout FenceIndex::build gives, gathered as the keys went by.
    std::string fence;
    le::append_u32(fence, fence_stride_);
    // Ten keys at a stride of 4 give three entries. The division is exact because close_key
    // appends a whole id and u64 each time.
    le::append_u32(fence, static_cast<uint32_t>(fence_entries_.size() / kFenceEntrySize));
    fence += fence_entries_;
    SpillBuffer body(config_.spill_bytes);
    KORVEL_TRY(body.append(fence));
    sections.push_back({SectionKind::FenceIndex, kCodecRaw, "", std::move(body)});
  }
  bool any_stream = false;
  auto add_stream = [&](EdgePropertyStreamBuilder& b) -> Result<void, StorageError> {
    auto finished = KORVEL_TRY(b.finish(config_.compress_streams));
    // A stream that finishes with nothing gets no section and leaves the properties flag unset.
    if (finished) {
      any_stream = true;
      sections.push_back(
          {SectionKind::PropertyStream, finished->codec, b.column(), std::move(finished->bytes)});
    }
    return {};
  };
  KORVEL_TRY(add_stream(overflow_stream_));
  for (EdgePropertyStreamBuilder& b : declared_streams_) KORVEL_TRY(add_stream(b));

  // The header comes first in the object but is filled in here, because its flags depend on which
  // streams produced a section and on whether any key was wide.
  EdgeSstHeader header;
  header.flags = (any_stream ? kFlagHasProperties : 0) |
                 (tombstone_count_ > 0 ? kFlagHasTombstones : 0) | (wide_key_ ? kFlagWideKey : 0) |
                 (config_.inverse ? kFlagInverse : 0);
  header.edge_type_digest = digest16(config_.edge_type);
  header.src_label_digest = digest16(config_.src_label);
  header.dst_label_digest = digest16(config_.dst_label);

  SpillBuffer out(config_.spill_bytes);
  out.write_behind();
  std::string head;
  header.encode_to(head);
  KORVEL_TRY(out.append(head));
  std::vector<SectionEntry> table;
  table.reserve(sections.size());
  for (PendingSection& s : sections) KORVEL_TRY(add_section(out, table, s));

  std::string footer;
  for (const SectionEntry& e : table) {
    if (e.name.size() > kMaxSectionNameBytes)
      return unexpected(StorageError::invariant("section name '" + e.name + "' exceeds 255 bytes"));
    e.encode_to(footer);
  }
  FixedTail tail;
  tail.section_count = static_cast<uint32_t>(table.size());
  tail.key_count = key_count_;
  tail.edge_count = edge_count_;
  tail.offsets_bits = static_cast<uint8_t>(8 * width);
  tail.min_key = first_key_;
  tail.max_key = last_key_;
  // With no edges min_lsn_ still holds its starting UINT64_MAX, so zero is written instead.
  tail.min_lsn = edge_count_ == 0 ? 0 : min_lsn_;
  tail.max_lsn = max_lsn_;
  tail.schema_version_min = config_.schema_version;
  tail.schema_version_max = config_.schema_version;
  tail.encode_to(footer);
  Trailer trailer;
  // Computed before the trailer is appended, so the checksum covers the section entries and the
  // fixed tail but not the trailer. The length on the next line does include the trailer.
  trailer.footer_checksum = xxh3_64(footer);
  trailer.footer_len = static_cast<uint32_t>(footer.size() + kTrailerSize);
  trailer.encode_to(footer);
  KORVEL_TRY(out.append(footer));

  EdgeSstBuild build;
  build.key_count = key_count_;
  build.edge_count = edge_count_;
  build.tombstone_count = tombstone_count_;
  build.min_key = first_key_;
  build.max_key = last_key_;
  build.min_lsn = tail.min_lsn;
  build.max_lsn = max_lsn_;
  build.degree_histogram = histogram_;
  build.max_degree = max_degree_;
  build.total_partners = total_partners_;
  build.schema_version_min = config_.schema_version;
  build.schema_version_max = config_.schema_version;
  build.inverse = config_.inverse;
  build.footer_checksum = trailer.footer_checksum;
  if (out.size() >= kBloomMinSstBytes) {
    // Readers keep filters under one budget: one sized for many times the
    // keys it holds costs a lookup a parse each time the budget thrashes.
    if (sat_mul(key_count_, 2) < config_.expected_keys) {
      // With 1000 keys expected, 400 actual keys lead to a rebuild, as 800 is below 1000, while
      // 500 keep the first filter. The saved hashes are enough to refill it without reading the
      // ids back.
      BloomFilter sized(key_count_, config_.bloom_bits_per_key);
      for (uint64_t h : key_hashes_) sized.insert_hash(h);
      bloom_ = std::move(sized);
    }
    build.bloom = std::move(bloom_);
  }
  // Comes last because it consumes `out`, whose size the bloom test above still needs.
  build.bytes = KORVEL_TRY(std::move(out).finish());
  return build;
}

}  // namespace korvel::edges
