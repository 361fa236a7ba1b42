// The WAL segment list against a plain vector: random histories of appends,
// changes of the last segment, truncations, clears and copies, each copy
// changed on its own afterwards, must leave every list holding what its
// vector holds, and the lists compare as their vectors do.
#include <gtest/gtest.h>

#include <random>

#include "korvel/storage/manifest/wal_segment_list.h"

namespace korvel {
namespace {

using Model = std::vector<WalSegmentDescriptor>;

WalSegmentDescriptor segment(uint64_t seq, uint64_t salt) {
  return {seq, "ns/wal/" + std::to_string(seq) + "-" + std::to_string(salt) + ".wal", seq + salt,
          salt % 3 ? std::optional<uint64_t>(salt) : std::nullopt};
}

void expect_holds(const WalSegmentList& list, const Model& model, const std::string& where) {
  ASSERT_EQ(list.size(), model.size()) << where;
  ASSERT_EQ(list.empty(), model.empty()) << where;
  size_t i = 0;
  for (const WalSegmentDescriptor& d : list) {
    ASSERT_EQ(d, model[i]) << where << " at " << i;
    ASSERT_EQ(list[i], model[i]) << where << " at " << i;
    ++i;
  }
  ASSERT_EQ(i, model.size()) << where;
  ASSERT_EQ(list.to_vector(), model) << where;
  if (!model.empty()) ASSERT_EQ(list.back(), model.back()) << where;
}

TEST(WalSegmentList, RandomHistoriesOfSharedListsMatchVectors) {
  std::mt19937_64 rng(20261217);
  for (int history = 0; history < 40; ++history) {
    // A few lists alive at once, as a session's current version, the one it
    // prepares and the text cache's copy are.
    std::vector<WalSegmentList> lists(3);
    std::vector<Model> models(3);
    for (int step = 0; step < 600; ++step) {
      const size_t k = rng() % lists.size();
      WalSegmentList& list = lists[k];
      Model& model = models[k];
      switch (rng() % 12) {
        case 0: case 1: case 2: case 3: case 4: {
          const uint64_t seq = model.empty() ? 1 : model.back().seq + 1;
          const WalSegmentDescriptor d = segment(seq, rng() % 5);
          list.push_back(d);
          model.push_back(d);
          break;
        }
        case 5:
          if (!model.empty()) {
            const WalSegmentDescriptor d = segment(model.back().seq + 7, rng() % 5);
            list.back() = d;
            model.back() = d;
          }
          break;
        case 6: {
          const size_t n = model.empty() ? 0 : rng() % (model.size() + 2);
          list.truncate(n);
          if (n < model.size()) model.resize(n);
          break;
        }
        case 7:
          if (rng() % 8 == 0) {
            list.clear();
            model.clear();
          }
          break;
        default: {
          // A copy, sharing every chunk, taken by another list.
          const size_t to = rng() % lists.size();
          lists[to] = list;
          models[to] = model;
          break;
        }
      }
      for (size_t j = 0; j < lists.size(); ++j)
        expect_holds(lists[j], models[j], "history " + std::to_string(history) + " step " +
                                              std::to_string(step) + " list " + std::to_string(j));
      for (size_t a = 0; a < lists.size(); ++a)
        for (size_t b = 0; b < lists.size(); ++b) {
          size_t common = 0;
          while (common < std::min(models[a].size(), models[b].size()) && models[a][common] == models[b][common])
            ++common;
          ASSERT_EQ(lists[a].common_prefix(lists[b]), common) << history << " " << step;
          ASSERT_EQ(lists[a] == lists[b], models[a] == models[b]) << history << " " << step;
        }
    }
  }
}

TEST(WalSegmentList, ReadsAndWritesTheJsonArrayOfItsSegments) {
  WalSegmentList list;
  for (uint64_t s = 1; s <= 130; ++s) list.push_back(segment(s, s % 4));
  std::string text;
  json::Codec<WalSegmentList>::write(text, list);
  std::string plain;
  json::Codec<std::vector<WalSegmentDescriptor>>::write(plain, list.to_vector());
  EXPECT_EQ(text, plain);
  auto back = json::read_document(text, [](json::JsonReader& r) -> Result<WalSegmentList, JsonError> {
    WalSegmentList out;
    if (auto e = json::Codec<WalSegmentList>::read(r, out); !e) return unexpected(std::move(e).error());
    return out;
  });
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
}

}  // namespace
}  // namespace korvel
