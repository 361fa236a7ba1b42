#include "korvel/storage/read/edges/partner_pass.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "korvel/core/profile.h"
#include "korvel/storage/manifest/sst_descriptor.h"
#include "korvel/storage/memtable/edge_ranges.h"
#include "korvel/storage/read/snapshot.h"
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

}  // namespace

Result<bool, StorageError> degrees_in_one_pass(const Snapshot& snapshot, std::string_view edge_type,
                                               EdgeDirection direction, std::span<const NodeId> anchors,
                                               std::span<uint64_t> counts) {
  ProfileSpan span("read::degrees_in_one_pass");
  const std::optional<Readers> readers = KORVEL_TRY(one_pass_readers(snapshot, edge_type, direction));
  if (!readers) return false;
  std::vector<uint64_t> added(anchors.size(), 0);
  for (const auto& reader : *readers)
    if (!KORVEL_TRY(reader->add_live_degrees(anchors, added))) return false;
  for (size_t i = 0; i < added.size(); ++i) counts[i] += added[i];
  return true;
}

Result<bool, StorageError> partners_in_one_pass(const Snapshot& snapshot, std::string_view edge_type,
                                                EdgeDirection direction, std::span<const NodeId> anchors,
                                                const ReadContext* ctx, const AnchorPartnersSink& visit) {
  ProfileSpan span("read::partners_in_one_pass");
  const std::optional<Readers> found = KORVEL_TRY(one_pass_readers(snapshot, edge_type, direction));
  if (!found) return false;
  const Readers& readers = *found;
  if (anchors.empty() || readers.empty()) return true;

  size_t a = 0;                  // the first anchor not yet passed
  bool at_anchor = false;        // the current key is anchors[a]
  bool stopped = false;
  bool timed_out = false;
  bool started = false;
  NodeId current;
  std::vector<NodeId> partners;
  uint64_t rows = 0;
  auto flush = [&]() {
    if (at_anchor && !partners.empty() && !visit(a, partners)) stopped = true;
    partners.clear();
  };
  for (const auto& reader : readers) {
    KORVEL_TRY(reader->visit_rows([&](const edges::EdgeSstRow& row) {
      if (++rows % 65536 == 0 && ReadContext::check(ctx) != ReadContext::Status::Ok) {
        timed_out = true;
        return false;
      }
      if (!started || !same_id(row.key, current)) {
        flush();
        if (stopped) return false;
        if (at_anchor) ++a;
        at_anchor = false;
        current = row.key;
        started = true;
        while (a < anchors.size() && anchors[a] < current) ++a;
        if (a == anchors.size()) {
          stopped = true;
          return false;
        }
        at_anchor = same_id(anchors[a], current);
      }
      if (at_anchor && !row.tombstone) partners.push_back(row.partner);
      return true;
    }));
    if (timed_out) return unexpected(StorageError(StorageError::Timeout{}));
    if (stopped) break;
  }
  if (!stopped) flush();
  return true;
}

}  // namespace korvel::read
