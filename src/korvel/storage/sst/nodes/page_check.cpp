/*
 * Converts a table of page bounds and digests to and from its stored block, and applies it to file
 * reads. For a file in memory, decode_file finds the block through the footer check and hands it
 * to decode. The decoded table then rides in the deleter of the footer's shared_ptr, from which
 * table_of recovers it. A file wrapped by checked passes each buffer it reads through verify
 * before returning it. A null table means there is nothing to check, and the footer or file passes
 * through unwrapped.
 */
#include "korvel/storage/sst/nodes/page_check.h"

#include <arrow/buffer.h>
#include <arrow/result.h>
#include <arrow/status.h>

#include <algorithm>
#include <cstring>

#include "korvel/core/hash.h"
#include "korvel/core/little_endian.h"
#include "korvel/core/str_cat.h"
#include "korvel/storage/cache/weigh.h"
#include "korvel/storage/sst/nodes/footer_check.h"
#include "korvel/storage/sst/nodes/parquet_file.h"

namespace korvel::nodes::page_check {
namespace {

// The parsed footer keeps its table beside it, weighed by the caches; only
// this file puts anything there, so what is kept is always a PageTable.
using Keeper = cache::MetadataWithBeside;

class CheckedFile final : public parquet_file::BufferReadFile {
 public:
  CheckedFile(std::shared_ptr<arrow::io::RandomAccessFile> inner, std::shared_ptr<const PageTable> table)
      : inner_(std::move(inner)), table_(std::move(table)) {}

  arrow::io::RandomAccessFile& inner() const { return *inner_; }

  arrow::Status Close() override { return inner_->Close(); }
  bool closed() const override { return inner_->closed(); }
  arrow::Result<int64_t> GetSize() override { return inner_->GetSize(); }

  // The buffer's actual size is checked, not nbytes, so a short read that cuts a page fails in
  // verify.
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes) override {
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> buffer, inner_->ReadAt(position, nbytes));
    auto ok = verify(*table_, static_cast<uint64_t>(position), {buffer->data(), static_cast<size_t>(buffer->size())});
    if (!ok) return arrow::Status::IOError(ok.error());
    return buffer;
  }

 private:
  std::shared_ptr<arrow::io::RandomAccessFile> inner_;
  std::shared_ptr<const PageTable> table_;
};

}  // namespace

// Bounds must number one more than digests, since only the digest count is stored. Two pages give
// 3 bounds and 2 digests, 40 bytes, plus the 16-byte trailer: 56.
std::vector<uint8_t> encode(const PageTable& table) {
  std::vector<uint8_t> out((table.bounds.size() + table.digests.size()) * 8 + kTrailerBytes);
  uint8_t* p = out.data();
  for (uint64_t b : table.bounds) {
    le::store_u64(p, b);
    p += 8;
  }
  for (uint64_t d : table.digests) {
    le::store_u64(p, d);
    p += 8;
  }
  le::store_u64(p, table.digests.size());
  std::memcpy(p + 8, kMagic.data(), kMagic.size());
  return out;
}

Result<std::shared_ptr<const PageTable>, std::string> decode(std::span<const uint8_t> region, uint64_t region_start) {
  const size_t size = region.size();
  if (size < kTrailerBytes || std::memcmp(region.data() + size - kMagic.size(), kMagic.data(), kMagic.size()) != 0) {
    return std::shared_ptr<const PageTable>();
  }
  const uint64_t n = le::load_u64(region.data() + size - kTrailerBytes);
  const uint64_t room = size - kTrailerBytes;
  // Dividing instead of multiplying n keeps a huge count from overflowing, and testing room first
  // keeps room - 8 from wrapping. With room 40, at most (40 - 8) / 16 = 2 pages fit.
  if (room < 8 || n > (room - 8) / 16) {
    return unexpected(str_cat("node SST page check of ", n, " pages does not fit its ", room, " bytes"));
  }
  // Counted back from the trailer, because other bytes may precede the block in the region.
  const uint8_t* p = region.data() + room - (2 * n + 1) * 8;
  auto table = std::make_shared<PageTable>();
  table->bounds.resize(n + 1);
  table->digests.resize(n);
  for (uint64_t& b : table->bounds) {
    b = le::load_u64(p);
    p += 8;
  }
  for (uint64_t& d : table->digests) {
    d = le::load_u64(p);
    p += 8;
  }
  // verify binary-searches the bounds and subtracts neighbours, so both need strict ascent. A lone
  // bound (n = 0) passes and checks nothing later.
  for (size_t i = 1; i < table->bounds.size(); ++i) {
    if (table->bounds[i] <= table->bounds[i - 1]) {
      return unexpected(str_cat("node SST page check bounds do not ascend at ", i));
    }
  }
  if (table->bounds.back() > region_start) {
    return unexpected(str_cat("node SST page check reaches ", table->bounds.back(), ", past the column chunks at ",
                              region_start));
  }
  return std::shared_ptr<const PageTable>(std::move(table));
}

Result<std::shared_ptr<const PageTable>, std::string> decode_file(std::span<const uint8_t> file) {
  namespace fc = footer_check;
  if (file.size() < fc::kTrailerBytes) return std::shared_ptr<const PageTable>();
  const std::optional<uint64_t> footer = fc::footer_start(file.last(fc::kTrailerBytes), file.size());
  // A footer offset smaller than the check block would make the next subtraction wrap.
  if (!footer || *footer < fc::kBlockBytes) return std::shared_ptr<const PageTable>();
  const uint64_t block = *footer - fc::kBlockBytes;
  const std::optional<uint64_t> covered = fc::covered_start(file.subspan(block, fc::kBlockBytes));
  if (!covered || *covered > block) return std::shared_ptr<const PageTable>();
  return decode(file.subspan(*covered, block - *covered), *covered);
}

Result<void, std::string> verify(const PageTable& table, uint64_t at, std::span<const uint8_t> bytes) {
  const std::vector<uint64_t>& bounds = table.bounds;
  const uint64_t end = at + bytes.size();
  // Bytes outside the bounds have no digest, so a read entirely there succeeds unhashed. The size
  // test comes first because front and back need an element.
  if (bounds.size() < 2 || end <= bounds.front() || at >= bounds.back()) return {};
  // The unit holding the read's first checked byte.
  size_t u = at <= bounds.front()
                 ? 0
                 : static_cast<size_t>(std::upper_bound(bounds.begin(), bounds.end(), at) - bounds.begin()) - 1;
  // With bounds 4, 100, 250, a read of [100, 250) starts at unit 1 and hashes its 150 bytes; a
  // read of [90, 250) starts at unit 0 and fails, as that unit began at 4.
  for (; u + 1 < bounds.size() && bounds[u] < end; ++u) {
    if (bounds[u] < at || bounds[u + 1] > end) {
      return unexpected(str_cat("node SST page check: a read of [", at, ", ", end, ") holds part of the page at [",
                                bounds[u], ", ", bounds[u + 1], ")"));
    }
    const uint64_t actual = xxh3_64(bytes.subspan(bounds[u] - at, bounds[u + 1] - bounds[u]));
    if (actual != table.digests[u]) {
      return unexpected(str_cat("node SST page at [", bounds[u], ", ", bounds[u + 1], ") xxhash mismatch: stored ",
                                table.digests[u], ", computed ", actual));
    }
  }
  return {};
}

std::shared_ptr<parquet::FileMetaData> with_table(std::shared_ptr<parquet::FileMetaData> metadata,
                                                  std::shared_ptr<const PageTable> table) {
  if (!table || !metadata) return metadata;
  // Taken before the move below empties metadata. The new pointer has the same address but its own
  // control block, whose deleter holds the original owner and the table.
  parquet::FileMetaData* raw = metadata.get();
  // Capacity, not size, so the weight counts the memory allocated.
  const uint64_t bytes = 8 * (table->bounds.capacity() + table->digests.capacity());
  return std::shared_ptr<parquet::FileMetaData>(raw, Keeper{std::move(metadata), std::move(table), bytes});
}

std::shared_ptr<const PageTable> table_of(const std::shared_ptr<parquet::FileMetaData>& metadata) {
  // get_deleter matches the exact deleter type, so a pointer not made by with_table yields null
  // here.
  const Keeper* keeper = std::get_deleter<Keeper>(metadata);
  return keeper ? std::static_pointer_cast<const PageTable>(keeper->beside) : nullptr;
}

std::shared_ptr<arrow::io::RandomAccessFile> checked(std::shared_ptr<arrow::io::RandomAccessFile> file,
                                                     std::shared_ptr<const PageTable> table) {
  if (!table) return file;
  return std::make_shared<CheckedFile>(std::move(file), std::move(table));
}

// Removes one wrapper only. The reference is borrowed, so the wrapper must stay alive while it is
// used.
arrow::io::RandomAccessFile& unchecked(arrow::io::RandomAccessFile& file) {
  if (const auto* c = dynamic_cast<const CheckedFile*>(&file)) return c->inner();
  return file;
}

}  // namespace korvel::nodes::page_check
