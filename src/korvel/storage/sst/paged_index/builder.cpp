/*
 * Builds a paged index from keys pushed in strictly ascending order: entries gather in one leaf
 * body, full leaves become fixed-size pages, and the finish stacks internal pages on them until
 * one root is left and then fills in the header. Values sit either inside the leaf or in a
 * separate region, in memory or in a spool file, to which the leaf entry points by offset, length
 * and CRC. After a failed push the counters and the leaf may already have moved on. The functions
 * at the end pair two such builders, one from node id to row ordinal and one from node id to
 * encoded record, and join them into one object.
 */
#include "korvel/storage/sst/paged_index/builder.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "korvel/core/hash.h"
#include "korvel/core/little_endian.h"
#include "korvel/core/parallel_parts.h"
#include "korvel/storage/objstore/mapped_file.h"
#include "korvel/storage/sst/exact_record.h"

namespace korvel {

using namespace paged_index;

namespace {

StorageError invariant(std::string message) { return StorageError::invariant(std::move(message)); }

std::span<const uint8_t> as_span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// An external entry stores its value length as a u32, so a longer value could not be recorded.
constexpr uint64_t kMaxValueSize = std::numeric_limits<uint32_t>::max();
// 16 x ids stays below 2^32.
constexpr uint64_t kMaxPostingIds = 0x0FFFFFFF;
constexpr size_t kInternalEntryOverhead = 6;  // u16 key length + u32 child page
constexpr size_t kInlineEntryOverhead = 4;    // u16 key length + u16 value length
constexpr size_t kSpoolReadChunk = 65536;

static_assert(sizeof(NodeId) == 16, "postings are NodeIds back to back");

}  // namespace

// The kind alone decides where values go: node records are spooled, and other kinds keep their
// values in memory. The mode in turn decides which finish method is accepted.
PagedIndexBuilder::PagedIndexBuilder(PagedIndexKind kind)
    : kind_(kind),
      mode_(kind == PagedIndexKind::NodeRecord ? ValueMode::SpooledNoFile : ValueMode::InMemory) {
  // Reserved for the header, written at the finish.
  (void)paged_.append(std::string(kHeaderSize, '\0'));
  leaf_body_.reserve(kPageBodySize);
}

// Admits one entry of entry_size bytes, overheads included, and returns the key length for the
// caller to write. The caller must then append exactly entry_size bytes to leaf_body_, since the
// page-fit test counts on it.
Result<uint16_t, StorageError> PagedIndexBuilder::begin_entry(std::string_view key,
                                                              uint64_t entry_size) {
  if (key.size() > kMaxKeySize) return unexpected(invariant("paged-index key exceeds 65535 bytes"));
  // std::string compares bytes as unsigned chars, a proper prefix first.
  if (last_key_ && std::string_view(*last_key_) >= key)
    return unexpected(invariant("paged-index input keys must be strictly ascending"));
  // Tested before the leaf is closed, because an entry larger than a whole page body would not fit
  // an empty leaf either.
  if (entry_size > kPageBodySize)
    return unexpected(invariant("paged-index leaf entry does not fit in one page"));
  // Closing the leaf must come before last_key_ is changed below: finish_leaf takes last_key_ as
  // the separator, which has to be the last key of the old leaf and not the one being admitted.
  if (leaf_entries_ > 0 && leaf_body_.size() + entry_size > kPageBodySize)
    KORVEL_TRY(finish_leaf());
  if (leaf_entries_ == std::numeric_limits<uint32_t>::max())
    return unexpected(invariant("paged-index leaf entry count overflow"));
  ++leaf_entries_;
  if (total_entries_ == std::numeric_limits<uint64_t>::max())
    return unexpected(invariant("paged-index entry count overflow"));
  ++total_entries_;
  if (last_key_) last_key_->assign(key);
  else last_key_.emplace(key);
  return static_cast<uint16_t>(key.size());
}

Result<void, StorageError> PagedIndexBuilder::push_inline_value(std::string_view key,
                                                                std::string_view value) {
  if (has_external_values(kind_))
    return unexpected(invariant("external paged index received an inline value"));
  const uint16_t key_len = KORVEL_TRY(begin_entry(key, uint64_t{key.size()} + value.size() + kInlineEntryOverhead));
  le::append_u16(leaf_body_, key_len);
  leaf_body_.append(key);
  // The admitted entry fits a page, so the value is below 4080 bytes.
  le::append_u16(leaf_body_, static_cast<uint16_t>(value.size()));
  leaf_body_.append(value);
  return {};
}

// Length of the value region so far, which is also the offset the next value will get. In spooled
// mode it includes bytes still waiting in spool_pending_ and leaves out the reserved front.
uint64_t PagedIndexBuilder::value_region_len() const {
  return mode_ == ValueMode::InMemory ? values_.size() : spooled_len_;
}

// Writes the leaf entry for a value that is not stored yet. It must run before store_value,
// because the offset it records is the current end of the region: values of 100 and 40 bytes get
// offsets 0 and 100.
Result<void, StorageError> PagedIndexBuilder::append_external_entry(std::string_view key,
                                                                    uint64_t value_len,
                                                                    uint32_t value_crc) {
  // Spooled values are counted in spooled_len_, so the sum is tested here, before the entry is
  // written and before store_value adds to it.
  if (mode_ != ValueMode::InMemory &&
      spooled_len_ > std::numeric_limits<uint64_t>::max() - value_len)
    return unexpected(invariant("paged-index value region exceeds u64"));
  const uint16_t key_len =
      KORVEL_TRY(begin_entry(key, uint64_t{key.size()} + kExternalEntryOverhead));
  // The fields after the key length and key are offset (8 bytes), length (4) and CRC (4), so the
  // entry takes 18 bytes besides the key.
  le::append_u16(leaf_body_, key_len);
  leaf_body_.append(key);
  le::append_u64(leaf_body_, value_region_len());
  le::append_u32(leaf_body_, static_cast<uint32_t>(value_len));
  le::append_u32(leaf_body_, value_crc);
  return {};
}

// Appends the bytes to the value region. In spooled mode the file is created with the first value,
// so a builder that receives none finishes without a file.
Result<void, StorageError> PagedIndexBuilder::store_value(std::span<const uint8_t> value) {
  if (mode_ == ValueMode::InMemory) return values_.append(value);
  if (mode_ == ValueMode::SpooledNoFile) {
    spool_.emplace(KORVEL_TRY(SpoolFile::create()));
    mode_ = ValueMode::SpooledFile;
    if (spool_front_ > 0) {
      // Room kept for the pages: the file is to be the object itself.
      spool_->write_behind();
      KORVEL_TRY(spool_->seek(spool_front_));
    }
  }
  // Gathered before they reach the file: a write per value (a million for
  // a million nodes) costs a system call each and has the file system zero
  // every page it starts.
  spool_pending_.append(reinterpret_cast<const char*>(value.data()), value.size());
  spooled_len_ += value.size();
  if (spool_pending_.size() >= kSpoolWriteBytes) return write_spool_pending();
  return {};
}

// Sets aside bytes at the start of the spool file for the index pages. It has an effect only in
// spooled mode before the first value, because the file position is set when the file is created;
// later calls are ignored.
void PagedIndexBuilder::reserve_spool_front(uint64_t bytes) {
  if (mode_ == ValueMode::SpooledNoFile) spool_front_ = bytes;
}

// Hands the gathered values to the file in one write. The finish calls it again for the remainder
// that did not reach kSpoolWriteBytes.
Result<void, StorageError> PagedIndexBuilder::write_spool_pending() {
  if (spool_pending_.empty()) return {};
  KORVEL_TRY(spool_->write_all(as_span(spool_pending_)));
  spool_pending_.clear();
  return {};
}

Result<void, StorageError> PagedIndexBuilder::push_value(std::string_view key,
                                                         std::string_view value) {
  return push_value(key, value, crc32_ieee(value));
}

// The CRC goes into the entry as given and is not recomputed here, so a caller that already has it
// saves a pass over the value.
Result<void, StorageError> PagedIndexBuilder::push_value(std::string_view key, std::string_view value,
                                                         uint32_t value_crc) {
  if (!has_external_values(kind_))
    return unexpected(invariant("inline paged index received an external value"));
  if (value.size() > kMaxValueSize) return unexpected(invariant("paged-index value exceeds 4 GiB"));
  KORVEL_TRY(append_external_entry(key, value.size(), value_crc));
  return store_value(as_span(value));
}

Result<void, StorageError> PagedIndexBuilder::push_posting(std::string_view key,
                                                           std::span<const NodeId> ids) {
  if (!has_external_values(kind_))
    return unexpected(invariant("inline paged index received an external posting"));
  if (ids.size() > kMaxPostingIds) return unexpected(invariant("equality posting exceeds 4 GiB"));
  // Routed through the same value storage as push_value, so a spooled
  // builder keeps the posting in its spool rather than in a region that
  // would never reach the object.
  const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ids.data()),
                                              ids.size() * sizeof(NodeId));
  KORVEL_TRY(append_external_entry(key, bytes.size(), crc32_ieee(bytes)));
  return store_value(bytes);
}

// Closes the current leaf and holds its page back, writing the previously held one. A leaf carries
// the number of its successor, and whether there is one is not known until another leaf closes or
// the build ends.
Result<void, StorageError> PagedIndexBuilder::finish_leaf() {
  if (leaf_entries_ == 0) return {};
  if (leaf_separators_.size() >= kNoPage)
    return unexpected(invariant("paged-index page count exceeds u32"));
  leaf_separators_.push_back(*last_key_);
  // Leaves are written first and numbered from 0, so the count after the push is the number of the
  // following page: the first leaf gets 1 as its next page.
  const auto next = static_cast<uint32_t>(leaf_separators_.size());
  if (!held_leaf_.empty()) {
    page_.swap(held_leaf_);
    KORVEL_TRY(append_page());
  }
  held_leaf_.clear();
  KORVEL_TRY(encode_page(held_leaf_, kLeafPage, version2_, leaf_entries_, next, leaf_body_));
  leaf_body_.clear();
  leaf_entries_ = 0;
  return {};
}

// Writes page_ and empties it. page_count_ before the call is the number this page gets, which the
// internal levels rely on.
Result<void, StorageError> PagedIndexBuilder::append_page() {
  KORVEL_TRY(paged_.append(page_));
  page_.clear();
  ++page_count_;
  return {};
}

// Writes the last leaf, the internal levels and the header, in that order. Page numbers follow the
// order of writing, so children are on file before the parent that names them.
Result<void, StorageError> PagedIndexBuilder::finish_pages() {
  KORVEL_TRY(finish_leaf());
  // An index without entries still gets one empty leaf with an empty separator. That gives it a
  // root at page 0 and lets the code below run unchanged.
  if (leaf_separators_.empty()) {
    leaf_separators_.emplace_back();
    KORVEL_TRY(encode_page(page_, kLeafPage, version2_, 0, kNoPage, {}));
  } else {
    // The held leaf was encoded as if another followed. Now that it is known to be the last, its
    // next page becomes kNoPage, and the CRC has to be computed again after that change.
    page_.swap(held_leaf_);
    auto* last = reinterpret_cast<uint8_t*>(page_.data());
    le::store_u32(last + kPageNextOffset, kNoPage);
    le::store_u32(last + kPageCrcOffset, page_crc({last, kPageSize}, version2_));
  }
  KORVEL_TRY(append_page());
  // The swap frees the buffer, which clear() would keep.
  std::string().swap(held_leaf_);

  // Every separator of an upper level is the separator of some leaf, so the
  // levels hold views of leaf_separators_.
  struct Node {
    std::string_view separator;
    uint32_t page;
  };
  std::vector<Node> level;
  level.reserve(leaf_separators_.size());
  for (size_t i = 0; i < leaf_separators_.size(); ++i)
    level.push_back({leaf_separators_[i], static_cast<uint32_t>(i)});

  std::string body;
  body.reserve(kPageBodySize);
  // Each round packs the pages of one level into internal pages until a single page, the root, is
  // left. If a page held 3 entries, leaves 0 to 6 would get parents 7, 8 and 9, and page 10 would
  // be the root.
  while (level.size() > 1) {
    std::vector<Node> upper;
    uint32_t entries = 0;
    std::string_view last_separator;
    auto close_page = [&]() -> Result<void, StorageError> {
      // kNoPage marks the absence of a page, so it cannot be used as a page number.
      const uint64_t page = page_count_;
      if (page >= kNoPage) return unexpected(invariant("paged-index page count exceeds u32"));
      KORVEL_TRY(encode_page(page_, kInternalPage, version2_, entries, kNoPage, body));
      KORVEL_TRY(append_page());
      // The parent is known above by the separator of its last child, which is the largest key
      // below it.
      upper.push_back({last_separator, static_cast<uint32_t>(page)});
      body.clear();
      entries = 0;
      return {};
    };
    for (const Node& node : level) {
      if (node.separator.size() > kMaxKeySize)
        return unexpected(invariant("paged-index separator too long"));
      if (kInternalEntryOverhead + node.separator.size() + body.size() > kPageBodySize) {
        if (body.empty())
          return unexpected(invariant("paged-index separator does not fit in one page"));
        KORVEL_TRY(close_page());
      }
      le::append_u16(body, static_cast<uint16_t>(node.separator.size()));
      body.append(node.separator);
      le::append_u32(body, node.page);
      ++entries;
      last_separator = node.separator;
    }
    // The last page of the level is still open here. It has at least one entry, because a page is
    // closed only when another node is about to be added.
    KORVEL_TRY(close_page());
    // Separators too long to share a page leave every level as wide as the
    // one below; without this check the loop would never end.
    if (upper.size() >= level.size())
      return unexpected(invariant(std::string(kSeparatorsTooLongMessage)));
    level = std::move(upper);
  }

  PagedIndexHeader header;
  header.entry_count = total_entries_;
  // Taken after the last page is written, so the values start right behind the pages. The offset
  // counts from the start of this index, not of an object that holds several.
  header.values_offset = paged_.size();
  header.root_page = level.front().page;
  header.page_count = static_cast<uint32_t>(page_count_);
  header.leaf_page_count = static_cast<uint32_t>(leaf_separators_.size());
  header.kind = kind_;
  header.version2 = version2_;
  header.owner = owner_;
  const std::string encoded = header.encode();
  // The header goes last because the counts, the root and the values offset are known only now;
  // its room was taken at construction.
  return paged_.overwrite(0, {reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size()});
}

Result<PagedIndexParts, StorageError> PagedIndexBuilder::finish_parts() && {
  if (mode_ != ValueMode::InMemory)
    return unexpected(invariant("spooled paged-index values require finish_spooled_parts"));
  KORVEL_TRY(finish_pages());
  Bytes paged = KORVEL_TRY(std::move(paged_).finish());
  return PagedIndexParts{std::move(paged), KORVEL_TRY(std::move(values_).finish())};
}

// Counterpart of finish_parts for spooled values: the pages come back as bytes and the values as a
// file positioned at the first value.
Result<SpooledPagedIndexParts, StorageError> PagedIndexBuilder::finish_spooled_parts() && {
  if (mode_ == ValueMode::InMemory)
    return unexpected(invariant("in-memory paged-index values require finish_parts"));
  auto finish = [&]() -> Result<void, StorageError> {
    KORVEL_TRY(finish_pages());
    if (!spool_) return {};
    KORVEL_TRY(write_spool_pending());
    // The size must be the reserved front plus every value byte, so this can only be tested after
    // the pending bytes are written. A file of another length would make the offsets in the leaves
    // wrong.
    if (KORVEL_TRY(spool_->file_size()) != spool_front_ + spooled_len_)
      return unexpected(invariant("node-record spool length changed while building sidecar"));
    KORVEL_TRY(spool_->sync());
    // Writing left the position at the end of the file; a reader of the result starts at the
    // values.
    return spool_->seek(spool_front_);
  };
  // The spool file is dropped before the error is returned.
  if (auto done = finish(); !done) {
    spool_.reset();
    return unexpected(std::move(done).error());
  }
  // Without a file nothing was spooled, so the length is 0.
  Bytes paged = KORVEL_TRY(std::move(paged_).finish());
  // A front may have been reserved although no value arrived; without a file there is nothing to
  // skip.
  const uint64_t front = spool_ ? spool_front_ : 0;
  return SpooledPagedIndexParts{std::move(paged), std::move(spool_), spooled_len_, front};
}

// Returns the whole index as one piece, pages first and values directly behind them, which is
// where values_offset in the header points. When there are no values the pages are returned as
// they are, without the copy.
Result<Bytes, StorageError> PagedIndexBuilder::finish_bytes() && {
  // Assembled in a spill buffer, so a large body is handed back as a map
  // of its file rather than a copy in memory.
  SpillBuffer body;
  body.write_behind();
  if (mode_ == ValueMode::InMemory) {
    if (values_.size() == 0) {
      PagedIndexParts parts = KORVEL_TRY(std::move(*this).finish_parts());
      return std::move(parts.paged);
    }
    KORVEL_TRY(finish_pages());
    KORVEL_TRY(paged_.for_each_piece([&](std::span<const uint8_t> p) { return body.append(p); }));
    KORVEL_TRY(values_.for_each_piece([&](std::span<const uint8_t> p) { return body.append(p); }));
    return std::move(body).finish();
  }
  SpooledPagedIndexParts parts = KORVEL_TRY(std::move(*this).finish_spooled_parts());
  if (!parts.spool) return parts.paged;
  KORVEL_TRY(body.append(parts.paged.span()));
  std::string chunk(kSpoolReadChunk, '\0');
  uint64_t left = parts.spool_len;
  while (left > 0) {
    // The read is capped at what is left, so 150000 bytes take reads of up to 65536, 65536 and
    // 18928 bytes. A short read just leads to another round, and an early end of file leaves a
    // remainder that is refused below.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), left));
    const size_t n = KORVEL_TRY(parts.spool->read_some({reinterpret_cast<uint8_t*>(chunk.data()), want}));
    if (n == 0) break;
    KORVEL_TRY(body.append(std::string_view(chunk.data(), n)));
    left -= n;
  }
  if (left != 0) return unexpected(invariant("node-record spool length changed while building sidecar"));
  return std::move(body).finish();
}

namespace paged_index {

// Encodes before either builder is touched, so a failure to encode leaves both in step.
Result<void, StorageError> push_node_row(PagedIndexBuilder& locator, PagedIndexBuilder& record,
                                         const std::optional<std::span<const uint8_t>>& payload,
                                         const NodeId& id, uint64_t lsn, zstd::Compressor& compressor,
                                         uint64_t& ordinal, int level) {
  const std::string exact = KORVEL_TRY(ExactNodeRecord::encode(payload, id, lsn, compressor, level));
  return push_encoded_node_row(locator, record, exact, id, ordinal);
}

// Gives both builders the same key: the record builder gets the encoded record and the locator the
// row ordinal as 8 little-endian bytes. Ids must therefore ascend strictly, and a failure between
// the two pushes leaves the record builder one entry ahead.
Result<void, StorageError> push_encoded_node_row(PagedIndexBuilder& locator, PagedIndexBuilder& record,
                                                 std::string_view exact, const NodeId& id,
                                                 uint64_t& ordinal) {
  const std::string_view key(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
  KORVEL_TRY(record.push_value(key, exact));
  std::string ord(8, '\0');
  le::store_u64(reinterpret_cast<uint8_t*>(ord.data()), ordinal);
  KORVEL_TRY(locator.push_inline_value(key, ord));
  if (ordinal == std::numeric_limits<uint64_t>::max()) return unexpected(node_locator_overflow_error());
  ++ordinal;
  return {};
}

// Encodes rows 0 to n-1, possibly on several threads, so row must bear being called concurrently.
// There must be at least one compressor when n is not 0. The result keeps the id pointers that row
// returned, so those ids have to outlive it.
EncodedNodeRows encode_node_rows(size_t n, const std::function<NodeRowRef(size_t)>& row,
                                 std::span<zstd::Compressor> compressors, int level) {
  // The least rows worth a thread of their own.
  constexpr uint64_t kRecordsPerEncoder = 2048;
  EncodedNodeRows out;
  // Filled with an error first: a part stops at its first failure, and the rows behind it must not
  // pass for encoded ones.
  out.records.assign(n, unexpected(StorageError::invariant("exact node record not encoded")));
  out.ids.resize(n);
  // No more parts than compressors, since each part uses its own.
  const size_t parts = std::max<size_t>(1, std::min(compressors.size(), parts_for(n, kRecordsPerEncoder)));
  run_parts(parts, [&](size_t part) {
    // The bounds leave no gap and no overlap: 10 rows in 3 parts give 0 to 2, 3 to 5 and 6 to 9.
    for (size_t i = n * part / parts; i < n * (part + 1) / parts; ++i) {
      const NodeRowRef r = row(i);
      out.ids[i] = r.id;
      out.records[i] = ExactNodeRecord::encode(r.payload, *r.id, r.lsn, compressors[part], level);
      if (!out.records[i]) return;
    }
  });
  return out;
}

// Pushes in row order whichever thread encoded a row, and stops at the first row that failed. Rows
// before it stay in the builders and ordinal has counted them.
Result<void, StorageError> push_encoded_node_rows(PagedIndexBuilder& locator, PagedIndexBuilder& record,
                                                  EncodedNodeRows rows, uint64_t& ordinal) {
  for (size_t i = 0; i < rows.records.size(); ++i) {
    const std::string& exact = KORVEL_TRY(std::move(rows.records[i]));
    KORVEL_TRY(push_encoded_node_row(locator, record, exact, *rows.ids[i], ordinal));
  }
  return {};
}

Result<void, StorageError> push_node_rows(PagedIndexBuilder& locator, PagedIndexBuilder& record, size_t n,
                                          const std::function<NodeRowRef(size_t)>& row,
                                          std::span<zstd::Compressor> compressors, uint64_t& ordinal) {
  return push_encoded_node_rows(locator, record, encode_node_rows(n, row, compressors), ordinal);
}

// Joins both indexes into one object laid out as locator pages, locator values if there are any,
// record pages and record values. Both builders are consumed.
Result<NodeLocatorParts, StorageError> finish_node_locator(PagedIndexBuilder locator,
                                                           PagedIndexBuilder record,
                                                           uint64_t rows, std::string_view object_name) {
  // Equal counts catch a pair that got out of step or a caller that pushed another number of rows
  // than it claims.
  if (locator.entry_count() != rows || record.entry_count() != rows)
    return unexpected(invariant("node locator and exact-record builders are misaligned"));
  if (!object_name.empty()) {
    locator.name_object(object_name);
    record.name_object(object_name);
  }
  const uint64_t entries = locator.entry_count();
  PagedIndexParts loc = KORVEL_TRY(std::move(locator).finish_parts());
  SpooledPagedIndexParts rec = KORVEL_TRY(std::move(record).finish_spooled_parts());

  NodeLocatorParts out;
  for (Bytes* part : {&loc.paged, &loc.values, &rec.paged})
    if (!part->empty()) out.parts.push_back(std::move(*part));
  // The spooled values count towards the object size although they are not among the parts.
  uint64_t total = rec.spool_len;
  for (const Bytes& part : out.parts)
    if (__builtin_add_overflow(total, uint64_t{part.size()}, &total))
      return unexpected(invariant("node locator sidecar size exceeds u64"));
  out.total_size = total;
  out.entry_count = entries;
  // The test is for an exact fit, as a gap or an overlap would shift the record values. With a
  // front of 12288 bytes, the parts must add up to 12288; anything else takes the path below,
  // where parts and spool are returned separately.
  if (rec.spool && rec.spool_front != 0 && rec.spool_front == total - rec.spool_len) {
    // The parts fill the room left before the values: the file is the whole
    // object, which a file store can take in without a copy.
    uint64_t at = 0;
    for (const Bytes& part : out.parts) {
      KORVEL_TRY(rec.spool->write_at(at, part.span()));
      at += part.size();
    }
    // The map takes the descriptor over and keeps it for the store.
    auto mapped = map_file_read_only(std::move(*rec.spool).release(), total);
    if (!mapped) return unexpected(StorageError(std::move(mapped).error()));
    out.parts.clear();
    out.parts.push_back(std::move(*mapped));
    return out;
  }
  // The receiver has to put the parts first and then spool_len bytes of the file from spool_offset
  // on.
  out.spool = std::move(rec.spool);
  out.spool_offset = rec.spool_front;
  out.spool_len = rec.spool_len;
  return out;
}

// Computes in advance how many bytes the pages and headers of both indexes will take for this many
// rows, for use with reserve_spool_front. The result is 0, meaning no reservation, when an index
// would need too many pages. The arithmetic has to follow the way begin_entry and finish_pages
// fill pages, or the exact fit in finish_node_locator is lost.
uint64_t node_locator_front_bytes(uint64_t rows) {
  constexpr uint64_t kKey = sizeof(NodeId);
  // Every key is a node id, so every leaf holds as many entries as fit and
  // every separator is one id long.
  auto index_bytes = [rows](uint64_t entry) -> std::optional<uint64_t> {
    const uint64_t per_leaf = kPageBodySize / entry;
    // Rounds up without the addition that could overflow for a huge row count; no rows still need
    // one empty leaf.
    uint64_t level = rows == 0 ? 1 : rows / per_leaf + (rows % per_leaf != 0);
    // More pages than a page number counts: the build will refuse it.
    if (level >= kNoPage) return std::nullopt;
    uint64_t pages = level;
    const uint64_t per_internal = kPageBodySize / (kInternalEntryOverhead + kKey);
    // Repeats the level building of finish_pages in numbers. With 100 entries per leaf and 50 per
    // internal page, 10001 rows would give 101 leaves, 3 pages above them and a root, 105 pages in
    // all.
    while (level > 1) {
      level = (level + per_internal - 1) / per_internal;
      pages += level;
    }
    return kHeaderSize + pages * kPageSize;
  };
  // A locator entry is 16 bytes of id, 8 of ordinal and 4 of lengths, 28 in all. The record index
  // counts just its leaf entries, as its values lie behind the front.
  const auto locator = index_bytes(kKey + sizeof(uint64_t) + kInlineEntryOverhead);
  const auto record = index_bytes(kKey + kExternalEntryOverhead);
  return locator && record ? *locator + *record : 0;
}

StorageError node_locator_overflow_error() {
  return invariant("node locator exceeds u64 row ordinals");
}

}  // namespace paged_index
}  // namespace korvel
