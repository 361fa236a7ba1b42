// WAL segment objects: the create-only put of one segment, the listing of
// every segment object of a namespace with its sequence number, and the read
// of one segment. The create-only put is what keeps two writers from using
// one sequence number.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/index_records.h"
#include "korvel/storage/objstore/store_handle.h"
#include "korvel/storage/wal/wal_segment.h"

namespace korvel::wal {

// One listed segment object.
struct WalObject {
  std::string location;  // the full object key as the store reports it
  uint64_t seq = 0;
  uint64_t size = 0;

  friend bool operator==(const WalObject&, const WalObject&) = default;
};

// Puts the records' segment create-only at the segment's key. An existing
// object: Precondition "WAL segment {} already exists; another writer raced
// ahead".
Result<void, StorageError> put_segment(const StoreHandle& store, uint64_t seq,
                                       std::span<const WalRecord> records);
// The same put with the records' layout already worked out. The bytes are
// framed chunk by chunk as the store takes them, so the batch is not copied
// whole (but by stores that need a body in one piece).
Result<void, StorageError> put_segment_streamed(const StoreHandle& store, uint64_t seq,
                                                std::span<const WalRecord> records,
                                                const SegmentLayout& layout);

// Every object under wal/ whose file name ends in ".wal", ascending by seq
// (stable: equal numbers keep their listing order). A name that is not a hex
// number fails the whole listing.
Result<std::vector<WalObject>, StorageError> list_segments(const StoreHandle& store);

// The segment at seq, decoded; a missing object is the store's not-found
// error, and a body that does not decode is Corrupted at the segment's key.
Result<DecodedSegment, StorageError> read_segment(const StoreHandle& store, uint64_t seq);

// A segment a manifest entry lists: its body and its records.
struct ListedSegment {
  Bytes body;
  DecodedSegment decoded;
};

// The segment a manifest entry lists, decoded; a missing object is the
// store's not-found error. Corrupted at the segment's key: a body that does
// not decode or whose last LSN is not the entry's.
Result<ListedSegment, StorageError> read_segment(const StoreHandle& store, const WalSegmentDescriptor& listed);

// Corrupted at the segment's key when the entry records a digest and the
// body's XXH3-64 differs: a segment of the same number and last LSN from
// another namespace or an older copy has sound CRCs of its own, and only
// the digest tells it from the segment this version committed.
Result<void, StorageError> check_listed_digest(const StoreHandle& store, const WalSegmentDescriptor& listed,
                                               const Bytes& body);

// Whether the object at seq holds exactly the segment of these records (of
// this layout): one that an earlier attempt of the same batch put. False
// when it differs or does not exist. Compared chunk by chunk.
Result<bool, StorageError> segment_holds(const StoreHandle& store, uint64_t seq,
                                         std::span<const WalRecord> records, const SegmentLayout& layout);

// The sequence number of a file name without its ".wal": an optional "+"
// then one or more hex digits (either case) within 64 bits.
std::optional<uint64_t> parse_segment_seq(std::string_view stem);

}  // namespace korvel::wal
