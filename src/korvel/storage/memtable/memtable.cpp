#include "korvel/storage/memtable/memtable.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <thread>
#include <map>
#include <string_view>
#include <tuple>

#include "korvel/core/int_text.h"
#include "korvel/core/json_reader.h"
#include "korvel/core/parallel_parts.h"
#include "korvel/core/sort_in_parts.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel {

namespace {

std::string prefixed_hex(const char* prefix, uint64_t v, int digits) {
  std::string out = prefix;
  append_hex(out, v, digits);
  return out;
}

constexpr uint64_t kSignBit64 = uint64_t{1} << 63;

}  // namespace

std::optional<std::string> property_index_key(const PropertyValue& value) {
  switch (value.kind()) {
    case PropertyKind::Bool:
      return std::string(*value.get_if<bool>() ? "b:1" : "b:0");
    case PropertyKind::I64:
      // Flipping the sign bit makes the hex text sort like the integers.
      return prefixed_hex("i:", std::bit_cast<uint64_t>(*value.get_if<int64_t>()) ^ kSignBit64, 16);
    case PropertyKind::F64: {
      double x = *value.get_if<double>();
      if (std::isnan(x)) return std::nullopt;
      if (x == 0.0) x = 0.0;  // -0.0 shares the key of 0.0
      return prefixed_hex("f:", std::bit_cast<uint64_t>(x), 16);
    }
    case PropertyKind::Str:
      return *value.get_if<std::string>();
    case PropertyKind::Bytes: {
      const ByteString& b = *value.get_if<ByteString>();
      std::string out = "x:";
      out.reserve(2 + 2 * b.size());
      for (uint8_t byte : b) append_hex(out, byte, 2);
      return out;
    }
    case PropertyKind::Date:
      return prefixed_hex("d:", std::bit_cast<uint32_t>(value.get_if<Date>()->days) ^ 0x80000000u,
                          8);
    case PropertyKind::DateTime:
      return prefixed_hex("t:", std::bit_cast<uint64_t>(value.get_if<DateTime>()->micros) ^ kSignBit64,
                          16);
    case PropertyKind::Null:
    case PropertyKind::Vec:
    case PropertyKind::VecI8:
    case PropertyKind::List:
    case PropertyKind::Map:
      return std::nullopt;
  }
  return std::nullopt;
}

bool has_typed_key_form(std::string_view text) {
  return text.size() >= 2 && text[1] == ':' && std::string_view("bdfitx").find(text[0]) != std::string_view::npos;
}

std::optional<PropertyValue> value_of_index_key(std::string_view key) {
  if (!has_typed_key_form(key)) return PropertyValue{std::string(key)};
  if (key == "b:0" || key == "b:1") return PropertyValue{key[2] == '1'};
  if (key.size() != 18 || key[0] != 'i') return std::nullopt;
  uint64_t bits = 0;
  for (char c : key.substr(2)) {
    // Only the lower-case digits property_index_key writes.
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    bits = bits << 4 | static_cast<uint64_t>(digit);
  }
  return PropertyValue{std::bit_cast<int64_t>(bits ^ kSignBit64)};
}

void MemPropertyIndex::add(std::string_view key, const NodeId& id) {
  if (const NodeIdSet* ids = postings.find(key)) {
    if (ids->contains(id)) return;
    postings.insert_or_assign(std::string(key), ids->with(id));
    return;
  }
  NodeIdSet ids;
  ids.insert(id);
  postings.insert_or_assign(std::string(key), std::move(ids));
  ++len;
}

void MemPropertyIndex::remove(std::string_view key, const NodeId& id) {
  const NodeIdSet* ids = postings.find(key);
  if (ids == nullptr || !ids->contains(id)) return;
  if (ids->size() == 1) {
    postings.erase(key);
    --len;
    return;
  }
  postings.insert_or_assign(std::string(key), ids->without(id));
}

namespace memtable {

namespace {

uint64_t payload_len(const std::optional<Bytes>& payload) {
  return payload ? uint64_t{payload->size()} : 0;
}

// The node keys, which sort before every edge key, form the map's head.
template <class F>
Result<void, StorageError> for_each_node(const MemMap& map, F&& f) {
  for (auto it = map.begin(); it != map.end() && it.key().is_node(); ++it)
    KORVEL_TRY(f(it.key().as_node()->id, it.value()));
  return {};
}

Result<std::set<std::string, std::less<>>, StorageError> label_names_of(
    const NodeWriteRecord& record, const NodeId& id, std::span<const std::string> label_names) {
  std::set<std::string, std::less<>> out;
  for (uint32_t label : record.labels) {
    if (label >= label_names.size())
      return unexpected(StorageError::invariant("node " + id.debug_string() +
                                                " references unknown label id " +
                                                std::to_string(label)));
    out.insert(label_names[label]);
  }
  return out;
}

// The label ids of a node payload, reading past everything else: a staged
// node's liveness and labels are all the label delta needs, and decoding
// every property of every staged node cost a bulk commit more than the rest
// of the delta.
Result<NodeWriteRecord, StorageError> labels_only(const Bytes& payload) {
  json::JsonReader r(payload.view());
  NodeWriteRecord out;
  auto read = r.read_object("struct NodeWriteRecord", [&](json::JsonReader& in, std::string_view key)
                                                          -> Result<void, JsonError> {
    KORVEL_TRY(in.read_colon());
    if (key != "labels") return in.skip_value();
    out.labels.clear();
    return in.read_array("a sequence", [&](json::JsonReader& e) -> Result<void, JsonError> {
      out.labels.push_back(KORVEL_TRY(e.read_u32()));
      return {};
    });
  });
  if (!read) return unexpected(StorageError(r.locate(std::move(read).error())));
  if (auto end = r.finish(); !end) return unexpected(StorageError(std::move(end).error()));
  return out;
}

}  // namespace

std::optional<MemValue> insert(Memtable& table, MemKey key, uint64_t lsn,
                               std::optional<Bytes> payload) {
  const uint64_t key_size = key.approx_size();
  const uint64_t p = payload_len(payload);
  std::optional<MemValue> old =
      table.map_.insert_or_assign(std::move(key), MemValue{std::move(payload), lsn});
  if (!old) {
    table.len_ += 1;
    table.approx_bytes_ += key_size + p + Memtable::kRowOverhead;
  } else {
    // The old payload's length is part of approx_bytes, so this never wraps.
    table.approx_bytes_ = table.approx_bytes_ - payload_len(old->payload) + p;
  }
  return old;
}

namespace {

// The order of MemKey as integers: nodes (group 0) before edges, edges by
// the rank of their type's bytes (1, 2, ...), then src and dst, each as
// big-endian halves; the change's position breaks ties, so equal keys keep
// change order.
struct SortKey {
  uint64_t group, a_hi, a_lo, b_hi, b_lo;
  size_t index;
  auto tie() const { return std::tie(group, a_hi, a_lo, b_hi, b_lo, index); }
  bool same_key(const SortKey& o) const {
    return group == o.group && a_hi == o.a_hi && a_lo == o.a_lo && b_hi == o.b_hi && b_lo == o.b_lo;
  }
};

// Changes per part of the steps of a bulk insert that run on several threads.
constexpr uint64_t kChangesPerPart = uint64_t{1} << 16;

// The bounds of `parts` even slices of n items.
std::vector<size_t> part_bounds(size_t n, size_t parts) {
  std::vector<size_t> bounds(parts + 1);
  for (size_t k = 0; k <= parts; ++k) bounds[k] = n * k / parts;
  return bounds;
}

// The changes' sort keys in change order, cut in parts on several threads.
std::vector<SortKey> sort_keys(std::span<const MemChange> changes, const std::vector<size_t>& bounds) {
  const size_t parts = bounds.size() - 1;
  // The edge types of each part, a run of one type counted once.
  std::vector<std::vector<const std::string*>> part_types(parts);
  run_parts(parts, [&](size_t k) {
    const std::string* last_type = nullptr;
    for (size_t i = bounds[k]; i < bounds[k + 1]; ++i) {
      const MemKey::Edge* e = changes[i].key->as_edge();
      if (e == nullptr || (last_type != nullptr && *last_type == e->edge_type)) continue;
      part_types[k].push_back(&e->edge_type);
      last_type = &e->edge_type;
    }
  });
  std::map<std::string_view, uint64_t> type_rank;
  for (const auto& types : part_types) {
    for (const std::string* t : types) type_rank.emplace(*t, 0);
  }
  uint64_t rank = 0;
  for (auto& [type, r] : type_rank) r = ++rank;
  std::vector<SortKey> keys;
  resize_prefaulted(keys, changes.size());
  run_parts(parts, [&](size_t k) {
    const std::string* last_type = nullptr;
    uint64_t last_rank = 0;
    for (size_t i = bounds[k]; i < bounds[k + 1]; ++i) {
      const MemKey& key = *changes[i].key;
      if (const MemKey::Node* node = key.as_node()) {
        keys[i] = SortKey{0, node->id.hi(), node->id.lo(), 0, 0, i};
        continue;
      }
      const MemKey::Edge& e = *key.as_edge();
      if (last_type == nullptr || *last_type != e.edge_type) {
        last_rank = type_rank.find(e.edge_type)->second;
        last_type = &e.edge_type;
      }
      keys[i] = SortKey{last_rank, e.src.hi(), e.src.lo(), e.dst.hi(), e.dst.lo(), i};
    }
  });
  return keys;
}

// The position of the last change of each key, in key order, from keys
// sorted with ties in change order. Each part takes the runs of equal keys
// that start in it, whichever part they end in.
std::vector<size_t> last_of_each_key(const std::vector<SortKey>& keys, const std::vector<size_t>& bounds) {
  const size_t parts = bounds.size() - 1;
  std::vector<std::vector<size_t>> part_last(parts);
  run_parts(parts, [&](size_t k) {
    size_t i = bounds[k];
    const size_t end = bounds[k + 1];
    while (i < end && i > 0 && keys[i].same_key(keys[i - 1])) ++i;
    std::vector<size_t>& out = part_last[k];
    out.reserve(end - i);
    while (i < end) {
      size_t j = i;
      while (j + 1 < keys.size() && keys[j + 1].same_key(keys[i])) ++j;
      out.push_back(keys[j].index);
      i = j + 1;
    }
  });
  if (parts == 1) return std::move(part_last[0]);
  std::vector<size_t> offsets(parts + 1, 0);
  for (size_t k = 0; k < parts; ++k) offsets[k + 1] = offsets[k] + part_last[k].size();
  std::vector<size_t> last(offsets[parts]);
  run_parts(parts, [&](size_t k) {
    std::copy(part_last[k].begin(), part_last[k].end(), last.begin() + offsets[k]);
    part_last[k] = {};
  });
  return last;
}

}  // namespace

std::vector<size_t> last_changes(std::span<const MemChange> changes) {
  // A bulk commit's changes run to millions: every pass over them is cut
  // in slices on several threads, and the results are the ones a single
  // pass gives.
  const size_t n = changes.size();
  const std::vector<size_t> bounds = part_bounds(n, parts_for(n, kChangesPerPart));
  std::vector<SortKey> keys = sort_keys(changes, bounds);
  auto key_less = [](const SortKey& a, const SortKey& b) { return a.tie() < b.tie(); };
  // Loaders often stage in key order already.
  if (!std::is_sorted(keys.begin(), keys.end(), key_less)) sort_in_parts(keys, key_less);
  return last_of_each_key(keys, bounds);
}

void insert_all(Memtable& table, std::span<const MemChange> changes) {
  const size_t n = changes.size();
  // Below these a rebuild copies more than the inserts would touch.
  constexpr size_t kMinBulk = 64;
  constexpr uint64_t kTableRatio = 8;
  if (n < kMinBulk || n * kTableRatio < table.len()) {
    for (const MemChange& c : changes) (void)insert(table, *c.key, c.lsn, *c.payload);
    return;
  }
  const std::vector<size_t> bounds = part_bounds(n, parts_for(n, kChangesPerPart));
  const std::vector<size_t> last = last_changes(changes);

  // Leaves are built on several threads; the map is the same whatever their number.
  const size_t threads = std::min<size_t>(8, std::max<size_t>(1, std::thread::hardware_concurrency()));
  MemMap built;
  if (table.empty()) {
    // Nothing to merge with: every key takes its last change.
    // With no key changed twice every change counts, taken in staging
    // order: key order jumps about memory once per change.
    const bool every_change = last.size() == n;
    const std::vector<size_t> slices = part_bounds(last.size(), bounds.size() - 1);
    std::vector<uint64_t> part_bytes(slices.size() - 1, 0);
    run_parts(part_bytes.size(), [&](size_t k) {
      for (size_t i = slices[k]; i < slices[k + 1]; ++i) {
        const MemChange& c = changes[every_change ? i : last[i]];
        part_bytes[k] += c.key->approx_size() + payload_len(*c.payload) + Memtable::kRowOverhead;
      }
    });
    uint64_t approx = table.approx_bytes_;
    for (uint64_t b : part_bytes) approx += b;
    const size_t count = last.size();
    built.assign_sorted_at(count, [&changes, &last, count](size_t i) {
      // The changes are read in key order, a cache miss or two each unless
      // fetched ahead: first the change, then what it points at.
      constexpr size_t kAhead = 16;
      if (i + kAhead < count) __builtin_prefetch(&changes[last[i + kAhead]]);
      if (i + kAhead / 2 < count) {
        const MemChange& soon = changes[last[i + kAhead / 2]];
        __builtin_prefetch(soon.key);
        __builtin_prefetch(soon.payload);
      }
      const MemChange& c = changes[last[i]];
      return std::pair<MemKey, MemValue>(*c.key, MemValue{*c.payload, c.lsn});
    }, threads);
    table.map_ = std::move(built);
    table.len_ = last.size();
    table.approx_bytes_ = approx;
    return;
  }

  // Merged with the table's entries: a changed key takes the change.
  struct Pick {
    const MemKey* key;
    const MemValue* kept;     // the table's entry, or
    const MemChange* change;  // the change that replaces or adds it
  };
  std::vector<Pick> picks;
  picks.reserve(table.len() + last.size());
  uint64_t len = table.len_;
  uint64_t approx = table.approx_bytes_;
  const MemMap& map = table.map_;
  auto it = map.begin();
  for (size_t i : last) {
    const MemChange& c = changes[i];
    for (; it != map.end() && it.key() < *c.key; ++it) picks.push_back(Pick{&it.key(), &it.value(), nullptr});
    const uint64_t p = payload_len(*c.payload);
    if (it != map.end() && it.key() == *c.key) {
      approx = approx - payload_len(it.value().payload) + p;
      ++it;
    } else {
      len += 1;
      approx += c.key->approx_size() + p + Memtable::kRowOverhead;
    }
    picks.push_back(Pick{c.key, nullptr, &c});
  }
  for (; it != map.end(); ++it) picks.push_back(Pick{&it.key(), &it.value(), nullptr});

  built.assign_sorted_at(picks.size(), [&picks](size_t i) {
    const Pick& p = picks[i];
    if (p.change) return std::pair<MemKey, MemValue>(*p.key, MemValue{*p.change->payload, p.change->lsn});
    return std::pair<MemKey, MemValue>(*p.key, *p.kept);
  }, threads);
  table.map_ = std::move(built);
  table.len_ = len;
  table.approx_bytes_ = approx;
}

Result<EdgeLookup, StorageError> lookup_edge(const MemMap& map, std::string_view edge_type,
                                             const NodeId& src, const NodeId& dst) {
  const MemValue* value = map.find(MemKey::edge(std::string(edge_type), src, dst));
  if (value == nullptr) return EdgeLookup{EdgeAbsent{}};
  if (!value->payload) return EdgeLookup{EdgeDeleted{}};
  EdgeWriteRecord record = KORVEL_TRY(EdgeWriteRecord::from_json(*value->payload));
  return EdgeLookup{LiveEdge{std::string(edge_type), src, dst, std::move(record.properties),
                             value->lsn}};
}

Result<Claimants, StorageError> claimants_for_node(
    const MemValue* value, const NodeId& id, std::span<const std::string> label_names,
    const std::set<std::string, std::less<>>* names) {
  Claimants out;
  if (value == nullptr || !value->payload) return out;
  NodeWriteRecord record = KORVEL_TRY(NodeWriteRecord::from_json(*value->payload));
  out.labels = KORVEL_TRY(label_names_of(record, id, label_names));
  for (auto& [name, v] : record.properties) {
    if (names != nullptr && !names->contains(name)) continue;
    if (auto key = property_index_key(v)) out.keys.emplace(name, std::move(*key));
  }
  return out;
}

Result<std::optional<ClaimantDelta>, StorageError> claimant_delta(
    std::vector<LabelProperty> cached_pairs, const MemMap& committed, const MemMap& overlay,
    std::span<const std::string> label_names) {
  std::stable_sort(cached_pairs.begin(), cached_pairs.end());
  cached_pairs.erase(std::unique(cached_pairs.begin(), cached_pairs.end()), cached_pairs.end());
  if (cached_pairs.empty()) return std::optional<ClaimantDelta>();

  std::set<std::string, std::less<>> property_names;
  std::map<std::string, std::vector<std::string>, std::less<>> labels_of_property;
  for (const auto& [label, property] : cached_pairs) {
    property_names.insert(property);
    labels_of_property[property].push_back(label);
  }

  ClaimantDelta delta;
  KORVEL_TRY(for_each_node(overlay, [&](const NodeId& id, const MemValue& staged)
                                        -> Result<void, StorageError> {
    const MemValue* old_value = committed.find(MemKey::node(id));
    Claimants old_claims = KORVEL_TRY(claimants_for_node(old_value, id, label_names, &property_names));
    Claimants new_claims = KORVEL_TRY(claimants_for_node(&staged, id, label_names, &property_names));

    // Every property with an old or a new key, in name order.
    std::set<std::string_view> touched;
    for (const auto& [p, k] : old_claims.keys) touched.insert(p);
    for (const auto& [p, k] : new_claims.keys) touched.insert(p);
    auto key_in = [](const Claimants& c, const std::string& label,
                     std::string_view property) -> std::optional<std::string> {
      // The empty label is the any-label index: every node counts.
      if (!label.empty() && !c.labels.contains(label)) return std::nullopt;
      auto it = c.keys.find(property);
      if (it == c.keys.end()) return std::nullopt;
      return it->second;
    };
    for (std::string_view property : touched) {
      auto labels = labels_of_property.find(property);
      if (labels == labels_of_property.end()) continue;
      for (const std::string& label : labels->second) {
        std::optional<std::string> old_key = key_in(old_claims, label, property);
        std::optional<std::string> new_key = key_in(new_claims, label, property);
        if (old_key == new_key) continue;
        delta.changes[LabelProperty(label, std::string(property))].push_back(
            ClaimantChange{std::move(old_key), id, std::move(new_key)});
      }
    }
    return {};
  }));
  delta.cached_pairs = std::move(cached_pairs);
  return std::optional<ClaimantDelta>(std::move(delta));
}

Result<StagedNodes, StorageError> staged_nodes(const MemMap& overlay, std::span<const std::string> label_names) {
  std::vector<std::pair<const NodeId*, const MemValue*>> nodes;
  (void)for_each_node(overlay, [&](const NodeId& id, const MemValue& staged) -> Result<void, StorageError> {
    nodes.emplace_back(&id, &staged);
    return {};
  });
  // Payloads are read independently: contiguous slices on threads of their
  // own, each stopping at its first failure; the earliest one is reported.
  // Each slice keeps its own distinct versions, merged after.
  constexpr size_t kNodesPerReader = 4096;
  constexpr size_t kMaxReaders = 8;
  const size_t parts = std::min(parts_for(nodes.size(), kNodesPerReader), kMaxReaders);
  StagedNodes out;
  out.nodes.resize(nodes.size());
  std::vector<LabelVersions> versions(parts);
  std::vector<std::optional<StorageError>> failed(parts);
  auto read_part = [&](size_t part) {
    const size_t begin = nodes.size() * part / parts;
    const size_t end = nodes.size() * (part + 1) / parts;
    LabelVersions& mine = versions[part];
    const uint32_t missing = mine.intern(NodeLabels{});
    // Nodes in a row mostly carry the same label ids.
    std::optional<std::pair<std::vector<uint32_t>, uint32_t>> last;
    for (size_t i = begin; i < end; ++i) {
      const auto [id, staged] = nodes[i];
      auto one = [&]() -> Result<uint32_t, StorageError> {
        if (!staged->payload) return missing;
        NodeWriteRecord record = KORVEL_TRY(labels_only(*staged->payload));
        if (last && last->first == record.labels) return last->second;
        NodeLabels version{true, KORVEL_TRY(label_names_of(record, *id, label_names))};
        last.emplace(std::move(record.labels), mine.intern(version));
        return last->second;
      }();
      if (!one) {
        failed[part] = std::move(one).error();
        return;
      }
      out.nodes[i] = {*id, *one};
    }
  };
  run_parts(parts, read_part);
  for (std::optional<StorageError>& e : failed) {
    if (e) return unexpected(std::move(*e));
  }
  for (size_t part = 0; part < parts; ++part) {
    std::vector<uint32_t> to_global(versions[part].size());
    for (uint32_t v = 0; v < to_global.size(); ++v) to_global[v] = out.versions.intern(versions[part][v]);
    const size_t begin = nodes.size() * part / parts;
    const size_t end = nodes.size() * (part + 1) / parts;
    for (size_t i = begin; i < end; ++i) out.nodes[i].second = to_global[out.nodes[i].second];
  }
  return out;
}

LabelDelta label_delta(StagedNodes staged, std::span<const NodeLabels> committed) {
  LabelDelta out(std::move(staged));
  for (size_t i = 0; i < committed.size() && i < out.size(); ++i) out.set_old(i, committed[i]);
  return out;
}

}  // namespace memtable

uint32_t LabelVersions::intern(const NodeLabels& version) {
  auto [it, added] = index_.try_emplace(version, static_cast<uint32_t>(distinct_.size()));
  if (added) distinct_.push_back(version);
  return it->second;
}

LabelDelta::LabelDelta(std::initializer_list<LabelDeltaRecord> records) {
  for (const LabelDeltaRecord& r : records) add(r);
}

LabelDelta::LabelDelta(StagedNodes staged) : versions_(std::move(staged.versions)) {
  const uint32_t missing = versions_.intern(NodeLabels{});
  entries_.reserve(staged.nodes.size());
  for (const auto& [id, version] : staged.nodes) entries_.push_back(Entry{id, missing, version});
}

void LabelDelta::add(const LabelDeltaRecord& record) {
  entries_.push_back(Entry{record.id, versions_.intern(record.old_version), versions_.intern(record.new_version)});
}

}  // namespace korvel
