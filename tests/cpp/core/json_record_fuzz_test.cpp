/*
 * Damages a few seed documents at random and gives each result to the record reader twice, as a
 * Sample and as a Holder. A Sample that reads is written out and read again, and must come back as
 * the same text. A failure of either must carry a line of at least 1; a Holder that reads is not
 * looked at further. The generator's seed is fixed, so a failing round comes back on the next run.
 */
#include "korvel/core/json_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "korvel/core/json_value.h"
#include "core/json_record_samples.h"

namespace korvel::json {
namespace {

// Mutated record documents either read, and then write back to a text that
// reads to the same record, or fail with a placed error.
TEST(JsonRecordFuzz, MutatedRecordsFailCleanly) {
  const std::string seeds[] = {
      "{\"color\":{\"green\":null},\"name\":\"b\\u00e9\",\"counts\":[3,4],\"id\":2,"
      "\"digest\":9,\"inner\":{\"tag\":\"t\",\"dim\":8},\"x\":[{\"y\":-1.5e3}]}",
      "[1,\"a\",[],[7,\"q\"],5,\"green\"]",
      "{\"shape\":{\"h\":2,\"w\":1,\"kind\":\"rect\"},\"n\":3}",
      "{\"shape\":[\"rect\",1,2],\"n\":18446744073709551615}",
  };
  const char alphabet[] = "{}[]\":,\\-0123456789.e nultrfa\xff\xc3";
  std::mt19937_64 rng(5);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int i = 0; i < 8000; ++i) {
    std::string s = seeds[pick(std::size(seeds))];
    // An earlier pass may have cut the text to nothing, and pick(0) would take a remainder by
    // zero.
    for (size_t r = 1 + pick(3); r > 0 && !s.empty(); --r) {
      size_t at = pick(s.size());
      switch (pick(4)) {
        case 0: s[at] = alphabet[pick(sizeof alphabet - 1)]; break;
        case 1: s.insert(s.begin() + static_cast<ptrdiff_t>(at), alphabet[pick(sizeof alphabet - 1)]); break;
        case 2: s.erase(at, 1 + pick(3)); break;
        default: s.resize(at);
      }
    }
    auto sample = record_from_slice(s, kSampleRecord);
    if (sample) {
      std::string out;
      write_record(out, *sample, kSampleRecord);
      EXPECT_EQ(read_sample(out), "ok: " + out) << s;
    } else {
      EXPECT_GE(sample.error().line, 1u) << s;
    }
    auto holder = record_from_slice(s, kHolderRecord);
    if (!holder) {
      EXPECT_GE(holder.error().line, 1u) << s;
    }
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace korvel::json
