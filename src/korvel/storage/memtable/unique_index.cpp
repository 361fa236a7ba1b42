/*
 * Keeps, for each constraint of a label and a property list, which nodes hold which key, and
 * answers whether a key is free, taken or unknown. Property values become a UniqueKey, and each
 * ConstraintIndex maps keys to owners and nodes back to their key. A batch changes these tables
 * directly and notes the earlier state in an undo record first; accept_batch drops the records and
 * discard_batch plays them back. An entry that is not populated knows only the keys it has seen,
 * so a key missing from it is unknown, not free. UniqueIndex methods do their work on the tables
 * inside one locked call.
 */
#include "korvel/storage/memtable/unique_index.h"

#include <bit>
#include <cmath>

namespace korvel {

// Chains the parts, each step hashing the previous result, so the order of parts counts. The kind
// is mixed in because the scalar alone is ambiguous: I64 1 and Bool true both carry 1.
size_t UniqueKeyHash::operator()(const UniqueKey& key) const noexcept {
  uint64_t h = keyed_hash_bytes(nullptr, 0);
  for (const KeyPart& part : key) {
    const uint64_t payload = part.kind == KeyPart::Kind::Str || part.kind == KeyPart::Kind::Bytes
                                 ? keyed_hash_bytes(part.bytes.data(), part.bytes.size())
                                 : part.scalar;
    const uint64_t mix[3] = {h, static_cast<uint64_t>(part.kind), payload};
    h = keyed_hash_bytes(mix, sizeof mix);
  }
  return h;
}

namespace unique_index {

// Gives no part for values that cannot take part in uniqueness. The kind stays in the part, so I64
// 1 and F64 1.0 are different parts.
std::optional<KeyPart> key_part(const PropertyValue& value) {
  using K = KeyPart::Kind;
  switch (value.kind()) {
    case PropertyKind::Str:
      return KeyPart{K::Str, 0, *value.get_if<std::string>()};
    case PropertyKind::I64:
      return KeyPart{K::I64, std::bit_cast<uint64_t>(*value.get_if<int64_t>()), {}};
    case PropertyKind::Bool:
      return KeyPart{K::Bool, *value.get_if<bool>() ? 1u : 0u, {}};
    case PropertyKind::F64: {
      double x = *value.get_if<double>();
      // NaN is unequal even to itself, while its bit pattern would compare equal, so it gets no
      // key.
      if (std::isnan(x)) return std::nullopt;
      if (x == 0.0) x = 0.0;  // -0.0 and 0.0 must hash and compare alike
      return KeyPart{K::F64, std::bit_cast<uint64_t>(x), {}};
    }
    case PropertyKind::Bytes: {
      const ByteString& b = *value.get_if<ByteString>();
      return KeyPart{K::Bytes, 0, std::string(b.begin(), b.end())};
    }
    case PropertyKind::Date:
      // Widened through int64_t so a day before the epoch keeps its sign: -1 becomes 64 one bits.
      return KeyPart{K::Date, static_cast<uint64_t>(static_cast<int64_t>(value.get_if<Date>()->days)),
                     {}};
    case PropertyKind::DateTime:
      return KeyPart{K::DateTime, std::bit_cast<uint64_t>(value.get_if<DateTime>()->micros), {}};
    case PropertyKind::Null:
    case PropertyKind::Vec:
    case PropertyKind::VecI8:
    case PropertyKind::List:
    case PropertyKind::Map:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<UniqueKey> keys_from_values(std::span<const PropertyValue> values) {
  UniqueKey key;
  key.reserve(values.size());
  for (const PropertyValue& v : values) {
    std::optional<KeyPart> part = key_part(v);
    if (!part) return std::nullopt;
    key.push_back(std::move(*part));
  }
  return key;
}

// Parts follow the order of names, not that of the map. One property that is missing or has no key
// part leaves the whole key out, so such a node claims nothing under the constraint.
std::optional<UniqueKey> collect_keys(std::span<const std::string> names, const PropertyMap& props) {
  UniqueKey key;
  key.reserve(names.size());
  for (const std::string& name : names) {
    auto it = props.find(name);
    if (it == props.end()) return std::nullopt;
    std::optional<KeyPart> part = key_part(it->second);
    if (!part) return std::nullopt;
    key.push_back(std::move(*part));
  }
  return key;
}

}  // namespace unique_index

// In a populated entry, absence from owners is itself an answer. Otherwise a key is known only
// through an owner or through released, the set of keys seen to be free.
bool ConstraintIndex::knows(const UniqueKey& key) const {
  return populated || owners.contains(key) || released.contains(key);
}

// Undoes insert_owner for the node's current key. If A and B share a key, removing A turns the set
// {A, B} into the plain owner B; removing B then erases the owners entry and, in an entry that is
// not populated, puts the key into released so that it stays known as free.
void ConstraintIndex::remove_node(const NodeId& node) {
  auto held = node_keys.find(node);
  if (held == node_keys.end()) return;
  // Moved out before the erase, since the key is still needed for owners and released.
  UniqueKey key = std::move(held->second);
  node_keys.erase(held);
  auto it = owners.find(key);
  if (it == owners.end()) return;
  bool now_free = false;
  if (auto* many = std::get_if<std::set<NodeId>>(&it->second)) {
    many->erase(node);
    if (many->size() == 1) {
      const NodeId last = *many->begin();  // copied out before the set goes
      it->second = last;
    } else if (many->empty()) {
      now_free = true;
    }
  } else if (std::get<NodeId>(it->second) == node) {
    now_free = true;
  }
  if (!now_free) return;
  owners.erase(it);
  if (!populated) released.insert(std::move(key));
}

// Adds the node beside any present owner and reports no conflict: A then B gives the set {A, B}. A
// node that holds another key must go through remove_node first, because node_keys is overwritten
// here and the old key would keep the node among its owners.
void ConstraintIndex::insert_owner(const NodeId& node, const UniqueKey& key) {
  // Keeps a key from being owned and released at once.
  released.erase(key);
  auto it = owners.find(key);
  if (it == owners.end()) {
    owners.emplace(key, node);
  } else if (auto* many = std::get_if<std::set<NodeId>>(&it->second)) {
    many->insert(node);
  } else if (const NodeId one = std::get<NodeId>(it->second); one != node) {
    it->second = std::set<NodeId>{one, node};
  }
  node_keys.insert_or_assign(node, key);
}

void ConstraintIndex::add_scanned(std::span<const std::string> properties, const NodeId& node,
                                  const PropertyMap& row) {
  if (auto key = unique_index::collect_keys(properties, row)) insert_owner(node, *key);
}

size_t UniqueIndex::KeyHash::operator()(const KeyView& k) const noexcept {
  uint64_t h = keyed_hash_bytes(k.label.data(), k.label.size());
  for (const std::string& p : k.properties) {
    // The length keeps ("ab") and ("a", "b") apart.
    const uint64_t mix[3] = {h, p.size(), keyed_hash_bytes(p.data(), p.size())};
    h = keyed_hash_bytes(mix, sizeof mix);
  }
  return h;
}

// Property order matters: ("a", "b") and ("b", "a") are separate constraints.
bool UniqueIndex::equal(const KeyView& a, const KeyView& b) {
  if (a.label != b.label || a.properties.size() != b.properties.size()) return false;
  for (size_t i = 0; i < a.properties.size(); ++i)
    if (a.properties[i] != b.properties[i]) return false;
  return true;
}

// Searches by a borrowed view, so no strings are copied. The pointer leads into the tables and
// must not outlive the locked call.
const ConstraintIndex* UniqueIndex::find_entry(const Tables& t, std::string_view label,
                                               std::span<const std::string> properties) {
  auto it = t.constraints.find(KeyView{label, properties});
  return it == t.constraints.end() ? nullptr : &it->second;
}

namespace {

const UniqueKey* held_key(const ConstraintIndex& e, const NodeId& node) {
  auto it = e.node_keys.find(node);
  return it == e.node_keys.end() ? nullptr : &it->second;
}

// Only the first note per node counts: if a batch moves a node from k1 to k2 to k3, k1 is kept. An
// empty optional records that the node held no key. Must run before the entry changes; a rebuilt
// entry needs no notes because discarding erases it whole.
void note_prior_key(UniqueIndex::UndoRecord& u, const ConstraintIndex& e, const NodeId& node) {
  if (u.rebuilt || u.prior_keys.contains(node)) return;
  const UniqueKey* k = held_key(e, node);
  u.prior_keys.emplace(node, k ? std::optional<UniqueKey>(*k) : std::nullopt);
}

// Records whether the key was in released before the batch first touched it. Callers skip this for
// rebuilt entries.
void note_prior_released(UniqueIndex::UndoRecord& u, const ConstraintIndex& e, const UniqueKey& key) {
  if (u.prior_released.contains(key)) return;
  u.prior_released.emplace(key, e.released.contains(key));
}

bool label_matches(std::string_view entry_label, std::span<const std::string> labels) {
  // An entry with an empty label applies to every node, even one without labels.
  if (entry_label.empty()) return true;
  for (const std::string& l : labels)
    if (l == entry_label) return true;
  return false;
}

}  // namespace

// Replaces the node's key in each constraint. Where the label no longer matches or a property is
// missing, the old key is just given up. Conflicts are not looked for here; that is the job of
// check_key.
Result<void, StorageError> UniqueIndex::claim_node_keys(const NodeId& node,
                                                        std::span<const std::string> labels,
                                                        const PropertyMap& properties) {
  return locked([&](Tables& t) {
    for (auto& [ck, e] : t.constraints) {
      UndoRecord& u = t.undo[ck];
      note_prior_key(u, e, node);
      std::optional<UniqueKey> key;
      if (label_matches(ck.label, labels)) key = unique_index::collect_keys(ck.properties, properties);
      // Removing and inserting alter released, so both the old and the new key are noted first. A
      // populated entry needs none of this, as knows answers true there regardless of released.
      if (!e.populated && !u.rebuilt) {
        if (const UniqueKey* old = held_key(e, node)) note_prior_released(u, e, *old);
        if (key) note_prior_released(u, e, *key);
      }
      e.remove_node(node);
      if (key) e.insert_owner(node, *key);
    }
  });
}

Result<void, StorageError> UniqueIndex::release_node_keys(const NodeId& node) {
  return locked([&](Tables& t) {
    for (auto& [ck, e] : t.constraints) {
      UndoRecord& u = t.undo[ck];
      note_prior_key(u, e, node);
      if (!e.populated && !u.rebuilt)
        if (const UniqueKey* old = held_key(e, node)) note_prior_released(u, e, *old);
      e.remove_node(node);
    }
  });
}

Result<KeyCheck, StorageError> UniqueIndex::check_key(std::string_view label,
                                                      std::span<const std::string> properties,
                                                      const UniqueKey& key,
                                                      const std::optional<NodeId>& exclude) const {
  return locked([&](const Tables& t) {
    const ConstraintIndex* e = find_entry(t, label, properties);
    // Unknown means the index cannot decide, and the caller must not read it as free.
    if (e == nullptr || !e->knows(key)) return KeyCheck::unknown();
    auto it = e->owners.find(key);
    if (it == e->owners.end()) return KeyCheck::free();
    if (const NodeId* one = std::get_if<NodeId>(&it->second))
      return exclude && *exclude == *one ? KeyCheck::free() : KeyCheck::taken(*one);
    // The sets that insert_owner and remove_node leave hold at least two nodes, so one differs
    // from the excluded node.
    for (const NodeId& n : std::get<std::set<NodeId>>(it->second))
      if (!exclude || n != *exclude) return KeyCheck::taken(n);
    return KeyCheck::free();
  });
}

Result<std::optional<std::vector<NodeId>>, StorageError> UniqueIndex::lookup(
    std::string_view label, std::span<const std::string> properties, const UniqueKey& key) const {
  return locked([&](const Tables& t) -> std::optional<std::vector<NodeId>> {
    const ConstraintIndex* e = find_entry(t, label, properties);
    // Nullopt says the key is unknown; an empty vector says it is known to have no holder.
    if (e == nullptr || !e->knows(key)) return std::nullopt;
    std::vector<NodeId> holders;
    auto it = e->owners.find(key);
    if (it != e->owners.end()) {
      if (const NodeId* one = std::get_if<NodeId>(&it->second)) {
        holders.push_back(*one);
      } else {
        const auto& many = std::get<std::set<NodeId>>(it->second);
        holders.assign(many.begin(), many.end());
      }
    }
    return holders;
  });
}

// Replaces the whole entry, taking its populated flag as the caller set it. Within a batch the
// finer notes are dropped, since discarding erases the entry and its keys become unknown again.
// Outside a batch the undo record goes, because it describes the replaced entry.
Result<void, StorageError> UniqueIndex::install_populated(ConstraintKey key, ConstraintIndex entry,
                                                          bool in_batch) {
  return locked([&](Tables& t) {
    if (in_batch) {
      UndoRecord& u = t.undo[key];
      u.rebuilt = true;
      u.prior_keys.clear();
      u.prior_released.clear();
    } else {
      t.undo.erase(key);
    }
    t.constraints.insert_or_assign(std::move(key), std::move(entry));
  });
}

Result<void, StorageError> UniqueIndex::record_observed_owners(
    const ConstraintKey& key, std::span<const Observation> observations, bool in_batch) {
  return locked([&](Tables& t) {
    auto found = t.constraints.find(key);
    if (found != t.constraints.end() && found->second.populated) return;
    const bool existed = found != t.constraints.end();
    ConstraintIndex& e = existed ? found->second : t.constraints[key];
    UndoRecord* u = nullptr;
    if (in_batch) {
      u = &t.undo[key];
      // An entry first created in this batch has no earlier state to return to, so discarding must
      // erase it.
      if (!existed) u->rebuilt = true;
    }
    const bool log = u != nullptr && !u->rebuilt;
    for (const auto& [k, holder] : observations) {
      // What the index already holds wins, so an observation cannot overturn a recorded claim or
      // release.
      if (e.owners.contains(k) || e.released.contains(k)) continue;
      if (holder) {
        if (log) {
          note_prior_key(*u, e, *holder);
          note_prior_released(*u, e, k);
          // The holder may own another key, which remove_node is about to release, so that key's
          // state is noted too.
          if (const UniqueKey* old = held_key(e, *holder)) note_prior_released(*u, e, *old);
        }
        e.remove_node(*holder);
        e.insert_owner(*holder, k);
      } else {
        if (log) note_prior_released(*u, e, k);
        e.released.insert(k);
      }
    }
  });
}

Result<void, StorageError> UniqueIndex::accept_batch() {
  // The batch's changes are already in the constraints; dropping the records makes them final.
  return locked([](Tables& t) { t.undo.clear(); });
}

// Example: in a partial entry, node A moved from k1 to k2, which was unknown before. Removing A
// puts k2 into released, inserting k1 makes A its owner again, and the second loop takes k2 out of
// released, so it is unknown once more.
Result<void, StorageError> UniqueIndex::discard_batch() {
  return locked([](Tables& t) {
    auto undo = std::exchange(t.undo, {});
    for (auto& [ck, u] : undo) {
      auto it = t.constraints.find(ck);
      if (it == t.constraints.end()) continue;  // a flush or reset removed it
      if (u.rebuilt) {
        t.constraints.erase(it);
        continue;
      }
      ConstraintIndex& e = it->second;
      // Nodes can be restored in any order, even after two swapped keys, because a key may have
      // two owners for a moment.
      for (const auto& [node, prior] : u.prior_keys) {
        e.remove_node(node);
        if (prior) e.insert_owner(node, *prior);
      }
      // Must follow the node loop, whose removals and inserts change released themselves.
      for (const auto& [k, was_released] : u.prior_released) {
        if (was_released) {
          e.released.insert(k);
        } else {
          e.released.erase(k);
        }
      }
    }
  });
}

Result<void, StorageError> UniqueIndex::retain_populated() {
  return locked([](Tables& t) {
    // Keys of the dropped entries become unknown again. Undo records stay, and discard_batch skips
    // those whose entry is gone.
    std::erase_if(t.constraints, [](const auto& kv) { return !kv.second.populated; });
  });
}

Result<void, StorageError> UniqueIndex::reset() {
  return locked([](Tables& t) {
    t.constraints.clear();
    t.undo.clear();
  });
}

// Returns a copy, so the caller can read it after the locked call ends.
Result<std::optional<ConstraintIndex>, StorageError> UniqueIndex::entry(const ConstraintKey& key) const {
  return locked([&](const Tables& t) -> std::optional<ConstraintIndex> {
    const ConstraintIndex* e = find_entry(t, key.label, key.properties);
    return e ? std::optional<ConstraintIndex>(*e) : std::nullopt;
  });
}

Result<bool, StorageError> UniqueIndex::has_undo() const {
  // Claiming or releasing creates a record for each constraint even when no key changes, so true
  // does not prove that the tables differ.
  return locked([](const Tables& t) { return !t.undo.empty(); });
}

}  // namespace korvel
