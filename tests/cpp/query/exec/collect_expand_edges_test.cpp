/*
 * Checks that merging a node's outgoing and incoming edge lists drops the incoming copy of a
 * self-loop, puts outgoing edges first and leaves the moved-from list empty.
 */
#include "korvel/query/exec/collect_expand_edges.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

NodeId id(uint8_t n) {
  NodeId i;
  i.bytes[15] = n;
  return i;
}

EdgeView edge(uint8_t src, uint8_t dst) { return EdgeView{"T", id(src), id(dst), {}, 1}; }

TEST(CollectExpandEdges, ListsASelfLoopOnceFromTheOutgoingSide) {
  std::vector<EdgeView> out = {edge(1, 1), edge(1, 2)};
  std::vector<EdgeView> in = {edge(1, 1), edge(3, 1), edge(4, 1)};
  walker::collect_expand_edges(out, std::move(in));
  EXPECT_EQ(out, (std::vector<EdgeView>{edge(1, 1), edge(1, 2), edge(3, 1), edge(4, 1)}));
  EXPECT_TRUE(in.empty());
}

}  // namespace
}  // namespace korvel
