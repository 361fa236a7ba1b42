/*
 * Checks LeapfrogIter, leapfrog_intersection and union_sorted_lists on small ascending lists
 * written by hand. One test moves a single iterator through several seeks, each starting where the
 * last one stopped; the other compares whole results, with a single list, an empty list and no
 * lists among the inputs.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "storage/session/session_fixture.h"
#include "korvel/query/exec/factor/leapfrog.h"

namespace korvel {
namespace {

using korvel::testing::node_n;

std::vector<NodeId> ids(std::initializer_list<uint64_t> ns) {
  std::vector<NodeId> out;
  for (uint64_t n : ns) out.push_back(node_n(n));
  return out;
}

TEST(Leapfrog, SeekGallopsForwardOnly) {
  auto list = ids({1, 3, 5, 7, 9, 11, 13});
  LeapfrogIter it(list);
  // 6 is not in the list, so the seek stops at the next larger key, 7.
  it.seek(node_n(6));
  EXPECT_EQ(it.key(), node_n(7));
  it.seek(node_n(2));  // below the key: no move
  EXPECT_EQ(it.key(), node_n(7));
  it.seek(node_n(13));
  EXPECT_EQ(it.key(), node_n(13));
  // 99 is above the last key, 13, so the iterator runs off the end.
  it.seek(node_n(99));
  EXPECT_TRUE(it.at_end());
}

TEST(Leapfrog, IntersectionAndUnion) {
  EXPECT_EQ(leapfrog_intersection({ids({1, 2, 3, 5, 8}), ids({2, 3, 5, 7}), ids({0, 3, 5, 9})}),
            ids({3, 5}));
  EXPECT_EQ(leapfrog_intersection({ids({4, 6})}), ids({4, 6}));
  EXPECT_EQ(leapfrog_intersection({ids({4, 6}), ids({})}), ids({}));
  EXPECT_EQ(leapfrog_intersection({}), ids({}));
  EXPECT_EQ(union_sorted_lists({ids({1, 4}), ids({}), ids({2, 4, 9})}), ids({1, 2, 4, 9}));
}

}  // namespace
}  // namespace korvel
