// Full-text objects opened through a term directory: the directory a writer
// records, random directories a descriptor might hold, and damaged bytes.
// Every lookup answers as the object opened whole does, or the index says
// it is damaged (and a search declines); nothing crashes.
#include "korvel/storage/sst/text/term_directory.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "korvel/core/hash.h"
#include "korvel/core/part_digests.h"
#include "korvel/storage/sst/text/index.h"

namespace korvel {
namespace {

std::vector<uint64_t> digests_of(const std::string& object, size_t parts) {
  const uint64_t length = *digest_part_length(object.size(), parts);
  std::vector<uint64_t> out;
  for (uint64_t at = 0; at < object.size(); at += length)
    out.push_back(xxh3_64(std::string_view(object).substr(at, length)));
  return out;
}

std::string random_object(std::mt19937& rng) {
  std::vector<std::string> words;
  const size_t vocabulary = 1 + rng() % 400;
  for (size_t i = 0; i < vocabulary; ++i) words.push_back("w" + std::to_string(rng() % 5000));
  words.insert(words.end(), {"東京都", "ab", "abc", "x"});
  std::vector<TextDocument> docs;
  for (uint64_t d = 0, n = 1 + rng() % 300; d < n; ++d) {
    std::string text;
    // Skewed picks give long lists that span parts beside short ones.
    for (size_t w = rng() % 12; w > 0; --w) text += words[rng() % (1 + rng() % words.size())] + " ";
    NodeId id;
    id.bytes[15] = static_cast<uint8_t>(d);
    id.bytes[14] = static_cast<uint8_t>(d >> 8);
    docs.push_back({id, text});
  }
  auto built = TextIndex::build(docs);
  if (!built || !*built) return {};
  return std::string((*built)->object.view());
}

// Words to look up: index terms (every one, or `sample` picked at random)
// and texts beside them.
std::vector<std::string> probes(const TextIndex& whole, std::mt19937& rng, size_t sample = SIZE_MAX) {
  std::vector<std::string> out = {"", "a", "w", "w9", "zzz", "\xff", "東"};
  for (size_t k = 0; k < std::min(sample, whole.term_count()); ++k) {
    const std::string t(whole.term(sample == SIZE_MAX ? k : rng() % whole.term_count()));
    out.push_back(t);
    out.push_back(t + "0");
    out.push_back(t.substr(0, t.size() - 1));
  }
  return out;
}

// The term a lookup lands on (nullopt past the last one) and its list.
using Landing = std::pair<std::optional<std::string>, std::optional<std::vector<TextPosting>>>;
Landing landing(const TextIndex& index, size_t at) {
  if (at >= index.term_count()) return {};
  auto list = index.postings_of(at);
  return {std::string(index.term(at)), list ? std::optional(std::move(*list)) : std::nullopt};
}

// Looks every probe up in `index` and compares with the whole open, by term
// positions too when `positions`; false when they differ while the index
// does not say it is damaged.
::testing::AssertionResult answers_alike(const TextIndex& index, const TextIndex& whole,
                                         const std::vector<std::string>& words, bool positions) {
  for (const std::string& w : words) {
    const size_t got = index.lower_bound(w);
    const std::optional<size_t> at = index.term_index(w);
    const Landing landed = landing(index, got);
    if (index.damaged()) return ::testing::AssertionSuccess();
    if (landed != landing(whole, whole.lower_bound(w)) || at.has_value() != whole.term_index(w).has_value())
      return ::testing::AssertionFailure() << "lookup of \"" << w << "\"";
    if (positions && (got != whole.lower_bound(w) || at != whole.term_index(w)))
      return ::testing::AssertionFailure() << "position of \"" << w << "\"";
  }
  return ::testing::AssertionSuccess();
}

TEST(TextTermDirectoryFuzz, RecordedDirectoryAnswersAsTheWholeOpen) {
  std::mt19937 rng(20261214);
  size_t many_runs = 0;
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    const std::string object = random_object(rng);
    if (object.empty()) continue;
    auto whole = TextIndex::open(Bytes(object));
    ASSERT_TRUE(whole) << whole.error().to_string();
    const size_t parts = 1 + rng() % std::min<size_t>(40, object.size());
    const std::optional<std::vector<uint64_t>> dir = whole->term_directory(parts);
    if (whole->term_count() == 0) {
      EXPECT_FALSE(dir);
      continue;
    }
    ASSERT_TRUE(dir);
    // The first entry, then the first entry starting in each later part.
    const uint64_t length = *digest_part_length(object.size(), parts);
    std::vector<uint64_t> want;
    uint64_t at = (*dir)[0];
    for (size_t i = 0; i < whole->term_count(); ++i) {
      if (i == 0 || at / length != (want[want.size() - 2]) / length) {
        want.push_back(at);
        want.push_back(i);
      }
      at = text::entry_at(std::span(reinterpret_cast<const uint8_t*>(object.data()), object.size()), at)->next;
    }
    ASSERT_EQ(*dir, want);
    many_runs += dir->size() > 4;

    const std::vector<uint64_t> digests = digests_of(object, parts);
    auto directed = TextIndex::open_directed(Bytes(object), digests, *dir, rng() % 2 == 0);
    ASSERT_TRUE(directed) << directed.error().to_string();
    ASSERT_TRUE(directed->directed());
    EXPECT_EQ(directed->term_count(), whole->term_count());
    EXPECT_EQ(directed->node_ids(), whole->node_ids());
    EXPECT_EQ(directed->doc_lengths(), whole->doc_lengths());
    // One lookup walks one run.
    const std::string first(whole->term(rng() % whole->term_count()));
    EXPECT_TRUE(directed->term_index(first));
    EXPECT_EQ(directed->directory_runs_read(), 1u);
    EXPECT_TRUE(answers_alike(*directed, *whole, probes(*whole, rng), true));
    EXPECT_FALSE(directed->damaged());
    EXPECT_EQ(directed->postings(), whole->postings());
  }
  EXPECT_GT(many_runs, 50u);
}

// Directories a descriptor might hold by mistake: the object is intact and
// its digests right, so the open succeeds; it either ignores the directory
// or finds the terms and lists the whole open finds, unless it sees that the
// directory does not fit and says the index is damaged. (A directory whose
// positions are all off by one amount from some run on stays consistent
// within those runs: lookups there land on the right entries.)
TEST(TextTermDirectoryFuzz, AnyDirectoryAnswersAlikeOrIsDamaged) {
  std::mt19937 rng(7);
  size_t directed = 0, damaged = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const std::string object = random_object(rng);
    if (object.empty()) continue;
    auto whole = TextIndex::open(Bytes(object));
    ASSERT_TRUE(whole);
    const size_t parts = 1 + rng() % std::min<size_t>(24, object.size());
    std::vector<uint64_t> dir = whole->term_directory(parts).value_or(std::vector<uint64_t>{44, 0});
    for (size_t m = 1 + rng() % 3; m > 0; --m) {
      const size_t i = dir.empty() ? 0 : rng() % dir.size();
      switch (rng() % 7) {
        case 0: if (!dir.empty()) dir[i] += 1 + rng() % 3; break;
        case 1: if (!dir.empty()) dir[i] -= 1 + rng() % 3; break;
        case 2: if (!dir.empty()) dir[i] = rng() % (object.size() + 8); break;
        case 3:
          if (dir.size() >= 4) {
            const auto pair = dir.begin() + static_cast<ptrdiff_t>(2 * (1 + rng() % (dir.size() / 2 - 1)));
            dir.erase(pair, pair + 2);
          }
          break;
        case 4: dir.push_back(rng() % 2 ? UINT64_MAX : rng() % object.size()); break;
        case 5: if (dir.size() >= 4) std::swap(dir[i], dir[dir.size() - 1 - i]); break;
        default: if (!dir.empty()) dir[i] = UINT64_MAX - rng() % 4;
      }
    }
    auto opened = TextIndex::open_directed(Bytes(object), digests_of(object, parts), dir, false);
    ASSERT_TRUE(opened) << opened.error().to_string();
    directed += opened->directed();
    EXPECT_TRUE(answers_alike(*opened, *whole, probes(*whole, rng), false));
    damaged += opened->damaged();
  }
  EXPECT_GT(directed, 30u);
  EXPECT_GT(damaged, 10u);
}

// Damaged bytes under the intact object's digests and directory: the open
// fails (the header's parts) or each lookup and node id read answers as the
// intact object or marks the index damaged; reads away from the damage still
// answer.
TEST(TextTermDirectoryFuzz, DamagedBytesAnswerAlikeOrAreDamaged) {
  std::mt19937 rng(41);
  size_t failed = 0, answered = 0, damaged = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const std::string object = random_object(rng);
    if (object.empty()) continue;
    auto whole = TextIndex::open(Bytes(object));
    ASSERT_TRUE(whole);
    const size_t parts = 1 + rng() % std::min<size_t>(32, object.size());
    const std::optional<std::vector<uint64_t>> dir = whole->term_directory(parts);
    if (!dir) continue;
    std::string bad = object;
    switch (rng() % 4) {
      case 0: bad[rng() % bad.size()] ^= static_cast<char>(1u << (rng() % 8)); break;
      case 1: bad[rng() % bad.size()] = static_cast<char>(rng()); break;
      // A node id (after magic, doc_count, total_len and the id count).
      case 2: bad[28 + rng() % (16 * whole->doc_count())] ^= 0x10; break;
      default: bad.resize(rng() % bad.size());
    }
    auto opened = TextIndex::open_directed(Bytes(bad), digests_of(object, parts), *dir, false);
    if (!opened) {
      ++failed;
      continue;
    }
    EXPECT_TRUE(answers_alike(*opened, *whole, probes(*whole, rng, 2), true));
    // The document order figures read every node id: alike, or damaged.
    if (rng() % 2 == 0) {
      const bool ascending = opened->ids_ascending();
      EXPECT_TRUE(opened->damaged() || ascending == whole->ids_ascending());
      EXPECT_EQ(opened->shortest_doc_length(), whole->shortest_doc_length());
    }
    for (uint32_t d = 0; d < whole->doc_count() && !opened->damaged(); ++d) {
      const NodeId id = opened->node_id(d);
      EXPECT_TRUE(opened->damaged() || id == whole->node_id(d)) << "document " << d;
    }
    (opened->damaged() || bad.size() != object.size() ? damaged : answered) += 1;
  }
  EXPECT_GT(failed, 20u);
  EXPECT_GT(answered, 20u);
  EXPECT_GT(damaged, 20u);
}

}  // namespace
}  // namespace korvel
