// The batched MERGE paths against the per-row path on random inputs:
// duplicate keys, nulls, NaN, keys already stored, integer and float forms
// of one number. Both must give the same rows and stage the same entries in
// the same order (node ids compared by first appearance, being random).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "write_table.h"

namespace korvel::write_testing {
namespace {

// Staged entries as (kind, canonical key, payload), node ids renamed by
// order of first appearance.
std::vector<std::string> staged_text(const WriterSession& s) {
  std::map<NodeId, size_t> names;
  auto name = [&](const NodeId& id) {
    return "#" + std::to_string(names.emplace(id, names.size()).first->second);
  };
  std::vector<std::string> out;
  for (const StagedChange& c : s.staged_changes()) {
    std::string key;
    if (const auto* n = c.key.as_node()) {
      key = "node " + name(n->id);
    } else if (const auto* e = c.key.as_edge()) {
      key = "edge " + e->edge_type + " " + name(e->src) + " " + name(e->dst);
    }
    std::string payload = c.payload ? std::string(c.payload->view()) : "-";
    out.push_back(key + " " + payload);
  }
  return out;
}

// A null key fails the whole statement, so it is drawn rarely enough that
// most statements run to the end.
RuntimeValue random_key(std::mt19937_64& rng) {
  switch (rng() % 7) {
    case 0:
      if (rng() % 8 == 0) return RuntimeValue();
      return RuntimeValue(static_cast<int64_t>(rng() % 4));
    case 1: return RuntimeValue(std::nan(""));
    case 2: return RuntimeValue(static_cast<double>(rng() % 4));
    case 3: return RuntimeValue(static_cast<double>(rng() % 4) + 0.5);
    default: return RuntimeValue(static_cast<int64_t>(rng() % 4));
  }
}

TEST(MergeBatchFuzz, RandomSingleNodeInputsMatchPerRow) {
  const char* query =
      "UNWIND $rows AS row MERGE (n:Num {k: row.k}) "
      "ON CREATE SET n.c = row.i ON MATCH SET n.m = coalesce(n.m, 0) + 1 "
      "RETURN row.i AS i, n.k AS k, n.c AS c, n.m AS m";
  const char* string_query =
      "UNWIND $rows AS row MERGE (n:Person {email: row.e}) ON MATCH SET n.hits = coalesce(n.hits, 0) + 1 "
      "RETURN row.i AS i, n.email AS e, n.hits AS h";
  for (uint64_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    RuntimeList rows, string_rows;
    const size_t n = 1 + rng() % 12;
    for (size_t i = 0; i < n; ++i) {
      rows.push_back(RuntimeValue(RuntimeMap{{"i", RuntimeValue(static_cast<int64_t>(i))},
                                             {"k", random_key(rng)}}));
      RuntimeValue e = rng() % 40 == 0 ? RuntimeValue() : RuntimeValue("e" + std::to_string(rng() % 4));
      string_rows.push_back(RuntimeValue(RuntimeMap{{"i", RuntimeValue(static_cast<int64_t>(i))},
                                                    {"e", e}}));
    }
    std::vector<std::string> stored;
    for (int k = 0; k < 2; ++k) {
      if (rng() % 2) stored.push_back("CREATE (:Num {k: " + std::to_string(k) + "})");
      if (rng() % 2) stored.push_back("CREATE (:Person {email: 'e" + std::to_string(k) + "'})");
    }
    for (const auto& [q, list] : {std::pair{query, rows}, std::pair{string_query, string_rows}}) {
      std::string texts[2];
      std::vector<std::string> staged[2];
      bool failed = false;
      for (bool batched : {false, true}) {
        WriteGraph g;
        for (const std::string& s : stored) ASSERT_EQ(g.run(s), "");
        auto out = g.stage(q, {{"rows", RuntimeValue(list)}}, batched);
        failed = failed || !out;
        texts[batched] = result_text(out, true);
        staged[batched] = staged_text(g.session());
      }
      EXPECT_EQ(texts[1], texts[0]) << q;
      // A failed statement's staged writes are discarded, however far it got.
      if (!failed) {
        EXPECT_EQ(staged[1], staged[0]) << q;
      }
    }
  }
}

TEST(MergeBatchFuzz, RandomRelationshipInputsMatchPerRow) {
  const char* query =
      "UNWIND $pairs AS p MATCH (a:P {i: p[0]}), (b:P {i: p[1]}) "
      "MERGE (a)-[r:R]->(b) ON CREATE SET r.c = p[2] ON MATCH SET r.m = coalesce(r.m, 0) + 1 "
      "RETURN p[2] AS n, a.i AS a, b.i AS b, r.c AS c, r.m AS m";
  for (uint64_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    RuntimeList pairs;
    const size_t n = 1 + rng() % 12;
    for (size_t i = 0; i < n; ++i) {
      pairs.push_back(RuntimeValue(RuntimeList{RuntimeValue(static_cast<int64_t>(rng() % 3)),
                                               RuntimeValue(static_cast<int64_t>(rng() % 3)),
                                               RuntimeValue(static_cast<int64_t>(i))}));
    }
    std::string setup = "CREATE (a:P {i: 0}), (b:P {i: 1}), (c:P {i: 2})";
    if (rng() % 2) setup += ", (a)-[:R {c: -1}]->(b)";
    if (rng() % 2) setup += ", (c)-[:R {c: -2}]->(c)";
    std::string texts[2];
    std::vector<std::string> staged[2];
    for (bool batched : {false, true}) {
      WriteGraph g;
      ASSERT_EQ(g.run(setup), "");
      auto out = g.stage(query, {{"pairs", RuntimeValue(pairs)}}, batched);
      texts[batched] = result_text(out, true);
      staged[batched] = staged_text(g.session());
    }
    EXPECT_EQ(texts[1], texts[0]);
    EXPECT_EQ(staged[1], staged[0]);
  }
}

}  // namespace
}  // namespace korvel::write_testing
