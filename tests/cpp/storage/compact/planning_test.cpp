// Level picks, forced rewrites, index upgrades and the settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <tuple>

#include "korvel/storage/compact/planning.h"
#include "korvel/storage/sst/property_index_sidecars.h"

namespace korvel::compact {
namespace {

constexpr uint64_t MiB = 1024 * 1024;

// Sizes are whole MiB so that a case can be added up by eye against the level budgets the test
// passes in.
struct Member {
  uint32_t level;
  uint64_t mib;
};

// When no pick is expected the loop moves on before it compares bottom and inputs, so their values
// in those cases have no effect.
struct PickCase {
  const char* name;
  std::vector<Member> members;
  std::optional<uint32_t> target;  // none: no pick
  bool bottom;
  size_t inputs;
};

// The locator path is the same text whatever the level. It ends in .nloc2, a form that gives an
// unforced plan nothing to upgrade; ForcedAndUpgradeRewrites replaces it to provoke a rewrite.
std::vector<SstDescriptor> descriptors(const std::vector<Member>& ms) {
  std::vector<SstDescriptor> out;
  for (const Member& m : ms) {
    SstDescriptor d;
    d.id = Uuid::new_v7();
    d.level = m.level;
    d.size_bytes = m.mib * MiB;
    d.node_locator = NodeLocatorDescriptor{"sst/level0/x-nodes.nloc2", 1, 1};
    out.push_back(d);
  }
  return out;
}

// The pointers refer to the elements of ds, so the vector must outlive the result and must not
// grow while it is in use. That is why callers keep the descriptors in a named variable first.
std::vector<const SstDescriptor*> refs(const std::vector<SstDescriptor>& ds) {
  std::vector<const SstDescriptor*> out;
  for (const auto& d : ds) out.push_back(&d);
  return out;
}

TEST(CompactionPlanning, LevelPicks) {
  // With a base of 8 MiB and a ratio of 10, level 1 may hold 8 MiB and level 2 may hold 80. In the
  // third case levels 0 and 1 add up to 62 MiB, too much for level 1, but with level 2 the sum is
  // 72 and fits there. With 700 MiB in level 2 the sum is 762, so the target is one level deeper,
  // 3.
  const std::vector<PickCase> cases = {
      {"one L0 never picks", {{0, 100}}, std::nullopt, false, 0},
      {"two small L0 go to L1", {{0, 4}, {0, 3}}, 1, true, 2},
      {"all move to L2", {{0, 6}, {0, 6}, {1, 50}, {2, 10}}, 2, true, 4},
      {"all move below the deepest", {{0, 6}, {0, 6}, {1, 50}, {2, 700}}, 3, true, 4},
      {"empty L1 still tested", {{0, 1}, {2, 5}}, std::nullopt, false, 0},
      {"two L1 stay in L1", {{1, 3}, {1, 4}}, 1, true, 2},
      {"two L1 over budget", {{1, 5}, {1, 4}}, 2, true, 2},
      {"shallow target is not bottom", {{0, 1}, {0, 1}, {3, 5}}, 1, false, 2},
  };
  for (const PickCase& c : cases) {
    auto ds = descriptors(c.members);
    auto pick = pick_level(refs(ds), 8 * MiB, 10);
    // This must be an ASSERT: once both sides agree that there is a pick, reading *c.target below
    // is valid.
    ASSERT_EQ(pick.has_value(), c.target.has_value()) << c.name;
    if (!pick) continue;
    EXPECT_EQ(pick->target_level, *c.target) << c.name;
    EXPECT_EQ(pick->is_bottom, c.bottom) << c.name;
    EXPECT_EQ(pick->inputs.size(), c.inputs) << c.name;
  }
}

TEST(CompactionPlanning, BudgetsSaturate) {
  auto ds = descriptors({{0, 1}, {0, 1}, {3, 1}});
  // Ten times 2^63 does not fit in uint64_t and would wrap to 0. The 2 MiB of level 0 must still
  // land in level 1, whose budget is the base itself.
  auto pick = pick_level(refs(ds), uint64_t{1} << 63, 10);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->target_level, 1u);
}

TEST(CompactionPlanning, ForcedAndUpgradeRewrites) {
  auto one = descriptors({{2, 1}});
  // Forcing rewrites a lone SST within its own level instead of pushing it deeper, but with no
  // SSTs at all even a forced plan has nothing to do.
  auto forced = plan(refs(one), 8 * MiB, 10, {}, true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->target_level, 2u);
  EXPECT_TRUE(forced->is_bottom);
  EXPECT_FALSE(plan({}, 8 * MiB, 10, {}, true));
  EXPECT_FALSE(plan(refs(one), 8 * MiB, 10, {}, false));

  // Only the locator path changes here, and that alone turns the refusal just above into a rewrite
  // without force.
  one[0].node_locator->path = "sst/level2/x-nodes.nloc";
  EXPECT_TRUE(plan(refs(one), 8 * MiB, 10, {}, false));

  auto l0 = descriptors({{0, 1}});
  PropertyDef name{"name", DataType::of(DataType::Kind::Utf8), true, false, true};
  // The SST has no equality index for name, which is enough to pick a lone level 0 member; unlike
  // the forced level 2 rewrite, it moves up to level 1.
  auto upgrade = plan(refs(l0), 8 * MiB, 10, {name}, false);
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(upgrade->target_level, 1u);
  EqualityIndexDescriptor eq;
  eq.property = "name";
  // Having a paged index for the property is not sufficient. While mixed_type_complete is false
  // the SST still needs the upgrade, and setting that one flag ends it.
  eq.mixed_type_complete = false;
  eq.paged = PagedPropertyIndexDescriptor{"p", 1};
  l0[0].equality_property_indices = {eq};
  EXPECT_TRUE(sst_needs_index_upgrade(l0[0], {name}));
  l0[0].equality_property_indices[0].mixed_type_complete = true;
  EXPECT_FALSE(sst_needs_index_upgrade(l0[0], {name}));
}

// A node merge cut into key ranges leaves a run of SSTs at one level: the
// run is not merged again on its own, but joins the next merge of level 0
// and any forced rewrite.
TEST(CompactionPlanning, ARunOfRangedNodeOutputsStaysTogether) {
  auto run = descriptors({{1, 50}, {1, 50}, {1, 50}});
  // These 150 MiB are far over the 8 MiB of level 1, yet being over budget does not by itself make
  // plan merge a run. In LevelPicks, pick_level does merge two level 1 members.
  EXPECT_FALSE(plan(refs(run), 8 * MiB, 10, {}, false));
  auto forced = plan(refs(run), 8 * MiB, 10, {}, true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->inputs.size(), 3u);
  auto with_l0 = descriptors({{0, 1}, {1, 50}, {1, 50}});
  // One level 0 member is enough to pull in the whole run. The sum of 101 MiB passes the level 1
  // budget, and the target is level 2, just below the deepest level in use, although 101 is also
  // more than 80.
  auto pick = plan(refs(with_l0), 8 * MiB, 10, {}, false);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->inputs.size(), 3u);
  EXPECT_EQ(pick->target_level, 2u);
}

// Edge groups: outputs of one earlier merge stay together, and a lone
// forward SST is rewritten only when the edge-point SST limit must have
// dropped its index, so that the merge cuts it into indexed outputs.
TEST(CompactionPlanning, EdgePicks) {
  struct EdgeMember {
    uint32_t level;
    uint64_t rows;
    uint64_t keys;
    SstKind kind;
    // Carried to the descriptor only through the path, which ends in .ep.csr when this is set and
    // in .csr otherwise.
    bool indexed;
  };
  struct EdgeCase {
    const char* name;
    std::vector<EdgeMember> members;
    uint64_t cut;
    std::optional<uint32_t> target;
    size_t inputs;
  };
  constexpr SstKind F = SstKind::EdgesFwd;
  constexpr uint64_t kCut = 135 * 1000;  // a thousand rows' least charge
  // The row cases sit on both sides of the limit: 1001 rows charge at least 1001 * 135 = 135135,
  // over the cut of 135000, while 1000 rows equal it and stay. A cut of 0 turns the rule off.
  const std::vector<EdgeCase> cases = {
      {"lone unindexed over the cut is rewritten", {{0, 1001, 2, F, false}}, kCut, 1, 1},
      {"in its own level", {{3, 5000, 9, F, false}}, kCut, 3, 1},
      {"at the cut stays", {{0, 1000, 2, F, false}}, kCut, std::nullopt, 0},
      {"indexed stays", {{0, 5000, 9, F, true}}, kCut, std::nullopt, 0},
      {"one key cannot be cut", {{0, 5000, 1, F, false}}, kCut, std::nullopt, 0},
      {"index off", {{0, 5000, 9, F, false}}, 0, std::nullopt, 0},
      {"inverse never", {{0, 5000, 9, SstKind::EdgesInv, false}}, kCut, std::nullopt, 0},
      {"cut outputs stay together", {{2, 900, 9, F, true}, {2, 900, 9, F, true}, {2, 5000, 1, F, false}},
       kCut, std::nullopt, 0},
      {"level zero joins them", {{0, 10, 2, F, true}, {1, 900, 9, F, true}, {1, 900, 9, F, true}}, kCut, 1, 3},
      {"two level zero as before", {{0, 10, 2, F, false}, {0, 10, 2, F, false}}, kCut, 1, 2},
  };
  for (const EdgeCase& c : cases) {
    std::vector<SstDescriptor> ds;
    for (const EdgeMember& m : c.members) {
      SstDescriptor d;
      d.id = Uuid::new_v7();
      // The path below says fwd even for the EdgesInv case, so it is the kind that keeps that
      // member from being rewritten.
      d.kind = m.kind;
      d.level = m.level;
      // At 1 KiB each, no case comes near the 8 MiB budget, so the expected targets follow from
      // the levels alone.
      d.size_bytes = 1024;
      d.row_count = m.rows;
      d.path = std::string("sst/level0/x-edges-fwd-T.") + (m.indexed ? "ep.csr" : "csr");
      EdgesStats stats;
      stats.key_count = m.keys;
      d.kind_specific.v = stats;
      ds.push_back(d);
    }
    auto pick = pick_edges(refs(ds), 8 * MiB, 10, c.cut);
    ASSERT_EQ(pick.has_value(), c.target.has_value()) << c.name;
    if (!pick) continue;
    EXPECT_EQ(pick->target_level, *c.target) << c.name;
    EXPECT_TRUE(pick->is_bottom) << c.name;
    EXPECT_EQ(pick->inputs.size(), c.inputs) << c.name;
  }
  // A lone SST past twice the byte cut is rewritten to be cut by bytes;
  // the cut outputs, one key, or no byte cut leave it.
  constexpr uint64_t kBytes = 16 * MiB;
  struct BytesCase {
    const char* name;
    std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> members;  // level, size, keys
    uint64_t cut_bytes;
    bool picked;
  };
  // The limit is exclusive: 32 MiB plus one byte is picked, exactly 32 MiB is not.
  const std::vector<BytesCase> by_bytes = {
      {"lone past twice the cut", {{0, 2 * kBytes + 1, 9}}, kBytes, true},
      {"lone at twice the cut", {{0, 2 * kBytes, 9}}, kBytes, false},
      {"one key", {{0, 8 * kBytes, 1}}, kBytes, false},
      {"no byte cut", {{0, 8 * kBytes, 9}}, 0, false},
      {"cut outputs stay together", {{1, 3 * kBytes, 1}, {1, kBytes, 9}}, kBytes, false},
  };
  for (const BytesCase& c : by_bytes) {
    std::vector<SstDescriptor> ds;
    for (const auto& [level, size, keys] : c.members) {
      SstDescriptor d;
      d.id = Uuid::new_v7();
      d.kind = SstKind::EdgesInv;
      d.level = level;
      d.size_bytes = size;
      d.row_count = size / 24;
      d.path = "sst/level0/x-edges-inv-T.csr";
      EdgesStats stats;
      stats.key_count = keys;
      d.kind_specific.v = stats;
      ds.push_back(d);
    }
    // The row cut is passed as 0, so that only the byte cut can cause a pick.
    auto pick = pick_edges(refs(ds), 8 * MiB, 10, 0, c.cut_bytes);
    EXPECT_EQ(pick.has_value(), c.picked) << c.name;
    // The picked SST is larger than the 8 MiB budget of level 1 and still goes there, since a lone
    // rewrite from level 0 moves one level.
    if (pick) EXPECT_EQ(pick->target_level, 1u) << c.name;
  }
}

// Both labels declare p, with different types and opposite settings of the last two flags. The
// result has a single p that takes Utf8 over Int64, and it is indexed and not unique.
TEST(CompactionPlanning, IndexedDefinitionsPreferFilterTypes) {
  Schema s;
  s.labels["A"] = LabelDef{"A", {PropertyDef{"p", DataType::of(DataType::Kind::Int64), true, false, true}}};
  s.labels["B"] = LabelDef{"B", {PropertyDef{"p", DataType::of(DataType::Kind::Utf8), true, true, false}}};
  LabelDef u = sidecars::indexed_property_defs(s);
  ASSERT_EQ(u.properties.size(), 1u);
  EXPECT_EQ(u.properties[0].data_type.kind, DataType::Kind::Utf8);
  EXPECT_TRUE(u.properties[0].indexed);
  EXPECT_FALSE(u.properties[0].unique);
}

TEST(CompactionPlanning, SettingsFromTheEnvironment) {
  struct Case {
    const char* value;
    uint64_t base;
  };
  // Zero, a leading space, a minus sign and an exponent each give the default of 8 MiB, while a
  // leading plus sign is accepted.
  for (const Case& c : {Case{"0", 8388608}, Case{" 5", 8388608}, Case{"-5", 8388608}, Case{"1e3", 8388608},
                        Case{"+4096", 4096}}) {
    // The value changes between calls in one process, so base_bytes has to read the environment
    // anew instead of keeping its first answer.
    setenv("KORVEL_COMPACTION_BASE_BYTES", c.value, 1);
    EXPECT_EQ(base_bytes(), c.base) << c.value;
  }
  // Removed so that later tests in the same process see the default again. The checks above are
  // EXPECTs, so a failed one does not skip this.
  unsetenv("KORVEL_COMPACTION_BASE_BYTES");
  setenv("KORVEL_COMPACTION_LEVEL_RATIO", "1", 1);
  EXPECT_EQ(level_ratio(), 10u);
  unsetenv("KORVEL_COMPACTION_LEVEL_RATIO");
}

TEST(CompactionPlanning, LevelZeroCountIsAPerGroupMaximum) {
  Manifest m;
  for (const char* scope : {"A", "A", "A", "B", "B"}) {
    SstDescriptor d;
    d.scope = scope;
    m.ssts.push_back(d);
  }
  // Three SSTs share scope A and two share B, so the answer is 3, not the total of 5.
  EXPECT_EQ(max_l0_per_group(m), 3u);
}

}  // namespace
}  // namespace korvel::compact
