/*
 * Stores, lists, reads and compares the objects that hold WAL segments, one object per sequence
 * number. Writing and comparing both regenerate the segment's bytes from records and layout
 * through a SegmentFramer, one chunk at a time, once check_layout has accepted the pair. Reading
 * fetches a whole body and decodes it; the overload for a manifest entry also compares the last
 * LSN, while the digest is a separate call on the body it returns. No state is kept between calls.
 */
#include "korvel/storage/session/wal_objects.h"

#include <algorithm>

#include "korvel/core/hash.h"
#include "korvel/core/int_text.h"
#include "korvel/core/str_cat.h"

namespace korvel::wal {

namespace {

// Chunks of this size are framed and written in turn.
constexpr size_t kSegmentChunkBytes = size_t{4} << 20;

// The segment's bytes as a stream of chunks. A chunk buffer that its
// consumer no longer holds is reused for the next chunk.
class SegmentStream : public ByteStream {
 public:
  SegmentStream(std::span<const WalRecord> records, const SegmentLayout& layout) : framer_(records, layout) {}

  // An empty optional ends the stream. A 9 MiB segment comes out as chunks of 4, 4 and 1 MiB, then
  // the empty optional.
  StoreResult<std::optional<Bytes>> next() override {
    const size_t want = std::min(framer_.remaining(), kSegmentChunkBytes);
    if (want == 0) return std::optional<Bytes>{};
    // A use count above one means a Bytes handed out earlier still shares the string; refilling it
    // would change that chunk under its consumer.
    if (!buffer_ || buffer_.use_count() > 1) buffer_ = std::make_shared<std::string>();
    buffer_->resize_and_overwrite(want, [&](char* p, size_t n) { return framer_.fill({p, n}); });
    const auto* data = reinterpret_cast<const uint8_t*>(buffer_->data());
    return std::optional<Bytes>(Bytes(std::shared_ptr<const void>(buffer_), data, buffer_->size()));
  }

 private:
  SegmentFramer framer_;
  std::shared_ptr<std::string> buffer_;
};

// Compares only the record count and the total size; the CRC values are taken as given. Callers
// run it before touching the store, because layout.size is the length announced to the put and the
// bound of the compare loop.
Result<void, StorageError> check_layout(std::span<const WalRecord> records, const SegmentLayout& layout) {
  if (layout.record_crcs.size() != records.size() || layout.size != segment_size(records)) {
    return unexpected(StorageError::invariant("WAL segment layout does not match its records"));
  }
  return {};
}

}  // namespace

Result<void, StorageError> put_segment(const StoreHandle& store, uint64_t seq,
                                       std::span<const WalRecord> records) {
  // The temporary layout lives until the end of this full expression, so it outlasts the streamed
  // put that reads it.
  return put_segment_streamed(store, seq, records, layout_segment(records));
}

Result<void, StorageError> put_segment_streamed(const StoreHandle& store, uint64_t seq,
                                                std::span<const WalRecord> records,
                                                const SegmentLayout& layout) {
  KORVEL_TRY(check_layout(records, layout));
  SegmentStream body(records, layout);
  // Deferred: only the manifest that lists the segment makes it reachable,
  // and the flushed put of that manifest's pointer copy flushes it first.
  // Uncached: a segment is read back only by recovery.
  auto put = store.store->put_streamed(store.paths.wal_segment(seq), body, layout.size,
                                       PutMode::create().deferred_flush().write_uncached());
  if (put) return {};
  // The create mode turns a taken sequence number into this error; it becomes a Precondition so
  // that callers can tell it from a failing store.
  if (put.error().is_already_exists()) {
    return unexpected(StorageError::precondition(
        "WAL segment " + std::to_string(seq) + " already exists; another writer raced ahead"));
  }
  return unexpected(StorageError(std::move(put).error()));
}

// Each digit adds four bits, so "1f" gives 1, then 1 * 16 + 15 = 31. Length is not checked: "001f"
// is 31 too, and two file names can share a number.
std::optional<uint64_t> parse_segment_seq(std::string_view stem) {
  if (stem.starts_with('+')) stem.remove_prefix(1);
  if (stem.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : stem) {
    uint64_t d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint64_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Tested before the shift, which would drop the top four bits. Sixteen f digits still fit and
    // give UINT64_MAX; a seventeenth digit fails. Leading zeros keep v at 0 and never trip it.
    if (v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | d;
  }
  return v;
}

Result<std::vector<WalObject>, StorageError> list_segments(const StoreHandle& store) {
  auto listed = store.store->list(store.paths.object_path({"wal"}));
  if (!listed) return unexpected(StorageError(std::move(listed).error()));
  std::vector<WalObject> out;
  for (ObjectMeta& meta : *listed) {
    if (meta.location.empty()) {
      return unexpected(StorageError::invariant("WAL object has no filename: " + meta.location));
    }
    const size_t slash = meta.location.rfind('/');
    std::string_view name = std::string_view(meta.location).substr(slash == std::string::npos ? 0 : slash + 1);
    // Other files are skipped silently, but a bare ".wal" passes this test, and its empty stem
    // then fails the listing.
    if (name.empty() || !name.ends_with(".wal")) continue;
    std::optional<uint64_t> seq = parse_segment_seq(name.substr(0, name.size() - 4));
    if (!seq) {
      return unexpected(StorageError::corrupted(
          meta.location, "WAL filename '" + std::string(name) + "' is not a 16-hex-digit seq"));
    }
    // name is a view into meta.location, so it must not be used after this move.
    out.push_back(WalObject{std::move(meta.location), *seq, meta.size});
  }
  // Key order is not number order when lengths differ: "10.wal" sorts before "2.wal" as text, yet
  // is 16 against 2.
  std::stable_sort(out.begin(), out.end(),
                   [](const WalObject& a, const WalObject& b) { return a.seq < b.seq; });
  return out;
}

namespace {

// The segment's body and its decode; the decoder knows only the sequence
// number, so the reader names the object.
Result<std::pair<Bytes, DecodedSegment>, StorageError> fetch_segment(const StoreHandle& store, uint64_t seq) {
  std::string key = store.paths.wal_segment(seq);
  auto body = store.store->get(key);
  if (!body) return unexpected(StorageError(std::move(body).error()));
  auto decoded = decode_segment(seq, *body);
  if (!decoded) {
    // Only Corrupted is rebuilt, keeping its detail under the real key; other errors pass through
    // unchanged.
    if (const auto* c = decoded.error().get_if<StorageError::Corrupted>()) {
      return unexpected(StorageError::corrupted(std::move(key), c->detail));
    }
    return unexpected(std::move(decoded).error());
  }
  return std::pair<Bytes, DecodedSegment>(std::move(*body), std::move(*decoded));
}

}  // namespace

Result<DecodedSegment, StorageError> read_segment(const StoreHandle& store, uint64_t seq) {
  return std::move(KORVEL_TRY(fetch_segment(store, seq)).second);
}

Result<ListedSegment, StorageError> read_segment(const StoreHandle& store, const WalSegmentDescriptor& listed) {
  auto [body, decoded] = KORVEL_TRY(fetch_segment(store, listed.seq));
  // A segment without records counts as last LSN 0, so it matches only an entry that declares 0.
  const uint64_t body_last = decoded.records.empty() ? 0 : decoded.records.back().lsn;
  if (body_last != listed.last_lsn) {
    return unexpected(StorageError::corrupted(
        listed.path, str_cat("wal segment ", listed.seq, " declared last_lsn=", listed.last_lsn,
                             " in manifest but body carries last_lsn=", body_last)));
  }
  return ListedSegment{std::move(body), std::move(decoded)};
}

Result<void, StorageError> check_listed_digest(const StoreHandle& store, const WalSegmentDescriptor& listed,
                                               const Bytes& body) {
  // An entry without a digest passes unchecked.
  if (!listed.xxh3) return {};
  const uint64_t actual = xxh3_64(body.span());
  if (actual == *listed.xxh3) return {};
  return unexpected(StorageError::corrupted(
      store.paths.wal_segment(listed.seq), str_cat("wal segment ", listed.seq, " digest ", hex_0x(actual),
                                                   " disagrees with manifest digest ", hex_0x(*listed.xxh3))));
}

Result<bool, StorageError> segment_holds(const StoreHandle& store, uint64_t seq,
                                         std::span<const WalRecord> records, const SegmentLayout& layout) {
  KORVEL_TRY(check_layout(records, layout));
  const std::string key = store.paths.wal_segment(seq);
  auto meta = store.store->head(key);
  if (!meta) {
    if (meta.error().is_not_found()) return false;
    return unexpected(StorageError(std::move(meta).error()));
  }
  // Comparing sizes first settles a different length without reading any of the body.
  if (meta->size != layout.size) return false;
  SegmentFramer framer(records, layout);
  std::string mine;
  // The framer and `at` both start at zero and advance by the same n, so each range meets its own
  // bytes: 9 MiB is read as [0,4), [4,8) and [8,9) MiB.
  for (uint64_t at = 0; at < layout.size;) {
    const uint64_t n = std::min<uint64_t>(kSegmentChunkBytes, layout.size - at);
    auto theirs = store.store->get_range(key, ByteRange{at, at + n});
    if (!theirs) {
      // The object may disappear after the head call; that gives the same answer as one that was
      // missing from the start.
      if (theirs.error().is_not_found()) return false;
      return unexpected(StorageError(std::move(theirs).error()));
    }
    mine.resize_and_overwrite(n, [&](char* p, size_t len) { return framer.fill({p, len}); });
    if (theirs->view() != mine) return false;
    at += n;
  }
  return true;
}

}  // namespace korvel::wal
