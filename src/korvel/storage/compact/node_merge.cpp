/*
 * Merges sorted node SSTs into one output with its locator and index data, keeping the newest
 * version of each id. NodeMergeCursor checks key order and BatchColumns turns the winning row into
 * a MergedRow, which merge_node_chunk feeds to index maps, statistics, search gathers and a
 * pending batch. Full batches pass through a prepare task and then a write task, each joined
 * before the next of its kind starts, so builders and writer need no lock. A gather-only merge
 * writes nothing. Split keys allow disjoint ranges to run side by side, and rebuild_node_locator
 * uses the cursor without merging.
 */
#include "korvel/storage/compact/node_merge.h"

#include <arrow/api.h>
#include <parquet/metadata.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <queue>
#include <system_error>

#include "korvel/core/little_endian.h"
#include "korvel/core/zstd_codec.h"
#include "korvel/core/env.h"
#include "korvel/core/parallel_parts.h"
#include "korvel/storage/compact/planning.h"
#include "korvel/storage/compact/run_pass.h"
#include "korvel/storage/flush/side_task.h"
#include "korvel/storage/memtable/memtable.h"
#include "korvel/storage/objstore/mapped_file.h"
#include "korvel/storage/sst/exact_record.h"
#include "korvel/storage/sst/nodes/decode.h"
#include "korvel/storage/sst/nodes/node_batch.h"
#include "korvel/storage/sst/nodes/reader.h"
#include "korvel/storage/sst/nodes/schema.h"
#include "korvel/storage/sst/property_index_sidecars.h"
#include "korvel/storage/sst/property_stats.h"
#include "korvel/storage/wal/value_json.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel::compact {

namespace {


// A materialised row: a tombstone has no record.
struct MergedRow {
  NodeId id;
  uint64_t lsn = 0;
  // Both stay empty for a tombstone; the payload is also empty when only chosen properties were
  // decoded.
  std::optional<NodeWriteRecord> record;
  std::optional<Bytes> payload;
  // With nothing declared, the row's other properties as stored (empty:
  // none), a view of the payload; the record then lacks its float vectors
  // unless they were asked for.
  std::optional<std::string_view> kept_text;
};

// Whether a property map's text, read whole, holds a member.
bool text_has_member(std::string_view text) {
  // The first two non-blank characters decide: "{ }" and an empty text give false, {"a":1} gives
  // true, and a text that does not open with a brace gives false.
  bool opened = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
    if (!opened) {
      opened = c == '{';
      if (!opened) return false;
      continue;
    }
    return c != '}';
  }
  return false;
}

// The record's payload with `text` as its properties: the bytes
// NodeWriteRecord::to_json writes for the map that `text` holds when the
// text is as the writers write it. Sets `kept` to the text's place in it.
Result<Bytes, StorageError> payload_with_text(const NodeWriteRecord& record, std::string_view text,
                                              std::string_view& kept) {
  // An envelope with an empty property map is written first and its "{}" is then swapped for the
  // text, so labels and schema version come from the usual writer. kOpen is 14 characters long, so
  // the swap starts at offset 14; a layout with something else in front is refused, since the
  // splice would corrupt it.
  static constexpr std::string_view kOpen = "{\"properties\":";
  static constexpr std::string_view kEmpty = "{}";
  const NodeWriteRecord envelope{{}, record.schema_version, record.labels};
  std::string out;
  out.reserve(text.size() + 64);
  envelope.append_json(out);
  if (!std::string_view(out).starts_with(kOpen) || std::string_view(out).substr(kOpen.size(), 2) != kEmpty) {
    return unexpected(StorageError::invariant("node record layout lacks its properties first"));
  }
  if (!text.empty()) out.replace(kOpen.size(), kEmpty.size(), text);
  Bytes payload(std::move(out));
  // The view points into the payload's own buffer, so it holds only while that buffer stays in
  // place as the payload is moved along to the batch.
  kept = text.empty() ? std::string_view() : payload.view().substr(kOpen.size(), text.size());
  return payload;
}

// The columns of one decoded batch that merged rows are read from.
struct BatchColumns {
  // Owns the arrays that the raw pointers below refer to, so it must live as long as they are
  // used.
  std::shared_ptr<arrow::RecordBatch> batch;
  const arrow::FixedSizeBinaryArray* ids = nullptr;
  const arrow::BooleanArray* tombstones = nullptr;
  const arrow::UInt64Array* lsns = nullptr;
  const arrow::StringArray* overflow = nullptr;
  const arrow::UInt64Array* schema_versions = nullptr;
  const arrow::ListArray* labels = nullptr;

  // Labels are optional: a missing or wrongly typed column leaves the pointer null and rows then
  // carry no labels, while the other columns must exist with their type. The batch is moved in
  // last because the lookups still read it.
  static Result<BatchColumns, StorageError> bind(std::shared_ptr<arrow::RecordBatch> b) {
    BatchColumns c;
    c.ids = KORVEL_TRY(column<arrow::FixedSizeBinaryArray>(*b, nodes::kNodeIdColumn));
    c.tombstones = KORVEL_TRY(column<arrow::BooleanArray>(*b, nodes::kTombstoneColumn));
    c.lsns = KORVEL_TRY(column<arrow::UInt64Array>(*b, nodes::kLsnColumn));
    c.overflow = KORVEL_TRY(column<arrow::StringArray>(*b, nodes::kOverflowJsonColumn));
    c.schema_versions = KORVEL_TRY(column<arrow::UInt64Array>(*b, nodes::kSchemaVersionColumn));
    auto labels = b->GetColumnByName(std::string(nodes::kLabelsColumn));
    c.labels = labels ? dynamic_cast<const arrow::ListArray*>(labels.get()) : nullptr;
    if (c.ids->byte_width() != 16) return unexpected(StorageError::invariant("node_id row length != 16"));
    c.batch = std::move(b);
    return c;
  }

  NodeId key(int64_t row) const { return NodeId::from_bytes(ids->GetValue(row)); }

  // Row `row` as the merge writes it. With `keep` (sorted, distinct) only
  // those properties are decoded and no payload is made: enough for the
  // search-index gathers. With nothing declared, the stored text of the
  // other properties is carried into the payload as it is, and float
  // vectors are decoded only when `vectors` asks for them.
  Result<MergedRow, StorageError> materialise(const LabelDef& label, int64_t row,
                                              const std::vector<std::string>* keep, bool vectors = true) const {
    MergedRow out{key(row), lsns->Value(row), std::nullopt, std::nullopt, std::nullopt};
    if (tombstones->Value(row)) return out;
    NodeWriteRecord record;
    // Full rows of a label with no declared properties take this path: the stored text goes into
    // the payload untouched, so its bytes are not changed by a decode and encode. The map is still
    // decoded for indexes, statistics and gathers. A null or memberless text gives an empty kept
    // view, and the envelope's "{}" stands.
    if (keep == nullptr && label.properties.empty()) {
      const std::string_view text = overflow->IsNull(row) ? std::string_view() : overflow->GetView(row);
      if (!text.empty()) {
        auto map = vectors ? value_json::property_map_from_slice(text)
                           : value_json::property_map_from_slice_without_vectors(text);
        if (!map) return unexpected(StorageError(std::move(map).error()));
        record.properties = std::move(*map);
      }
      fill_system_fields(record, row);
      std::string_view kept;
      out.payload = KORVEL_TRY(payload_with_text(record, text_has_member(text) ? text : std::string_view(), kept));
      out.kept_text = kept;
      out.record = std::move(record);
      return out;
    }
    for (const PropertyDefRepr& p : label.properties) {
      if (keep != nullptr && !std::binary_search(keep->begin(), keep->end(), p.name)) continue;
      const std::string name = nodes::prop_column_name(p.name);
      auto column = batch->GetColumnByName(name);
      if (!column) return unexpected(StorageError::invariant("missing column " + name));
      auto value = KORVEL_TRY(nodes::decode_property_value(*column, row, p.data_type));
      if (value) record.properties.insert_or_assign(p.name, std::move(*value));
    }
    if (!overflow->IsNull(row)) {
      auto map = keep != nullptr ? value_json::property_map_from_slice(overflow->GetView(row), *keep)
                                 : value_json::property_map_from_slice(overflow->GetView(row));
      if (!map) return unexpected(StorageError(std::move(map).error()));
      // Applied after the declared columns, so a name present in both takes the overflow value.
      for (auto& [name, value] : *map) record.properties.insert_or_assign(name, std::move(value));
    }
    fill_system_fields(record, row);
    if (keep == nullptr) out.payload = record.to_json();
    out.record = std::move(record);
    return out;
  }

  void fill_system_fields(NodeWriteRecord& record, int64_t row) const {
    record.schema_version = schema_versions->Value(row);
    if (labels && !labels->IsNull(row)) {
      const auto* items = dynamic_cast<const arrow::UInt32Array*>(labels->values().get());
      // value_offset counts into the whole child array, which values() returns, so the indices
      // need no further shift for a sliced batch. Null items are skipped, and an item type other
      // than uint32 yields no labels.
      if (items != nullptr) {
        for (int64_t i = labels->value_offset(row); i < labels->value_offset(row + 1); ++i) {
          if (!items->IsNull(i)) record.labels.push_back(items->Value(i));
        }
      }
    }
  }

 private:
  template <class A>
  static Result<const A*, StorageError> column(const arrow::RecordBatch& b, std::string_view name) {
    auto c = b.GetColumnByName(std::string(name));
    const A* typed = c ? dynamic_cast<const A*>(c.get()) : nullptr;
    if (typed == nullptr) return unexpected(StorageError::invariant(std::string(name) + " column missing"));
    return typed;
  }
};

// An input's reader, its schema checked against the group's label.
Result<NodeSstReader, StorageError> open_input(const LabelDef& label, Bytes data, const std::string& path) {
  auto reader = nodes::open_and_check_schema(label, std::move(data), path);
  if (!reader) {
    const auto* corrupted = reader.error().get_if<StorageError::Corrupted>();
    // The match is on the wording of the schema check's errors, so a change to that wording would
    // let the original message through. Other faults keep their own error.
    if (corrupted != nullptr && (corrupted->detail.starts_with("node SST has ") ||
                                 corrupted->detail.starts_with("node SST column mismatch"))) {
      return unexpected(StorageError::corrupted(path, "node SST schema does not match the declared node schema"));
    }
    return unexpected(std::move(reader).error());
  }
  return std::move(*reader);
}

StorageError keys_not_ascending(const std::string& path) {
  return StorageError::corrupted(path, "node SST keys are not strictly ascending");
}

StorageError first_key_disagrees(const std::string& path) {
  return StorageError::corrupted(path, "node SST first key disagrees with manifest min_key");
}

StorageError empty_input() {
  return StorageError::invariant("manifest references an empty node compaction input");
}

// The ids of a batch read for its id column alone, appended to `out`.
Result<void, StorageError> append_ids(const arrow::RecordBatch& batch, std::vector<NodeId>& out) {
  const std::string name(nodes::kNodeIdColumn);
  auto column = batch.GetColumnByName(name);
  const auto* typed = column ? dynamic_cast<const arrow::FixedSizeBinaryArray*>(column.get()) : nullptr;
  if (typed == nullptr || typed->byte_width() != 16) return unexpected(StorageError::invariant(name + " column missing"));
  for (int64_t r = 0; r < typed->length(); ++r) out.push_back(NodeId::from_bytes(typed->GetValue(r)));
  return {};
}

// One input node SST read in stored order.
class NodeMergeCursor {
 public:
  static Result<NodeMergeCursor, StorageError> open(const LabelDef& label, Bytes data, const std::string& path) {
    NodeSstReader reader = KORVEL_TRY(open_input(label, std::move(data), path));
    auto stream = KORVEL_TRY(reader.open_scan({}, std::nullopt));
    return NodeMergeCursor(label, std::move(stream), path);
  }

  // A cursor for the rows from `from` on: whole row groups whose last id
  // comes before it (read from their id column alone) are left out. Rows
  // left out are read whole by the range that holds them.
  static Result<NodeMergeCursor, StorageError> open_from(const LabelDef& label, Bytes data,
                                                         const std::string& path, const NodeId& from) {
    NodeSstReader reader = KORVEL_TRY(open_input(label, std::move(data), path));
    const std::shared_ptr<parquet::FileMetaData>& metadata = reader.metadata();
    const uint64_t groups = metadata ? static_cast<uint64_t>(std::max(metadata->num_row_groups(), 0)) : 0;
    const std::string id_root(nodes::kNodeIdColumn);
    uint64_t first = 0;
    std::vector<NodeId> ids;
    // Finds the first row group whose last id is not below from. With groups ending at ids 10, 20
    // and 30 and from at 15, the first is dropped and the scan starts at the second, where any
    // rows below 15 are left for the merge loop to pass over. An empty group is dropped too.
    for (; first < groups; ++first) {
      const uint64_t rg = first;
      auto groups_read = KORVEL_TRY(reader.read_row_groups(metadata, std::span<const uint64_t>(&rg, 1),
                                                           std::span<const std::string>(&id_root, 1)));
      ids.clear();
      for (const DecodedRowGroup& group : groups_read) {
        for (const auto& batch : group.batches) KORVEL_TRY(append_ids(*batch, ids));
      }
      if (!ids.empty() && !(ids.back() < from)) break;
    }
    auto stream = KORVEL_TRY(first == 0 ? reader.open_scan({}, std::nullopt) : reader.open_scan_from(first));
    NodeMergeCursor cursor(label, std::move(stream), path);
    // When the first group had to be kept, the cursor still begins at the input's first row, so
    // the checks for min_key and emptiness apply to it.
    cursor.from_first_row_ = first == 0;
    return cursor;
  }

  // Whether the cursor reads the input from its first row (the manifest's
  // min_key is then its first key).
  bool from_first_row() const { return from_first_row_; }

  bool activated = false;
  bool has_row = false;
  NodeId key;
  uint64_t lsn = 0;

  // Positions the cursor on the row at its index, loading batches.
  Result<void, StorageError> peek() {
    // Loops past empty and used-up batches until a row or the end of the stream. At the end
    // has_row is false while key and lsn keep their last values, so has_row must be tested first.
    for (;;) {
      if (columns_ && row_ < columns_->batch->num_rows()) {
        const NodeId next = columns_->key(row_);
        // Damage that decodes must not reach the merged output out of order.
        if (passed_ && !(*passed_ < next)) return unexpected(keys_not_ascending(path_));
        key = next;
        lsn = columns_->lsns->Value(row_);
        has_row = true;
        return {};
      }
      columns_.reset();
      row_ = 0;
      auto next = KORVEL_TRY(stream_.next());
      if (!next) {
        has_row = false;
        return {};
      }
      if (next->num_rows() == 0) continue;
      columns_ = KORVEL_TRY(BatchColumns::bind(std::move(next)));
    }
  }

  Result<void, StorageError> advance() {
    if (!activated) return unexpected(StorageError::invariant("node merge cursor advanced before activation"));
    // Remembered before moving on and kept across batches, so that peek also catches a repeated or
    // falling key at a batch border.
    if (has_row) passed_ = key;
    ++row_;
    return peek();
  }

  Result<MergedRow, StorageError> materialise(const std::vector<std::string>* keep = nullptr,
                                              bool vectors = true) const {
    if (!columns_ || !has_row) {
      return unexpected(StorageError::invariant("node merge cursor materialised past its end"));
    }
    return columns_->materialise(label_, row_, keep, vectors);
  }

 private:
  NodeMergeCursor(const LabelDef& label, NodeBatchStream stream, std::string path)
      : label_(label), stream_(std::move(stream)), path_(std::move(path)) {}

  // A reference, so the label must outlive the cursor; merge_node_chunk binds it to its own args.
  const LabelDef& label_;
  NodeBatchStream stream_;
  std::string path_;
  std::optional<NodeId> passed_;  // the key of the row advanced past
  std::optional<BatchColumns> columns_;
  int64_t row_ = 0;
  bool from_first_row_ = true;
};

// The rows of one input for a merge that only gathers: with nothing to
// merge, its row groups are decoded on several threads a wave at a time
// (only the columns the gathers read) and handed to `emit` in stored order,
// with the cursor's checks of the keys.
Result<void, StorageError> gather_one_input(const LabelDef& label, const NodeMergeInput& in,
                                            const std::vector<std::string>& keep, std::stop_token stop,
                                            const std::function<Result<void, StorageError>(MergedRow)>& emit) {
  const NodeSstReader reader = KORVEL_TRY(open_input(label, in.data, in.path));
  const std::shared_ptr<parquet::FileMetaData>& metadata = reader.metadata();
  const uint64_t groups = metadata ? static_cast<uint64_t>(std::max(metadata->num_row_groups(), 0)) : 0;
  std::vector<std::string> roots = {std::string(nodes::kNodeIdColumn), std::string(nodes::kTombstoneColumn),
                                    std::string(nodes::kLsnColumn), std::string(nodes::kLabelsColumn),
                                    std::string(nodes::kOverflowJsonColumn),
                                    std::string(nodes::kSchemaVersionColumn)};
  for (const PropertyDefRepr& p : label.properties) {
    if (std::binary_search(keep.begin(), keep.end(), p.name)) roots.push_back(nodes::prop_column_name(p.name));
  }
  const size_t threads = parts_for(groups, 1);
  std::optional<NodeId> passed;
  for (uint64_t first = 0; first < groups; first += threads) {
    if (stop.stop_requested()) return unexpected(StorageError::invariant(kPassCancelled));
    const size_t wave = static_cast<size_t>(std::min<uint64_t>(threads, groups - first));
    // A group's rows up to its first fault, the fault, and the key of the
    // row it struck, so that faults surface in the order a cursor meets them.
    struct Decoded {
      std::vector<MergedRow> rows;
      std::optional<StorageError> error;
      std::optional<NodeId> error_key;
    };
    std::vector<Decoded> decoded(wave);
    // Each task writes only its own slot of decoded, so no lock is needed, and the rows before a
    // fault stay in the slot.
    run_parts(wave, [&](size_t k) {
      Decoded& out = decoded[k];
      auto read = reader.read_row_group_batches(
          metadata, first + k, roots, [&](std::shared_ptr<arrow::RecordBatch> b) -> Result<bool, StorageError> {
            if (b->num_rows() == 0) return true;
            const BatchColumns columns = KORVEL_TRY(BatchColumns::bind(std::move(b)));
            for (int64_t r = 0; r < columns.batch->num_rows(); ++r) {
              auto row = columns.materialise(label, r, &keep);
              if (!row) {
                out.error_key = columns.key(r);
                return unexpected(std::move(row).error());
              }
              out.rows.push_back(std::move(*row));
            }
            return true;
          });
      if (!read) out.error = std::move(read).error();
    });
    // The first id of the input must equal its min_key and each later id must exceed the one
    // before. passed lives outside the wave loop, so the test spans row groups and waves.
    const auto check = [&](const NodeId& id) -> Result<void, StorageError> {
      if (!passed && id != in.min_key) return unexpected(first_key_disagrees(in.path));
      if (passed && !(*passed < id)) return unexpected(keys_not_ascending(in.path));
      return {};
    };
    for (Decoded& group : decoded) {
      for (MergedRow& row : group.rows) {
        KORVEL_TRY(check(row.id));
        passed = row.id;
        KORVEL_TRY(emit(std::move(row)));
      }
      // The key of the row that failed to decode is checked first, so a wrong order or first key
      // is reported instead of the decode fault, as a cursor would.
      if (group.error_key) KORVEL_TRY(check(*group.error_key));
      if (group.error) return unexpected(std::move(*group.error));
    }
  }
  if (!passed) return unexpected(empty_input());
  return {};
}

// Keys for the unique map: true gives "b:1", a string is used as it is, and a value of another
// type gives none and so gets no entry.
std::optional<std::string> unique_key(const PropertyValue& v) {
  if (const bool* b = std::get_if<bool>(&v.v)) return std::string(*b ? "b:1" : "b:0");
  if (const std::string* s = std::get_if<std::string>(&v.v)) return *s;
  return std::nullopt;
}

// Filter postings of one vector index under the distinct-key and byte
// limits: a property over either limit stops collecting and is left out.
class FilterGather {
 public:
  FilterGather(const Schema& schema, const std::string& label) {
    // Unset limits fall back to 4096 distinct keys and 64 MiB; a zero in either leaves props_
    // empty, so nothing is collected.
    max_distinct_ = env::count("KORVEL_VECTOR_FILTER_MAX_DISTINCT").value_or(4096);
    max_bytes_ = env::count("KORVEL_VECTOR_FILTER_MAX_BYTES").value_or(67108864);
    if (max_distinct_ == 0 || max_bytes_ == 0) return;
    auto it = schema.labels.find(label);
    if (it == schema.labels.end()) return;
    for (const PropertyDef& p : it->second.properties) {
      if (!(p.unique || p.indexed) || !sidecars::is_filter_type(p.data_type)) continue;
      // The name is charged up front against a budget that all properties of the index share:
      // "city" costs 4 + 64 = 68 bytes. A property that no longer fits is entered as disabled, so
      // it is skipped but its name is still listed.
      const uint64_t charge = p.name.size() + 64;
      Property prop;
      if (bytes_ + charge > max_bytes_) {
        prop.disabled = true;
      } else {
        prop.bytes = charge;
        bytes_ += charge;
      }
      props_[p.name] = std::move(prop);
    }
  }

  // Ordinals must arrive in rising order without repeats, since postings append them; the caller
  // passes the vector's position in the gather.
  void add(const PropertyMap& properties, uint32_t ordinal) {
    for (auto& [name, prop] : props_) {
      if (prop.disabled) continue;
      auto it = properties.find(name);
      if (it == properties.end()) continue;
      std::string key;
      if (const bool* b = std::get_if<bool>(&it->second.v)) {
        key = *b ? "b:1" : "b:0";
      } else if (const std::string* s = std::get_if<std::string>(&it->second.v)) {
        key = "s:" + *s;
      } else {
        continue;
      }
      auto found = prop.postings.find(key);
      uint64_t key_charge = 0;
      if (found == prop.postings.end()) {
        // One key beyond the limit disables the whole property: with 4096 allowed, the 4097th
        // distinct value ends it, since postings that lack a value would be incomplete.
        if (prop.distinct >= max_distinct_) {
          disable(prop);
          continue;
        }
        key_charge = key.size() + 64;
      }
      Posting& posting = prop.postings[key];
      if (found == prop.postings.end()) ++prop.distinct;
      const uint64_t old_charge = posting.charge();
      posting.add(ordinal);
      // The posting's old size is swapped for its new one, which can be smaller after a change of
      // form. A new key "s:paris" with one ordinal adds 7 + 64 for the key and 4 for the list, 75
      // bytes in all.
      const uint64_t next = bytes_ - old_charge + posting.charge() + key_charge;
      if (next > max_bytes_) {
        disable(prop);
        continue;
      }
      bytes_ = next;
      prop.bytes = prop.bytes - old_charge + posting.charge() + key_charge;
    }
  }

  // The names of the properties it collects.
  void append_names(std::vector<std::string>& out) const {
    for (const auto& [name, prop] : props_) out.push_back(name);
  }

  FilterPostings finish() {
    FilterPostings out;
    // An enabled property without postings still gets an empty entry, which tells it apart from a
    // disabled one, which is absent.
    for (auto& [name, prop] : props_) {
      if (prop.disabled) continue;
      auto& target = out[name];
      for (auto& [key, posting] : prop.postings) target.emplace(key, posting.to_posting());
    }
    return out;
  }

 private:
  struct Posting {
    bool bitmap = false;
    std::vector<uint32_t> list;
    std::vector<uint64_t> words;
    uint64_t count = 0;

    uint64_t charge() const { return bitmap ? 8 * words.size() : 4 * list.size(); }
    // The form is chosen anew on each call: a bitmap when the words up to this ordinal are fewer
    // than the postings including it, a list otherwise. Ordinals 0, 1 and 200 show both changes: 0
    // gives a list (1 word, 1 posting), 1 makes a bitmap (1 word, 2 postings), and 200 needs 4
    // words for 3 postings, so the bitmap is read back into a list.
    void add(uint32_t o) {
      const uint64_t words_needed = o / 64 + 1;
      const bool as_bitmap = words_needed < count + 1;
      if (bitmap && !as_bitmap) {
        list.clear();
        for (size_t w = 0; w < words.size(); ++w) {
          for (int b = 0; b < 64; ++b) {
            if (words[w] >> b & 1) list.push_back(static_cast<uint32_t>(w * 64 + b));
          }
        }
        words.clear();
        bitmap = false;
      }
      if (!bitmap) {
        list.push_back(o);
        if (as_bitmap) {
          words.assign(words_needed, 0);
          for (uint32_t v : list) words[v / 64] |= uint64_t{1} << (v % 64);
          list.clear();
          bitmap = true;
        }
      } else {
        if (words.size() < words_needed) words.resize(words_needed, 0);
        words[o / 64] |= uint64_t{1} << (o % 64);
      }
      if (count != std::numeric_limits<uint64_t>::max()) ++count;
    }
    FilterPosting to_posting() const {
      if (bitmap) return FilterPosting{FilterPosting::Dense{words}};
      return FilterPosting{FilterPosting::Sparse{list}};
    }
  };
  struct Property {
    bool disabled = false;
    std::map<std::string, Posting> postings;
    uint64_t distinct = 0;
    uint64_t bytes = 0;
  };

  // Gives the property's bytes back to the shared budget, so others can go on collecting. The flag
  // is not lifted again, and finish leaves the property out.
  void disable(Property& prop) {
    bytes_ = bytes_ >= prop.bytes ? bytes_ - prop.bytes : 0;
    prop.disabled = true;
    prop.postings.clear();
  }

  uint64_t max_distinct_ = 0;
  uint64_t max_bytes_ = 0;
  uint64_t bytes_ = 0;
  std::map<std::string, Property> props_;
};

// A record with labels is matched by label id, and an index label without an id in the dictionary
// matches none of them. A record without labels counts as belonging to the label named by the
// scope.
bool belongs(const NodeWriteRecord& r, const std::optional<uint32_t>& label_id,
             const std::string& index_label, const std::string& scope) {
  if (r.labels.empty()) return scope == index_label;
  if (!label_id) return false;
  for (uint32_t l : r.labels) {
    if (l == *label_id) return true;
  }
  return false;
}

}  // namespace

// Zero counts as unset, so the batch size is at least one row.
uint64_t merge_chunk_rows() {
  auto v = env::count("KORVEL_COMPACTION_MERGE_CHUNK_ROWS");
  return v && *v != 0 ? *v : 16384;
}

// Cuts by row position in one input: ten ids in three ranges give positions 3 and 6, and the id at
// a cut belongs to the range above it. A read fault or keys out of order give no cuts, which
// leaves one whole range for the merge to read and report on.
std::vector<NodeId> node_merge_split_keys(const LabelDef& label, const NodeMergeInput& input, size_t ranges) {
  if (ranges < 2) return {};
  auto reader = nodes::open_and_check_schema(label, input.data, input.path);
  if (!reader) return {};
  const std::string_view id_root = nodes::kNodeIdColumn;
  auto batches = reader->read_columns(std::span<const std::string_view>(&id_root, 1));
  if (!batches) return {};
  std::vector<NodeId> ids;
  for (const auto& batch : *batches) {
    if (!append_ids(*batch, ids)) return {};
  }
  // With at least as many ids as ranges, the first cut lies at position 1 or later and the cuts
  // fall on different rows.
  if (ids.size() < ranges) return {};
  std::vector<NodeId> splits;
  for (size_t k = 1; k < ranges; ++k) {
    const NodeId& id = ids[ids.size() * k / ranges];
    // Keys out of order or repeated belong to a damaged input: no cut.
    if (!splits.empty() && !(splits.back() < id)) return {};
    splits.push_back(id);
  }
  if (!splits.empty() && !(ids.front() < splits.front())) return {};
  return splits;
}

// Merges one key range, from inclusive and until exclusive, or the whole key space when neither is
// set. Two heaps choose the next row, emit spreads it over the outputs, and the tail flushes the
// last batches in order. A fault or a stop request returns an error instead of a partial output.
Result<NodeMergeOutput, StorageError> merge_node_chunk(NodeMergeArgs args) {
  std::vector<NodeMergeCursor> cursors;
  uint64_t expected = 0;
  // A lone input of a merge that only gathers is read by gather_one_input.
  const bool one_to_gather = args.gather_only && args.inputs.size() == 1;
  for (NodeMergeInput& in : args.inputs) {
    if (one_to_gather) break;
    // Opened only for the row count; a failure is passed over here because opening the cursor just
    // below meets it and reports it.
    auto reader = nodes::open_and_check_schema(args.label, in.data, in.path);
    if (reader) {
      const int64_t rows = reader->metadata() ? reader->metadata()->num_rows() : 0;
      const uint64_t n = rows < 0 ? 0 : static_cast<uint64_t>(rows);
      expected = n > std::numeric_limits<uint64_t>::max() - expected ? std::numeric_limits<uint64_t>::max()
                                                                      : expected + n;
    }
    cursors.push_back(KORVEL_TRY(args.from && *args.from > in.min_key
                                     ? NodeMergeCursor::open_from(args.label, in.data, in.path, *args.from)
                                     : NodeMergeCursor::open(args.label, in.data, in.path)));
    release_mapped_pages(in.data.span());
  }
  // An even share, plus one so that it is above zero: 1000000 rows in two ranges give 500001 each.
  // It is an estimate, since the ranges need not hold equal numbers of rows.
  if (args.ranges > 1) expected = expected / args.ranges + 1;
  const auto before_until = [&args](const NodeId& id) { return !args.until || id < *args.until; };

  NodeMergeOutput out;
  // Ranges merged side by side share out the rows in flight of one merge.
  const uint64_t chunk_rows = merge_chunk_rows();
  // With 16384 rows and two ranges each gets 8192; with 32 ranges the share of 512 is raised to
  // 1024. A chunk setting below 1024 is itself the floor, so 500 stays 500.
  const uint64_t batch_rows =
      args.ranges > 1 ? std::max<uint64_t>(chunk_rows / args.ranges, std::min<uint64_t>(chunk_rows, 1024)) : chunk_rows;
  std::optional<NodeSstWriter> writer;
  if (!args.gather_only) {
    writer.emplace(KORVEL_TRY(
        NodeSstWriter::create(args.label, NodeSstWriterOptions::standard(expected), batch_rows)));
  }
  // A batch's Arrow batch is built from the records the merge decoded (and,
  // with nothing declared, the properties text it kept), so no payload is
  // read again.
  struct Pending {
    // The three vectors run in step: entry i of each belongs to one row, so emit appends to all of
    // them together.
    std::vector<NodeSstRow> rows;
    std::vector<std::optional<NodeWriteRecord>> records;
    std::vector<std::string_view> texts;  // views of the rows' payloads
  };
  // Must agree with the branch in BatchColumns::materialise that sets kept_text, as the batch is
  // built from the texts when this holds.
  const bool carry_text = args.label.properties.empty();
  const std::shared_ptr<arrow::Schema> batch_schema = nodes::node_sst_schema(args.label.properties);
  Pending pending;
  auto build_pending = [&batch_schema, carry_text, &label = args.label](const Pending& p) {
    return flush::build_node_batch_decoded(
        batch_schema, label.properties, p.rows, p.records,
        carry_text ? std::span<const std::string_view>(p.texts) : std::span<const std::string_view>());
  };
  // The exact records and the locator, batch by batch.
  PagedIndexBuilder locator(PagedIndexKind::NodeLocator);
  PagedIndexBuilder exact(PagedIndexKind::NodeRecord);
  // Room for the indexes in front of the records when the inputs hold no
  // id twice: the spool is then the whole sidecar, put in place without a
  // copy (otherwise the room stays a hole and the records are copied).
  exact.reserve_spool_front(paged_index::node_locator_front_bytes(expected));
  std::vector<zstd::Compressor> compressors(paged_index::kMaxNodeRecordEncoders);
  uint64_t ordinal = 0;
  auto index_pending = [&](const Pending& p) -> Result<void, StorageError> {
    return paged_index::push_node_rows(
        locator, exact, p.rows.size(),
        [&](size_t i) {
          const NodeSstRow& row = p.rows[i];
          paged_index::NodeRowRef ref{std::nullopt, &row.node_id, row.lsn};
          // A tombstone has no payload, so ref keeps its empty optional and carries just the id
          // and LSN.
          if (row.payload) ref.payload = row.payload->span();
          return ref;
        },
        compressors, ordinal);
  };
  // A batch's exact records and Arrow batch, made while the merge reads on.
  using Built = Result<std::shared_ptr<arrow::RecordBatch>, StorageError>;
  // Uses locator, exact, compressors and ordinal, which the write step does not touch, so one
  // prepare and one write can run at once. Two prepares must not overlap: advance joins the last
  // one before hand_off starts another.
  auto prepare = [&](const Pending& p) -> Built {
    KORVEL_TRY(index_pending(p));
    if (p.rows.empty()) return std::shared_ptr<arrow::RecordBatch>();
    return build_pending(p);
  };
  // Three batches in flight: the merge fills one, a side thread prepares the
  // one before, the writer encodes and compresses the one before that.
  // Batches reach the writer whole and in order, so the SST is the one
  // appending row by row writes.
  using PrepareStep = flush::SideTask<std::function<Built()>>;
  using WriteStep = flush::SideTask<std::function<Result<void, StorageError>()>>;
  // Declared after the writer and builders that their steps refer to, so on an early return these
  // tasks are destroyed first.
  std::optional<PrepareStep> preparing;
  std::optional<WriteStep> writing;
  // Held here so that a batch's rows are freed on this thread.
  std::shared_ptr<const Pending> preparing_rows;
  auto join_write = [&]() -> Result<void, StorageError> {
    if (!writing) return {};
    Result<void, StorageError> done = writing->get();
    writing.reset();
    return done;
  };
  auto write = [&](std::shared_ptr<arrow::RecordBatch> batch) -> Result<void, StorageError> {
    KORVEL_TRY(join_write());
    if (!batch) return {};
    // The step holds the batch itself, so the arrays live until the write ends. If no thread can
    // be started the same step runs here, and the order is kept because the previous write is
    // already joined.
    std::function<Result<void, StorageError>()> step = [&writer, batch] { return writer->write_arrow_batch(*batch); };
    try {
      writing.emplace(step);
    } catch (const std::system_error&) {
      return step();
    }
    return {};
  };
  // The prepared batch goes to the writer once the one before is written;
  // a fault of earlier rows is reported first.
  auto advance = [&]() -> Result<void, StorageError> {
    if (!preparing) return {};
    Built built = preparing->get();
    preparing.reset();
    preparing_rows.reset();
    KORVEL_TRY(join_write());
    return write(KORVEL_TRY(std::move(built)));
  };
  auto hand_off = [&]() -> Result<void, StorageError> {
    // Passes the previous batch to the writer before this one is prepared, so at most one prepare
    // and one write are in flight.
    KORVEL_TRY(advance());
    auto rows = std::make_shared<const Pending>(std::move(pending));
    pending = Pending{};
    std::function<Built()> step = [&prepare, rows] { return prepare(*rows); };
    try {
      preparing.emplace(step);
    } catch (const std::system_error&) {
      return write(KORVEL_TRY(step()));
    }
    preparing_rows = std::move(rows);
    return {};
  };
  std::vector<std::pair<std::string, sidecars::UniqueMap>> unique;
  std::vector<std::pair<std::string, sidecars::EqualityMap>> equality;
  for (const PropertyDefRepr& d : args.index_defs) {
    if (args.gather_only || !sidecars::is_filter_type(d.data_type)) continue;
    if (d.unique) unique.emplace_back(d.name, sidecars::UniqueMap{});
    if (d.indexed) equality.emplace_back(d.name, sidecars::EqualityMap{});
  }
  std::vector<sidecars::EqualityFacts> eq_facts(equality.size());
  hll::PropertyStatsAccumulator stats;
  uint64_t written = 0;

  std::vector<std::optional<uint32_t>> vector_label_ids;
  std::vector<FilterGather> filters;
  for (const VectorIndexDescriptor& d : args.vector_indexes) {
    out.vector_indexes.push_back(VectorIndexGather{d, {}, {}});
    vector_label_ids.push_back(args.label_dict.id_of(d.label));
    filters.emplace_back(args.schema, d.label);
  }
  std::vector<std::optional<uint32_t>> text_label_ids;
  for (const TextIndexDescriptor& d : args.text_indexes) {
    out.text_indexes.push_back(TextIndexGather{d, {}});
    text_label_ids.push_back(args.label_dict.id_of(d.label));
  }
  // The properties the gathers read, for a merge that only gathers.
  std::vector<std::string> gathered;
  for (const VectorIndexDescriptor& d : args.vector_indexes) gathered.push_back(d.property);
  for (const FilterGather& f : filters) f.append_names(gathered);
  for (const TextIndexDescriptor& d : args.text_indexes)
    gathered.insert(gathered.end(), d.properties.begin(), d.properties.end());
  // materialise looks names up by binary search, so the list must be sorted; duplicates arise when
  // indexes share a property.
  std::sort(gathered.begin(), gathered.end());
  gathered.erase(std::unique(gathered.begin(), gathered.end()), gathered.end());
  // Null makes materialise decode whole rows: a merge that writes needs the full payload, even
  // when it gathers for search indexes too.
  const std::vector<std::string>* keep = args.gather_only ? &gathered : nullptr;

  auto gather = [&](const NodeWriteRecord& r, const NodeId& id) {
    for (size_t i = 0; i < out.vector_indexes.size(); ++i) {
      VectorIndexGather& g = out.vector_indexes[i];
      if (!belongs(r, vector_label_ids[i], g.descriptor.label, args.scope)) continue;
      auto it = r.properties.find(g.descriptor.property);
      if (it == r.properties.end()) continue;
      std::vector<float> v;
      if (const auto* f = std::get_if<std::vector<float>>(&it->second.v)) {
        v = *f;
      } else if (const auto* q = std::get_if<VecI8>(&it->second.v)) {
        v.reserve(q->codes.size());
        // Quantised codes are scaled back to floats: code 64 at scale 0.5 becomes 32.
        for (int8_t c : q->codes) v.push_back(static_cast<float>(c) * q->scale);
      } else {
        continue;
      }
      const uint64_t o = g.vectors.size();
      // The ordinal is the vector's position in g.vectors, so it is taken before the push below.
      // Past the 32-bit range a vector is still gathered, but without filter postings.
      if (o <= std::numeric_limits<uint32_t>::max()) filters[i].add(r.properties, static_cast<uint32_t>(o));
      g.vectors.push_back(VectorEntry{id, std::move(v)});
    }
    for (size_t i = 0; i < out.text_indexes.size(); ++i) {
      TextIndexGather& g = out.text_indexes[i];
      if (!belongs(r, text_label_ids[i], g.descriptor.label, args.scope)) continue;
      std::string text;
      bool any = false;
      // Text is joined in the order the descriptor lists the properties: "red" and "bike" give
      // "red bike". Values that are missing or not strings are passed over, and a row with none
      // gives no document.
      for (const std::string& p : g.descriptor.properties) {
        auto it = r.properties.find(p);
        if (it == r.properties.end()) continue;
        const auto* s = std::get_if<std::string>(&it->second.v);
        if (s == nullptr) continue;
        if (any) text += ' ';
        text += *s;
        any = true;
      }
      if (any) g.documents.push_back(TextDocument{id, std::move(text)});
    }
  };

  auto emit = [&](MergedRow row) -> Result<void, StorageError> {
    // Dropping the tombstone here still hides the older versions of its id, because the merge loop
    // records the key as previous either way.
    if (args.drop_tombstones && !row.record) return {};
    if (args.gather_only) {
      if (row.record) gather(*row.record, row.id);
      return {};
    }
    if (row.record) {
      const NodeWriteRecord& r = *row.record;
      for (auto& [name, map] : unique) {
        auto it = r.properties.find(name);
        if (it == r.properties.end()) continue;
        // If two rows share a unique value, the later one in merge order, with the greater id,
        // takes the entry.
        if (auto key = unique_key(it->second)) map.insert_or_assign(*key, row.id);
      }
      for (size_t p = 0; p < equality.size(); ++p) {
        auto it = r.properties.find(equality[p].first);
        if (it == r.properties.end()) continue;
        if (auto key = property_index_key(it->second)) {
          // Rows arrive in ascending id order, so the id list of each key is ascending too.
          equality[p].second[*key].push_back(row.id);
          eq_facts[p].note(r.labels, it->second);
        } else {
          eq_facts[p].note_unkeyed(it->second);
        }
      }
      for (uint32_t l : r.labels) out.labels[l].push_back(row.id);
      hll::property_stats_insert(stats, r);
      gather(r, row.id);
    }
    ++written;
    pending.texts.push_back(row.kept_text.value_or(std::string_view()));
    pending.rows.push_back(NodeSstRow{std::move(row.payload), row.id, row.lsn});
    // With the text kept, the batch reads only the record's labels and
    // schema version.
    if (carry_text && row.record) row.record->properties.clear();
    pending.records.push_back(std::move(row.record));
    if (pending.rows.size() >= batch_rows) return hand_off();
    return {};
  };

  if (one_to_gather) {
    KORVEL_TRY(gather_one_input(args.label, args.inputs[0], gathered, args.stop, emit));
    for (size_t i = 0; i < out.vector_indexes.size(); ++i) out.vector_indexes[i].filters = filters[i].finish();
    return out;
  }

  // Activation heap: (min_key, index) smallest first; row heap: key
  // ascending, LSN descending, index ascending.
  using Act = std::pair<NodeId, size_t>;
  // priority_queue puts the greatest element on top, so the comparison answers whether a comes
  // later than b.
  auto act_after = [](const Act& a, const Act& b) {
    return a.first != b.first ? b.first < a.first : b.second < a.second;
  };
  std::priority_queue<Act, std::vector<Act>, decltype(act_after)> activation(act_after);
  struct Entry {
    NodeId key;
    uint64_t lsn;
    size_t index;
  };
  auto row_after = [](const Entry& a, const Entry& b) {
    if (a.key != b.key) return b.key < a.key;
    if (a.lsn != b.lsn) return a.lsn < b.lsn;
    return b.index < a.index;
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(row_after)> rows(row_after);
  for (size_t i = 0; i < args.inputs.size(); ++i) {
    if (before_until(args.inputs[i].min_key)) activation.push({args.inputs[i].min_key, i});
  }

  std::optional<NodeId> previous;
  uint64_t skipped = 0;
  for (uint64_t step = 0;; ++step) {
    if (step % kMergeRowsPerStopCheck == 0 && args.stop.stop_requested()) {
      return unexpected(StorageError::invariant(kPassCancelled));
    }
    if (step % kMergeRowsPerPageRelease == 0) {
      for (const NodeMergeInput& in : args.inputs) release_mapped_pages(in.data.span());
    }
    // Inputs whose min_key is not above the top row's key are activated before that row is popped.
    // On a tie at key 7 the waiting input may hold a newer version of 7, which must be in the row
    // heap to win.
    if (!activation.empty() && (rows.empty() || !(rows.top().key < activation.top().first))) {
      const auto [min_key, i] = activation.top();
      activation.pop();
      NodeMergeCursor& c = cursors[i];
      c.activated = true;
      KORVEL_TRY(c.peek());
      // A cursor that left out its first row groups may hold nothing in the
      // range; the range that reads its first row makes these checks.
      if (c.from_first_row() && !c.has_row) {
        return unexpected(StorageError::invariant("manifest references an empty node compaction input"));
      }
      if (c.from_first_row() && c.key != min_key) {
        return unexpected(StorageError::corrupted(args.inputs[i].path,
                                                  "node SST first key disagrees with manifest min_key"));
      }
      // Rows before the range are passed over, checked like the rest.
      while (c.has_row && args.from && c.key < *args.from) {
        if (++skipped % kMergeRowsPerStopCheck == 0 && args.stop.stop_requested()) {
          return unexpected(StorageError::invariant(kPassCancelled));
        }
        KORVEL_TRY(c.advance());
      }
      // A cursor that has reached the range end is not put back, so it takes no further part.
      if (c.has_row && before_until(c.key)) rows.push({c.key, c.lsn, i});
      continue;
    }
    if (rows.empty()) break;
    // An active cursor has at most one entry in the heap, so the popped entry describes the row
    // its cursor stands on and materialise can read it.
    const Entry e = rows.top();
    rows.pop();
    NodeMergeCursor& c = cursors[e.index];
    // The first row met for a key is the newest, so only it is emitted. With key 5 at LSN 12 in
    // one input and at LSN 10 in another, 12 is emitted and 10 is just advanced past. At equal
    // LSNs the input listed first wins. The row must be materialised before the cursor advances.
    if (!previous || *previous != e.key) KORVEL_TRY(emit(KORVEL_TRY(c.materialise(keep, !args.vector_indexes.empty()))));
    KORVEL_TRY(c.advance());
    if (c.has_row && before_until(c.key)) rows.push({c.key, c.lsn, e.index});
    previous = e.key;
  }

  for (size_t i = 0; i < out.vector_indexes.size(); ++i) out.vector_indexes[i].filters = filters[i].finish();
  if (args.gather_only) return out;
  // The last full batch may still be in preparation here. It is joined and passed to the writer,
  // then the short remainder is prepared on this thread; an empty remainder yields no Arrow batch.
  // The final join must come before finish, so that no write is still running on the writer.
  KORVEL_TRY(advance());
  KORVEL_TRY(write(KORVEL_TRY(prepare(pending))));
  KORVEL_TRY(join_write());
  NodeSstOutput sst = KORVEL_TRY(std::move(*writer).finish());
  // With no row written sst stays unset, which is how rewrite_nodes knows to list no SST for this
  // range.
  if (written > 0) out.sst = std::move(sst);
  out.locator =
      KORVEL_TRY(paged_index::finish_node_locator(std::move(locator), std::move(exact), ordinal, args.locator_name));
  out.per_label_property_stats = hll::fold_property_stats(std::move(stats), args.schema.labels, args.label_dict.names());
  out.unique = std::move(unique);
  out.equality = std::move(equality);
  out.equality_facts = std::move(eq_facts);
  return out;
}

// Walks one SST in stored order and indexes each row, tombstones included but without a payload.
// Payloads are remade by the same materialise call as in a writing merge. The cursor checks that
// keys ascend; the first key is not compared with a min_key, as none is passed in.
Result<NodeLocatorParts, StorageError> rebuild_node_locator(const LabelDef& label, Bytes sst,
                                                            const std::string& path, std::string_view locator_name) {
  NodeMergeCursor c = KORVEL_TRY(NodeMergeCursor::open(label, std::move(sst), path));
  PagedIndexBuilder locator(PagedIndexKind::NodeLocator);
  PagedIndexBuilder exact(PagedIndexKind::NodeRecord);
  zstd::Compressor compressor;
  c.activated = true;
  KORVEL_TRY(c.peek());
  uint64_t ordinal = 0;
  while (c.has_row) {
    MergedRow row = KORVEL_TRY(c.materialise());
    std::optional<std::span<const uint8_t>> payload;
    if (row.payload) payload = row.payload->span();
    KORVEL_TRY(paged_index::push_node_row(locator, exact, payload, row.id, row.lsn, compressor, ordinal));
    KORVEL_TRY(c.advance());
  }
  return paged_index::finish_node_locator(std::move(locator), std::move(exact), ordinal, locator_name);
}

}  // namespace korvel::compact
