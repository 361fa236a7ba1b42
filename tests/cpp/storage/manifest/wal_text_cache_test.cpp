// The cached WAL segment list against the plain encoder: the same manifest
// bytes after every step of list histories that append (commits), drop the
// front (flushes), replace the last segment (a commit that moved to another
// number), empty the list, or change a segment the cache already holds.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "catalog_samples.h"
#include "korvel/storage/manifest/manifest_doc.h"

namespace korvel {
namespace {

using Segments = WalSegmentList;

WalSegmentDescriptor segment(uint64_t seq) {
  return {seq, "docs/wal/" + std::to_string(seq) + ".wal", seq * 3, seq % 2 ? std::optional<uint64_t>(seq * 7) : std::nullopt};
}

void append(Segments& s) { s.push_back(segment(s.empty() ? 1 : s.back().seq + 1)); }

// A change the list has no operation for, made on a copy of its segments.
std::function<void(Segments&)> as_vector(std::function<void(std::vector<WalSegmentDescriptor>&)> change) {
  return [change](Segments& s) {
    std::vector<WalSegmentDescriptor> v = s.to_vector();
    change(v);
    s = Segments(std::move(v));
  };
}

struct Step {
  const char* name;
  std::function<void(Segments&)> apply;
};

const Step kSteps[] = {
    {"append", append},
    {"append three", [](Segments& s) { for (int i = 0; i < 3; ++i) append(s); }},
    {"drop the front half",
     as_vector([](auto& s) { s.erase(s.begin(), s.begin() + static_cast<ptrdiff_t>(s.size() / 2)); })},
    {"empty", [](Segments& s) { s.clear(); }},
    {"last moves to another number",
     [](Segments& s) {
       if (!s.empty()) s.back() = segment(s.back().seq + 5);
     }},
    {"a middle digest changes",
     as_vector([](auto& s) {
       if (!s.empty()) s[s.size() / 2].xxh3 = 42;
     })},
    {"a path with escapes", [](Segments& s) { s.push_back({9000, "docs/wal/\"q\\\n\".wal", 1, std::nullopt}); }},
    {"drop the last", [](Segments& s) { if (!s.empty()) s.truncate(s.size() - 1); }},
    {"the same list", [](Segments&) {}},
};

std::string plain(const Manifest& m) {
  auto out = manifest::encode_manifest(m);
  EXPECT_TRUE(out);
  return out ? *out : std::string();
}

TEST(WalTextCache, EveryStepOfAHistoryEncodesAsThePlainEncoder) {
  // Each step after a run of commits, then random histories of all steps.
  for (const Step& step : kSteps) {
    manifest::SstTextCache cache;
    Manifest m = testing::sample_manifest();
    for (int i = 0; i < 150; ++i) {  // past two chunks of the list
      m = m.successor(m.writer_id);
      append(m.wal_segments);
      auto cached = manifest::encode_manifest(m, &cache);
      ASSERT_TRUE(cached);
      ASSERT_EQ(*cached, plain(m)) << "commit " << i;
    }
    for (int round = 0; round < 3; ++round) {
      m = m.successor(m.writer_id);
      step.apply(m.wal_segments);
      auto cached = manifest::encode_manifest(m, &cache);
      ASSERT_TRUE(cached);
      ASSERT_EQ(*cached, plain(m)) << step.name << ", round " << round;
    }
  }
  std::mt19937_64 rng(424242);
  for (int history = 0; history < 30; ++history) {
    manifest::SstTextCache cache;
    Manifest m = testing::sample_manifest();
    for (int i = 0; i < 80; ++i) {
      m = m.successor(m.writer_id);
      const Step& step = kSteps[rng() % std::size(kSteps)];
      step.apply(m.wal_segments);
      auto cached = manifest::encode_manifest(m, &cache);
      ASSERT_TRUE(cached);
      ASSERT_EQ(*cached, plain(m)) << "history " << history << " step " << i << " (" << step.name << ")";
    }
  }
}

}  // namespace
}  // namespace korvel
