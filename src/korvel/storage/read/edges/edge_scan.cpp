// Every live edge of one type: the memtable and staged edges of the type and
// every forward SST of the type, merged as sorted runs. Each run ascends by
// (src, dst); per edge the greatest LSN wins, on a tie the run met first
// (memtable, staged, SSTs in manifest order). Only winners are decoded.
#include <algorithm>
#include <cstring>
#include <queue>

#include "korvel/storage/read/edges/edge_ends.h"
#include "korvel/storage/read/edges/edge_streams.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/sst/edges/reader.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel {

namespace {

// Produces the live edges of one type, either as a list of views or as calls to a visitor, from
// runs that are each already sorted. A run with a null reader comes from memory and takes
// properties from its payloads; otherwise they come from the SST's property streams, fetched when
// first needed. The listing path opens all runs, merges them into winners and decodes those. The
// visitor path first tries to stream SSTs with disjoint key ranges and falls back to the same
// merge, and splitting cuts such SSTs into pieces that can be visited separately.
struct Run {
  std::vector<edges::EdgeSstRow> rows;
  std::vector<const MemValue*> payloads;  // memtable runs only, one per row
  std::string path;                       // SST runs only
  std::shared_ptr<const edges::EdgeSstReader> reader;
  size_t next = 0;
};

// The winner of one (src, dst): its run and row.
struct Winner {
  size_t run;
  size_t row;
  uint64_t lsn;
};

// Rows and payloads are pushed in step, so one index serves both. The payload pointers refer to
// the map's own values, so the map must outlive the run and stay unchanged.
Run memtable_run(const MemMap& map, std::string_view edge_type) {
  Run run;
  const memtable::MemRange range = memtable::edge_type_range(map, edge_type);
  for (auto it = range.begin; it != range.end; ++it) {
    const MemKey::Edge* edge = it.key().as_edge();
    if (edge == nullptr || edge->edge_type != edge_type) continue;
    // Tombstones are listed too; dropping them here would let an older live version in an SST win
    // the merge.
    run.rows.push_back({edge->src, edge->dst, it.value().lsn, it.value().is_tombstone()});
    run.payloads.push_back(&it.value());
  }
  return run;
}

StorageError deadline_passed() { return StorageError(StorageError::Timeout{}); }

// Id equality in two word compares; NodeId's == calls memcmp out of line,
// and a scan compares two ids per edge.
bool same_node(const NodeId& a, const NodeId& b) {
  uint64_t x[2];
  uint64_t y[2];
  std::memcpy(x, a.bytes.data(), 16);
  std::memcpy(y, b.bytes.data(), 16);
  // XOR leaves zero only for equal words, and the OR keeps a difference found in either half.
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

struct Runs {
  std::vector<Run> runs;
  // The number of leading runs that come from memory: 1, or 2 with a staged batch. Runs from this
  // index on are SSTs.
  size_t memtable_runs = 0;
};

// The order in which runs are appended is the tie-break of the merge, so moving a push changes
// which version wins on equal LSNs.
Result<Runs, StorageError> open_runs(const Snapshot& snapshot, std::string_view edge_type,
                                     const ReadContext* ctx) {
  Runs out;
  out.runs.push_back(memtable_run(snapshot.memtable(), edge_type));
  if (snapshot.staged() != nullptr) out.runs.push_back(memtable_run(*snapshot.staged(), edge_type));
  out.memtable_runs = out.runs.size();
  for (size_t pos : read::edge_sst_positions(snapshot, edge_type, EdgeDirection::Outgoing)) {
    const SstDescriptor& d = snapshot.manifest().ssts[pos];
    // Tested before each SST, so an expired scan stops ahead of the next reader fetch.
    if (ReadContext::check(ctx) != ReadContext::Status::Ok) return unexpected(deadline_passed());
    Run run;
    run.path = d.path;
    run.reader = KORVEL_TRY(snapshot.fetch_edge_reader(d.path));
    run.rows = KORVEL_TRY(run.reader->partners());
    out.runs.push_back(std::move(run));
  }
  return out;
}

// Every (src, dst) of the runs once, ascending, with its winning version.
Result<std::vector<Winner>, StorageError> merge_runs(Runs& all, const ReadContext* ctx) {
  std::vector<Run>& runs = all.runs;
  auto at = [&](size_t r) -> const edges::EdgeSstRow& { return runs[r].rows[runs[r].next]; };
  // The priority queue keeps its greatest element on top, so "later" is inverted to bring up the
  // smallest (src, dst), then the lowest run number. It reads each run's current position, so a
  // run must be off the heap while its position moves.
  auto later = [&](size_t a, size_t b) {
    const auto& x = at(a);
    const auto& y = at(b);
    if (x.key != y.key) return y.key < x.key;
    if (x.partner != y.partner) return y.partner < x.partner;
    return b < a;
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heap(later);
  size_t total = 0;
  size_t filled = 0;
  for (size_t r = 0; r < runs.size(); ++r) {
    total += runs[r].rows.size();
    if (!runs[r].rows.empty()) ++filled;
  }
  // Without SSTs the scan is memory-only and runs no deadline test.
  const bool timed = runs.size() > all.memtable_runs;

  std::vector<Winner> winners;
  winners.reserve(total);
  // Versions of one edge arrive next to each other, so comparing with the last winner is enough to
  // spot them. The strict comparison keeps the first met on a tie: LSNs 7, 7, 9 for one edge end
  // with 9, while 7, 7 keeps the first.
  auto offer = [&](size_t r, size_t row, const edges::EdgeSstRow* previous) {
    const edges::EdgeSstRow& e = runs[r].rows[row];
    const bool same = previous != nullptr && previous->key == e.key && previous->partner == e.partner;
    if (!same) {
      winners.push_back({r, row, e.lsn});
    } else if (e.lsn > winners.back().lsn) {
      winners.back() = {r, row, e.lsn};
    }
  };

  if (filled == 1) {
    // One run (the usual state after a flush): it is already in order.
    size_t r = 0;
    while (runs[r].rows.empty()) ++r;
    const std::vector<edges::EdgeSstRow>& rows = runs[r].rows;
    // A single run can still hold several versions of an edge, so its rows go through offer as
    // well; just the heap is spared.
    for (size_t row = 0; row < rows.size(); ++row) {
      if (row % 1024 == 0 && timed && ReadContext::check(ctx) != ReadContext::Status::Ok)
        return unexpected(deadline_passed());
      const edges::EdgeSstRow* previous =
          winners.empty() ? nullptr : &runs[winners.back().run].rows[winners.back().row];
      offer(r, row, previous);
    }
    return winners;
  }

  for (size_t r = 0; r < runs.size(); ++r) {
    if (!runs[r].rows.empty()) heap.push(r);
  }
  uint64_t popped = 0;
  while (!heap.empty()) {
    // The test runs on the first pop and then every 1024, which bounds the work done after a
    // deadline without a check per row.
    if (popped++ % 1024 == 0 && timed && ReadContext::check(ctx) != ReadContext::Status::Ok)
      return unexpected(deadline_passed());
    const size_t r = heap.top();
    heap.pop();
    const edges::EdgeSstRow* previous =
        winners.empty() ? nullptr : &runs[winners.back().run].rows[winners.back().row];
    offer(r, runs[r].next, previous);
    // The run goes back with its next row, or stays out once exhausted, so the heap never compares
    // past the end of a run.
    if (++runs[r].next < runs[r].rows.size()) heap.push(r);
  }
  return winners;
}

}  // namespace

Result<std::vector<EdgeView>, StorageError> Snapshot::scan_edge_type(std::string_view edge_type,
                                                                     const ReadContext* ctx) const {
  Runs all = KORVEL_TRY(open_runs(*this, edge_type, ctx));
  const std::vector<Winner> winners = KORVEL_TRY(merge_runs(all, ctx));
  std::vector<Run>& runs = all.runs;

  std::vector<EdgeView> out;
  std::vector<std::shared_ptr<const EdgeStreamSet>> streams(runs.size());
  for (const Winner& w : winners) {
    Run& run = runs[w.run];
    const edges::EdgeSstRow& e = run.rows[w.row];
    // Deleted edges are dropped after the merge, when the tombstone has already beaten the older
    // versions of its edge.
    if (e.tombstone) continue;
    PropertyMap props;
    if (run.reader == nullptr) {
      auto record = EdgeWriteRecord::from_json(*run.payloads[w.row]->payload);
      if (!record) return unexpected(StorageError(std::move(record).error()));
      props = std::move(record->properties);
    } else {
      // One slot per run, filled at its first live winner, so an SST whose rows all lost costs no
      // stream fetch.
      if (!streams[w.run]) streams[w.run] = KORVEL_TRY(fetch_edge_streams(run.path, edge_type, *run.reader));
      // The row number from the partner listing is also the row number in the property streams, so
      // the listing order must be kept.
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

namespace read {
namespace {

// The value of `property` for one winning edge of `run`.
Result<std::optional<PropertyValue>, StorageError> edge_property(
    const Snapshot& snapshot, std::string_view edge_type, const Run& run, size_t row,
    std::string_view property, std::shared_ptr<const EdgeStreamSet>& streams) {
  // A memory run has no streams, so the whole record is parsed to pick one property. A missing
  // property gives none, not an error.
  if (run.reader == nullptr) {
    auto record = EdgeWriteRecord::from_json(*run.payloads[row]->payload);
    if (!record) return unexpected(StorageError(std::move(record).error()));
    auto it = record->properties.find(property);
    if (it == record->properties.end()) return std::optional<PropertyValue>();
    return std::optional<PropertyValue>(std::move(it->second));
  }
  // The reference is the caller's slot for this run, so later rows of the same run reuse what is
  // fetched here.
  if (!streams) streams = KORVEL_TRY(snapshot.fetch_edge_streams(run.path, edge_type, *run.reader));
  return streams->property_at(row, property);
}

// The winning versions among the edges of key rows [first_key, end_key) of
// one SST: on equal (src, dst) the greatest LSN, the first row on a tie.
// `streams` gives the SST's property streams when a property is asked.
using StreamsSource = std::function<Result<std::shared_ptr<const EdgeStreamSet>, StorageError>()>;

// Holds back the best version of the current edge and hands it on once a different edge or the end
// is reached. For rows (A,B) at LSN 5, (A,B) at LSN 8 and (A,C), the visitor gets (A,B) once, with
// the properties of the second row.
Result<void, StorageError> scan_sst_keys(const edges::EdgeSstReader& reader, uint64_t first_key,
                                         uint64_t end_key, std::optional<std::string_view> property,
                                         const StreamsSource& streams, const ReadContext* ctx,
                                         const EdgeEndsVisitor& visit) {
  if (ReadContext::check(ctx) != ReadContext::Status::Ok) return unexpected(deadline_passed());
  std::shared_ptr<const EdgeStreamSet> set;
  std::optional<PropertyValue> value;
  // The row callback can return just a bool, so an error is parked here, and the scan is stopped
  // and reported after the visit.
  std::optional<StorageError> failure;
  std::optional<edges::EdgeSstRow> pending;
  uint64_t pending_row = 0;
  // Returns false only after setting failure. With nothing pending, or a tombstone pending, it
  // succeeds without calling the visitor.
  auto emit = [&]() -> bool {
    if (!pending || pending->tombstone) return true;
    value.reset();
    if (property) {
      if (!set) {
        auto got = streams();
        if (!got) {
          failure = std::move(got).error();
          return false;
        }
        set = std::move(*got);
      }
      auto got = set->property_at(pending_row, *property);
      if (!got) {
        failure = std::move(got).error();
        return false;
      }
      value = std::move(*got);
    }
    // The value pointer refers to a variable reused for the next edge, so the visitor must copy
    // what it wants to keep. It is null when no property was asked or the edge lacks it.
    visit(pending->key, pending->partner, value ? &*value : nullptr);
    return true;
  };
  // Degrees are running totals: with [0, 3, 5, 9], key row 1 starts at row 3 and has rows 3 and 4.
  // Starting from this row keeps property lookups right when the scan begins mid-SST.
  const uint64_t first_row = first_key < reader.degrees().size() ? reader.degrees()[first_key] : 0;
  uint64_t row = first_row;
  KORVEL_TRY(reader.visit_key_rows(first_key, end_key, [&](const edges::EdgeSstRow& e) {
    if ((row - first_row) % 1024 == 0 && ReadContext::check(ctx) != ReadContext::Status::Ok) {
      failure = deadline_passed();
      return false;
    }
    if (pending && same_node(pending->key, e.key) && same_node(pending->partner, e.partner)) {
      // The row number must move together with the version, or the properties of a losing version
      // would be read.
      if (e.lsn > pending->lsn) {
        pending = e;
        pending_row = row;
      }
    } else {
      if (!emit()) return false;
      pending = e;
      pending_row = row;
    }
    // Counts superseded rows and tombstones too, since it must match the row's position in the
    // SST.
    ++row;
    return true;
  }));
  // The last edge has no successor to push it out, so it is emitted here unless the scan already
  // failed.
  if (!failure) emit();
  if (failure) return unexpected(std::move(*failure));
  return {};
}

// The type's SSTs in key order when they alone hold its edges and their key
// ranges are disjoint (one SST after a flush, several after a compaction):
// then every (src, dst) has all its versions in one SST, and the SSTs read
// one after the other give the merged order. None otherwise.
struct SstSource {
  std::string path;
  std::shared_ptr<const edges::EdgeSstReader> reader;
};
// None sends the caller to the merge, while an empty list means the type has no edge rows at all.
Result<std::optional<std::vector<SstSource>>, StorageError> disjoint_ssts(const Snapshot& snapshot,
                                                                          std::string_view edge_type,
                                                                          const ReadContext* ctx) {
  const std::optional<std::vector<SstSource>> declined;
  // Even a lone tombstone in memory declines, because it could hide an edge that streaming an SST
  // would report.
  if (!memtable_run(snapshot.memtable(), edge_type).rows.empty()) return declined;
  if (snapshot.staged() != nullptr && !memtable_run(*snapshot.staged(), edge_type).rows.empty()) return declined;
  std::vector<SstSource> out;
  for (size_t pos : edge_sst_positions(snapshot, edge_type, EdgeDirection::Outgoing)) {
    if (ReadContext::check(ctx) != ReadContext::Status::Ok) return unexpected(deadline_passed());
    const SstDescriptor& d = snapshot.manifest().ssts[pos];
    auto reader = KORVEL_TRY(snapshot.fetch_edge_reader(d.path));
    // An SST without keys has no range to compare and adds no edges, so it is left out.
    if (reader->key_count() != 0) out.push_back(SstSource{d.path, std::move(reader)});
  }
  std::sort(out.begin(), out.end(),
            [](const SstSource& x, const SstSource& y) { return x.reader->min_key() < y.reader->min_key(); });
  for (size_t i = 1; i < out.size(); ++i) {
    // After sorting by smallest key, checking neighbours is enough. Strictness matters: ranges
    // 1..5 and 5..9 share source 5, whose edges might have versions in both SSTs, so they decline;
    // 1..5 and 6..9 pass.
    if (!(out[i - 1].reader->max_key() < out[i].reader->min_key())) return declined;
  }
  return std::optional<std::vector<SstSource>>(std::move(out));
}

}  // namespace

// On an error or a passed deadline the visitor may already have received some edges, so a caller
// must discard partial results itself.
Result<void, StorageError> scan_edge_ends(const Snapshot& snapshot, std::string_view edge_type,
                                          std::optional<std::string_view> property,
                                          const ReadContext* ctx, const EdgeEndsVisitor& visit) {
  const auto ssts = KORVEL_TRY(disjoint_ssts(snapshot, edge_type, ctx));
  if (ssts) {
    // Each SST streamed in turn instead of listed and merged.
    for (const SstSource& sst : *ssts) {
      const StreamsSource streams = [&] { return snapshot.fetch_edge_streams(sst.path, edge_type, *sst.reader); };
      KORVEL_TRY(scan_sst_keys(*sst.reader, 0, sst.reader->key_count(), property, streams, ctx, visit));
    }
    return {};
  }
  Runs all = KORVEL_TRY(open_runs(snapshot, edge_type, ctx));
  const std::vector<Winner> winners = KORVEL_TRY(merge_runs(all, ctx));
  std::vector<Run>& runs = all.runs;

  std::vector<std::shared_ptr<const EdgeStreamSet>> streams(runs.size());
  std::optional<PropertyValue> value;
  for (const Winner& w : winners) {
    const Run& run = runs[w.run];
    const edges::EdgeSstRow& e = run.rows[w.row];
    if (e.tombstone) continue;
    value.reset();
    if (property) {
      value = KORVEL_TRY(edge_property(snapshot, edge_type, run, w.row, *property, streams[w.run]));
    }
    visit(e.key, e.partner, value ? &*value : nullptr);
  }
  return {};
}

// Pieces that share a source share one stream set. The lock is held during the fetch, so
// concurrent callers wait for it instead of fetching again; a failed fetch leaves the slot empty
// and the next call retries.
Result<std::shared_ptr<const EdgeStreamSet>, StorageError> EdgeEndsPieces::streams(const Source& source) const {
  std::lock_guard lock(source.streams->mutex);
  if (!source.streams->set) {
    source.streams->set = KORVEL_TRY(snapshot_->fetch_edge_streams(source.path, edge_type_, *source.reader));
  }
  return source.streams->set;
}

Result<void, StorageError> EdgeEndsPieces::visit(size_t piece, const EdgeEndsVisitor& visit) const {
  const std::optional<std::string_view> property =
      property_ ? std::optional<std::string_view>(*property_) : std::nullopt;
  // With no pieces the whole type is scanned whatever the piece number, so the caller should visit
  // once in that case; a second call would repeat all the edges. Otherwise a number past the end
  // visits nothing.
  if (pieces_.empty()) return scan_edge_ends(*snapshot_, edge_type_, property, ctx_, visit);
  if (piece >= pieces_.size()) return {};
  for (const Segment& segment : pieces_[piece]) {
    const Source& source = sources_[segment.source];
    KORVEL_TRY(scan_sst_keys(*source.reader, segment.first_key, segment.end_key, property,
                             [&] { return streams(source); }, ctx_, visit));
  }
  return {};
}

// Early returns leave the pieces empty, which makes visit fall back to the full scan, so declining
// to split is not an error. When it does split, visiting the pieces in order gives the same
// sequence as that scan.
Result<EdgeEndsPieces, StorageError> split_edge_ends(const Snapshot& snapshot,
                                                     std::string_view edge_type,
                                                     std::optional<std::string_view> property,
                                                     const ReadContext* ctx, size_t max_pieces,
                                                     uint64_t min_edges_per_piece) {
  EdgeEndsPieces out;
  // Snapshot and context are kept as plain pointers, so both must outlive the returned object.
  out.snapshot_ = &snapshot;
  out.edge_type_ = std::string(edge_type);
  if (property) out.property_ = std::string(*property);
  out.ctx_ = ctx;
  if (max_pieces < 2) return out;
  auto ssts = KORVEL_TRY(disjoint_ssts(snapshot, edge_type, ctx));
  if (!ssts || ssts->empty()) return out;
  uint64_t edges = 0;
  for (const SstSource& sst : *ssts) {
    const std::vector<uint64_t>& degrees = sst.reader->degrees();
    // Cuts are found by searching the running totals, which needs one entry per key plus the final
    // total.
    if (degrees.size() != sst.reader->key_count() + 1) return out;
    // The last total is the SST's row count, tombstones and superseded versions included, so
    // pieces are balanced by rows read rather than live edges.
    edges += degrees.back();
  }
  // Keeps pieces from becoming too small: 10000 edges with a minimum of 4000 allow 2 pieces even
  // if 8 were asked. The inner maximum avoids dividing by zero.
  max_pieces = static_cast<size_t>(
      std::min<uint64_t>(max_pieces, edges / std::max<uint64_t>(1, min_edges_per_piece)));
  if (max_pieces < 2) return out;
  for (SstSource& sst : *ssts) out.sources_.push_back({std::move(sst.path), std::move(sst.reader)});
  // A cut is the first key row of a piece: (source, key row), the key row
  // before the source's end. Each piece ends at the first key boundary past
  // its share of the edges.
  using Cut = std::pair<size_t, uint64_t>;
  // A cut at the end of one source and one at the start of the next mean the same place. Rewriting
  // (0, 4) as (1, 0) when source 0 has 4 keys gives each place one form, so cuts can be compared.
  const auto normal = [&](Cut c) {
    while (c.first < out.sources_.size() && c.second == out.sources_[c.first].reader->key_count()) c = {c.first + 1, 0};
    return c;
  };
  std::vector<Cut> cuts{Cut{0, 0}};
  size_t s = 0;
  uint64_t before = 0;  // edges of the sources before s
  for (size_t i = 1; i < max_pieces; ++i) {
    // The product is taken in 128 bits, as the edge count times the piece number could overflow
    // 64.
    const uint64_t target = static_cast<uint64_t>((static_cast<unsigned __int128>(edges) * i) / max_pieces);
    while (s < out.sources_.size() && before + out.sources_[s].reader->degrees().back() < target) {
      before += out.sources_[s++].reader->degrees().back();
    }
    if (s == out.sources_.size()) break;
    const std::vector<uint64_t>& degrees = out.sources_[s].reader->degrees();
    // With one source, totals [0, 3, 5, 9] and 3 pieces, the targets are 3 and 6. The first lands
    // on key row 1; the second lands on 3, the end, and is dropped below, leaving key rows [0, 1)
    // and [1, 3). Cutting at key rows keeps all versions of an edge in one piece.
    const Cut cut = normal(
        {s, static_cast<uint64_t>(std::lower_bound(degrees.begin(), degrees.end(), target - before) - degrees.begin())});
    // A source key with many edges can swallow several targets and give the same cut again.
    // Skipping repeats means fewer pieces than asked, but no empty ones.
    if (cuts.back() < cut && cut.first < out.sources_.size()) cuts.push_back(cut);
  }
  cuts.push_back(Cut{out.sources_.size(), 0});
  for (size_t p = 0; p + 1 < cuts.size(); ++p) {
    const Cut from = cuts[p];
    const Cut to = cuts[p + 1];
    std::vector<EdgeEndsPieces::Segment> segments;
    // A piece may span sources: from (0, 2) to (1, 3), with 4 keys in source 0, it takes key rows
    // [2, 4) of source 0 and [0, 3) of source 1.
    for (size_t k = from.first; k < out.sources_.size() && k <= to.first; ++k) {
      const uint64_t first = k == from.first ? from.second : 0;
      const uint64_t end = k == to.first ? to.second : out.sources_[k].reader->key_count();
      // A cut at the very start of a source would give that source an empty range in the piece
      // before it, which is left out.
      if (first < end) segments.push_back({k, first, end});
    }
    out.pieces_.push_back(std::move(segments));
  }
  return out;
}

}  // namespace read
}  // namespace korvel
