// The first k node ids of a label in ascending or descending order of a
// string property, from the unique and equality sidecars and the memtable
// index: sources are merged by (key, id) (keys from the greatest when
// descending, equal keys by ascending id either way), candidates confirmed
// against the nodes in batches, and equality sidecars read only as far as a
// growing id budget from the end the order starts at, when their paged form
// allows it. Any doubt about a sidecar means no answer, never a wrong one.
#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <span>

#include "korvel/core/profile.h"
#include "korvel/storage/cache/cache_values.h"
#include "korvel/storage/read/index/equality_prefix.h"
#include "korvel/storage/read/index/property_lookup.h"
#include "korvel/storage/read/index/property_sidecars.h"
#include "korvel/storage/read/index/sidecar_choice.h"
#include "korvel/storage/read/index/sidecar_errors.h"
#include "korvel/storage/read/nodes/memtable_nodes.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/sst/paged_index/lookup.h"

namespace korvel {
namespace {

constexpr size_t kConfirmBatch = 256;
using Ids = std::optional<std::vector<NodeId>>;
using Postings = std::map<std::string, std::vector<NodeId>>;

Result<void, StorageError> check_deadline(const ReadContext* ctx) {
  if (ReadContext::check(ctx) != ReadContext::Status::Ok)
    return unexpected(StorageError(StorageError::Timeout{}));
  return {};
}

bool eligible(const Snapshot& snap, std::string_view label, std::string_view property) {
  auto it = snap.manifest().schema.labels.find(std::string(label));
  if (it == snap.manifest().schema.labels.end()) return false;
  for (const PropertyDef& p : it->second.properties) {
    if (p.name != property) continue;
    const bool text = p.data_type.kind == DataType::Kind::Utf8 || p.data_type.kind == DataType::Kind::LargeUtf8;
    return (p.unique || p.indexed) && text;
  }
  return false;
}

using Item = std::pair<std::string, NodeId>;

// Whether (ak, aid) comes first in the merge: keys ascending or descending,
// equal keys by ascending id, as a stable sort of the label's id-ordered
// scan leaves them.
bool item_less(std::string_view ak, const NodeId& aid, std::string_view bk, const NodeId& bid, bool descending) {
  if (int c = ak.compare(bk); c != 0) return descending ? c > 0 : c < 0;
  return aid < bid;
}

// One source of the merge, over a map that outlives it: its keys from the
// smallest, or from the greatest when descending; a key's ids in list order.
class Cursor {
 public:
  static std::optional<Cursor> over(const UniqueSidecarMap* map, bool descending) {
    Cursor c;
    c.unique_ = map;
    c.descending_ = descending;
    if (map->empty()) return std::nullopt;
    c.uit_ = descending ? std::prev(map->end()) : map->begin();
    return c;
  }
  static std::optional<Cursor> over(const Postings* map, bool truncated, bool descending) {
    Cursor c;
    c.postings_ = map;
    c.truncated_ = truncated;
    c.descending_ = descending;
    if (map->empty()) return std::nullopt;
    c.pit_ = descending ? std::prev(map->end()) : map->begin();
    if (!c.skip_empty()) return std::nullopt;
    return c;
  }

  bool has_head() const { return !exhausted_; }
  std::string_view key() const { return unique_ ? std::string_view(uit_->first) : std::string_view(pit_->first); }
  const NodeId& id() const { return unique_ ? uit_->second : pit_->second[position_]; }
  bool truncated() const { return truncated_; }
  const std::optional<Item>& last() const { return last_; }

  void advance() {
    Item before{std::string(key()), id()};
    if (unique_) {
      if (!step(uit_, *unique_)) finish(std::move(before));
      return;
    }
    if (++position_ < pit_->second.size()) return;
    position_ = 0;
    if (!step(pit_, *postings_) || !skip_empty()) finish(std::move(before));
  }

 private:
  // Moves to the next key in the cursor's direction; false past the end.
  template <class It, class Map>
  bool step(It& it, const Map& map) const {
    if (descending_) {
      if (it == map.begin()) return false;
      --it;
      return true;
    }
    return ++it != map.end();
  }
  // Moves past keys with no ids; false when none is left.
  bool skip_empty() {
    while (pit_->second.empty()) {
      if (!step(pit_, *postings_)) return false;
    }
    return true;
  }
  void finish(Item before) {
    last_ = std::move(before);
    exhausted_ = true;
  }

  const UniqueSidecarMap* unique_ = nullptr;
  const Postings* postings_ = nullptr;
  UniqueSidecarMap::const_iterator uit_;
  Postings::const_iterator pit_;
  size_t position_ = 0;
  bool truncated_ = false;
  bool descending_ = false;
  bool exhausted_ = false;
  std::optional<Item> last_;
};

struct Candidate {
  size_t position;  // in the node SST list
  std::variant<const UniquePropertyIndexDescriptor*, const EqualityIndexDescriptor*> sidecar;
};

// The sidecar read: the prefix (the suffix when descending) when the paged
// copy is sound, else the whole object; none when the whole object cannot be
// trusted either.
Result<std::optional<std::pair<std::shared_ptr<const Postings>, bool>>, StorageError> read_equality(
    const Snapshot& snap, const EqualityIndexDescriptor& d, uint64_t budget, bool descending,
    const ReadContext* ctx) {
  using Out = std::optional<std::pair<std::shared_ptr<const Postings>, bool>>;
  if (d.paged) {
    const std::string path = snap.paths().resolve_descriptor_path(d.paged->path);
    auto prefix = read::read_equality_prefix(*snap.store(), path, budget, ctx, descending);
    if (prefix && prefix->entry_count == d.distinct_values) {
      const bool truncated = prefix->truncated;
      return Out(std::in_place, std::make_shared<const Postings>(std::move(prefix->entries)), truncated);
    }
    if (!prefix && !read::is_soft_sidecar_error(prefix.error())) return unexpected(std::move(prefix).error());
  }
  if (d.format == PropertyIndexFormat::PagedV1) {
    auto body = snap.fetch_sst_bytes(d.path);
    if (!body) {
      if (read::is_soft_sidecar_error(body.error())) return Out{};
      return unexpected(std::move(body).error());
    }
    auto whole = read::decode_paged_equality_whole(*body, snap.paths().resolve_descriptor_path(d.path),
                                                   d.distinct_values, ctx);
    if (!whole) {
      if (read::is_soft_sidecar_error(whole.error())) return Out{};
      return unexpected(std::move(whole).error());
    }
    return Out(std::in_place, std::make_shared<const Postings>(std::move(whole->entries)), false);
  }
  auto whole = read::fetch_equality_sidecar(snap, d);
  if (!whole) {
    if (read::is_soft_sidecar_error(whole.error())) return Out{};
    return unexpected(std::move(whole).error());
  }
  return Out(std::in_place, std::move(*whole), false);
}

// The live nodes of `label` whose value of `property` is not a text (null
// included), ascending by id: a descending order puts them first. A node
// SST's statistics count the nodes without a scalar value (null, list,
// map); its other scalars are listed in a complete sidecar under keys of
// their kind's form ("i:..." and the like, which a text may share). The
// memtable can hold any value and is small, so its nodes are looked up.
// None when some SST may hold a null or lacks such a sidecar.
Result<std::optional<std::vector<NodeId>>, StorageError> non_text_nodes(const Snapshot& snap, std::string_view label,
                                                                      std::string_view property,
                                                                      const std::vector<Candidate>& candidates,
                                                                      const ReadContext* ctx) {
  const std::optional<uint32_t> label_id = snap.manifest().label_dict.id_of(label);
  for (const Candidate& c : candidates) {
    const std::vector<PerLabelPropertyStat>& stats = snap.manifest().ssts[c.position].per_label_property_stats;
    const auto stat = std::find_if(stats.begin(), stats.end(), [&](const PerLabelPropertyStat& s) {
      return label_id && s.label_id == *label_id && s.property == property;
    });
    if (stat == stats.end() || stat->null_count > 0) return Ids{};
  }
  std::vector<PagedKeyRange> typed;
  for (const char kind : std::string_view("bdfitx")) {
    typed.push_back(PagedKeyRange{std::string{kind, ':'}, true, std::string{kind, ';'}, false});
  }
  auto listed = KORVEL_TRY(snap.lookup_nodes_by_index_ranges(label, property, typed, false, nullptr, ctx));
  if (!listed) return Ids{};
  std::vector<NodeId> members;
  for (const NodeRecord& r : *listed) members.push_back(r.id);
  std::shared_ptr<const PSet<NodeId>> committed;
  if (snap.staged() == nullptr) committed = KORVEL_TRY(memtable::label_members(snap, label));
  if (committed) {
    for (auto it = committed->begin(); it != committed->end(); ++it) members.push_back(*it);
  } else {
    KORVEL_TRY(read::walk_memtable_nodes(
        snap, [&](const NodeId& id, const MemValue& value) -> Result<bool, StorageError> {
          if (!value.is_tombstone()) members.push_back(id);
          return true;
        }));
  }
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  std::vector<NodeId> out;
  for (size_t at = 0; at < members.size(); at += kConfirmBatch) {
    KORVEL_TRY(check_deadline(ctx));
    const std::span<const NodeId> batch =
        std::span<const NodeId>(members).subspan(at, std::min(kConfirmBatch, members.size() - at));
    auto nodes = KORVEL_TRY(snap.batch_lookup_nodes(label, batch, ctx));
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!nodes[i]) continue;
      auto value = nodes[i]->properties.find(std::string(property));
      if (value == nodes[i]->properties.end() || value->second.get_if<std::string>() == nullptr)
        out.push_back(batch[i]);
    }
  }
  return Ids(std::move(out));
}

}  // namespace

Result<std::optional<std::vector<NodeId>>, StorageError> Snapshot::ordered_node_ids_by_string_property(
    std::string_view label, std::string_view property, uint64_t k, bool descending, const ReadContext* ctx) const {
  ProfileSpan span("Snapshot::ordered_node_ids_by_string_property");
  if (k == 0) return Ids(std::in_place);
  if (!eligible(*this, label, property)) return Ids{};

  std::vector<Candidate> candidates;
  const std::vector<SstDescriptor>& ssts = manifest().ssts;
  for (size_t pos = 0; pos < ssts.size(); ++pos) {
    if (ssts[pos].kind != SstKind::Nodes || ssts[pos].row_count == 0) continue;
    if (!read::sst_covers_label(manifest(), pos, label)) continue;
    const read::PropertySidecarChoice choice = read::sst_property_sidecar(ssts[pos], label, property);
    if (const auto* u = std::get_if<const UniquePropertyIndexDescriptor*>(&choice)) {
      candidates.push_back(Candidate{pos, *u});
    } else if (const auto* e = std::get_if<const EqualityIndexDescriptor*>(&choice)) {
      candidates.push_back(Candidate{pos, *e});
    } else {
      return Ids{};  // nodes of this SST cannot be found through a sidecar
    }
  }

  // Descending, the nodes without a text come first, all of them (the
  // caller sorts them among themselves); the texts fill what is left of k.
  std::vector<NodeId> leading;
  if (descending) {
    auto found = KORVEL_TRY(non_text_nodes(*this, label, property, candidates, ctx));
    if (!found) return Ids{};
    leading = std::move(*found);
    if (leading.size() >= k) return Ids(std::move(leading));
  }
  const uint64_t texts = k - leading.size();

  std::vector<std::shared_ptr<const UniqueSidecarMap>> unique_maps;
  for (const Candidate& c : candidates) {
    const auto* u = std::get_if<const UniquePropertyIndexDescriptor*>(&c.sidecar);
    if (u == nullptr) continue;
    auto map = read::fetch_unique_sidecar(*this, **u);
    if (!map) {
      if (read::is_soft_sidecar_error(map.error())) return Ids{};
      return unexpected(std::move(map).error());
    }
    unique_maps.push_back(std::move(*map));
  }

  std::shared_ptr<const MemPropertyIndex> mem = KORVEL_TRY(memtable::property_index_lookup(*this, label, property));
  Postings memtable_map;
  for (auto it = mem->postings.begin(); it != mem->postings.end(); ++it) {
    std::vector<NodeId>& ids = memtable_map[it.key()];
    for (auto id = it.value().begin(); id != it.value().end(); ++id) ids.push_back(*id);
    std::sort(ids.begin(), ids.end());
  }

  uint64_t budget = texts;
  for (;;) {
    std::vector<Cursor> cursors;
    std::vector<std::shared_ptr<const Postings>> prefixes;
    bool unplaceable = false;
    for (const auto& map : unique_maps) {
      if (auto c = Cursor::over(map.get(), descending)) cursors.push_back(std::move(*c));
    }
    for (const Candidate& c : candidates) {
      const auto* e = std::get_if<const EqualityIndexDescriptor*>(&c.sidecar);
      if (e == nullptr) continue;
      auto read = KORVEL_TRY(read_equality(*this, **e, budget, descending, ctx));
      if (!read) return Ids{};
      auto& [map, truncated] = *read;
      prefixes.push_back(map);
      if (auto cur = Cursor::over(map.get(), truncated, descending)) {
        cursors.push_back(std::move(*cur));
      } else if (truncated) {
        unplaceable = true;
      }
    }
    if (auto c = Cursor::over(&memtable_map, false, descending)) cursors.push_back(std::move(*c));

    std::vector<NodeId> output;
    std::optional<Item> cutoff;
    std::set<Item> seen;
    while (output.size() < texts) {
      KORVEL_TRY(check_deadline(ctx));
      const uint64_t target = std::min<uint64_t>(texts - output.size(), kConfirmBatch);
      std::vector<Item> batch;
      while (batch.size() < target) {
        Cursor* best = nullptr;
        for (Cursor& c : cursors) {
          if (c.has_head() &&
              (best == nullptr || item_less(c.key(), c.id(), best->key(), best->id(), descending)))
            best = &c;
        }
        if (best == nullptr) break;
        Item item{std::string(best->key()), best->id()};
        best->advance();
        if (seen.insert(item).second) batch.push_back(std::move(item));
      }
      if (batch.empty()) break;
      std::vector<NodeId> ids;
      ids.reserve(batch.size());
      for (const Item& item : batch) ids.push_back(item.second);
      auto nodes = KORVEL_TRY(batch_lookup_nodes(label, ids, ctx));
      for (size_t i = 0; i < batch.size() && output.size() < texts; ++i) {
        if (!nodes[i] || !read::holds_string(*nodes[i], property, batch[i].first)) continue;
        cutoff = batch[i];
        output.push_back(batch[i].second);
      }
    }

    bool retry = false;
    if (output.size() == texts) {
      retry = unplaceable;
      for (const Cursor& c : cursors) {
        if (retry || !c.truncated()) continue;
        std::optional<Item> at;
        if (c.has_head()) {
          at = Item{std::string(c.key()), c.id()};
        } else {
          at = c.last();
        }
        if (!at || item_less(at->first, at->second, cutoff->first, cutoff->second, descending)) retry = true;
      }
    } else {
      retry = unplaceable;
      for (const Cursor& c : cursors) retry = retry || c.truncated();
      // Every source read through and too few texts: ascending, the rest
      // of the answer is nodes without one, which no source lists; those
      // came first when descending, so the answer is whole.
      if (!retry && !descending) return Ids{};
    }
    if (!retry) {
      leading.insert(leading.end(), output.begin(), output.end());
      return Ids(std::move(leading));
    }
    const uint64_t grown = budget < (uint64_t{1} << 62) ? budget * 4 : std::numeric_limits<uint64_t>::max();
    if (grown <= budget) return Ids{};
    budget = grown;
  }
}

}  // namespace korvel
