#include "storage/byte_text.h"
#include "korvel/storage/memtable/memtable_snapshot.h"
#include "storage/memtable/memtable_snapshot_fixture.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "korvel/core/hash.h"

namespace korvel::recovery {
namespace {

// Replaces the trailing checksum with the one of the (altered) bytes before it.
std::string resum(std::string object) {
  object.resize(object.size() - 8);
  return with_checksum(std::move(object));
}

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
