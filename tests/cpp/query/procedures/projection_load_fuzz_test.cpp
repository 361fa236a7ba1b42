// The projection load cut into pieces on several threads against the load
// in one piece, over random graphs: committed only, flushed into one SST per
// edge type, flushed as two SSTs of disjoint key ranges per type (both
// paths that are cut), flushed twice or three times (overlapping SSTs), and
// edges in the memtable over disjoint SSTs, with ends never written, deleted
// nodes, deleted edges and every kind of weight.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "../exec/query_table.h"
#include "korvel/core/parallel_parts.h"
#include "korvel/query/procedures/execute_procedure.h"
#include "korvel/query/procedures/projection_load.h"
#include "korvel/storage/read/edges/edge_ends.h"
#include "korvel/storage/read/nodes/live_node_ids.h"
#include "korvel/storage/read/snapshot.h"

namespace korvel::exec_testing {
namespace {

// Same nodes in the same order, same lists, weights equal to the bit.
void expect_same(const algo::GraphProjection& a, const algo::GraphProjection& b) {
  ASSERT_EQ(a.node_count(), b.node_count());
  for (size_t p = 0; p < a.node_count(); ++p) {
    ASSERT_EQ(a.node(static_cast<algo::Position>(p)), b.node(static_cast<algo::Position>(p))) << p;
  }
  ASSERT_TRUE(std::equal(a.offsets().begin(), a.offsets().end(), b.offsets().begin(), b.offsets().end()));
  ASSERT_TRUE(std::equal(a.all_targets().begin(), a.all_targets().end(), b.all_targets().begin(),
                         b.all_targets().end()));
  ASSERT_EQ(a.all_weights().size(), b.all_weights().size());
  EXPECT_EQ(std::memcmp(a.all_weights().data(), b.all_weights().data(), a.all_weights().size() * sizeof(double)), 0);
}

// The load without labels one edge at a time, as the projection's own
// operations define it: live nodes in id order, then every edge of the
// types in turn (the snapshot's merged scan of whole records), an edge to a
// deleted node left out.
algo::GraphProjection reference_load(const Snapshot& snapshot, const walker::ProjectionOptions& options,
                                     bool weights) {
  algo::GraphProjectionBuilder b;
  auto liveness = read::node_liveness(snapshot);
  EXPECT_TRUE(liveness.has_value());
  for (const NodeId& id : liveness->live) algo::projection_add_node(b, id);
  const auto& deleted = liveness->deleted;
  std::vector<std::string> types;
  // A type named twice is projected once, in the order first named.
  for (const std::string& type : options.edge_types ? *options.edge_types : read::edge_type_names(snapshot))
    if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
  for (const std::string& type : types) {
    auto scanned = snapshot.scan_edge_type(type, nullptr);
    EXPECT_TRUE(scanned.has_value());
    for (const EdgeView& e : *scanned) {
      if (std::binary_search(deleted.begin(), deleted.end(), e.src) ||
          std::binary_search(deleted.begin(), deleted.end(), e.dst))
        continue;
      const std::optional<double> weight = weights ? algo::stored_edge_weight(e.properties) : std::nullopt;
      algo::project_edge(b, e.src, e.dst, weight, options.direction);
    }
  }
  return std::move(b).build();
}

PropertyMap random_weight(std::mt19937_64& rng) {
  switch (rng() % 7) {
    case 0: return {};
    case 1: return PropertyMap{{"weight", PropertyValue(static_cast<int64_t>(rng() % 9) - 3)}};
    case 2: return PropertyMap{{"weight", PropertyValue(static_cast<double>(rng() % 1000) / 7.0)}};
    case 3: return PropertyMap{{"weight", PropertyValue(std::string("heavy"))}};
    case 4: return PropertyMap{{"weight", PropertyValue(std::numeric_limits<double>::quiet_NaN())}};
    case 5: return PropertyMap{{"weight", PropertyValue(-0.0)}};
    default: return PropertyMap{{"other", PropertyValue(int64_t{1})}};
  }
}

// Sources in [first_source, last_source], targets in [1, max_id].
std::vector<EdgeSpec> random_edges(std::mt19937_64& rng, size_t count, uint64_t max_id,
                                   uint64_t first_source = 1, uint64_t last_source = 0) {
  static const char* const kTypes[] = {"R", "S", "T"};
  if (last_source == 0) last_source = max_id;
  const uint64_t span = last_source - first_source + 1;
  std::vector<EdgeSpec> edges;
  for (size_t i = 0; i < count; ++i) {
    // Skewed sources, so that some keys hold long partner lists.
    const uint64_t from = first_source + (rng() % 4 == 0 ? rng() % std::min<uint64_t>(8, span) : rng() % span);
    edges.push_back({kTypes[rng() % 3], from, 1 + rng() % max_id, random_weight(rng)});
  }
  return edges;
}

// A random graph in one of five layouts (seed % 5): committed only, one
// flush, three flushes, two flushes of disjoint sources, the same with
// edges committed over them.
struct RandomGraph {
  uint64_t nodes = 0;
  uint64_t max_id = 0;
  int layout = 0;
};
RandomGraph fill_random_graph(QueryGraph& graph, std::mt19937_64& rng, uint64_t seed) {
  const uint64_t nodes = 20 + rng() % 200;
  // Ids above `nodes` are named by edges only.
  const uint64_t max_id = nodes + 1 + rng() % 20;
  std::vector<NodeSpec> specs;
  for (uint64_t k = 1; k <= nodes; ++k) {
    // Some ids are named by edges only.
    if (rng() % 4 == 0) continue;
    std::vector<std::string> labels;
    if (rng() % 2 == 0) labels.push_back("A");
    if (rng() % 3 == 0) labels.push_back("B");
    specs.push_back({k, labels, {}});
  }
  const int layout = static_cast<int>(seed % 5);
  if (layout >= 3) {
    // Sources up to `middle` in one SST per type, the rest in another,
    // with deleted nodes and edges in both.
    const uint64_t middle = max_id / 2;
    graph.add(specs, random_edges(rng, 100 + rng() % 1500, max_id, 1, middle));
    graph.tombstone(1 + rng() % nodes);
    graph.tombstone_edge("R", 1 + rng() % 8, 1 + rng() % max_id);
    graph.flush();
    graph.add({}, random_edges(rng, 100 + rng() % 1500, max_id, middle + 1, max_id));
    graph.tombstone_edge("R", middle + 1 + rng() % 8, 1 + rng() % max_id);
    graph.flush();
    if (layout == 4) graph.add({}, random_edges(rng, 50, max_id));
  } else {
    graph.add(specs, random_edges(rng, 100 + rng() % 1500, max_id));
    if (layout == 2) graph.flush();
    // Newer versions of some edges, deletions of nodes and edges.
    graph.add({}, random_edges(rng, rng() % 200, max_id));
    for (int i = 0; i < 3; ++i) graph.tombstone(1 + rng() % nodes);
    graph.tombstone_edge("R", 1 + rng() % 8, 1 + rng() % max_id);
    if (layout >= 1) graph.flush();
    if (layout == 2) {
      graph.add({}, random_edges(rng, 50, max_id));
      graph.flush();
    }
  }
  return RandomGraph{nodes, max_id, layout};
}

TEST(ProjectionLoadFuzz, RandomGraphsLoadTheSameInPiecesAsInOne) {
  for (uint64_t seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    QueryGraph graph;
    const auto [nodes, max_id, layout] = fill_random_graph(graph, rng, seed);
    const Snapshot snapshot = graph.snapshot();
    if (layout == 1 || layout == 3) {
      // One SST per type, or SSTs of disjoint key ranges: the paths that
      // are cut.
      auto split = read::split_edge_ends(snapshot, "R", std::nullopt, nullptr, 4);
      ASSERT_TRUE(split.has_value());
      EXPECT_GT(split->size(), 1u);
    }
    if (layout == 3) {
      EXPECT_EQ(read::edge_sst_positions(snapshot, "R", EdgeDirection::Outgoing).size(), 2u);
    }
    const QueryParams params;
    const VariableUsage usage;
    const ExecContext ctx{snapshot, params, usage, nullptr};
    std::vector<walker::ProjectionOptions> all;
    for (int labels = 0; labels < 3; ++labels) {
      for (auto direction : {algo::ProjectionDirection::Natural, algo::ProjectionDirection::Reverse,
                             algo::ProjectionDirection::Undirected}) {
        walker::ProjectionOptions options;
        if (labels == 1) options.labels = std::vector<std::string>{"A"};
        if (labels == 2) options.labels = std::vector<std::string>{"B", "A", "B"};
        if (rng() % 3 == 0) options.edge_types = std::vector<std::string>{"S", "R", "S"};
        options.direction = direction;
        all.push_back(options);
      }
    }
    for (const walker::ProjectionOptions& options : all) {
      for (bool weights : {true, false}) {
        auto one = walker::load_graph_projection(ctx, options, weights, 1);
        ASSERT_TRUE(one.has_value());
        if (!options.labels) expect_same(reference_load(snapshot, options, weights), *one);
        for (size_t pieces : {2, 3, 64}) {
          SCOPED_TRACE(pieces);
          auto cut = walker::load_graph_projection(ctx, options, weights, pieces);
          ASSERT_TRUE(cut.has_value());
          expect_same(*one, *cut);
        }
      }
    }
  }
}

// Every algorithm over the projection gives the same table, to the bit, for
// any number of threads the loads, the node index and the algorithms cut
// their work into.
TEST(ProjectionLoadFuzz, AlgorithmsGiveTheSameTablesOnAnyNumberOfThreads) {
  const char* const kAlgorithms[] = {"wcc",   "scc",       "pagerank",          "degree", "triangle_count",
                                     "louvain", "betweenness", "label_propagation", "fastRP"};
  struct ResetParts {
    ~ResetParts() { set_parts_for_testing(0); }
  } reset;
  for (uint64_t seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    QueryGraph graph;
    fill_random_graph(graph, rng, seed);
    const Snapshot snapshot = graph.snapshot();
    const QueryParams params;
    for (const char* name : kAlgorithms) {
      SCOPED_TRACE(name);
      set_parts_for_testing(1);
      auto one = execute_algo_procedure(name, {}, snapshot, params, nullptr);
      ASSERT_TRUE(one.has_value()) << one.error().to_string();
      ASSERT_GT(one->size(), 0u);
      for (size_t parts : {2, 3, 7}) {
        SCOPED_TRACE(parts);
        set_parts_for_testing(parts);
        auto cut = execute_algo_procedure(name, {}, snapshot, params, nullptr);
        ASSERT_TRUE(cut.has_value()) << cut.error().to_string();
        ASSERT_EQ(cut->columns, one->columns);
        ASSERT_EQ(cut->node_ids, one->node_ids);
        ASSERT_EQ(cut->values.size(), one->values.size());
        for (size_t c = 0; c < one->values.size(); ++c) {
          // Doubles compared by their bits: NaN and -0.0 included.
          const auto bits = [](const AlgoTable::Column& column) {
            std::string out;
            std::visit([&](const auto& values) {
              for (const auto& v : values) {
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::vector<float>>) {
                  out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
                } else {
                  out.append(reinterpret_cast<const char*>(&v), sizeof(v));
                }
              }
            }, column);
            return out;
          };
          EXPECT_EQ(bits(cut->values[c]), bits(one->values[c])) << c;
        }
      }
    }
  }
}

}  // namespace
}  // namespace korvel::exec_testing
