/*
 * Tombstones whatever the committed state holds and the desired sets lack. scan_existing copies
 * six kinds of ids and pairs out of one snapshot, then mirror_vault checks each list against its
 * keep set and stages a tombstone for every entry not found there. Because the lists are copies
 * made beforehand, a commit partway through does not disturb the walk over them. The first failure
 * is returned at once, and tombstones staged before it are not undone here.
 */
#include "korvel/markdown/prune.h"

#include <functional>
#include <utility>
#include <vector>

#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/session/writer_session.h"

namespace korvel::load {

namespace {

// What the committed state holds of the kinds a vault load owns, in the
// scans' own orders (nodes by id, edges by source then destination).
struct Existing {
  // Nodes with the load's label; the set they are checked against holds placeholders as well as
  // notes.
  std::vector<NodeId> notes;
  // Edges of the load's own edge type; in each pair first is the source and second the
  // destination.
  std::vector<parse::NodePair> links;
  std::vector<parse::NodePair> embeds;
  std::vector<NodeId> tags;
  std::vector<parse::NodePair> tagged;
  std::vector<parse::NodePair> subtags;
};

// Returns just the ids of the nodes with one label. The projection limits which properties are
// asked for, and a failed scan names the label, as in "scan Tag nodes: ...".
Result<std::vector<NodeId>, std::string> scan_nodes(const Snapshot& snapshot, const std::string& label,
                                                    std::optional<std::vector<std::string>> projection) {
  auto rows = snapshot.scan_label_filtered(label, projection, {});
  if (!rows) return unexpected("scan " + label + " nodes: " + rows.error().to_string());
  std::vector<NodeId> out;
  out.reserve(rows->size());
  for (const NodeRecord& node : *rows) out.push_back(node.id);
  return out;
}

Result<std::vector<parse::NodePair>, std::string> scan_edges(const Snapshot& snapshot,
                                                             const std::string& edge_type) {
  auto rows = snapshot.scan_edge_type(edge_type);
  if (!rows) return unexpected("scan " + edge_type + " edges: " + rows.error().to_string());
  std::vector<parse::NodePair> out;
  out.reserve(rows->size());
  for (const EdgeView& edge : *rows) out.emplace_back(edge.src, edge.dst);
  return out;
}

Result<Existing, std::string> scan_existing(const WriterSession& session, const VaultLoadOptions& options) {
  // One snapshot serves all the scans, so the lists describe the same state.
  const Snapshot snapshot = session.snapshot();
  Existing e;
  // Only the ids matter; the one property asked for keeps decoding cheap.
  e.notes = KORVEL_TRY(scan_nodes(snapshot, options.label, std::vector<std::string>{"key"}));
  e.links = KORVEL_TRY(scan_edges(snapshot, options.edge_type));
  e.embeds = KORVEL_TRY(scan_edges(snapshot, "EMBEDS"));
  e.tags = KORVEL_TRY(scan_nodes(snapshot, "Tag", std::nullopt));
  e.tagged = KORVEL_TRY(scan_edges(snapshot, "TAGGED"));
  e.subtags = KORVEL_TRY(scan_edges(snapshot, "SUBTAG_OF"));
  return e;
}

}  // namespace

Result<void, std::string> mirror_vault(WriterSession& session, const VaultLoadOptions& options,
                                       const DesiredSets& desired, uint64_t& staged_writes,
                                       VaultLoadReport& report) {
  // Every scan has to succeed before the first tombstone, so a failed read stages nothing.
  const Existing existing = KORVEL_TRY(scan_existing(session, options));
  // With ids a, b, c and a keep set of a and c, only b is tombstoned and the counter grows by 1.
  auto prune_nodes = [&](const std::vector<NodeId>& ids, const std::unordered_set<NodeId, KeyedHash>& keep,
                         uint64_t& counter) -> Result<void, std::string> {
    for (const NodeId& id : ids) {
      if (keep.contains(id)) continue;
      auto staged = session.tombstone_node(id);
      if (!staged) return unexpected(staged.error().to_string());
      // Counted only once staging has succeeded, and before maybe_commit, which receives the same
      // report and so finds this tombstone included.
      ++counter;
      KORVEL_TRY(maybe_commit(session, options, staged_writes, report));
    }
    return {};
  };
  auto prune_edges = [&](const std::string& type, const std::vector<parse::NodePair>& pairs,
                         const std::set<parse::NodePair>& keep, uint64_t& counter) -> Result<void, std::string> {
    for (const parse::NodePair& pair : pairs) {
      if (keep.contains(pair)) continue;
      auto staged = session.tombstone_edge(type, pair.first, pair.second);
      if (!staged) return unexpected(staged.error().to_string());
      ++counter;
      KORVEL_TRY(maybe_commit(session, options, staged_writes, report));
    }
    return {};
  };
  // Each kind is judged by its own keep set alone: an edge is not skipped because one of its end
  // nodes was tombstoned in an earlier step.
  KORVEL_TRY(prune_nodes(existing.notes, desired.notes, report.notes_pruned));
  KORVEL_TRY(prune_edges(options.edge_type, existing.links, desired.links, report.links_pruned));
  KORVEL_TRY(prune_edges("EMBEDS", existing.embeds, desired.embeds, report.embeds_pruned));
  KORVEL_TRY(prune_nodes(existing.tags, desired.tags, report.tags_pruned));
  KORVEL_TRY(prune_edges("TAGGED", existing.tagged, desired.tagged, report.tag_links_pruned));
  KORVEL_TRY(prune_edges("SUBTAG_OF", existing.subtags, desired.subtags, report.subtag_edges_pruned));
  return {};
}

}  // namespace korvel::load
