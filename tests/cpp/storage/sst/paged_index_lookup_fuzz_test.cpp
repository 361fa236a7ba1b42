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

namespace korvel {
namespace {

using paged_index::kPageSize;

// An in-memory store that records every ranged read and can pretend the
// object starts at `shift` (to reach offsets near 2^64).
class RecordingStore : public ObjectStore {
 public:
  std::vector<ByteRange> single_reads;
  std::vector<std::vector<ByteRange>> multi_reads;
  uint64_t shift = 0;

  InMemoryObjectStore& inner() { return inner_; }

  StoreResult<Bytes> get(const std::string& key) override { return inner_.get(key); }
  StoreResult<Bytes> get_range(const std::string& key, ByteRange r) override {
    single_reads.push_back(r);
    return shifted(key, r);
  }
  StoreResult<std::vector<Bytes>> get_ranges(const std::string& key,
                                             const std::vector<ByteRange>& ranges) override {
    multi_reads.push_back(ranges);
    std::vector<Bytes> out;
    for (const ByteRange& r : ranges) out.push_back(KORVEL_TRY(shifted(key, r)));
    return out;
  }
  StoreResult<ObjectMeta> head(const std::string& key) override { return inner_.head(key); }
  StoreResult<PutResult> put(const std::string& key, Bytes data, const PutMode& mode) override {
    return inner_.put(key, std::move(data), mode);
  }
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const std::string& key) override {
    return inner_.put_multipart(key);
  }
  StoreResult<std::vector<ObjectMeta>> list(const std::string& prefix) override {
    return inner_.list(prefix);
  }
  StoreResult<ListResult> list_with_delimiter(const std::string& prefix) override {
    return inner_.list_with_delimiter(prefix);
  }
  StoreResult<void> del(const std::string& key) override { return inner_.del(key); }
  StoreResult<void> copy(const std::string& from, const std::string& to) override {
    return inner_.copy(from, to);
  }
  std::string display() const override { return "Recording"; }
  std::string identity() const override { return inner_.identity(); }

  void reset_counts() {
    single_reads.clear();
    multi_reads.clear();
  }
  void store(const std::string& key, std::string body) {
    ASSERT_TRUE(inner_.put(key, Bytes(std::move(body)), PutMode::overwrite()).has_value());
  }

 private:
  StoreResult<Bytes> shifted(const std::string& key, ByteRange r) {
    if (r.start < shift)
      return unexpected(ObjectStoreError::generic("Recording", "range below the shifted object"));
    return inner_.get_range(key, {r.start - shift, r.end - shift});
  }
  InMemoryObjectStore inner_;
};

const std::string kPath = "ns/sst/level0/x.pidx";

std::string build(PagedIndexKind kind, const std::vector<std::pair<std::string, std::string>>& entries) {
  PagedIndexBuilder b(kind);
  for (const auto& [k, v] : entries) {
    auto r = paged_index::has_external_values(kind) ? b.push_value(k, v) : b.push_inline_value(k, v);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
  }
  return std::move(b).finish_bytes().value().to_string();
}

std::string key_of(int i, size_t width = 12) {
  std::string s = std::to_string(i);
  return "k" + std::string(width - 1 - s.size(), '0') + s;
}

std::string value_of(int i) { return std::string(1 + i % 37, static_cast<char>('a' + i % 26)); }

std::vector<std::pair<std::string, std::string>> sample_entries(int n) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < n; ++i) out.push_back({key_of(i), value_of(i)});
  return out;
}

Result<PagedLookupResult, StorageError> lookup(RecordingStore& store, PagedIndexKind kind,
                                               std::vector<std::string> keys,
                                               std::optional<uint64_t> cap = std::nullopt,
                                               uint64_t base = 0, const ReadContext* ctx = nullptr) {
  return PagedIndex::lookup(store, kPath, base, kind, keys, cap, ctx);
}

// ---- corruption ----------------------------------------------------------

void reseal_page(std::string& body, uint64_t base, uint32_t page) {
  auto* p = reinterpret_cast<uint8_t*>(body.data() + base + 64 + size_t{page} * kPageSize);
  le::store_u32(p + 12, paged_index::page_crc({p, kPageSize}, true));
}

void reseal_header(std::string& body, uint64_t base = 0) {
  auto* h = reinterpret_cast<uint8_t*>(body.data() + base);
  Crc32 c;
  c.update(std::span<const uint8_t>(h, 44));
  c.update(std::span<const uint8_t>(h + 48, 16));
  le::store_u32(h + 44, c.value());
}

uint8_t* page_at(std::string& body, uint32_t page) {
  return reinterpret_cast<uint8_t*>(body.data() + 64 + size_t{page} * kPageSize);
}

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
          body[8 + rng() % 40] = static_cast<char>(rng());
          reseal_header(body);
          break;
        }
        case 2:
          body.resize(rng() % (body.size() + 1));
          break;
        default:
          if (!body.empty()) body[rng() % body.size()] ^= static_cast<char>(1 + rng() % 255);
          break;
      }
      if (body.size() < 64) break;
    }
    RecordingStore store;
    store.store(kPath, body);
    std::vector<std::string> keys;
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
