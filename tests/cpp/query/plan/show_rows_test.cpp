// SHOW INDEXES and SHOW CONSTRAINTS rows from a manifest: which catalog
// entries become rows, their order, and the value kinds of the columns.
#include <gtest/gtest.h>

#include "korvel/query/plan/show_rows.h"

namespace korvel::plan {
namespace {

// The flags come in the order unique, indexed: prop("email", true, false) is unique without an
// index. The type and the third field stay fixed, as the tests vary only the name and these two
// flags.
PropertyDef prop(std::string name, bool unique, bool indexed) {
  return PropertyDef{std::move(name), DataType::of(DataType::Kind::Utf8), true, unique, indexed};
}

// The name is stored both as the map key and inside the LabelDef, and the two must agree. Adding
// the same label again replaces the earlier definition.
void add_label(Manifest& m, std::string name, std::vector<PropertyDef> props) {
  m.schema.labels[name] = LabelDef{name, std::move(props)};
}

// The dimension is an arbitrary filler, since no row column shows it.
VectorIndexDescriptor vector_index(std::string name, std::string label, std::string property) {
  VectorIndexDescriptor d;
  d.name = std::move(name);
  d.label = std::move(label);
  d.property = std::move(property);
  d.dim = 3;
  return d;
}

// name|type|entityType|labelsOrTypes|properties, checking every value's kind.
std::string row_text(const Row& row) {
  // A non-fatal check, because gtest's ASSERT macros need a function that returns void. The text
  // is still built afterwards, so the caller's comparison shows the whole row.
  EXPECT_EQ(row.size(), 5u);
  // A missing column or a wrong kind turns into a marker string instead of a bad dereference, and
  // then shows up in the caller's diff.
  auto text = [&row](const char* column) -> std::string {
    auto it = row.find(column);
    if (it == row.end()) return "<missing>";
    const auto* s = it->second.get_if<std::string>();
    return s ? *s : "<not a string>";
  };
  // Elements are joined in stored order, so comparing the text also checks the order inside the
  // list.
  auto list = [&row](const char* column) -> std::string {
    auto it = row.find(column);
    if (it == row.end()) return "<missing>";
    const auto* l = it->second.get_if<RuntimeList>();
    if (!l) return "<not a list>";
    std::string out = "[";
    for (size_t i = 0; i < l->size(); ++i) {
      const auto* s = (*l)[i].get_if<std::string>();
      out += (i ? "," : "") + (s ? *s : "<not a string>");
    }
    return out + "]";
  };
  return text("name") + "|" + text("type") + "|" + text("entityType") + "|" +
         list("labelsOrTypes") + "|" + list("properties");
}

// Keeps the order of the rows, which is how the tests below check sorting.
std::vector<std::string> rows_text(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(row_text(r));
  return out;
}

using Lines = std::vector<std::string>;

TEST(ShowRows, EmptyCatalog) {
  Manifest m;
  EXPECT_TRUE(show_indexes_rows(m).empty());
  EXPECT_TRUE(show_constraints_rows(m).empty());
  // This is the display order of the columns; a Row iterates by key instead, as RowColumnsAndKinds
  // shows.
  EXPECT_EQ(show_result_columns(),
            (Lines{"name", "type", "entityType", "labelsOrTypes", "properties"}));
}

// A range index comes from the indexed flag alone and is named from label and property, here
// index_Person_age. The property with both flags off yields no row in either listing.
TEST(ShowRows, OneRangeIndex) {
  Manifest m;
  add_label(m, "Person", {prop("age", false, true), prop("name", false, false)});
  EXPECT_EQ(rows_text(show_indexes_rows(m)), (Lines{"index_Person_age|RANGE|NODE|[Person]|[age]"}));
  EXPECT_TRUE(show_constraints_rows(m).empty());
}

// Labels, properties and descriptors are added out of order, so the expected list shows one sort
// by name across all kinds: a_vec, the index_ names, people_text, z_vec.
TEST(ShowRows, IndexesOfAllKindsSortedByName) {
  Manifest m;
  add_label(m, "Person", {prop("age", true, true)});
  add_label(m, "Animal", {prop("legs", false, true), prop("age", false, true)});
  m.vector_indexes.push_back(vector_index("a_vec", "Doc", "emb"));
  m.vector_indexes.push_back(vector_index("z_vec", "Doc", "emb2"));
  // Stored order, not sorted: the listing keeps it.
  m.text_indexes.push_back(TextIndexDescriptor{"people_text", "Person", {"name", "bio", "alias"}});
  EXPECT_EQ(rows_text(show_indexes_rows(m)), (Lines{
                                                  "a_vec|VECTOR|NODE|[Doc]|[emb]",
                                                  "index_Animal_age|RANGE|NODE|[Animal]|[age]",
                                                  "index_Animal_legs|RANGE|NODE|[Animal]|[legs]",
                                                  "index_Person_age|RANGE|NODE|[Person]|[age]",
                                                  "people_text|FULLTEXT|NODE|[Person]|[name,bio,alias]",
                                                  "z_vec|VECTOR|NODE|[Doc]|[emb2]",
                                              }));
}

// With equal names the type decides first, then the label, then the property list. VECTOR on A
// with q precedes B with p because the label outranks the property, and [p] precedes [p,q] because
// a prefix sorts first.
TEST(ShowRows, EqualNamesSortByTypeLabelAndProperties) {
  Manifest m;
  m.vector_indexes.push_back(vector_index("same", "B", "p"));
  m.vector_indexes.push_back(vector_index("same", "A", "q"));
  m.text_indexes.push_back(TextIndexDescriptor{"same", "A", {"p", "q"}});
  m.text_indexes.push_back(TextIndexDescriptor{"same", "A", {"p"}});
  EXPECT_EQ(rows_text(show_indexes_rows(m)), (Lines{
                                                  "same|FULLTEXT|NODE|[A]|[p]",
                                                  "same|FULLTEXT|NODE|[A]|[p,q]",
                                                  "same|VECTOR|NODE|[A]|[q]",
                                                  "same|VECTOR|NODE|[B]|[p]",
                                              }));
}

// A unique property gets an implied uniq_ row unless a declared constraint covers exactly that
// property. So email appears once, under its declared name, while age and a get uniq_Person_age
// and uniq_Person_a.
TEST(ShowRows, DeclaredAndImpliedConstraints) {
  Manifest m;
  add_label(m, "Person", {prop("age", true, true), prop("email", true, false), prop("a", true, false)});
  m.schema.constraints.push_back(Constraint{"person_email", "Person", {"email"}});
  // A composite constraint does not cover the single property `a`.
  m.schema.constraints.push_back(Constraint{"person_a_b", "Person", {"b", "a"}});
  EXPECT_EQ(rows_text(show_constraints_rows(m)), (Lines{
                                                      "person_a_b|UNIQUENESS|NODE|[Person]|[b,a]",
                                                      "person_email|UNIQUENESS|NODE|[Person]|[email]",
                                                      "uniq_Person_a|UNIQUENESS|NODE|[Person]|[a]",
                                                      "uniq_Person_age|UNIQUENESS|NODE|[Person]|[age]",
                                                  }));
  // A property both unique and indexed is a range index too.
  EXPECT_EQ(rows_text(show_indexes_rows(m)), (Lines{"index_Person_age|RANGE|NODE|[Person]|[age]"}));
}

// show_row fills in NODE itself and wraps the single label in a list.
TEST(ShowRows, RowColumnsAndKinds) {
  Row row = show_row("n", "RANGE", "L", {"p", "q"});
  EXPECT_EQ(row_text(row), "n|RANGE|NODE|[L]|[p,q]");
  std::vector<std::string> keys;
  for (const auto& [k, v] : row) keys.push_back(k);
  // Iteration follows the sorted keys, not the column order of show_result_columns.
  EXPECT_EQ(keys, (Lines{"entityType", "labelsOrTypes", "name", "properties", "type"}));
}

}  // namespace
}  // namespace korvel::plan
