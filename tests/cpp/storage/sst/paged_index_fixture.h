// The recording store, sample objects and re-sealing helpers shared by the
// paged index lookup tests and their randomised test.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "korvel/core/hash.h"
#include "korvel/core/little_endian.h"
#include "korvel/storage/objstore/memory_store.h"
#include "korvel/storage/sst/paged_index/builder.h"
#include "korvel/storage/sst/paged_index/lookup.h"

namespace korvel {
namespace {

using paged_index::kPageSize;

// An in-memory store that records every ranged read and can pretend the
// object starts at `shift` (to reach offsets near 2^64).
class RecordingStore : public ObjectStore {
 public:
  // One entry per get_range call, logged before the read is tried, so a read that fails still
  // counts. Whole-object get and head calls are not logged.
  std::vector<ByteRange> single_reads;
  // One inner vector per get_ranges call, so size() counts calls, not ranges.
  std::vector<std::vector<ByteRange>> multi_reads;
  // Applied to ranged reads only: put, get and head use the inner object as it is.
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
    // Ranges are read one by one in the order asked, so out[i] answers ranges[i].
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

  // Clears the two logs only; stored objects and `shift` stay.
  void reset_counts() {
    single_reads.clear();
    multi_reads.clear();
  }
  // ASSERT_TRUE leaves only this function when the put fails, so the calling test still runs on.
  void store(const std::string& key, std::string body) {
    ASSERT_TRUE(inner_.put(key, Bytes(std::move(body)), PutMode::overwrite()).has_value());
  }

 private:
  StoreResult<Bytes> shifted(const std::string& key, ByteRange r) {
    // Without this check the unsigned subtraction below would wrap to a huge offset. With shift
    // 1000, a range {1064, 1100} reads {64, 100} of the inner object.
    if (r.start < shift)
      return unexpected(ObjectStoreError::generic("Recording", "range below the shifted object"));
    return inner_.get_range(key, {r.start - shift, r.end - shift});
  }
  InMemoryObjectStore inner_;
};

const std::string kPath = "ns/sst/level0/x.pidx";

inline std::string build(PagedIndexKind kind, const std::vector<std::pair<std::string, std::string>>& entries) {
  PagedIndexBuilder b(kind);
  for (const auto& [k, v] : entries) {
    // The kind decides whether values go outside the leaves or inline. EXPECT is used because
    // ASSERT needs a function returning void, so a rejected entry is reported and the loop goes
    // on.
    auto r = paged_index::has_external_values(kind) ? b.push_value(k, v) : b.push_inline_value(k, v);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
  }
  return std::move(b).finish_bytes().value().to_string();
}

// Zero padding makes byte order equal numeric order for non-negative i: key_of(42) is "k", nine
// zeros, then "42", 12 bytes in all. The width must exceed the digit count, or the size_t
// subtraction wraps and the string constructor throws.
inline std::string key_of(int i, size_t width = 12) {
  std::string s = std::to_string(i);
  return "k" + std::string(width - 1 - s.size(), '0') + s;
}

// For non-negative i the length runs from 1 to 37, never empty: value_of(40) is "oooo", since 40 %
// 37 is 3 and 40 % 26 is 14.
inline std::string value_of(int i) { return std::string(1 + i % 37, static_cast<char>('a' + i % 26)); }

inline std::vector<std::pair<std::string, std::string>> sample_entries(int n) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < n; ++i) out.push_back({key_of(i), value_of(i)});
  return out;
}

inline Result<PagedLookupResult, StorageError> lookup(RecordingStore& store, PagedIndexKind kind,
                                                      std::vector<std::string> keys,
                                                      std::optional<uint64_t> cap = std::nullopt,
                                                      uint64_t base = 0, const ReadContext* ctx = nullptr) {
  return PagedIndex::lookup(store, kPath, base, kind, keys, cap, ctx);
}

// Call after the last edit to the page, which must lie wholly inside body. The checksum goes into
// the page's own bytes 12 to 15.
inline void reseal_page(std::string& body, uint64_t base, uint32_t page) {
  auto* p = reinterpret_cast<uint8_t*>(body.data() + base + 64 + size_t{page} * kPageSize);
  le::store_u32(p + 12, paged_index::page_crc({p, kPageSize}, true));
}

inline void reseal_header(std::string& body, uint64_t base = 0) {
  auto* h = reinterpret_cast<uint8_t*>(body.data() + base);
  Crc32 c;
  // Bytes 44 to 47 hold the checksum itself and are skipped, so the result does not depend on the
  // old value; the other 60 of the 64 header bytes are covered.
  c.update(std::span<const uint8_t>(h, 44));
  c.update(std::span<const uint8_t>(h + 48, 16));
  le::store_u32(h + 44, c.value());
}

// Assumes the index starts at offset 0 of body. The pointer dangles once body reallocates.
inline uint8_t* page_at(std::string& body, uint32_t page) {
  return reinterpret_cast<uint8_t*>(body.data() + 64 + size_t{page} * kPageSize);
}

inline Bytes built(PagedIndexKind kind, const std::vector<std::pair<std::string, std::string>>& entries) {
  return Bytes(build(kind, entries));
}

// Leaves checksums as they were; reseal the page or header afterwards to get past the checksum
// test.
inline void set_u32(std::string& s, size_t at, uint32_t v) {
  le::store_u32(reinterpret_cast<uint8_t*>(s.data() + at), v);
}

inline Result<PagedIndexHeader, StorageError> parse(const std::string& h,
                                                    PagedIndexKind expected = PagedIndexKind::Equality) {
  return PagedIndexHeader::parse(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(h.data()), h.size()), expected);
}

}  // namespace
}  // namespace korvel
