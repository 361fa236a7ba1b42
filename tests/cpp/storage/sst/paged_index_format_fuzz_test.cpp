/*
 * Feeds the leaf, offset, internal-page and header decoders random and damaged bytes under a fixed
 * generator seed, so a failure can be repeated. Page-sized slices of two small built indexes serve
 * as seeds. Each round makes one page, recomputes its checksum, and hands the same bytes to the
 * decoders under five kinds. A prefix of that page then becomes the input of the header parser.
 */
#include "korvel/storage/sst/paged_index/format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "korvel/core/hash.h"
#include "korvel/core/little_endian.h"
#include "korvel/storage/sst/paged_index/builder.h"
#include "storage/sst/paged_index_fixture.h"

namespace korvel {
namespace {

// ---- fuzz ----------------------------------------------------------------

// Random and mutated headers and pages never crash a decoder, and every
// failure is an Invariant.
TEST(PagedIndexFormatFuzz, DecodersSurviveRandomAndMutatedBytes) {
  std::mt19937_64 rng(0x5eed);
  std::vector<Bytes> seeds;
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 300; ++i) entries.push_back({"key" + std::to_string(1000 + i), std::string(i % 40, 'v')});
  for (auto kind : {PagedIndexKind::Unique, PagedIndexKind::Equality}) {
    Bytes body = built(kind, entries);
    // Pages begin after the 64-byte header. For Equality the slices can run on into the value
    // bytes behind the pages, so a seed need not be a real page.
    for (size_t off = 64; off + kPageSize <= body.size(); off += kPageSize)
      seeds.push_back(body.slice(off, kPageSize));
  }
  const PagedIndexKind kinds[] = {PagedIndexKind::Unique, PagedIndexKind::Equality,
                                  PagedIndexKind::NodeLocator, PagedIndexKind::EdgePoint,
                                  PagedIndexKind::NodeRecord};
  for (int iter = 0; iter < 3000; ++iter) {
    std::string p;
    if (iter % 4 == 0) {
      p.resize(kPageSize);
      for (auto& c : p) c = static_cast<char>(rng());
      // Kind 0 or 1 keeps a random page from being turned away for its kind before its entries are
      // walked.
      p[0] = static_cast<char>(rng() % 2);
      set_u32(p, 4, static_cast<uint32_t>(rng() % 2000));
    } else {
      p = seeds[rng() % seeds.size()].to_string();
      const int flips = 1 + static_cast<int>(rng() % 8);
      // Flips start behind the 16-byte page head; the entry count at byte 4 is damaged separately
      // below.
      for (int f = 0; f < flips; ++f) p[16 + rng() % (kPageSize - 16)] = static_cast<char>(rng());
      if (rng() % 3 == 0) set_u32(p, 4, static_cast<uint32_t>(rng()));
    }
    const bool v2 = rng() % 2;
    // Re-seal so the decoders get past the checksum and walk the entries.
    set_u32(p, 12, paged_index::page_crc(Bytes(p).span(), v2));
    Bytes page(p);
    for (PagedIndexKind kind : kinds) {
      auto leaf = paged_index::read_page(page, kind, v2);
      if (!leaf) {
        EXPECT_TRUE(leaf.error().is<StorageError::Invariant>());
      }
      // The offsets-only walk agrees with the entries: same failures, and
      // each offset is where its entry's key length lies.
      auto starts = paged_index::leaf_entry_offsets(page, kind, v2);
      ASSERT_EQ(starts.has_value(), leaf.has_value());
      if (!leaf) {
        EXPECT_EQ(starts.error().to_string(), leaf.error().to_string());
        continue;
      }
      ASSERT_EQ(starts->size(), leaf->size());
      for (size_t i = 0; i < leaf->size(); ++i) {
        // The key bytes follow their u16 length. The pointer difference also requires decoded keys
        // to point into this page's memory rather than into copies.
        EXPECT_EQ((*starts)[i] + 2, static_cast<size_t>((*leaf)[i].key.data() - page.data()));
        EXPECT_EQ(le::load_u16(page.data() + (*starts)[i]), (*leaf)[i].key.size());
      }
    }
    auto internal = paged_index::read_internal_page(page, v2);
    if (!internal) {
      EXPECT_TRUE(internal.error().is<StorageError::Invariant>());
    }

    // The length is 8 to 64 bytes, so most headers are cut short.
    std::string h = p.substr(0, 8 + rng() % 57);
    if (rng() % 2) h.replace(0, std::min<size_t>(8, h.size()), rng() % 2 ? "KORVPG02" : "KORVPG01");
    if (h.size() >= 64 && rng() % 2) reseal_header(h);
    for (PagedIndexKind kind : kinds) {
      auto header = parse(h, kind);
      if (!header) {
        EXPECT_TRUE(header.error().is<StorageError::Invariant>());
      }
    }
  }
}

}  // namespace
}  // namespace korvel
