// The node, and all nodes, of a label whose property holds a string.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "korvel/core/keyed_hash.h"
#include "korvel/core/profile.h"
#include "korvel/storage/read/index/property_lookup.h"
#include "korvel/storage/read/index/property_sidecars.h"
#include "korvel/storage/read/index/sidecar_choice.h"
#include "korvel/storage/read/index/sidecar_errors.h"
#include "korvel/storage/read/nodes/node_decode.h"
#include "korvel/storage/read/nodes/sst_node_fold.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/read/snapshot_memo.h"
#include "korvel/storage/sst/bloom.h"
#include "korvel/storage/sst/nodes/decode.h"
#include "korvel/storage/sst/paged_index/lookup.h"

namespace korvel {

namespace {

// Answers which nodes of a label hold a given property value, preferring index reads to a scan of
// the label. Candidate ids are gathered from the memtable index and the per-SST sidecars, then
// usually read back through the node lookups, because the sidecar of an older SST may still list
// an id whose newest version has changed. The string lookups check the records again and fall back
// to scan_label when a sidecar is absent or unusable; the index lookups return nullopt instead and
// leave the fallback to the caller.
constexpr size_t kPropertyLookupCounter = 2;

// Which sidecars may answer: unique or complete equality ones (texts), only
// complete equality ones, or only equality ones that key every scalar.
enum class Sidecars : uint8_t { UniqueOrEquality, Equality, ScalarEquality };

// Ids the memtable index and the sidecars of every covering SST name under
// any of `keys`; none when a sidecar is absent or unusable.
Result<std::optional<std::set<NodeId>>, StorageError> sidecar_candidates(const Snapshot& snap,
                                                                         std::string_view label,
                                                                         std::string_view property,
                                                                         std::span<const std::string> keys,
                                                                         Sidecars usable,
                                                                         const ReadContext* ctx) {
  // The plan is settled from the manifest before an index is read, so an SST without a usable
  // sidecar ends the attempt before any posting is fetched.
  const std::vector<SstDescriptor>& ssts = snap.manifest().ssts;
  std::vector<read::PropertySidecarChoice> plan;
  for (size_t pos = 0; pos < ssts.size(); ++pos) {
    if (ssts[pos].kind != SstKind::Nodes || ssts[pos].row_count == 0) continue;
    // An empty label means any label, so no SST can be ruled out by label then.
    if (!label.empty() && !read::sst_covers_label(snap.manifest(), pos, label)) continue;
    read::PropertySidecarChoice c = read::sst_property_sidecar(ssts[pos], label, property);
    // A unique index maps a key to one id, so the stricter modes drop that choice and ask for a
    // complete equality index even where a unique one exists.
    if (usable != Sidecars::UniqueOrEquality) {
      const EqualityIndexDescriptor* e = read::complete_equality_sidecar(ssts[pos], property);
      // Older sidecars key texts and booleans only.
      if (e != nullptr && usable == Sidecars::ScalarEquality &&
          (e->key_encoding != EqualityKeyEncoding::ScalarV1 || !e->scalar_keys_complete)) {
        e = nullptr;
      }
      c = e ? read::PropertySidecarChoice(e) : read::PropertySidecarChoice(read::SidecarAbsent{});
    }
    // One SST without an index spoils the whole answer: it could hold a match that no other index
    // names, and the partial set would look complete.
    if (std::holds_alternative<read::SidecarAbsent>(c)) return std::nullopt;
    plan.push_back(c);
  }
  // The set merges ids listed by several SSTs or under several keys and hands them on in ascending
  // order. It can still hold ids whose newest version no longer matches.
  std::set<NodeId> out;
  std::shared_ptr<const MemPropertyIndex> mem = KORVEL_TRY(memtable::property_index_lookup(snap, label, property));
  for (const std::string& key : keys) {
    if (const auto* set = mem->find(key)) {
      for (auto it = set->begin(); it != set->end(); ++it) out.insert(*it);
    }
  }
  for (const read::PropertySidecarChoice& c : plan) {
    if (const auto* const* u = std::get_if<const UniquePropertyIndexDescriptor*>(&c)) {
      auto found = read::fetch_paged_unique_values(snap, **u, keys, ctx);
      if (!found) {
        // Ids collected so far are dropped too, since this SST's share of the answer is unknown.
        // Other errors are passed on and end the lookup.
        if (read::is_soft_sidecar_error(found.error())) return std::nullopt;
        return unexpected(std::move(found).error());
      }
      for (const std::string& key : keys) {
        if (auto it = (*found)->find(key); it != (*found)->end()) out.insert(it->second);
      }
    } else {
      auto found = read::fetch_paged_equality_postings(snap, *std::get<const EqualityIndexDescriptor*>(c), keys, ctx);
      if (!found) {
        if (read::is_soft_sidecar_error(found.error())) return std::nullopt;
        return unexpected(std::move(found).error());
      }
      for (const std::string& key : keys) {
        if (auto it = (*found)->find(key); it != (*found)->end()) out.insert(it->second.begin(), it->second.end());
      }
    }
  }
  return out;
}

}  // namespace

// Tries the cheapest source first: the unique property map, then the map memoized by an earlier
// scan, then the sidecars, then a scan of the label. A later source is consulted only when the
// ones before it could not decide, which is not the same as finding nothing.
Result<std::optional<NodeRecord>, StorageError> Snapshot::lookup_node_by_property(
    std::string_view label, std::string_view property, std::string_view value, const ReadContext* ctx) const {
  ProfileSpan span("Snapshot::lookup_node_by_property");
  if (memo_) memo_->add_to_counter(kPropertyLookupCounter);
  const PropertyValue str{std::string(value)};
  // Picks one node when several hold the value: the highest LSN wins, and the smaller id breaks a
  // tie. With id 3 at LSN 7 and ids 5 and 8 at LSN 9, the answer is id 5. Ids whose current record
  // is gone or holds another value are skipped, as an index may list them from an older version.
  auto best_of = [&](auto&& ids) -> Result<std::optional<NodeRecord>, StorageError> {
    std::optional<NodeRecord> best;
    for (const NodeId& id : ids) {
      std::optional<NodeRecord> r = KORVEL_TRY(lookup_node(label, id, ctx));
      if (!r || !read::holds_string(*r, property, value)) continue;
      if (!best || r->lsn > best->lsn || (r->lsn == best->lsn && r->id < best->id)) best = std::move(r);
    }
    return best;
  };
  // An engaged result settles the question even when it names no id; best_of then returns nullopt
  // without touching the sidecars.
  if (auto decided = KORVEL_TRY(read::probe_unique_property_map(*this, label, property, str, ctx))) {
    return best_of(*decided);
  }
  if (memo_) {
    // The map was filled by a scan of the whole label for the same generation, so a value it lacks
    // is known to be absent and needs no further search.
    if (auto map = memo_->property_value_map(label, property, generation_.value_or(memo_->generation()))) {
      auto it = map->find(value);
      if (it == map->end()) return std::nullopt;
      return lookup_node(label, it->second, ctx);
    }
  }
  // Without a node SST there is no sidecar to consult, so control goes to the scan, whose map then
  // serves later lookups through the memo.
  bool any_node_sst = false;
  for (const SstDescriptor& d : manifest().ssts) any_node_sst |= d.kind == SstKind::Nodes;
  if (any_node_sst) {
    ProfileSpan sidecar("Snapshot::lookup_node_by_property.sidecar");
    const std::string key(value);
    auto cands = KORVEL_TRY(sidecar_candidates(*this, label, property, {&key, 1}, Sidecars::UniqueOrEquality, ctx));
    if (cands) return best_of(*cands);
  }

  std::vector<NodeRecord> rows = KORVEL_TRY(scan_label(label, ctx));
  std::optional<NodeRecord> result;
  auto map = std::make_shared<SnapshotMemo::PropertyValueMap>();
  for (NodeRecord& r : rows) {
    auto p = r.properties.find(property);
    if (p == r.properties.end()) continue;
    const auto* s = std::get_if<std::string>(&p->second.v);
    if (s == nullptr) continue;
    // This must come before the move below: `s` points into `r`, and both the string and the id
    // are copied out while `r` is still whole. Where rows share a value, the later row replaces
    // the earlier one in the map and in `result` alike.
    map->insert_or_assign(*s, r.id);
    if (*s == value) result = std::move(r);
  }
  // Stored under the same generation expression that the lookup above uses, or later calls would
  // not find it. The map covers all string values of the property, not just the one asked for.
  if (memo_) {
    memo_->store_property_value_map(std::string(label), std::string(property), std::move(map),
                                    generation_.value_or(memo_->generation()));
  }
  return result;
}

// Needs every holder of the value, so it asks for complete equality indexes and never accepts a
// unique one, which could name just one id per SST. When the sidecars cannot answer, the label is
// scanned and filtered in place.
Result<std::vector<NodeRecord>, StorageError> Snapshot::lookup_nodes_by_property(
    std::string_view label, std::string_view property, std::string_view value, const ReadContext* ctx) const {
  ProfileSpan span("Snapshot::lookup_nodes_by_property");
  if (memo_) memo_->add_to_counter(kPropertyLookupCounter);
  const PropertyValue str{std::string(value)};
  auto fetch = [&](auto&& ids) -> Result<std::vector<NodeRecord>, StorageError> {
    std::vector<NodeRecord> out;
    for (const NodeId& id : ids) {
      std::optional<NodeRecord> r = KORVEL_TRY(lookup_node(label, id, ctx));
      if (r && read::holds_string(*r, property, value)) out.push_back(std::move(*r));
    }
    // The ids may come from the unique property map or from a sorted set; sorting here makes the
    // order of the result independent of the source.
    std::sort(out.begin(), out.end(), [](const NodeRecord& a, const NodeRecord& b) { return a.id < b.id; });
    return out;
  };
  if (auto decided = KORVEL_TRY(read::probe_unique_property_map(*this, label, property, str, ctx))) {
    return fetch(*decided);
  }
  {
    ProfileSpan sidecar("Snapshot::lookup_nodes_by_property.sidecar");
    const std::string key(value);
    auto cands = KORVEL_TRY(sidecar_candidates(*this, label, property, {&key, 1}, Sidecars::Equality, ctx));
    if (cands) return fetch(*cands);
  }
  std::vector<NodeRecord> rows = KORVEL_TRY(scan_label(label, ctx));
  std::erase_if(rows, [&](const NodeRecord& r) { return !read::holds_string(r, property, value); });
  return rows;
}

// Returns nodes listed under any of `keys`, which may encode any scalar, hence the demand for
// sidecars that key every scalar. nullopt says the indexes could not answer, while an empty vector
// says they found nothing. The records are not checked against `keys`: an id listed by an older
// SST may now hold another value, so the result can contain more than the matches.
Result<std::optional<std::vector<NodeRecord>>, StorageError> Snapshot::lookup_nodes_by_index_keys(
    std::string_view label, std::string_view property, std::span<const std::string> keys,
    const ReadContext* ctx) const {
  ProfileSpan span("Snapshot::lookup_nodes_by_index_keys");
  if (memo_) memo_->add_to_counter(kPropertyLookupCounter);
  std::optional<std::set<NodeId>> candidates =
      KORVEL_TRY(sidecar_candidates(*this, label, property, keys, Sidecars::ScalarEquality, ctx));
  if (!candidates) return std::nullopt;
  // Copied in ascending order from the set; the batched lookup answers by position, so the output
  // keeps that order once the empty slots are dropped.
  const std::vector<NodeId> ids(candidates->begin(), candidates->end());
  std::vector<std::optional<NodeRecord>> nodes = KORVEL_TRY(batch_lookup_nodes(label, ids, ctx));
  std::vector<NodeRecord> out;
  out.reserve(nodes.size());
  for (std::optional<NodeRecord>& n : nodes) {
    if (n) out.push_back(std::move(*n));
  }
  return std::optional<std::vector<NodeRecord>>(std::move(out));
}

namespace {

// Candidates beyond this share of the stored node rows cost more read one at
// a time than a scan of the label.
constexpr uint64_t kRangeCandidateShare = 16;
constexpr uint64_t kRangeCandidateFloor = 1024;

// One id an SST's equality index lists under `key`.
struct KeyedCandidate {
  NodeId id;
  std::string key;
  size_t sst;  // position in the manifest's SST list
};

// Whether the listing of `sst` may stand for the node's newest version:
// no other node SST may hold a newer one (LSNs, key range, then bloom
// filter). An SST whose versions all precede this one's cannot, so the
// SSTs that older loads left beside it cost nothing.
Result<bool, StorageError> only_version_in(const Snapshot& snap, const NodeId& id, size_t sst, uint64_t probes) {
  SstKey key;
  std::copy(id.bytes.begin(), id.bytes.end(), key.begin());
  // Versions in the listing SST start at this LSN. If it is 50, an SST whose max_lsn is 49 is
  // passed over, while one at 50 or more still has its bloom filter asked.
  const uint64_t oldest_here = snap.manifest().ssts[sst].min_lsn;
  for (size_t pos : snap.manifest_index().node_ssts_for_key(key)) {
    const SstDescriptor& d = snap.manifest().ssts[pos];
    if (pos == sst || d.kind != SstKind::Nodes || d.row_count == 0 || d.max_lsn < oldest_here) continue;
    const std::shared_ptr<const BloomFilter> bloom = KORVEL_TRY(read::node_bloom_filter(snap, d, probes));
    // A missing filter counts as a possible hit. A wrong "false" costs one extra read, whereas a
    // wrong "true" would return an outdated value.
    if (!bloom || bloom->may_contain(id)) return false;
  }
  return true;
}

}  // namespace

// Works in stages: plan from the manifest, gather candidates up to a cap, answer what index keys
// alone can prove, then read the others. The result ascends by id and is projected to `keep` when
// that is given. nullopt means the indexes cannot answer or name too many ids, so the caller must
// take another path. Records that are read back are not checked against the ranges, so some may
// lie outside them.
Result<std::optional<std::vector<NodeRecord>>, StorageError> Snapshot::lookup_nodes_by_index_ranges(
    std::string_view label, std::string_view property, std::span<const PagedKeyRange> ranges, bool strings_only,
    const std::vector<std::string>* keep, const ReadContext* ctx) const {
  using Out = std::optional<std::vector<NodeRecord>>;
  ProfileSpan span("Snapshot::lookup_nodes_by_index_ranges");
  if (memo_) memo_->add_to_counter(kPropertyLookupCounter);
  const std::vector<SstDescriptor>& ssts = manifest().ssts;
  uint64_t rows = memtable_len() + staged_len();
  std::vector<std::pair<size_t, const EqualityIndexDescriptor*>> plan;
  // The newest version any node SST may hold.
  std::optional<uint64_t> newest_in_ssts;
  for (size_t pos = 0; pos < ssts.size(); ++pos) {
    // Taken before the skips below, so it also covers SSTs of other labels. That can only raise
    // the bound and send more ids to the full lookup.
    if (ssts[pos].kind == SstKind::Nodes) newest_in_ssts = std::max(newest_in_ssts.value_or(0), ssts[pos].max_lsn);
    if (ssts[pos].kind != SstKind::Nodes || ssts[pos].row_count == 0) continue;
    rows += ssts[pos].row_count;
    if (!read::sst_covers_label(manifest(), pos, label)) continue;
    const EqualityIndexDescriptor* e = read::complete_equality_sidecar(ssts[pos], property);
    // Older sidecars key texts and booleans only.
    if (e != nullptr && !strings_only &&
        (e->key_encoding != EqualityKeyEncoding::ScalarV1 || !e->scalar_keys_complete)) {
      e = nullptr;
    }
    if (e == nullptr) return Out{};
    plan.emplace_back(pos, e);
  }
  // With 160,000 rows the cap is 10,000 candidates; with 8,000 rows a sixteenth would be 500, so
  // the floor of 1,024 applies. Rows of other labels count as well, since they were added before
  // the label test.
  const uint64_t cap = std::max(kRangeCandidateFloor, rows / kRangeCandidateShare);

  // A projection that keeps at most the indexed property may be answered
  // from the keys of a sidecar whose build vouches that every listed node
  // carries exactly this label and that each key names its value.
  const bool keys_suffice = keep != nullptr && std::all_of(keep->begin(), keep->end(),
                                                           [&](const std::string& k) { return k == property; });
  const std::optional<uint32_t> label_id = manifest().label_dict.id_of(label);
  // Decided per sidecar, so one call may take keys from some SSTs and bare ids from others. An
  // empty `keep` also qualifies, as then only the id and label are wanted.
  auto by_key = [&](const EqualityIndexDescriptor& e) {
    return keys_suffice && label_id && e.sole_label == label_id && e.typed_keys_exact;
  };

  // Distinct ids, ascending; repeats are dropped only when they could
  // push the count past the cap.
  std::vector<NodeId> ids;
  std::vector<KeyedCandidate> keyed;
  // Sorting is put off until the raw count passes the cap. With a cap of 1,024, 1,000 ids and 100
  // keyed entries trigger it; if 900 distinct ids remain, the total of 1,000 passes. Keyed entries
  // are not merged, so their repeats count in full.
  auto over_cap = [&] {
    if (ids.size() + keyed.size() <= cap) return false;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids.size() + keyed.size() > cap;
  };
  std::shared_ptr<const MemPropertyIndex> mem = KORVEL_TRY(memtable::property_index_lookup(*this, label, property));
  for (const PagedKeyRange& range : ranges) {
    for (auto it = mem->postings.lower_bound(range.low); it != mem->postings.end(); ++it) {
      if (!range.below_high(it.key())) break;
      // The search starts at the low bound itself, so a key equal to a bound that the range
      // excludes has to be stepped over.
      if (!range.above_low(it.key())) continue;
      for (auto id = it.value().begin(); id != it.value().end(); ++id) ids.push_back(*id);
      if (over_cap()) return Out{};
    }
  }
  for (const auto& [pos, e] : plan) {
    const bool keys = by_key(*e);
    for (const PagedKeyRange& range : ranges) {
      auto found = read::fetch_equality_key_range(*this, *e, range, cap, ctx, keys);
      if (!found) {
        if (read::is_soft_sidecar_error(found.error())) return Out{};
        return unexpected(std::move(found).error());
      }
      // The whole call gives up, since answering from a list that was cut short would lose
      // matches.
      if (found->over) return Out{};
      if (keys) {
        for (size_t i = 0; i < found->ids.size(); ++i) {
          keyed.push_back(KeyedCandidate{found->ids[i], std::move(found->keys[i]), pos});
        }
      } else {
        ids.insert(ids.end(), found->ids.begin(), found->ids.end());
      }
      if (over_cap()) return Out{};
    }
  }

  // A listed id stands as its node when no newer version can exist: none in
  // the memtable or the staged writes, none in another SST; the rest are read.
  std::vector<NodeRecord> confirmed;
  if (!keyed.empty()) {
    std::vector<NodeId> keyed_ids;
    keyed_ids.reserve(keyed.size());
    for (const KeyedCandidate& c : keyed) keyed_ids.push_back(c.id);
    // Runs parallel to `keyed`: entries[i] is the memtable or staged version of keyed[i], if there
    // is one.
    const std::vector<std::optional<MemValue>> entries = node_entries(keyed_ids);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // Ids read anyway; those pushed below follow, unsorted.
    const auto read_end = ids.end() - ids.begin();
    std::vector<NodeId> listed = keyed_ids;
    std::sort(listed.begin(), listed.end());
    for (size_t i = 0; i < keyed.size(); ++i) {
      const KeyedCandidate& c = keyed[i];
      const auto same = std::equal_range(listed.begin(), listed.end(), c.id);
      std::optional<PropertyValue> value;
      // An id listed twice, by two SSTs or under two keys, is ambiguous and gets read, as does one
      // that `ids` already holds. The version check comes last because it may have to load bloom
      // filters.
      if (!entries[i] && same.second - same.first == 1 &&
          !std::binary_search(ids.begin(), ids.begin() + read_end, c.id) &&
          KORVEL_TRY(only_version_in(*this, c.id, c.sst, keyed.size()))) {
        value = value_of_index_key(c.key);
      }
      if (!value) {
        // Appending may reallocate `ids`, which is why the sorted prefix is kept as an offset and
        // not as an iterator. A key that yields no value lands here too.
        ids.push_back(c.id);
        continue;
      }
      NodeRecord r;
      r.id = c.id;
      // Keyed entries exist only if by_key saw a label id and a non-null `keep`, so both
      // dereferences hold.
      const uint32_t sole = *label_id;
      r.labels = nodes::label_names({&sole, 1}, label_dictionary(), ssts[c.sst].scope);
      if (!keep->empty()) r.properties.emplace(std::string(property), std::move(*value));
      confirmed.push_back(std::move(r));
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Ids whose memtable or staged version is newer than any an SST holds are
  // answered from it, read straight rather than through the batched lookup's
  // caches and SST probes; the rest take the batched lookup.
  std::vector<NodeRecord> from_memtable;
  std::vector<NodeId> rest;
  if (!ids.empty()) {
    std::vector<std::string> names;
    if (keep) {
      names = *keep;
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
    }
    const std::vector<std::optional<MemValue>> entries = node_entries(ids);
    for (size_t i = 0; i < ids.size(); ++i) {
      // An entry at LSN 91 is final when no node SST goes beyond 90; at 90 or below, an SST could
      // hold the newer version. Without any node SST, an entry is enough by itself.
      if (!entries[i] || (newest_in_ssts && entries[i]->lsn <= *newest_in_ssts)) {
        rest.push_back(ids[i]);
        continue;
      }
      std::optional<NodeRecord> record =
          KORVEL_TRY(read::memtable_record(ids[i], *entries[i], label_dictionary(), keep ? &names : nullptr));
      // Deleted nodes and nodes that no longer carry the label drop out here, a test the batched
      // lookup makes for `rest` itself.
      if (!record || !record->labels.contains(label)) continue;
      from_memtable.push_back(std::move(*record));
    }
  }
  std::vector<std::optional<NodeRecord>> nodes;
  if (!rest.empty()) {
    nodes = keep ? KORVEL_TRY(batch_lookup_nodes_projected(label, rest, *keep, ctx))
                 : KORVEL_TRY(batch_lookup_nodes(label, rest, ctx));
  }
  std::vector<NodeRecord> out = std::move(from_memtable);
  // Each part ascends by id; together they are sorted again.
  const bool merged = !out.empty() && !nodes.empty();
  out.reserve(out.size() + nodes.size() + confirmed.size());
  for (std::optional<NodeRecord>& n : nodes) {
    if (n) out.push_back(std::move(*n));
  }
  // A single ascending part needs no sort; it is done only when parts were joined.
  if (merged || !confirmed.empty()) {
    out.insert(out.end(), std::make_move_iterator(confirmed.begin()), std::make_move_iterator(confirmed.end()));
    std::sort(out.begin(), out.end(), [](const NodeRecord& a, const NodeRecord& b) { return a.id < b.id; });
  }
  return Out(std::move(out));
}

}  // namespace korvel
