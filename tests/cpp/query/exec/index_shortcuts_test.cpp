// Executor reads served by indexes and metadata instead of scans: the
// ordered-index top-N, the edge-type count and property lookups of values
// that are not texts. Each answer matches the plain plan's.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "korvel/core/profile.h"
#include "korvel/query/exec/edge_fetch.h"
#include "query_table.h"

namespace korvel::exec_testing {
namespace {

uint64_t profile_count(std::string_view name) {
  auto snap = profile_snapshot();
  auto it = snap.find(name);
  return it == snap.end() ? 0 : it->second.count;
}

TEST(IndexShortcuts, OrderedIndexTopNMatchesTheSortedScan) {
  QueryGraph g;
  g.declare_text_index("P", "name");
  std::mt19937 rng(3);
  auto batch = [&](uint64_t from, uint64_t to) {
    std::vector<NodeSpec> nodes;
    for (uint64_t n = from; n < to; ++n) {
      PropertyMap props;
      if (rng() % 6 != 0) props.emplace("name", PropertyValue(std::string(1 + rng() % 2, static_cast<char>('a' + rng() % 5))));
      nodes.push_back({n, {"P"}, std::move(props)});
    }
    g.add(nodes);
  };
  batch(1, 40);
  g.flush();
  batch(30, 60);  // some rewrite flushed nodes
  g.tombstone(3);
  const Snapshot snap = g.snapshot();
  struct Case {
    const char* shortcut;
    const char* plain;  // an ORDER BY key the index cannot serve
  };
  const Case cases[] = {
      {"MATCH (n:P) RETURN n ORDER BY n.name LIMIT 5", "MATCH (n:P) RETURN n ORDER BY n.name + '' LIMIT 5"},
      {"MATCH (n:P) RETURN n ORDER BY n.name SKIP 4 LIMIT 7",
       "MATCH (n:P) RETURN n ORDER BY n.name + '' SKIP 4 LIMIT 7"},
      {"MATCH (n:P) RETURN n.name AS v ORDER BY n.name LIMIT 3",
       "MATCH (n:P) RETURN n.name AS v ORDER BY n.name + '' LIMIT 3"},
  };
  for (const Case& c : cases) {
    for (bool factorize : {false, true}) {
      SCOPED_TRACE(std::string(c.shortcut) + (factorize ? " [factorised]" : " [walker]"));
      const uint64_t before = profile_count("TopN.ordered_index");
      const std::string got = run_query(c.shortcut, snap, {}, factorize, true);
      EXPECT_EQ(profile_count("TopN.ordered_index"), before + 1);
      EXPECT_EQ(got, run_query(c.plain, snap, {}, factorize, true));
      EXPECT_FALSE(got.starts_with("error")) << got;
    }
  }
  // More rows asked for than nodes with a name: the index declines.
  const uint64_t before = profile_count("TopN.ordered_index");
  EXPECT_EQ(run_query("MATCH (n:P) RETURN n ORDER BY n.name LIMIT 500", snap, {}, false, true),
            run_query("MATCH (n:P) RETURN n ORDER BY n.name + '' LIMIT 500", snap, {}, false, true));
  EXPECT_EQ(profile_count("TopN.ordered_index"), before);
}

// A small label beside a large compacted SST is read through the label
// index, also once a flush has left a small level-0 SST where it is dense;
// a label filling the store is still read as columns.
TEST(IndexShortcuts, SmallLabelColumnScansReadItsRowsBesideFreshSsts) {
  QueryGraph g;
  std::vector<NodeSpec> nodes;
  for (uint64_t n = 1; n <= 3000; ++n) nodes.push_back({n, {"Big"}, {{"v", PropertyValue(int64_t{1})}}});
  for (uint64_t n = 5001; n <= 5020; ++n) nodes.push_back({n, {"Small"}, {{"v", PropertyValue(int64_t(n - 5000))}}});
  g.add(nodes);
  g.compact();
  std::vector<NodeSpec> fresh;
  for (uint64_t n = 5001; n <= 5010; ++n) fresh.push_back({n, {"Small"}, {{"v", PropertyValue(int64_t{100})}}});
  for (uint64_t n = 5101; n <= 5105; ++n) fresh.push_back({n, {"Small"}, {{"v", PropertyValue(int64_t{1})}}});
  fresh.push_back({5011, {"Big"}, {{"v", PropertyValue(int64_t{1})}}});
  fresh.push_back({7001, {"Big"}, {{"v", PropertyValue(int64_t{1})}}});
  g.add(fresh);
  g.flush();
  g.add({{5012, {"Small"}, {{"v", PropertyValue(int64_t{1000})}}}});
  const Snapshot snap = g.snapshot();
  ASSERT_GE(snap.manifest().ssts.size(), 2u);
  for (bool factorize : {false, true}) {
    SCOPED_TRACE(factorize ? "factorised" : "walker");
    uint64_t before = profile_count("read::scan_node_columns.label_rows");
    // 10 x 100 + 1000 + (13..20) + 5 x 1 = 2137; 5011 is Big now.
    EXPECT_EQ(run_optimised("MATCH (s:Small) RETURN sum(s.v) AS t, count(*) AS c", snap, {}, factorize, true),
              "{c=24, t=2137}");
    EXPECT_GT(profile_count("read::scan_node_columns.label_rows"), before);
    before = profile_count("read::scan_node_columns.label_rows");
    EXPECT_EQ(run_optimised("MATCH (s:Big) RETURN sum(s.v) AS t", snap, {}, factorize, true), "{t=3002}");
    EXPECT_EQ(profile_count("read::scan_node_columns.label_rows"), before);
  }
  // Reopened, the counts are not known until a count reads them: the small
  // label's count reads its rows alone, not every node of the store.
  g.reopen();
  const Snapshot reopened = g.snapshot();
  for (bool factorize : {false, true}) {
    SCOPED_TRACE(factorize ? "factorised" : "walker");
    const uint64_t before = profile_count("Snapshot::count_nodes.label_rows");
    EXPECT_EQ(run_optimised("MATCH (s:Small) RETURN count(s) AS c", reopened, {}, factorize, true), "{c=24}");
    EXPECT_EQ(profile_count("Snapshot::count_nodes.label_rows"), before + 1);
  }
  EXPECT_EQ(run_optimised("MATCH (s:Big) RETURN count(*) AS c", reopened, {}, false, true), "{c=3002}");
  EXPECT_EQ(run_optimised("MATCH (s:Small) RETURN count(*) AS c", reopened, {}, false, true), "{c=24}");
}

// A LIMIT over a small label spread thin through a large SST reads its rows
// through the label index, not the SST in key order up to the limit; a
// large label keeps the ordered read.
TEST(IndexShortcuts, LimitOverASmallLabelReadsItsRows) {
  QueryGraph g;
  std::vector<NodeSpec> nodes;
  for (uint64_t n = 1; n <= 3000; ++n) nodes.push_back({n, {"Big"}, {{"v", PropertyValue(int64_t(n))}}});
  for (uint64_t n = 1; n <= 20; ++n) nodes.push_back({n * 150 + 7000, {"Small"}, {{"v", PropertyValue(int64_t(n))}}});
  std::vector<EdgeSpec> edges;
  for (uint64_t n = 1; n <= 20; ++n) edges.push_back({"T", n * 150 + 7000, n, {}});
  g.add(nodes, edges);
  g.compact();
  const Snapshot snap = g.snapshot();
  for (bool factorize : {false, true}) {
    SCOPED_TRACE(factorize ? "factorised" : "walker");
    uint64_t before = profile_count("read::scan_nodes_limited.label_rows");
    EXPECT_EQ(run_optimised("MATCH (s:Small) RETURN s.v AS v LIMIT 3", snap, {}, factorize, true),
              run_optimised("MATCH (s:Small) WITH s ORDER BY id(s) LIMIT 3 RETURN s.v AS v", snap, {}, factorize, true));
    EXPECT_GT(profile_count("read::scan_nodes_limited.label_rows"), before);
    EXPECT_EQ(run_optimised("MATCH (s:Small)-[:T]->(b) RETURN b.v AS v LIMIT 20", snap, {}, factorize, false)
                  .size(),
              run_optimised("MATCH (s:Small)-[:T]->(b) RETURN b.v AS v", snap, {}, factorize, false).size());
    before = profile_count("read::scan_nodes_limited.label_rows");
    EXPECT_EQ(run_optimised("MATCH (s:Big) RETURN s.v AS v LIMIT 3", snap, {}, factorize, true),
              run_optimised("MATCH (s:Big) WITH s ORDER BY id(s) LIMIT 3 RETURN s.v AS v", snap, {}, factorize, true));
    EXPECT_EQ(profile_count("read::scan_nodes_limited.label_rows"), before);
  }
}

// A hop's count from the stored degrees reads its far label whole: a few
// sources beside a large far label expand instead, many still count so.
TEST(IndexShortcuts, FewSourcesCountTheirHopByExpanding) {
  QueryGraph g;
  std::vector<NodeSpec> nodes;
  for (uint64_t n = 1; n <= 3000; ++n) nodes.push_back({n, {"Big"}, {}});
  for (uint64_t n = 5001; n <= 5005; ++n) nodes.push_back({n, {"Few"}, {}});
  std::vector<EdgeSpec> edges;
  for (uint64_t n = 5001; n <= 5005; ++n)
    for (uint64_t k = 0; k < 3; ++k) edges.push_back({"T", n, 1 + (n * 7 + k * 11) % 3000, {}});
  g.add(nodes, edges);
  g.compact();
  const Snapshot snap = g.snapshot();
  for (bool factorize : {false, true}) {
    SCOPED_TRACE(factorize ? "factorised" : "walker");
    uint64_t before = profile_count("walker::count_hop_by_degrees");
    EXPECT_EQ(run_optimised("MATCH (f:Few)-[:T]->(b:Big) RETURN count(*) AS c", snap, {}, factorize, true), "{c=15}");
    EXPECT_EQ(profile_count("walker::count_hop_by_degrees"), before);
    EXPECT_EQ(run_optimised("MATCH (b:Big)<-[:T]-(f) RETURN count(*) AS c", snap, {}, factorize, true), "{c=15}");
    EXPECT_EQ(profile_count("walker::count_hop_by_degrees"), before + 1);
  }
}

// A LIMIT over a filter that cannot fail and keeps most nodes takes them
// from a short prefix of the scan; one that keeps none is tested over the
// label's columns, after the prefixes found too few. A small store's
// columns answer at once.
TEST(IndexShortcuts, LimitOverAFilterTakesAPrefixOfTheScan) {
  {
    QueryGraph small;
    std::vector<NodeSpec> nodes;
    for (uint64_t n = 1; n <= 3000; ++n) nodes.push_back({n, {"Big"}, {{"v", PropertyValue(int64_t(n % 10))}}});
    small.add(nodes);
    small.compact();
    const uint64_t before = profile_count("walker::limit_filter_prefix");
    const std::string got =
        run_optimised("MATCH (n:Big) WHERE n.v > 0 RETURN n.v AS v LIMIT 4", small.snapshot(), {}, false, false);
    EXPECT_EQ(std::count(got.begin(), got.end(), '{'), 4) << got;
    EXPECT_EQ(profile_count("walker::limit_filter_prefix"), before);
  }
  QueryGraph g;
  std::vector<NodeSpec> nodes;
  for (uint64_t n = 1; n <= (uint64_t{1} << 17); ++n)
    nodes.push_back({n, {"Big"}, {{"v", PropertyValue(int64_t(n % 10))}}});
  g.add(nodes);
  g.compact();
  g.add({{9000001, {"Big"}, {{"v", PropertyValue(int64_t{5})}}}});
  const Snapshot snap = g.snapshot();
  for (bool factorize : {false, true}) {
    SCOPED_TRACE(factorize ? "factorised" : "walker");
    const uint64_t before = profile_count("walker::limit_filter_prefix");
    const std::string got = run_optimised("MATCH (n:Big) WHERE n.v > 0 RETURN n.v AS v LIMIT 4", snap, {}, factorize, false);
    EXPECT_EQ(profile_count("walker::limit_filter_prefix"), before + 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), '{'), 4) << got;
    EXPECT_EQ(run_optimised("MATCH (n:Big) WHERE n.v > 20 RETURN n.v AS v LIMIT 4", snap, {}, factorize, false), "");
    EXPECT_EQ(profile_count("walker::limit_filter_prefix"), before + 1);
    // The prefix's rows are the scan's first, as the column route gives them.
    EXPECT_EQ(run_optimised("MATCH (n:Big) WHERE n.v > 0 RETURN id(n) AS i LIMIT 7", snap, {}, factorize, true),
              run_optimised("MATCH (n:Big) WHERE n.v > 0 WITH n ORDER BY id(n) LIMIT 7 RETURN id(n) AS i", snap, {},
                            factorize, true));
  }
}

TEST(IndexShortcuts, EdgeTypeCountFoldsEveryVersion) {
  QueryGraph g;
  std::vector<NodeSpec> nodes;
  for (uint64_t n = 1; n <= 6; ++n) nodes.push_back({n, {"P"}, {}});
  g.add(nodes, {{"T", 1, 2, {}}, {"T", 2, 3, {}}, {"T", 3, 3, {}}, {"U", 1, 2, {}}, {"T", 4, 5, {}}});
  g.flush();
  g.tombstone_edge("T", 2, 3);                  // memtable tombstone over an SST version
  g.add({}, {{"T", 1, 2, {}}, {"T", 5, 6, {}}});  // a rewrite and a new edge
  g.flush();
  g.add({}, {{"T", 2, 3, {}}});                 // back again, newer than its tombstone
  g.tombstone_edge("T", 4, 5);
  const Snapshot snap = g.snapshot();
  struct Case {
    std::vector<std::string> types;
    const char* expected;
  };
  const Case cases[] = {
      {{"T"}, "{c=4}"}, {{"U"}, "{c=1}"}, {{"T", "U"}, "{c=5}"}, {{"None"}, "{c=0}"}};
  for (const Case& c : cases) {
    plan::LogicalPlan p(plan::EdgeTypeCount{c.types, "c"});
    for (bool factorize : {false, true}) EXPECT_EQ(run_plan(p, snap, {}, factorize, false), c.expected);
  }
  // The optimiser's rewrite agrees with the plain expansion.
  for (const char* q : {"MATCH (a)-[r:T]->(b) RETURN count(r) AS c", "MATCH (a)-[r:T|U]->(b) RETURN count(*) AS c"})
    EXPECT_EQ(run_optimised(q, snap, {}, false, false), run_query(q, snap, {}, false, false)) << q;
}

// An edge whose end node is deleted or was never written is no match: the
// count agrees with the rows the plain expansion lists, on both executors.
TEST(IndexShortcuts, EdgeTypeCountSkipsEdgesOfMissingNodes) {
  struct Case {
    const char* name;
    bool flush_nodes;     // the nodes and edges go to SSTs first
    bool flush_deletion;  // the deletion of node 2 goes to an SST too
    const char* expected;
  };
  // Nodes 1..3 (9 never written); T: 1->2, 2->3, 3->3, 1->3, 1->9, 9->9.
  const Case cases[] = {
      {"deletion in the memtable over SST nodes", true, false, "{c=2}"},
      {"deletion in an SST", true, true, "{c=2}"},
      {"everything in the memtable", false, false, "{c=2}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryGraph g;
    g.add({{1, {"P"}, {}}, {2, {"Q"}, {}}, {3, {"P"}, {}}},
          {{"T", 1, 2, {}}, {"T", 2, 3, {}}, {"T", 3, 3, {}}, {"T", 1, 3, {}}, {"T", 1, 9, {}}, {"T", 9, 9, {}},
           {"U", 3, 1, {}}});
    if (c.flush_nodes) g.flush();
    g.tombstone(2);
    if (c.flush_deletion) g.flush();
    const Snapshot snap = g.snapshot();
    for (bool factorize : {false, true}) {
      EXPECT_EQ(run_plan(plan::LogicalPlan(plan::EdgeTypeCount{{"T"}, "c"}), snap, {}, factorize, false), c.expected);
      EXPECT_EQ(run_plan(plan::LogicalPlan(plan::EdgeTypeCount{{"T", "U"}, "c"}), snap, {}, factorize, false), "{c=3}");
      EXPECT_EQ(run_query("MATCH (a)-[r:T]->(b) RETURN count(*) AS c", snap, {}, factorize, false), c.expected);
    }
  }
}

// Enough edges that the ends are checked against every live node id: random
// deletions and never-written ends in the memtable and in SSTs.
TEST(IndexShortcuts, EdgeTypeCountRandomGraphsMatchTheReference) {
  for (uint32_t seed = 0; seed < 3; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    QueryGraph g;
    std::set<uint64_t> live;
    std::map<std::pair<std::string, std::pair<uint64_t, uint64_t>>, bool> edges;
    for (int round = 0; round < 3; ++round) {
      std::vector<NodeSpec> nodes;
      std::vector<EdgeSpec> adds;
      for (int i = 0; i < 40; ++i) {
        const uint64_t n = 1 + rng() % 150;
        nodes.push_back({n, {"P"}, {}});
        live.insert(n);
      }
      for (int i = 0; i < 900; ++i) {
        // Ends up to 180: some are never written.
        const std::string type = rng() % 4 == 0 ? "U" : "T";
        const uint64_t a = 1 + rng() % 180, b = 1 + rng() % 180;
        adds.push_back({type, a, b, {}});
        edges[{type, {a, b}}] = true;
      }
      g.add(nodes, adds);
      for (int i = 0; i < 10; ++i) {
        const uint64_t n = 1 + rng() % 150;
        if (!live.count(n)) continue;
        g.tombstone(n);
        live.erase(n);
      }
      if (rng() % 2 == 0) g.flush();
    }
    uint64_t t = 0, both = 0;
    for (const auto& [key, present] : edges) {
      if (!present || !live.count(key.second.first) || !live.count(key.second.second)) continue;
      ++both;
      if (key.first == "T") ++t;
    }
    const Snapshot snap = g.snapshot();
    for (bool factorize : {false, true}) {
      EXPECT_EQ(run_plan(plan::LogicalPlan(plan::EdgeTypeCount{{"T"}, "c"}), snap, {}, factorize, false),
                "{c=" + std::to_string(t) + "}");
      EXPECT_EQ(run_plan(plan::LogicalPlan(plan::EdgeTypeCount{{"U", "T"}, "c"}), snap, {}, factorize, false),
                "{c=" + std::to_string(both) + "}");
    }
    EXPECT_EQ(run_query("MATCH (a)-[r:T]->(b) RETURN count(*) AS c", snap, {}, false, false),
              "{c=" + std::to_string(t) + "}");
  }
}

// Every edge read of an expansion tests the deadline and cancellation, so a
// long expansion of one input row still ends.
TEST(IndexShortcuts, EdgeReadsStopAtTheDeadline) {
  QueryGraph g;
  g.add({{1, {"P"}, {}}, {2, {"P"}, {}}}, {{"T", 1, 2, {}}});
  g.flush();
  const Snapshot snap = g.snapshot();
  const QueryParams params;
  const VariableUsage usage;
  ReadContext past(ReadContext::Clock::now() - std::chrono::seconds(1));
  ReadContext cancelled;
  cancelled.cancel();
  for (const ReadContext* read : {static_cast<const ReadContext*>(&past), static_cast<const ReadContext*>(&cancelled)}) {
    ExecContext ctx{snap, params, usage, read};
    for (EdgeFetch fetch : {EdgeFetch::Default, EdgeFetch::WithProperties, EdgeFetch::PartnersOnly}) {
      auto edges = walker::fetch_expand_edges(ctx, node_n(1), {"T"}, cypher::Direction::Undirected, fetch);
      ASSERT_FALSE(edges);
      EXPECT_EQ(edges.error().to_string(), QueryError::timeout().to_string());
    }
    auto point = walker::point_lookup_expand_edges(ctx, node_n(1), node_n(2), {"T"}, cypher::Direction::Outgoing,
                                                   EdgeFetch::Default);
    ASSERT_FALSE(point);
    auto joined = walker::sorted_partners_for_join(ctx, node_n(1), "T", false);
    ASSERT_FALSE(joined);
  }
  ExecContext open{snap, params, usage, nullptr};
  auto edges = walker::fetch_expand_edges(open, node_n(1), {"T"}, cypher::Direction::Outgoing, EdgeFetch::Default);
  ASSERT_TRUE(edges);
  EXPECT_EQ(edges->size(), 1u);
}

}  // namespace
}  // namespace korvel::exec_testing
