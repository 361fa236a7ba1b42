#include "storage/byte_text.h"
#include "korvel/storage/memtable/memtable_snapshot.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "korvel/core/hash.h"

namespace korvel::recovery {
namespace {

using testing::bytes;
using testing::id_of;
using testing::le32;
using testing::le64;
using testing::raw;

WalSegmentDescriptor seg(uint64_t seq, uint64_t last_lsn, std::optional<uint64_t> xxh3 = std::nullopt) {
  return {seq, "ns/wal/" + std::to_string(seq) + ".wal", last_lsn, xxh3};
}

std::string with_checksum(std::string body) {
  return body + le64(xxh3_64(std::string_view(body)));
}

// Replaces the trailing checksum with the one of the (altered) bytes before it.
std::string resum(std::string object) {
  object.resize(object.size() - 8);
  return with_checksum(std::move(object));
}

const std::string kPayload = R"({"properties":{},"schema_version":0,"labels":[]})";

// A node upsert and an edge tombstone, bound to two segments.
struct Fixture {
  NodeId n = id_of(0x10), s = id_of(0x20), d = id_of(0x30);
  std::vector<WalSegmentDescriptor> segments = {seg(4, 9, 0xabcdef), seg(5, 12)};
  Memtable table;
  Fixture() {
    memtable::insert(table, MemKey::edge("LINK", s, d), 11, std::nullopt);
    memtable::insert(table, MemKey::node(n), 7, Bytes(kPayload));
  }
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
  std::string object() const {
    return with_checksum(prefix() + "KORVMS02" + le64(binding().size()) + binding());
  }
};

// Random and mutated objects: the decoder answers with a value or a message,
// never reads out of bounds and never reserves from a count alone.
TEST(MemtableSnapshotFuzz, RandomAndMutatedObjects) {
  Fixture f;
  std::vector<std::string> seeds = {f.object(), encode_memtable_snapshot(MemMap{}, {}),
                                    encode_memtable_snapshot(f.table.map(), {})};
  std::mt19937_64 rng(7);
  size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string object;
    if (round % 5 == 0) {
      object.resize(rng() % 128);
      for (char& c : object) c = static_cast<char>(rng());
    } else {
      object = seeds[rng() % seeds.size()];
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < edits && !object.empty(); ++k) {
        switch (rng() % 4) {
          case 0: object[rng() % object.size()] = static_cast<char>(rng()); break;
          case 1: object.resize(rng() % object.size()); break;
          case 2: object.insert(rng() % (object.size() + 1), 1, static_cast<char>(rng())); break;
          default: {
            // A huge count or length somewhere: 8 bytes of 0xff.
            const size_t at = rng() % object.size();
            object.replace(at, std::min<size_t>(8, object.size() - at), std::string(8, '\xff'));
          }
        }
      }
      // Half the time the checksum is made right again, so the decoder gets
      // past it to the binding.
      if (rng() % 2 && object.size() >= 8) object = resum(std::move(object));
    }
    auto r = decode_memtable_snapshot(Bytes(object));
    if (!r) {
      EXPECT_FALSE(r.error().empty());
      continue;
    }
    ++accepted;
    EXPECT_EQ(r->payload_version, 2u);
  }
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace korvel::recovery
