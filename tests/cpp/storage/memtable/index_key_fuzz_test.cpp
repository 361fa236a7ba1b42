// value_of_index_key reads keys that sidecars store: random keys, of every
// kind's form and of none, never fail, and any value it names has that key.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "korvel/storage/memtable/memtable.h"

namespace korvel {
namespace {

std::string random_key(std::mt19937_64& rng) {
  static const char kAlphabet[] = "0123456789abcdefABCDEFgz:bdfitx\xc3\xa9";
  std::string key;
  if (rng() % 2 == 0) {
    key += "bdfitxs"[rng() % 7];
    key += ':';
  }
  const size_t n = rng() % 3 == 0 ? 16 : rng() % 20;
  for (size_t i = 0; i < n; ++i) key += kAlphabet[rng() % (sizeof kAlphabet - 1)];
  return key;
}

TEST(IndexKeyFuzz, NamedValuesHaveTheKey) {
  std::mt19937_64 rng(20261216);
  for (int round = 0; round < 200000; ++round) {
    const std::string key = random_key(rng);
    const std::optional<PropertyValue> value = value_of_index_key(key);
    if (!value) continue;
    EXPECT_EQ(property_index_key(*value), std::optional<std::string>(key)) << key;
  }
  for (int round = 0; round < 20000; ++round) {
    const PropertyValue v(static_cast<int64_t>(rng()));
    EXPECT_EQ(value_of_index_key(*property_index_key(v)), std::optional<PropertyValue>(v));
  }
}

}  // namespace
}  // namespace korvel
