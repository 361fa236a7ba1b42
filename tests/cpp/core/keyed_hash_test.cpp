/*
 * Checks that one hash functor gives equal results for equal text in its different key forms, and
 * that standard hash containers work with it. Expected hashes are never written as numbers; the
 * tests compare one call with another.
 */
#include "korvel/core/keyed_hash.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace korvel {
namespace {

TEST(KeyedHash, AgreesAcrossKeyForms) {
  KeyedHash h;
  const std::string s = "label:Person";
  EXPECT_EQ(h(s), h(std::string_view(s)));
  EXPECT_EQ(h(s), h(s.c_str()));
  EXPECT_EQ(h(s), keyed_hash_bytes(s.data(), s.size()));
  EXPECT_EQ(keyed_hash_seed(), keyed_hash_seed());
  EXPECT_NE(h(std::string("a")), h(std::string("b")));
  EXPECT_NE(h(std::pair<std::string, uint64_t>("p", 1)), h(std::pair<std::string, uint64_t>("p", 2)));
}

TEST(KeyedHash, ServesHashContainers) {
  // Lookup by view needs both a transparent hash and std::equal_to<>; with the default equality,
  // find would accept only a std::string.
  std::unordered_map<std::string, int, KeyedHash, std::equal_to<>> by_name;
  by_name["alice"] = 1;
  by_name["bob"] = 2;
  // Probing with a view needs no string copy.
  auto it = by_name.find(std::string_view("bob"));
  ASSERT_NE(it, by_name.end());
  EXPECT_EQ(it->second, 2);

  std::unordered_set<NodeId, KeyedHash> ids;
  NodeId a;
  a.bytes[15] = 1;
  NodeId b;
  b.bytes[0] = 1;
  ids.insert(a);
  ids.insert(b);
  // The repeated insert must land on the existing entry, so three inserts leave two ids.
  ids.insert(a);
  EXPECT_EQ(ids.size(), 2u);

  std::unordered_map<std::pair<std::string, uint64_t>, int, KeyedHash> groups;
  groups[{"sst/a.parquet", 0}] = 1;
  groups[{"sst/a.parquet", 1}] = 2;
  EXPECT_EQ((groups.at({"sst/a.parquet", 1})), 2);
}

}  // namespace
}  // namespace korvel
