// Paged indexes marked with their object's name, read under random keys and
// with random damage to the mark: an index answers only under a key whose
// last element is the name it was written for (or when it carries no mark),
// and every other read fails as Corrupted at the key it read.
#include <gtest/gtest.h>

#include <random>

#include "korvel/storage/read/index/equality_prefix.h"
#include "storage/sst/paged_index_fixture.h"

namespace korvel {
namespace {

std::string random_name(std::mt19937_64& rng) {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789-._";
  std::string out;
  const size_t n = 1 + rng() % 60;
  for (size_t i = 0; i < n; ++i) out += kChars[rng() % kChars.size()];
  return out;
}

std::string build_named(PagedIndexKind kind, const std::vector<std::pair<std::string, std::string>>& entries,
                        const std::string& name) {
  PagedIndexBuilder b(kind);
  if (!name.empty()) b.name_object(name);
  for (const auto& [k, v] : entries) {
    auto r = paged_index::has_external_values(kind) ? b.push_value(k, v) : b.push_inline_value(k, v);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
  }
  return std::move(b).finish_bytes().value().to_string();
}

// Equality values are postings: whole NodeIds.
std::vector<std::pair<std::string, std::string>> entries_for(PagedIndexKind kind, int n) {
  std::vector<std::pair<std::string, std::string>> out = sample_entries(n);
  if (kind == PagedIndexKind::Equality) {
    for (size_t i = 0; i < out.size(); ++i) out[i].second = std::string(16 * (1 + i % 3), static_cast<char>(i));
  }
  return out;
}

bool refused_at(const StorageError& e, const std::string& key) {
  const auto* c = e.get_if<StorageError::Corrupted>();
  return c != nullptr && c->path == key && c->detail == "paged index belongs to another object";
}

TEST(PagedIndexOwnerFuzz, AnIndexAnswersOnlyUnderItsOwnName) {
  std::mt19937_64 rng(0x0a11ce);
  const PagedIndexKind kinds[] = {PagedIndexKind::Unique, PagedIndexKind::Equality};
  for (int iter = 0; iter < 150; ++iter) {
    const PagedIndexKind kind = kinds[rng() % 2];
    const auto entries = entries_for(kind, 1 + static_cast<int>(rng() % 900));
    const std::string name = rng() % 5 == 0 ? std::string() : random_name(rng);
    const std::string body = build_named(kind, entries, name);
    std::string read_as = name.empty() ? random_name(rng) : name;
    switch (rng() % 3) {
      case 0:  // another name
        read_as = random_name(rng);
        break;
      case 1:  // the same name under another prefix
        read_as = random_name(rng) + "/" + read_as;
        break;
      default:
        read_as = "ns/sst/level1/" + read_as;
        break;
    }
    const bool owns = name.empty() || read_as == name || read_as.ends_with("/" + name);
    RecordingStore store;
    store.store(read_as, body);
    std::vector<std::string> keys;
    for (int k = 0; k < 8; ++k) keys.push_back(key_of(static_cast<int>(rng() % 1000)));
    auto found = PagedIndex::lookup(store, read_as, 0, kind, keys, std::nullopt, nullptr);
    if (owns) {
      ASSERT_TRUE(found.has_value()) << found.error().to_string();
      for (const std::string& k : keys) {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == k; });
        ASSERT_EQ(found->values.count(k), it == entries.end() ? 0u : 1u);
        if (it != entries.end()) EXPECT_EQ(found->values.at(k).to_string(), it->second);
      }
    } else {
      ASSERT_FALSE(found.has_value());
      EXPECT_TRUE(refused_at(found.error(), read_as)) << found.error().to_string();
    }
    if (kind != PagedIndexKind::Equality) continue;
    // The equality readers that walk leaves or take the object whole agree.
    auto prefix = read::read_equality_prefix(store, read_as, 1 + rng() % 50, nullptr);
    auto whole = read::decode_paged_equality_whole(Bytes(body), read_as, entries.size(), nullptr);
    EXPECT_EQ(prefix.has_value(), owns);
    EXPECT_EQ(whole.has_value(), owns);
    if (!owns) {
      EXPECT_TRUE(refused_at(prefix.error(), read_as)) << prefix.error().to_string();
      EXPECT_TRUE(refused_at(whole.error(), read_as)) << whole.error().to_string();
    }
  }
}

// Random bytes in the mark (re-sealed, so the header checksum holds) are
// refused unless they are all zero; an unsealed change fails the checksum.
TEST(PagedIndexOwnerFuzz, DamagedMarks) {
  std::mt19937_64 rng(0x5ea1);
  const std::string name = "01a2887a-8670-7000-8000-a1628ed206f2-nodes-.eqidx_v.pidx";
  const std::string key = "ns/sst/level1/" + name;
  const std::string pristine = build_named(PagedIndexKind::Equality, entries_for(PagedIndexKind::Equality, 300), name);
  for (int iter = 0; iter < 300; ++iter) {
    std::string body = pristine;
    const bool zeroed = rng() % 4 == 0;
    for (size_t i = 48; i < 64; ++i) {
      if (zeroed) body[i] = 0;
      else if (rng() % 3 == 0) body[i] = static_cast<char>(rng());
    }
    const bool changed = body.compare(48, 16, pristine, 48, 16) != 0;
    const bool sealed = rng() % 4 != 0;
    if (sealed) reseal_header(body);
    RecordingStore store;
    store.store(key, body);
    const std::vector<std::string> wanted = {key_of(7)};
    auto found = PagedIndex::lookup(store, key, 0, PagedIndexKind::Equality, wanted, std::nullopt, nullptr);
    if (!changed) {
      EXPECT_TRUE(found.has_value()) << found.error().to_string();
    } else if (!sealed) {
      ASSERT_FALSE(found.has_value());
      EXPECT_NE(found.error().to_string().find("paged-index header checksum mismatch"), std::string::npos)
          << found.error().to_string();
    } else if (zeroed) {
      EXPECT_TRUE(found.has_value()) << found.error().to_string();
    } else {
      ASSERT_FALSE(found.has_value());
      EXPECT_TRUE(refused_at(found.error(), key)) << found.error().to_string();
    }
  }
}

}  // namespace
}  // namespace korvel
