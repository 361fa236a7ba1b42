// The term entries of full-text objects walked in parts from guessed entry
// starts: on intact and on damaged objects the parted walk either gives up
// or gives exactly the entries of one walk from the first entry.
#include "korvel/storage/sst/text/term_entries.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "korvel/core/hash.h"
#include "korvel/core/little_endian.h"
#include "korvel/core/part_digests.h"
#include "korvel/storage/sst/text/index.h"

namespace korvel {
namespace {

using text::TermEntry;

// One walk from the first entry: the reference.
std::optional<std::vector<TermEntry>> walk(std::span<const uint8_t> object, uint64_t first, uint64_t count) {
  std::vector<TermEntry> out;
  uint64_t at = first;
  for (uint64_t t = 0; t < count; ++t) {
    std::optional<TermEntry> e = text::entry_at(object, at);
    if (!e) return std::nullopt;
    out.push_back(*e);
    at = e->next;
  }
  return out;
}

bool same(const std::vector<TermEntry>& a, const std::vector<TermEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].text != b[i].text || a[i].list_at != b[i].list_at || a[i].count != b[i].count ||
        a[i].next != b[i].next)
      return false;
  }
  return true;
}

// Where the entries start: after the magic, doc_count, total_len and the two
// document lists, at the term count.
uint64_t entries_at(uint64_t docs) { return 8 + 4 + 8 + 8 + 16 * docs + 8 + 4 * docs + 8; }

std::string corpus_text(std::mt19937& rng, const std::vector<std::string>& words) {
  std::string text;
  for (size_t w = 1 + rng() % 9; w > 0; --w) text += words[rng() % words.size()] + " ";
  return text;
}

// `count` documents of random texts, ids numbered in order.
std::vector<TextDocument> corpus(std::mt19937& rng, const std::vector<std::string>& words, size_t count) {
  std::vector<TextDocument> docs(count);
  for (size_t i = 0; i < docs.size(); ++i) {
    docs[i].node_id.bytes[0] = static_cast<uint8_t>(i);
    docs[i].node_id.bytes[1] = static_cast<uint8_t>(i >> 8);
    docs[i].text = corpus_text(rng, words);
  }
  return docs;
}

TEST(TextTermEntriesFuzz, PartedWalkGivesUpOrEqualsOneWalk) {
  std::mt19937 rng(20261214);
  std::vector<std::string> words;
  for (int i = 0; i < 300; ++i) words.push_back("w" + std::to_string(i * 7919 % 1000));
  words.insert(words.end(), {"東京都", "γάμμα", "ab", "x"});
  size_t parted = 0, damaged_parted = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    const std::vector<TextDocument> docs = corpus(rng, words, 20 + rng() % 400);
    auto built = TextIndex::build(docs);
    ASSERT_TRUE(built && *built);
    std::string object((*built)->object.view());
    const uint64_t first = entries_at(docs.size());
    const uint64_t count = (*built)->term_count;
    ASSERT_EQ(le::load_u64(reinterpret_cast<const uint8_t*>(object.data()) + first - 8), count);
    for (int m = 0; m < 12; ++m) {
      std::string bytes = object;
      if (m > 0) {
        for (int k = 1 + rng() % 3; k > 0; --k) {
          const size_t at = first + rng() % (bytes.size() - first);
          bytes[at] = m % 2 ? static_cast<char>(bytes[at] ^ (1u << (rng() % 8))) : static_cast<char>(rng());
        }
        if (m % 5 == 0) bytes.resize(first + rng() % (bytes.size() - first));
      }
      const std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      const uint64_t per_thread = 16 + rng() % 512;
      const auto got = text::read_term_entries(view, first, count, static_cast<uint32_t>(docs.size()), per_thread);
      if (!got) continue;
      const auto want = walk(view, first, count);
      ASSERT_TRUE(want) << "parted walk answered where one walk fails";
      EXPECT_TRUE(same(*got, *want));
      ++(m == 0 ? parted : damaged_parted);
    }
  }
  // The guesses mostly hold on intact objects, so the parted walk is used.
  EXPECT_GT(parted, 15u);
  EXPECT_GT(damaged_parted, 0u);
}

// Parts that start inside posting lists longer than the windows a guess is
// looked for in still chain up: a part without a guess joins the walk
// before it, and the entries are those of one walk.
TEST(TextTermEntriesFuzz, LongListsInsidePartsStillChain) {
  std::mt19937 rng(41);
  std::vector<TextDocument> docs(30000);
  for (size_t i = 0; i < docs.size(); ++i) {
    docs[i].node_id.bytes[0] = static_cast<uint8_t>(i);
    docs[i].node_id.bytes[1] = static_cast<uint8_t>(i >> 8);
    // "common" and "usual" each hold a list of several hundred KiB.
    docs[i].text = "common usual w" + std::to_string(rng() % 2000);
  }
  auto built = TextIndex::build(docs);
  ASSERT_TRUE(built && *built);
  const std::span<const uint8_t> view = (*built)->object.span();
  const uint64_t first = entries_at(docs.size());
  const uint64_t count = (*built)->term_count;
  const auto want = walk(view, first, count);
  ASSERT_TRUE(want);
  for (const uint64_t per_thread : {uint64_t{32} << 10, uint64_t{64} << 10, uint64_t{200} << 10}) {
    SCOPED_TRACE(per_thread);
    const auto got = text::read_term_entries(view, first, count, static_cast<uint32_t>(docs.size()), per_thread);
    ASSERT_TRUE(got);
    EXPECT_TRUE(same(*got, *want));
  }
}

// The digests of `parts` equal parts of the bytes (part_digests.h's cut).
std::vector<uint64_t> part_digests(std::span<const uint8_t> bytes, size_t parts) {
  const uint64_t length = *digest_part_length(bytes.size(), parts);
  std::vector<uint64_t> out;
  for (uint64_t at = 0; at < bytes.size(); at += length)
    out.push_back(xxh3_64(bytes.subspan(at, std::min<uint64_t>(length, bytes.size() - at))));
  return out;
}

// The walk that hashes as it goes reports damage exactly where the part
// digests do, and on intact bytes gives up or equals one walk.
TEST(TextTermEntriesFuzz, CheckedWalkMatchesDigestsAndOneWalk) {
  std::mt19937 rng(4141);
  std::vector<std::string> words;
  for (int i = 0; i < 200; ++i) words.push_back("v" + std::to_string(i * 31 % 500));
  words.insert(words.end(), {"common", "common", "common", "ünï"});
  size_t intact_parted = 0, damaged = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    const std::vector<TextDocument> docs = corpus(rng, words, 20 + rng() % 600);
    auto built = TextIndex::build(docs);
    ASSERT_TRUE(built && *built);
    const std::string object((*built)->object.view());
    const std::span<const uint8_t> intact(reinterpret_cast<const uint8_t*>(object.data()), object.size());
    const uint64_t first = entries_at(docs.size());
    const uint64_t count = (*built)->term_count;
    const std::vector<uint64_t> digests = part_digests(intact, 2 + rng() % 40);
    for (int m = 0; m < 12; ++m) {
      std::string bytes = object;
      if (m > 0) {
        for (int k = 1 + rng() % 3; k > 0; --k) {
          const size_t at = rng() % bytes.size();
          bytes[at] = m % 2 ? static_cast<char>(bytes[at] ^ (1u << (rng() % 8))) : static_cast<char>(rng());
        }
        if (m % 5 == 0) bytes.resize(first + rng() % (bytes.size() - first));
      }
      const std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      const uint64_t per_thread = 16 + rng() % 512;
      const text::CheckedTermEntries got = text::read_checked_term_entries(
          view, first, count, static_cast<uint32_t>(docs.size()), per_thread, digests);
      ASSERT_EQ(got.intact, matches_xxh3_parts(view, digests));
      if (!got.intact) {
        ++damaged;
        continue;
      }
      if (!got.entries) continue;
      const auto want = walk(view, first, count);
      ASSERT_TRUE(want) << "checked walk answered where one walk fails";
      EXPECT_TRUE(same(*got.entries, *want));
      ++intact_parted;
    }
  }
  EXPECT_GT(intact_parted, 15u);
  EXPECT_GT(damaged, 100u);
}

// A count beyond the entries present, or a start past the bytes, gives up.
TEST(TextTermEntriesFuzz, ShortOrMisplacedInputsGiveUp) {
  std::vector<TextDocument> docs;
  for (int i = 0; i < 200; ++i) docs.push_back({NodeId{}, "alpha beta w" + std::to_string(i)});
  auto built = TextIndex::build(docs);
  ASSERT_TRUE(built && *built);
  const std::span<const uint8_t> view = (*built)->object.span();
  const uint64_t first = entries_at(docs.size());
  const uint64_t count = (*built)->term_count;
  EXPECT_FALSE(text::read_term_entries(view, first, count + 1, 200, 16));
  EXPECT_FALSE(text::read_term_entries(view, view.size(), count, 200, 16));
  EXPECT_FALSE(text::read_term_entries(view, view.size() + 5, count, 200, 16));
  EXPECT_FALSE(text::read_term_entries(view, first, count, 200, uint64_t{1} << 40));
}

}  // namespace
}  // namespace korvel
