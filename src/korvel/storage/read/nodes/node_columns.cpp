// Column-shaped label scans: the versions of every source are merged as
// scan_nodes merges them, but each version is a row of cells read from the
// row groups the projected scans cache, not a record.
#include "korvel/storage/read/nodes/node_columns.h"

#include <arrow/api.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "korvel/core/huge_pages.h"
#include "korvel/core/parallel_parts.h"
#include "korvel/core/profile.h"
#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/cache/cache_values.h"
#include "korvel/storage/read/index/property_lookup.h"
#include "korvel/storage/read/nodes/batch_columns.h"
#include "korvel/storage/read/nodes/label_rows.h"
#include "korvel/storage/read/nodes/node_decode.h"
#include "korvel/storage/read/nodes/sst_node_fold.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/sst/nodes/decode.h"
#include "korvel/storage/sst/nodes/reader.h"
#include "korvel/storage/sst/nodes/schema.h"
#include "korvel/storage/wal/value_json.h"

namespace korvel {

PropertyValue ColumnCell::to_property() const {
  switch (kind) {
    case Kind::Missing: return PropertyValue();
    case Kind::Bool: return PropertyValue(b);
    case Kind::Int: return PropertyValue(i);
    case Kind::Float: return PropertyValue(f);
    case Kind::Text: return PropertyValue(std::string(view()));
    case Kind::Boxed: return *boxed;
  }
  return PropertyValue();
}

ColumnCell cell_of(const PropertyValue& value) {
  ColumnCell c;
  if (const auto* b = std::get_if<bool>(&value.v)) {
    c.kind = ColumnCell::Kind::Bool;
    c.b = *b;
  } else if (const auto* i = std::get_if<int64_t>(&value.v)) {
    c.kind = ColumnCell::Kind::Int;
    c.i = *i;
  } else if (const auto* f = std::get_if<double>(&value.v)) {
    c.kind = ColumnCell::Kind::Float;
    c.f = *f;
  } else if (const auto* s = std::get_if<std::string>(&value.v)) {
    c.kind = ColumnCell::Kind::Text;
    c.text = s->data();
    c.size = static_cast<uint32_t>(s->size());
  } else {
    c.kind = ColumnCell::Kind::Boxed;
    c.boxed = &value;
  }
  return c;
}

const std::vector<ColumnCell>* NodeColumns::column(std::string_view name) const {
  auto it = std::lower_bound(names.begin(), names.end(), name);
  if (it == names.end() || *it != name) return nullptr;
  return &columns[static_cast<size_t>(it - names.begin())];
}

namespace {

// The versions of one source in its order: kept marks a live version that
// carries the labels and passes the predicates; cells[j][row] is its value
// of decode name j.
//
// A compact run is the only source of the scan: it holds its kept rows
// alone (no LSNs, no kept flags, no tombstones), which stands for the merge
// as long as its ids come strictly ascending; `ascending` says whether they
// did, else the run is read again whole.
struct CellRun {
  std::vector<NodeId> ids;
  std::vector<uint64_t> lsns;
  std::vector<uint8_t> kept;
  std::vector<std::vector<ColumnCell>> cells;
  bool compact = false;
  bool ascending = true;
  bool seen = false;
  NodeId first{};  // of a compact run: the first id met, kept or not
  NodeId last{};

  explicit CellRun(size_t names) : cells(names) {}
  void push(const NodeId& id, uint64_t lsn, bool keep) {
    ids.push_back(id);
    lsns.push_back(lsn);
    kept.push_back(keep ? 1 : 0);
  }
  // A run of a large scan is written once and read once: on huge pages it
  // takes a fault per 2 MiB instead of per 4 KiB.
  void reserve(size_t n) {
    reserve_huge_pages(ids, ids.size() + n);
    lsns.reserve(lsns.size() + n);
    kept.reserve(kept.size() + n);
    for (auto& c : cells) reserve_huge_pages(c, c.size() + n);
  }
};

// What the cells of one scan need beside the row groups: values parsed out
// of overflow text or decoded into a boxed form.
using Boxes = std::deque<PropertyValue>;

bool passes(std::span<const PropertyPredicate> predicates, const std::vector<size_t>& at, const CellRun& run,
            size_t row) {
  for (size_t p = 0; p < predicates.size(); ++p) {
    const ColumnCell& c = run.cells[at[p]][row];
    if (c.kind == ColumnCell::Kind::Missing) {
      if (!predicates::matches_value(predicates[p], nullptr)) return false;
      continue;
    }
    if (c.kind == ColumnCell::Kind::Boxed) {
      if (!predicates::matches_value(predicates[p], c.boxed)) return false;
      continue;
    }
    const PropertyValue v = c.to_property();
    if (!predicates::matches_value(predicates[p], &v)) return false;
  }
  return true;
}

// Array::IsNull out of line costs a call per cell; the plain column types
// read here all keep their nulls in the validity bitmap.
inline bool null_at(const arrow::Array& a, int64_t r) {
  const uint8_t* bits = a.null_bitmap_data();
  if (bits == nullptr) return false;
  const int64_t i = a.offset() + r;
  return ((bits[i >> 3] >> (i & 7)) & 1) == 0;
}

// A declared column's cell: the plain Arrow types read in place, the rest
// decoded as a record would hold them.
Result<ColumnCell, StorageError> declared_cell(const arrow::Array& col, int64_t r, const DataType& type,
                                               Boxes& boxes) {
  using K = DataType::Kind;
  const arrow::Type::type id = col.type_id();
  ColumnCell c;
  if (type.kind == K::Int64 && id == arrow::Type::INT64) {
    if (null_at(col, r)) return c;
    c.kind = ColumnCell::Kind::Int;
    c.i = static_cast<const arrow::Int64Array&>(col).Value(r);
    return c;
  }
  if (type.kind == K::Utf8 && id == arrow::Type::STRING) {
    if (null_at(col, r)) return c;
    const std::string_view v = static_cast<const arrow::StringArray&>(col).GetView(r);
    c.kind = ColumnCell::Kind::Text;
    c.text = v.data();
    c.size = static_cast<uint32_t>(v.size());
    return c;
  }
  if (type.kind == K::Float64 && id == arrow::Type::DOUBLE) {
    if (null_at(col, r)) return c;
    c.kind = ColumnCell::Kind::Float;
    c.f = static_cast<const arrow::DoubleArray&>(col).Value(r);
    return c;
  }
  std::optional<PropertyValue> v = KORVEL_TRY(nodes::decode_property_value(col, r, type));
  if (!v) return c;
  boxes.push_back(std::move(*v));
  return cell_of(boxes.back());
}

// Appends every row of a node SST batch to `run`, reading the same columns
// and raising the same errors as decode_node_record_batch.
Result<void, StorageError> fill_batch(const arrow::RecordBatch& batch, std::string_view scope,
                                      std::span<const PropertyDef> declared,
                                      const std::vector<std::string>& decode_set,
                                      std::span<const std::string> dictionary,
                                      std::span<const std::string> labels,
                                      std::span<const PropertyPredicate> predicates,
                                      const std::vector<size_t>& predicate_at, CellRun& run, Boxes& boxes) {
  const read::ScanSystemColumns system = KORVEL_TRY(read::scan_system_columns(batch));
  const auto* ids = system.ids;
  const auto* tombstones = system.tombstones;
  const auto* lsns = system.lsns;
  const auto* overflow = system.overflow;

  const size_t width = decode_set.size();
  std::vector<std::pair<const PropertyDef*, const arrow::Array*>> typed(width, {nullptr, nullptr});
  for (const PropertyDef& def : declared) {
    auto it = std::lower_bound(decode_set.begin(), decode_set.end(), def.name);
    if (it == decode_set.end() || *it != def.name) continue;
    if (const arrow::Array* col = read::column_named(batch, nodes::prop_column_name(def.name))) {
      typed[static_cast<size_t>(it - decode_set.begin())] = {&def, col};
    }
  }
  std::vector<const arrow::Array*> scanned(width, nullptr);
  for (int i = 0; i < batch.num_columns(); ++i) {
    const std::string& field = batch.schema()->field(i)->name();
    if (!field.starts_with(nodes::kScanColumnPrefix)) continue;
    const std::string_view name = std::string_view(field).substr(nodes::kScanColumnPrefix.size());
    auto it = std::lower_bound(decode_set.begin(), decode_set.end(), name);
    if (it != decode_set.end() && *it == name) scanned[static_cast<size_t>(it - decode_set.begin())] = batch.column(i).get();
  }
  for (const arrow::Array* col : scanned) {
    if (col == nullptr) continue;
    const arrow::Type::type t = col->type_id();
    if (t != arrow::Type::BOOL && t != arrow::Type::INT64 && t != arrow::Type::DOUBLE && t != arrow::Type::STRING) {
      return unexpected(StorageError::invariant("cached scan column has an unknown type"));
    }
  }

  nodes::BatchLabels batch_labels(batch, dictionary, scope);
  const int64_t rows = batch.num_rows();
  if (rows > 0 && ids->byte_width() != 16) return unexpected(StorageError::invariant("node_id row length != 16"));
  for (int64_t r = 0; r < rows; ++r) {
    const NodeId id = NodeId::from_bytes(ids->GetValue(r));
    const uint64_t lsn = lsns->Value(r);
    if (run.compact) {
      if (run.seen && !(run.last < id)) {
        run.ascending = false;
        return {};
      }
      if (!run.seen) run.first = id;
      run.last = id;
      run.seen = true;
      if (tombstones->Value(r) || !batch_labels.has_all(r, labels)) continue;
    } else if (tombstones->Value(r)) {
      run.push(id, lsn, false);
      for (auto& c : run.cells) c.emplace_back();
      continue;
    }
    for (size_t j = 0; j < width; ++j) {
      ColumnCell c;
      if (typed[j].first != nullptr) {
        c = KORVEL_TRY(declared_cell(*typed[j].second, r, typed[j].first->data_type, boxes));
      }
      run.cells[j].push_back(c);
    }
    if (width != 0 && !null_at(*overflow, r)) {
      auto extra = value_json::property_map_from_slice(overflow->GetView(r), decode_set);
      if (!extra) return unexpected(StorageError(std::move(extra).error()));
      for (auto& [name, value] : *extra) {
        auto it = std::lower_bound(decode_set.begin(), decode_set.end(), name);
        if (it == decode_set.end() || *it != name) continue;
        boxes.push_back(std::move(value));
        run.cells[static_cast<size_t>(it - decode_set.begin())].back() = cell_of(boxes.back());
      }
    }
    for (size_t j = 0; j < width; ++j) {
      const arrow::Array* col = scanned[j];
      if (col == nullptr || null_at(*col, r)) continue;
      ColumnCell& c = run.cells[j].back();
      switch (col->type_id()) {
        case arrow::Type::BOOL:
          c.kind = ColumnCell::Kind::Bool;
          c.b = static_cast<const arrow::BooleanArray&>(*col).Value(r);
          break;
        case arrow::Type::INT64:
          c.kind = ColumnCell::Kind::Int;
          c.i = static_cast<const arrow::Int64Array&>(*col).Value(r);
          break;
        case arrow::Type::DOUBLE:
          c.kind = ColumnCell::Kind::Float;
          c.f = static_cast<const arrow::DoubleArray&>(*col).Value(r);
          break;
        default: {
          const std::string_view v = static_cast<const arrow::StringArray&>(*col).GetView(r);
          c.kind = ColumnCell::Kind::Text;
          c.text = v.data();
          c.size = static_cast<uint32_t>(v.size());
        }
      }
    }
    const size_t row = run.ids.size();
    if (run.compact) {
      if (passes(predicates, predicate_at, run, row)) {
        run.ids.push_back(id);
      } else {
        for (auto& c : run.cells) c.pop_back();
      }
      continue;
    }
    run.push(id, lsn, false);
    run.kept[row] = batch_labels.has_all(r, labels) && passes(predicates, predicate_at, run, row);
  }
  return {};
}

// The nodes of `map` as a run. With `members` (the ids whose version in
// `map` is live and carries the first of `labels`), only those are
// decoded: the others are left out when `members_only`, else they stay in
// the run unkept, hiding older versions, without their records read.
Result<void, StorageError> fill_memtable(const MemMap& map, std::span<const std::string> dictionary,
                                         const std::vector<std::string>& decode_set,
                                         std::span<const std::string> labels,
                                         std::span<const PropertyPredicate> predicates, CellRun& run,
                                         std::vector<std::shared_ptr<const void>>& holds,
                                         const PSet<NodeId>* members = nullptr, bool members_only = false) {
  auto versions = std::make_shared<read::NodeVersionRun>();
  if (members) {
    for (auto m = members->begin(); m != members->end(); ++m) {
      const MemValue* entry = map.find(MemKey::node(*m));
      if (entry == nullptr) return unexpected(StorageError::invariant("memtable label member without an entry"));
      KORVEL_TRY(read::decode_memtable_node(*m, *entry, dictionary, *versions));
    }
  } else {
    for (auto it = map.begin(); it != map.end() && it.key().is_node(); ++it) {
      KORVEL_TRY(read::decode_memtable_node(it.key().as_node()->id, it.value(), dictionary, *versions));
    }
  }
  auto push = [&](const read::RunVersion& v) {
    const std::optional<NodeRecord>& record = v.version.record;
    bool keep = record.has_value() && predicates::matches_all(record->properties, predicates);
    for (const std::string& l : labels) keep = keep && record->labels.contains(l);
    run.push(v.id, v.version.lsn, keep);
    for (size_t j = 0; j < decode_set.size(); ++j) {
      ColumnCell c;
      if (record) {
        auto it = record->properties.find(decode_set[j]);
        if (it != record->properties.end()) c = cell_of(it->second);
      }
      run.cells[j].push_back(c);
    }
  };
  if (!members || members_only) {
    run.reserve(versions->size());
    for (const read::RunVersion& v : *versions) push(v);
  } else {
    // Every node of the map in id order, the members' decoded versions
    // among them.
    size_t next = 0;
    for (auto it = map.begin(); it != map.end() && it.key().is_node(); ++it) {
      const NodeId& id = it.key().as_node()->id;
      if (next < versions->size() && (*versions)[next].id == id) {
        push((*versions)[next++]);
        continue;
      }
      run.push(id, it.value().lsn, false);
      for (auto& cells : run.cells) cells.push_back(ColumnCell());
    }
    if (next != versions->size()) return unexpected(StorageError::invariant("memtable label members out of order"));
  }
  holds.push_back(std::move(versions));
  return {};
}

// Rows a thread fills at least when a compact run is filled in parts.
constexpr uint64_t kRowsPerFillPart = uint64_t{1} << 16;

// A compact run filled from runs of batches on threads of their own, then
// laid end to end. False, with `run` untouched, unless every part filled
// without error and the ids ascend across the parts too: the caller then
// fills in one pass, which meets errors, timeouts and ids out of order
// exactly where that pass meets them.
bool fill_compact_in_parts(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, size_t rows,
                           std::string_view scope, std::span<const PropertyDef> declared,
                           const std::vector<std::string>& decode_set, std::span<const std::string> dictionary,
                           std::span<const std::string> labels, std::span<const PropertyPredicate> predicates,
                           const std::vector<size_t>& predicate_at, const ReadContext* ctx, CellRun& run,
                           std::vector<std::shared_ptr<const void>>& holds) {
  const size_t parts = std::min(batches.size(), parts_for(rows, kRowsPerFillPart));
  if (parts <= 1) return false;
  std::vector<CellRun> pieces(parts, CellRun(decode_set.size()));
  std::vector<std::shared_ptr<Boxes>> boxes(parts);
  std::vector<uint8_t> clean(parts, 0);
  run_parts(parts, [&](size_t p) {
    CellRun& piece = pieces[p];
    piece.compact = true;
    boxes[p] = std::make_shared<Boxes>();
    const size_t from = batches.size() * p / parts;
    const size_t to = batches.size() * (p + 1) / parts;
    size_t n = 0;
    for (size_t b = from; b < to; ++b) n += static_cast<size_t>(std::max<int64_t>(batches[b]->num_rows(), 0));
    piece.reserve(n);
    for (size_t b = from; b < to; ++b) {
      if (ReadContext::check(ctx) != ReadContext::Status::Ok) return;
      if (!fill_batch(*batches[b], scope, declared, decode_set, dictionary, labels, predicates, predicate_at, piece,
                      *boxes[p]))
        return;
      if (!piece.ascending) return;
    }
    clean[p] = 1;
  });
  const CellRun* before = nullptr;
  for (size_t p = 0; p < parts; ++p) {
    if (!clean[p]) return false;
    if (!pieces[p].seen) continue;
    if (before != nullptr && !(before->last < pieces[p].first)) return false;
    before = &pieces[p];
  }
  std::vector<size_t> at(parts + 1, 0);
  for (size_t p = 0; p < parts; ++p) at[p + 1] = at[p] + pieces[p].ids.size();
  reserve_huge_pages(run.ids, at[parts]);
  run.ids.resize(at[parts]);
  for (auto& c : run.cells) {
    reserve_huge_pages(c, at[parts]);
    c.resize(at[parts]);
  }
  run_parts(parts, [&](size_t p) {
    std::copy(pieces[p].ids.begin(), pieces[p].ids.end(), run.ids.begin() + static_cast<ptrdiff_t>(at[p]));
    for (size_t j = 0; j < run.cells.size(); ++j)
      std::copy(pieces[p].cells[j].begin(), pieces[p].cells[j].end(),
                run.cells[j].begin() + static_cast<ptrdiff_t>(at[p]));
    pieces[p] = CellRun(0);
  });
  if (before != nullptr) {
    run.seen = true;
    run.last = before->last;
  }
  for (auto& b : boxes) holds.push_back(std::move(b));
  profile_record("read::scan_node_columns.parts", 0);
  return true;
}

// A compact run streamed to a sink that takes parts: runs of batches filled
// on threads of their own, each handing its chunks in order to its part's
// sink. False, with the parts dropped, unless every part filled and took
// its chunks without error or stop: the caller then streams in one pass,
// which meets errors and timeouts exactly where that pass meets them.
bool stream_in_parts(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, size_t rows,
                     std::string_view scope, std::span<const PropertyDef> declared,
                     const std::vector<std::string>& decode_set, std::span<const std::string> dictionary,
                     std::span<const std::string> labels, std::span<const PropertyPredicate> predicates,
                     const std::vector<size_t>& predicate_at, const std::vector<std::string>& names,
                     const std::vector<size_t>& name_at, const ReadContext* ctx, NodeColumnSink& sink,
                     std::vector<std::shared_ptr<const void>>& holds) {
  const size_t parts = std::min(batches.size(), parts_for(rows, kRowsPerFillPart));
  if (parts <= 1) return false;
  const std::vector<NodeColumnSink*> sinks = sink.parts(parts);
  if (sinks.size() != parts) {
    sink.end_parts(false);
    return false;
  }
  std::vector<std::shared_ptr<Boxes>> boxes(parts);
  std::vector<uint8_t> clean(parts, 0);
  run_parts(parts, [&](size_t p) {
    boxes[p] = std::make_shared<Boxes>();
    CellRun run(decode_set.size());
    run.compact = true;
    NodeColumns chunk;
    chunk.names = names;
    chunk.columns.resize(names.size());
    const size_t from = batches.size() * p / parts;
    const size_t to = batches.size() * (p + 1) / parts;
    for (size_t b = from; b < to; ++b) {
      if (ReadContext::check(ctx) != ReadContext::Status::Ok) return;
      if (!fill_batch(*batches[b], scope, declared, decode_set, dictionary, labels, predicates, predicate_at, run,
                      *boxes[p]))
        return;
      if (!run.ascending) return;
      chunk.ids.swap(run.ids);
      for (size_t k = 0; k < name_at.size(); ++k) chunk.columns[k].swap(run.cells[name_at[k]]);
      const bool more = sinks[p]->take(chunk);
      chunk.ids.swap(run.ids);
      for (size_t k = 0; k < name_at.size(); ++k) chunk.columns[k].swap(run.cells[name_at[k]]);
      run.ids.clear();
      for (auto& c : run.cells) c.clear();
      if (!more) return;
    }
    clean[p] = 1;
  });
  const bool kept = std::all_of(clean.begin(), clean.end(), [](uint8_t c) { return c != 0; });
  if (kept) {
    for (auto& b : boxes) holds.push_back(std::move(b));
  }
  sink.end_parts(kept);
  return kept;
}

bool strictly_ascending(const CellRun& run) {
  for (size_t i = 1; i < run.ids.size(); ++i) {
    if (!(run.ids[i - 1] < run.ids[i])) return false;
  }
  return true;
}

// Whether every id of the batches comes strictly after the one before.
bool ids_ascending(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  const uint8_t* last = nullptr;
  for (const auto& batch : batches) {
    const arrow::Array* col = read::column_named(*batch, "node_id");
    if (col == nullptr || col->type_id() != arrow::Type::FIXED_SIZE_BINARY) return false;
    const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*col);
    if (batch->num_rows() > 0 && ids.byte_width() != 16) return false;
    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      const uint8_t* id = ids.GetValue(r);
      if (last != nullptr && !(NodeId::from_bytes(last) < NodeId::from_bytes(id))) return false;
      last = id;
    }
  }
  return true;
}

}  // namespace

Result<NodeColumns, StorageError> Snapshot::scan_node_columns(std::span<const std::string> labels,
                                                             const std::vector<std::string>& names,
                                                             std::span<const PropertyPredicate> predicates,
                                                             const ReadContext* ctx) const {
  return scan_node_column_chunks(labels, names, predicates, ctx, nullptr);
}

Result<NodeColumns, StorageError> Snapshot::scan_node_column_chunks(std::span<const std::string> labels,
                                                                   const std::vector<std::string>& names,
                                                                   std::span<const PropertyPredicate> predicates,
                                                                   const ReadContext* ctx,
                                                                   NodeColumnSink* sink) const {
  std::vector<std::string> decode_set = names;
  for (const PropertyPredicate& p : predicates) decode_set.push_back(p.property);
  std::sort(decode_set.begin(), decode_set.end());
  decode_set.erase(std::unique(decode_set.begin(), decode_set.end()), decode_set.end());
  // A label that is a small share of every SST holding it: the record scan
  // reads its rows alone, where the column scan would read every row.
  if (labels.size() == 1 && read::label_rows_sparse(*this, labels.front())) {
    profile_record("read::scan_node_columns.label_rows", 0);
    auto records = std::make_shared<const std::vector<NodeRecord>>(
        KORVEL_TRY(scan_nodes(labels.front(), decode_set, predicates, ctx)));
    NodeColumns out;
    out.names = names;
    out.columns.resize(names.size());
    out.holds.push_back(records);
    out.ids.reserve(records->size());
    for (auto& c : out.columns) c.reserve(records->size());
    for (const NodeRecord& r : *records) {
      out.ids.push_back(r.id);
      for (size_t k = 0; k < names.size(); ++k) {
        auto it = r.properties.find(names[k]);
        out.columns[k].push_back(it == r.properties.end() ? ColumnCell() : cell_of(it->second));
      }
    }
    if (sink != nullptr) sink->take(out);
    return out;
  }
  std::vector<size_t> predicate_at;
  for (const PropertyPredicate& p : predicates) {
    predicate_at.push_back(static_cast<size_t>(
        std::lower_bound(decode_set.begin(), decode_set.end(), p.property) - decode_set.begin()));
  }
  const bool disjoint = read::disjoint_node_sst_order(*this).has_value();
  const std::span<const PropertyPredicate> plan_predicates =
      disjoint ? predicates : std::span<const PropertyPredicate>{};

  // Output columns: the asked names' positions in the decode set.
  std::vector<size_t> name_at;
  for (const std::string& n : names) {
    name_at.push_back(static_cast<size_t>(std::lower_bound(decode_set.begin(), decode_set.end(), n) -
                                          decode_set.begin()));
  }

  NodeColumns out;
  auto boxes = std::make_shared<Boxes>();
  out.holds.push_back(boxes);
  std::vector<CellRun> runs;
  runs.emplace_back(decode_set.size());
  // A labelled scan decodes only the label's memtable nodes; with no SST
  // and no staged write the others hide nothing and are left out.
  std::shared_ptr<const PSet<NodeId>> members;
  if (!labels.empty()) members = KORVEL_TRY(memtable::label_members(*this, labels.front()));
  const bool members_only =
      !staged_ && std::none_of(state_->manifest.ssts.begin(), state_->manifest.ssts.end(),
                               [](const SstDescriptor& d) { return d.kind == SstKind::Nodes; });
  KORVEL_TRY(fill_memtable(memtable_->map, label_dictionary(), decode_set, labels, predicates, runs.back(), out.holds,
                           members.get(), members_only));
  if (staged_) {
    runs.emplace_back(decode_set.size());
    KORVEL_TRY(fill_memtable(staged_->map, label_dictionary(), decode_set, labels, predicates, runs.back(), out.holds));
  }

  const bool cached = caches_ && caches_->budgets().decoded_node_rg != 0;
  read::ScanCacheShare share;
  size_t node_ssts = 0;
  for (const SstDescriptor& d : state_->manifest.ssts) node_ssts += d.kind == SstKind::Nodes;
  // One SST and nothing newer (the usual state after a compaction): its
  // kept rows are the answer.
  const bool one_source =
      node_ssts == 1 && std::all_of(runs.begin(), runs.end(), [](const CellRun& r) { return r.ids.empty(); });
  for (const SstDescriptor& d : state_->manifest.ssts) {
    if (d.kind != SstKind::Nodes) continue;
    const LabelDef def = read::declared_label_def(*this, d.scope);
    CellRun& run = runs.emplace_back(decode_set.size());
    run.compact = one_source;
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    if (cached) {
      auto groups = KORVEL_TRY(read::projected_scan_groups(*this, d, def, plan_predicates, decode_set, share, ctx));
      for (const auto& group : groups) {
        batches.insert(batches.end(), group->batches.begin(), group->batches.end());
        out.holds.push_back(group);
      }
    } else {
      Bytes bytes = KORVEL_TRY(get_object_scoped(d, ctx));
      NodeSstReader reader =
          KORVEL_TRY(nodes::open_and_check_schema(def, std::move(bytes), paths().resolve_descriptor_path(d.path)));
      RecordBatchList read = KORVEL_TRY(reader.read_all(plan_predicates, decode_set));
      batches.assign(read.begin(), read.end());
      out.holds.push_back(std::make_shared<RecordBatchList>(std::move(read)));
    }
    size_t rows = 0;
    for (const auto& batch : batches) rows += static_cast<size_t>(std::max<int64_t>(batch->num_rows(), 0));
    // A sink takes a compact run batch by batch, through buffers reused
    // from one batch to the next; the order is checked first, as a chunk
    // once handed over cannot be taken back.
    const bool streamed = sink != nullptr && run.compact && ids_ascending(batches);
    run.compact = run.compact && (sink == nullptr || streamed);
    NodeColumns chunk;
    chunk.names = names;
    chunk.columns.resize(names.size());
    bool stopped = false;
    const auto fill = [&]() -> Result<void, StorageError> {
      if (!streamed) run.reserve(rows);
      for (const auto& batch : batches) {
        if (ReadContext::check(ctx) != ReadContext::Status::Ok) {
          return unexpected(StorageError(StorageError::Timeout{}));
        }
        KORVEL_TRY(fill_batch(*batch, d.scope, def.properties, decode_set, label_dictionary(), labels, predicates,
                              predicate_at, run, *boxes));
        if (!run.ascending) return {};
        if (!streamed) continue;
        chunk.ids.swap(run.ids);
        for (size_t k = 0; k < name_at.size(); ++k) chunk.columns[k].swap(run.cells[name_at[k]]);
        stopped = !sink->take(chunk);
        chunk.ids.swap(run.ids);
        for (size_t k = 0; k < name_at.size(); ++k) chunk.columns[k].swap(run.cells[name_at[k]]);
        run.ids.clear();
        for (auto& c : run.cells) c.clear();
        if (stopped) return {};
      }
      return {};
    };
    if (streamed && stream_in_parts(batches, rows, d.scope, def.properties, decode_set, label_dictionary(), labels,
                                    predicates, predicate_at, names, name_at, ctx, *sink, out.holds))
      return out;
    if (!run.compact || streamed ||
        !fill_compact_in_parts(batches, rows, d.scope, def.properties, decode_set, label_dictionary(), labels,
                               predicates, predicate_at, ctx, run, out.holds))
      KORVEL_TRY(fill());
    if (streamed) return out;
    if (!run.ascending) {
      // Versions of one id, or ids out of order: every version is merged.
      run = CellRun(decode_set.size());
      KORVEL_TRY(fill());
    }
  }
  std::erase_if(runs, [](const CellRun& r) { return r.ids.empty(); });

  out.names = names;
  out.columns.resize(names.size());
  const auto emit = [&](const CellRun& run, size_t row) {
    out.ids.push_back(run.ids[row]);
    for (size_t k = 0; k < name_at.size(); ++k) out.columns[k].push_back(run.cells[name_at[k]][row]);
  };

  // Runs of distinct ascending ids whose ranges do not overlap (common after
  // a compaction) are laid end to end; otherwise every version in fold
  // order is sorted stably by id and the greatest LSN wins, the first met
  // on a tie, as merge_version_runs picks.
  // A lone compact run was checked to ascend while it filled.
  const bool lone_compact = runs.size() == 1 && runs.front().compact;
  bool laid = lone_compact || std::all_of(runs.begin(), runs.end(), strictly_ascending);
  std::vector<size_t> order(runs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (laid) {
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return runs[a].ids.front() < runs[b].ids.front(); });
    for (size_t k = 1; k < order.size() && laid; ++k) laid = runs[order[k - 1]].ids.back() < runs[order[k]].ids.front();
  }
  size_t total = 0;
  for (const CellRun& r : runs) total += r.ids.size();
  if (!(laid && runs.size() == 1) && !(runs.size() == 1 && runs.front().compact)) {
    reserve_huge_pages(out.ids, total);
    for (auto& c : out.columns) reserve_huge_pages(c, total);
  }
  if (runs.size() == 1 && runs.front().compact) {
    CellRun& run = runs.front();
    out.ids = std::move(run.ids);
    for (size_t k = 0; k < name_at.size(); ++k) out.columns[k] = std::move(run.cells[name_at[k]]);
  } else if (laid && runs.size() == 1) {
    // One source: its kept rows close up in place and become the output,
    // without a second copy of every column.
    CellRun& run = runs.front();
    size_t kept = 0;
    for (size_t row = 0; row < run.ids.size(); ++row) {
      if (!run.kept[row]) continue;
      run.ids[kept] = run.ids[row];
      for (size_t k = 0; k < name_at.size(); ++k) run.cells[name_at[k]][kept] = run.cells[name_at[k]][row];
      ++kept;
    }
    run.ids.resize(kept);
    out.ids = std::move(run.ids);
    for (size_t k = 0; k < name_at.size(); ++k) {
      run.cells[name_at[k]].resize(kept);
      out.columns[k] = std::move(run.cells[name_at[k]]);
    }
  } else if (laid) {
    for (size_t i : order) {
      const CellRun& run = runs[i];
      for (size_t row = 0; row < run.ids.size(); ++row)
        if (run.kept[row]) emit(run, row);
    }
  } else {
    struct Ref {
      NodeId id;
      uint32_t run;
      uint32_t row;
    };
    std::vector<Ref> all;
    all.reserve(total);
    for (size_t i = 0; i < runs.size(); ++i)
      for (size_t row = 0; row < runs[i].ids.size(); ++row)
        all.push_back(Ref{runs[i].ids[row], static_cast<uint32_t>(i), static_cast<uint32_t>(row)});
    std::stable_sort(all.begin(), all.end(), [](const Ref& a, const Ref& b) { return a.id < b.id; });
    for (size_t i = 0; i < all.size();) {
      size_t best = i;
      size_t j = i + 1;
      for (; j < all.size() && all[j].id == all[i].id; ++j) {
        if (runs[all[j].run].lsns[all[j].row] > runs[all[best].run].lsns[all[best].row]) best = j;
      }
      if (runs[all[best].run].kept[all[best].row]) emit(runs[all[best].run], all[best].row);
      i = j;
    }
  }
  if (sink != nullptr) sink->take(out);
  return out;
}

}  // namespace korvel
