#include <gtest/gtest.h>

#include <random>

#include "korvel/storage/sst/label_index.h"

namespace korvel {
namespace {

NodeId random_id(std::mt19937_64& rng) {
  NodeId id;
  for (auto& b : id.bytes) b = static_cast<uint8_t>(rng());
  return id;
}

// Random label maps, their records and bodies damaged at random: a section
// range lies inside the recorded size or is refused, and a section decodes
// to exactly the ids it names or is refused, never read past its end.
TEST(LabelIndexFuzz, SectionRangesAndDecodesSurviveDamage) {
  std::mt19937_64 rng(0x1abe1);
  const NamespacePaths paths{"", "graph"};
  for (int iter = 0; iter < 3000; ++iter) {
    std::map<uint32_t, std::vector<NodeId>> labels;
    const int n = 1 + static_cast<int>(rng() % 5);
    for (int l = 0; l < n; ++l) {
      std::vector<NodeId>& ids = labels[static_cast<uint32_t>(rng() % 12)];
      for (uint64_t k = rng() % 6; k > 0; --k) ids.push_back(random_id(rng));
    }
    auto built = sidecars::build_label_index(labels, paths, 0, Uuid{});
    ASSERT_TRUE(built.has_value() && built->has_value());
    LabelIndexDescriptor d = (*built)->descriptor;
    std::string body((*built)->body.view());
    if (rng() % 2 == 0 && !d.per_label_counts.empty()) {
      auto& entry = d.per_label_counts[rng() % d.per_label_counts.size()];
      entry.second = rng() % 3 == 0 ? rng() : entry.second + rng() % 3;
    }
    if (rng() % 4 == 0) d.size_bytes = rng() % (d.size_bytes + 64);
    if (rng() % 3 == 0 && !body.empty()) body[rng() % body.size()] = static_cast<char>(rng());
    if (rng() % 4 == 0) body.resize(rng() % (body.size() + 1));
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    for (const auto& [label, count] : d.per_label_counts) {
      auto range = sidecars::label_section_range(d, label);
      if (!range) continue;
      ASSERT_LE(range->first, range->second);
      ASSERT_LE(range->second, d.size_bytes);
      if (range->second > bytes.size()) continue;
      auto ids = sidecars::decode_label_section(bytes.subspan(range->first, range->second - range->first), label,
                                                count);
      if (ids) {
        EXPECT_EQ(ids->size(), count);
      } else {
        EXPECT_TRUE(ids.error().is<StorageError::Invariant>());
      }
    }
  }
}

}  // namespace
}  // namespace korvel
