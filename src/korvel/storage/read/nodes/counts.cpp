// Node counts from SST descriptors alone: no I/O, and an answer only when no
// merge of versions could change it.
#include "korvel/storage/read/snapshot.h"

namespace korvel {

namespace {

// Gives no count when the descriptor lacks node stats or claims more tombstones than rows, since
// the unsigned subtraction would wrap. 100 rows with 8 tombstones give 92.
std::optional<uint64_t> live_rows(const SstDescriptor& d) {
  const auto* stats = std::get_if<NodesStats>(&d.kind_specific.v);
  if (stats == nullptr || stats->tombstone_count > d.row_count) return std::nullopt;
  return d.row_count - stats->tombstone_count;
}

}  // namespace

std::optional<uint64_t> Snapshot::count_nodes_from_metadata(std::optional<std::string_view> label) const {
  const std::vector<SstDescriptor>& ssts = manifest().ssts;
  const size_t dictionary_size = manifest().label_dict.names().size();
  // Checks the node SSTs first, so one whose counts cannot be relied on ends the call before a
  // total is begun.
  for (const SstDescriptor& d : ssts) {
    if (d.kind != SstKind::Nodes) continue;
    const std::optional<uint64_t> live = live_rows(d);
    if (!live) return std::nullopt;
    if (d.label_index && !label_counts_consistent(*d.label_index, *live, dictionary_size)) return std::nullopt;
  }
  const std::optional<std::vector<size_t>> order = read::disjoint_node_sst_order(*this);
  if (!order) return std::nullopt;

  std::optional<uint32_t> label_id;
  if (label) label_id = manifest().label_dict.id_of(*label);
  uint64_t total = 0;
  for (size_t pos : *order) {
    const SstDescriptor& d = ssts[pos];
    // The dereference relies on the loop above, which has already returned if a node SST had no
    // live count.
    const uint64_t live = *live_rows(d);
    uint64_t add = 0;
    if (!label) {
      add = live;
    } else if (!d.label_index) {
      // Without a scope or a label index, the descriptor cannot tell which rows carry the label.
      if (d.scope.empty()) return std::nullopt;
      add = d.scope == *label ? live : 0;
    } else if (d.label_index->per_label_counts.empty()) {
      return std::nullopt;
    } else if (label_id) {
      // A label absent from the dictionary or from these counts adds 0.
      for (const auto& [id, n] : d.label_index->per_label_counts) {
        if (id == *label_id) add = n;
      }
    }
    if (__builtin_add_overflow(total, add, &total)) return std::nullopt;
  }
  return total;
}

}  // namespace korvel
