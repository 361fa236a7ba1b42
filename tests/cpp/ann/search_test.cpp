#include "korvel/ann/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace korvel::search {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

using Lists = std::vector<std::vector<uint32_t>>;

// Points on a line, searched with the Euclidean distance.
SearchVectors line(std::vector<float> positions) {
  FloatRows rows(1, positions.size());
  rows.values = std::move(positions);
  return {SearchVectors::Euclidean{std::move(rows)}};
}

std::vector<uint32_t> ordinals(const std::vector<Neighbor>& r) {
  std::vector<uint32_t> out;
  for (const auto& n : r) out.push_back(n.ordinal);
  return out;
}

TEST(CandidateOrder, TotalOrderOfDistances) {
  const float ordered[] = {-kNaN, -kInf, -1.0f, -0.0f, 0.0f, 1e-45f, 1.0f, kInf, kNaN};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(total_order_key(ordered[i]), total_order_key(ordered[i + 1])) << i;
    EXPECT_TRUE(candidate_less({ordered[i], 9}, {ordered[i + 1], 0})) << i;
  }
  EXPECT_TRUE(candidate_less({1.0f, 3}, {1.0f, 4}));
  EXPECT_FALSE(candidate_less({1.0f, 4}, {1.0f, 4}));
}

TEST(Heaps, PopInCandidateOrder) {
  CandidateHeap near(4);
  ResultHeap far(4);
  for (Candidate c : {Candidate{2.0f, 1}, Candidate{1.0f, 7}, Candidate{1.0f, 3}, Candidate{kNaN, 0},
                      Candidate{-0.0f, 5}, Candidate{0.0f, 4}}) {
    near.push(c);
    far.push(c);
  }
  std::vector<uint32_t> up, down;
  while (auto c = pop_nearest(near)) up.push_back(c->ordinal);
  while (auto c = pop_farthest(far)) down.push_back(c->ordinal);
  EXPECT_EQ(up, (std::vector<uint32_t>{5, 4, 3, 7, 1, 0}));
  EXPECT_EQ(down, (std::vector<uint32_t>{0, 1, 7, 3, 4, 5}));
  EXPECT_FALSE(pop_nearest(near).has_value());
  EXPECT_FALSE(pop_farthest(far).has_value());
}

// Random candidates, NaNs of both signs and payloads, zeros, infinities and
// subnormals among them: the heaps give back each one's exact bits, pop in
// candidate order, and push_bounded keeps the nearest `bound` of them.
TEST(Heaps, RandomCandidatesKeepTheirBitsAndOrder) {
  std::mt19937 gen(11);
  const uint32_t specials[] = {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0xff812345u, 0x00000000u,
                               0x80000000u, 0x7f800000u, 0xff800000u, 0x00000001u, 0x80000001u};
  for (int round = 0; round < 200; ++round) {
    const size_t count = std::uniform_int_distribution<size_t>(0, 60)(gen);
    const size_t bound = std::uniform_int_distribution<size_t>(1, 20)(gen);
    std::vector<Candidate> all;
    for (size_t i = 0; i < count; ++i) {
      const uint32_t pick = std::uniform_int_distribution<uint32_t>(0, 29)(gen);
      const uint32_t bits = pick < std::size(specials) ? specials[pick] : static_cast<uint32_t>(gen());
      // Distinct ordinals, as a search's are.
      all.push_back({std::bit_cast<float>(bits), static_cast<uint32_t>(gen() % 1000) * 64 + static_cast<uint32_t>(i)});
    }
    CandidateHeap near(0);
    ResultHeap far(0), kept(0);
    for (const Candidate& c : all) {
      near.push(c);
      far.push(c);
      kept.push_bounded(c, bound);
    }
    std::vector<Candidate> sorted = all;
    std::sort(sorted.begin(), sorted.end(), candidate_less);
    auto same = [](const Candidate& a, const Candidate& b) {
      return std::bit_cast<uint32_t>(a.distance) == std::bit_cast<uint32_t>(b.distance) && a.ordinal == b.ordinal;
    };
    if (!sorted.empty()) {
      ASSERT_TRUE(same(*near.top(), sorted.front())) << round;
      ASSERT_TRUE(same(*far.top(), sorted.back())) << round;
    }
    for (size_t i = 0; i < sorted.size(); ++i) {
      ASSERT_TRUE(same(*near.pop(), sorted[i])) << round << " " << i;
      ASSERT_TRUE(same(*far.pop(), sorted[sorted.size() - 1 - i])) << round << " " << i;
    }
    std::vector<Candidate> nearest;
    kept.take_sorted_into(nearest);
    ASSERT_EQ(nearest.size(), std::min(bound, sorted.size())) << round;
    for (size_t i = 0; i < nearest.size(); ++i) ASSERT_TRUE(same(nearest[i], sorted[i])) << round << " " << i;
    EXPECT_TRUE(kept.empty());
  }
}

TEST(BeamSearch, EmptyResults) {
  const SearchVectors pts = line({0, 1});
  const Lists adj = {{1}, {0}};
  EXPECT_TRUE(beam_search(adj, 0, 0, 5, 5, std::vector<float>{0.0f}, pts).empty());
  EXPECT_TRUE(beam_search(adj, 2, 0, 0, 5, std::vector<float>{0.0f}, pts).empty());
  EXPECT_TRUE(beam_search(adj, 2, 2, 5, 5, std::vector<float>{0.0f}, pts).empty());
  // n beyond the adjacency lists or rows is cut to what exists.
  EXPECT_EQ(beam_search(adj, 99, 1, 5, 5, std::vector<float>{0.0f}, pts).size(), 2u);
}

TEST(BeamSearch, WalksAPathToTheQuery) {
  const SearchVectors pts = line({0, 1, 2, 3});
  const Lists adj = {{1}, {2}, {3}, {}};
  const auto r = beam_search(adj, 4, 0, 2, 2, std::vector<float>{3.25f}, pts);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], (Neighbor{3, 0.25f}));
  EXPECT_EQ(r[1], (Neighbor{2, 1.25f}));
}

TEST(BeamSearch, KBeyondNAndEfBelowK) {
  const SearchVectors pts = line({0, 1, 2});
  const Lists adj = {{1, 2}, {0, 2}, {0, 1}};
  // k > n: at most n results; ef below k is raised to k.
  EXPECT_EQ(ordinals(beam_search(adj, 3, 0, 10, 1, std::vector<float>{2.0f}, pts)),
            (std::vector<uint32_t>{2, 1, 0}));
}

TEST(BeamSearch, EntryWithoutNeighboursAndUnreachablePoints) {
  const SearchVectors pts = line({0, 5, 5.1f});
  EXPECT_EQ(ordinals(beam_search(Lists{{}, {2}, {1}}, 3, 0, 3, 3, std::vector<float>{5.0f}, pts)),
            (std::vector<uint32_t>{0}));
  // Neighbour ordinals at or beyond n are skipped.
  EXPECT_EQ(ordinals(beam_search(Lists{{7, 1}, {}, {}}, 3, 0, 3, 3, std::vector<float>{5.0f}, pts)),
            (std::vector<uint32_t>{1, 0}));
}

TEST(BeamSearch, TiesAndEviction) {
  // Points 1 and 2 are both at distance 1 from the query 10.
  const SearchVectors pts = line({0, 9, 11, 10, 10});
  // Room for all: the smaller ordinal comes first among equals.
  EXPECT_EQ(ordinals(beam_search(Lists{{2, 1}, {}, {}, {}, {}}, 5, 0, 3, 3,
                                 std::vector<float>{10.0f}, pts)),
            (std::vector<uint32_t>{1, 2, 0}));
  // Beam 2: point 3 (distance 0) evicts the larger ordinal of the tie, and
  // candidate 2 at exactly the worst kept distance is still expanded, which
  // reaches point 4.
  const Lists adj = {{1, 2}, {3}, {4}, {}, {}};
  EXPECT_EQ(ordinals(beam_search(adj, 5, 0, 2, 2, std::vector<float>{10.0f}, pts)),
            (std::vector<uint32_t>{3, 4}));
}

TEST(BeamSearch, WorstIsReadOncePerExpansion) {
  // Both neighbours of the entry are at distance 1; with beam 2 the first
  // fills the heap and the second fails the test against the stale worst
  // (the entry's distance 0).
  const SearchVectors pts = line({0, -1, 1});
  EXPECT_EQ(ordinals(beam_search(Lists{{2, 1}, {}, {}}, 3, 0, 2, 2, std::vector<float>{0.0f}, pts)),
            (std::vector<uint32_t>{0, 2}));
}

TEST(BeamSearch, NaNDistancesEnterOnlyWhileTheBeamHasRoom) {
  const SearchVectors pts = line({0, kNaN, 5});
  const Lists adj = {{2, 1}, {}, {}};
  EXPECT_EQ(ordinals(beam_search(adj, 3, 0, 2, 2, std::vector<float>{0.0f}, pts)),
            (std::vector<uint32_t>{0, 2}));
  const auto all = beam_search(adj, 3, 0, 3, 3, std::vector<float>{0.0f}, pts);
  EXPECT_EQ(ordinals(all), (std::vector<uint32_t>{0, 2, 1}));
  EXPECT_TRUE(std::isnan(all[2].distance));
}

TEST(BeamSearch, EachSpaceUsesItsKernel) {
  const Lists complete = {{1, 2}, {0, 2}, {0, 1}};
  FloatRows rows(2, 3);
  rows.values = {1, 0, 0, 1, 1, 1};
  const SearchVectors cosine{SearchVectors::Cosine{rows}};
  EXPECT_EQ(ordinals(beam_search(complete, 3, 0, 1, 3, std::vector<float>{0.0f, 2.0f}, cosine)),
            (std::vector<uint32_t>{1}));
  Int8Rows q8;
  q8.dim = 2;
  q8.codes = {127, 0, 0, 127, 90, 90};
  q8.scales = {1.0f, 1.0f, 1.0f};
  const SearchVectors int8{SearchVectors::Int8{q8}};
  const auto r = beam_search(complete, 3, 0, 1, 3, std::vector<float>{1.0f, 1.0f}, int8);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].ordinal, 2u);
  EXPECT_EQ(r[0].distance, 0.0f);
}

// A ring of n points on a line, each linked to its two ring neighbours and
// to the point n/2 away.
Lists ring(uint32_t n) {
  Lists adj(n);
  for (uint32_t i = 0; i < n; ++i) adj[i] = {(i + 1) % n, (i + n - 1) % n, (i + n / 2) % n};
  return adj;
}

std::vector<float> positions(uint32_t n) {
  std::vector<float> p(n);
  for (uint32_t i = 0; i < n; ++i) p[i] = static_cast<float>((i * 37u) % n);
  return p;
}

TEST(BeamSearch, RepeatedSearchesOverGraphsOfOtherSizesAnswerAsTheFirst) {
  // A thread keeps its search buffers: every search, after searches over
  // larger and smaller graphs and on other threads, answers as the first.
  const uint32_t sizes[] = {500, 7, 2000, 1, 500, 64};
  std::vector<std::vector<Neighbor>> first;
  for (uint32_t n : sizes) {
    first.push_back(beam_search(ring(n), n, 0, 5, 8, std::vector<float>{n / 3.0f}, line(positions(n))));
  }
  auto check = [&] {
    for (int round = 0; round < 3; ++round) {
      for (size_t i = 0; i < std::size(sizes); ++i) {
        const uint32_t n = sizes[i];
        EXPECT_EQ(beam_search(ring(n), n, 0, 5, 8, std::vector<float>{n / 3.0f}, line(positions(n))),
                  first[i])
            << "graph of " << n << " points, round " << round;
      }
    }
  };
  check();
  std::thread a(check), b(check);
  a.join();
  b.join();
  EXPECT_EQ(first[0].size(), 5u);
  EXPECT_EQ(first[3].size(), 1u);
}

TEST(SampledBeamSearch, SampledPointsSeedTheBeam) {
  // 200 points at their ordinals on a line and no links at all: the walk
  // from the entry alone finds the entry; the sampled one starts from the
  // entry and 200 / 64 = 3 points by a stride of 123 (0, 123, 46), the
  // entry, drawn twice here, counted once.
  std::vector<float> at(200);
  for (uint32_t i = 0; i < at.size(); ++i) at[i] = static_cast<float>(i);
  const SearchVectors pts = line(at);
  const Lists none(200);
  EXPECT_EQ(ordinals(beam_search(none, 200, 0, 3, 4, std::vector<float>{50.0f}, pts)),
            (std::vector<uint32_t>{0}));
  EXPECT_EQ(ordinals(sampled_beam_search(none, 200, 0, 3, 4, std::vector<float>{50.0f}, pts)),
            (std::vector<uint32_t>{46, 0, 123}));
  // A beam of 2 keeps the 2 nearest seeds.
  EXPECT_EQ(ordinals(sampled_beam_search(none, 200, 0, 2, 2, std::vector<float>{150.0f}, pts)),
            (std::vector<uint32_t>{123, 46}));
  std::vector<uint32_t> ids;
  start_points(200, 7, ids);
  EXPECT_EQ(ids, (std::vector<uint32_t>{7, 0, 123, 46}));
  // Empty answers as beam_search's.
  EXPECT_TRUE(sampled_beam_search(none, 200, 200, 3, 4, std::vector<float>{50.0f}, pts).empty());
  EXPECT_TRUE(sampled_beam_search(none, 200, 0, 0, 4, std::vector<float>{50.0f}, pts).empty());
  EXPECT_TRUE(sampled_beam_search(none, 0, 0, 3, 4, std::vector<float>{50.0f}, pts).empty());
}

TEST(SampledBeamSearch, BelowOneSamplePointItIsTheWalkFromTheEntry) {
  for (uint32_t n : {1u, 2u, 40u, 63u}) {
    for (const float q : {0.0f, n / 3.0f, n + 5.0f}) {
      EXPECT_EQ(sampled_beam_search(ring(n), n, 0, 5, 8, std::vector<float>{q}, line(positions(n))),
                beam_search(ring(n), n, 0, 5, 8, std::vector<float>{q}, line(positions(n))))
          << n << " " << q;
    }
  }
}

}  // namespace
}  // namespace korvel::search
