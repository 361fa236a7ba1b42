/*
 * Folds the manifest's schema and SST descriptors into per-label, per-property and per-edge-type
 * figures for the planner, without reading any rows. The schema seeds the entries first, then each
 * node or edge descriptor adds to running totals held in a Gatherer. Average degrees, non-null
 * counts and distinct counts come last, because they depend on totals over all descriptors. A
 * separate step can then overwrite the node counts with live ones. Counts saturate instead of
 * wrapping, and data that is absent or cannot be decoded leaves a figure unset.
 */
#include "korvel/query/cost/planner_statistics.h"

#include "korvel/storage/read/snapshot_memo.h"

#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "korvel/core/saturating.h"
#include "korvel/storage/manifest/manifest_doc.h"
#include "korvel/storage/sst/hll.h"

namespace korvel {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

void add_sat(uint64_t& into, uint64_t v) { into = sat_add(into, v); }

// Stops at zero because unsigned subtraction would wrap: 3 minus 5 gives 0, not a count near 2^64.
uint64_t minus_floor0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// StatScalar "less than": false across types; floats false when NaN; texts
// and bytes by bytes then length.
bool scalar_less(const StatScalar& a, const StatScalar& b) {
  // The switch below reads both sides with the index of a, and std::get throws if b holds another
  // alternative.
  if (a.value.index() != b.value.index()) return false;
  switch (a.value.index()) {
    case 0: return !std::get<0>(a.value) && std::get<0>(b.value);
    case 1: return std::get<1>(a.value) < std::get<1>(b.value);
    case 2: return std::get<2>(a.value) < std::get<2>(b.value);
    case 3: return std::get<3>(a.value) < std::get<3>(b.value);
    case 4: return std::get<4>(a.value) < std::get<4>(b.value);
    case 5: return std::get<5>(a.value) < std::get<5>(b.value);
    case 6: return std::get<6>(a.value) < std::get<6>(b.value);
    case 7: return std::get<7>(a.value) < std::get<7>(b.value);
    case 8: return std::get<8>(a.value) < std::get<8>(b.value);
    case 9: return std::get<9>(a.value) < std::get<9>(b.value);
  }
  return false;
}

using SketchKey = std::pair<std::string, std::string>;

struct Gatherer {
  PlannerStatistics out;
  // Keyed by label and property. An empty optional is a lasting mark that the distinct count is
  // unknown, which differs from having no entry yet.
  std::map<SketchKey, std::optional<HllSketch>> sketches;
  // Sums and key counts stay apart until the end so that the average is weighted by keys: degree
  // sums 10 and 2 over 2 and 4 keys give 12 / 6 = 2, not the mean of 5 and 0.5.
  std::map<std::string, uint64_t> fwd_degree, fwd_keys, inv_degree, inv_keys;

  LabelStatistics& label(const std::string& name) { return out.labels[name]; }

  std::optional<HllSketch> decode(const std::optional<ByteString>& bytes) {
    if (!bytes) return std::nullopt;
    auto s = HllSketch::from_bytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
    if (!s) return std::nullopt;
    return std::move(*s);
  }

  void merge_record(const std::string& l, const std::string& p, uint64_t null_count,
                    const std::optional<StatScalar>& min, const std::optional<StatScalar>& max,
                    const std::optional<ByteString>& ndv) {
    PropertyStatistics& ps = label(l).properties[p];
    add_sat(ps.null_count, null_count);
    // A record without a bound leaves the current bound alone, so min and max describe the records
    // that have them.
    if (!ps.min) {
      ps.min = min;
    } else if (min && !scalar_less(*ps.min, *min)) {
      ps.min = min;
    }
    if (!ps.max) {
      ps.max = max;
    } else if (max && scalar_less(*ps.max, *max)) {
      ps.max = max;
    }
    SketchKey key{l, p};
    auto it = sketches.find(key);
    if (it == sketches.end()) {
      sketches.emplace(std::move(key), decode(ndv));
      return;
    }
    // One record with a missing, undecodable or unmergeable sketch drops the distinct count for
    // good, since a union that leaves out some rows would come out too low.
    if (!it->second) return;
    std::optional<HllSketch> next = decode(ndv);
    if (!next || !it->second->merge(*next)) it->second.reset();
  }

  void nodes(const Manifest& m, const SstDescriptor& d) {
    uint64_t live = d.row_count;
    if (const auto* n = std::get_if<NodesStats>(&d.kind_specific.v))
      live = minus_floor0(d.row_count, n->tombstone_count);
    add_sat(out.total_nodes, live);
    const auto& names = m.label_dict.names();
    // Without per-label counts, all live rows are credited to the label named by the descriptor's
    // scope.
    if (d.label_index && !d.label_index->per_label_counts.empty()) {
      // Ids index the label dictionary, so an id past its end is skipped rather than read out of
      // bounds.
      for (const auto& [id, count] : d.label_index->per_label_counts)
        if (id < names.size()) add_sat(label(names[id]).node_count, count);
    } else {
      add_sat(label(d.scope).node_count, live);
    }
    for (const PerLabelPropertyStat& r : d.per_label_property_stats)
      if (r.label_id < names.size())
        merge_record(names[r.label_id], r.property, r.null_count, r.min, r.max, r.ndv_estimate);
    if (d.property_stats.empty()) return;
    label(d.scope);
    for (const PropertyColumnStats& r : d.property_stats) {
      // Column "prop_age" becomes "age", so its figures land in the same entry that the schema
      // created for that property.
      std::string name = r.name.starts_with("prop_") ? r.name.substr(5) : r.name;
      merge_record(d.scope, name, r.null_count, r.min, r.max, r.ndv_estimate);
    }
  }

  void edges(const SstDescriptor& d, bool forward) {
    uint64_t keys = 0, tombstones = 0, degree = 0;
    if (const auto* e = std::get_if<EdgesStats>(&d.kind_specific.v)) {
      keys = e->key_count;
      tombstones = e->tombstone_count;
      degree = e->degree_histogram.sum_degree;
    }
    // Creates the entry for either direction, but only forward descriptors add to edge_count.
    EdgeTypeStatistics& et = out.edge_types[d.scope];
    if (forward) {
      add_sat(et.edge_count, minus_floor0(d.row_count, tombstones));
      add_sat(fwd_degree[d.scope], degree);
      add_sat(fwd_keys[d.scope], keys);
    } else {
      add_sat(inv_degree[d.scope], degree);
      add_sat(inv_keys[d.scope], keys);
    }
  }
};

}  // namespace

uint64_t saturating_u64(double x) {
  // Written as a negated test so that NaN, for which every comparison is false, also returns 0.
  if (!(x > 0)) return 0;
  double r = std::round(x);
  // 2^64 is the first double above the range.
  if (r >= 18446744073709551616.0) return kMax;
  return static_cast<uint64_t>(r);
}

uint64_t hll_estimate(const HllSketch& sketch) {
  const uint8_t p = sketch.precision();
  const auto& regs = sketch.registers();
  const double m = static_cast<double>(regs.size());
  double alpha = p == 4 ? 0.673 : p == 5 ? 0.697 : p == 6 ? 0.709 : 0.7213 / (1.0 + 1.079 / m);
  double sum = 0;
  uint64_t zeros = 0;
  for (uint8_t r : regs) {
    sum += std::ldexp(1.0, -static_cast<int>(r));
    if (r == 0) ++zeros;
  }
  double e = alpha * m * m / sum;
  // The raw estimate is biased for small sets, so linear counting over the zero registers replaces
  // it. With 16 registers, 15 of them zero and one holding 1, the raw value is about 11.1, below
  // 40, and 16 * ln(16 / 15) rounds to 1.
  if (e <= 2.5 * m && zeros != 0) e = m * std::log(m / static_cast<double>(zeros));
  return saturating_u64(e);
}

PlannerStatistics gather_planner_statistics(const Manifest& manifest) {
  Gatherer g;
  for (const auto& [name, def] : manifest.schema.labels) {
    LabelStatistics& ls = g.label(name);
    for (const PropertyDef& p : def.properties) {
      // If a property is defined twice under a label, the first definition's unique and indexed
      // flags stand.
      if (ls.properties.contains(p.name)) continue;
      PropertyStatistics ps;
      ps.unique = p.unique;
      ps.indexed = p.indexed;
      ls.properties.emplace(p.name, std::move(ps));
    }
  }
  // The bare lookup inserts a default entry, so edge types with no data still appear.
  for (const auto& [name, def] : manifest.schema.edge_types) g.out.edge_types[name];
  for (const SstDescriptor& d : manifest.ssts) {
    switch (d.kind) {
      case SstKind::Nodes: g.nodes(manifest, d); break;
      case SstKind::EdgesFwd: g.edges(d, true); break;
      case SstKind::EdgesInv: g.edges(d, false); break;
      default: break;
    }
  }
  for (const auto& [name, sum] : g.fwd_degree) {
    uint64_t keys = g.fwd_keys[name];
    // With no keys the average keeps its default, which avoids dividing by zero.
    if (keys != 0)
      g.out.edge_types[name].avg_out_degree = static_cast<double>(sum) / static_cast<double>(keys);
  }
  for (const auto& [name, sum] : g.inv_degree) {
    uint64_t keys = g.inv_keys[name];
    if (keys != 0)
      g.out.edge_types[name].avg_in_degree = static_cast<double>(sum) / static_cast<double>(keys);
  }
  // Must run after all descriptors, as both the node count and the null count are still growing
  // until then.
  for (auto& [name, ls] : g.out.labels)
    for (auto& [p, ps] : ls.properties) ps.non_null_count = minus_floor0(ls.node_count, ps.null_count);
  for (const auto& [key, sketch] : g.sketches) {
    if (!sketch) continue;
    auto l = g.out.labels.find(key.first);
    if (l == g.out.labels.end()) continue;
    auto p = l->second.properties.find(key.second);
    if (p == l->second.properties.end()) continue;
    p->second.ndv = hll_estimate(*sketch);
  }
  g.out.vector_indexes = manifest.vector_indexes;
  // A member is not moved implicitly on return, so without the move all the maps would be copied.
  return std::move(g.out);
}

// Replaces the gathered counts rather than adding to them. A label absent from the live counts
// drops to 0, and a live label with no statistics gains an entry holding just its count.
void apply_live_node_counts(PlannerStatistics& statistics, const LabelCounts& live) {
  for (auto& [name, label] : statistics.labels) {
    auto found = live.counts.find(name);
    label.node_count = found == live.counts.end() ? 0 : found->second;
  }
  for (const auto& [name, count] : live.counts) {
    if (!statistics.labels.contains(name)) statistics.labels[name].node_count = count;
  }
  statistics.total_nodes = live.total;
}

}  // namespace korvel
