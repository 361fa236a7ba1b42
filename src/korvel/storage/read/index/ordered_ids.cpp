// The first k node ids of a label in ascending or descending order of a
// text or numeric property, from the unique and equality sidecars and the
// memtable index: sources are merged by (key, id) (keys from the greatest
// when descending, equal keys by ascending id either way), candidates
// confirmed against the nodes in batches, and equality sidecars read only as
// far as a growing id budget from the end the order starts at, when their
// paged form allows it. Numbers are merged under an order key that places
// Integers and Floats by exact value. Any doubt about a sidecar means no
// answer, never a wrong one.
#include <algorithm>
#include <bit>
#include <cmath>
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
#include "korvel/storage/sst/property_stats.h"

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

enum class OrderKind : uint8_t { Text, Number };

// How a label's indexed property orders: by its texts or by its numbers.
std::optional<OrderKind> order_kind(const Snapshot& snap, std::string_view label, std::string_view property) {
  auto it = snap.manifest().schema.labels.find(std::string(label));
  if (it == snap.manifest().schema.labels.end()) return std::nullopt;
  for (const PropertyDef& p : it->second.properties) {
    if (p.name != property) continue;
    if (!p.unique && !p.indexed) return std::nullopt;
    switch (p.data_type.kind) {
      case DataType::Kind::Utf8:
      case DataType::Kind::LargeUtf8: return OrderKind::Text;
      case DataType::Kind::Int32:
      case DataType::Kind::Int64:
      case DataType::Kind::Float32:
      case DataType::Kind::Float64: return OrderKind::Number;
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

constexpr uint64_t kSignBit = uint64_t{1} << 63;

void append_big_endian(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// A number's order key: its binary64 rounding in an order-preserving form,
// then what the rounding dropped (only an Integer beyond 2^53 drops any).
// Rounding never reverses two numbers, so the pair orders them by exact
// value, and an Integer and a Float of one value share a key.
std::string number_key(double rounded, int64_t rest) {
  uint64_t bits = std::bit_cast<uint64_t>(rounded == 0 ? 0.0 : rounded);
  bits = (bits & kSignBit) != 0 ? ~bits : bits | kSignBit;
  std::string out;
  out.reserve(16);
  append_big_endian(out, bits);
  append_big_endian(out, std::bit_cast<uint64_t>(rest) ^ kSignBit);
  return out;
}

std::optional<std::string> number_order_key(const PropertyValue& value) {
  if (const int64_t* i = value.get_if<int64_t>()) {
    const double rounded = static_cast<double>(*i);
    return number_key(rounded, static_cast<int64_t>(static_cast<__int128>(*i) - static_cast<__int128>(rounded)));
  }
  if (const double* d = value.get_if<double>(); d != nullptr && !std::isnan(*d)) return number_key(*d, 0);
  return std::nullopt;
}

// The order key of a sidecar key: a text is its own; a number's "i:" or
// "f:" key gives the number's (none for any other key).
std::optional<std::string> order_key_of_index_key(OrderKind kind, std::string_view key) {
  if (kind == OrderKind::Text) return std::string(key);
  if (key.size() != 18 || key[1] != ':' || (key[0] != 'i' && key[0] != 'f')) return std::nullopt;
  uint64_t bits = 0;
  for (char c : key.substr(2)) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    bits = bits << 4 | static_cast<uint64_t>(digit);
  }
  if (key[0] == 'i') return number_order_key(PropertyValue{std::bit_cast<int64_t>(bits ^ kSignBit)});
  return number_order_key(PropertyValue{std::bit_cast<double>(bits)});
}

// Whether the node holds, under `property`, the value of order key `key`.
bool holds_order_key(OrderKind kind, const NodeRecord& node, std::string_view property, std::string_view key) {
  if (kind == OrderKind::Text) return read::holds_string(node, property, key);
  auto it = node.properties.find(property);
  if (it == node.properties.end()) return false;
  const std::optional<std::string> own = number_order_key(it->second);
  return own && *own == key;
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

// The sidecar read: the prefix (the suffix when descending) of the keys in
// `range` (all when none; with `texts_only`, none of another kind's form)
// when the paged copy is sound, else the whole object; none when the whole
// object cannot be trusted either.
Result<std::optional<std::pair<std::shared_ptr<const Postings>, bool>>, StorageError> read_equality(
    const Snapshot& snap, const EqualityIndexDescriptor& d, uint64_t budget, bool descending,
    const PagedKeyRange* range, bool texts_only, const ReadContext* ctx) {
  using Out = std::optional<std::pair<std::shared_ptr<const Postings>, bool>>;
  if (d.paged) {
    const std::string path = snap.paths().resolve_descriptor_path(d.paged->path);
    auto prefix = read::read_equality_prefix(*snap.store(), path, budget, ctx, descending, range, texts_only);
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

// What must be known of the nodes whose value comes before every listed
// one in the order asked for: the sidecar key ranges that list those with
// a key, whether the SSTs must be free of values with none (null, lists,
// maps; NaN, which no sidecar lists either) and which values they are.
struct LeadingKinds {
  std::vector<PagedKeyRange> ranges;
  bool none_unlisted = false;
  bool (*leads)(const PropertyValue* value) = nullptr;
};

PagedKeyRange prefix_range(char kind) { return PagedKeyRange{std::string{kind, ':'}, true, std::string{kind, ';'}, false}; }

// Descending texts: every value not a text (null included) comes first.
LeadingKinds before_texts_descending() {
  LeadingKinds out;
  for (const char kind : std::string_view("bdfitx")) out.ranges.push_back(prefix_range(kind));
  out.none_unlisted = true;
  out.leads = [](const PropertyValue* v) { return v == nullptr || v->get_if<std::string>() == nullptr; };
  return out;
}

// The keys outside the typed forms of `kinds` ("i:..." and the like), in
// order: where a sidecar's typed_keys_exact holds, these list its texts
// and the values of the other kinds.
std::vector<PagedKeyRange> outside_typed(std::string_view kinds) {
  std::vector<PagedKeyRange> out;
  std::string low;
  for (const char kind : kinds) {
    out.push_back(PagedKeyRange{low, true, std::string{kind, ':'}, false});
    low = std::string{kind, ';'};
  }
  out.push_back(PagedKeyRange{low, true, std::nullopt, true});
  return out;
}

// The keys in both ranges; none when no key is.
std::optional<PagedKeyRange> intersect(const PagedKeyRange& a, const PagedKeyRange& b) {
  PagedKeyRange out = a;
  if (b.low > out.low || (b.low == out.low && !b.low_inclusive)) {
    out.low = b.low;
    out.low_inclusive = b.low_inclusive;
  }
  if (b.high && (!out.high || *b.high < *out.high || (*b.high == *out.high && !b.high_inclusive))) {
    out.high = b.high;
    out.high_inclusive = b.high_inclusive;
  }
  if (out.high && (out.low > *out.high || (out.low == *out.high && !(out.low_inclusive && out.high_inclusive))))
    return std::nullopt;
  return out;
}

// Ascending numbers: texts and booleans come first; they are listed under
// every key but another kind's (the sidecars' typed_keys_exact keeps texts
// out of those).
LeadingKinds before_numbers_ascending() {
  LeadingKinds out;
  out.ranges = outside_typed("dfitx");
  out.leads = [](const PropertyValue* v) {
    return v != nullptr && (v->get_if<std::string>() != nullptr || v->get_if<bool>() != nullptr);
  };
  return out;
}

// Descending numbers: nulls, values of kinds without an order among
// numbers (dates, bytes, lists...) and NaN come first.
LeadingKinds before_numbers_descending() {
  LeadingKinds out;
  for (const char kind : std::string_view("dtx")) out.ranges.push_back(prefix_range(kind));
  out.none_unlisted = true;
  out.leads = [](const PropertyValue* v) {
    if (v == nullptr || v->is_null()) return true;
    if (const double* d = v->get_if<double>()) return std::isnan(*d);
    return v->get_if<int64_t>() == nullptr && v->get_if<std::string>() == nullptr && v->get_if<bool>() == nullptr;
  };
  return out;
}

// Whether an SST proves that none of its nodes of the label holds a value
// no sidecar lists: its statistics count no null, list or map, and NaN is
// ruled out by its equality sidecar's build, or else by the HyperLogLog
// sketch of its values (which rules out little beyond a few hundred
// distinct values).
bool none_unlisted(const SstDescriptor& sst, const Candidate& candidate, std::optional<uint32_t> label_id,
                   std::string_view property) {
  const std::vector<PerLabelPropertyStat>& stats = sst.per_label_property_stats;
  const auto stat = std::find_if(stats.begin(), stats.end(), [&](const PerLabelPropertyStat& s) {
    return label_id && s.label_id == *label_id && s.property == property;
  });
  if (stat == stats.end() || stat->null_count > 0) return false;
  if (const auto* e = std::get_if<const EqualityIndexDescriptor*>(&candidate.sidecar);
      e != nullptr && (*e)->keys_every_value == true)
    return true;
  if (!stat->ndv_estimate) return false;
  auto sketch = HllSketch::from_bytes(std::span<const uint8_t>(stat->ndv_estimate->data(), stat->ndv_estimate->size()));
  if (!sketch) return false;
  return !hll::may_hold(*sketch, StatScalar::float64(std::numeric_limits<double>::quiet_NaN()));
}

// The live nodes of `label` whose value of `property` comes before every
// listed value (`kinds.leads`), ascending by id. An SST's statistics prove
// it holds no value without a key, where that matters; its values with a
// key are listed in a complete sidecar. The memtable can hold any value and
// is small, so its nodes are looked up. None when some SST may hold an
// unlisted value or lacks such a sidecar.
Result<std::optional<std::vector<NodeId>>, StorageError> leading_nodes(const Snapshot& snap, std::string_view label,
                                                                     std::string_view property,
                                                                     const std::vector<Candidate>& candidates,
                                                                     const LeadingKinds& kinds,
                                                                     const ReadContext* ctx) {
  const std::optional<uint32_t> label_id = snap.manifest().label_dict.id_of(label);
  if (kinds.none_unlisted) {
    for (const Candidate& c : candidates) {
      if (!none_unlisted(snap.manifest().ssts[c.position], c, label_id, property)) return Ids{};
    }
  }
  auto listed = KORVEL_TRY(snap.lookup_nodes_by_index_ranges(label, property, kinds.ranges, false, nullptr, ctx));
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
      if (kinds.leads(value == nodes[i]->properties.end() ? nullptr : &value->second)) out.push_back(batch[i]);
    }
  }
  return Ids(std::move(out));
}

// The key ranges of a sidecar that list numbers, each read from the end
// its order starts at: Integers ("i:" keys, by value); positive Floats
// ("f:" and the bits, by value) and negative ones (by value reversed).
struct NumberRun {
  PagedKeyRange range;
  bool reversed = false;  // the keys run against the values
};

const std::vector<NumberRun>& number_runs() {
  static const std::vector<NumberRun> runs{
      {PagedKeyRange{"f:", true, std::string("f:8"), false}, false},
      {PagedKeyRange{"f:8", true, std::string("f;"), false}, true},
      {PagedKeyRange{"i:", true, std::string("i;"), false}, false},
  };
  return runs;
}

// A source's postings under order keys: the keys of `kind` in `range`.
std::shared_ptr<const Postings> under_order_keys(OrderKind kind, std::shared_ptr<const Postings> postings,
                                                 const PagedKeyRange* range) {
  if (kind == OrderKind::Text && range == nullptr) return postings;
  auto out = std::make_shared<Postings>();
  for (const auto& [key, ids] : *postings) {
    if (range != nullptr && (!range->above_low(key) || !range->below_high(key))) continue;
    if (auto order_key = order_key_of_index_key(kind, key)) {
      std::vector<NodeId>& into = (*out)[*order_key];
      into.insert(into.end(), ids.begin(), ids.end());
      std::sort(into.begin(), into.end());
    }
  }
  return out;
}

}  // namespace

Result<std::optional<std::vector<NodeId>>, StorageError> Snapshot::ordered_node_ids_by_property(
    std::string_view label, std::string_view property, uint64_t k, bool descending, bool with_ties,
    const PagedKeyRange* within, const ReadContext* ctx) const {
  ProfileSpan span("Snapshot::ordered_node_ids_by_property");
  if (k == 0) return Ids(std::in_place);
  const std::optional<OrderKind> kind = order_kind(*this, label, property);
  if (!kind || (within != nullptr && *kind != OrderKind::Text)) return Ids{};

  std::vector<Candidate> candidates;
  const std::vector<SstDescriptor>& ssts = manifest().ssts;
  for (size_t pos = 0; pos < ssts.size(); ++pos) {
    if (ssts[pos].kind != SstKind::Nodes || ssts[pos].row_count == 0) continue;
    if (!read::sst_covers_label(manifest(), pos, label)) continue;
    const read::PropertySidecarChoice choice = read::sst_property_sidecar(ssts[pos], label, property);
    if (const auto* u = std::get_if<const UniquePropertyIndexDescriptor*>(&choice)) {
      // A unique sidecar is read whole, for texts in their order alone.
      if (*kind == OrderKind::Number || within != nullptr) return Ids{};
      candidates.push_back(Candidate{pos, *u});
    } else if (const auto* e = std::get_if<const EqualityIndexDescriptor*>(&choice)) {
      // Numbers need sidecars keying every number, where no text takes
      // the form of a number's key.
      if (*kind == OrderKind::Number && (!(*e)->scalar_keys_complete || !(*e)->typed_keys_exact ||
                                         (*e)->key_encoding != EqualityKeyEncoding::ScalarV1))
        return Ids{};
      candidates.push_back(Candidate{pos, *e});
    } else {
      return Ids{};  // nodes of this SST cannot be found through a sidecar
    }
  }

  // The nodes whose values come before every listed one, all of them (the
  // caller sorts them among themselves); the listed values fill what is
  // left of k. Ascending texts have none: nulls and other kinds come after;
  // nor have texts within a range, which only texts pass.
  std::vector<NodeId> leading;
  if (within == nullptr && (*kind == OrderKind::Number || descending)) {
    const LeadingKinds kinds = *kind == OrderKind::Text ? before_texts_descending()
                               : descending            ? before_numbers_descending()
                                                       : before_numbers_ascending();
    auto found = KORVEL_TRY(leading_nodes(*this, label, property, candidates, kinds, ctx));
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
  auto memtable_keys = std::make_shared<Postings>();
  for (auto it = mem->postings.begin(); it != mem->postings.end(); ++it) {
    std::vector<NodeId>& ids = (*memtable_keys)[it.key()];
    for (auto id = it.value().begin(); id != it.value().end(); ++id) ids.push_back(*id);
    std::sort(ids.begin(), ids.end());
  }
  const std::shared_ptr<const Postings> memtable_map = under_order_keys(*kind, memtable_keys, within);

  // The sidecar ranges each equality sidecar is read over: the whole key
  // space for texts, each run of numbers for numbers; with `within`, only
  // what lies in it.
  std::vector<std::pair<PagedKeyRange, bool>> runs;  // range, from the end
  if (*kind == OrderKind::Text) {
    runs.emplace_back(PagedKeyRange{}, descending);
  } else {
    for (const NumberRun& run : number_runs()) runs.emplace_back(run.range, descending != run.reversed);
  }
  if (within != nullptr) {
    std::vector<std::pair<PagedKeyRange, bool>> kept;
    for (const auto& [range, from_end] : runs) {
      if (auto both = intersect(range, *within)) kept.emplace_back(std::move(*both), from_end);
    }
    runs = std::move(kept);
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
      // A sidecar without a paged form is read whole, once.
      const std::vector<std::pair<PagedKeyRange, bool>> once{{within ? *within : PagedKeyRange{}, descending}};
      for (const auto& [range, from_end] : (*e)->paged ? runs : once) {
        // Where no text takes another kind's form, the keys of that form
        // are passed over without spending the budget on their nodes.
        const bool texts_only = *kind == OrderKind::Text && (*e)->typed_keys_exact;
        auto read = KORVEL_TRY(read_equality(*this, **e, budget, from_end, &range, texts_only, ctx));
        if (!read) return Ids{};
        auto& [whole, truncated] = *read;
        // Texts read over their whole key space are their own order keys.
        const bool whole_space = *kind == OrderKind::Text && within == nullptr;
        std::shared_ptr<const Postings> map = under_order_keys(*kind, whole, whole_space ? nullptr : &range);
        prefixes.push_back(map);
        if (auto cur = Cursor::over(map.get(), truncated, descending)) {
          cursors.push_back(std::move(*cur));
        } else if (truncated) {
          unplaceable = true;
        }
      }
    }
    if (auto c = Cursor::over(memtable_map.get(), false, descending)) cursors.push_back(std::move(*c));

    // The first `texts` listed values, and with ties every later one whose
    // key is the last one's.
    std::vector<NodeId> output;
    std::optional<Item> cutoff;
    std::set<Item> seen;
    bool full = false;
    while (!full) {
      KORVEL_TRY(check_deadline(ctx));
      const bool tail = output.size() >= texts;
      const uint64_t target = tail ? kConfirmBatch : std::min<uint64_t>(texts - output.size(), kConfirmBatch);
      std::vector<Item> batch;
      bool past = false;  // the next value is after the last key's ties
      while (batch.size() < target) {
        Cursor* best = nullptr;
        for (Cursor& c : cursors) {
          if (c.has_head() &&
              (best == nullptr || item_less(c.key(), c.id(), best->key(), best->id(), descending)))
            best = &c;
        }
        if (best == nullptr) break;
        if (tail && best->key() != cutoff->first) {
          past = true;
          break;
        }
        Item item{std::string(best->key()), best->id()};
        best->advance();
        if (seen.insert(item).second) batch.push_back(std::move(item));
      }
      if (batch.empty()) break;
      std::vector<NodeId> ids;
      ids.reserve(batch.size());
      for (const Item& item : batch) ids.push_back(item.second);
      auto nodes = KORVEL_TRY(batch_lookup_nodes(label, ids, ctx));
      for (size_t i = 0; i < batch.size() && !full; ++i) {
        if (!nodes[i] || !holds_order_key(*kind, *nodes[i], property, batch[i].first)) continue;
        if (output.size() >= texts && (!with_ties || batch[i].first != cutoff->first)) {
          full = true;
          break;
        }
        cutoff = batch[i];
        output.push_back(batch[i].second);
      }
      if (past || (!with_ties && output.size() >= texts)) full = true;
    }

    bool retry = false;
    if (output.size() >= texts) {
      retry = unplaceable;
      for (const Cursor& c : cursors) {
        if (retry || !c.truncated()) continue;
        std::optional<Item> at;
        if (c.has_head()) {
          at = Item{std::string(c.key()), c.id()};
        } else {
          at = c.last();
        }
        // Past what a truncated read holds may lie an earlier value, or with
        // ties, one of the last key.
        if (!at || item_less(at->first, at->second, cutoff->first, cutoff->second, descending) ||
            (with_ties && at->first == cutoff->first))
          retry = true;
      }
    } else {
      retry = unplaceable;
      for (const Cursor& c : cursors) retry = retry || c.truncated();
      // Every source read through and too few listed values: the rest of
      // the answer is of values no source lists, except that descending
      // texts have those first and texts within a range have none, so the
      // answer is whole.
      if (!retry && within == nullptr && (*kind == OrderKind::Number || !descending)) return Ids{};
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
