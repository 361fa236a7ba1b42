// The sample memtable snapshot shared by the snapshot codec's tests and its
// randomised test.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "korvel/core/hash.h"
#include "korvel/storage/memtable/memtable_snapshot.h"
#include "storage/byte_text.h"

namespace korvel::recovery {
namespace {

using testing::bytes;
using testing::id_of;
using testing::le32;
using testing::le64;
using testing::raw;

// A one-digit seq gives a 12-byte path such as "ns/wal/4.wal"; binding() writes that 12 as a
// literal, so a longer path needs the literal changed too.
inline WalSegmentDescriptor seg(uint64_t seq, uint64_t last_lsn, std::optional<uint64_t> xxh3 = std::nullopt) {
  return {seq, "ns/wal/" + std::to_string(seq) + ".wal", last_lsn, xxh3};
}

// The sum covers the whole body, so a test that alters bytes must do so before this call to get
// past the decoder's checksum.
inline std::string with_checksum(std::string body) {
  return body + le64(xxh3_64(std::string_view(body)));
}

const std::string kPayload = R"({"properties":{},"schema_version":0,"labels":[]})";

// A node upsert and an edge tombstone, bound to two segments.
struct Fixture {
  NodeId n = id_of(0x10), s = id_of(0x20), d = id_of(0x30);
  std::vector<WalSegmentDescriptor> segments = {seg(4, 9, 0xabcdef), seg(5, 12)};
  Memtable table;
  // The edge goes in first, yet prefix() lists the node first, so the encoder has to follow key
  // order and not insertion order.
  Fixture() {
    memtable::insert(table, MemKey::edge("LINK", s, d), 11, std::nullopt);
    memtable::insert(table, MemKey::node(n), 7, Bytes(kPayload));
  }
  // The covered LSN is 12, the last segment's last LSN, not 11, the highest LSN among the entries.
  std::string prefix() const {
    return le32(2) + le64(12) + le64(2) +                                                     //
           le32(0) + le64(16) + raw(n) + le64(7) + le32(0) + le64(kPayload.size()) + kPayload +  //
           le32(1) + le64(4) + "LINK" + le64(16) + raw(s) + le64(16) + raw(d) + le64(11) + le32(1);
  }
  std::string binding() const {
    return bytes({1}) + le64(2) +                                                  //
           le64(4) + le64(12) + "ns/wal/4.wal" + le64(9) + bytes({1}) + le64(0xabcdef) +  //
           le64(5) + le64(12) + "ns/wal/5.wal" + le64(12) + bytes({0});
  }
  // The length field counts the binding alone, without the magic, itself or the checksum.
  std::string object() const {
    return with_checksum(prefix() + "KORVMS02" + le64(binding().size()) + binding());
  }
};

}  // namespace
}  // namespace korvel::recovery
