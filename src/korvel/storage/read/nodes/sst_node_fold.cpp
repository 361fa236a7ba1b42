// Batched node SST read: exact-record route, locator route, row-group route.
#include "korvel/storage/read/nodes/sst_node_fold.h"

#include <arrow/api.h>
#include <parquet/metadata.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korvel/core/parallel_parts.h"
#include "korvel/core/profile.h"
#include "korvel/core/saturating.h"
#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/cache/weigh.h"
#include "korvel/storage/objstore/mapped_file.h"
#include "korvel/storage/read/index/sidecar_errors.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/read/snapshot_memos.h"
#include "korvel/storage/sst/bloom.h"
#include "korvel/storage/sst/exact_record.h"
#include "korvel/storage/sst/nodes/object_reader.h"
#include "korvel/storage/sst/nodes/parquet_file.h"
#include "korvel/storage/sst/nodes/reader.h"
#include "korvel/storage/sst/nodes/row_groups.h"
#include "korvel/storage/sst/nodes/row_selection.h"
#include "korvel/storage/sst/nodes/scan_plan.h"
#include "korvel/storage/sst/nodes/schema.h"
#include "korvel/storage/sst/paged_index/lookup.h"
#include "korvel/storage/sst/paged_index/paged_pages.h"
#include "korvel/storage/wal/value_json.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel::read {

namespace {

constexpr std::string_view kLocatorSuffix = ".nloc2";

struct ExactVersion {
  NodeId id;
  uint64_t lsn = 0;
  std::optional<NodeRecord> record;
};

void keep_newer(korvel::NodeVersionMap& found, const NodeId& id, uint64_t lsn, std::optional<NodeRecord> record) {
  auto it = found.find(id);
  if (it != found.end() && it->second.lsn >= lsn) return;
  korvel::NodeVersion v{lsn, record.has_value(), std::move(record)};
  found.insert_or_assign(id, std::move(v));
}

std::vector<std::string> id_keys(std::span<const NodeId> sorted) {
  std::vector<std::string> keys;
  keys.reserve(sorted.size());
  for (const NodeId& id : sorted) keys.emplace_back(reinterpret_cast<const char*>(id.bytes.data()), 16);
  return keys;
}

NodeId id_of_key(std::string_view key) {
  NodeId id;
  std::copy(key.begin(), key.end(), id.bytes.begin());
  return id;
}

void count_lookup(const Snapshot& snap, const PagedLookupStats& stats) {
  if (!snap.cache_set()) return;
  CacheStats& s = snap.cache_set()->stats();
  CacheStats::add(s.paged_lookups);
  CacheStats::add(s.paged_pages_fetched, stats.pages_fetched);
  CacheStats::add(s.paged_leaf_entries_scanned, stats.leaf_entries_scanned);
  CacheStats::add(s.paged_bytes_fetched, stats.bytes_fetched);
}

StorageError reader_failure(std::string_view what, const std::string& path, const StorageError& e) {
  if (e.is<StorageError::Corrupted>() || e.is<StorageError::Timeout>()) return e;
  return StorageError::invariant(std::string(what) + ' ' + path + ": " + e.to_string());
}

// Every version the exact-record index holds for the wanted ids; none when
// the route must fall back without an error of its own.
Result<std::optional<std::vector<ExactVersion>>, StorageError> exact_records(
    const Snapshot& snap, const SstDescriptor& d, std::span<const NodeId> sorted,
    const ReadContext* ctx, const std::vector<std::string>* keep) {
  const NodeLocatorDescriptor& locator = *d.node_locator;
  const std::string path = snap.paths().resolve_descriptor_path(locator.path);
  cache::CachedPagedPages pages(snap.cache_set(), snap.cache_root().object_key(locator.path));
  const PagedIndexHeader header =
      KORVEL_TRY(paged_index::read_header(*snap.store(), path, 0, PagedIndexKind::NodeLocator, pages.get()))
          .header;
  const std::vector<std::string> keys = id_keys(sorted);
  PagedLookupResult found = KORVEL_TRY(PagedIndex::lookup(*snap.store(), path, header.values_offset,
                                                          PagedIndexKind::NodeRecord, keys,
                                                          std::nullopt, ctx, pages.get()));
  if (found.entry_count != header.entry_count) {
    return unexpected(StorageError::invariant("node-record index entry count differs from locator prefix"));
  }
  for (const auto& [key, value] : found.values) {
    if (key.size() != 16) {
      return unexpected(StorageError::invariant("node-record paged-index key is not 16 bytes"));
    }
  }
  if (found.entry_count != locator.entry_count) return std::nullopt;

  std::vector<ExactVersion> out;
  for (const auto& [key, value] : found.values) {
    auto record = ExactNodeRecord::decode(value.span());
    if (!record) return std::nullopt;
    ExactVersion v{id_of_key(key), record->lsn, std::nullopt};
    if (record->payload) {
      const std::string_view text(*record->payload);
      auto payload = keep ? NodeWriteRecord::from_json(text, *keep) : NodeWriteRecord::from_json(text);
      if (!payload) return std::nullopt;
      NodeRecord r;
      r.id = v.id;
      r.labels = nodes::label_names(payload->labels, snap.label_dictionary(), d.scope);
      r.properties = std::move(payload->properties);
      r.lsn = v.lsn;
      r.schema_version = payload->schema_version;
      v.record = std::move(r);
    }
    out.push_back(std::move(v));
  }
  count_lookup(snap, found);
  return out;
}

// Projected row groups are cached beside whole ones under the same object
// key, with the projection in the high bits of the group number: each
// distinct projection gets a number of its own for the process's life.
constexpr int kGroupBits = 40;
constexpr uint64_t kMaxProjections = uint64_t{1} << 20;

// How a cached projected group holds its overflow properties; each form is
// numbered apart.
enum class GroupForm : char {
  Slim = 'o',      // the overflow column cut to the kept names
  Elided = 'e',    // no overflow read: every kept name is declared
  Scanned = 's',   // as scans keep it: decoded columns where possible
};

// The projections numbered so far, by their form and names.
struct Projections {
  std::mutex mu;
  std::unordered_map<std::string, uint64_t> numbers;
};

Projections& projections() {
  static Projections p;
  return p;
}

std::string projection_name(const std::vector<std::string>& keep, GroupForm form) {
  std::string name(1, static_cast<char>(form));
  for (const std::string& k : keep) {
    name += k;
    name += '\0';
  }
  return name;
}

std::optional<uint64_t> projected_group(const std::vector<std::string>* keep, uint64_t group,
                                        GroupForm form = GroupForm::Slim) {
  if (keep == nullptr) return group;
  if (group >> kGroupBits != 0) return std::nullopt;
  std::string name = projection_name(*keep, form);
  Projections& p = projections();
  std::lock_guard lk(p.mu);
  auto it = p.numbers.find(name);
  if (it == p.numbers.end()) {
    if (p.numbers.size() + 1 >= kMaxProjections) return std::nullopt;
    it = p.numbers.emplace(std::move(name), p.numbers.size() + 1).first;
  }
  return (it->second << kGroupBits) | group;
}

// The numbers of the other scan projections (Scanned or Elided) that keep
// every name of `keep`: a group cached under one of them holds all the
// columns a scan of `keep` reads, so that scans of one query asking for a
// part of what an earlier one decoded find it.
std::vector<uint64_t> wider_projections(const std::vector<std::string>& keep) {
  std::vector<uint64_t> out;
  Projections& p = projections();
  std::lock_guard lk(p.mu);
  for (const auto& [name, number] : p.numbers) {
    if (name.empty() || (name[0] != static_cast<char>(GroupForm::Scanned) &&
                         name[0] != static_cast<char>(GroupForm::Elided))) {
      continue;
    }
    // Both name lists are sorted: walk them together.
    size_t k = 0;
    size_t at = 1;
    size_t count = 0;
    while (at < name.size() && k < keep.size()) {
      const size_t end = name.find('\0', at);
      if (end == std::string::npos) break;
      const std::string_view held(name.data() + at, end - at);
      if (held == keep[k]) ++k;
      ++count;
      at = end + 1;
    }
    while (at < name.size()) {
      const size_t end = name.find('\0', at);
      if (end == std::string::npos) break;
      ++count;
      at = end + 1;
    }
    if (k == keep.size() && count > keep.size()) out.push_back(number);
  }
  return out;
}

// The columns a projected record needs: the system columns and the
// declared columns of the kept properties.
std::vector<std::string> projected_roots(const LabelDef& def, const std::vector<std::string>& keep) {
  std::vector<std::string> roots{std::string(nodes::kNodeIdColumn),        std::string(nodes::kTombstoneColumn),
                                 std::string(nodes::kLsnColumn),           std::string(nodes::kLabelsColumn),
                                 std::string(nodes::kOverflowJsonColumn), std::string(nodes::kSchemaVersionColumn)};
  for (const PropertyDefRepr& p : def.properties) {
    if (std::binary_search(keep.begin(), keep.end(), p.name)) roots.push_back(nodes::prop_column_name(p.name));
  }
  return roots;
}

// The batches with each overflow cell cut to the kept properties, so that a
// cached projected group holds and parses only those. A cell that does not
// read as a property map stays as it is, to fail as it would unprojected.
Result<RecordBatchList, StorageError> slim_overflow(RecordBatchList batches, const std::vector<std::string>& keep) {
  for (std::shared_ptr<arrow::RecordBatch>& batch : batches) {
    const int index = batch->schema()->GetFieldIndex(std::string(nodes::kOverflowJsonColumn));
    if (index < 0 || batch->column(index)->type_id() != arrow::Type::STRING) continue;
    const auto& cells = static_cast<const arrow::StringArray&>(*batch->column(index));
    arrow::StringBuilder builder;
    std::string text;
    for (int64_t row = 0; row < cells.length(); ++row) {
      if (cells.IsNull(row)) {
        if (!builder.AppendNull().ok()) return unexpected(StorageError::invariant("overflow projection failed"));
        continue;
      }
      const std::string_view cell = cells.GetView(row);
      auto kept = value_json::property_map_from_slice(cell, keep);
      text.clear();
      if (kept) {
        value_json::write_property_map(*kept, text);
      } else {
        text.assign(cell);
      }
      if (!builder.Append(text).ok()) return unexpected(StorageError::invariant("overflow projection failed"));
    }
    std::shared_ptr<arrow::Array> slim;
    if (!builder.Finish(&slim).ok()) return unexpected(StorageError::invariant("overflow projection failed"));
    auto replaced = batch->SetColumn(index, batch->schema()->field(index), std::move(slim));
    if (!replaced.ok()) return unexpected(StorageError::invariant("overflow projection failed"));
    batch = std::move(*replaced);
  }
  return batches;
}

// One kept overflow property's typed column while a batch is read: its
// type is set by the first value met, the rows before it are nulls.
class ScanColumnBuilder {
 public:
  using Kind = value_json::ScalarMember::Kind;

  // False when the value's type differs from the column's.
  arrow::Result<bool> append(const value_json::ScalarMember& m, int64_t row, int64_t rows) {
    if (m.kind == Kind::Absent) {
      if (builder_) ARROW_RETURN_NOT_OK(builder_->AppendNull());
      return true;
    }
    if (!builder_) {
      kind_ = m.kind;
      switch (kind_) {
        case Kind::Bool: builder_ = std::make_unique<arrow::BooleanBuilder>(); break;
        case Kind::Int: builder_ = std::make_unique<arrow::Int64Builder>(); break;
        case Kind::Float: builder_ = std::make_unique<arrow::DoubleBuilder>(); break;
        default: builder_ = std::make_unique<arrow::StringBuilder>(); break;
      }
      ARROW_RETURN_NOT_OK(builder_->Reserve(rows));
      ARROW_RETURN_NOT_OK(builder_->AppendNulls(row));
    } else if (m.kind != kind_) {
      return false;
    }
    switch (kind_) {
      case Kind::Bool: ARROW_RETURN_NOT_OK(static_cast<arrow::BooleanBuilder&>(*builder_).Append(m.b)); break;
      case Kind::Int: ARROW_RETURN_NOT_OK(static_cast<arrow::Int64Builder&>(*builder_).Append(m.i)); break;
      case Kind::Float: ARROW_RETURN_NOT_OK(static_cast<arrow::DoubleBuilder&>(*builder_).Append(m.f)); break;
      default: ARROW_RETURN_NOT_OK(static_cast<arrow::StringBuilder&>(*builder_).Append(m.text)); break;
    }
    return true;
  }

  arrow::Status append_null() { return builder_ ? builder_->AppendNull() : arrow::Status::OK(); }

  // None when the batch held no value of the property.
  arrow::Result<std::shared_ptr<arrow::Array>> finish() {
    if (!builder_) return std::shared_ptr<arrow::Array>();
    return builder_->Finish();
  }

 private:
  Kind kind_ = Kind::Absent;
  std::unique_ptr<arrow::ArrayBuilder> builder_;
};

// The overflow column's kept properties as typed columns (see
// kScanColumnPrefix) and the overflow column all null, so that a scan of
// the cached group parses nothing; none when a batch holds a cell that does
// not read as a property map, a null value, a value that is not a Bool,
// Int64, Float64 or text, or one property with values of two types. Only
// the kept members of each cell are built, straight into their columns.
Result<std::optional<RecordBatchList>, StorageError> scanned_columns(const RecordBatchList& batches,
                                                                     const std::vector<std::string>& keep) {
  const auto failed = [](const arrow::Status& st) {
    return unexpected(StorageError::invariant("parquet read: " + st.ToString()));
  };
  RecordBatchList out;
  std::vector<value_json::ScalarMember> members(keep.size());
  for (const std::shared_ptr<arrow::RecordBatch>& batch : batches) {
    const int index = batch->schema()->GetFieldIndex(std::string(nodes::kOverflowJsonColumn));
    if (index < 0 || batch->column(index)->type_id() != arrow::Type::STRING) return std::nullopt;
    const auto& cells = static_cast<const arrow::StringArray&>(*batch->column(index));
    const int64_t rows = cells.length();
    std::vector<ScanColumnBuilder> columns(keep.size());
    for (int64_t row = 0; row < rows; ++row) {
      if (cells.IsNull(row)) {
        for (ScanColumnBuilder& c : columns) {
          if (auto st = c.append_null(); !st.ok()) return failed(st);
        }
        continue;
      }
      auto scalar = value_json::read_scalar_members(cells.GetView(row), keep, members);
      if (!scalar || !*scalar) return std::nullopt;
      for (size_t k = 0; k < keep.size(); ++k) {
        auto appended = columns[k].append(members[k], row, rows);
        if (!appended.ok()) return failed(appended.status());
        if (!*appended) return std::nullopt;
      }
    }
    std::shared_ptr<arrow::RecordBatch> next = batch;
    auto nulls = arrow::MakeArrayOfNull(arrow::utf8(), rows);
    if (!nulls.ok()) return failed(nulls.status());
    auto cleared = next->SetColumn(index, next->schema()->field(index), std::move(*nulls));
    if (!cleared.ok()) return failed(cleared.status());
    next = std::move(*cleared);
    for (size_t k = 0; k < keep.size(); ++k) {
      auto column = columns[k].finish();
      if (!column.ok()) return failed(column.status());
      if (!*column) continue;
      auto type = (*column)->type();
      auto added = next->AddColumn(next->num_columns(),
                                   arrow::field(std::string(nodes::kScanColumnPrefix) + keep[k], std::move(type)),
                                   std::move(*column));
      if (!added.ok()) return failed(added.status());
      next = std::move(*added);
    }
    out.push_back(std::move(next));
  }
  return std::optional<RecordBatchList>(std::move(out));
}

// The kept overflow properties of one batch as typed columns, built from
// its cells in row order as scanned_columns builds them; the batch comes
// without its overflow column, which finish() puts back all null.
Result<RecordBatchList, StorageError> with_null_overflow(RecordBatchList batches);

class TypedCells {
 public:
  explicit TypedCells(const std::vector<std::string>& keep)
      : keep_(keep), members_(keep.size()), columns_(keep.size()) {}

  // False when the cell does not read as a map of typed scalars.
  Result<bool, StorageError> append(int64_t row, int64_t rows, std::optional<std::string_view> text) {
    if (!text) {
      for (ScanColumnBuilder& c : columns_) {
        if (auto st = c.append_null(); !st.ok()) return unexpected(failed(st));
      }
      return true;
    }
    auto scalar = value_json::read_scalar_members(*text, keep_, members_);
    if (!scalar || !*scalar) return false;
    for (size_t k = 0; k < keep_.size(); ++k) {
      auto appended = columns_[k].append(members_[k], row, rows);
      if (!appended.ok()) return unexpected(failed(appended.status()));
      if (!*appended) return false;
    }
    return true;
  }

  Result<std::shared_ptr<arrow::RecordBatch>, StorageError> finish(std::shared_ptr<arrow::RecordBatch> batch) {
    if (batch->schema()->GetFieldIndex(std::string(nodes::kOverflowJsonColumn)) >= 0) {
      return unexpected(StorageError::invariant("overflow column read twice"));
    }
    RecordBatchList one = KORVEL_TRY(with_null_overflow({std::move(batch)}));
    std::shared_ptr<arrow::RecordBatch> next = std::move(one.front());
    for (size_t k = 0; k < keep_.size(); ++k) {
      auto column = columns_[k].finish();
      if (!column.ok()) return unexpected(failed(column.status()));
      if (!*column) continue;
      auto type = (*column)->type();
      auto added = next->AddColumn(next->num_columns(),
                                   arrow::field(std::string(nodes::kScanColumnPrefix) + keep_[k], std::move(type)),
                                   std::move(*column));
      if (!added.ok()) return unexpected(failed(added.status()));
      next = std::move(*added);
    }
    return next;
  }

 private:
  static StorageError failed(const arrow::Status& st) {
    return StorageError::invariant("parquet read: " + st.ToString());
  }

  const std::vector<std::string>& keep_;
  std::vector<value_json::ScalarMember> members_;
  std::vector<ScanColumnBuilder> columns_;
};

// Where the Parquet route gets the SST from: whole bytes (fetched, or from
// the SST-bytes cache) or ranged reads.
class SstSource {
 public:
  SstSource(const Snapshot& snap, const SstDescriptor& d, const ReadContext* ctx)
      : snap_(snap), d_(d), ctx_(ctx), key_(snap.cache_root().object_key(d.path)),
        path_(snap.paths().resolve_descriptor_path(d.path)) {
    ranged_ = read_ranged(snap, d);
    if (ranged_ && snap.cache_set()) {
      if (std::optional<Bytes> hit = snap.cache_set()->get_sst_bytes(key_)) {
        bytes_ = std::move(*hit);
        ranged_ = false;
      }
    }
  }

  bool ranged() const { return ranged_; }
  const std::string& path() const { return path_; }
  const std::string& key() const { return key_; }

  Result<Bytes, StorageError> bytes() {
    if (!bytes_) bytes_ = KORVEL_TRY(snap_.get_object_scoped(d_, ctx_));
    return *bytes_;
  }

  Result<std::shared_ptr<parquet::FileMetaData>, StorageError> metadata() {
    if (snap_.cache_set()) {
      if (auto hit = snap_.cache_set()->get_sst_metadata(key_)) return hit;
    }
    std::shared_ptr<parquet::FileMetaData> m;
    if (!ranged_) {
      m = KORVEL_TRY(nodes::open_parquet(KORVEL_TRY(bytes()), path_));
    } else {
      auto loaded = NodeSstObjectReader(path_, snap_.store(), d_.size_bytes).get_metadata();
      if (!loaded) {
        return unexpected(StorageError::invariant("parquet metadata async " + path_ + ": " +
                                                  loaded.error().to_string()));
      }
      m = std::move(*loaded);
    }
    if (snap_.cache_set()) snap_.cache_set()->insert_sst_metadata(key_, m);
    return m;
  }

  Result<NodeSstReader, StorageError> reader(const LabelDef& def,
                                             const std::shared_ptr<parquet::FileMetaData>& metadata) {
    if (!ranged_) return nodes::open_and_check_schema(def, KORVEL_TRY(bytes()), path_);
    return NodeSstObjectReader(path_, snap_.store(), d_.size_bytes, metadata).open_reader(def);
  }

 private:
  const Snapshot& snap_;
  const SstDescriptor& d_;
  const ReadContext* ctx_;
  std::string key_;
  std::string path_;
  bool ranged_ = false;
  std::optional<Bytes> bytes_;
};

// The distinct node ids of the batches' node_id column.
Result<NodeIdSet, StorageError> batch_ids(const RecordBatchList& batches) {
  NodeIdSet ids;
  for (const auto& batch : batches) {
    auto column = batch->GetColumnByName("node_id");
    if (!column || column->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
      return unexpected(StorageError::invariant("node_id column missing"));
    }
    const auto& fixed = static_cast<const arrow::FixedSizeBinaryArray&>(*column);
    if (fixed.byte_width() != 16) return unexpected(StorageError::invariant("node_id row length != 16"));
    for (int64_t i = 0; i < fixed.length(); ++i) {
      if (fixed.IsNull(i)) continue;
      NodeId id;
      std::copy_n(fixed.GetValue(i), 16, id.bytes.begin());
      ids.insert(id);
    }
  }
  return ids;
}

// The locator route; false when it must give way to the row-group route.
Result<bool, StorageError> locator_route(const Snapshot& snap, const SstDescriptor& d,
                                         SstSource& source, const LabelDef& def,
                                         const std::shared_ptr<parquet::FileMetaData>& metadata,
                                         std::span<const NodeId> sorted, const NodeIdSet& wanted,
                                         korvel::NodeVersionMap& found, const ReadContext* ctx,
                                         const std::vector<std::string>* keep) {
  const NodeLocatorDescriptor& locator = *d.node_locator;
  const std::string path = snap.paths().resolve_descriptor_path(locator.path);
  const std::vector<std::string> keys = id_keys(sorted);
  cache::CachedPagedPages pages(snap.cache_set(), snap.cache_root().object_key(locator.path));
  auto looked = PagedIndex::lookup(*snap.store(), path, 0, PagedIndexKind::NodeLocator, keys,
                                   std::nullopt, ctx, pages.get());
  if (!looked) {
    if (is_soft_sidecar_error(looked.error())) return false;
    return unexpected(std::move(looked).error());
  }
  std::vector<uint64_t> ordinals;
  NodeIdSet located;
  for (const auto& [key, value] : looked->values) {
    if (key.size() != 16 || value.size() != 8) return false;  // "invalid node-locator entry"
    uint64_t ordinal = 0;
    for (int i = 7; i >= 0; --i) ordinal = (ordinal << 8) | value.span()[static_cast<size_t>(i)];
    ordinals.push_back(ordinal);
    located.insert(id_of_key(key));
  }
  if (looked->entry_count != locator.entry_count) return false;
  count_lookup(snap, *looked);
  if (ordinals.empty()) return true;
  ordinals = nodes::sorted_ordinals(ordinals);
  if (ordinals.back() >= d.row_count) return false;

  NodeSstReader reader = KORVEL_TRY(source.reader(def, metadata));
  auto rows = reader.read_ordinals(metadata, ordinals);
  if (!rows) {
    if (!source.ranged()) return unexpected(std::move(rows).error());
    return unexpected(reader_failure("parquet ordinal collect async", source.path(), rows.error()));
  }
  const NodeIdSet ids = KORVEL_TRY(batch_ids(*rows));
  if (ids.size() != located.size()) return false;
  for (const NodeId& id : located) {
    if (!ids.contains(id)) return false;
  }
  KORVEL_TRY(nodes::decode_batch_records(*rows, def.properties, snap.label_dictionary(), d.scope,
                                         wanted, found, keep));
  return true;
}

// The batches with an all-null `__overflow_json` column at its place in the
// file's order (just before `__schema_version`), as a planned scan that
// leaves the column unread hands them out.
Result<RecordBatchList, StorageError> with_null_overflow(RecordBatchList batches) {
  const auto failed = [](const arrow::Status& st) {
    return unexpected(StorageError::invariant("parquet read: " + st.ToString()));
  };
  const auto field = arrow::field(std::string(nodes::kOverflowJsonColumn), arrow::utf8());
  for (std::shared_ptr<arrow::RecordBatch>& batch : batches) {
    int at = batch->schema()->GetFieldIndex(std::string(nodes::kSchemaVersionColumn));
    if (at < 0) at = batch->num_columns();
    auto nulls = arrow::MakeArrayOfNull(arrow::utf8(), batch->num_rows());
    if (!nulls.ok()) return failed(nulls.status());
    auto added = batch->AddColumn(at, field, std::move(*nulls));
    if (!added.ok()) return failed(added.status());
    batch = std::move(*added);
  }
  return batches;
}

Result<void, StorageError> row_group_route(const Snapshot& snap, const SstDescriptor& d,
                                           SstSource& source, const LabelDef& def,
                                           const std::shared_ptr<parquet::FileMetaData>& metadata,
                                           std::span<const NodeId> sorted, const NodeIdSet& wanted,
                                           korvel::NodeVersionMap& found,
                                           const std::vector<std::string>* keep) {
  const std::vector<uint64_t> candidates = KORVEL_TRY(nodes::row_groups_for_ids(metadata, sorted));
  const std::shared_ptr<CacheSet>& caches = snap.cache_set();
  // A read keeping no property leaves the overflow column unread, as a scan
  // that decodes no property does (and shares its cached groups).
  const bool elided = keep != nullptr && keep->empty();
  const GroupForm form = elided ? GroupForm::Elided : GroupForm::Slim;
  // Projected row groups are cached apart from whole ones, under the key
  // of the object and the projection.
  const std::string& key = source.key();
  std::vector<std::shared_ptr<const NodeRowGroupBatches>> hits;
  std::vector<uint64_t> misses;
  for (uint64_t g : candidates) {
    const std::optional<uint64_t> slot = projected_group(keep, g, form);
    std::shared_ptr<const NodeRowGroupBatches> cached =
        !slot ? nullptr : caches ? caches->get_node_row_group(key, *slot) : snap.memos().row_group(key, *slot);
    if (cached) {
      hits.push_back(std::move(cached));
    } else {
      misses.push_back(g);
    }
  }
  if (!misses.empty()) {
    uint64_t rows = 0;
    for (uint64_t g : misses) {
      const auto n = static_cast<uint64_t>(metadata->RowGroup(static_cast<int>(g))->num_rows());
      rows = rows > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max() : rows + n;
    }
    NodeSstReader reader = KORVEL_TRY(source.reader(def, metadata));
    const bool sparse = !keep && rows > kSparseRowThreshold &&
                        static_cast<unsigned __int128>(rows) >
                            static_cast<unsigned __int128>(kSparseRowsPerId) * wanted.size();
    if (sparse) {
      auto filter = std::make_shared<const NodeIdSet>(wanted);
      auto batches = reader.read_sparse(metadata, misses, filter);
      if (!batches) {
        if (!source.ranged()) return unexpected(std::move(batches).error());
        return unexpected(reader_failure("parquet stream collect async", source.path(), batches.error()));
      }
      if (caches) {
        CacheStats::add(caches->stats().sparse_reads);
        uint64_t n = 0;
        for (const auto& b : *batches) n += static_cast<uint64_t>(b->num_rows());
        CacheStats::add(caches->stats().sparse_rows, n);
      }
      KORVEL_TRY(nodes::decode_batch_records(*batches, def.properties, snap.label_dictionary(), d.scope,
                                             wanted, found));
    } else {
      std::vector<std::string> roots;
      if (keep) roots = projected_roots(def, *keep);
      if (elided) std::erase(roots, std::string(nodes::kOverflowJsonColumn));
      auto groups = keep ? reader.read_row_groups(metadata, misses, roots) : reader.read_row_groups(metadata, misses);
      if (!groups) {
        if (!source.ranged()) return unexpected(std::move(groups).error());
        return unexpected(reader_failure("parquet stream collect async", source.path(), groups.error()));
      }
      for (DecodedRowGroup& group : *groups) {
        if (elided) {
          group.batches = KORVEL_TRY(with_null_overflow(std::move(group.batches)));
        } else if (keep) {
          group.batches = KORVEL_TRY(slim_overflow(std::move(group.batches), *keep));
        }
        const std::optional<uint64_t> slot = projected_group(keep, group.row_group, form);
        auto shared = nodes::cacheable_row_group(std::move(group.batches));
        if (caches) {
          if (slot) caches->insert_node_row_group(key, *slot, shared);
        } else if (slot) {
          snap.memos().insert_row_group(key, *slot, shared);
        }
        hits.push_back(std::move(shared));
      }
    }
  }
  for (const auto& group : hits) {
    KORVEL_TRY(nodes::decode_batch_records(group->batches, def.properties, snap.label_dictionary(), d.scope,
                                           wanted, found, keep));
  }
  return {};
}

// One missed row group of a projected scan, read and cut to its cached form:
// the overflow column left out, typed scan columns, or slimmed text.
Result<std::shared_ptr<const NodeRowGroupBatches>, StorageError> projected_miss(
    const NodeSstReader& reader, const std::shared_ptr<parquet::FileMetaData>& metadata, uint64_t group,
    std::span<const std::string> roots, bool elided, const std::vector<std::string>& decode_set) {
  if (!elided) {
    // Typed a cell at a time straight from the decoded pages, so the
    // group's overflow text is never copied; a cell that cannot be typed
    // sends the group down the whole-group route below.
    std::vector<std::string> others(roots.begin(), roots.end());
    std::erase(others, std::string(nodes::kOverflowJsonColumn));
    std::optional<TypedCells> cells;
    cells.emplace(decode_set);
    RecordBatchList typed;
    bool whole = true;
    const bool taken = KORVEL_TRY(reader.read_row_group_text_batches(
        metadata, group, others, nodes::kOverflowJsonColumn,
        [&](int64_t row, int64_t rows, std::optional<std::string_view> text) -> Result<bool, StorageError> {
          whole = KORVEL_TRY(cells->append(row, rows, text));
          return whole;
        },
        [&](std::shared_ptr<arrow::RecordBatch> batch) -> Result<bool, StorageError> {
          typed.push_back(KORVEL_TRY(cells->finish(std::move(batch))));
          cells.emplace(decode_set);
          return true;
        }));
    if (taken && whole) return nodes::cacheable_row_group(std::move(typed));
  }
  if (!elided) {
    // Typed a batch at a time as decoded, so the group's overflow text is
    // never alive whole; a batch that cannot be typed sends the group down
    // the whole-group route below.
    RecordBatchList typed;
    bool whole = true;
    KORVEL_TRY(reader.read_row_group_batches(
        metadata, group, roots, [&](std::shared_ptr<arrow::RecordBatch> batch) -> Result<bool, StorageError> {
          std::optional<RecordBatchList> scanned = KORVEL_TRY(scanned_columns({std::move(batch)}, decode_set));
          if (!scanned || scanned->size() != 1) {
            whole = false;
            return false;
          }
          typed.push_back(std::move(scanned->front()));
          return true;
        }));
    if (whole) return nodes::cacheable_row_group(std::move(typed));
  }
  std::vector<DecodedRowGroup> read = KORVEL_TRY(reader.read_row_groups(metadata, {&group, 1}, roots));
  if (read.size() != 1) return unexpected(StorageError::invariant("row group read answered the wrong count"));
  RecordBatchList batches = std::move(read.front().batches);
  if (elided) {
    batches = KORVEL_TRY(with_null_overflow(std::move(batches)));
  } else if (auto scanned = KORVEL_TRY(scanned_columns(batches, decode_set))) {
    batches = std::move(*scanned);
  } else {
    batches = KORVEL_TRY(slim_overflow(std::move(batches), decode_set));
  }
  return nodes::cacheable_row_group(std::move(batches));
}

// The object mapped from the store's own file; none when the store answers
// with a stream or the map fails (the ranged reads then meet any fault).
std::optional<Bytes> mapped_object(const Snapshot& snap, const SstDescriptor& d) {
  auto answer = snap.store()->get_streamed(snap.paths().resolve_descriptor_path(d.path));
  if (!answer || !answer->local_file.valid() || answer->meta.size == 0) return std::nullopt;
  auto mapped = map_read_only(answer->local_file.get(), answer->meta.size);
  if (!mapped) return std::nullopt;
  return std::move(*mapped);
}

// Takes a decoded group's column chunks out of the resident set of a mapped
// file: a first scan passes once over them, and would otherwise keep every
// chunk it read resident until the map goes.
void release_group_pages(const Bytes& file, const parquet::FileMetaData& metadata, uint64_t group) {
  if (group >= static_cast<uint64_t>(metadata.num_row_groups())) return;
  auto range = nodes::parquet_file::catching([&]() -> std::pair<uint64_t, uint64_t> {
    const std::unique_ptr<parquet::RowGroupMetaData> rg = metadata.RowGroup(static_cast<int>(group));
    uint64_t start = std::numeric_limits<uint64_t>::max(), end = 0;
    for (int c = 0; c < rg->num_columns(); ++c) {
      const std::unique_ptr<parquet::ColumnChunkMetaData> chunk = rg->ColumnChunk(c);
      int64_t from = chunk->data_page_offset();
      if (chunk->has_dictionary_page()) from = std::min(from, chunk->dictionary_page_offset());
      if (from < 0 || chunk->total_compressed_size() < 0) continue;
      start = std::min(start, static_cast<uint64_t>(from));
      end = std::max(end, sat_add(static_cast<uint64_t>(from), static_cast<uint64_t>(chunk->total_compressed_size())));
    }
    return {start, end};
  });
  if (!range || range->first >= range->second || range->first >= file.size()) return;
  const uint64_t end = std::min<uint64_t>(range->second, file.size());
  release_mapped_pages(file.span().subspan(range->first, end - range->first));
}

// Rows a thread of the miss decode is worth starting for: decompressing and
// parsing the overflow text of a whole row group is the cost of a first scan.
constexpr uint64_t kMissRowsPerPart = 2048;

// Pieces per thread when missed groups are cut: enough that the threads
// end close together.
constexpr size_t kMissTasksPerPart = 4;

// Whether cutting the missed groups into pieces ends their decode sooner:
// whole groups, claimed in order by the first free thread, can leave
// threads idle through a last round (ten groups on eight threads take two
// rounds, one group on two threads leaves one idle), while pieces share
// the rows out evenly but cost about a fifth more CPU (each piece opens its
// own page readers and decodes the other columns' pages at its ends).
bool worth_cutting(const parquet::FileMetaData& metadata, std::span<const uint64_t> misses, size_t threads) {
  if (threads < 2 || misses.empty()) return false;
  std::vector<uint64_t> busy(threads, 0);  // rows each thread has decoded
  uint64_t total = 0;
  for (uint64_t g : misses) {
    if (g >= static_cast<uint64_t>(metadata.num_row_groups())) continue;
    const auto rows = static_cast<uint64_t>(std::max<int64_t>(metadata.RowGroup(static_cast<int>(g))->num_rows(), 0));
    *std::min_element(busy.begin(), busy.end()) += rows;
    total = sat_add(total, rows);
  }
  const uint64_t whole = *std::max_element(busy.begin(), busy.end());
  const uint64_t cut = total / threads + total / threads / 5;
  return cut < whole;
}

// Rows [begin, end) of one missed group (a run of whole overflow pages)
// typed as projected_miss types a whole group; none when the page route
// cannot serve them or a cell cannot be typed, and the whole group then
// goes the projected_miss way.
Result<std::optional<RecordBatchList>, StorageError> projected_piece(
    const NodeSstReader& reader, const std::shared_ptr<parquet::FileMetaData>& metadata, uint64_t group,
    int64_t begin, int64_t end, std::span<const std::string> roots, const std::vector<std::string>& decode_set) {
  std::vector<std::string> others(roots.begin(), roots.end());
  std::erase(others, std::string(nodes::kOverflowJsonColumn));
  std::optional<TypedCells> cells;
  cells.emplace(decode_set);
  RecordBatchList typed;
  bool whole = true;
  const std::optional<bool> taken = KORVEL_TRY(reader.read_rows_text_batches(
      metadata, group, begin, end, others, nodes::kOverflowJsonColumn,
      [&](int64_t row, int64_t rows, std::optional<std::string_view> text) -> Result<bool, StorageError> {
        whole = KORVEL_TRY(cells->append(row, rows, text));
        return whole;
      },
      [&](std::shared_ptr<arrow::RecordBatch> batch) -> Result<bool, StorageError> {
        typed.push_back(KORVEL_TRY(cells->finish(std::move(batch))));
        cells.emplace(decode_set);
        return true;
      }));
  if (!taken || !*taken || !whole) return std::nullopt;
  return std::optional<RecordBatchList>(std::move(typed));
}

// One task of the miss decode: a whole missed group, or one piece of it.
struct MissTask {
  size_t miss = 0;
  bool piece = false;
  int64_t begin = 0;
  int64_t end = 0;
};

// The missed row groups, each in its cached form, in list order. Groups are
// decoded on several threads, one group (or one piece of a group) at a time
// per thread, so the decompressed overflow text of only a few groups is
// alive at once. Every group gets its own result; the caller reports the
// first failure in list order, as a sequential read would.
std::vector<Result<std::shared_ptr<const NodeRowGroupBatches>, StorageError>> projected_misses(
    const NodeSstReader& reader, const std::shared_ptr<parquet::FileMetaData>& metadata,
    std::span<const uint64_t> misses, std::span<const std::string> roots, bool elided,
    const std::vector<std::string>& decode_set, const ReadContext* ctx, const Bytes* mapped) {
  using Made = Result<std::shared_ptr<const NodeRowGroupBatches>, StorageError>;
  using Piece = Result<std::optional<RecordBatchList>, StorageError>;
  std::vector<Made> made(misses.size(), unexpected(StorageError(StorageError::Timeout{})));
  uint64_t rows = 0;
  for (uint64_t g : misses) {
    if (g >= static_cast<uint64_t>(metadata->num_row_groups())) continue;
    const int64_t n = metadata->RowGroup(static_cast<int>(g))->num_rows();
    rows = sat_add(rows, static_cast<uint64_t>(std::max<int64_t>(n, 0)));
  }
  const size_t threads = parts_for(rows, kMissRowsPerPart);
  // Typed pieces only (the other routes need the group whole), each of at
  // least kMissRowsPerPart rows.
  size_t pieces = 1;
  if (!elided && worth_cutting(*metadata, misses, threads)) {
    const size_t wanted = (kMissTasksPerPart * threads + misses.size() - 1) / misses.size();
    const uint64_t per_group = rows / misses.size();
    pieces = static_cast<size_t>(std::min<uint64_t>(wanted, std::max<uint64_t>(per_group / kMissRowsPerPart, 1)));
  }
  std::vector<MissTask> tasks;
  std::vector<size_t> first_task(misses.size() + 1);
  for (size_t k = 0; k < misses.size(); ++k) {
    first_task[k] = tasks.size();
    std::vector<std::pair<int64_t, int64_t>> ranges;
    if (pieces > 1) {
      ranges = reader.text_page_ranges(metadata, misses[k], nodes::kOverflowJsonColumn, pieces);
    }
    if (ranges.size() < 2) {
      tasks.push_back({k, false, 0, 0});
      continue;
    }
    for (const auto& [b, e] : ranges) tasks.push_back({k, true, b, e});
  }
  first_task[misses.size()] = tasks.size();
  // A piece's typed batches, kept until the last piece of its group ends.
  std::vector<std::optional<Piece>> piece_out(tasks.size());
  std::unique_ptr<std::atomic<size_t>[]> left(new std::atomic<size_t>[misses.size()]);
  for (size_t k = 0; k < misses.size(); ++k) left[k].store(first_task[k + 1] - first_task[k]);

  // Puts the group's pieces together once all of them ended; a piece the
  // page route could not serve sends the whole group the projected_miss way.
  const auto assemble = [&](size_t k) -> Made {
    RecordBatchList batches;
    for (size_t t = first_task[k]; t < first_task[k + 1]; ++t) {
      if (!piece_out[t]) return unexpected(StorageError(StorageError::Timeout{}));
      Piece& p = *piece_out[t];
      if (!p) return unexpected(std::move(p).error());
      if (!*p) return projected_miss(reader, metadata, misses[k], roots, elided, decode_set);
    }
    for (size_t t = first_task[k]; t < first_task[k + 1]; ++t) {
      for (auto& b : ***piece_out[t]) batches.push_back(std::move(b));
      piece_out[t].reset();
    }
    profile_record("read::projected_misses.pieced_groups", 0);
    return nodes::cacheable_row_group(std::move(batches));
  };

  const size_t parts = std::min(tasks.size(), threads);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  run_parts(parts, [&](size_t) {
    for (size_t t = next.fetch_add(1); t < tasks.size(); t = next.fetch_add(1)) {
      const MissTask& task = tasks[t];
      // Tasks are claimed in list order: once one fails, those not yet
      // claimed come after it and are not needed.
      const bool run = !failed.load() && ReadContext::check(ctx) == ReadContext::Status::Ok;
      if (!task.piece) {
        if (!run) continue;
        made[task.miss] = projected_miss(reader, metadata, misses[task.miss], roots, elided, decode_set);
      } else {
        if (run) {
          piece_out[t] = projected_piece(reader, metadata, misses[task.miss], task.begin, task.end, roots,
                                         decode_set);
        }
        if (left[task.miss].fetch_sub(1) != 1) continue;
        made[task.miss] = assemble(task.miss);
      }
      if (!made[task.miss]) failed.store(true);
      if (mapped != nullptr) release_group_pages(*mapped, *metadata, misses[task.miss]);
    }
  });
  return made;
}

}  // namespace

Result<std::vector<std::shared_ptr<const NodeRowGroupBatches>>, StorageError> projected_scan_groups(
    const Snapshot& snap, const SstDescriptor& d, const LabelDef& def,
    std::span<const PropertyPredicate> plan_predicates, const std::vector<std::string>& decode_set,
    ScanCacheShare& share, const ReadContext* ctx) {
  const std::shared_ptr<CacheSet>& caches = snap.cache_set();
  if (!caches) return unexpected(StorageError::invariant("projected scan without a cache set"));
  // The deadline the object fetch would check, also when nothing is fetched.
  if (ReadContext::check(ctx) != ReadContext::Status::Ok) {
    return unexpected(StorageError(StorageError::Timeout{}));
  }
  const std::string key = snap.cache_root().object_key(d.path);
  const std::string path = snap.paths().resolve_descriptor_path(d.path);
  std::optional<Bytes> bytes;
  // A large object is read by ranges: each thread of the miss decode fetches
  // only its group's column chunks, rather than the whole object first.
  bool ranged = read_ranged(snap, d);
  if (ranged) {
    if (std::optional<Bytes> hit = caches->get_sst_bytes(key)) {
      bytes = std::move(*hit);
      ranged = false;
    }
  }
  // A local file is mapped rather than read by ranges: the decode reads the
  // column chunks from the page cache, with no copy into fresh memory.
  bool mapped = false;
  if (ranged && snap.store()->local()) {
    if (std::optional<Bytes> file = mapped_object(snap, d)) {
      bytes = std::move(*file);
      mapped = true;
      ranged = false;
    }
  }
  std::optional<NodeSstReader> reader;
  std::shared_ptr<parquet::FileMetaData> metadata = caches->get_sst_metadata(key);
  if (metadata) {
    KORVEL_TRY(nodes::check_schema(def, metadata, path));
  } else if (ranged) {
    metadata = KORVEL_TRY(NodeSstObjectReader(path, snap.store(), d.size_bytes).get_metadata());
    KORVEL_TRY(nodes::check_schema(def, metadata, path));
    caches->insert_sst_metadata(key, metadata);
  } else {
    if (!bytes) bytes = KORVEL_TRY(snap.get_object_scoped(d, ctx));
    reader = KORVEL_TRY(nodes::open_and_check_schema(def, *bytes, snap.paths().resolve_descriptor_path(d.path)));
    metadata = reader->metadata();
    caches->insert_sst_metadata(key, metadata);
  }

  const ScanPlan plan = KORVEL_TRY(nodes::plan_scan_checked(*metadata, def.properties, plan_predicates, decode_set));

  const GroupForm form = plan.overflow_elided ? GroupForm::Elided : GroupForm::Scanned;
  std::vector<std::shared_ptr<const NodeRowGroupBatches>> groups(plan.row_groups.size());
  std::vector<uint64_t> misses;
  std::vector<size_t> miss_at;
  std::optional<std::vector<uint64_t>> wider;
  for (size_t i = 0; i < plan.row_groups.size(); ++i) {
    const auto g = static_cast<uint64_t>(plan.row_groups[i]);
    if (const std::optional<uint64_t> slot = projected_group(&decode_set, g, form)) {
      groups[i] = caches->get_node_row_group(key, *slot);
    }
    if (!groups[i] && g >> kGroupBits == 0) {
      if (!wider) wider = wider_projections(decode_set);
      for (size_t w = 0; w < wider->size() && !groups[i]; ++w) {
        groups[i] = caches->get_node_row_group(key, ((*wider)[w] << kGroupBits) | g);
      }
    }
    if (groups[i]) {
      share.held = sat_add(share.held, cache::weigh_node_row_group(
                                           key.size(), cache::node_row_group_column_bytes(groups[i]->batches)));
    } else {
      misses.push_back(g);
      miss_at.push_back(i);
    }
  }

  if (!misses.empty()) {
    if (!reader && ranged) {
      reader = KORVEL_TRY(NodeSstObjectReader(path, snap.store(), d.size_bytes, metadata).open_reader(def));
    } else if (!reader) {
      if (!bytes) bytes = KORVEL_TRY(snap.get_object_scoped(d, ctx));
      reader = KORVEL_TRY(nodes::open_and_check_schema(def, *bytes, path));
    }
    std::vector<std::string> roots = projected_roots(def, decode_set);
    if (plan.overflow_elided) std::erase(roots, std::string(nodes::kOverflowJsonColumn));
    std::vector<Result<std::shared_ptr<const NodeRowGroupBatches>, StorageError>> made =
        projected_misses(*reader, metadata, misses, roots, plan.overflow_elided, decode_set, ctx,
                         mapped ? &*bytes : nullptr);
    const uint64_t budget = caches->budgets().decoded_node_rg;
    for (size_t k = 0; k < made.size(); ++k) {
      if (!made[k]) return unexpected(std::move(made[k]).error());
      std::shared_ptr<const NodeRowGroupBatches> shared = std::move(*made[k]);
      const uint64_t w =
          cache::weigh_node_row_group(key.size(), cache::node_row_group_column_bytes(shared->batches));
      const std::optional<uint64_t> slot = projected_group(&decode_set, misses[k], form);
      if (slot && sat_add(share.held, w) <= budget) {
        share.held = sat_add(share.held, w);
        caches->insert_node_row_group(key, *slot, shared);
      }
      groups[miss_at[k]] = std::move(shared);
    }
  }
  return groups;
}

Result<void, StorageError> fold_sst_projected_scan(const Snapshot& snap, const SstDescriptor& d,
                                                   const LabelDef& def,
                                                   std::span<const PropertyPredicate> plan_predicates,
                                                   const std::vector<std::string>& decode_set,
                                                   read::NodeVersionRun& run, ScanCacheShare& share,
                                                   const ReadContext* ctx) {
  const std::vector<std::shared_ptr<const NodeRowGroupBatches>> groups =
      KORVEL_TRY(projected_scan_groups(snap, d, def, plan_predicates, decode_set, share, ctx));
  size_t rows = 0;
  for (const auto& group : groups) {
    for (const auto& batch : group->batches) rows += static_cast<size_t>(std::max<int64_t>(batch->num_rows(), 0));
  }
  run.reserve(run.size() + rows);
  for (const auto& group : groups) {
    for (const auto& batch : group->batches) {
      if (ReadContext::check(ctx) != ReadContext::Status::Ok) {
        return unexpected(StorageError(StorageError::Timeout{}));
      }
      KORVEL_TRY(decode_node_record_batch(*batch, d.scope, def.properties, decode_set,
                                          snap.label_dictionary(), run));
    }
  }
  return {};
}

Result<void, StorageError> fold_sst_node_versions(const Snapshot& snap, const SstDescriptor& d,
                                                  std::span<const NodeId> sorted,
                                                  const NodeIdSet& wanted, korvel::NodeVersionMap& found,
                                                  const ReadContext* ctx, const std::vector<std::string>* keep) {
  const bool locator_complete = d.node_locator && d.node_locator->entry_count == d.row_count;
  // A projected batch wanting a large share of the rows reads the projected
  // columns of whole row groups: cheaper than that many point reads.
  const bool large = keep != nullptr && static_cast<unsigned __int128>(sorted.size()) * kProjectedGroupShare >=
                                            static_cast<unsigned __int128>(d.row_count);
  if (large) {
    const LabelDef def = declared_label_def(snap, d.scope);
    SstSource source(snap, d, ctx);
    const std::shared_ptr<parquet::FileMetaData> metadata = KORVEL_TRY(source.metadata());
    return row_group_route(snap, d, source, def, metadata, sorted, wanted, found, keep);
  }
  if (answers_from_exact_records(d)) {
    auto exact = exact_records(snap, d, sorted, ctx, keep);
    if (exact && *exact) {
      for (ExactVersion& v : **exact) keep_newer(found, v.id, v.lsn, std::move(v.record));
      return {};
    }
    if (!exact && !is_soft_sidecar_error(exact.error())) return unexpected(std::move(exact).error());
  }

  const LabelDef def = declared_label_def(snap, d.scope);
  SstSource source(snap, d, ctx);
  const std::shared_ptr<parquet::FileMetaData> metadata = KORVEL_TRY(source.metadata());
  if (locator_complete) {
    if (KORVEL_TRY(locator_route(snap, d, source, def, metadata, sorted, wanted, found, ctx, keep))) return {};
  }
  return row_group_route(snap, d, source, def, metadata, sorted, wanted, found, keep);
}

bool groups_fit_cache(const CacheSet& caches, const parquet::FileMetaData& metadata) {
  uint64_t total = 0;
  for (int g = 0; g < metadata.num_row_groups(); ++g) {
    total += static_cast<uint64_t>(std::max<int64_t>(metadata.RowGroup(g)->total_byte_size(), 0));
  }
  return total <= caches.budgets().decoded_node_rg / 2;
}

Result<std::optional<NodeLookupResult>, StorageError> cached_group_version(
    const Snapshot& snap, const SstDescriptor& d, const std::string& key,
    const std::shared_ptr<parquet::FileMetaData>& metadata, const LabelDef& def, const NodeId& id) {
  CacheSet& caches = *snap.cache_set();
  const std::vector<uint64_t> groups = KORVEL_TRY(nodes::row_groups_for_ids(metadata, {&id, 1}));
  std::vector<std::shared_ptr<const NodeRowGroupBatches>> held;
  held.reserve(groups.size());
  for (uint64_t g : groups) {
    auto batches = caches.get_node_row_group(key, g);
    if (!batches) return std::nullopt;
    held.push_back(std::move(batches));
  }
  for (const auto& batches : held) {
    NodeLookupResult r =
        KORVEL_TRY(nodes::decode_cached_node_row(*batches, def.properties, id, snap.label_dictionary(), d.scope));
    if (!std::holds_alternative<NodeNotFound>(r)) return r;
  }
  return NodeLookupResult{NodeNotFound{}};
}

Result<void, StorageError> fold_sst_node_points(const Snapshot& snap, const SstDescriptor& d,
                                                std::span<const NodeId> sorted, const NodeIdSet& wanted,
                                                korvel::NodeVersionMap& found, const ReadContext* ctx) {
  const std::shared_ptr<CacheSet>& caches = snap.cache_set();
  if (!caches || !answers_from_exact_records(d)) return fold_sst_node_versions(snap, d, sorted, wanted, found, ctx);
  const std::string key = snap.cache_root().object_key(d.path);
  const LabelDef def = declared_label_def(snap, d.scope);

  // Each id's version from the decoded groups that may hold it; the ids
  // with a group not decoded go on to `rest`.
  std::vector<NodeId> rest;
  auto from_groups = [&](const std::shared_ptr<parquet::FileMetaData>& metadata,
                         std::span<const NodeId> ids) -> Result<void, StorageError> {
    for (const NodeId& id : ids) {
      std::optional<NodeLookupResult> version = KORVEL_TRY(cached_group_version(snap, d, key, metadata, def, id));
      if (!version) {
        rest.push_back(id);
      } else if (const auto* t = std::get_if<NodeTombstone>(&*version)) {
        keep_newer(found, id, t->lsn, std::nullopt);
      } else if (auto* r = std::get_if<NodeRecord>(&*version)) {
        const uint64_t lsn = r->lsn;
        keep_newer(found, id, lsn, std::move(*r));
      }
    }
    return {};
  };
  // The ids of `rest` from the exact records.
  auto from_records = [&]() -> Result<void, StorageError> {
    if (rest.size() == sorted.size()) return fold_sst_node_versions(snap, d, sorted, wanted, found, ctx);
    const NodeIdSet rest_set(rest.begin(), rest.end());
    return fold_sst_node_versions(snap, d, rest, rest_set, found, ctx);
  };

  std::shared_ptr<parquet::FileMetaData> metadata = caches->get_sst_metadata(key);
  if (metadata) {
    KORVEL_TRY(from_groups(metadata, sorted));
    if (rest.empty()) return {};
  } else {
    rest.assign(sorted.begin(), sorted.end());
  }
  const bool too_large = metadata && !groups_fit_cache(*caches, *metadata);
  if (too_large || sat_mul(caches->note_point_read(key, rest.size()), kBytesPerExactLookup) < d.size_bytes) {
    return from_records();
  }

  // The lookups have paid for decoding the groups: decode the ones the
  // remaining ids need, keep them, and answer from them.
  SstSource source(snap, d, ctx);
  if (!metadata) {
    metadata = KORVEL_TRY(source.metadata());
    if (!groups_fit_cache(*caches, *metadata)) return from_records();
  }
  std::vector<uint64_t> misses;
  for (uint64_t g : KORVEL_TRY(nodes::row_groups_for_ids(metadata, rest))) {
    if (!caches->get_node_row_group(key, g)) misses.push_back(g);
  }
  if (!misses.empty()) {
    NodeSstReader reader = KORVEL_TRY(source.reader(def, metadata));
    auto decoded = reader.read_row_groups(metadata, misses);
    if (!decoded) {
      if (!source.ranged()) return unexpected(std::move(decoded).error());
      return unexpected(reader_failure("parquet stream collect async", source.path(), decoded.error()));
    }
    for (DecodedRowGroup& group : *decoded) {
      caches->insert_node_row_group(key, group.row_group, nodes::cacheable_row_group(std::move(group.batches)));
    }
  }
  std::vector<NodeId> pending = std::move(rest);
  rest.clear();
  KORVEL_TRY(from_groups(metadata, pending));
  if (rest.empty()) return {};
  // A group the cache refused to keep: those ids take the exact records.
  return from_records();
}

bool answers_from_exact_records(const SstDescriptor& d) {
  return d.kind == SstKind::Nodes && d.node_locator && d.node_locator->entry_count == d.row_count &&
         d.node_locator->path.ends_with(kLocatorSuffix);
}

// Bytes one exact-record lookup of an id the SST lacks reads (the pages of
// its descent below the cached top of the tree), weighed against reading the
// bloom filter whole.
constexpr uint64_t kBytesPerExactProbe = 8192;

Result<std::shared_ptr<const BloomFilter>, StorageError> node_bloom_filter(const Snapshot& snap,
                                                                           const SstDescriptor& d,
                                                                           uint64_t probes) {
  if (!d.bloom) return std::shared_ptr<const BloomFilter>();
  if (answers_from_exact_records(d)) {
    const uint64_t size = d.bloom->size_bytes;
    uint64_t spared = probes;
    if (const std::shared_ptr<CacheSet>& caches = snap.cache_set()) {
      const std::string key = snap.cache_root().object_key(d.bloom->path);
      if (auto hit = caches->get_bloom_filter<BloomFilter>(key)) return hit;
      spared = caches->note_point_read(key, probes);
    }
    if (sat_mul(spared, kBytesPerExactProbe) < size) return std::shared_ptr<const BloomFilter>();
  }
  return snap.bloom_filter(d);
}

bool read_ranged(const Snapshot& snap, const SstDescriptor& d) {
  switch (snap.ranged_reads()) {
    case Snapshot::RangedReads::On: return true;
    case Snapshot::RangedReads::Off: return false;
    case Snapshot::RangedReads::Automatic: return d.size_bytes >= snap.ranged_read_threshold();
  }
  return false;
}

}  // namespace korvel::read
