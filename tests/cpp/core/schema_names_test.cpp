/*
 * Checks the naming rules for properties and unique constraints, and the two lookups that match
 * constraints by definition or by name. Comparisons are case-sensitive throughout. Column order
 * counts when a constraint name is built but not when two definitions are compared.
 */
#include "korvel/core/schema_names.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(ValidatePropertyName, Table) {
  struct Case {
    std::string name;
    const char* message;  // nullptr: accepted
  };
  // The reserved prefixes match at the start of a name, while engine column names must match in
  // full: prop_x is refused but prop passes, and lsn is refused but node_id2 passes. Bytes outside
  // ASCII are accepted.
  const Case cases[] = {
      {"", "property name must be non-empty"},
      {"__", "property name '__' uses the reserved '__' prefix"},
      {"__schema_version", "property name '__schema_version' uses the reserved '__' prefix"},
      {"prop_", "property name 'prop_' uses the reserved 'prop_' prefix"},
      {"prop_x", "property name 'prop_x' uses the reserved 'prop_' prefix"},
      {"lsn", "property name 'lsn' collides with an engine-managed column"},
      {"tombstone", "property name 'tombstone' collides with an engine-managed column"},
      {"node_id", "property name 'node_id' collides with an engine-managed column"},
      {"prop", nullptr},
      {"_lsn", nullptr},
      {"_x", nullptr},
      {"Lsn", nullptr},
      {"PROP_x", nullptr},
      {"node_id2", nullptr},
      {"_", nullptr},
      {"p", nullptr},
      {"\xc3\xa9", nullptr},
  };
  for (const auto& c : cases) {
    auto r = validate_property_name(c.name);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), CoreError::schema(c.message));
    }
  }
}

TEST(UniqueConstraintName, Table) {
  using V = std::vector<std::string>;
  EXPECT_EQ(unique_constraint_name("Person", V{"email", "name"}), "uniq_Person_email_name");
  EXPECT_EQ(unique_constraint_name("Person", V{"name", "email"}), "uniq_Person_name_email");
  EXPECT_EQ(unique_constraint_name("Person", V{"email"}), "uniq_Person_email");
  // With no properties the separator after the label remains.
  EXPECT_EQ(unique_constraint_name("Person", V{}), "uniq_Person_");
}

// Definitions match when the label is equal and the property lists hold the same entries in any
// order, repeats included. The constraint's own name plays no part.
TEST(ConstraintDefEq, Table) {
  using V = std::vector<std::string>;
  const Constraint c{"c1", "Person", {"b", "a"}, ConstraintKind::Unique};
  const Constraint dup{"c2", "Person", {"a"}, ConstraintKind::Unique};
  EXPECT_TRUE(constraint_def_eq(c, "Person", V{"a", "b"}));
  EXPECT_TRUE(constraint_def_eq(c, "Person", V{"b", "a"}));
  EXPECT_FALSE(constraint_def_eq(c, "person", V{"a", "b"}));
  EXPECT_FALSE(constraint_def_eq(c, "Person", V{"a"}));
  EXPECT_FALSE(constraint_def_eq(c, "Person", V{"a", "b", "b"}));
  EXPECT_FALSE(constraint_def_eq(dup, "Person", V{"a", "a"}));
  // The lists have equal length and every stored entry occurs in the other list, so a check in
  // that direction alone would wrongly accept b.
  EXPECT_FALSE(constraint_def_eq(Constraint{"x", "L", {"a", "a"}}, "L", V{"a", "b"}));
  EXPECT_TRUE(constraint_def_eq(Constraint{"x", "L", {"a", "a"}}, "L", V{"a", "a"}));
  EXPECT_TRUE(constraint_def_eq(Constraint{"x", "L", {}}, "L", V{}));
}

TEST(FindConstraintByName, FirstMatch) {
  const std::vector<Constraint> cs = {
      {"a", "L1", {"p"}}, {"b", "L2", {"q"}}, {"a", "L3", {"r"}}};
  const Constraint* found = find_constraint_by_name(cs, "a");
  ASSERT_NE(found, nullptr);
  // Compares addresses, since the result points into the caller's vector and not at a copy. It
  // stays usable only while that vector lives and keeps its elements in place.
  EXPECT_EQ(found, &cs[0]);
  EXPECT_EQ(find_constraint_by_name(cs, "b"), &cs[1]);
  EXPECT_EQ(find_constraint_by_name(cs, "A"), nullptr);
  EXPECT_EQ(find_constraint_by_name({}, "a"), nullptr);
}

}  // namespace
}  // namespace korvel
