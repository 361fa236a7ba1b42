/*
 * Checks that ManifestIndex finds the SSTs whose key range covers a key, reporting them as
 * positions in the descriptor list given to build. Small hand-made layouts cover overlapping,
 * disjoint and touching ranges, several levels, and separate kinds and scopes. Results are sorted
 * before comparison where the order within a level does not matter.
 */
#include "korvel/storage/manifest/manifest_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "catalog_samples.h"
#include "storage/manifest/manifest_index_testing.h"

namespace korvel {
namespace {

using testing::key_of;

TEST(ManifestIndex, EmptyManifestFindsNothing) {
  auto idx = ManifestIndex::build({});
  EXPECT_TRUE(idx->node_ssts_for_key(key_of(1)).empty());
  EXPECT_TRUE(idx->ssts_for_key(SstKind::EdgesFwd, "E", key_of(1)).empty());
  // An unknown scope gives a null pointer, so callers must check before using it.
  EXPECT_EQ(idx->scope_index(SstKind::Nodes, ""), nullptr);
}

TEST(ManifestIndex, LevelZeroOverlaps) {
  // [a, f] and [c, d]
  auto idx = ManifestIndex::build({node(0, 'a', 'f'), node(0, 'c', 'd')});
  EXPECT_EQ(sorted(idx->node_ssts_for_key(key_of('d'))), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(idx->node_ssts_for_key(key_of('e')), (std::vector<size_t>{0}));
  EXPECT_TRUE(idx->node_ssts_for_key(key_of('g')).empty());
  // Both ends are included (key_of(x) is x followed by zeros, the smallest key starting with x).
  EXPECT_EQ(idx->node_ssts_for_key(key_of('a')), (std::vector<size_t>{0}));
  EXPECT_EQ(sorted(idx->node_ssts_for_key(key_of('c'))), (std::vector<size_t>{0, 1}));
}

TEST(ManifestIndex, SortedAndTreeLevels) {
  auto idx = ManifestIndex::build({node(1, 'a', 'b'), node(1, 'c', 'd'), node(1, 'e', 'f')});
  const ScopeIndex* scope = idx->scope_index(SstKind::Nodes, "");
  ASSERT_NE(scope, nullptr);
  ASSERT_EQ(scope->levels.size(), 1u);
  // Disjoint ranges in a level need no tree.
  EXPECT_EQ(scope->levels[0].tree, nullptr);
  EXPECT_EQ(idx->node_ssts_for_key(key_of('c')), (std::vector<size_t>{1}));
  SstKey between = key_of('b');
  between[1] = 1;  // after [a, b]'s max, before c
  EXPECT_TRUE(idx->node_ssts_for_key(between).empty());

  // These ranges share the key c, so that level needs a tree, and a lookup of c must return both.
  auto touching = ManifestIndex::build({node(1, 'c', 'e'), node(1, 'a', 'c')});
  ASSERT_NE(touching->scope_index(SstKind::Nodes, "")->levels[0].tree, nullptr);
  EXPECT_EQ(sorted(touching->node_ssts_for_key(key_of('c'))), (std::vector<size_t>{0, 1}));
}

TEST(ManifestIndex, OrderAndInvertedRanges) {
  auto idx = ManifestIndex::build(
      {node(2, 'a', 'z'), node(1, 'a', 'z'), node(0, 'a', 'z'), node(0, 'z', 'a'), node(3, 'z', 'a')});
  // Lower levels come first: level 0 is position 2, level 1 position 1, level 2 position 0. The
  // ranges running from z to a match nothing.
  EXPECT_EQ(idx->node_ssts_for_key(key_of('m')), (std::vector<size_t>{2, 1, 0}));
  const ScopeIndex* scope = idx->scope_index(SstKind::Nodes, "");
  EXPECT_EQ(scope->ordered.size(), 5u);  // inverted ranges stay listed
}

TEST(ManifestIndex, KindsAndScopes) {
  auto idx = ManifestIndex::build({node(0, 'a', 'z', "A"), node(0, 'a', 'z', "B"),
                                   sst(SstKind::EdgesFwd, "E", 0, 'a', 'z'),
                                   sst(SstKind::EdgesInv, "E", 0, 'a', 'z')});
  // A node lookup spans the scopes, while edge lookups keep to one direction and one scope.
  EXPECT_EQ(sorted(idx->node_ssts_for_key(key_of('m'))), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(idx->ssts_for_key(SstKind::EdgesFwd, "E", key_of('m')), (std::vector<size_t>{2}));
  EXPECT_EQ(idx->ssts_for_key(SstKind::EdgesInv, "E", key_of('m')), (std::vector<size_t>{3}));
  EXPECT_TRUE(idx->ssts_for_key(SstKind::EdgesFwd, "F", key_of('m')).empty());
  EXPECT_TRUE(idx->ssts_for_key(SstKind::TextIndex, "E", key_of('m')).empty());
}

}  // namespace
}  // namespace korvel
