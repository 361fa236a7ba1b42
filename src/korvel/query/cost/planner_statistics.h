// PlannerStatistics: what the optimiser knows of a namespace, drawn from one
// manifest (schema, SST descriptors with their recorded statistics, label
// dictionary, vector indexes) and, where the writer session keeps them, the
// live node counts per label, which include rows still in the memtable.
// Edges still in the memtable are not counted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvel/storage/manifest/index_records.h"
#include "korvel/storage/manifest/stats.h"

namespace korvel {

struct Manifest;
struct LabelCounts;
class HllSketch;

struct PropertyStatistics {
  std::optional<uint64_t> ndv;
  std::optional<StatScalar> min;
  std::optional<StatScalar> max;
  uint64_t null_count = 0;
  uint64_t non_null_count = 0;
  bool unique = false;
  bool indexed = false;
  friend bool operator==(const PropertyStatistics&, const PropertyStatistics&) = default;
};

struct LabelStatistics {
  uint64_t node_count = 0;
  std::map<std::string, PropertyStatistics, std::less<>> properties;
  friend bool operator==(const LabelStatistics&, const LabelStatistics&) = default;
};

struct EdgeTypeStatistics {
  uint64_t edge_count = 0;
  double avg_out_degree = 0.0;
  double avg_in_degree = 0.0;
  friend bool operator==(const EdgeTypeStatistics&, const EdgeTypeStatistics&) = default;
};

struct PlannerStatistics {
  std::vector<VectorIndexDescriptor> vector_indexes;
  std::map<std::string, LabelStatistics, std::less<>> labels;
  std::map<std::string, EdgeTypeStatistics, std::less<>> edge_types;
  uint64_t total_nodes = 0;
  friend bool operator==(const PlannerStatistics&, const PlannerStatistics&) = default;
};

// Never fails: a sketch that does not decode or merge only leaves its
// property's `ndv` absent, a label id outside the dictionary is skipped, and
// every count saturates.
PlannerStatistics gather_planner_statistics(const Manifest& manifest);

// Puts the live node counts (every committed node, in SSTs or the
// memtable, as the session's snapshot memo keeps them) in place of the
// counts the SSTs' metadata gives: labels and total alike.
void apply_live_node_counts(PlannerStatistics& statistics, const LabelCounts& live);

// The sketch's distinct-count estimate (HyperLogLog with the small-range
// correction, no large-range correction), clamped into uint64.
uint64_t hll_estimate(const HllSketch& sketch);

// x rounded half away from zero, NaN and negatives to 0, above the range to
// the largest value: a plain cast would be undefined there.
uint64_t saturating_u64(double x);

}  // namespace korvel
