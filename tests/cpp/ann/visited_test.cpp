#include "korvel/ann/visited.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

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

// insert_new over whole lists (repeats and ordinals past n included) agrees
// with insert one id at a time, in both forms and across resets.
TEST(VisitedSetInsertNew, RandomListsMatchInsertingOneByOne) {
  std::mt19937 gen(7);
  for (bool dense : {true, false}) {
    const size_t n = 3000;
    VisitedSet batch = dense ? VisitedSet::dense(n) : VisitedSet::sparse(8);
    VisitedSet single = dense ? VisitedSet::dense(n) : VisitedSet::sparse(8);
    std::uniform_int_distribution<uint32_t> pick(0, n + 40);
    std::uniform_int_distribution<size_t> len(0, 90);
    for (int search = 0; search < 30; ++search) {
      batch.reset(n);
      single.reset(n);
      for (int list = 0; list < 60; ++list) {
        std::vector<uint32_t> ids(len(gen));
        for (uint32_t& id : ids) id = pick(gen);
        std::vector<uint32_t> got(ids.size()), want;
        got.resize(batch.insert_new(ids, n, got.data()));
        for (uint32_t id : ids)
          if (id < n && single.insert(id)) want.push_back(id);
        ASSERT_EQ(got, want) << dense << " " << search << " " << list;
      }
      for (uint32_t p = 0; p < n; ++p) ASSERT_EQ(batch.insert(p), single.insert(p)) << p;
    }
  }
}

// The bit set against a plain model, across resets that clear only the words
// a search set, growth between searches, and ids at or past n.
TEST(VisitedBits, RandomSearchesMatchAModelAcrossResetsAndGrowth) {
  std::mt19937 gen(11);
  VisitedBits bits(0);
  size_t n = 0;
  for (int search = 0; search < 200; ++search) {
    // Mostly the same size; now and then a larger graph, or a smaller one.
    const int pick = static_cast<int>(gen() % 10);
    const size_t size = pick == 0 ? n + 1 + gen() % 5000 : pick == 1 ? gen() % (n + 1) : n;
    n = std::max(n, size);
    bits.reset(size);
    ASSERT_EQ(bits.size(), n);
    std::vector<bool> model(n, false);
    const size_t lists = gen() % 40;
    for (size_t l = 0; l < lists; ++l) {
      std::vector<uint32_t> ids(gen() % 70);
      for (uint32_t& id : ids) id = static_cast<uint32_t>(gen() % (size + 64));
      if (gen() % 2 == 0) {
        std::vector<uint32_t> got(ids.size()), want;
        got.resize(bits.insert_new(ids, size, got.data()));
        for (uint32_t id : ids) {
          if (id < size && !model[id]) {
            model[id] = true;
            want.push_back(id);
          }
        }
        ASSERT_EQ(got, want) << search << " " << l;
      } else {
        for (uint32_t id : ids) {
          if (id >= size) continue;
          ASSERT_EQ(bits.insert(id), !model[id]) << search << " " << id;
          model[id] = true;
        }
      }
    }
    // Every point of the current size reads as the model says.
    for (uint32_t p = 0; p < size; ++p) ASSERT_EQ(bits.insert(p), !model[p]) << search << " " << p;
  }
}

}  // namespace
}  // namespace korvel
