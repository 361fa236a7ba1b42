// Whole statements: counters, read-your-writes across clauses and rows,
// failure part-way then discard, the deadline, and what every staged
// version must pass.
#include <gtest/gtest.h>

#include <cmath>

#include "write_table.h"

namespace korvel::write_testing {
namespace {

TEST(WriteStatement, CountersFollowTheOperators) {
  WriteGraph g;
  StatementWriteState s;
  ASSERT_EQ(g.run("CREATE (a:P {name: 'a'})-[:R]->(b:P {name: 'b'}), (a)-[:R]->(a)", {}, &s), "");
  EXPECT_EQ(s, (StatementWriteState{2, 2, 0, 0, 0, 0}));
  ASSERT_EQ(g.run("MATCH (n:P {name: 'a'}) SET n += {x: 1, y: null}, n:A:P REMOVE n:A, n.z", {}, &s), "");
  EXPECT_EQ(s, (StatementWriteState{0, 0, 0, 0, 3, 2}));
  // The self-loop is listed by both scans: two tombstones for it.
  ASSERT_EQ(g.run("MATCH (n:P {name: 'a'}) DETACH DELETE n", {}, &s), "");
  EXPECT_EQ(s, (StatementWriteState{0, 0, 1, 3, 0, 0}));
  EXPECT_EQ(g.read("MATCH (n) RETURN n.name AS n"), "{n='b'}");
  EXPECT_EQ(g.read("MATCH ()-[r]->() RETURN count(r) AS c"), "{c=0}");
  // Two connected nodes in one clause: the second one's scans see the
  // first one's tombstones, so the shared edge is deleted once.
  ASSERT_EQ(g.run("MATCH (b:P {name: 'b'}) CREATE (b)-[:R]->(:P {name: 'c'})-[:R]->(:P {name: 'd'})"), "");
  ASSERT_EQ(g.run("MATCH (b:P {name: 'b'})-[:R]->(c:P) DETACH DELETE b, c", {}, &s), "");
  EXPECT_EQ(s, (StatementWriteState{0, 0, 2, 2, 0, 0}));
  EXPECT_EQ(g.read("MATCH (n) RETURN n.name AS n"), "{n='d'}");
}

TEST(WriteStatement, LaterRowsAndClausesSeeEarlierWrites) {
 for (bool optimise : {false, true}) {
  SCOPED_TRACE(optimise ? "optimised" : "lowered");
  WriteGraph g;
  g.set_optimise(optimise);
  // A key staged by an earlier row is matched, not created twice; the edge
  // staged by an earlier row is matched by the later one.
  EXPECT_EQ(g.run("UNWIND [1, 2, 1, 2] AS i MERGE (n:Num {k: i}) "
                  "MERGE (m:P {name: 'hub'}) MERGE (n)-[r:R]->(m) "
                  "ON CREATE SET r.c = 1 ON MATCH SET r.c = r.c + 1 RETURN i, r.c AS c"),
            "{c=1, i=1} {c=1, i=2} {c=2, i=1} {c=2, i=2}");
  EXPECT_EQ(g.read("MATCH (n:Num)-[r:R]->(:P) RETURN n.k AS k, r.c AS c"), "{c=2, k=1} {c=2, k=2}");
  // A later clause reads the label, property and edge staged by an earlier one.
  EXPECT_EQ(g.run("MATCH (n:Num {k: 1}) SET n:Hot, n.t = 'x' WITH 1 AS one "
                  "MATCH (h:Hot)-[:R]->(p:P) RETURN h.t AS t, p.name AS p"),
            "{p='hub', t='x'}");
  // A unique value released by a DELETE earlier in the statement is free.
  EXPECT_EQ(g.run("MATCH (n:Num {k: 2}) DETACH DELETE n WITH 1 AS one CREATE (m:Num {k: 2}) "
                  "RETURN m.k AS k"),
            "{k=2}");
  EXPECT_EQ(g.read("MATCH (n:Num) RETURN n.k AS k, labels(n) AS l"),
            "{k=1, l=['Hot', 'Num']} {k=2, l=['Num']}");
  // A unique-key lookup in a later clause sees the key staged before it.
  EXPECT_EQ(g.run("CREATE (:Person {email: 'new'}) WITH 1 AS one "
                  "MATCH (p:Person {email: 'new'}) SET p.seen = true RETURN p.seen AS s"),
            "{s=true}");
 }
}

TEST(WriteStatement, FailureAtRowKLeavesNothingAfterDiscard) {
  WriteGraph g;
  ASSERT_EQ(g.run("CREATE (:Person {email: 'taken'}), (:Person {email: 'gone'})"), "");
  const std::string before = g.read("MATCH (n) RETURN n.email AS e");
  // Rows 1 and 2 stage, row 3 breaks the rule; the delete released 'gone'.
  auto rows = g.stage(
      "MATCH (g:Person {email: 'gone'}) DELETE g WITH 1 AS one "
      "UNWIND ['a', 'b', 'taken', 'c'] AS e CREATE (:Person {email: e})");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().to_string(),
            "constraint violation: Person.email = Str(\"taken\") already exists (unique constraint)");
  EXPECT_FALSE(g.session().staged_entries().empty());
  g.session().discard_staged();
  EXPECT_TRUE(g.session().staged_entries().empty());
  EXPECT_EQ(g.read("MATCH (n) RETURN n.email AS e"), before);
  // The unique index is as before: 'a' is free, 'gone' is held again.
  EXPECT_EQ(g.run("CREATE (:Person {email: 'a'})"), "");
  EXPECT_EQ(g.run("CREATE (:Person {email: 'gone'})"),
            "error: constraint violation: Person.email = Str(\"gone\") already exists (unique constraint)");
  EXPECT_EQ(g.run("MERGE (p:Person {email: 'gone'}) RETURN count(p) AS c"), "{c=1}");
  EXPECT_EQ(g.read("MATCH (n:Person) RETURN count(n) AS c"), "{c=3}");
}

TEST(WriteStatement, ExpiredDeadlineStopsBetweenRows) {
  WriteGraph g;
  QueryLimits limits;
  limits.deadline = ReadContext::Clock::now() - std::chrono::seconds(1);
  for (const char* q : {"UNWIND range(1, 10) AS i CREATE (:P {i: i})",
                        "UNWIND range(1, 10) AS i MERGE (:Num {k: i})",
                        "FOREACH (i IN range(1, 10) | CREATE (:P {i: i}))"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(g.run(q, {}, nullptr, limits), "error: query exceeded the configured timeout");
    EXPECT_TRUE(g.session().staged_entries().empty());
  }
  EXPECT_EQ(g.read("MATCH (n) RETURN count(n) AS c"), "{c=0}");
}

// A binding carrying only an id (as a procedure yields it) is written from
// the node's newest version: other labels and properties stay.
TEST(WriteStatement, SetAndRemoveBuildOnTheNewestVersion) {
  WriteGraph g;
  ASSERT_EQ(g.run("CREATE (:P:Q {name: 'a', x: 1})"), "");
  auto id = g.session().snapshot().scan_label("P");
  ASSERT_TRUE(id && id->size() == 1);
  NodeValue bare{(*id)[0].id, {}, {}};
  const QueryParams params{{"n", RuntimeValue(bare)}};
  EXPECT_EQ(g.run("WITH $n AS n SET n.pr = 0.5 RETURN n.name AS name, labels(n) AS l", params),
            "{l=['P', 'Q'], name='a'}");
  EXPECT_EQ(g.run("WITH $n AS n REMOVE n.x", params), "");
  EXPECT_EQ(g.run("WITH $n AS n SET n.y = 1, n.y = n.y + 1 RETURN n.y AS y", params), "{y=2}");
  EXPECT_EQ(g.read("MATCH (n:P) RETURN n.name AS name, n.pr AS pr, n.x AS x, n.y AS y, labels(n) AS l"),
            "{l=['P', 'Q'], name='a', pr=0.5, x=null, y=2}");
}

TEST(WriteStatement, EveryStagedVersionReadsBack) {
  WriteGraph g;
  RuntimeValue deep = RuntimeValue(int64_t{1});
  for (int i = 0; i < 70; ++i) deep = RuntimeValue(RuntimeList{deep});
  const QueryParams params{{"deep", deep}};
  const std::string too_deep =
      "error: storage: core error: type error: property 'x': value is nested too deeply to be stored";
  EXPECT_EQ(g.run("CREATE (:P {x: $deep})", params), too_deep);
  EXPECT_EQ(g.run("CREATE (a:P), (b:P), (a)-[:R {x: $deep}]->(b)", params), too_deep);
  EXPECT_EQ(g.run("CREATE (n:P) SET n.x = $deep", params), too_deep);
  // The dimension rule turns the list into a float vector; a value beyond
  // the f32 range would become an infinity no reader accepts.
  EXPECT_EQ(g.run("CREATE (d:Doc {emb: [1, 2.5]}) RETURN d.emb AS e"), "{e=[1, 2.5]}");
  EXPECT_EQ(g.run("CREATE (:Doc {emb: [1e300, 1]})"),
            "error: storage: core error: type error: property 'emb': vector element 0 is not finite");
  EXPECT_EQ(g.run("CREATE (:Doc {emb: [1, 2, 3]})"),
            "error: constraint violation: Doc.emb embedding has dim 3 but vector index `doc_emb` "
            "declares 2 (dimension constraint)");
  EXPECT_EQ(g.read("MATCH (n) RETURN count(n) AS c"), "{c=1}");
}

}  // namespace
}  // namespace korvel::write_testing

namespace korvel::write_testing {
namespace {

TEST(MergeKeys, NumericVariants) {
  auto pairs = [](std::vector<PropertyValue> values) {
    std::vector<PropertyPair> out;
    for (size_t i = 0; i < values.size(); ++i) out.emplace_back("p" + std::to_string(i), values[i]);
    return out;
  };
  auto texts = [](const std::optional<std::vector<std::vector<PropertyPair>>>& v) {
    if (!v) return std::string("none");
    std::string out;
    for (const auto& key : *v) {
      out += "(";
      for (const auto& [k, x] : key) out += x.debug_string() + ",";
      out += ")";
    }
    return out;
  };
  using writer::numeric_key_variants;
  EXPECT_EQ(texts(numeric_key_variants(pairs({PropertyValue(int64_t{1}), PropertyValue(std::string("s"))}))),
            "(I64(1),Str(\"s\"),)(F64(1.0),Str(\"s\"),)");
  EXPECT_EQ(texts(numeric_key_variants(pairs({PropertyValue(2.0)}))), "(F64(2.0),)(I64(2),)");
  EXPECT_EQ(texts(numeric_key_variants(pairs({PropertyValue(2.5)}))), "(F64(2.5),)");
  EXPECT_EQ(texts(numeric_key_variants(pairs({PropertyValue(std::nan(""))}))), "none");
  EXPECT_EQ(texts(numeric_key_variants(pairs({PropertyValue(9007199254740992.0)}))), "none");
  EXPECT_EQ(numeric_key_variants(pairs(std::vector<PropertyValue>(8, PropertyValue(int64_t{1}))))->size(), 256u);
  EXPECT_FALSE(numeric_key_variants(pairs(std::vector<PropertyValue>(9, PropertyValue(int64_t{1})))));
}

// The composite key declared (title, isbn) answers with its label and the
// owner, whatever order the pattern gives its properties in; a key holding
// a value the index cannot key (Null) leaves the question open.
TEST(MergeKeys, CoveredKeysAnswerWithLabelAndOwners) {
  WriteGraph g;
  ASSERT_EQ(g.run("CREATE (:Book {title: 't', isbn: 'i'})"), "");
  const NodeId owner = g.session().snapshot().scan_label("Book")->front().id;
  PropertyMap store{{"isbn", PropertyValue(std::string("i"))}, {"title", PropertyValue(std::string("t"))}};
  auto found = writer::probe_covered_unique_keys(g.session(), {"Book", "Other"}, store);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->first, "Book");
  EXPECT_EQ((*found)->second, std::set<NodeId>{owner});
  store["isbn"] = PropertyValue(std::string("j"));
  found = writer::probe_covered_unique_keys(g.session(), {"Book"}, store);
  ASSERT_TRUE(found && *found);
  EXPECT_TRUE((*found)->second.empty());
  store["isbn"] = PropertyValue();
  found = writer::probe_covered_unique_keys(g.session(), {"Book"}, store);
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
}

}  // namespace
}  // namespace korvel::write_testing
