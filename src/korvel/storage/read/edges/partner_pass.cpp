#include "korvel/storage/read/edges/partner_pass.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "korvel/core/parallel_parts.h"
#include "korvel/core/profile.h"
#include "korvel/storage/manifest/sst_descriptor.h"
#include "korvel/storage/memtable/edge_ranges.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/sst/edges/format.h"
#include "korvel/storage/sst/edges/reader.h"

namespace korvel::read {
namespace {

// Two words rather than a library compare: this runs once per edge.
bool same_id(const NodeId& a, const NodeId& b) {
  uint64_t x[2], y[2];
  std::memcpy(x, a.bytes.data(), 16);
  std::memcpy(y, b.bytes.data(), 16);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

bool holds_type(const MemMap& map, std::string_view edge_type) {
  const memtable::MemRange range = memtable::edge_type_range(map, edge_type);
  for (auto it = range.begin; it != range.end; ++it) {
    const MemKey::Edge* edge = it.key().as_edge();
    if (edge != nullptr && edge->edge_type == edge_type) return true;
  }
  return false;
}

// The SSTs of the type and direction in key order when one pass over them
// answers for every key; none when it cannot (see partners_in_one_pass).
using Readers = std::vector<std::shared_ptr<const edges::EdgeSstReader>>;
Result<std::optional<Readers>, StorageError> one_pass_readers(const Snapshot& snapshot, std::string_view edge_type,
                                                              EdgeDirection direction) {
  const std::optional<Readers> declined;
  if (holds_type(snapshot.memtable(), edge_type)) return declined;
  if (snapshot.staged() != nullptr && holds_type(*snapshot.staged(), edge_type)) return declined;
  const std::vector<size_t> positions = edge_sst_positions(snapshot, edge_type, direction);
  if (positions.size() > 1) {
    // The manifest's key ranges first: overlapping SSTs decline unread.
    std::vector<std::pair<SstKey, SstKey>> ranges;
    for (size_t pos : positions) {
      const SstDescriptor& d = snapshot.manifest().ssts[pos];
      if (d.row_count != 0) ranges.emplace_back(d.min_key, d.max_key);
    }
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i)
      if (!(ranges[i - 1].second < ranges[i].first)) return declined;
  }
  Readers readers;
  for (size_t pos : positions)
    readers.push_back(KORVEL_TRY(snapshot.fetch_edge_reader(snapshot.manifest().ssts[pos].path)));
  // Several SSTs answer together only when their key ranges, as the files
  // hold them, are disjoint:
  // then every key's rows sit in one of them, and taken in key order the
  // SSTs form one run.
  std::erase_if(readers, [](const auto& r) { return r->key_count() == 0; });
  std::sort(readers.begin(), readers.end(), [](const auto& x, const auto& y) { return x->min_key() < y->min_key(); });
  for (size_t i = 1; i < readers.size(); ++i)
    if (!(readers[i - 1]->max_key() < readers[i]->min_key())) return declined;
  // Counted always, so that tests can see this path taken.
  profile_record("read::partners_in_one_pass.answered", 0);
  if (readers.size() > 1) profile_record("read::partners_in_one_pass.several", 0);
  return std::optional<Readers>(std::move(readers));
}

// Edges one part of a cut pass reads at least; anchors one part of a
// degree count takes at least.
constexpr uint64_t kEdgesPerPart = uint64_t{1} << 18;
constexpr uint64_t kAnchorsPerDegreePart = uint64_t{1} << 16;

// Key rows [first_key, end_key) of one SST.
struct Segment {
  const edges::EdgeSstReader* reader = nullptr;
  uint64_t first_key = 0;
  uint64_t end_key = 0;
};

// One part of a pass: the anchors [first_anchor, end_anchor) and the key
// rows that can hold them.
struct PassPart {
  size_t first_anchor = 0;
  size_t end_anchor = 0;
  std::vector<Segment> segments;
};

// Readers that parts can be cut from: each holds its bytes (a reader read
// by ranges would read its key ids once more per cut) and its degrees.
bool cuttable(const Readers& readers) {
  return std::all_of(readers.begin(), readers.end(), [](const auto& r) {
    return r->holds_bytes() && r->degrees().size() == r->key_count() + 1;
  });
}

std::vector<PassPart> whole_pass(const Readers& readers, size_t anchors) {
  PassPart part;
  part.end_anchor = anchors;
  for (const auto& r : readers) part.segments.push_back(Segment{r.get(), 0, r->key_count()});
  return {std::move(part)};
}

// The pass cut at key rows into parts of about equal edge counts; each
// anchor goes to the part whose key rows would hold it. One part when the
// readers cannot be cut or their key ids are short (the pass then reports
// what is wrong).
Result<std::vector<PassPart>, StorageError> cut_pass(const Readers& readers, std::span<const NodeId> anchors,
                                                     size_t max_parts) {
  if (max_parts <= 1 || readers.empty() || anchors.empty() || !cuttable(readers))
    return whole_pass(readers, anchors.size());
  uint64_t edges = 0;
  for (const auto& r : readers) edges += r->degrees().back();
  const size_t parts = std::min(max_parts, parts_for(edges, kEdgesPerPart));
  if (parts <= 1) return whole_pass(readers, anchors.size());
  std::vector<Bytes> ids;
  for (const auto& r : readers) {
    ids.push_back(KORVEL_TRY(r->section(static_cast<uint16_t>(edges::SectionKind::KeyIds), "")));
    if (ids.back().size() / edges::kNodeIdSize < r->key_count()) return whole_pass(readers, anchors.size());
  }
  // A cut: the first key row of a part (reader, row; the row is before the
  // reader's end) and its first anchor.
  struct Cut {
    size_t reader = 0;
    uint64_t key = 0;
    size_t anchor = 0;
  };
  const auto cut_at = [&](size_t r, uint64_t k) {
    while (r < readers.size() && k == readers[r]->key_count()) {
      ++r;
      k = 0;
    }
    if (r == readers.size()) return Cut{r, 0, anchors.size()};
    const NodeId key = NodeId::from_bytes(ids[r].data() + k * edges::kNodeIdSize);
    return Cut{r, k, static_cast<size_t>(std::lower_bound(anchors.begin(), anchors.end(), key) - anchors.begin())};
  };
  std::vector<Cut> cuts{Cut{}};
  size_t r = 0;
  uint64_t before = 0;  // edges of the readers before r
  for (size_t p = 1; p < parts; ++p) {
    const auto target = static_cast<uint64_t>(static_cast<unsigned __int128>(edges) * p / parts);
    while (r < readers.size() && before + readers[r]->degrees().back() < target) before += readers[r++]->degrees().back();
    if (r == readers.size()) {
      cuts.push_back(cut_at(r, 0));
      continue;
    }
    const std::vector<uint64_t>& d = readers[r]->degrees();
    cuts.push_back(cut_at(r, static_cast<uint64_t>(std::lower_bound(d.begin(), d.end(), target - before) - d.begin())));
  }
  cuts.push_back(Cut{readers.size(), 0, anchors.size()});
  std::vector<PassPart> out(parts);
  for (size_t p = 0; p < parts; ++p) {
    const Cut& from = cuts[p];
    const Cut& to = cuts[p + 1];
    out[p].first_anchor = from.anchor;
    out[p].end_anchor = std::max(from.anchor, to.anchor);
    for (size_t k = from.reader; k < readers.size() && k <= to.reader; ++k) {
      const uint64_t first = k == from.reader ? from.key : 0;
      const uint64_t end = k == to.reader ? to.key : readers[k]->key_count();
      if (first < end) out[p].segments.push_back(Segment{readers[k].get(), first, end});
    }
  }
  profile_record("read::partners_in_one_pass.parts", 0);
  return out;
}

// One part of the pass: its segments merged against its anchors. Keys are
// distinct within an SST and the SSTs' key ranges disjoint, so each key
// meets its anchor once.
Result<void, StorageError> pass_part(const PassPart& part, size_t index, std::span<const NodeId> anchors,
                                     const ReadContext* ctx, const PartPartnersSink& visit) {
  constexpr uint64_t kRowsPerCheck = 65536;
  size_t a = part.first_anchor;  // the first anchor not yet passed
  bool stopped = false;
  bool timed_out = false;
  uint64_t rows = 0;
  uint64_t next_check = kRowsPerCheck;
  if (a == part.end_anchor) return {};
  for (const Segment& segment : part.segments) {
    KORVEL_TRY(segment.reader->visit_live_partners(
        segment.first_key, segment.end_key, [&](const NodeId& key, std::span<const NodeId> partners) {
          rows += partners.size();
          if (rows >= next_check) {
            next_check = rows + kRowsPerCheck;
            if (ReadContext::check(ctx) != ReadContext::Status::Ok) {
              timed_out = true;
              return false;
            }
          }
          while (a < part.end_anchor && anchors[a] < key) ++a;
          if (a == part.end_anchor) {
            stopped = true;
            return false;
          }
          if (!same_id(anchors[a], key)) return true;
          if (!visit(index, a++, partners)) {
            stopped = true;
            return false;
          }
          return true;
        }));
    if (timed_out) return unexpected(StorageError(StorageError::Timeout{}));
    if (stopped) break;
  }
  return {};
}

}  // namespace

Result<bool, StorageError> degrees_in_one_pass(const Snapshot& snapshot, std::string_view edge_type,
                                               EdgeDirection direction, std::span<const NodeId> anchors,
                                               std::span<uint64_t> counts, size_t max_parts) {
  ProfileSpan span("read::degrees_in_one_pass");
  const std::optional<Readers> readers = KORVEL_TRY(one_pass_readers(snapshot, edge_type, direction));
  if (!readers) return false;
  std::vector<uint64_t> added(anchors.size(), 0);
  // Runs of anchors apart: each reader merges a run from its first anchor.
  size_t parts = 1;
  if (max_parts > 1 && cuttable(*readers))
    parts = std::min({max_parts, parts_for(anchors.size(), kAnchorsPerDegreePart), std::max<size_t>(1, anchors.size())});
  std::vector<Result<bool, StorageError>> answered(parts, true);
  run_parts(parts, [&](size_t p) {
    const size_t from = anchors.size() * p / parts;
    const size_t to = anchors.size() * (p + 1) / parts;
    for (const auto& reader : *readers) {
      answered[p] = reader->add_live_degrees(anchors.subspan(from, to - from),
                                             std::span<uint64_t>(added).subspan(from, to - from));
      if (!answered[p] || !*answered[p]) return;
    }
  });
  for (auto& a : answered) {
    if (!a) return unexpected(std::move(a).error());
    if (!*a) return false;
  }
  if (parts > 1) profile_record("read::degrees_in_one_pass.parts", 0);
  for (size_t i = 0; i < added.size(); ++i) counts[i] += added[i];
  return true;
}

Result<std::optional<uint64_t>, StorageError> live_edge_total(const Snapshot& snapshot, std::string_view edge_type,
                                                              EdgeDirection direction) {
  const std::optional<Readers> readers = KORVEL_TRY(one_pass_readers(snapshot, edge_type, direction));
  if (!readers) return std::optional<uint64_t>();
  uint64_t total = 0;
  for (const auto& reader : *readers) {
    for (const edges::SectionEntry& e : reader->sections())
      if (e.kind == static_cast<uint16_t>(edges::SectionKind::PerEdgeTombstones)) return std::optional<uint64_t>();
    total += reader->edge_count();
  }
  return std::optional<uint64_t>(total);
}

Result<bool, StorageError> partners_in_parts(const Snapshot& snapshot, std::string_view edge_type,
                                             EdgeDirection direction, std::span<const NodeId> anchors,
                                             const ReadContext* ctx, size_t max_parts, const PartPartnersSink& visit) {
  ProfileSpan span("read::partners_in_one_pass");
  const std::optional<Readers> found = KORVEL_TRY(one_pass_readers(snapshot, edge_type, direction));
  if (!found) return false;
  if (anchors.empty() || found->empty()) return true;
  const std::vector<PassPart> parts = KORVEL_TRY(cut_pass(*found, anchors, max_parts));
  std::vector<Result<void, StorageError>> done(parts.size());
  run_parts(parts.size(), [&](size_t p) { done[p] = pass_part(parts[p], p, anchors, ctx, visit); });
  for (auto& d : done)
    if (!d) return unexpected(std::move(d).error());
  return true;
}

Result<bool, StorageError> partners_in_one_pass(const Snapshot& snapshot, std::string_view edge_type,
                                                EdgeDirection direction, std::span<const NodeId> anchors,
                                                const ReadContext* ctx, const AnchorPartnersSink& visit) {
  return partners_in_parts(snapshot, edge_type, direction, anchors, ctx, 1,
                           [&](size_t, size_t i, std::span<const NodeId> partners) { return visit(i, partners); });
}

}  // namespace korvel::read
