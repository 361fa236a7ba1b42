// A flush step for read tests: the taken memtable's node rows become one
// level-0 node SST of one scope, with the sidecars a test asks for (bloom,
// node locator with exact records), and a manifest that lists it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "korvel/core/little_endian.h"
#include "korvel/storage/manifest/manifest_store.h"
#include "korvel/storage/sst/bloom.h"
#include "korvel/storage/sst/exact_record.h"
#include "korvel/storage/sst/nodes/writer.h"
#include "korvel/storage/sst/paged_index/builder.h"
#include "korvel/storage/sst/property_index_sidecars.h"
#include "korvel/storage/sst/property_stats.h"
#include "korvel/storage/wal/write_record.h"
#include "storage/session/session_fixture.h"

namespace korvel::testing {

// Turns a taken memtable into stored objects and a new manifest, as a callback for a writer
// session's flush. One walk over the memtable's node rows feeds the SST writer, the bloom filter,
// both locator indexes, the value maps and the statistics, so they all describe the same rows in
// the same order. The SST object is put first, then the sidecars asked for, and the manifest that
// names them is committed last. A failure at any step returns early, so a manifest is not
// committed with a path whose upload failed.
struct FlushReport {
  uint64_t rows = 0;
};

// Tests fill this aggregate by position, as in {true, true, 64, {}, {"email"}}, so reordering or
// inserting fields changes what those lists mean. Fields left off the end keep their defaults.
struct FixtureSidecars {
  bool bloom = false;
  bool locator = false;
  uint64_t row_group_rows = 64;
  // Properties given unique (string values) and equality sidecars.
  std::vector<std::string> unique = {};
  std::vector<std::string> equality = {};
  // (label, property) pairs declared indexed (as Json, so SSTs of the empty
  // scope keep them in the overflow column) in the flushed manifest.
  std::vector<std::pair<std::string, std::string>> declare_indexed = {};
  // The same, declared as indexed text (Utf8).
  std::vector<std::pair<std::string, std::string>> declare_text = {};
  // The writer's data page size limit in bytes (0: the writer's own).
  uint64_t page_bytes = 0;
};

// Puts `body` under a fresh object key beside the SST; the descriptor path.
inline Result<std::string, StorageError> put_sidecar(SessionStore& store, const std::string& name,
                                                     Bytes body) {
  // The object is stored under the key built by the store's paths, while the caller gets the
  // descriptor form that goes into the manifest. Level and name must be the same in both, or the
  // manifest would point at another object.
  auto put = store.handle().store->put(store.paths().sst_object(0, name), std::move(body), PutMode::create());
  if (!put) return unexpected(StorageError(std::move(put).error()));
  return sst_descriptor_path(0, name);
}

// The callback keeps a reference to the store, which must outlive it, but has its own copies of
// the scope and the sidecar choices.
inline auto flush_to_sst(SessionStore& store, std::string scope, FixtureSidecars sidecars = {}) {
  return [&store, scope, sidecars](const Memtable& taken, WriterSession&, const WriterIdentity& id,
                                   const ManifestState& base)
             -> Result<std::pair<ManifestState, FlushReport>, StorageError> {
    // Text declarations come before the SST is written, so its columns
    // match the schema that reads it.
    Schema schema = base.manifest.schema;
    // This schema is a copy that only serves the writer and the statistics; the same declarations
    // are made again on the next manifest below.
    for (const auto& [l, p] : sidecars.declare_text) {
      KORVEL_TRY(schema.upsert_property_def(l, p, DataType::of(DataType::Kind::Utf8), false, true));
    }
    LabelDef label{scope, {}};
    // A scope that is no label of the schema keeps the bare definition made above.
    if (auto it = schema.labels.find(scope); it != schema.labels.end()) label = it->second;
    NodeSstWriterOptions options = NodeSstWriterOptions::standard(taken.len());
    options.max_row_group_rows = sidecars.row_group_rows;
    if (sidecars.page_bytes != 0) options.data_page_size_limit = sidecars.page_bytes;
    NodeSstWriter writer = KORVEL_TRY(NodeSstWriter::create(label, options, 64));
    // Filter, locator and records are filled even when no sidecar is asked for, and are then
    // dropped. The 10 here must match bits_per_key in the descriptor.
    BloomFilter bloom(taken.len(), 10);
    PagedIndexBuilder locator(PagedIndexKind::NodeLocator);
    PagedIndexBuilder records(PagedIndexKind::NodeRecord);
    uint64_t ordinal = 0;
    std::vector<std::pair<std::string, sidecars::UniqueMap>> unique;
    for (const std::string& p : sidecars.unique) unique.emplace_back(p, sidecars::UniqueMap{});
    std::vector<std::pair<std::string, sidecars::EqualityMap>> equality;
    for (const std::string& p : sidecars.equality) equality.emplace_back(p, sidecars::EqualityMap{});
    hll::PropertyStatsAccumulator stats;
    // The walk stops at the first key that is not a node, so it relies on node keys sorting ahead
    // of the others in the memtable.
    for (auto it = taken.map().begin(); it != taken.map().end() && it.key().is_node(); ++it) {
      const NodeId node = it.key().as_node()->id;
      const MemValue& v = it.value();
      KORVEL_TRY(writer.append(NodeSstRow{v.payload, node, v.lsn}));
      bloom.insert(node);
      const std::string key(reinterpret_cast<const char*>(node.bytes.data()), 16);
      std::string ord;
      // The locator maps a node to its row position, counted from 0 in append order. It must
      // advance once for each appended row, deleted nodes included, or later nodes would point at
      // the wrong row.
      le::append_u64(ord, ordinal++);
      KORVEL_TRY(locator.push_inline_value(key, ord));
      // Stays empty for a row without a payload, which still gets an exact record carrying its
      // LSN.
      std::optional<std::span<const uint8_t>> payload;
      if (v.payload) payload = v.payload->span();
      const std::string exact = KORVEL_TRY(ExactNodeRecord::encode(payload, node, v.lsn));
      KORVEL_TRY(records.push_value(key, exact));
      // Rows without a payload add nothing to statistics or value maps, as they have no properties
      // to read.
      if (v.payload) {
        NodeWriteRecord r = *NodeWriteRecord::from_json(*v.payload);
        hll::property_stats_insert(stats, r);
        for (auto& [p, map] : unique) {
          auto it = r.properties.find(p);
          if (it == r.properties.end()) continue;
          // One node is kept per string: if nodes 1 and 3 both hold "a", the later one walked
          // replaces the earlier. Values of other types are left out.
          if (const auto* str = std::get_if<std::string>(&it->second.v)) map[*str] = node;
        }
        for (auto& [p, map] : equality) {
          auto it = r.properties.find(p);
          if (it == r.properties.end()) continue;
          // Unlike the unique map, this keeps each node sharing a key, in walk order, and skips
          // values that have no index key.
          if (auto k = property_index_key(it->second)) map[*k].push_back(node);
        }
      }
    }
    NodeSstOutput out = KORVEL_TRY(std::move(writer).finish());
    // The SST and its sidecars share this object id in their names; the descriptor's own id is a
    // separate one.
    const Uuid object = sst_file::new_object_id();
    const std::string name = sst_file::nodes(object, scope);
    // The bytes are passed without a move because their size is read again for the descriptor.
    auto put = store.handle().store->put(store.paths().sst_object(0, name), out.bytes, PutMode::create());
    if (!put) return unexpected(StorageError(std::move(put).error()));

    SstDescriptor d;
    d.id = Uuid::new_v7();
    d.kind = SstKind::Nodes;
    d.scope = scope;
    d.level = 0;
    d.path = sst_descriptor_path(0, name);
    d.size_bytes = out.bytes.size();
    d.row_count = out.row_count;
    d.min_key = out.min_key.bytes;
    d.max_key = out.max_key.bytes;
    d.min_lsn = out.min_lsn;
    d.max_lsn = out.max_lsn;
    d.property_stats = out.property_stats;
    d.per_label_property_stats =
        hll::fold_property_stats(std::move(stats), schema.labels, base.manifest.label_dict.names());
    d.kind_specific.v = NodesStats{out.tombstone_count};
    if (sidecars.bloom) {
      const std::string body = bloom.to_bytes();
      BloomDescriptor b;
      b.path = KORVEL_TRY(put_sidecar(store, sst_file::bloom(object, sst_file::BloomOwner::Nodes, scope),
                                      Bytes::copy_of(body)));
      b.size_bytes = static_cast<uint32_t>(body.size());
      b.key_count = out.row_count;
      b.bits_per_key = 10;
      b.block_count = static_cast<uint32_t>(bloom.blocks().size());
      // The body's own digest, its last eight bytes, as the writer lists it.
      b.xxhash3_64 = le::load_u64(reinterpret_cast<const uint8_t*>(body.data()) + body.size() - 8);
      d.bloom = b;
    }
    if (sidecars.locator) {
      Bytes loc = KORVEL_TRY(std::move(locator).finish_bytes());
      Bytes rec = KORVEL_TRY(std::move(records).finish_bytes());
      // Both indexes go into one object, the locator first and the records right after it, and the
      // descriptor's size covers the two together.
      std::string body(reinterpret_cast<const char*>(loc.data()), loc.size());
      body.append(reinterpret_cast<const char*>(rec.data()), rec.size());
      NodeLocatorDescriptor n;
      n.path = KORVEL_TRY(put_sidecar(store, sst_file::node_locator(object), Bytes::copy_of(body)));
      n.size_bytes = body.size();
      n.entry_count = out.row_count;
      d.node_locator = n;
    }
    // The test is on the properties asked for, not on values found, so a property that no row
    // holds still goes through the index build.
    if (!unique.empty()) {
      sidecars::UniqueIndexBuild b =
          KORVEL_TRY(sidecars::build_unique_index(unique, store.paths(), 0, object, scope));
      for (auto& u : b.uploads) {
        auto up = store.handle().store->put(u.object_path, u.body, PutMode::create());
        if (!up) return unexpected(StorageError(std::move(up).error()));
      }
      d.unique_property_indices = b.descriptors;
    }
    if (!equality.empty()) {
      sidecars::EqualityIndexBuild b =
          KORVEL_TRY(sidecars::build_equality_index(equality, store.paths(), 0, object, scope));
      for (auto& u : b.uploads) {
        auto up = store.handle().store->put(u.object_path, u.body, PutMode::create());
        if (!up) return unexpected(StorageError(std::move(up).error()));
      }
      d.equality_property_indices = b.descriptors;
    }
    Manifest next = base.manifest.successor(id.writer_id);
    // These pairs reach only the next manifest, after the SST was written, so the writer's schema
    // never saw them.
    for (const auto& [l, p] : sidecars.declare_indexed) {
      KORVEL_TRY(next.schema.upsert_property_def(l, p, DataType{DataType::Kind::Json, 0}, false, true));
    }
    for (const auto& [l, p] : sidecars.declare_text) {
      KORVEL_TRY(next.schema.upsert_property_def(l, p, DataType::of(DataType::Kind::Utf8), false, true));
    }
    next.ssts.push_back(d);
    next.wal_segments.clear();  // the rows now live in the SST
    const uint64_t rows = out.row_count;
    // The commit is given the same base state that the next manifest was derived from.
    auto state = ManifestStore(store.handle()).commit(std::move(next), id, base);
    if (!state) return unexpected(std::move(state).error());
    return std::pair{std::move(*state), FlushReport{rows}};
  };
}

}  // namespace korvel::testing
