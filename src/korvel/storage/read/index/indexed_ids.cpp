// Node ids by property value from indexes alone: the writer session's unique
// index, or the memtable property index with every covering SST's complete
// equality sidecar. Candidates are merged in id order and confirmed in
// batches by fetching the nodes, so the answer is exact; a posting read cut
// short by the page hint is reported Unconfirmed unless the ids it left
// unread cannot come first.
#include <algorithm>
#include <limits>
#include <set>

#include "korvel/core/profile.h"
#include "korvel/storage/read/index/property_lookup.h"
#include "korvel/storage/read/index/property_sidecars.h"
#include "korvel/storage/read/index/sidecar_choice.h"
#include "korvel/storage/read/index/sidecar_errors.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/read/snapshot_memo.h"
#include "korvel/storage/sst/paged_index/lookup.h"
#include "korvel/storage/sst/paged_index/paged_pages.h"

namespace korvel {

namespace {

// These constants pick the memo's counters in add_to_counter. The counters are touched only when
// the snapshot has a memo_.
constexpr size_t kPropertyLookupCounter = 2;
constexpr size_t kMergedCandidateCounter = 3;
constexpr size_t kFetchedCandidateCounter = 4;
constexpr size_t kPagedReadCounter = 1;
// Upper bound on the ids passed to one batch_lookup_nodes call. A small limit lowers it further
// through room.
constexpr size_t kBatchSize = 256;

using Kind = Snapshot::IndexedNodeIds::Kind;

// An empty label stands for any label, so one label declaring the property unique or indexed is
// enough. An unknown label gives false.
bool declared_indexed(const Schema& schema, std::string_view label, std::string_view property) {
  auto indexed_in = [&](const LabelDef& def) {
    for (const PropertyDef& p : def.properties) {
      if (p.name == property && (p.unique || p.indexed)) return true;
    }
    return false;
  };
  if (!label.empty()) {
    auto it = schema.labels.find(std::string(label));
    return it != schema.labels.end() && indexed_in(it->second);
  }
  for (const auto& [_, def] : schema.labels) {
    if (indexed_in(def)) return true;
  }
  return false;
}

// A source's ids in ascending order, and whether its read stopped early.
struct Source {
  // Must be ascending and, once the Source joins sources, non-empty: the closing check runs
  // upper_bound over the ids and takes their back().
  std::vector<NodeId> ids;
  bool truncated = false;
};

// Clamps at the maximum instead of wrapping, since a wrapped sum would look small and slip under
// max_candidates.
uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

// Ids are returned only with Kind::Ids. NotIndexed and Unconfirmed carry an empty list, so a
// partial result cannot be mistaken for an answer.
Result<Snapshot::IndexedNodeIds, StorageError> Snapshot::indexed_node_ids_by_property_value(
    std::string_view label, std::string_view property, const PropertyValue& value,
    std::optional<uint64_t> limit, std::optional<uint64_t> max_candidates, std::optional<uint64_t> page_hint,
    const ReadContext* ctx) const {
  ProfileSpan span("Snapshot::indexed_node_ids_by_property_value");
  if (!declared_indexed(manifest().schema, label, property)) return IndexedNodeIds{Kind::NotIndexed, {}};
  // An unset limit does not compare equal to 0, so it passes on. Returning here for 0 also ensures
  // that a filled result below has a last element.
  if (limit == 0 || value.is_null()) return IndexedNodeIds{Kind::Ids, {}};
  const std::optional<std::string> key = property_index_key(value);
  if (!key) return IndexedNodeIds{Kind::NotIndexed, {}};
  if (memo_) memo_->add_to_counter(kPropertyLookupCounter);

  std::vector<Source> sources;
  // Stays unset on the unique map path, where the candidate count is taken from the deduplicated
  // ids instead.
  std::optional<uint64_t> total;
  bool incomplete = false;
  // An engaged result decides the lookup even when its list is empty: no source is added and the
  // answer is an empty Ids.
  if (auto decided = KORVEL_TRY(read::probe_unique_property_map(*this, label, property, value, ctx))) {
    std::sort(decided->begin(), decided->end());
    decided->erase(std::unique(decided->begin(), decided->end()), decided->end());
    if (!decided->empty()) sources.push_back(Source{std::move(*decided), false});
  } else {
    const bool is_str = value.get_if<std::string>() != nullptr;
    const bool is_bool = value.get_if<bool>() != nullptr;
    std::vector<const EqualityIndexDescriptor*> sidecars;
    const std::vector<SstDescriptor>& ssts = manifest().ssts;
    for (size_t pos = 0; pos < ssts.size(); ++pos) {
      if (ssts[pos].kind != SstKind::Nodes) continue;
      if (!label.empty() && !read::sst_covers_label(manifest(), pos, label)) continue;
      // One covering SST without a usable sidecar ends the attempt, because its matching nodes
      // could not be found. For a value that is neither string nor boolean, that means any
      // covering node SST.
      const EqualityIndexDescriptor* e = read::complete_equality_sidecar(ssts[pos], property);
      // scalar_v1 serves strings and booleans, string_v0 strings only.
      if (!e || !(is_str || (is_bool && e->key_encoding == EqualityKeyEncoding::ScalarV1))) {
        return IndexedNodeIds{Kind::NotIndexed, {}};
      }
      sidecars.push_back(e);
    }
    std::shared_ptr<const MemPropertyIndex> mem = KORVEL_TRY(memtable::property_index_lookup(*this, label, property));
    total = 0;
    if (const auto* set = mem->find(*key)) {
      Source s;
      for (auto it = set->begin(); it != set->end(); ++it) s.ids.push_back(*it);
      // Totals add up per source before merging, so 3 memtable ids and 2 sidecar ids count as 5
      // even when they overlap.
      total = s.ids.size();
      if (!s.ids.empty()) sources.push_back(std::move(s));
    }
    // The first one set wins: a page hint of 50 with a limit of 10 reads up to 50. With none set,
    // the posting read has no limit.
    const std::optional<uint64_t> posting_limit = page_hint ? page_hint : limit ? limit : max_candidates;
    const std::string keys[] = {*key};
    for (const EqualityIndexDescriptor* e : sidecars) {
      Source s;
      uint64_t count = 0;
      bool read_direct = false;
      if (e->paged) {
        const std::string path = paths().resolve_descriptor_path(e->paged->path);
        cache::CachedPagedPages pages(cache_set(), cache_root().object_key(e->paged->path));
        auto found = paged_index::decode_equality_posting(posting_limit, path, *store_, keys, ctx, pages.get());
        // A paged copy whose entry count disagrees with the descriptor is not used. That case and
        // a soft error fall through to the fetch below, while other errors are returned.
        if (found && found->entry_count == e->distinct_values) {
          if (memo_) memo_->add_to_counter(kPagedReadCounter, found->pages_fetched);
          // Counts one id per 16 bytes requested, so 160 bytes count as 10, whatever number of ids
          // was decoded.
          count = found->value_bytes_requested / 16;
          s.truncated = found->truncated;
          if (auto it = found->values.find(*key); it != found->values.end()) s.ids = std::move(it->second);
          read_direct = true;
        } else if (!found && !read::is_soft_sidecar_error(found.error())) {
          return unexpected(std::move(found).error());
        }
      }
      if (!read_direct) {
        // This read takes no posting limit, so s.truncated stays false. A soft error here leaves
        // no other form to try, hence NotIndexed.
        auto found = read::fetch_paged_equality_postings(*this, *e, keys, ctx);
        if (!found) {
          if (read::is_soft_sidecar_error(found.error())) return IndexedNodeIds{Kind::NotIndexed, {}};
          return unexpected(std::move(found).error());
        }
        for (const auto& [_, ids] : **found) count += ids.size();
        if (auto it = (*found)->find(*key); it != (*found)->end()) s.ids = it->second;
      }
      total = sat_add(*total, count);
      // Postings are stored ascending; sorting keeps the merge sound even if not.
      std::sort(s.ids.begin(), s.ids.end());
      if (!s.ids.empty()) {
        sources.push_back(std::move(s));
      } else if (s.truncated) {
        // A truncated read with no ids offers no position to compare with the result, so it rules
        // out a confirmed answer altogether.
        incomplete = true;
      }
    }
  }

  // Checked before any node is fetched. A count equal to max_candidates is still accepted.
  if (max_candidates) {
    uint64_t n = 0;
    if (total) {
      n = *total;
    } else {
      for (const Source& s : sources) n = sat_add(n, s.ids.size());
    }
    if (n > *max_candidates) return IndexedNodeIds{Kind::NotIndexed, {}};
  }

  // The set drops ids listed by several sources, so each candidate is fetched and returned at most
  // once.
  std::set<NodeId> merged;
  for (const Source& s : sources) merged.insert(s.ids.begin(), s.ids.end());
  const uint64_t cap = limit.value_or(std::numeric_limits<uint64_t>::max());
  std::vector<NodeId> out;
  auto next = merged.begin();
  // The greatest id taken from merged so far, whether or not its node was confirmed.
  std::optional<NodeId> last_merged;
  while (out.size() < cap && next != merged.end()) {
    std::vector<NodeId> batch;
    // With a limit of 10 and 7 ids confirmed, the next batch holds at most 3. Rejected candidates
    // are made up for by further rounds.
    const uint64_t room = std::min<uint64_t>(cap - out.size(), kBatchSize);
    while (batch.size() < room && next != merged.end()) {
      batch.push_back(*next);
      last_merged = *next++;
    }
    if (memo_) {
      memo_->add_to_counter(kMergedCandidateCounter, batch.size());
      memo_->add_to_counter(kFetchedCandidateCounter, batch.size());
    }
    std::vector<std::optional<NodeRecord>> nodes = KORVEL_TRY(batch_lookup_nodes(label, batch, ctx));
    for (size_t i = 0; i < batch.size() && out.size() < cap; ++i) {
      // Index keys are untyped text ("b:1" is also the key of true): the
      // stored value decides.
      if (nodes[i] && read::holds_value(*nodes[i], property, value)) out.push_back(batch[i]);
    }
  }

  bool truncated_source = false;
  for (const Source& s : sources) truncated_source |= s.truncated;
  // Too few confirmed ids means unread ones could still belong to the answer. Without a limit, cap
  // is the maximum, so any truncated source ends here as Unconfirmed.
  if (out.size() < cap) {
    if (incomplete || truncated_source) return IndexedNodeIds{Kind::Unconfirmed, {}};
    return IndexedNodeIds{Kind::Ids, std::move(out)};
  }
  if (incomplete) return IndexedNodeIds{Kind::Unconfirmed, {}};
  for (const Source& s : sources) {
    if (!s.truncated) continue;
    // The source's next unmerged id, or its last one when all were merged.
    auto it = last_merged ? std::upper_bound(s.ids.begin(), s.ids.end(), *last_merged) : s.ids.begin();
    const NodeId frontier = it != s.ids.end() ? *it : s.ids.back();
    // Equality is accepted: a truncated source ending exactly at the last result can only have
    // later ids unread.
    if (frontier < out.back()) return IndexedNodeIds{Kind::Unconfirmed, {}};
  }
  return IndexedNodeIds{Kind::Ids, std::move(out)};
}

}  // namespace korvel
