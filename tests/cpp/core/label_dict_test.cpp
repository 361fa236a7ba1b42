/*
 * Exercises the two-way mapping between names and numeric ids, where an id is the name's position
 * in the list. Names are case-sensitive, and the empty string is a name like others.
 */
#include "korvel/core/label_dict.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using Names = std::vector<std::string>;

TEST(LabelDict, InternAssignsDenseIds) {
  LabelDict d;
  EXPECT_EQ(d.intern("A").value(), 0u);
  EXPECT_EQ(d.intern("B").value(), 1u);
  EXPECT_EQ(d.intern("A").value(), 0u);
  EXPECT_EQ(d.names(), (Names{"A", "B"}));
  EXPECT_EQ(d.intern("person").value(), 2u);
  EXPECT_EQ(d.intern("Person").value(), 3u);
  EXPECT_EQ(d.intern("").value(), 4u);
  EXPECT_EQ(d.id_of("Person"), 3u);
  EXPECT_EQ(d.id_of("PERSON"), std::nullopt);
  EXPECT_EQ(*d.name_of(4), "");
  EXPECT_EQ(d.name_of(5), nullptr);
}

// The repeated A keeps slot 2 although lookups resolve to 0. The next id therefore follows the
// name count, 3, and not the 2 distinct ids; dropping the duplicate would shift later ids.
TEST(LabelDict, FromNamesFirstOccurrenceWins) {
  LabelDict d = LabelDict::from_names({"A", "B", "A"});
  EXPECT_EQ(d.names(), (Names{"A", "B", "A"}));
  EXPECT_EQ(d.id_of("A"), 0u);
  EXPECT_EQ(d.id_of("B"), 1u);
  EXPECT_EQ(d.ids().size(), 2u);
  EXPECT_EQ(d.intern("A").value(), 0u);
  EXPECT_EQ(d.intern("C").value(), 3u);
  EXPECT_EQ(d.names(), (Names{"A", "B", "A", "C"}));
}

TEST(LabelDict, RoundTripThroughNames) {
  LabelDict d;
  for (const char* n : {"Person", "Company", "Person", "City"}) ASSERT_TRUE(d.intern(n));
  EXPECT_EQ(LabelDict::from_names(d.names()), d);
}

}  // namespace
}  // namespace korvel
