// Uniqueness questions of writes, answered by the unique index and filled
// from a label scan when the index does not know the key. Every storage read
// happens before the index is changed, so a failed read leaves it as it was.
#include "korvel/storage/session/unique_checks.h"

#include <algorithm>
#include <map>
#include <set>

#include "korvel/storage/memtable/unique_index.h"
#include "korvel/storage/session/writer_session.h"

namespace korvel {

namespace unique_checks {

std::string exists_message(std::string_view label, std::string_view property,
                           std::string_view value_text) {
  return std::string(label) + "." + std::string(property) + " = " + std::string(value_text) +
         " already exists (unique constraint)";
}

std::string held_message(std::string_view label, std::string_view property,
                         std::string_view value_text) {
  return std::string(label) + "." + std::string(property) + " = " + std::string(value_text) +
         " already held by another node (unique constraint)";
}

std::string composite_message(std::string_view label,
                              std::span<const std::pair<std::string, std::string>> pairs) {
  std::string joined;
  // For the pairs (a, 1) and (b, 2) on label L this joins to "a = 1, b = 2", so the text reads "(a
  // = 1, b = 2) already exists (composite unique constraint on L)".
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += pairs[i].first + " = " + pairs[i].second;
  }
  return "(" + joined + ") already exists (composite unique constraint on " + std::string(label) + ")";
}

}  // namespace unique_checks

namespace {

// Every live node the entry covers, as the snapshot sees it: the label's
// nodes, or every node for the empty label (an entry of the empty label
// covers all nodes, whatever their labels).
Result<std::vector<NodeRecord>, StorageError> scan_entry_rows(const Snapshot& snapshot,
                                                              std::string_view label) {
  if (label.empty()) return snapshot.scan_all_nodes_filtered(std::nullopt, {});
  return snapshot.scan_label(label);
}

CheckOutcome outcome_of(const KeyCheck& check) {
  switch (check.state) {
    case KeyCheck::State::Taken: return CheckOutcome::taken(check.holder);
    case KeyCheck::State::Free: return CheckOutcome::free();
    // Unknown leaves the switch and becomes undecided, so a caller never mistakes a gap in the
    // index for a free key.
    case KeyCheck::State::Unknown: break;
  }
  return CheckOutcome::undecided();
}

}  // namespace

// Asks the index first and pays for a scan only when it answers Unknown. The excluded node is
// passed to the checks but not to the scan, so the installed entry still covers it.
Result<CheckOutcome, StorageError> WriterSession::check_unique_keys(
    std::string_view label, std::span<const PropertyPair> pairs, const std::optional<NodeId>& exclude) {
  // Names and values are put in property name order, so the order in which a caller lists them
  // does not matter: (b, 2), (a, 1) gives names [a, b] and values [1, 2]. Sorting pointers avoids
  // moving the values about.
  std::vector<const PropertyPair*> sorted;
  sorted.reserve(pairs.size());
  for (const PropertyPair& p : pairs) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const PropertyPair* a, const PropertyPair* b) { return a->first < b->first; });
  std::vector<std::string> names;
  std::vector<PropertyValue> values;
  names.reserve(sorted.size());
  values.reserve(sorted.size());
  for (const PropertyPair* p : sorted) {
    names.push_back(p->first);
    values.push_back(p->second);
  }
  std::optional<UniqueKey> key = unique_index::keys_from_values(values);
  // A value that forms no key ends the check here, before any storage read.
  if (!key) return CheckOutcome::undecided();

  KeyCheck first = KORVEL_TRY(unique_index_->check_key(label, names, *key, exclude));
  if (first.state != KeyCheck::State::Unknown) return outcome_of(first);

  ConstraintIndex entry;
  {
    // The snapshot includes the batch's staged writes, so two writes of one batch can conflict
    // with each other. It goes out of scope before the index is changed.
    Snapshot snapshot = snapshot_with_staged();
    std::vector<NodeRecord> rows = KORVEL_TRY(scan_entry_rows(snapshot, label));
    std::vector<std::pair<NodeId, PropertyMap>> scanned;
    scanned.reserve(rows.size());
    for (NodeRecord& r : rows) scanned.emplace_back(r.id, std::move(r.properties));
    entry = ConstraintIndex::build(names, scanned);
  }
  KORVEL_TRY(unique_index_->install_populated(ConstraintKey{std::string(label), names},
                                              std::move(entry), in_batch_));
  // Asked once more and not in a loop: a second Unknown is returned as undecided.
  return outcome_of(KORVEL_TRY(unique_index_->check_key(label, names, *key, exclude)));
}

Result<std::vector<std::optional<BatchHit>>, StorageError> WriterSession::register_unique_keys_batch(
    std::string_view label, std::string_view property, std::span<const std::string> values) {
  if (values.empty()) return std::vector<std::optional<BatchHit>>{};

  std::vector<std::optional<BatchHit>> results;
  {
    // Committed state alone is looked up here; staged nodes are merged in by hand below.
    Snapshot committed = snapshot();
    results = KORVEL_TRY(committed.batch_lookup_nodes_by_property(label, property, values));
  }

  const bool staged_nodes = in_batch_;
  if (staged_nodes) {
    // Overlay the batch's staged node writes on what committed state holds.
    std::set<std::string_view, std::less<>> wanted(values.begin(), values.end());
    // The keys are views into `values`, and a value listed twice shares one slot.
    std::map<std::string_view, std::optional<BatchHit>, std::less<>> by_value;
    for (size_t i = 0; i < values.size() && i < results.size(); ++i) by_value[values[i]] = results[i];
    // The reverse of by_value: from a node to the requested value it holds in committed state.
    std::map<NodeId, std::string_view> holder_value;
    for (const auto& [value, hit] : by_value) {
      if (hit) holder_value[hit->id] = value;
    }
    std::optional<uint32_t> found_id;
    if (!label.empty()) found_id = label_dict_.id_of(label);
    // A label without an id cannot be on any staged node, so the 0 below is a filler that is never
    // compared.
    const bool label_known = found_id.has_value();
    const uint32_t label_id = found_id.value_or(0);

    const MemMap& overlay = staged_overlay().map();
    // Stops at the first key that is not a node, which relies on node keys sorting ahead of edge
    // keys.
    for (auto it = overlay.begin(); it != overlay.end() && it.key().is_node(); ++it) {
      const NodeId& x = it.key().as_node()->id;
      // Runs before the tombstone and label tests, because a deleted or relabelled node gives up
      // its stored value too. If x moves from "a" to "b", slot "a" is emptied here and "b" is
      // claimed below. The id test keeps a slot that another staged node has already taken over.
      if (auto h = holder_value.find(x); h != holder_value.end()) {
        std::optional<BatchHit>& current = by_value[h->second];
        // A node changed in the batch no longer counts with its stored value.
        if (current && current->id == x) current.reset();
      }
      const MemValue& staged = it.value();
      // A tombstone has no payload and claims nothing.
      if (!staged.payload) continue;
      auto record = NodeWriteRecord::from_json(*staged.payload);
      if (!record) return unexpected(StorageError(std::move(record).error()));
      // The binary search needs the record's label ids in ascending order, as
      // upsert_node_with_labels stores them.
      if (!label.empty() &&
          (!label_known ||
           !std::binary_search(record->labels.begin(), record->labels.end(), label_id))) {
        continue;
      }
      auto prop = record->properties.find(property);
      if (prop == record->properties.end()) continue;
      const auto* s = std::get_if<std::string>(&prop->second.v);
      if (s == nullptr || !wanted.contains(*s)) continue;
      LabelSet names;
      for (uint32_t id : record->labels) {
        const std::string* name = label_dict_.name_of(id);
        if (name == nullptr) {
          return unexpected(StorageError::invariant(
              "staged node " + x.debug_string() + " references unknown label id " + std::to_string(id)));
        }
        names.insert(*name);
      }
      // Keyed by the view from `wanted`, since `s` points into a record that dies with this
      // iteration.
      std::optional<BatchHit>& slot = by_value[*wanted.find(*s)];
      // The higher LSN wins, and on a tie the smaller node id: a staged write at 9 replaces a hit
      // at 7.
      const bool wins = !slot || slot->lsn < staged.lsn || (slot->lsn == staged.lsn && x < slot->id);
      if (!wins) continue;
      slot = BatchHit{x, std::move(names), std::move(record->properties), staged.lsn,
                      record->schema_version};
    }
    for (size_t i = 0; i < values.size(); ++i) {
      auto found = by_value.find(values[i]);
      // Copied, not moved, because a repeated value reads the same slot again.
      results[i] = found == by_value.end() ? std::nullopt : found->second;
    }
  }

  std::vector<UniqueIndex::Observation> observations;
  const size_t n = std::min(results.size(), values.size());
  observations.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    UniqueKey key{KeyPart{KeyPart::Kind::Str, 0, values[i]}};
    // An empty holder is recorded as well, so the index also learns which values were seen unheld.
    std::optional<NodeId> holder;
    if (results[i]) holder = results[i]->id;
    observations.emplace_back(std::move(key), holder);
  }
  // Comes last, so a failed lookup or an unreadable staged record returns before the index is
  // touched.
  KORVEL_TRY(unique_index_->record_observed_owners(
      ConstraintKey{std::string(label), {std::string(property)}}, observations, staged_nodes));
  return results;
}

}  // namespace korvel
