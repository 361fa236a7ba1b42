/*
 * Runs lookups against damaged copies of two valid indexes. A round picks a seed, applies one to
 * four edits, stores the result and looks up twenty keys, with or without a cap. A lookup may
 * succeed or fail, but a failure has to be an Invariant or an error of the object store.
 */
#include "korvel/storage/sst/paged_index/lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <random>

#include "korvel/core/hash.h"
#include "korvel/core/little_endian.h"
#include "korvel/storage/objstore/memory_store.h"
#include "korvel/storage/sst/exact_record.h"
#include "korvel/storage/sst/paged_index/builder.h"
#include "storage/sst/paged_index_fixture.h"

namespace korvel {
namespace {


// ---- corruption ----------------------------------------------------------

// ---- fuzz ----------------------------------------------------------------

// Damaged objects (random bytes, with the touched page or header re-sealed
// so the structural checks are reached) never crash or hang a lookup.
TEST(PagedIndexLookupFuzz, MutatedObjects) {
  std::mt19937_64 rng(0xf022);
  const PagedIndexKind kinds[] = {PagedIndexKind::Unique, PagedIndexKind::Equality};
  std::vector<std::string> seeds;
  for (PagedIndexKind kind : kinds) seeds.push_back(build(kind, sample_entries(4000)));
  for (int iter = 0; iter < 400; ++iter) {
    const size_t s = rng() % seeds.size();
    const PagedIndexKind kind = kinds[s];
    std::string body = seeds[s];
    // Parsed from the undamaged seed, so page_count stays the true one when an edit changes the
    // header in the body.
    const auto h = PagedIndexHeader::parse(Bytes(body).span(), kind).value();
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0: {  // a byte inside a page, re-sealed
          const uint32_t p = static_cast<uint32_t>(rng() % h.page_count);
          page_at(body, p)[rng() % kPageSize] = static_cast<uint8_t>(rng());
          reseal_page(body, 0, p);
          break;
        }
        case 1: {  // a header field, re-sealed
          // Bytes 8 to 47 are the fields behind the magic. The last four are the checksum, which
          // the re-seal writes anew.
          body[8 + rng() % 40] = static_cast<char>(rng());
          reseal_header(body);
          break;
        }
        case 2:
          body.resize(rng() % (body.size() + 1));
          break;
        default:
          // The mask is 1 to 255, so the byte really changes, and without a re-seal the checksums
          // have to notice it.
          if (!body.empty()) body[rng() % body.size()] ^= static_cast<char>(1 + rng() % 255);
          break;
      }
      if (body.size() < 64) break;
    }
    RecordingStore store;
    store.store(kPath, body);
    std::vector<std::string> keys;
    // The seeds hold 4000 entries, so numbers from 4000 to 4499 ask for absent keys.
    for (int k = 0; k < 20; ++k) keys.push_back(key_of(static_cast<int>(rng() % 4500)));
    auto r = lookup(store, kind, keys, rng() % 2 ? std::optional<uint64_t>(rng() % 40) : std::nullopt);
    if (!r) {
      EXPECT_TRUE(r.error().is<StorageError::Invariant>() || r.error().is<ObjectStoreError>())
          << r.error().to_string();
    }
  }
}

}  // namespace
}  // namespace korvel
