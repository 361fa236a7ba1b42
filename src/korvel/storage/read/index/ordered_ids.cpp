// The first k node ids of a label in ascending order of a string property,
// from the unique and equality sidecars and the memtable index: sources are
// merged by (key, id), candidates confirmed against the nodes in batches, and
// equality sidecars read only as far as a growing id budget when their paged
// form allows it. Any doubt about a sidecar means no answer, never a wrong one.
#include <algorithm>
#include <limits>
#include <memory>
#include <set>

#include "korvel/core/profile.h"
#include "korvel/storage/cache/cache_values.h"
#include "korvel/storage/read/index/equality_prefix.h"
#include "korvel/storage/read/index/property_lookup.h"
#include "korvel/storage/read/index/property_sidecars.h"
#include "korvel/storage/read/index/sidecar_choice.h"
#include "korvel/storage/read/index/sidecar_errors.h"
#include "korvel/storage/read/snapshot.h"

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

bool item_less(std::string_view ak, const NodeId& aid, std::string_view bk, const NodeId& bid) {
  if (int c = ak.compare(bk); c != 0) return c < 0;
  return aid < bid;
}

// One source of the merge, over a map that outlives it.
class Cursor {
 public:
  static std::optional<Cursor> over(const UniqueSidecarMap* map) {
    Cursor c;
    c.unique_ = map;
    c.uit_ = map->begin();
    if (c.uit_ == map->end()) return std::nullopt;
    return c;
  }
  static std::optional<Cursor> over(const Postings* map, bool truncated) {
    Cursor c;
    c.postings_ = map;
    c.truncated_ = truncated;
    c.pit_ = map->begin();
    c.skip_empty();
    if (c.pit_ == map->end()) return std::nullopt;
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
      if (++uit_ == unique_->end()) finish(std::move(before));
      return;
    }
    if (++position_ < pit_->second.size()) return;
    ++pit_;
    position_ = 0;
    skip_empty();
    if (pit_ == postings_->end()) finish(std::move(before));
  }

 private:
  void skip_empty() {
    while (pit_ != postings_->end() && pit_->second.empty()) ++pit_;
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
  bool exhausted_ = false;
  std::optional<Item> last_;
};

struct Candidate {
  size_t position;  // in the node SST list
  std::variant<const UniquePropertyIndexDescriptor*, const EqualityIndexDescriptor*> sidecar;
};

// The sidecar read per step 8: the prefix when the paged copy is sound, else
// the whole object; none when the whole object cannot be trusted either.
Result<std::optional<std::pair<std::shared_ptr<const Postings>, bool>>, StorageError> read_equality(
    const Snapshot& snap, const EqualityIndexDescriptor& d, uint64_t budget, const ReadContext* ctx) {
  using Out = std::optional<std::pair<std::shared_ptr<const Postings>, bool>>;
  if (d.paged) {
    const std::string path = snap.paths().resolve_descriptor_path(d.paged->path);
    auto prefix = read::read_equality_prefix(*snap.store(), path, budget, ctx);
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

}  // namespace

Result<std::optional<std::vector<NodeId>>, StorageError> Snapshot::ordered_node_ids_by_string_property(
    std::string_view label, std::string_view property, uint64_t k, const ReadContext* ctx) const {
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

  uint64_t budget = k;
  for (;;) {
    std::vector<Cursor> cursors;
    std::vector<std::shared_ptr<const Postings>> prefixes;
    bool unplaceable = false;
    for (const auto& map : unique_maps) {
      if (auto c = Cursor::over(map.get())) cursors.push_back(std::move(*c));
    }
    for (const Candidate& c : candidates) {
      const auto* e = std::get_if<const EqualityIndexDescriptor*>(&c.sidecar);
      if (e == nullptr) continue;
      auto read = KORVEL_TRY(read_equality(*this, **e, budget, ctx));
      if (!read) return Ids{};
      auto& [map, truncated] = *read;
      prefixes.push_back(map);
      if (auto cur = Cursor::over(map.get(), truncated)) {
        cursors.push_back(std::move(*cur));
      } else if (truncated) {
        unplaceable = true;
      }
    }
    if (auto c = Cursor::over(&memtable_map, false)) cursors.push_back(std::move(*c));

    std::vector<NodeId> output;
    std::optional<Item> cutoff;
    std::set<Item> seen;
    while (output.size() < k) {
      KORVEL_TRY(check_deadline(ctx));
      const uint64_t target = std::min<uint64_t>(k - output.size(), kConfirmBatch);
      std::vector<Item> batch;
      while (batch.size() < target) {
        Cursor* best = nullptr;
        for (Cursor& c : cursors) {
          if (c.has_head() && (best == nullptr || item_less(c.key(), c.id(), best->key(), best->id()))) best = &c;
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
      for (size_t i = 0; i < batch.size() && output.size() < k; ++i) {
        if (!nodes[i] || !read::holds_string(*nodes[i], property, batch[i].first)) continue;
        cutoff = batch[i];
        output.push_back(batch[i].second);
      }
    }

    bool retry = false;
    if (output.size() == k) {
      retry = unplaceable;
      for (const Cursor& c : cursors) {
        if (retry || !c.truncated()) continue;
        std::optional<Item> at;
        if (c.has_head()) {
          at = Item{std::string(c.key()), c.id()};
        } else {
          at = c.last();
        }
        if (!at || item_less(at->first, at->second, cutoff->first, cutoff->second)) retry = true;
      }
      if (!retry) return Ids(std::move(output));
    } else {
      retry = unplaceable;
      for (const Cursor& c : cursors) retry = retry || c.truncated();
      if (!retry) return Ids{};
    }
    const uint64_t grown = budget < (uint64_t{1} << 62) ? budget * 4 : std::numeric_limits<uint64_t>::max();
    if (grown <= budget) return Ids{};
    budget = grown;
  }
}

}  // namespace korvel
