// Executor reads served by indexes and metadata instead of scans: the
// ordered-index top-N, the edge-type count and property lookups of values
// that are not texts. Each answer matches the plain plan's.
#include <gtest/gtest.h>

#include <random>

#include "korvel/core/profile.h"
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

}  // namespace
}  // namespace korvel::exec_testing
