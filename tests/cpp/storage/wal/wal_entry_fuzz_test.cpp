/*
 * Feeds the WAL entry decoder random bytes and damaged copies of four valid entries, one for each
 * pairing of node or edge key with tombstone or upsert. The generator is seeded with a constant,
 * so each run sees the same inputs.
 */
#include "storage/byte_text.h"
#include "korvel/storage/wal/wal_entry.h"

#include <gtest/gtest.h>

#include <random>

namespace korvel {
namespace {
using testing::id_of;

// Random and mutated inputs: the decoder answers with a value or an error,
// and whatever it accepts encodes back to the same bytes.
TEST(WalEntryFuzz, RandomAndMutatedInputs) {
  std::mt19937_64 rng(0x5eed);
  std::vector<std::string> seeds = {
      encode_wal_entry({MemKey::node(id_of(1)), WalOp::tombstone(), 1}),
      encode_wal_entry({MemKey::node(id_of(2)), WalOp::upsert(Bytes(std::string("{\"a\":1}"))), 2}),
      encode_wal_entry({MemKey::edge("T", id_of(3), id_of(4)), WalOp::tombstone(), 3}),
      encode_wal_entry({MemKey::edge("REL", id_of(5), id_of(6)), WalOp::upsert(Bytes(std::string("[]"))), 4}),
  };
  size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    // One round in four is pure noise of 0 to 95 bytes; the others apply up to four edits to a
    // seed.
    if (round % 4 == 0) {
      input.resize(rng() % 96);
      for (char& c : input) c = static_cast<char>(rng());
    } else {
      input = seeds[rng() % seeds.size()];
      const int edits = 1 + static_cast<int>(rng() % 4);
      // Truncation can leave nothing, and rng() % input.size() would then divide by zero.
      for (int k = 0; k < edits && !input.empty(); ++k) {
        switch (rng() % 4) {
          case 0: input[rng() % input.size()] = static_cast<char>(rng()); break;
          case 1: input.resize(rng() % input.size()); break;
          case 2: input.insert(rng() % (input.size() + 1), 1, static_cast<char>(rng())); break;
          default: input[rng() % input.size()] ^= static_cast<char>(1u << (rng() % 8)); break;
        }
      }
    }
    auto r = decode_wal_entry(Bytes(input));
    if (!r) continue;
    ++accepted;
    EXPECT_EQ(encode_wal_entry(*r), input);
  }
  // Without an accepted input the re-encoding check would never have run.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace korvel
