/*
 * Turns rows of Arrow record batches into node records, tombstones and label sets. A lookup of one
 * id goes through decode_node_row, which scans, or decode_cached_node_row, which bisects when
 * cacheable_row_group has found the ids ascending; both end in decode_found_row.
 * decode_batch_records instead walks all rows and keeps the newest version per id in a map that
 * the caller owns. Live rows on either path are built by decode_live_row from columns resolved
 * once per batch. BatchLabels answers label questions row by row and remembers the previous row's
 * result.
 */
#include "korvel/storage/sst/nodes/decode.h"

#include <arrow/api.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "korvel/core/str_cat.h"
#include "korvel/storage/sst/nodes/schema.h"
#include "korvel/storage/wal/value_json.h"

namespace korvel::nodes {
namespace {

StorageError invariant(std::string message) { return StorageError::invariant(std::move(message)); }

// Position of the first column of the batch with exactly this name, or -1.
int find_column_index(const arrow::RecordBatch& batch, std::string_view name) {
  const arrow::Schema& schema = *batch.schema();
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() == name) return i;
  }
  return -1;
}

const arrow::Array* find_column(const arrow::RecordBatch& batch, std::string_view name) {
  const int i = find_column_index(batch, name);
  return i < 0 ? nullptr : batch.column(i).get();
}

// A column of the wrong type is treated like a missing one. Callers can therefore static_cast the
// result without a further check, and a null result stays null through the cast.
const arrow::Array* find_typed(const arrow::RecordBatch& batch, std::string_view name,
                               arrow::Type::type type) {
  const arrow::Array* column = find_column(batch, name);
  return column != nullptr && column->type_id() == type ? column : nullptr;
}

std::string_view view_of(const arrow::StringArray& a, int64_t row) {
  const auto v = a.GetView(row);
  return {v.data(), v.size()};
}

// Assembles the bits byte by byte, so neither the host's byte order nor the alignment of p
// matters. The bytes 00 00 80 3f give 0x3f800000, which is 1.0f.
float float_le(const uint8_t* p) {
  const uint32_t bits = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                        uint32_t{p[3]} << 24;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

ByteString copy_bytes(std::string_view v) { return ByteString(v.begin(), v.end()); }

// Reads a cell that must be in range and not null; decode_property_value checks both before
// calling. Each case compares the column's type id before its cast, so a column that disagrees
// with the declared type gives an error. Int32 is widened to int64_t and Float32 to double.
Result<PropertyValue, StorageError> decode_present(const arrow::Array& column, int64_t row,
                                                   const DataType& type) {
  using K = DataType::Kind;
  const arrow::Type::type id = column.type_id();
  switch (type.kind) {
    case K::Bool:
      if (id != arrow::Type::BOOL) return unexpected(invariant("expected BooleanArray"));
      return PropertyValue(static_cast<const arrow::BooleanArray&>(column).Value(row));
    case K::Int32:
      if (id != arrow::Type::INT32) return unexpected(invariant("expected Int32Array"));
      return PropertyValue(int64_t{static_cast<const arrow::Int32Array&>(column).Value(row)});
    case K::Int64:
      if (id != arrow::Type::INT64) return unexpected(invariant("expected Int64Array"));
      return PropertyValue(static_cast<const arrow::Int64Array&>(column).Value(row));
    case K::Float32:
      if (id != arrow::Type::FLOAT) return unexpected(invariant("expected Float32Array"));
      return PropertyValue(double{static_cast<const arrow::FloatArray&>(column).Value(row)});
    case K::Float64:
      if (id != arrow::Type::DOUBLE) return unexpected(invariant("expected Float64Array"));
      return PropertyValue(static_cast<const arrow::DoubleArray&>(column).Value(row));
    case K::Utf8:
      if (id != arrow::Type::STRING) return unexpected(invariant("expected StringArray"));
      return PropertyValue(std::string(view_of(static_cast<const arrow::StringArray&>(column), row)));
    case K::LargeUtf8: {
      if (id != arrow::Type::LARGE_STRING) {
        return unexpected(invariant("expected LargeStringArray"));
      }
      const auto v = static_cast<const arrow::LargeStringArray&>(column).GetView(row);
      return PropertyValue(std::string(v.data(), v.size()));
    }
    case K::Binary: {
      if (id != arrow::Type::BINARY) return unexpected(invariant("expected BinaryArray"));
      const auto v = static_cast<const arrow::BinaryArray&>(column).GetView(row);
      return PropertyValue(copy_bytes({v.data(), v.size()}));
    }
    case K::Date32:
      if (id != arrow::Type::DATE32) return unexpected(invariant("expected Date32Array"));
      return PropertyValue(Date{static_cast<const arrow::Date32Array&>(column).Value(row)});
    case K::TimestampMicrosUtc: {
      // The type id does not tell the unit, so the unit is compared separately; a column in
      // milliseconds would otherwise be read as microseconds.
      if (id != arrow::Type::TIMESTAMP ||
          static_cast<const arrow::TimestampType&>(*column.type()).unit() != arrow::TimeUnit::MICRO) {
        return unexpected(invariant("expected TimestampMicrosecondArray"));
      }
      return PropertyValue(DateTime{static_cast<const arrow::TimestampArray&>(column).Value(row)});
    }
    case K::FloatVector: {
      if (id != arrow::Type::FIXED_SIZE_LIST) {
        return unexpected(invariant("expected FixedSizeListArray"));
      }
      const auto& list = static_cast<const arrow::FixedSizeListArray&>(column);
      const std::shared_ptr<arrow::Array>& child = list.values();
      if (child->type_id() != arrow::Type::FLOAT) {
        return unexpected(invariant("expected inner Float32Array"));
      }
      // value_offset already counts any slicing of the list array, and values() is the whole
      // child, so the two fit together. In an unsliced column of dim 3, row 2 starts at child
      // element 6 and covers elements 6 to 8.
      const int64_t offset = list.value_offset(row);
      const int64_t count = list.value_length(row);
      if (static_cast<uint64_t>(count) != type.dim) {
        return unexpected(invariant(
            str_cat("FloatVector dim mismatch: expected ", type.dim, ", got ", count)));
      }
      if (offset < 0 || offset + count > child->length()) {
        return unexpected(invariant("FloatVector cell beyond its child array"));
      }
      const float* values = static_cast<const arrow::FloatArray&>(*child).raw_values() + offset;
      return PropertyValue(std::vector<float>(values, values + count));
    }
    case K::Int8Vector: {
      if (id != arrow::Type::FIXED_SIZE_BINARY) {
        return unexpected(invariant("expected FixedSizeBinaryArray"));
      }
      const auto& bin = static_cast<const arrow::FixedSizeBinaryArray&>(column);
      // A cell is a four-byte little-endian scale followed by one byte per dimension, so dim 128
      // needs a width of 132. The 64-bit sum cannot wrap for a dim near the 32-bit limit.
      const uint64_t expected = uint64_t{type.dim} + 4;
      if (static_cast<uint64_t>(bin.byte_width()) != expected) {
        return unexpected(invariant(str_cat("Int8Vector byte width mismatch: expected ", expected,
                                            ", got ", bin.byte_width())));
      }
      const uint8_t* cell = bin.GetValue(row);
      VecI8 q;
      q.scale = float_le(cell);
      q.codes.resize(type.dim);
      // With dim 0 the vector's data() may be null, which memcpy does not permit even for a length
      // of zero.
      if (type.dim > 0) std::memcpy(q.codes.data(), cell + 4, type.dim);
      return PropertyValue(std::move(q));
    }
    case K::Json: {
      if (id != arrow::Type::STRING) return unexpected(invariant("expected StringArray for Json"));
      auto value = value_json::value_from_slice(view_of(static_cast<const arrow::StringArray&>(column), row));
      if (!value) return unexpected(StorageError(std::move(value).error()));
      return std::move(*value);
    }
  }
  // Reached only when kind holds a value that none of the cases names.
  return unexpected(invariant("unknown declared property type"));
}

// The columns of one batch that a live row's decoding reads; a missing one
// is reported only when a live row needs it.
struct LiveColumns {
  std::vector<const arrow::Array*> properties;  // per definition; null = missing
  const arrow::StringArray* overflow = nullptr;
  const arrow::UInt64Array* schema_version = nullptr;
};

LiveColumns resolve_live_columns(const arrow::RecordBatch& batch,
                                 std::span<const PropertyDefRepr> properties) {
  LiveColumns c;
  c.properties.reserve(properties.size());
  for (const PropertyDefRepr& p : properties) {
    // A null is pushed for a missing column too, so that slot i here always belongs to
    // properties[i]. The type is not checked at this point; decode_present does that for each
    // cell.
    c.properties.push_back(find_column(batch, prop_column_name(p.name)));
  }
  c.overflow = static_cast<const arrow::StringArray*>(
      find_typed(batch, kOverflowJsonColumn, arrow::Type::STRING));
  c.schema_version = static_cast<const arrow::UInt64Array*>(
      find_typed(batch, kSchemaVersionColumn, arrow::Type::UINT64));
  return c;
}

// `columns` must come from resolve_live_columns with this same batch and the same `properties`,
// because the two lists are read by a shared index. `keep` narrows only the overflow map; the
// caller has to narrow `properties` itself.
Result<NodeRecord, StorageError> decode_live_row(const arrow::RecordBatch& batch, int64_t row,
                                                 const LiveColumns& columns,
                                                 std::span<const PropertyDefRepr> properties,
                                                 const NodeId& id, uint64_t lsn,
                                                 std::span<const std::string> dictionary,
                                                 std::string_view fallback_label,
                                                 const std::vector<std::string>* keep = nullptr) {
  NodeRecord record;
  record.id = id;
  record.lsn = lsn;
  for (size_t i = 0; i < properties.size(); ++i) {
    const arrow::Array* column = columns.properties[i];
    if (column == nullptr) {
      return unexpected(invariant("missing column " + prop_column_name(properties[i].name)));
    }
    auto value = KORVEL_TRY(decode_property_value(*column, row, properties[i].data_type));
    // A null cell leaves the property out of the record, whereas a missing column is an error.
    if (value) record.properties.insert_or_assign(properties[i].name, std::move(*value));
  }
  if (columns.overflow == nullptr) return unexpected(invariant("__overflow_json column missing"));
  if (!columns.overflow->IsNull(row)) {
    auto overflow = keep ? value_json::property_map_from_slice(view_of(*columns.overflow, row), *keep)
                         : value_json::property_map_from_slice(view_of(*columns.overflow, row));
    if (!overflow) return unexpected(StorageError(std::move(overflow).error()));
    // An overflow entry wins over a declared column of the same name.
    for (auto& [name, value] : *overflow) record.properties.insert_or_assign(name, std::move(value));
  }
  if (columns.schema_version == nullptr) {
    return unexpected(invariant("__schema_version column missing"));
  }
  record.schema_version = columns.schema_version->Value(row);
  record.labels = decode_labels(batch, row, dictionary, fallback_label);
  return record;
}

StorageError node_id_length_error() { return invariant("node_id row length != 16"); }

// A row's version: whether it is a tombstone, and its lsn.
struct VersionColumns {
  const arrow::BooleanArray* tombstone;
  const arrow::UInt64Array* lsn;
};

// The returned pointers borrow from the batch and must not outlive it. These two columns are
// needed for tombstones as well as live rows, so their absence is reported at once.
Result<VersionColumns, StorageError> version_columns(const arrow::RecordBatch& batch) {
  const auto* tombstone = static_cast<const arrow::BooleanArray*>(
      find_typed(batch, kTombstoneColumn, arrow::Type::BOOL));
  if (tombstone == nullptr) return unexpected(invariant("tombstone column missing"));
  const auto* lsn = static_cast<const arrow::UInt64Array*>(
      find_typed(batch, kLsnColumn, arrow::Type::UINT64));
  if (lsn == nullptr) return unexpected(invariant("lsn column missing"));
  return VersionColumns{tombstone, lsn};
}

}  // namespace

Result<std::optional<PropertyValue>, StorageError> decode_property_value(const arrow::Array& column,
                                                                         int64_t row,
                                                                         const DataType& type) {
  // Arrow's IsNull and Value do no bounds checking of their own, so the range has to be tested
  // first.
  if (row < 0 || row >= column.length()) {
    return unexpected(invariant(str_cat("row ", row, " beyond a column of ", column.length(), " rows")));
  }
  // The null test precedes the type check, so a null cell yields an empty optional whatever type
  // the column has.
  if (column.IsNull(row)) return std::optional<PropertyValue>();
  return std::optional<PropertyValue>(KORVEL_TRY(decode_present(column, row, type)));
}

LabelSet label_names(std::span<const uint32_t> ids, std::span<const std::string> dictionary,
                     std::string_view fallback_label) {
  LabelSet out;
  for (uint32_t id : ids) {
    // Ids past the end of the dictionary are dropped. With two names, ids {1, 7} give just the
    // second name, while {7} alone leaves the set empty and so gives the fallback label.
    if (id < dictionary.size()) out.insert(dictionary[id]);
  }
  if (out.empty() && !fallback_label.empty()) out.emplace(fallback_label);
  return out;
}

// Never fails: a missing or mistyped column, a row out of range, a null list and a list without
// usable ids all give the fallback label, or an empty set if that is empty too.
LabelSet decode_labels(const arrow::RecordBatch& batch, int64_t row,
                       std::span<const std::string> dictionary, std::string_view fallback_label) {
  const auto fallback = [&] {
    LabelSet out;
    if (!fallback_label.empty()) out.emplace(fallback_label);
    return out;
  };
  const arrow::Array* column = find_typed(batch, kLabelsColumn, arrow::Type::LIST);
  if (column == nullptr || row < 0 || row >= column->length() || column->IsNull(row)) {
    return fallback();
  }
  const auto& list = static_cast<const arrow::ListArray&>(*column);
  const std::shared_ptr<arrow::Array>& values = list.values();
  if (values->type_id() != arrow::Type::UINT32) return fallback();
  const auto& ids = static_cast<const arrow::UInt32Array&>(*values);
  const int64_t begin = list.value_offset(row);
  // Both ends are clamped to the child array, so offsets that point outside it shorten the list
  // instead of causing a read beyond the values.
  const int64_t end = std::min<int64_t>(begin + list.value_length(row), ids.length());
  std::vector<uint32_t> present;
  for (int64_t i = std::max<int64_t>(begin, 0); i < end; ++i) {
    if (!ids.IsNull(i)) present.push_back(ids.Value(i));
  }
  if (present.empty()) return fallback();
  return label_names(present, dictionary, fallback_label);
}

BatchLabels::BatchLabels(const arrow::RecordBatch& batch, std::span<const std::string> dictionary,
                         std::string_view fallback_label)
    : dictionary_(dictionary), fallback_(fallback_label) {
  const arrow::Array* column = find_typed(batch, kLabelsColumn, arrow::Type::LIST);
  // column_ is set only when the child type is right as well, so the other methods can cast both
  // the list and its values without checking.
  if (column != nullptr &&
      static_cast<const arrow::ListArray&>(*column).values()->type_id() == arrow::Type::UINT32) {
    column_ = column;
  }
  // Has to come after column_ is set, since uniform_rows reads it.
  uniform_ = uniform_rows();
}

// Whether every row holds the first row's id list: no null list, no null
// id, each list as long as the first and equal to it. Rows of one label,
// the usual batch, pass in one tight pass over the ids.
bool BatchLabels::uniform_rows() const {
  // Without a usable column each row gets the fallback set, so the rows are alike; a batch of no
  // rows counts as uniform too.
  if (column_ == nullptr) return true;
  const auto& list = static_cast<const arrow::ListArray&>(*column_);
  const auto& ids = static_cast<const arrow::UInt32Array&>(*list.values());
  const int64_t rows = list.length();
  if (rows == 0) return true;
  if (list.null_count() != 0 || ids.null_count() != 0) return false;
  const int64_t base = list.value_offset(0);
  const int64_t width = list.value_length(0);
  // The raw loops below do no bounds checks. This confines them to the child array, given that the
  // offset loop then proves each row to be `width` ids long.
  if (base < 0 || width < 0 || base + rows * width > ids.length()) return false;
  // rows + 1 offsets: each row's end is the next row's start.
  const int32_t* offsets = list.raw_value_offsets();
  for (int64_t r = 1; r <= rows; ++r)
    if (offsets[r] - offsets[r - 1] != width) return false;
  const uint32_t* values = ids.raw_values();
  // Each id is compared with the one a row earlier, which by transitivity ties every row to the
  // first. For width 2 and ids 4 9 4 9 4 9, index 2 is compared with 0, 3 with 1, 4 with 2 and 5
  // with 3.
  for (int64_t i = base + width; i < base + rows * width; ++i)
    if (values[i] != values[i - width]) return false;
  return true;
}

// An empty wanted list makes has_all_at bring last_ up to date for this row and return before it
// touches the remembered answer. last_ holds a value afterwards even on the first call.
LabelSet BatchLabels::at(int64_t row) {
  (void)has_all_at(row, {});
  return *last_;
}

// Works with two levels of memory: last_ and last_ids_ hold the label set of the previous row's
// ids, and answer_ holds the result for the previous wanted list. A row with the same ids reuses
// the set, and the same list on top of that reuses the answer. Calls change this state, so one
// object must not be shared between threads without a lock.
bool BatchLabels::has_all_at(int64_t row, std::span<const std::string> wanted) {
  // An empty id list stands for every fallback case: label_names of no id
  // is the fallback set.
  ids_.clear();
  bool same = last_.has_value();
  if (column_ != nullptr && row >= 0 && row < column_->length() && !column_->IsNull(row)) {
    const auto& list = static_cast<const arrow::ListArray&>(*column_);
    const auto& ids = static_cast<const arrow::UInt32Array&>(*list.values());
    const int64_t begin = std::max<int64_t>(list.value_offset(row), 0);
    const int64_t end = std::min<int64_t>(list.value_offset(row) + list.value_length(row), ids.length());
    // Comparing in place needs a child without nulls, because a null would have to be skipped and
    // the positions would no longer line up. If the comparison fails, ids_ is still empty.
    if (same && ids.null_count() == 0 && end - begin == static_cast<int64_t>(last_ids_.size())) {
      // The common case, the row's ids as the last row's: compared in place.
      for (int64_t i = begin; i < end && same; ++i) same = ids.Value(i) == last_ids_[static_cast<size_t>(i - begin)];
    } else {
      for (int64_t i = begin; i < end; ++i) {
        if (!ids.IsNull(i)) ids_.push_back(ids.Value(i));
      }
      same = same && ids_ == last_ids_;
    }
    // Collects the ids that the in-place comparison did not store. The other branch also comes
    // here when all of its ids were null, and the loop then adds nothing.
    if (!same && ids_.empty()) {
      for (int64_t i = begin; i < end; ++i) {
        if (!ids.IsNull(i)) ids_.push_back(ids.Value(i));
      }
    }
  } else {
    // This row has no ids, so the remembered set fits only if the previous row had none either.
    same = same && last_ids_.empty();
  }
  if (!same) {
    last_ = label_names(ids_, dictionary_, fallback_);
    // Swapping keeps the storage of both vectors for later rows; the old ids left in ids_ are
    // cleared at the start of the next call.
    last_ids_.swap(ids_);
    // The remembered answer was worked out from the old label set, so it must be dropped together
    // with it.
    answered_for_ = nullptr;
  }
  if (wanted.empty()) return true;
  // The answer is recognised by the address and length of the list, not by its strings. A caller
  // must therefore keep the contents at that address unchanged from one row to the next.
  if (answered_for_ == wanted.data() && answered_size_ == wanted.size()) return answer_;
  answer_ = std::all_of(wanted.begin(), wanted.end(), [&](const std::string& l) { return last_->contains(l); });
  answered_for_ = wanted.data();
  answered_size_ = wanted.size();
  return answer_;
}

namespace {

// The first row of `batch` whose id is `id`, or -1.
Result<int64_t, StorageError> first_row_of(const arrow::RecordBatch& batch, const NodeId& id) {
  const auto* ids = static_cast<const arrow::FixedSizeBinaryArray*>(
      find_typed(batch, kNodeIdColumn, arrow::Type::FIXED_SIZE_BINARY));
  if (ids == nullptr) return unexpected(invariant("node_id column missing"));
  const int64_t rows = batch.num_rows();
  // An empty batch is answered before the width check, so it gives no match whatever its id width.
  if (rows == 0) return int64_t{-1};
  if (ids->byte_width() != static_cast<int32_t>(kNodeIdWidth)) {
    return unexpected(node_id_length_error());
  }
  // Scans in row order and does not rely on sorted ids; with duplicates the first row is returned.
  for (int64_t row = 0; row < rows; ++row) {
    if (std::memcmp(ids->GetValue(row), id.bytes.data(), kNodeIdWidth) == 0) return row;
  }
  return int64_t{-1};
}

// The version held by one row; the row carries `id`.
Result<NodeLookupResult, StorageError> decode_found_row(const arrow::RecordBatch& batch, int64_t row,
                                                        std::span<const PropertyDefRepr> properties,
                                                        const NodeId& id,
                                                        std::span<const std::string> dictionary,
                                                        std::string_view fallback_label) {
  const auto [tombstone, lsn] = KORVEL_TRY(version_columns(batch));
  // A tombstone is answered before the live columns are looked up, so it does not need them to be
  // present.
  if (tombstone->Value(row)) return NodeLookupResult(NodeTombstone{lsn->Value(row)});
  const LiveColumns columns = resolve_live_columns(batch, properties);
  return NodeLookupResult(KORVEL_TRY(decode_live_row(batch, row, columns, properties, id,
                                                     lsn->Value(row), dictionary, fallback_label)));
}

// Lower bound of `id` over the whole ascending group: since ids never
// descend, the first row not below the id is the first row carrying it.
std::optional<std::pair<size_t, int64_t>> lower_bound_row(const NodeRowGroupBatches& group,
                                                          const NodeId& id) {
  // row_ends holds the running row total after each batch, so its last entry is the row count of
  // the group.
  const int64_t total = group.row_ends.empty() ? 0 : group.row_ends.back();
  const auto locate = [&](int64_t at) {
    // upper_bound finds the first batch that ends after the row. With row_ends {100, 250}, row 99
    // is row 99 of batch 0 and row 100 is row 0 of batch 1. An empty batch repeats the previous
    // end and is stepped over.
    const size_t b = static_cast<size_t>(
        std::upper_bound(group.row_ends.begin(), group.row_ends.end(), at) - group.row_ends.begin());
    return std::pair<size_t, int64_t>(b, at - (b == 0 ? 0 : group.row_ends[b - 1]));
  };
  const auto compare = [&](std::pair<size_t, int64_t> at) {
    const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*group.id_columns[at.first]);
    return std::memcmp(ids.GetValue(at.second), id.bytes.data(), kNodeIdWidth);
  };
  int64_t lo = 0;
  int64_t hi = total;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    // Only a strictly smaller id moves lo. An equal one becomes hi, so the search settles on the
    // first of several equal ids, the same row that a scan would find.
    if (compare(locate(mid)) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // All ids are below the wanted one, or the group is empty. This must return before locate, which
  // would give a batch index past the end.
  if (lo == total) return std::nullopt;
  const auto at = locate(lo);
  if (compare(at) != 0) return std::nullopt;
  return at;
}

}  // namespace

// The first matching row in batch order wins, without comparing lsn values, so the newest version
// of an id has to come first. A batch that fails its column checks ends the lookup with an error,
// unless an earlier batch already held the id.
Result<NodeLookupResult, StorageError> decode_node_row(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
    std::span<const PropertyDefRepr> properties, const NodeId& id,
    std::span<const std::string> dictionary, std::string_view fallback_label) {
  for (const std::shared_ptr<arrow::RecordBatch>& batch_ptr : batches) {
    const int64_t row = KORVEL_TRY(first_row_of(*batch_ptr, id));
    if (row >= 0) return decode_found_row(*batch_ptr, row, properties, id, dictionary, fallback_label);
  }
  return NodeLookupResult(NodeNotFound{});
}

Result<NodeLookupResult, StorageError> decode_cached_node_row(
    const NodeRowGroupBatches& group, std::span<const PropertyDefRepr> properties,
    const NodeId& id, std::span<const std::string> dictionary, std::string_view fallback_label) {
  // Bisection needs ascending ids and the side tables, which a group without the flag does not
  // have, so such a group is scanned.
  if (!group.ids_ascending) return decode_node_row(group.batches, properties, id, dictionary, fallback_label);
  const std::optional<std::pair<size_t, int64_t>> at = lower_bound_row(group, id);
  if (!at) return NodeLookupResult(NodeNotFound{});
  return decode_found_row(*group.batches[at->first], at->second, properties, id, dictionary,
                          fallback_label);
}

std::shared_ptr<const NodeRowGroupBatches> cacheable_row_group(RecordBatchList batches) {
  auto group = std::make_shared<NodeRowGroupBatches>();
  group->batches = std::move(batches);
  // Carried across batches, so the order is checked over the whole group and not only within each
  // batch. The pointer stays usable because group->batches keeps the earlier batches alive.
  const uint8_t* previous = nullptr;
  int64_t rows = 0;
  for (const std::shared_ptr<arrow::RecordBatch>& batch : group->batches) {
    const arrow::Array* column = find_typed(*batch, kNodeIdColumn, arrow::Type::FIXED_SIZE_BINARY);
    const auto* ids = static_cast<const arrow::FixedSizeBinaryArray*>(column);
    // A bad id column is no error here. The group is returned without the ascending flag, and a
    // later lookup scans it and reports the problem if it gets to that batch.
    if (ids == nullptr || ids->byte_width() != static_cast<int32_t>(kNodeIdWidth) ||
        ids->length() < batch->num_rows()) {
      group->id_columns.clear();
      group->row_ends.clear();
      return group;
    }
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      const uint8_t* current = ids->GetValue(row);
      // Equal neighbours are allowed, since several versions of one id may follow each other; only
      // a descent rules out bisection.
      if (previous != nullptr && std::memcmp(previous, current, kNodeIdWidth) > 0) {
        group->id_columns.clear();
        group->row_ends.clear();
        return group;
      }
      previous = current;
    }
    rows += batch->num_rows();
    // Stored as a shared pointer, so the column is looked up again by index; find_typed gives only
    // a raw pointer.
    group->id_columns.push_back(batch->column(find_column_index(*batch, kNodeIdColumn)));
    group->row_ends.push_back(rows);
  }
  group->ids_ascending = true;
  return group;
}

// Merges the rows into `versions`, which may already hold entries from earlier calls. An error
// part way through leaves the versions merged so far in the map.
Result<void, StorageError> decode_batch_records(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
    std::span<const PropertyDefRepr> properties, std::span<const std::string> dictionary,
    std::string_view fallback_label, const NodeIdSet& wanted, NodeVersionMap& versions,
    const std::vector<std::string>* keep) {
  std::vector<PropertyDefRepr> kept;
  if (keep) {
    for (const PropertyDefRepr& p : properties) {
      // The binary search requires `keep` to be sorted in ascending order; an unsorted list could
      // lose properties without any error.
      if (std::binary_search(keep->begin(), keep->end(), p.name)) kept.push_back(p);
    }
    // The span now points into `kept`, which is declared outside the block so that it lives until
    // the function returns.
    properties = kept;
  }
  for (const std::shared_ptr<arrow::RecordBatch>& batch_ptr : batches) {
    const arrow::RecordBatch& batch = *batch_ptr;
    const auto* ids = static_cast<const arrow::FixedSizeBinaryArray*>(
        find_typed(batch, kNodeIdColumn, arrow::Type::FIXED_SIZE_BINARY));
    if (ids == nullptr) return unexpected(invariant("node_id column missing"));
    const auto [tombstone, lsn] = KORVEL_TRY(version_columns(batch));
    // These two columns are required of each batch up front, even one that holds only tombstones.
    // A missing property column is still reported only when a live row is decoded.
    if (find_typed(batch, kOverflowJsonColumn, arrow::Type::STRING) == nullptr) {
      return unexpected(invariant("__overflow_json column missing"));
    }
    if (find_typed(batch, kSchemaVersionColumn, arrow::Type::UINT64) == nullptr) {
      return unexpected(invariant("__schema_version column missing"));
    }
    const LiveColumns columns = resolve_live_columns(batch, properties);

    for (int64_t row = 0; row < batch.num_rows(); ++row) {
      // Tested inside the loop so that a batch without rows passes. from_bytes needs a full-width
      // id, so the test has to precede it.
      if (ids->byte_width() != static_cast<int32_t>(kNodeIdWidth)) {
        return unexpected(node_id_length_error());
      }
      const NodeId id = NodeId::from_bytes(ids->GetValue(row));
      // An empty `wanted` set stands for all ids.
      if (!wanted.empty() && !wanted.contains(id)) continue;
      const bool is_tombstone = tombstone->Value(row);
      const uint64_t row_lsn = lsn->Value(row);
      auto it = versions.find(id);
      // Ties keep the version met first.
      if (it != versions.end() && it->second.lsn >= row_lsn) continue;
      // A tombstone is stored as well, with its lsn and no record, so that an older live row met
      // later does not bring the node back.
      NodeVersion version{row_lsn, !is_tombstone, std::nullopt};
      if (!is_tombstone) {
        version.record = KORVEL_TRY(decode_live_row(batch, row, columns, properties, id, row_lsn,
                                                    dictionary, fallback_label, keep));
      }
      if (it != versions.end()) {
        it->second = std::move(version);
      } else {
        versions.emplace(id, std::move(version));
      }
    }
  }
  return {};
}

// Moves the requested values over and replaces entries of the same name in `destination`. Names
// are copied, so `source` keeps its entries with moved-from values and should not be read
// afterwards. An empty request takes nothing.
void project_properties(PropertyMap&& source, const PropertyNameSet& requested,
                        PropertyMap& destination) {
  if (requested.empty()) return;
  for (auto& [name, value] : source) {
    if (requested.contains(std::string_view(name))) destination.insert_or_assign(name, std::move(value));
  }
}

// Works in place, and an empty request removes all properties, which matches project_properties,
// where it copies none.
void retain_properties(PropertyMap& properties, const PropertyNameSet& requested) {
  std::erase_if(properties, [&](const auto& entry) {
    return !requested.contains(std::string_view(entry.first));
  });
}

}  // namespace korvel::nodes
