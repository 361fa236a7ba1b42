#include "korvel/storage/read/edges/partner_pass.h"

#include <vector>

#include "korvel/core/profile.h"
#include "korvel/storage/memtable/edge_ranges.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/sst/edges/reader.h"

namespace korvel::read {
namespace {

bool holds_type(const MemMap& map, std::string_view edge_type) {
  const memtable::MemRange range = memtable::edge_type_range(map, edge_type);
  for (auto it = range.begin; it != range.end; ++it) {
    const MemKey::Edge* edge = it.key().as_edge();
    if (edge != nullptr && edge->edge_type == edge_type) return true;
  }
  return false;
}

}  // namespace

Result<bool, StorageError> partners_in_one_pass(const Snapshot& snapshot, std::string_view edge_type,
                                                EdgeDirection direction, std::span<const NodeId> anchors,
                                                const ReadContext* ctx, const AnchorPartnersSink& visit) {
  ProfileSpan span("read::partners_in_one_pass");
  if (holds_type(snapshot.memtable(), edge_type)) return false;
  if (snapshot.staged() != nullptr && holds_type(*snapshot.staged(), edge_type)) return false;
  const std::vector<size_t> positions = edge_sst_positions(snapshot, edge_type, direction);
  if (positions.size() != 1) return positions.empty();
  std::shared_ptr<const edges::EdgeSstReader> reader =
      KORVEL_TRY(snapshot.fetch_edge_reader(snapshot.manifest().ssts[positions.front()].path));
  // Counted always, so that tests can see this path taken.
  profile_record("read::partners_in_one_pass.answered", 0);
  if (anchors.empty() || reader->key_count() == 0) return true;

  size_t a = 0;                  // the first anchor not yet passed
  bool at_anchor = false;        // the current key is anchors[a]
  bool stopped = false;
  bool timed_out = false;
  const NodeId* key = nullptr;
  NodeId current;
  std::vector<NodeId> partners;
  uint64_t rows = 0;
  auto flush = [&]() {
    if (at_anchor && !partners.empty() && !visit(a, partners)) stopped = true;
    partners.clear();
  };
  KORVEL_TRY(reader->visit_rows([&](const edges::EdgeSstRow& row) {
    if (++rows % 65536 == 0 && ReadContext::check(ctx) != ReadContext::Status::Ok) {
      timed_out = true;
      return false;
    }
    if (key == nullptr || row.key != current) {
      flush();
      if (stopped) return false;
      if (at_anchor) ++a;
      current = row.key;
      key = &current;
      while (a < anchors.size() && anchors[a] < current) ++a;
      if (a == anchors.size()) return false;
      at_anchor = anchors[a] == current;
    }
    if (at_anchor && !row.tombstone) partners.push_back(row.partner);
    return true;
  }));
  if (timed_out) return unexpected(StorageError(StorageError::Timeout{}));
  if (!stopped) flush();
  return true;
}

}  // namespace korvel::read
