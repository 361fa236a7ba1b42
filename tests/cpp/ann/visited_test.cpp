#include "korvel/ann/visited.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(VisitedSetDense, EveryPointReadsVisitedBeforeTheFirstReset) {
  VisitedSet s = visited_new_dense(3);
  EXPECT_EQ(s.generation(), 0u);
  for (uint32_t p = 0; p < 3; ++p) EXPECT_FALSE(visited_insert(s, p));
  visited_reset(s, 3);
  EXPECT_EQ(s.generation(), 1u);
  EXPECT_TRUE(visited_insert(s, 1));
  EXPECT_FALSE(visited_insert(s, 1));
  EXPECT_TRUE(visited_insert(s, 0));
}

TEST(VisitedSetDense, ResetForgetsEarlierInserts) {
  VisitedSet s = VisitedSet::dense(4);
  s.reset(4);
  EXPECT_TRUE(s.insert(2));
  s.reset(4);
  EXPECT_TRUE(s.insert(2));
  EXPECT_FALSE(s.insert(2));
}

TEST(VisitedSetDense, GenerationWrapClearsAllMarks) {
  VisitedSet s = VisitedSet::dense_at_generation(3, 0xFFFFFFFEu);
  s.reset(3);
  EXPECT_EQ(s.generation(), 0xFFFFFFFFu);
  EXPECT_TRUE(s.insert(0));
  EXPECT_TRUE(s.insert(2));
  // The next reset wraps: marks are zeroed and the generation restarts at 1,
  // so neither the marked points nor the never-marked one reads as visited.
  s.reset(3);
  EXPECT_EQ(s.generation(), 1u);
  EXPECT_TRUE(s.insert(0));
  EXPECT_TRUE(s.insert(1));
  EXPECT_TRUE(s.insert(2));
  EXPECT_FALSE(s.insert(2));
}

TEST(VisitedSetDense, ResetGrowsButNeverShrinks) {
  VisitedSet s = VisitedSet::dense(2);
  s.reset(5);
  EXPECT_EQ(s.mark_count(), 5u);
  EXPECT_TRUE(s.insert(4));
  s.reset(1);
  EXPECT_EQ(s.mark_count(), 5u);
  EXPECT_TRUE(s.insert(4));
}

TEST(VisitedSetSparse, InsertsOnceBetweenResets) {
  VisitedSet s = visited_new_sparse(0);
  EXPECT_FALSE(s.is_dense());
  visited_reset(s, 100);
  // Capacity 0 still takes any number of ordinals, the largest included.
  for (uint32_t p = 0; p < 5000; ++p) EXPECT_TRUE(s.insert(p * 7919u));
  EXPECT_TRUE(s.insert(0xFFFFFFFEu));
  for (uint32_t p = 0; p < 5000; ++p) EXPECT_FALSE(s.insert(p * 7919u));
  EXPECT_FALSE(s.insert(0xFFFFFFFEu));
  s.reset(100);
  EXPECT_TRUE(s.insert(7919u));
  EXPECT_FALSE(s.insert(7919u));
}

}  // namespace
}  // namespace korvel
