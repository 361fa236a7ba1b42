#include "korvel/query/exec/semi_join_expand.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <string>
#include <utility>

#include "korvel/core/ascii_text.h"
#include "korvel/core/keyed_hash.h"
#include "korvel/core/overloaded.h"
#include "korvel/core/parallel_parts.h"
#include "korvel/core/profile.h"
#include "korvel/core/saturating.h"
#include "korvel/query/eval/evaluate.h"
#include "korvel/query/eval/ordering.h"
#include "korvel/query/exec/count.h"
#include "korvel/query/exec/edge_fetch.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/snapshot_reads.h"
#include "korvel/query/exec/walker/aggregate_expand.h"
#include "korvel/query/exec/walker/expand.h"
#include "korvel/query/exec/walker/node_scan.h"
#include "korvel/query/exec/walker/row_operators.h"
#include "korvel/query/plan/never_fails.h"
#include "korvel/storage/read/edges/partner_pass.h"
#include "korvel/storage/read/nodes/label_rows.h"
#include "korvel/storage/read/snapshot.h"

namespace korvel::walker {
namespace {

constexpr uint32_t kNoEntry = UINT32_MAX;
constexpr size_t kLookupBatch = size_t{1} << 16;
// Rows one thread tests or hashes at least.
constexpr uint64_t kRowsPerPart = uint64_t{1} << 16;

bool same_id(const NodeId& a, const NodeId& b) {
  uint64_t x[2], y[2];
  std::memcpy(x, a.bytes.data(), 16);
  std::memcpy(y, b.bytes.data(), 16);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

// Distinct far ids numbered in order of first sight, by open addressing: the
// probe runs once per relationship.
class FarNumbers {
 public:
  uint32_t number(const NodeId& id) {
    if ((ids_.size() + 1) * 2 > slots_.size()) grow();
    size_t at = KeyedHash{}(id) & mask_;
    while (slots_[at] != 0) {
      const uint32_t e = slots_[at] - 1;
      if (same_id(ids_[e], id)) return e;
      at = (at + 1) & mask_;
    }
    if (ids_.size() >= kNoEntry - 1) return kNoEntry;
    ids_.push_back(id);
    slots_[at] = static_cast<uint32_t>(ids_.size());
    return static_cast<uint32_t>(ids_.size() - 1);
  }
  const std::vector<NodeId>& ids() const { return ids_; }

 private:
  void grow() {
    slots_.assign(std::max<size_t>(1024, slots_.size() * 2), 0);
    mask_ = slots_.size() - 1;
    for (size_t e = 0; e < ids_.size(); ++e) {
      size_t at = KeyedHash{}(ids_[e]) & mask_;
      while (slots_[at] != 0) at = (at + 1) & mask_;
      slots_[at] = static_cast<uint32_t>(e + 1);
    }
  }

  std::vector<NodeId> ids_;
  std::vector<uint32_t> slots_;  // number + 1; 0 is free
  size_t mask_ = 0;
};

bool is_zero(const NodeId& id) {
  uint64_t x[2];
  std::memcpy(x, id.bytes.data(), 16);
  return (x[0] | x[1]) == 0;
}

bool has_labels(const NodeRecord& record, const std::vector<std::string>& labels) {
  return std::all_of(labels.begin(), labels.end(), [&](const std::string& l) { return record.labels.contains(l); });
}

// Whether a present far node passes: its labels, then the filters in plan
// order (the innermost first), as the Filters would test its rows. None on
// an evaluation error.
class FarTest {
 public:
  FarTest(const plan::Expand& e, std::span<const cypher::Expr* const> filters, const ExecContext& ctx)
      : e_(e), filters_(filters), ctx_(ctx), far_nodes_(far_nodes(ctx, e, filters)) {}

  const FarNodes& far_nodes() const { return far_nodes_; }

  static FarNodes far_nodes(const ExecContext& ctx, const plan::Expand& e,
                            std::span<const cypher::Expr* const> filters) {
    if (filters.empty()) return FarNodes(ctx, e, 1, FarNodes::LabelsOnly{});
    return FarNodes(ctx, e, 1);
  }

  std::optional<bool> operator()(NodeRecord record) {
    if (!has_labels(record, e_.target_labels)) return false;
    if (filters_.empty()) return true;
    NodeValue node = far_nodes_.projected() ? far_nodes_.projected_value(std::move(record))
                                            : value::property_map_to_runtime(std::move(record));
    row_.clear();
    row_.insert_or_assign(e_.target, RuntimeValue(std::move(node)));
    for (const cypher::Expr* f : filters_) {
      auto v = evaluate(*f, row_, ctx_.params, ctx_.deleted);
      if (!v) return std::nullopt;
      if (!is_true(*v)) return false;
    }
    return true;
  }

 private:
  const plan::Expand& e_;
  std::span<const cypher::Expr* const> filters_;
  const ExecContext& ctx_;
  FarNodes far_nodes_;
  Row row_;
};

// Per far number, 1 when it passes. False when a test could not decide.
Result<bool, QueryError> test_far_nodes(const std::vector<NodeId>& ids, FarTest& test,
                                        const ExecContext& ctx, std::vector<uint8_t>& passes) {
  passes.assign(ids.size(), 0);
  const FarNodes& far = test.far_nodes();
  if (far.projected() && scan_far_nodes(ctx.snapshot, ids.size())) {
    // One projected scan merged by id against the far ids.
    const std::optional<std::vector<std::string>> projection(std::in_place, far.projection().begin(),
                                                             far.projection().end());
    std::vector<NodeRecord> records = far.label().empty()
                                          ? KORVEL_TRY(scan_nodes_outer(ctx, {}, projection))
                                          : KORVEL_TRY(scan_label(ctx, far.label(), {}, projection));
    const auto by_id = [](const NodeRecord& a, const NodeRecord& b) { return a.id < b.id; };
    if (!std::is_sorted(records.begin(), records.end(), by_id)) std::sort(records.begin(), records.end(), by_id);
    std::vector<uint32_t> order(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return ids[a] < ids[b]; });
    size_t r = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      KORVEL_TRY(limits::deadline_ok_at(ctx.read, i));
      const NodeId& id = ids[order[i]];
      while (r < records.size() && records[r].id < id) ++r;
      if (r == records.size() || !(records[r].id == id)) continue;
      const std::optional<bool> ok = test(std::move(records[r]));
      if (!ok) return false;
      passes[order[i]] = *ok;
    }
    return true;
  }
  for (size_t from = 0; from < ids.size(); from += kLookupBatch) {
    KORVEL_TRY(limits::deadline_ok(ctx.read));
    const size_t to = std::min(ids.size(), from + kLookupBatch);
    const std::span<const NodeId> batch(ids.data() + from, to - from);
    std::vector<std::optional<NodeRecord>> found =
        far.projected() ? KORVEL_TRY(batch_lookup_nodes_projected(ctx, far.label(), batch, far.projection()))
                        : KORVEL_TRY(batch_lookup_nodes(ctx, far.label(), batch));
    if (found.size() != batch.size())
      return unexpected(QueryError::runtime("batched lookup answered the wrong count"));
    for (size_t i = 0; i < found.size(); ++i) {
      if (!found[i]) continue;
      const std::optional<bool> ok = test(std::move(*found[i]));
      if (!ok) return false;
      passes[from + i] = *ok;
    }
  }
  return true;
}

// The far ids that pass, as an open-addressed set holding the ids inline:
// one probe (one cache line) per relationship. The slots are cut into
// regions picked by the high bits of the hash, each probed linearly within
// itself, so that the regions fill on threads of their own.
class IdSet {
 public:
  explicit IdSet(std::span<const NodeId> ids) {
    const size_t hash_parts = parts_for(ids.size(), kIdsPerRegion);
    size_t regions = 1;
    while (regions * 2 <= hash_parts) regions *= 2;
    region_shift_ = regions == 1 ? 64 : 64 - static_cast<unsigned>(std::countr_zero(regions));
    std::vector<size_t> hashes(ids.size());
    std::vector<std::vector<size_t>> held(hash_parts, std::vector<size_t>(regions, 0));
    run_parts(hash_parts, [&](size_t p) {
      for (size_t i = ids.size() * p / hash_parts; i < ids.size() * (p + 1) / hash_parts; ++i) {
        hashes[i] = KeyedHash{}(ids[i]);
        ++held[p][region_of(hashes[i])];
      }
    });
    // Every region as large as the fullest one needs: a probe always ends.
    size_t fullest = 0;
    for (size_t r = 0; r < regions; ++r) {
      size_t n = 0;
      for (const auto& h : held) n += h[r];
      fullest = std::max(fullest, n);
    }
    size_t region_size = 16;
    while (region_size < 2 * fullest) region_size <<= 1;
    mask_ = region_size - 1;
    region_bits_ = static_cast<unsigned>(std::countr_zero(region_size));
    slots_.resize(regions * region_size);
    std::vector<uint8_t> zero(regions, 0);
    run_parts(regions, [&](size_t r) {
      for (size_t i = 0; i < ids.size(); ++i) {
        if (region_of(hashes[i]) != r) continue;
        const NodeId& id = ids[i];
        if (is_zero(id)) {
          zero[r] = 1;
          continue;
        }
        size_t at = slot_at(hashes[i]);
        while (!is_zero(slots_[at]) && !same_id(slots_[at], id)) at = next(at);
        slots_[at] = id;
      }
    });
    zero_ = std::find(zero.begin(), zero.end(), 1) != zero.end();
  }
  size_t slot_of(const NodeId& id) const { return slot_at(KeyedHash{}(id)); }
  void prefetch(size_t slot) const { __builtin_prefetch(&slots_[slot]); }
  // Whether `id`, whose probe starts at `slot`, is held.
  bool contains_at(const NodeId& id, size_t slot) const {
    if (is_zero(id)) return zero_;
    for (size_t at = slot;; at = next(at)) {
      if (same_id(slots_[at], id)) return true;
      if (is_zero(slots_[at])) return false;
    }
  }

 private:
  static constexpr uint64_t kIdsPerRegion = uint64_t{1} << 16;

  size_t region_of(size_t hash) const { return region_shift_ == 64 ? 0 : hash >> region_shift_; }
  size_t slot_at(size_t hash) const { return (region_of(hash) << region_bits_) | (hash & mask_); }
  size_t next(size_t at) const { return (at & ~mask_) | ((at + 1) & mask_); }

  std::vector<NodeId> slots_;  // the all-zero id marks a free slot
  bool zero_ = false;
  unsigned region_shift_ = 64;
  unsigned region_bits_ = 0;
  size_t mask_ = 0;  // within a region
};

// Counts, per source, the far ids found in an IdSet. Probes wait in a
// batch whose slots are fetched ahead: a set of every node outgrows the
// caches, and one miss per relationship would dominate. With `first_only`
// a source's partners are probed a few at a time and the rest wait until
// those are decided: once one is found the others need no probe. Counters
// of parallel parts sit side by side: each on its own cache line, or every
// probe queued would bounce the line between threads.
class alignas(64) SetCounter {
 public:
  // A null set counts every partner.
  SetCounter(const IdSet* set, std::vector<uint64_t>& counts, bool first_only)
      : set_(set), counts_(counts), first_only_(first_only) {}

  void add(size_t source, std::span<const NodeId> partners) {
    if (set_ == nullptr) {
      counts_[source] += first_only_ ? std::min<uint64_t>(partners.size(), 1 - std::min<uint64_t>(counts_[source], 1))
                                     : partners.size();
      return;
    }
    if (!first_only_) {
      for (const NodeId& id : partners) queue(id, source);
      return;
    }
    if (counts_[source] > 0) return;
    const size_t now = std::min(partners.size(), kProbesPerRound);
    for (size_t k = 0; k < now; ++k) queue(partners[k], source);
    if (now < partners.size()) {
      waiting_.push_back(Waiting{source, rest_.size(), partners.size() - now});
      rest_.insert(rest_.end(), partners.begin() + static_cast<ptrdiff_t>(now), partners.end());
      if (rest_.size() >= kRestLimit) flush();
    }
  }

  // Probes whatever waits, in rounds until no source waits: every queued
  // probe is decided, then each waiting source still without a find queues
  // its next few partners.
  void flush() {
    probe();
    while (!waiting_.empty()) {
      waiting_.swap(round_);
      rest_.swap(round_rest_);
      waiting_.clear();
      rest_.clear();
      for (const Waiting& w : round_) {
        if (counts_[w.source] > 0) continue;
        const size_t now = std::min(w.count, kProbesPerRound);
        for (size_t k = 0; k < now; ++k) queue(round_rest_[w.at + k], w.source);
        if (now < w.count) {
          waiting_.push_back(Waiting{w.source, rest_.size(), w.count - now});
          rest_.insert(rest_.end(), round_rest_.begin() + static_cast<ptrdiff_t>(w.at + now),
                       round_rest_.begin() + static_cast<ptrdiff_t>(w.at + w.count));
        }
      }
      probe();
    }
    round_.clear();
    round_rest_.clear();
  }

 private:
  static constexpr size_t kBatch = 64;
  static constexpr size_t kProbesPerRound = 2;
  static constexpr size_t kRestLimit = size_t{1} << 14;
  struct Probe {
    NodeId id;
    size_t source;
    size_t slot;
  };
  // Partners of a source not probed yet: rest_[at, at + count).
  struct Waiting {
    size_t source;
    size_t at;
    size_t count;
  };

  void queue(const NodeId& id, size_t source) {
    batch_.push_back(Probe{id, source, 0});
    if (batch_.size() == kBatch) probe();
  }
  void probe() {
    for (Probe& p : batch_) {
      p.slot = set_->slot_of(p.id);
      set_->prefetch(p.slot);
    }
    for (const Probe& p : batch_) {
      uint64_t& c = counts_[p.source];
      if (first_only_ && c > 0) continue;
      if (set_->contains_at(p.id, p.slot)) ++c;
    }
    batch_.clear();
  }

  const IdSet* set_;
  std::vector<uint64_t>& counts_;
  bool first_only_;
  std::vector<Probe> batch_;
  std::vector<Waiting> waiting_, round_;
  std::vector<NodeId> rest_, round_rest_;
};

// Stored cells of the kinds that group by their bytes (no float, no boxed
// value): equal values hash alike and compare equal.
size_t cell_hash(const ColumnCell& c) {
  switch (c.kind) {
    case ColumnCell::Kind::Bool: return KeyedHash{}(uint64_t{2} + (c.b ? 1 : 0));
    case ColumnCell::Kind::Int: return KeyedHash{}(c.i) + 3;
    case ColumnCell::Kind::Text: return KeyedHash{}(c.view()) + 5;
    case ColumnCell::Kind::Float: return KeyedHash{}(std::bit_cast<uint64_t>(c.f)) + 7;
    case ColumnCell::Kind::Missing:
    case ColumnCell::Kind::Boxed: break;
  }
  return 1;
}

bool same_cell(const ColumnCell& a, const ColumnCell& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ColumnCell::Kind::Missing: return true;
    case ColumnCell::Kind::Bool: return a.b == b.b;
    case ColumnCell::Kind::Int: return a.i == b.i;
    case ColumnCell::Kind::Text: return a.view() == b.view();
    case ColumnCell::Kind::Float: return std::bit_cast<uint64_t>(a.f) == std::bit_cast<uint64_t>(b.f);
    case ColumnCell::Kind::Boxed: return a.boxed == b.boxed;
  }
  return false;
}

// The far nodes that pass, ascending, from one scan of the target's labels
// read as columns: filters that read the target only through properties,
// with no clock or other impure call, are decided once per distinct tuple
// of the cells they read. None when the filters do not qualify, a cell is
// boxed, or an evaluation fails (the rows must meet that error in order).
Result<std::optional<std::vector<NodeId>>, QueryError> passing_ids_from_columns(
    const plan::Expand& e, std::span<const cypher::Expr* const> filters, const ExecContext& ctx) {
  using Outcome = std::optional<std::vector<NodeId>>;
  std::vector<std::string> names;
  for (const cypher::Expr* f : filters)
    if (!reads_only(*f, e.target) || !reads_by_property_only(*f, e.target, names)) return Outcome{};
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (std::binary_search(names.begin(), names.end(), std::string("_id"))) return Outcome{};
  NodeColumns columns = KORVEL_TRY(scan_node_columns(ctx, e.target_labels, {}, names));
  if (filters.empty()) return Outcome(std::move(columns.ids));
  std::vector<const std::vector<ColumnCell>*> cells;
  for (const std::string& name : names) {
    cells.push_back(columns.column(name));
    if (cells.back() == nullptr) return Outcome{};
  }
  std::vector<std::string> labels = e.target_labels;
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  // Runs of rows tested on threads of their own, each with its own
  // verdicts; the first run that declines or fails answers, as a single
  // pass over the rows would have stopped there.
  const size_t parts = parts_for(columns.size(), kRowsPerPart);
  std::vector<Result<std::optional<std::vector<NodeId>>, QueryError>> passed(parts);
  run_parts(parts, [&](size_t p) {
    const size_t from = columns.size() * p / parts;
    const size_t to = columns.size() * (p + 1) / parts;
    passed[p] = [&]() -> Result<Outcome, QueryError> {
      Row row;
      NodeValue& node =
          *row.insert_or_assign(e.target, RuntimeValue(NodeValue{})).first->second.get_if<NodeValue>();
      node.labels = labels;
      std::unordered_map<std::string, bool, KeyedHash, std::equal_to<>> verdicts;
      // A lone integer cell (`n.age > 60`) finds its verdict by value in a
      // small direct-mapped table first, without building the tuple.
      struct IntVerdict {
        int64_t value = 0;
        int8_t pass = -1;  // -1: empty
      };
      std::array<IntVerdict, 256> by_int{};
      const bool lone = cells.size() == 1;
      std::string tuple;
      std::vector<NodeId> out;
      for (size_t i = from; i < to; ++i) {
        KORVEL_TRY(limits::deadline_ok_at(ctx.read, i - from));
        IntVerdict* slot = nullptr;
        if (lone && (*cells.front())[i].kind == ColumnCell::Kind::Int) {
          const int64_t value = (*cells.front())[i].i;
          slot = &by_int[static_cast<uint64_t>(value) & 255];
          if (slot->pass >= 0 && slot->value == value) {
            if (slot->pass) out.push_back(columns.ids[i]);
            continue;
          }
        }
        tuple.clear();
        for (const auto* column : cells)
          if (!append_cell_bytes((*column)[i], tuple)) return Outcome{};
        auto it = verdicts.find(tuple);
        if (it == verdicts.end()) {
          set_node_cells(node, columns, names, cells, i);
          bool pass = true;
          for (const cypher::Expr* f : filters) {
            auto v = evaluate(*f, row, ctx.params);
            if (!v) return Outcome{};
            if (!is_true(*v)) {
              pass = false;
              break;
            }
          }
          it = verdicts.emplace(tuple, pass).first;
        }
        if (slot != nullptr) *slot = IntVerdict{(*cells.front())[i].i, static_cast<int8_t>(it->second ? 1 : 0)};
        if (it->second) out.push_back(columns.ids[i]);
      }
      return Outcome(std::move(out));
    }();
  });
  std::vector<NodeId> out;
  for (auto& part : passed) {
    if (!part) return unexpected(std::move(part).error());
    if (!*part) return Outcome{};
    out.insert(out.end(), (*part)->begin(), (*part)->end());
  }
  return Outcome(std::move(out));
}

// Every far node that passes, from one projected scan of the target's label
// (or of every node), ascending: no lookup per far id. None when the scan
// does not apply or a test could not decide (an error an unreached node
// must not raise).
Result<std::optional<std::vector<NodeId>>, QueryError> passing_far_ids(FarTest& test, const ExecContext& ctx) {
  using Outcome = std::optional<std::vector<NodeId>>;
  const FarNodes& far = test.far_nodes();
  if (!far.projected()) return Outcome{};
  const std::optional<std::vector<std::string>> projection(std::in_place, far.projection().begin(),
                                                           far.projection().end());
  std::vector<NodeRecord> records = far.label().empty()
                                        ? KORVEL_TRY(scan_nodes_outer(ctx, {}, projection))
                                        : KORVEL_TRY(scan_label(ctx, far.label(), {}, projection));
  std::vector<NodeId> out;
  for (size_t i = 0; i < records.size(); ++i) {
    KORVEL_TRY(limits::deadline_ok_at(ctx.read, i));
    const NodeId id = records[i].id;
    const std::optional<bool> ok = test(std::move(records[i]));
    if (!ok) return Outcome{};
    if (*ok) out.push_back(id);
  }
  return Outcome(std::move(out));
}

// Per source, how many of its far nodes are in `passing` (every one when
// null; at most 1 with `first_only`): each type's SST read once front to back when that answers
// for every source, else the partners of each source fetched in turn.
Result<std::vector<uint64_t>, QueryError> count_in_set(std::span<const NodeId> sources, const plan::Expand& expand,
                                                      const std::vector<std::string>& types, const IdSet* passing,
                                                      const ExecContext& ctx, bool first_only) {
  std::vector<uint64_t> counts(sources.size(), 0);
  const bool one_way = expand.direction != Direction::Undirected;
  bool ascending = true;
  for (size_t i = 1; i < sources.size() && ascending; ++i) ascending = sources[i - 1] < sources[i];
  if (one_way && ascending) {
    const EdgeDirection dir =
        expand.direction == Direction::Incoming ? EdgeDirection::Incoming : EdgeDirection::Outgoing;
    bool all = true;
    // Sources are cut into runs counted on threads of their own; each run
    // writes only its own sources' counts.
    const size_t max_parts = parts_for(UINT64_MAX, 1);
    for (size_t t = 0; t < types.size() && all; ++t) {
      if (passing == nullptr) {
        // Every partner counts: the stored degrees answer, no edge read.
        KORVEL_TRY(limits::deadline_ok(ctx.read));
        all = KORVEL_TRY(read::degrees_in_one_pass(ctx.snapshot, types[t], dir, sources, counts, max_parts));
        continue;
      }
      std::vector<SetCounter> counters(max_parts, SetCounter(passing, counts, first_only));
      // A failed type leaves counts of earlier types: start afresh below.
      all = KORVEL_TRY(read::partners_in_parts(
          ctx.snapshot, types[t], dir, sources, ctx.read, max_parts,
          [&](size_t part, size_t i, std::span<const NodeId> partners) {
            counters[part].add(i, partners);
            return true;
          }));
      for (SetCounter& counter : counters) counter.flush();
    }
    if (all) {
      if (first_only)
        for (uint64_t& c : counts) c = std::min<uint64_t>(c, 1);
      return counts;
    }
    counts.assign(sources.size(), 0);
  }
  PartnerFetch partners(ctx, types, expand.direction);
  SetCounter counter(passing, counts, first_only);
  std::vector<NodeId> found;
  for (size_t i = 0; i < sources.size(); ++i) {
    KORVEL_TRY(limits::deadline_ok_at(ctx.read, i));
    found.clear();
    KORVEL_TRY(partners.fetch(sources[i], found));
    counter.add(i, found);
  }
  counter.flush();
  return counts;
}

const std::string* identity_variable(const cypher::Expr& e) {
  const auto* access = std::get_if<cypher::PropertyAccess>(&e.kind);
  if (access == nullptr || access->key.name != "_id" || access->base == nullptr) return nullptr;
  const auto* v = std::get_if<cypher::Variable>(&access->base->kind);
  return v == nullptr ? nullptr : &v->name.name;
}

const plan::NodeScan* source_scan(const plan::Expand& e) {
  const auto* scan = e.input->get_if<plan::NodeScan>();
  return scan != nullptr && scan->variable == e.source ? scan : nullptr;
}

// An optional hop's tests, as far-node filters: each reads the target
// alone, so one test per far node answers for every row reaching it.
bool far_tests_only(const plan::Expand& e) {
  return std::all_of(e.predicates.begin(), e.predicates.end(),
                     [&](const cypher::Expr& p) { return reads_only(p, e.target); });
}

std::vector<const cypher::Expr*> far_filters(const plan::Expand& e) {
  std::vector<const cypher::Expr*> out;
  for (const cypher::Expr& p : e.predicates) out.push_back(&p);
  return out;
}

}  // namespace

Result<std::optional<std::vector<uint64_t>>, QueryError> passing_far_counts(
    std::span<const NodeId> sources, const plan::Expand& expand,
    std::span<const cypher::Expr* const> filters, const ExecContext& ctx, bool first_only,
    std::span<const NodeId> passing) {
  ProfileSpan span("walker::passing_far_counts");
  using Outcome = std::optional<std::vector<uint64_t>>;
  const std::vector<std::string> types = KORVEL_TRY(expand_edge_types(expand, ctx));
  FarTest test(expand, filters, ctx);
  // Many sources reach most far nodes: test them all from one scan first,
  // then count each source's partners against the passing ones.
  if (scan_far_nodes(ctx.snapshot, sources.size()) ||
      scan_far_nodes(ctx.snapshot, expected_far_rows(ctx.snapshot, types, expand.direction, sources.size()))) {
    auto passing = KORVEL_TRY(passing_ids_from_columns(expand, filters, ctx));
    if (!passing) passing = KORVEL_TRY(passing_far_ids(test, ctx));
    if (passing) {
      const IdSet set(*passing);
      return Outcome(KORVEL_TRY(count_in_set(sources, expand, types, &set, ctx, first_only)));
    }
  }
  // The far numbers of every source's relationships, source after source.
  FarNumbers numbers;
  std::vector<uint32_t> fars;
  std::vector<size_t> ends(sources.size());
  PartnerFetch partners(ctx, types, expand.direction);
  std::vector<NodeId> found;
  for (size_t i = 0; i < sources.size(); ++i) {
    KORVEL_TRY(limits::deadline_ok_at(ctx.read, i));
    found.clear();
    KORVEL_TRY(partners.fetch(sources[i], found));
    for (const NodeId& id : found) {
      const uint32_t n = numbers.number(id);
      if (n == kNoEntry) return Outcome{};
      fars.push_back(n);
    }
    ends[i] = fars.size();
  }
  // Far nodes the caller vouches for are taken by one merge of both sorted
  // lists; only the others are looked up.
  std::vector<uint8_t> known;
  std::vector<NodeId> unknown;
  std::vector<uint32_t> unknown_at;
  if (!passing.empty()) {
    const std::vector<NodeId>& ids = numbers.ids();
    std::vector<uint32_t> order(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return ids[a] < ids[b]; });
    known.assign(ids.size(), 0);
    auto from = passing.begin();
    for (uint32_t i : order) {
      // Galloping: consecutive far ids sit close together in `passing`.
      size_t step = 1;
      auto to = from;
      while (to != passing.end() && *to < ids[i]) {
        from = to + 1;
        to = static_cast<size_t>(passing.end() - from) > step ? from + static_cast<ptrdiff_t>(step) : passing.end();
        step *= 2;
      }
      from = std::lower_bound(from, to, ids[i]);
      if (from != passing.end() && *from == ids[i]) {
        known[i] = 1;
      } else {
        unknown.push_back(ids[i]);
        unknown_at.push_back(i);
      }
    }
  }
  std::vector<uint8_t> passes;
  if (passing.empty()) {
    if (!KORVEL_TRY(test_far_nodes(numbers.ids(), test, ctx, passes))) return Outcome{};
  } else {
    std::vector<uint8_t> tested;
    if (!KORVEL_TRY(test_far_nodes(unknown, test, ctx, tested))) return Outcome{};
    passes = std::move(known);
    for (size_t j = 0; j < unknown.size(); ++j) passes[unknown_at[j]] = tested[j];
  }
  std::vector<uint64_t> counts(sources.size(), 0);
  size_t begin = 0;
  for (size_t i = 0; i < sources.size(); ++i) {
    for (size_t k = begin; k < ends[i]; ++k) {
      if (!passes[fars[k]]) continue;
      ++counts[i];
      if (first_only) break;
    }
    begin = ends[i];
  }
  return Outcome(std::move(counts));
}

std::optional<SemiJoinHop> semi_join_hop(const plan::HashSemiJoin& join) {
  if (join.residual || join.keys.size() != 1) return std::nullopt;
  const std::string* left = identity_variable(join.keys.front().left);
  const std::string* right = identity_variable(join.keys.front().right);
  if (left == nullptr || right == nullptr || *left != *right) return std::nullopt;
  SemiJoinHop hop;
  const plan::LogicalPlan* p = join.right.get();
  while (const auto* f = p->get_if<plan::Filter>()) {
    hop.filters.push_back(&f->predicate);
    p = f->input.get();
  }
  // The innermost Filter tests first.
  std::reverse(hop.filters.begin(), hop.filters.end());
  hop.expand = p->get_if<plan::Expand>();
  if (hop.expand == nullptr || !one_plain_hop(*hop.expand) || hop.expand->source != *left) return std::nullopt;
  hop.scan = source_scan(*hop.expand);
  if (hop.scan == nullptr || !hop.scan->predicates.empty()) return std::nullopt;
  for (const cypher::Expr* f : hop.filters)
    if (!reads_only(*f, hop.expand->target)) return std::nullopt;
  return hop;
}

Result<std::optional<std::vector<bool>>, QueryError> semi_join_hop_matches(
    const SemiJoinHop& hop, std::span<const NodeValue* const> sources, const ExecContext& ctx) {
  // Only nodes the subquery's scan yields can match; each is walked once.
  std::vector<NodeId> walked;
  std::vector<size_t> at(sources.size(), SIZE_MAX);
  // Rows from a scan come in ascending id order, distinct: no map needed
  // until an id fails to ascend.
  std::unordered_map<NodeId, size_t, KeyedHash> seen;
  bool ascending = true;
  for (size_t i = 0; i < sources.size(); ++i) {
    const NodeValue* node = sources[i];
    if (node == nullptr) continue;
    if (hop.scan->label && !std::binary_search(node->labels.begin(), node->labels.end(), *hop.scan->label))
      continue;
    if (ascending && (walked.empty() || walked.back() < node->id)) {
      at[i] = walked.size();
      walked.push_back(node->id);
      continue;
    }
    if (ascending) {
      ascending = false;
      for (size_t k = 0; k < walked.size(); ++k) seen.emplace(walked[k], k);
    }
    auto [it, fresh] = seen.try_emplace(node->id, walked.size());
    if (fresh) walked.push_back(node->id);
    at[i] = it->second;
  }
  auto counts = KORVEL_TRY(passing_far_counts(walked, *hop.expand, hop.filters, ctx, true));
  if (!counts) return std::optional<std::vector<bool>>{};
  std::vector<bool> out(sources.size(), false);
  for (size_t i = 0; i < sources.size(); ++i) out[i] = at[i] != SIZE_MAX && (*counts)[at[i]] > 0;
  return std::optional<std::vector<bool>>(std::move(out));
}

Result<std::optional<Rows>, QueryError> count_semi_join_matches(const plan::Aggregate& aggregate,
                                                                const ExecContext& ctx) {
  using Outcome = std::optional<Rows>;
  if (!aggregate.group_keys.empty() || aggregate.aggregates.empty()) return Outcome{};
  const auto* join = aggregate.input->get_if<plan::HashSemiJoin>();
  if (join == nullptr) return Outcome{};
  const std::optional<SemiJoinHop> hop = semi_join_hop(*join);
  if (!hop) return Outcome{};
  // A scan of the joined node, or a Filter straight over one.
  const plan::LogicalPlan* input = join->left.get();
  if (const auto* f = input->get_if<plan::Filter>()) input = f->input.get();
  const auto* left = input->get_if<plan::NodeScan>();
  if (left == nullptr || left->variable != hop->expand->source) return Outcome{};
  // Every scanned node must be one the subquery's scan yields.
  if (hop->scan->label && left->label != hop->scan->label) return Outcome{};
  for (const plan::AggregateItem& item : aggregate.aggregates) {
    const auto* count = std::get_if<plan::AggregateFunction::Count>(&item.function.value);
    if (count == nullptr) return Outcome{};
    // A scanned node is never null, and the scan gives each node once.
    if (count->argument ? !is_variable(*count->argument, left->variable) : count->distinct) return Outcome{};
  }
  ProfileSpan span("walker::count_semi_join_matches");
  auto ids = KORVEL_TRY(scanned_input_ids(*join->left, ctx));
  if (!ids) return Outcome{};
  auto counts = KORVEL_TRY(passing_far_counts(*ids, *hop->expand, hop->filters, ctx, true));
  if (!counts) return Outcome{};
  int64_t kept = 0;
  for (uint64_t c : *counts) kept += (c > 0) != join->anti ? 1 : 0;
  Row row;
  for (const plan::AggregateItem& item : aggregate.aggregates) row.insert_or_assign(item.alias, RuntimeValue(kept));
  Rows out;
  out.push_back(std::move(row));
  return Outcome(std::move(out));
}

namespace {

bool keys_read_only(const plan::Aggregate& aggregate, const std::string& variable) {
  return std::all_of(aggregate.group_keys.begin(), aggregate.group_keys.end(),
                     [&](const plan::GroupKey& key) { return reads_only(key.expr, variable); });
}

// The hop walked from its target: a scan of the target's label, the source
// scan's nodes as far nodes, so both match the same relationships. None
// when the scan cannot be turned so (a filtered source scan, a target of
// several labels), or when the source scan takes a label: its nodes may
// be far fewer than the target's, and walked from them the hop reads less.
std::optional<plan::Expand> reversed_hop(const plan::Expand& e) {
  const plan::NodeScan* scan = source_scan(e);
  if (!one_plain_hop(e) || scan == nullptr || scan->label || !scan->predicates.empty() || e.target_labels.size() > 1)
    return std::nullopt;
  plan::NodeScan target;
  if (!e.target_labels.empty()) target.label = e.target_labels.front();
  target.variable = e.target;
  plan::Expand r = plan::walked_back(e);
  r.input = plan::make_plan(std::move(target));
  return r;
}

}  // namespace

const std::string* keyed_end(const plan::Aggregate& aggregate, const plan::Expand& expand) {
  if (expand.optional) {
    // OPTIONAL MATCH: a source without edges is one row whose target is
    // null, so only counts of the target are the edges counted, and every
    // source is a row, counted or not.
    if (expand.target_bound || expand.var_length || expand.path_variable || !far_tests_only(expand) ||
        expand.shortest != plan::PathSearch::Plain || source_scan(expand) == nullptr ||
        !keys_read_only(aggregate, expand.source))
      return nullptr;
    for (const plan::AggregateItem& item : aggregate.aggregates) {
      const auto* count = std::get_if<plan::AggregateFunction::Count>(&item.function.value);
      if (count == nullptr || count->distinct || !count->argument || !is_variable(*count->argument, expand.target))
        return nullptr;
    }
    return &expand.source;
  }
  if (!one_plain_hop(expand) || source_scan(expand) == nullptr) return nullptr;
  const std::string* end = nullptr;
  if (keys_read_only(aggregate, expand.source)) {
    end = &expand.source;
  } else if (keys_read_only(aggregate, expand.target) && reversed_hop(expand)) {
    end = &expand.target;
  } else {
    return nullptr;
  }
  for (const plan::AggregateItem& item : aggregate.aggregates) {
    const auto* count = std::get_if<plan::AggregateFunction::Count>(&item.function.value);
    if (count == nullptr || count->distinct) return nullptr;
    // Neither end of a matched hop is null.
    if (count->argument && !is_variable(*count->argument, expand.source) &&
        !is_variable(*count->argument, expand.target))
      return nullptr;
  }
  return end;
}

namespace {

// One group of a grouped count: its key cells' bytes, its key values and
// its count.
struct CountGroup {
  std::string composite;
  std::vector<RuntimeValue> keys;
  uint64_t rows = 0;
};

// The group's row: its keys under their aliases, its count under every
// aggregate's (each aggregate here is a count).
Row count_row(CountGroup& group, const plan::Aggregate& aggregate) {
  Row row;
  for (size_t k = 0; k < aggregate.group_keys.size(); ++k)
    row.insert_or_assign(aggregate.group_keys[k].alias, std::move(group.keys[k]));
  for (const plan::AggregateItem& item : aggregate.aggregates)
    row.insert_or_assign(item.alias, RuntimeValue(static_cast<int64_t>(group.rows)));
  return row;
}

// The groups' rows in key order, as a grouped aggregate gives them.
Rows count_rows_in_key_order(std::vector<CountGroup>& groups, const plan::Aggregate& aggregate) {
  std::sort(groups.begin(), groups.end(), [](const CountGroup& a, const CountGroup& b) { return a.composite < b.composite; });
  Rows out;
  out.reserve(groups.size());
  for (CountGroup& group : groups) out.push_back(count_row(group, aggregate));
  return out;
}

// Exact counts of the groups that can reach the first K rows by count,
// descending, from upper bounds `bounds` (per group): groups are counted in
// descending bound order, in growing prefixes, until the next bound falls
// below the K-th exact count; the others get 0 (none of them can reach or
// tie it). Group g's sources are the rows t with row_group[t] == g, at
// source index first_row[t] (in any order); `ids` are the scan's live
// nodes, ascending. None when the rows must be built.
Result<std::optional<std::vector<uint64_t>>, QueryError> exact_group_counts(
    std::span<const NodeId> ids, const std::vector<size_t>& first_row, const std::vector<uint32_t>& row_group,
    const std::vector<uint64_t>& bounds, const plan::Expand& expand, const ExecContext& ctx, uint64_t k) {
  using Outcome = std::optional<std::vector<uint64_t>>;
  const size_t groups = bounds.size();
  std::vector<uint32_t> order(groups);
  for (size_t g = 0; g < groups; ++g) order[g] = static_cast<uint32_t>(g);
  const auto by_bound = [&](uint32_t a, uint32_t b) { return bounds[a] > bounds[b]; };
  std::vector<uint64_t> exact(groups, 0);
  std::vector<uint8_t> chosen(groups, 0);  // 1: in this round, 2: counted
  std::vector<uint64_t> found;
  size_t done = 0;
  size_t next = std::min<size_t>(groups, static_cast<size_t>(std::min<uint64_t>(k, groups)) + 1);
  while (true) {
    // One past the round: order[next] is then the greatest bound left.
    std::partial_sort(order.begin() + static_cast<ptrdiff_t>(done),
                      order.begin() + static_cast<ptrdiff_t>(std::min(groups, next + 1)), order.end(), by_bound);
    for (size_t i = done; i < next; ++i) chosen[order[i]] = 1;
    // The sources ascending, as the scan gave them.
    std::vector<std::pair<size_t, uint32_t>> picked;
    for (size_t t = 0; t < row_group.size(); ++t)
      if (chosen[row_group[t]] == 1) picked.emplace_back(first_row[t], row_group[t]);
    std::sort(picked.begin(), picked.end());
    std::vector<NodeId> sources;
    std::vector<uint32_t> source_group;
    for (const auto& [row, group] : picked) {
      sources.push_back(ids[row]);
      source_group.push_back(group);
    }
    for (size_t i = done; i < next; ++i) chosen[order[i]] = 2;
    // The scanned sources are live: as far nodes of a hop that asks no
    // label and tests nothing they pass unread.
    const std::vector<const cypher::Expr*> filters = far_filters(expand);
    const std::span<const NodeId> live =
        expand.target_labels.empty() && filters.empty() ? ids : std::span<const NodeId>{};
    auto counts = KORVEL_TRY(passing_far_counts(sources, expand, filters, ctx, false, live));
    if (!counts) return Outcome{};
    for (size_t i = 0; i < sources.size(); ++i) exact[source_group[i]] += (*counts)[i];
    done = next;
    if (done == groups) break;
    found.clear();
    for (size_t i = 0; i < done; ++i) found.push_back(exact[order[i]]);
    if (found.size() >= k) {
      std::nth_element(found.begin(), found.begin() + static_cast<ptrdiff_t>(k - 1), found.end(), std::greater<>());
      const uint64_t kth = found[k - 1];
      if (kth > 0 && bounds[order[done]] < kth) break;
    }
    next = std::min(groups, done * 4);
    profile_record("walker::aggregate_by_source.widened", 0);
  }
  return Outcome(std::move(exact));
}

// Which group counts can still reach a window's K rows: those up to the
// K-th count in the window's order, ties at that count included; any count
// without a window, none for K = 0.
struct WindowBound {
  enum class Kind { All, None, AtLeast, AtMost } kind = Kind::All;
  uint64_t bound = 0;
  bool operator()(uint64_t rows) const {
    switch (kind) {
      case Kind::All: return true;
      case Kind::None: return false;
      case Kind::AtLeast: return rows >= bound;
      case Kind::AtMost: return rows <= bound;
    }
    return true;
  }
};

WindowBound window_bound(std::vector<uint64_t> counts, std::optional<CountWindow> window) {
  using Kind = WindowBound::Kind;
  if (!window || window->k >= counts.size()) return {};
  if (window->k == 0) return {Kind::None, 0};
  const auto nth = counts.begin() + static_cast<ptrdiff_t>(window->k - 1);
  if (window->descending) {
    std::nth_element(counts.begin(), nth, counts.end(), std::greater<>());
    return {Kind::AtLeast, *nth};
  }
  std::nth_element(counts.begin(), nth, counts.end());
  return {Kind::AtMost, *nth};
}

// Each source's count of the hop: with a descending window, each source's
// partners counted without the far test, an upper bound (`bounds`), so
// that exact counts are taken only for the groups those bounds leave within
// reach; otherwise exact. None when the rows must be built.
struct SourceCounts {
  std::vector<uint64_t> counts;
  bool bounds = false;
};

Result<std::optional<SourceCounts>, QueryError> counts_per_source(std::span<const NodeId> ids,
                                                                  const plan::Expand& expand,
                                                                  const ExecContext& ctx,
                                                                  std::optional<CountWindow> window) {
  using Outcome = std::optional<SourceCounts>;
  const auto cap = limits::row_cap(ctx.read);
  const bool every = expand.optional;
  const auto rows_of = [every](uint64_t c) { return every ? std::max<uint64_t>(c, 1) : c; };
  if (window && window->descending && window->k > 0) {
    const std::vector<std::string> types = KORVEL_TRY(expand_edge_types(expand, ctx));
    std::vector<uint64_t> counts = KORVEL_TRY(count_in_set(ids, expand, types, nullptr, ctx, false));
    uint64_t most = 0;
    for (uint64_t c : counts) most += rows_of(c);
    if (!cap || most <= *cap) return Outcome(SourceCounts{std::move(counts), true});
  }
  auto counts = KORVEL_TRY(passing_far_counts(ids, expand, far_filters(expand), ctx, false));
  if (!counts) return Outcome{};
  uint64_t total = 0;
  for (uint64_t c : *counts) total += rows_of(c);
  if (cap && total > *cap) return Outcome{};
  return Outcome(SourceCounts{std::move(*counts), false});
}

// aggregate_by_source grouped by the source node alone, over the scan's
// ids: each source is a group of its own, and only the groups that reach
// the window read their records. The outer none: declined.
Result<std::optional<std::optional<Rows>>, QueryError> aggregate_by_source_node(
    const plan::Aggregate& aggregate, const plan::Expand& expand, const ExecContext& ctx,
    std::optional<CountWindow> window) {
  using Outcome = std::optional<std::optional<Rows>>;
  if (aggregate.group_keys.size() != 1 || !is_variable(aggregate.group_keys.front().expr, expand.source))
    return Outcome{};
  const plan::NodeScan& scan = *source_scan(expand);
  KORVEL_TRY(limits::deadline_ok(ctx.read));
  NodeColumns columns = KORVEL_TRY(node_scan_columns(scan, ctx, {}));
  KORVEL_TRY(limits::row_cap_ok(ctx.read, columns.size()));
  auto counted = KORVEL_TRY(counts_per_source(columns.ids, expand, ctx, window));
  if (!counted) return Outcome(std::optional<Rows>{});
  const bool every = expand.optional;
  std::vector<size_t> first_row;
  std::vector<uint32_t> row_group;
  std::vector<uint64_t> rows;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (!every && counted->counts[i] == 0) continue;
    first_row.push_back(i);
    row_group.push_back(static_cast<uint32_t>(rows.size()));
    rows.push_back(counted->counts[i]);
  }
  if (counted->bounds) {
    auto exact = KORVEL_TRY(exact_group_counts(columns.ids, first_row, row_group, rows, expand, ctx, window->k));
    if (!exact) return Outcome(std::optional<Rows>{});
    rows = std::move(*exact);
  }
  const WindowBound within = window_bound(rows, window);
  std::vector<NodeId> kept;
  std::vector<uint64_t> kept_rows;
  for (size_t g = 0; g < rows.size(); ++g)
    if ((every || rows[g] > 0) && within(rows[g])) {
      kept.push_back(columns.ids[first_row[g]]);
      kept_rows.push_back(rows[g]);
    }
  std::vector<NodeRecord> records = KORVEL_TRY(scan_records_by_id(scan, kept, ctx));
  // Every kept id is a node the scan just gave.
  if (records.size() != kept.size()) return Outcome(std::optional<Rows>{});
  std::vector<CountGroup> groups;
  groups.reserve(records.size());
  for (size_t g = 0; g < records.size(); ++g) {
    if (records[g].id != kept[g]) return Outcome(std::optional<Rows>{});
    Row row = node_row(std::move(records[g]), expand.source);
    auto v = evaluate(aggregate.group_keys.front().expr, row, ctx.params, ctx.deleted);
    if (!v) return Outcome(std::optional<Rows>{});
    CountGroup group;
    value_sort_key(*v, group.composite);
    group.composite.push_back('|');
    group.keys.push_back(std::move(*v));
    group.rows = kept_rows[g];
    groups.push_back(std::move(group));
  }
  Rows out = count_rows_in_key_order(groups, aggregate);
  profile_record("walker::aggregate_by_source.node", 0);
  return Outcome(std::optional<Rows>(std::move(out)));
}

// aggregate_by_source over the scan read as columns, when every key is a
// plain property of the source and the cells compare as stored: equal cell
// bytes then mean one group, so no composite key is built for a group that
// cannot reach `window`. The outer none: declined (nothing counted yet).
Result<std::optional<std::optional<Rows>>, QueryError> aggregate_by_source_columns(
    const plan::Aggregate& aggregate, const plan::Expand& expand, const ExecContext& ctx,
    std::optional<CountWindow> window) {
  using Outcome = std::optional<std::optional<Rows>>;
  if (aggregate.group_keys.empty()) return Outcome{};
  std::vector<std::string> keys;
  for (const plan::GroupKey& key : aggregate.group_keys) {
    const std::string* name = plain_property(key.expr, expand.source);
    if (name == nullptr || *name == "_id") return Outcome{};
    keys.push_back(*name);
  }
  std::vector<std::string> names = keys;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  const plan::NodeScan& scan = *source_scan(expand);
  KORVEL_TRY(limits::deadline_ok(ctx.read));
  NodeColumns columns = KORVEL_TRY(node_scan_columns(scan, ctx, names));
  KORVEL_TRY(limits::row_cap_ok(ctx.read, columns.size()));
  std::vector<const std::vector<ColumnCell>*> cells;
  for (const std::string& name : keys) {
    cells.push_back(columns.column(name));
    if (cells.back() == nullptr) return Outcome{};
    // Floats group by value, not by bytes (0.0 and -0.0, integers equal to
    // them); boxed values have no bytes here.
    std::optional<ColumnCell::Kind> kind;
    for (const ColumnCell& c : *cells.back()) {
      if (c.kind == ColumnCell::Kind::Float || c.kind == ColumnCell::Kind::Boxed) return Outcome{};
      if (c.kind == ColumnCell::Kind::Missing) continue;
      // Values of mixed kinds need not order totally: no window then.
      if (kind && *kind != c.kind) window.reset();
      kind = c.kind;
    }
  }
  // OPTIONAL MATCH: every source is a group's row, its count 0 or not.
  const bool every = expand.optional;
  auto per_source = KORVEL_TRY(counts_per_source(columns.ids, expand, ctx, window));
  if (!per_source) return Outcome(std::optional<Rows>{});
  std::optional<std::vector<uint64_t>> counts = std::move(per_source->counts);
  const bool bounds = per_source->bounds;
  // Groups by their cells: open addressing over (hash, first row), one
  // probe per source that counts, no key copied. The rows' hashes are
  // taken in runs of rows, and each band of hash values is grouped on a
  // thread of its own (the band's rows in row order), so that no table is
  // shared and each stays a band's size.
  const size_t n = columns.size();
  const size_t bands = parts_for(n, kRowsPerPart);
  const auto band_of = [&](uint64_t hash) { return static_cast<size_t>(((hash >> 32) * bands) >> 32); };
  auto hashes = std::make_unique_for_overwrite<uint64_t[]>(n);
  std::vector<size_t> in_band(bands * bands, 0);  // [run * bands + band]
  run_parts(bands, [&](size_t p) {
    // Counted apart: the runs' counters share cache lines.
    std::vector<size_t> mine(bands, 0);
    for (size_t i = n * p / bands; i < n * (p + 1) / bands; ++i) {
      uint64_t hash = 0;
      if (every || (*counts)[i] != 0) {
        for (const auto* column : cells) hash = hash * 0x9E3779B97F4A7C15ull + cell_hash((*column)[i]);
        ++mine[band_of(hash)];
      }
      hashes[i] = hash;
    }
    std::copy(mine.begin(), mine.end(), in_band.begin() + static_cast<ptrdiff_t>(p * bands));
  });
  // Band b's counted rows sit at [band_start[b], band_start[b + 1]) of
  // first_row and row_group, ascending.
  std::vector<size_t> band_start(bands + 1, 0);
  for (size_t b = 0; b < bands; ++b) {
    size_t sum = 0;
    for (size_t p = 0; p < bands; ++p) sum += in_band[p * bands + b];
    band_start[b + 1] = band_start[b] + sum;
  }
  const size_t counted = band_start[bands];
  std::vector<size_t> first_row(counted);
  std::vector<uint32_t> row_group(counted);
  const auto same_keys = [&](size_t a, size_t b) {
    for (const auto* column : cells)
      if (!same_cell((*column)[a], (*column)[b])) return false;
    return true;
  };
  struct Band {
    std::vector<uint32_t> group_first;  // a row of the group
    std::vector<uint64_t> rows;
  };
  std::vector<Band> band_groups(bands);
  std::vector<Result<void, QueryError>> band_done(bands);
  // Each run's rows go to their bands' places, runs in order, so that a
  // band's rows ascend and no band reads the others' rows.
  run_parts(bands, [&](size_t p) {
    std::vector<size_t> at(bands);
    for (size_t b = 0; b < bands; ++b) {
      at[b] = band_start[b];
      for (size_t q = 0; q < p; ++q) at[b] += in_band[q * bands + b];
    }
    for (size_t i = n * p / bands; i < n * (p + 1) / bands; ++i)
      if (every || (*counts)[i] != 0) first_row[at[band_of(hashes[i])]++] = i;
  });
  run_parts(bands, [&](size_t b) {
    band_done[b] = [&]() -> Result<void, QueryError> {
      // A slot holds the hash's high half beside group + 1, so that a probe
      // past another group's slot reads no key; slots are fetched ahead, as
      // a table over a million groups outgrows the caches.
      const size_t size = band_start[b + 1] - band_start[b];
      std::vector<uint64_t> slots(std::bit_ceil(std::max<size_t>(16, 2 * size)), 0);
      const size_t mask = slots.size() - 1;
      Band& out = band_groups[b];
      out.group_first.reserve(size);
      out.rows.reserve(size);
      constexpr size_t kAhead = 16;
      for (size_t t = band_start[b]; t < band_start[b + 1]; ++t) {
        KORVEL_TRY(limits::deadline_ok_at(ctx.read, t - band_start[b]));
        if (t + kAhead < band_start[b + 1]) __builtin_prefetch(&slots[hashes[first_row[t + kAhead]] & mask]);
        const uint64_t hash = hashes[first_row[t]];
        const uint64_t high = hash >> 32;
        size_t at = hash & mask;
        while (slots[at] != 0) {
          const uint64_t slot = slots[at];
          if (slot >> 32 == high && same_keys(out.group_first[static_cast<uint32_t>(slot) - 1], first_row[t])) break;
          at = (at + 1) & mask;
        }
        if (slots[at] == 0) {
          slots[at] = high << 32 | static_cast<uint32_t>(out.rows.size() + 1);
          out.rows.push_back(0);
          out.group_first.push_back(static_cast<uint32_t>(first_row[t]));
        }
        const uint32_t g = static_cast<uint32_t>(slots[at]) - 1;
        out.rows[g] += (*counts)[first_row[t]];
        row_group[t] = g;
      }
      return {};
    }();
  });
  for (auto& done : band_done)
    if (!done) return unexpected(std::move(done).error());
  hashes.reset();
  // Bands' groups numbered after the bands before them.
  std::vector<size_t> group_start(bands + 1, 0);
  for (size_t b = 0; b < bands; ++b) group_start[b + 1] = group_start[b] + band_groups[b].rows.size();
  std::vector<uint32_t> group_first(group_start[bands]);
  std::vector<uint64_t> rows(group_start[bands]);
  run_parts(bands, [&](size_t b) {
    std::copy(band_groups[b].group_first.begin(), band_groups[b].group_first.end(),
              group_first.begin() + static_cast<ptrdiff_t>(group_start[b]));
    std::copy(band_groups[b].rows.begin(), band_groups[b].rows.end(),
              rows.begin() + static_cast<ptrdiff_t>(group_start[b]));
    for (size_t t = band_start[b]; t < band_start[b + 1]; ++t) row_group[t] += static_cast<uint32_t>(group_start[b]);
    band_groups[b] = {};
  });
  if (bounds) {
    auto exact = KORVEL_TRY(exact_group_counts(columns.ids, first_row, row_group, rows, expand, ctx, window->k));
    if (!exact) return Outcome(std::optional<Rows>{});
    rows = std::move(*exact);
  }
  // Only groups whose count reaches the window's K-th count, ties at the
  // boundary kept: the sort above picks among them as among all groups.
  const WindowBound within = window_bound(rows, window);
  std::vector<uint32_t> kept;
  kept.reserve(rows.size());
  // A group counted 0 has no row.
  for (size_t g = 0; g < rows.size(); ++g)
    if ((every || rows[g] > 0) && within(rows[g])) kept.push_back(static_cast<uint32_t>(g));
  // The kept groups' values and composite keys, in the composite order
  // Aggregator emits.
  std::vector<CountGroup> groups;
  groups.reserve(kept.size());
  for (uint32_t g : kept) {
    CountGroup group;
    for (const auto* column : cells) {
      RuntimeValue v = cell_value((*column)[group_first[g]]);
      value_sort_key(v, group.composite);
      group.composite.push_back('|');
      group.keys.push_back(std::move(v));
    }
    group.rows = rows[g];
    groups.push_back(std::move(group));
  }
  Rows out = count_rows_in_key_order(groups, aggregate);
  profile_record("walker::aggregate_by_source.columns", 0);
  return Outcome(std::optional<Rows>(std::move(out)));
}

}  // namespace

namespace {

// The one row of counts without keys, item k's count values[k], over
// `rows` rows; none past the row cap, which the rows then report.
std::optional<Rows> counts_row(const plan::Aggregate& aggregate, uint64_t rows, const std::vector<uint64_t>& values,
                               const ExecContext& ctx) {
  if (auto cap = limits::row_cap(ctx.read); cap && rows > *cap) return std::nullopt;
  if (rows > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  Row row;
  for (size_t k = 0; k < aggregate.aggregates.size(); ++k)
    row.insert_or_assign(aggregate.aggregates[k].alias, RuntimeValue(static_cast<int64_t>(values[k])));
  return Rows{std::move(row)};
}

}  // namespace

namespace {

// Far rows read per edge a plain expansion would follow: a count by degrees
// reads the far label whole, which pays only when the sources reach a fair
// share of it.
constexpr uint64_t kFarRowsPerExpandedEdge = 16;

// The most rows the store holds of the hop's far labels (of every node when
// it names none).
uint64_t far_row_bound(const Snapshot& snapshot, const plan::Expand& e) {
  if (e.target_labels.empty()) return stored_node_rows(snapshot);
  uint64_t bound = UINT64_MAX;
  for (const std::string& label : e.target_labels) bound = std::min(bound, read::label_row_bound(snapshot, label));
  return bound;
}

// The rows of one plain hop from a scan over `types` by the degrees of its
// two ends, or none when neither end's degrees cover every stored edge.
Result<std::optional<uint64_t>, QueryError> hop_rows_by_degrees(const plan::Expand& hop,
                                                               const std::vector<std::string>& types,
                                                               const ExecContext& ctx) {
  using Outcome = std::optional<uint64_t>;
  const plan::Expand* e = &hop;
  const EdgeDirection out = e->direction == Direction::Incoming ? EdgeDirection::Incoming : EdgeDirection::Outgoing;
  const EdgeDirection back = out == EdgeDirection::Outgoing ? EdgeDirection::Incoming : EdgeDirection::Outgoing;
  // Per type, its stored edges each way.
  std::vector<std::pair<uint64_t, uint64_t>> totals;
  for (const std::string& t : types) {
    const std::optional<uint64_t> forward = KORVEL_TRY(read::live_edge_total(ctx.snapshot, t, out));
    const std::optional<uint64_t> backward = KORVEL_TRY(read::live_edge_total(ctx.snapshot, t, back));
    if (!forward || !backward) return Outcome{};
    totals.emplace_back(*forward, *backward);
  }
  auto sources = KORVEL_TRY(scanned_input_ids(*e->input, ctx));
  if (!sources) return Outcome{};
  const auto ascending = [](std::vector<NodeId>& ids) {
    if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  };
  ascending(*sources);
  // The sources' degrees per type, first: when they are few beside the far
  // label's stored rows, expanding them costs less than reading that label
  // and its degrees.
  std::vector<uint64_t> source_degrees(types.size(), 0);
  uint64_t reached = 0;
  for (size_t i = 0; i < types.size(); ++i) {
    std::vector<uint64_t> from_sources(sources->size(), 0);
    if (!KORVEL_TRY(read::degrees_in_one_pass(ctx.snapshot, types[i], out, *sources, from_sources,
                                              parts_for(UINT64_MAX, 1))))
      return Outcome{};
    for (uint64_t c : from_sources) source_degrees[i] = sat_add(source_degrees[i], c);
    reached = sat_add(reached, source_degrees[i]);
  }
  if (sat_mul(sat_add(reached, sources->size()), kFarRowsPerExpandedEdge) < far_row_bound(ctx.snapshot, *e))
    return Outcome{};
  // Every node with the hop's labels: the far ends a row may reach.
  std::vector<NodeId> far = KORVEL_TRY(scan_node_columns(ctx, e->target_labels, {}, {})).ids;
  ascending(far);
  // An edge makes a row when its start is among the sources and its end
  // among the far nodes. Where every edge ends among the far nodes, the
  // rows are the sources' degrees; where every edge starts among the
  // sources, the far nodes' degrees the other way.
  uint64_t rows = 0;
  for (size_t i = 0; i < types.size(); ++i) {
    const std::string& t = types[i];
    const auto [out_total, back_total] = totals[i];
    std::vector<uint64_t> into_far(far.size(), 0);
    if (!KORVEL_TRY(read::degrees_in_one_pass(ctx.snapshot, t, back, far, into_far, parts_for(UINT64_MAX, 1))))
      return Outcome{};
    const uint64_t a = source_degrees[i];
    uint64_t b = 0;
    for (uint64_t c : into_far) b = sat_add(b, c);
    if (b == back_total) {
      rows = sat_add(rows, a);
    } else if (a == out_total) {
      rows = sat_add(rows, b);
    } else {
      return Outcome{};
    }
  }
  return Outcome(rows);
}

}  // namespace

// The group key when it is the hop's type(r) alone, else null.
const plan::GroupKey* type_key(const plan::Aggregate& aggregate, const plan::Expand& e) {
  if (aggregate.group_keys.size() != 1 || !e.rel_variable) return nullptr;
  const plan::GroupKey& key = aggregate.group_keys.front();
  const auto* call = std::get_if<cypher::FunctionCall>(&key.expr.kind);
  if (call == nullptr || call->distinct || call->name.size() != 1 || call->args.size() != 1) return nullptr;
  return ascii_iequals(call->name.front().name, "type") && is_variable(call->args.front(), *e.rel_variable) ? &key
                                                                                                           : nullptr;
}

Result<std::optional<Rows>, QueryError> count_hop_by_degrees(const plan::Aggregate& aggregate, const ExecContext& ctx) {
  using Outcome = std::optional<Rows>;
  const auto* e = aggregate.input->get_if<plan::Expand>();
  if (e == nullptr || !one_plain_hop(*e) || ctx.deleted != nullptr || e->direction == Direction::Undirected ||
      e->source == e->target || !scans_source(*e))
    return Outcome{};
  const plan::GroupKey* by_type = type_key(aggregate, *e);
  if (!aggregate.group_keys.empty() && by_type == nullptr) return Outcome{};
  // Each item counts the rows: neither end nor the relationship of a
  // matched hop is null.
  for (const plan::AggregateItem& item : aggregate.aggregates) {
    const auto* count = std::get_if<plan::AggregateFunction::Count>(&item.function.value);
    if (count == nullptr || count->distinct) return Outcome{};
    if (count->argument && !is_variable(*count->argument, e->source) && !is_variable(*count->argument, e->target) &&
        !(e->rel_variable && is_variable(*count->argument, *e->rel_variable)))
      return Outcome{};
  }
  KORVEL_TRY(limits::deadline_ok(ctx.read));
  const std::vector<std::string> types = KORVEL_TRY(expand_edge_types(*e, ctx));
  const plan::NodeScan* scan = source_scan(*e);
  const bool any_nodes = e->target_labels.empty() && scan != nullptr && !scan->label && scan->predicates.empty();
  auto rows_of = [&](const std::vector<std::string>& of) -> Result<std::optional<uint64_t>, QueryError> {
    std::optional<uint64_t> rows;
    // Between any two nodes, with fresh sources beside compacted ones: the
    // compacted part's sources are disjoint, its nodes read without a merge.
    if (any_nodes) {
      rows = KORVEL_TRY(count_over_compacted_part(
          ctx, of, [&](const ExecContext& part) { return hop_rows_by_degrees(*e, of, part); }));
    }
    if (!rows) rows = KORVEL_TRY(hop_rows_by_degrees(*e, of, ctx));
    return rows;
  };
  if (by_type == nullptr) {
    const std::optional<uint64_t> rows = KORVEL_TRY(rows_of(types));
    if (!rows) return Outcome{};
    // Counted always, so that tests can see this path taken.
    profile_record("walker::count_hop_by_degrees", 0);
    return counts_row(aggregate, *rows, std::vector<uint64_t>(aggregate.aggregates.size(), *rows), ctx);
  }
  // One group per type that makes a row: its rows counted as a hop of that
  // type alone.
  Rows groups;
  for (const std::string& type : types) {
    const std::optional<uint64_t> rows = KORVEL_TRY(rows_of({type}));
    if (!rows) return Outcome{};
    if (*rows == 0) continue;
    auto counted = counts_row(aggregate, *rows, std::vector<uint64_t>(aggregate.aggregates.size(), *rows), ctx);
    if (!counted) return Outcome{};
    Row row = std::move(counted->front());
    row.insert_or_assign(by_type->alias, RuntimeValue(type));
    groups.push_back(std::move(row));
  }
  profile_record("walker::count_hop_by_degrees", 0);
  return Outcome(std::move(groups));
}

Result<std::optional<Rows>, QueryError> count_optional_hop(const plan::Aggregate& aggregate, const ExecContext& ctx) {
  using Outcome = std::optional<Rows>;
  const auto* e = aggregate.input->get_if<plan::Expand>();
  if (e == nullptr || !e->optional || !aggregate.group_keys.empty() || ctx.deleted != nullptr || e->target_bound ||
      e->var_length || e->path_variable || e->shortest != plan::PathSearch::Plain || e->source == e->target ||
      !far_tests_only(*e) || !scans_source(*e))
    return Outcome{};
  // Per item: whether it counts the hop's matches (count of the target,
  // null where none matched) rather than the rows.
  std::vector<bool> matches;
  for (const plan::AggregateItem& item : aggregate.aggregates) {
    const auto* count = std::get_if<plan::AggregateFunction::Count>(&item.function.value);
    if (count == nullptr || count->distinct) return Outcome{};
    if (!count->argument || is_variable(*count->argument, e->source)) {
      matches.push_back(false);
    } else if (is_variable(*count->argument, e->target)) {
      matches.push_back(true);
    } else {
      return Outcome{};
    }
  }
  KORVEL_TRY(limits::deadline_ok(ctx.read));
  auto sources = KORVEL_TRY(scanned_input_ids(*e->input, ctx));
  if (!sources) return Outcome{};
  auto counts = KORVEL_TRY(passing_far_counts(*sources, *e, far_filters(*e), ctx, false));
  if (!counts) return Outcome{};
  // A source without a match is one row whose target is null.
  uint64_t rows = 0, matched = 0;
  for (uint64_t c : *counts) {
    rows = sat_add(rows, std::max<uint64_t>(c, 1));
    matched = sat_add(matched, c);
  }
  std::vector<uint64_t> values;
  for (bool m : matches) values.push_back(m ? matched : rows);
  // Counted always, so that tests can see this path taken.
  profile_record("walker::count_optional_hop", 0);
  return counts_row(aggregate, rows, values, ctx);
}

Result<std::optional<Rows>, QueryError> aggregate_by_source(const plan::Aggregate& aggregate,
                                                            const plan::Expand& expand,
                                                            const ExecContext& ctx,
                                                            std::optional<CountWindow> window) {
  ProfileSpan span("walker::aggregate_by_source");
  using Outcome = std::optional<Rows>;
  // Keys of the target: count from the target's side, each target's
  // partners being its sources.
  if (!keys_read_only(aggregate, expand.source)) {
    const std::optional<plan::Expand> reversed = reversed_hop(expand);
    if (!reversed || !keys_read_only(aggregate, reversed->source)) return Outcome{};
    profile_record("walker::aggregate_by_source.reversed", 0);
    return aggregate_by_source(aggregate, *reversed, ctx, window);
  }
  if (auto answered = KORVEL_TRY(aggregate_by_source_node(aggregate, expand, ctx, window)))
    return std::move(*answered);
  if (auto answered = KORVEL_TRY(aggregate_by_source_columns(aggregate, expand, ctx, window)))
    return std::move(*answered);
  auto scanned = KORVEL_TRY(scanned_input_records(*expand.input, ctx));
  if (!scanned) return Outcome{};
  std::vector<NodeId> sources;
  sources.reserve(scanned->records.size());
  for (const NodeRecord& r : scanned->records) sources.push_back(r.id);
  auto counts = KORVEL_TRY(passing_far_counts(sources, expand, far_filters(expand), ctx, false));
  if (!counts) return Outcome{};
  // OPTIONAL MATCH: every source is a group's row, its count 0 or not.
  const bool every = expand.optional;
  uint64_t total = 0;
  for (uint64_t c : *counts) total += every ? std::max<uint64_t>(c, 1) : c;
  if (auto cap = limits::row_cap(ctx.read); cap && total > *cap) return Outcome{};
  // Groups found by hash, then emitted in the byte order of their composite
  // keys, as Aggregator keeps them.
  std::vector<CountGroup> groups;
  // Never reallocated while the map's views into the composites live.
  groups.reserve(static_cast<size_t>(std::count_if(counts->begin(), counts->end(), [every](uint64_t c) { return every || c > 0; })) + 1);
  std::unordered_map<std::string_view, uint32_t, KeyedHash> group_of;
  // Keys that are plain properties of the source read them off the record;
  // others evaluate over a row binding it.
  std::vector<const std::string*> plain;
  for (const plan::GroupKey& key : aggregate.group_keys) plain.push_back(plain_property(key.expr, *scanned->variable));
  const bool all_plain = std::all_of(plain.begin(), plain.end(), [](const std::string* p) { return p != nullptr; });
  // A key that is the source itself makes every source a group of its own
  // (the scan gives each node once): nothing to look up.
  const auto is_source = [&](const plan::GroupKey& k) {
    const auto* v = std::get_if<cypher::Variable>(&k.expr.kind);
    return v != nullptr && v->name.name == *scanned->variable;
  };
  const bool per_source = std::any_of(aggregate.group_keys.begin(), aggregate.group_keys.end(), is_source);
  // A source per group: the window's bound leaves out, before any key is
  // built, the sources whose count cannot reach it.
  WindowBound within;
  if (per_source && window) {
    std::vector<uint64_t> group_rows;
    group_rows.reserve(sources.size());
    for (uint64_t c : *counts)
      if (every || c > 0) group_rows.push_back(c);
    within = window_bound(std::move(group_rows), window);
  }
  std::string composite;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (!every && (*counts)[i] == 0) continue;
    if (!within((*counts)[i])) continue;
    KORVEL_TRY(limits::deadline_ok_at(ctx.read, i));
    composite.clear();
    std::vector<RuntimeValue> values;
    values.reserve(aggregate.group_keys.size());
    if (all_plain) {
      for (const std::string* name : plain) {
        RuntimeValue v = node_property_value(scanned->records[i], *name);
        value_sort_key(v, composite);
        composite.push_back('|');
        values.push_back(std::move(v));
      }
    } else {
      Row row = node_row(std::move(scanned->records[i]), *scanned->variable);
      for (const plan::GroupKey& key : aggregate.group_keys) {
        auto v = evaluate(key.expr, row, ctx.params, ctx.deleted);
        if (!v) return Outcome{};
        value_sort_key(*v, composite);
        composite.push_back('|');
        values.push_back(std::move(*v));
      }
    }
    if (per_source) {
      groups.push_back(CountGroup{composite, std::move(values), (*counts)[i]});
      continue;
    }
    if (auto it = group_of.find(std::string_view(composite)); it != group_of.end()) {
      groups[it->second].rows += (*counts)[i];
      continue;
    }
    groups.push_back(CountGroup{composite, std::move(values), (*counts)[i]});
    group_of.emplace(std::string_view(groups.back().composite), static_cast<uint32_t>(groups.size() - 1));
  }
  if (groups.empty() && aggregate.group_keys.empty()) groups.push_back(CountGroup{});
  group_of = {};
  std::vector<uint32_t> order(groups.size());
  for (size_t g = 0; g < order.size(); ++g) order[g] = static_cast<uint32_t>(g);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return groups[a].composite < groups[b].composite; });
  Rows out;
  out.reserve(groups.size());
  for (uint32_t g : order) out.push_back(count_row(groups[g], aggregate));
  return Outcome(std::move(out));
}

}  // namespace korvel::walker

namespace korvel::walker {

Result<std::optional<Rows>, QueryError> counted_groups_passing(const plan::Filter& filter, const ExecContext& ctx) {
  using Outcome = std::optional<Rows>;
  const plan::Project* project = filter.input->get_if<plan::Project>();
  const plan::LogicalPlan& below = project != nullptr ? *project->input : *filter.input;
  const auto* aggregate = below.get_if<plan::Aggregate>();
  if (aggregate == nullptr || aggregate->group_keys.size() != 1) return Outcome{};
  const auto* expand = aggregate->input->get_if<plan::Expand>();
  if (expand == nullptr || expand->optional) return Outcome{};
  const std::string* end = keyed_end(*aggregate, *expand);
  if (end == nullptr || !is_variable(aggregate->group_keys.front().expr, *end)) return Outcome{};
  // The names the Filter's rows carry a group's count under: the
  // aggregate's own, or a projection's renames of them. Other items are
  // made only for the groups kept: they must not fail on the others.
  std::vector<std::string> counts;
  for (const plan::AggregateItem& item : aggregate->aggregates) counts.push_back(item.alias);
  if (project != nullptr) {
    if (project->distinct || project->keep_input) return Outcome{};
    std::vector<std::string> renamed;
    for (const plan::ProjectionItem& item : project->items) {
      if (!lower::never_fails(item.expr)) return Outcome{};
      const auto* v = std::get_if<cypher::Variable>(&item.expr.kind);
      if (v != nullptr && std::find(counts.begin(), counts.end(), v->name.name) != counts.end())
        renamed.push_back(item.alias);
    }
    counts = std::move(renamed);
  }
  if (counts.empty() || !reads_only(filter.predicate, counts)) return Outcome{};
  std::optional<plan::Expand> reversed;
  const plan::Expand* hop = expand;
  if (*end != expand->source) {
    reversed = reversed_hop(*expand);
    if (!reversed) return Outcome{};
    hop = &*reversed;
  }
  const plan::NodeScan& scan = *source_scan(*hop);
  ProfileSpan span("walker::counted_groups_passing");
  auto ids = KORVEL_TRY(scanned_input_ids(*hop->input, ctx));
  if (!ids) return Outcome{};
  // The scanned nodes are live: as far nodes of a hop that asks no label
  // they pass unread.
  const std::span<const NodeId> live = hop->target_labels.empty() ? std::span<const NodeId>(*ids)
                                                                   : std::span<const NodeId>{};
  auto per_node = KORVEL_TRY(passing_far_counts(*ids, *hop, {}, ctx, false, live));
  if (!per_node) return Outcome{};
  uint64_t total = 0;
  for (uint64_t c : *per_node) total += c;
  // The rows would outgrow the cap: let them meet it.
  if (auto cap = limits::row_cap(ctx.read); cap && total > *cap) return Outcome{};
  // The predicate is decided once per distinct count; an error declines,
  // to be met in the rows' order.
  std::unordered_map<uint64_t, bool> verdicts;
  Row row;
  std::vector<NodeId> kept;
  std::vector<uint64_t> kept_counts;
  for (size_t i = 0; i < ids->size(); ++i) {
    KORVEL_TRY(limits::deadline_ok_at(ctx.read, i));
    const uint64_t c = (*per_node)[i];
    if (c == 0) continue;
    auto it = verdicts.find(c);
    if (it == verdicts.end()) {
      for (const std::string& name : counts) row.insert_or_assign(name, RuntimeValue(static_cast<int64_t>(c)));
      auto v = evaluate(filter.predicate, row, ctx.params, ctx.deleted);
      if (!v) return Outcome{};
      it = verdicts.emplace(c, is_true(*v)).first;
    }
    if (!it->second) continue;
    kept.push_back((*ids)[i]);
    kept_counts.push_back(c);
  }
  // The kept nodes' records: looked up when few, else picked from a scan.
  std::vector<NodeRecord> records;
  if (kept.size() <= ids->size() / 16) {
    records = KORVEL_TRY(scan_records_by_id(scan, kept, ctx));
  } else {
    // The scan gives the nodes in the order their ids came.
    std::vector<NodeRecord> all = KORVEL_TRY(node_scan_records(scan, ctx));
    for (NodeRecord& r : all)
      if (records.size() < kept.size() && r.id == kept[records.size()]) records.push_back(std::move(r));
  }
  if (records.size() != kept.size()) return Outcome{};
  // Groups in the order Aggregator emits them: by their keys' bytes.
  std::vector<CountGroup> groups;
  groups.reserve(records.size());
  for (size_t k = 0; k < records.size(); ++k) {
    Row bound = node_row(std::move(records[k]), scan.variable);
    CountGroup group;
    RuntimeValue v = std::move(bound.find(scan.variable)->second);
    value_sort_key(v, group.composite);
    group.composite.push_back('|');
    group.keys.push_back(std::move(v));
    group.rows = kept_counts[k];
    groups.push_back(std::move(group));
  }
  Rows out = count_rows_in_key_order(groups, *aggregate);
  if (project != nullptr) out = KORVEL_TRY(project_rows(out, project->items, true, ctx.params, ctx.read, ctx.deleted));
  profile_record("walker::counted_groups_passing.answered", 0);
  return Outcome(std::move(out));
}

}  // namespace korvel::walker
