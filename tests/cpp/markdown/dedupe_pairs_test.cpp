/*
 * Checks that repeated pairs are removed in place while first occurrences keep their order;
 * direction counts, so {a, b} and {b, a} both stay.
 */
#include "korvel/markdown/dedupe_pairs.h"

#include <gtest/gtest.h>

#include "korvel/markdown/keys.h"

namespace korvel::parse {
namespace {

TEST(DedupePairs, KeepsFirstOccurrencesInOrder) {
  const NodeId a = note_id("a"), b = note_id("b"), c = note_id("c");
  std::vector<NodePair> pairs = {{a, b}, {b, a}, {a, b}, {c, c}, {b, a}, {a, c}};
  dedupe_pairs(pairs);
  EXPECT_EQ(pairs, (std::vector<NodePair>{{a, b}, {b, a}, {c, c}, {a, c}}));
  std::vector<NodePair> empty;
  dedupe_pairs(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace korvel::parse
