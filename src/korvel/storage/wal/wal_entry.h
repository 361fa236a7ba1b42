// WalEntry: one staged mutation as a WAL record stores it, in the compact
// binary record encoding. No magic, version or checksum: the WAL segment
// record around it carries length, LSN and CRC-32.
//
//   key   u32 variant (0 Node, 1 Edge)
//         Node: u64 16 | 16 id bytes
//         Edge: u64 n | n type bytes (UTF-8) | u64 16 | src | u64 16 | dst
//   op    u32 variant (0 Upsert, 1 Tombstone); Upsert: u64 p | p payload bytes
//   lsn   u64
//
// Sizes: node upsert 48 + p, node tombstone 40, edge upsert 80 + n + p,
// edge tombstone 72 + n. The memtable snapshot writes MemKey and WalOp with
// the same layout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "korvel/core/bytes.h"
#include "korvel/storage/wal/compact_binary.h"
#include "korvel/storage/wal/mem_key.h"

namespace korvel {

inline constexpr uint32_t kMemKeyNodeVariant = 0;
inline constexpr uint32_t kMemKeyEdgeVariant = 1;
inline constexpr uint32_t kWalOpUpsertVariant = 0;
inline constexpr uint32_t kWalOpTombstoneVariant = 1;

// Encoded sizes of the parts (key variant and lengths included).
inline constexpr size_t kNodeKeyEncodedSize = 4 + compact_binary::kNodeIdValueSize;       // 28
inline constexpr size_t kEdgeKeyEncodedBaseSize = 4 + 8 + 2 * compact_binary::kNodeIdValueSize;  // 60 + n
inline constexpr size_t kTombstoneEncodedSize = 4;
inline constexpr size_t kUpsertEncodedBaseSize = 4 + 8;  // 12 + p

// Upsert with the JSON payload of the version, or Tombstone.
class WalOp {
 public:
  static WalOp upsert(Bytes payload) { return WalOp(std::move(payload)); }
  static WalOp tombstone() { return WalOp(std::nullopt); }
  // The memtable's form: a present payload is an upsert.
  static WalOp from_payload(std::optional<Bytes> payload) { return WalOp(std::move(payload)); }

  bool is_upsert() const { return payload_.has_value(); }
  bool is_tombstone() const { return !payload_.has_value(); }
  // The upsert's payload; null for a tombstone.
  const Bytes* payload() const { return payload_ ? &*payload_ : nullptr; }
  const std::optional<Bytes>& payload_or_none() const { return payload_; }
  std::optional<Bytes> take_payload() && { return std::move(payload_); }

  friend bool operator==(const WalOp&, const WalOp&) = default;

 private:
  explicit WalOp(std::optional<Bytes> payload) : payload_(std::move(payload)) {}
  std::optional<Bytes> payload_;
};

struct WalEntry {
  MemKey key;
  WalOp op = WalOp::tombstone();
  uint64_t lsn = 0;

  friend bool operator==(const WalEntry&, const WalEntry&) = default;
};

// Exact encoded sizes.
size_t encoded_size(const MemKey& key);
size_t encoded_size(const WalOp& op);
size_t encoded_size(const WalEntry& entry);

// Writes a key or an operation into either sink of the compact encoding.
template <class Sink>
void put_mem_key(Sink& out, const MemKey& key) {
  if (const MemKey::Node* n = key.as_node()) {
    out.put_variant(kMemKeyNodeVariant);
    out.put_node_id(n->id);
    return;
  }
  const MemKey::Edge& e = *key.as_edge();
  out.put_variant(kMemKeyEdgeVariant);
  out.put_string(e.edge_type);
  out.put_node_id(e.src);
  out.put_node_id(e.dst);
}

template <class Sink>
void put_wal_op(Sink& out, const WalOp& op) {
  if (const Bytes* p = op.payload()) {
    out.put_variant(kWalOpUpsertVariant);
    out.put_bytes(p->span());
    return;
  }
  out.put_variant(kWalOpTombstoneVariant);
}

// Reads a key or an operation at the reader's position. An upsert payload is
// a view into `owner`, the Bytes the reader reads from.
compact_binary::DecodeResult<MemKey> read_mem_key(compact_binary::Reader& in);
compact_binary::DecodeResult<WalOp> read_wal_op(compact_binary::Reader& in, const Bytes& owner);

// The entry's bytes: one allocation of exactly encoded_size(entry).
std::string encode_wal_entry(const WalEntry& entry);

// Decodes one entry that fills `bytes` exactly; the payload is a view into
// `bytes`. Errors carry the compact decoder's text.
compact_binary::DecodeResult<WalEntry> decode_wal_entry(const Bytes& bytes);

}  // namespace korvel
