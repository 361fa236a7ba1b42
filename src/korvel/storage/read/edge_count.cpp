// The live edges of one type, counted without decoding any property: the
// memtable, the staged batch and the forward SSTs of the type are merged as
// sorted runs, and per (src, dst) the greatest LSN decides (on a tie the run
// met first: memtable, staged, SSTs in manifest order).
#include <queue>

#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/sst/edges/reader.h"

namespace korvel {
namespace {

std::vector<edges::EdgeSstRow> memtable_rows(const MemMap& map, std::string_view edge_type) {
  std::vector<edges::EdgeSstRow> rows;
  const memtable::MemRange range = memtable::edge_type_range(map, edge_type);
  for (auto it = range.begin; it != range.end; ++it) {
    const MemKey::Edge* edge = it.key().as_edge();
    if (edge == nullptr || edge->edge_type != edge_type) continue;
    rows.push_back({edge->src, edge->dst, it.value().lsn, it.value().is_tombstone()});
  }
  return rows;
}

Result<void, StorageError> check_deadline(const ReadContext* ctx) {
  if (ReadContext::check(ctx) != ReadContext::Status::Ok)
    return unexpected(StorageError(StorageError::Timeout{}));
  return {};
}

}  // namespace

Result<uint64_t, StorageError> Snapshot::count_edges_of_type(std::string_view edge_type,
                                                             const ReadContext* ctx) const {
  std::vector<std::vector<edges::EdgeSstRow>> runs;
  runs.push_back(memtable_rows(memtable(), edge_type));
  if (staged() != nullptr) runs.push_back(memtable_rows(*staged(), edge_type));
  const size_t memtable_runs = runs.size();
  for (size_t pos : read::edge_sst_positions(*this, edge_type, EdgeDirection::Outgoing)) {
    KORVEL_TRY(check_deadline(ctx));
    std::shared_ptr<const edges::EdgeSstReader> reader = KORVEL_TRY(fetch_edge_reader(manifest().ssts[pos].path));
    runs.push_back(KORVEL_TRY(reader->partners()));
  }

  std::vector<size_t> next(runs.size(), 0);
  auto at = [&](size_t r) -> const edges::EdgeSstRow& { return runs[r][next[r]]; };
  auto later = [&](size_t a, size_t b) {
    const auto& x = at(a);
    const auto& y = at(b);
    if (x.key != y.key) return y.key < x.key;
    if (x.partner != y.partner) return y.partner < x.partner;
    return b < a;
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heap(later);
  for (size_t r = 0; r < runs.size(); ++r) {
    if (!runs[r].empty()) heap.push(r);
  }

  uint64_t live = 0;
  std::optional<edges::EdgeSstRow> winner;
  uint64_t popped = 0;
  while (!heap.empty()) {
    // A memory-only count makes no deadline test.
    if (popped++ % 1024 == 0 && runs.size() > memtable_runs) KORVEL_TRY(check_deadline(ctx));
    const size_t r = heap.top();
    heap.pop();
    const edges::EdgeSstRow& e = at(r);
    if (winner && winner->key == e.key && winner->partner == e.partner) {
      if (e.lsn > winner->lsn) winner = e;
    } else {
      if (winner && !winner->tombstone) ++live;
      winner = e;
    }
    if (++next[r] < runs[r].size()) heap.push(r);
  }
  if (winner && !winner->tombstone) ++live;
  return live;
}

}  // namespace korvel
