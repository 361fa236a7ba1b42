// Every live edge of one type: the memtable and staged edges of the type and
// every forward SST of the type, merged as sorted runs. Each run ascends by
// (src, dst); per edge the greatest LSN wins, on a tie the run met first
// (memtable, staged, SSTs in manifest order). Only winners are decoded.
#include <queue>

#include "korvel/storage/read/edge_streams.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/sst/edges/reader.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel {

namespace {

struct Run {
  std::vector<edges::EdgeSstRow> rows;
  std::vector<const MemValue*> payloads;  // memtable runs only, one per row
  std::string path;                       // SST runs only
  std::shared_ptr<const edges::EdgeSstReader> reader;
  size_t next = 0;
};

Run memtable_run(const MemMap& map, std::string_view edge_type) {
  Run run;
  const memtable::MemRange range = memtable::edge_type_range(map, edge_type);
  for (auto it = range.begin; it != range.end; ++it) {
    const MemKey::Edge* edge = it.key().as_edge();
    if (edge == nullptr || edge->edge_type != edge_type) continue;
    run.rows.push_back({edge->src, edge->dst, it.value().lsn, it.value().is_tombstone()});
    run.payloads.push_back(&it.value());
  }
  return run;
}

StorageError deadline_passed() { return StorageError(StorageError::Timeout{}); }

}  // namespace

Result<std::vector<EdgeView>, StorageError> Snapshot::scan_edge_type(std::string_view edge_type,
                                                                     const ReadContext* ctx) const {
  std::vector<Run> runs;
  runs.push_back(memtable_run(memtable(), edge_type));
  if (staged() != nullptr) runs.push_back(memtable_run(*staged(), edge_type));
  const size_t memtable_runs = runs.size();
  for (size_t pos : read::edge_sst_positions(*this, edge_type, EdgeDirection::Outgoing)) {
    const SstDescriptor& d = manifest().ssts[pos];
    if (ReadContext::check(ctx) != ReadContext::Status::Ok) return unexpected(deadline_passed());
    Run run;
    run.path = d.path;
    run.reader = KORVEL_TRY(fetch_edge_reader(d.path));
    run.rows = KORVEL_TRY(run.reader->partners());
    runs.push_back(std::move(run));
  }

  auto at = [&](size_t r) -> const edges::EdgeSstRow& { return runs[r].rows[runs[r].next]; };
  auto later = [&](size_t a, size_t b) {
    const auto& x = at(a);
    const auto& y = at(b);
    if (x.key != y.key) return y.key < x.key;
    if (x.partner != y.partner) return y.partner < x.partner;
    return b < a;
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heap(later);
  size_t total = 0;
  for (size_t r = 0; r < runs.size(); ++r) {
    total += runs[r].rows.size();
    if (!runs[r].rows.empty()) heap.push(r);
  }

  // The winner of the current (src, dst): its run and row.
  struct Winner {
    size_t run;
    size_t row;
    uint64_t lsn;
  };
  std::vector<Winner> winners;
  winners.reserve(total);
  std::optional<std::pair<NodeId, NodeId>> current;
  uint64_t popped = 0;
  while (!heap.empty()) {
    // Without SSTs the scan is memory-only and runs no deadline test.
    if (popped++ % 1024 == 0 && runs.size() > memtable_runs &&
        ReadContext::check(ctx) != ReadContext::Status::Ok)
      return unexpected(deadline_passed());
    const size_t r = heap.top();
    heap.pop();
    const size_t row = runs[r].next;
    const edges::EdgeSstRow& e = runs[r].rows[row];
    const bool same = current && current->first == e.key && current->second == e.partner;
    if (!same) {
      current = std::pair{e.key, e.partner};
      winners.push_back({r, row, e.lsn});
    } else if (e.lsn > winners.back().lsn) {
      winners.back() = {r, row, e.lsn};
    }
    if (++runs[r].next < runs[r].rows.size()) heap.push(r);
  }

  std::vector<EdgeView> out;
  std::vector<std::shared_ptr<const EdgeStreamSet>> streams(runs.size());
  for (const Winner& w : winners) {
    Run& run = runs[w.run];
    const edges::EdgeSstRow& e = run.rows[w.row];
    if (e.tombstone) continue;
    PropertyMap props;
    if (run.reader == nullptr) {
      auto record = EdgeWriteRecord::from_json(*run.payloads[w.row]->payload);
      if (!record) return unexpected(StorageError(std::move(record).error()));
      props = std::move(record->properties);
    } else {
      if (!streams[w.run]) streams[w.run] = KORVEL_TRY(fetch_edge_streams(run.path, edge_type, *run.reader));
      props = KORVEL_TRY(streams[w.run]->properties_at(w.row));
    }
    out.push_back(EdgeView{std::string(edge_type), e.key, e.partner, std::move(props), e.lsn});
  }
  return out;
}

Result<std::vector<EdgeView>, StorageError> Snapshot::scan_edge_type_entry(
    std::string_view edge_type, const ReadContext* ctx) const {
  return scan_edge_type(edge_type, ctx);
}

}  // namespace korvel
