/*
 * Turns one WAL entry into bytes and back, in the order key, operation, LSN. Encoding runs the
 * header's put templates inside cb::encode; decoding passes one Reader through read_mem_key and
 * read_wal_op, so each starts where the one before stopped. A decoded upsert payload is a slice of
 * the input Bytes, and input with bytes left after the LSN is refused.
 */
#include "korvel/storage/wal/wal_entry.h"

namespace korvel {

namespace cb = compact_binary;

namespace {

cb::DecodeError unknown_variant(uint32_t index) {
  return cb::DecodeError::custom("invalid value: integer `" + std::to_string(index) +
                                 "`, expected variant index 0 <= i < 2");
}

}  // namespace

size_t encoded_size(const MemKey& key) {
  if (const MemKey::Edge* e = key.as_edge()) return kEdgeKeyEncodedBaseSize + e->edge_type.size();
  return kNodeKeyEncodedSize;
}

size_t encoded_size(const WalOp& op) {
  if (const Bytes* p = op.payload()) return kUpsertEncodedBaseSize + p->size();
  return kTombstoneEncodedSize;
}

size_t encoded_size(const WalEntry& entry) {
  // The 8 is the LSN: a node tombstone takes 28 + 4 + 8 = 40 bytes.
  return encoded_size(entry.key) + encoded_size(entry.op) + 8;
}

cb::DecodeResult<MemKey> read_mem_key(cb::Reader& in) {
  const uint32_t variant = KORVEL_TRY(in.variant());
  switch (variant) {
    case kMemKeyNodeVariant:
      return MemKey::node(KORVEL_TRY(in.node_id()));
    case kMemKeyEdgeVariant: {
      // Read in the order put_mem_key writes. Both ids have the same encoding, so swapping src and
      // dst would still decode, with the edge reversed.
      std::string edge_type = KORVEL_TRY(in.string());
      const NodeId src = KORVEL_TRY(in.node_id());
      const NodeId dst = KORVEL_TRY(in.node_id());
      return MemKey::edge(std::move(edge_type), src, dst);
    }
    default:
      return unexpected(unknown_variant(variant));
  }
}

cb::DecodeResult<WalOp> read_wal_op(cb::Reader& in, const Bytes& owner) {
  const uint32_t variant = KORVEL_TRY(in.variant());
  switch (variant) {
    case kWalOpUpsertVariant: {
      std::span<const uint8_t> p = KORVEL_TRY(in.bytes());
      // The subtraction turns the reader's pointer into an offset, so the reader must run over
      // owner's own bytes. After a node key the payload starts at 28 + 12 = 40.
      return WalOp::upsert(owner.slice(static_cast<size_t>(p.data() - owner.data()), p.size()));
    }
    case kWalOpTombstoneVariant:
      return WalOp::tombstone();
    default:
      return unexpected(unknown_variant(variant));
  }
}

std::string encode_wal_entry(const WalEntry& entry) {
  return cb::encode([&](auto& out) {
    put_mem_key(out, entry.key);
    put_wal_op(out, entry.op);
    out.put_u64(entry.lsn);
  });
}

cb::DecodeResult<WalEntry> decode_wal_entry(const Bytes& bytes) {
  cb::Reader in(bytes.span());
  WalEntry entry;
  entry.key = KORVEL_TRY(read_mem_key(in));
  entry.op = KORVEL_TRY(read_wal_op(in, bytes));
  entry.lsn = KORVEL_TRY(in.u64());
  KORVEL_TRY(in.expect_end());
  return entry;
}

}  // namespace korvel
