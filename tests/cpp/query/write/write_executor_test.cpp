/*
 * Runs write statements as query text against a fresh graph and compares the rows or the error
 * with an exact string. The tests are tables whose rows give the statements that prepare the
 * graph, the statement under test and often a read that shows what was left behind. run_cases
 * plays a table with the optimiser off and then on, holding both to one expectation. The tables
 * cover creation, property and label changes, deletion, FOREACH, row operators and MERGE.
 */
#include <gtest/gtest.h>

#include "write_table.h"

namespace korvel::write_testing {
namespace {

// Rows are filled by position, so the order of the fields is part of the tables. The last three
// can be left off, but a row that needs only params still has to fill the two before it, as
// `CREATE (n:P $props) RETURN n.name AS v` does with nullptr and an empty string.
struct WriteCase {
  std::vector<const char*> setup;  // committed first, each must succeed
  const char* query;
  // Columns come in name order, not RETURN order: `RETURN r.i AS r, q.i AS q` gives {q=1, r=1}. An
  // empty string expects neither rows nor an error. Ranges in errors count characters of the query
  // from zero, end excluded, so an added space can move them: in `CREATE (n:P {_id: 5})` the 5 is
  // at [18..19).
  const char* expected;            // rows (ordered) or "error: ..."
  // Runs after a failing query too, to show that nothing was kept: `UNWIND [1, 2]` creating two
  // Persons with email 'same' fails on the second, and the count must be 0. Null skips the read.
  const char* check = nullptr;     // a read query over the committed state afterwards
  const char* check_expected = "";
  QueryParams params = {};
};

// Returns void because ASSERT_EQ leaves the function on failure: a setup statement that fails
// skips the rest of the table, while a mismatch under EXPECT_EQ is recorded and the next row still
// runs.
void run_cases(std::span<const WriteCase> cases) {
  for (const WriteCase& c : cases) {
    // One expected text serves both modes, so neither row order nor error wording may depend on
    // whether the plan was optimised.
    for (bool optimise : {false, true}) {
      // The comparisons below sit on the same lines for the whole table, so this trace is what
      // tells a failing query and mode apart.
      SCOPED_TRACE(std::string(c.query) + (optimise ? " [optimised]" : " [lowered]"));
      // New for each mode as well as each row: on a shared graph the second pass would meet the
      // first one's writes, and the case creating n1 to n3 would read back six nodes. The rules on
      // Person, Book, Req and Doc come with WriteGraph, since no setup statement declares them.
      WriteGraph g;
      g.set_optimise(optimise);
      for (const char* s : c.setup) {
        std::string out = g.run(s);
        // With position 0, rfind can match only at the start, so the word error inside a returned
        // value does no harm.
        ASSERT_EQ(out.rfind("error", 0), std::string::npos) << s << ": " << out;
      }
      EXPECT_EQ(g.run(c.query, c.params), c.expected);
      if (c.check) {
        EXPECT_EQ(g.read(c.check), c.check_expected);
      }
    }
  }
}

// Labels come back sorted and without repeats, so P:P:A reads as ['A', 'P']. The key _id sets the
// node's id, which id(n) then returns; ids clash across labels, so a Q cannot take the id of a
// stored P, and a relationship may not carry the key. A NOT NULL property has two messages, one
// for a missing key and one for an explicit null.
TEST(WriteExecutor, CreateCases) {
  // A bad part spoils the whole pattern: `CREATE (a:P), (b:P), (a)-[:R {_id: 'x'}]->(b)` fails
  // because of the relationship, and the read must find neither node. Spreading an empty list is
  // still a type error, not a node without properties.
  const WriteCase cases[] = {
      {{}, "CREATE (n:P {name: 'a', x: 1}) RETURN n.name AS name, n.x AS x", "{name='a', x=1}",
       "MATCH (n:P) RETURN n.name AS name, labels(n) AS l", "{l=['P'], name='a'}"},
      {{}, "UNWIND [1, 2, 3] AS i CREATE (n:P {name: 'n' + toString(i)})", "",
       "MATCH (n:P) RETURN n.name AS name", "{name='n1'} {name='n2'} {name='n3'}"},
      {{}, "CREATE (a:P {name: 'a'})-[r:R {w: 2}]->(b:P {name: 'b'}) RETURN type(r) AS t",
       "{t='R'}", "MATCH (a)-[r:R]->(b) RETURN a.name AS a, b.name AS b, r.w AS w",
       "{a='a', b='b', w=2}"},
      {{}, "CREATE (a:P {name: 'a'})<-[:R]-(b:P {name: 'b'})", "",
       "MATCH (a)-[:R]->(b) RETURN a.name AS a, b.name AS b", "{a='b', b='a'}"},
      {{"CREATE (:P {name: 'a'})"}, "MATCH (a:P) CREATE (a)-[:R]->(:Q {name: 'q'})", "",
       "MATCH (a:P)-[:R]->(b:Q) RETURN a.name AS a, b.name AS b", "{a='a', b='q'}"},
      {{}, "CREATE (n:P:P:A {name: 'x'}) RETURN labels(n) AS l", "{l=['A', 'P']}"},
      {{}, "CREATE (n:P {name: null}) RETURN n.name AS v", "{v=null}"},
      {{}, "CREATE (n:P $props) RETURN n.name AS v", "{v='s'}", nullptr, "",
       {{"props", RuntimeValue(RuntimeMap{{"name", RuntimeValue("s")}})}}},
      {{}, "CREATE (n:P $props)", "error: runtime: properties spread expects a MAP, got LIST",
       "MATCH (n) RETURN n", "", {{"props", RuntimeValue(RuntimeList{})}}},
      {{}, "CREATE (n:P {_id: '0190a0b0-0000-7000-8000-000000000001', name: 'i'}) RETURN n._id AS p",
       "{p='0190a0b0-0000-7000-8000-000000000001'}", "MATCH (n) RETURN id(n) AS id", "{id='0190a0b0-0000-7000-8000-000000000001'}"},
      {{"CREATE (n:P {_id: '0190a0b0-0000-7000-8000-000000000001'})"},
       "CREATE (n:Q {_id: '0190a0b0-0000-7000-8000-000000000001'})",
       "error: constraint violation: CREATE with _id 0190a0b0-0000-7000-8000-000000000001 conflicts "
       "with an existing node"},
      {{}, "CREATE (n:P {_id: 5})", "error: EvalError: NodeId must be a UUID string or Node, got INTEGER at [18..19)"},
      {{}, "CREATE (a:P), (b:P), (a)-[:R {_id: 'x'}]->(b)",
       "error: runtime: _id is not valid on a relationship CREATE", "MATCH (n) RETURN n", ""},
      {{}, "CREATE (a:P)-[:R {p: a}]->(b:P)",
       "error: runtime: property value at `a` is NODE — only scalars, lists, and string-keyed maps are storable"},
      {{}, "UNWIND [1] AS a CREATE (a)-[:R]->(b:P)",
       "error: runtime: CREATE/MERGE source/target `a` must be a Node, got INTEGER"},
      // Uniqueness: committed holder, holder staged earlier in the statement.
      {{"CREATE (:Person {email: 'e'})"}, "CREATE (:Person {email: 'e'})",
       "error: constraint violation: Person.email = Str(\"e\") already exists (unique constraint)",
       "MATCH (n:Person) RETURN count(n) AS c", "{c=1}"},
      {{}, "UNWIND [1, 2] AS i CREATE (:Person {email: 'same'})",
       "error: constraint violation: Person.email = Str(\"same\") already exists (unique constraint)",
       "MATCH (n:Person) RETURN count(n) AS c", "{c=0}"},
      // Null counts as held.
      {{"CREATE (:Person {email: null})"}, "CREATE (:Person {email: null})",
       "error: constraint violation: Person.email = Null already exists (unique constraint)"},
      // The composite rule declared (title, isbn), probed in one order.
      {{"CREATE (:Book {title: 't', isbn: 'i'})"}, "CREATE (:Book {isbn: 'i', title: 't'})",
       "error: constraint violation: (title = Str(\"t\"), isbn = Str(\"i\")) already exists "
       "(composite unique constraint on Book)"},
      {{}, "CREATE (:Req {name: 'r'})",
       "error: constraint violation: Req.k is declared NOT NULL but is missing (not-null constraint)"},
      {{}, "CREATE (:Req {k: null})",
       "error: constraint violation: Req.k is declared NOT NULL but was set to null (not-null constraint)"},
  };
  run_cases(cases);
}

// Ways of clearing a property differ in what keys(n) shows. From name and x, `SET n.x = null`
// keeps x as a key, `SET n += {x: null, z: 3}` and REMOVE n.x drop it, and `SET n = {q: 1}`
// replaces the whole map. Adding a label holds the present properties to that label's rules: a P
// with three numbers in emb is accepted until `SET d:Doc`, whose index declares 2.
TEST(WriteExecutor, SetRemoveCases) {
  // Of the two P nodes only a has x, so once `SET n = {}` has run on a, the read for x = 1 must
  // find nothing.
  const char* seed = "CREATE (:P {name: 'a', x: 1})-[:R {w: 1}]->(:P {name: 'b'})";
  // A clash on a single property reads "already exists" from CREATE but "already held by another
  // node" from SET; composite clashes read "already exists" from both. In the moved claim, SET
  // takes the Person from 'a' to 'b', so a CREATE with 'a' then succeeds while one with 'b' meets
  // the staged value. `WITH 1 AS one` passes on the single row that makes CREATE run once.
  const WriteCase cases[] = {
      {{seed}, "MATCH (n:P {name: 'a'}) SET n.x = 2, n.y = 'y' RETURN n.x AS x, n.y AS y",
       "{x=2, y='y'}", "MATCH (n:P {name: 'a'}) RETURN n.x AS x, n.y AS y", "{x=2, y='y'}"},
      {{seed}, "MATCH (n:P {name: 'a'}) SET n.x = null RETURN keys(n) AS k", "{k=['name', 'x']}"},
      {{seed}, "MATCH (n:P {name: 'a'}) SET n += {x: null, z: 3} RETURN keys(n) AS k",
       "{k=['name', 'z']}"},
      {{seed}, "MATCH (n:P {name: 'a'}) SET n = {q: 1} RETURN keys(n) AS k", "{k=['q']}"},
      {{seed}, "MATCH (n:P {name: 'a'}) SET n += null RETURN n.x AS x", "{x=1}"},
      {{seed}, "MATCH (n:P {name: 'a'}) SET n = 5", "error: runtime: SET n = requires a map, node, or relationship, got INTEGER"},
      {{"CREATE (:Doc {emb: [1, 2]})"}, "MATCH (d:Doc) SET d.emb = [1]",
       "error: constraint violation: Doc.emb embedding has dim 1 but vector index `doc_emb` declares 2 "
       "(dimension constraint)"},
      {{"CREATE (:Doc {emb: [1, 2]})"}, "MATCH (d:Doc) SET d.emb = ['a', 'b']",
       "error: constraint violation: Doc.emb must be a numeric vector for index `doc_emb` (dimension constraint)"},
      {{"CREATE (:P {name: 'p', emb: [1, 2, 3]})"}, "MATCH (d:P) SET d:Doc",
       "error: constraint violation: Doc.emb embedding has dim 3 but vector index `doc_emb` declares 2 "
       "(dimension constraint)"},
      {{"CREATE (:P {name: 'p'})"}, "MATCH (d:P) SET d:Req",
       "error: constraint violation: Req.k is declared NOT NULL but is missing (not-null constraint)"},
      {{"CREATE (:Book {title: 't', isbn: 'i'}), (:Book {title: 't', isbn: 'j'})"},
       "MATCH (b:Book {isbn: 'j'}) SET b += {isbn: 'i'}",
       "error: constraint violation: (title = Str(\"t\"), isbn = Str(\"i\")) already exists "
       "(composite unique constraint on Book)"},
      {{"CREATE (:Person {email: 'a'}), (:P {email: 'a'})"}, "MATCH (n:P) SET n:Person",
       "error: constraint violation: Person.email = Str(\"a\") already held by another node (unique constraint)"},
      {{seed}, "MATCH (n:P {name: 'a'}) SET n = {}", "", "MATCH (n:P) WHERE n.x = 1 RETURN n", ""},
      {{seed}, "MATCH (n:P {name: 'a'}) WITH n, 1 AS k SET k.x = 1",
       "error: runtime: SET target `k` must be a Node or Relationship, got INTEGER"},
      {{seed}, "MATCH (n:P {name: 'a'}) WITH n, 1 AS k SET k:L",
       "error: runtime: SET k:Label target must be a Node, got Some(Integer(1))"},
      {{seed}, "MATCH (n:P {name: 'a'}) SET n:A:B RETURN labels(n) AS l", "{l=['A', 'B', 'P']}",
       "MATCH (n:A) RETURN n.name AS n", "{n='a'}"},
      {{seed}, "MATCH (n:P {name: 'a'}) SET n += {friend: n}",
       "error: runtime: property `friend` cannot round-trip: NODE is not storable (only scalars, "
       "lists, and string-keyed maps round-trip)"},
      {{seed}, "MATCH ()-[r:R]->() SET r.w = 5 RETURN r.w AS w", "{w=5}",
       "MATCH ()-[r:R]->() RETURN r.w AS w", "{w=5}"},
      {{seed}, "MATCH (n:P {name: 'a'}) REMOVE n.x RETURN keys(n) AS k", "{k=['name']}",
       "MATCH (n:P {name: 'a'}) RETURN keys(n) AS k", "{k=['name']}"},
      {{seed}, "MATCH (n:P {name: 'a'}) REMOVE n:P RETURN labels(n) AS l", "{l=[]}"},
      // A null target (OPTIONAL MATCH found nothing) is left alone.
      {{seed}, "WITH null AS n REMOVE n.x, n:P RETURN n", "{n=null}"},
      {{seed}, "OPTIONAL MATCH (x:Nope) SET x.a = 1, x:L, x += {b: 2}, x = {c: 3} RETURN x",
       "{x=null}", "MATCH (n) WHERE n.a = 1 OR n.b = 2 OR n.c = 3 OR n:L RETURN n", ""},
      {{seed}, "OPTIONAL MATCH ()-[r:NOPE]->() SET r.w = 1 REMOVE r.w RETURN r", "{r=null}"},
      {{seed}, "MATCH ()-[r:R]->() REMOVE r.w RETURN r.w AS w", "{w=null}"},
      {{"CREATE (:Req {k: 'v'})"}, "MATCH (n:Req) REMOVE n.k",
       "error: constraint violation: Req.k is declared NOT NULL and cannot be removed (not-null constraint)"},
      {{"CREATE (:Req {k: 'v'})"}, "MATCH (n:Req) SET n.k = null",
       "error: constraint violation: Req.k is declared NOT NULL and cannot be set to null (not-null constraint)"},
      {{"CREATE (:Person {email: 'a'})", "CREATE (:Person {email: 'b'})"},
       "MATCH (n:Person {email: 'b'}) SET n.email = 'a'",
       "error: constraint violation: Person.email = Str(\"a\") already held by another node (unique constraint)"},
      // A changed unique value moves its claim within the statement.
      {{"CREATE (:Person {email: 'a'})"},
       "MATCH (n:Person {email: 'a'}) SET n.email = 'b' WITH 1 AS one CREATE (:Person {email: 'a'})", "",
       "MATCH (n:Person) RETURN n.email AS e", "{e='a'} {e='b'}"},
      {{"CREATE (:Person {email: 'a'})"},
       "MATCH (n:Person {email: 'a'}) SET n.email = 'b' WITH 1 AS one CREATE (:Person {email: 'b'})",
       "error: constraint violation: Person.email = Str(\"b\") already exists (unique constraint)"},
      // A target deleted earlier in the statement.
      {{seed}, "MATCH (n:P {name: 'a'}) DETACH DELETE n SET n.x = 1",
       "error: runtime: SET target `n` was deleted earlier in this transaction"},
      // Two bindings of one node both see the change.
      {{seed}, "MATCH (a:P {name: 'a'}) WITH a, a AS b SET a.x = 9 RETURN b.x AS x", "{x=9}"},
  };
  run_cases(cases);
}

// A deleted variable stays bound, and id(n), type(r) and count(n) still work on it. A relationship
// that went with its node counts as deleted too: after DETACH DELETE n, r.w fails although r was
// not named, while m.name works because m survives. A property needed later has to be projected
// before the delete, as `WITH n, n.name AS name` does.
TEST(WriteExecutor, DeleteForeachAndRowOperatorCases) {
  // The relationships are a to b by R, a to itself by S, and b to c by T. Detaching a drops R and
  // the loop S, leaving b to c as the sole row; deleting a and b together meets R from both ends
  // and must leave none.
  const char* seed = "CREATE (a:P {name: 'a'})-[:R]->(b:P {name: 'b'}), (a)-[:S]->(a), (b)-[:T]->(:P {name: 'c'})";
  // Writes happen once per incoming row, whatever is returned: deleting three nodes and then
  // creating a Q makes three, and SKIP 5 over three rows returns nothing although the read counts
  // 3. FOREACH passes see one another: from c = 0, adding 1, 2 and 3 ends at 6, and MERGE over [1,
  // 1, 2] makes two nodes. UNWIND and FOREACH take null as no passes, but an integer is an error.
  const WriteCase cases[] = {
      {{seed}, "MATCH (n:P {name: 'a'}) DETACH DELETE n", "",
       "MATCH (n)-[r]->(m) RETURN n.name AS n, m.name AS m", "{m='c', n='b'}"},
      {{}, "CREATE (a:P {name: 'a'})-[:NEW]->(b:P {name: 'b'}), (b)-[:NEW2]->(a) WITH a DETACH DELETE a", "",
       "MATCH (n) OPTIONAL MATCH (n)-[r]-() RETURN n.name AS n, count(r) AS c", "{c=0, n='b'}"},
      {{seed}, "MATCH (a:P {name: 'a'}), (b:P {name: 'b'}) DETACH DELETE a, b", "",
       "MATCH ()-[r]->() RETURN count(r) AS c", "{c=0}"},
      {{seed}, "MATCH (n:P {name: 'a'}) DELETE n", "",
       "MATCH (n:P) RETURN n.name AS n", "{n='b'} {n='c'}"},
      {{seed}, "MATCH ()-[r:R]->() DELETE r", "", "MATCH ()-[r:R]->() RETURN count(r) AS c", "{c=0}"},
      {{seed}, "OPTIONAL MATCH (n:Nope) DELETE n RETURN 1 AS x", "{x=1}"},
      {{seed}, "WITH [1] AS l DELETE l", "error: runtime: DELETE target must be a Node, Relationship or NULL, got LIST"},
      {{seed}, "MATCH (n:P) DETACH DELETE n CREATE (:Q {name: 'new'})", "",
       "MATCH (n) RETURN n.name AS n", "{n='new'} {n='new'} {n='new'}"},
      // What was deleted earlier in the statement keeps its identity, but
      // its properties and labels can no longer be read; the statement then
      // changes nothing.
      {{seed}, "MATCH (n:P {name: 'a'}) DETACH DELETE n RETURN n.name AS x",
       "error: EvalError: DeletedEntityAccess: the properties of a node deleted earlier in this "
       "statement cannot be read at [47..53)",
       "MATCH (n:P) RETURN count(n) AS c", "{c=3}"},
      {{seed}, "MATCH (n:P {name: 'a'}) DETACH DELETE n WITH n WHERE labels(n) = [] RETURN 1 AS x",
       "error: EvalError: DeletedEntityAccess: the labels of a node deleted earlier in this "
       "statement cannot be read at [53..62)"},
      {{seed}, "MATCH (:P {name: 'a'})-[r:R]->() DELETE r RETURN keys(r) AS x",
       "error: EvalError: DeletedEntityAccess: the properties of a relationship deleted earlier "
       "in this statement cannot be read at [49..56)"},
      {{seed}, "MATCH (n:P {name: 'a'})-[r:R]->(m) DETACH DELETE n RETURN r.w AS x",
       "error: EvalError: DeletedEntityAccess: the properties of a relationship deleted earlier "
       "in this statement cannot be read at [58..61)"},
      {{seed}, "MATCH (n:P {name: 'a'}) FOREACH (i IN [1] | DETACH DELETE n) RETURN n.name AS x",
       "error: EvalError: DeletedEntityAccess: the properties of a node deleted earlier in this "
       "statement cannot be read at [68..74)"},
      {{seed},
       "MATCH (n:P {name: 'a'})-[r:R]->(m) DETACH DELETE n "
       "RETURN id(n) = id(n) AS i, type(r) AS t, m.name AS m, count(n) AS c",
       "{c=1, i=true, m='b', t='R'}"},
      {{seed}, "MATCH (n:P {name: 'a'}) WITH n, n.name AS name DETACH DELETE n RETURN name",
       "{name='a'}"},
      // An id written again is live again.
      {{"CREATE (:P {_id: '0190a0b0-0000-7000-8000-000000000001', name: 'a'})"},
       "MATCH (n:P) DETACH DELETE n "
       "CREATE (m:P {_id: '0190a0b0-0000-7000-8000-000000000001', name: 'b'}) RETURN m.name AS m",
       "{m='b'}"},
      {{"CREATE (:Person {email: 'e'})"},
       "MATCH (n:Person) DELETE n CREATE (:Person {email: 'e', name: 'again'})", "",
       "MATCH (n:Person) RETURN n.name AS n", "{n='again'}"},
      {{}, "FOREACH (i IN [1, 2, 3] | CREATE (:F {i: i}))", "",
       "MATCH (n:F) RETURN n.i AS i", "{i=1} {i=2} {i=3}"},
      {{}, "FOREACH (i IN 5 | CREATE (:F))", "error: runtime: FOREACH requires a list; got INTEGER"},
      {{}, "FOREACH (i IN null | CREATE (:F))", "", "MATCH (n) RETURN count(n) AS c", "{c=0}"},
      {{}, "FOREACH (i IN [1, 2] | FOREACH (j IN [1, 2] | CREATE (:F {i: i, j: j})))", "",
       "MATCH (n:F) RETURN n.i AS i, n.j AS j", "{i=1, j=1} {i=1, j=2} {i=2, j=1} {i=2, j=2}"},
      {{}, "FOREACH (i IN [1, 2] | CREATE (:F {i: i})) RETURN 7 AS x", "{x=7}"},
      {{}, "FOREACH (i IN [1, 1, 2] | MERGE (:F {i: i}))", "", "MATCH (n:F) RETURN n.i AS i",
       "{i=1} {i=2}"},
      {{}, "CREATE (a:P {name: 'a'}) FOREACH (i IN [1, 2] | CREATE (a)-[:R {i: i}]->(:Q {i: i}))", "",
       "MATCH (:P)-[r:R]->(q:Q) RETURN r.i AS r, q.i AS q", "{q=1, r=1} {q=2, r=2}"},
      {{"CREATE (:P {name: 'a', c: 0})"},
       "MATCH (n:P) FOREACH (i IN [1, 2, 3] | SET n.c = n.c + i) RETURN n.c AS c", "{c=6}",
       "MATCH (n:P) RETURN n.c AS c", "{c=6}"},
      {{}, "UNWIND 5 AS x CREATE (:P)", "error: runtime: UNWIND requires a list; got INTEGER"},
      {{}, "UNWIND null AS x CREATE (:P)", "", "MATCH (n) RETURN count(n) AS c", "{c=0}"},
      {{}, "UNWIND [3, 1, 2] AS x CREATE (n:P {v: x}) RETURN n.v AS v ORDER BY v SKIP 5", "",
       "MATCH (n:P) RETURN count(n) AS c", "{c=3}"},
      {{}, "UNWIND [3, 1, 2] AS x CREATE (n:P {v: x}) RETURN n.v AS v ORDER BY v LIMIT 2",
       "{v=1} {v=2}"},
      {{}, "UNWIND [1, 2, 1] AS x CREATE (n:P {v: x}) RETURN DISTINCT x", "{x=1} {x=2}"},
      {{}, "UNWIND [1, 2, 3] AS x CREATE (n:P {v: x}) WITH n WHERE n.v > 1 RETURN count(*) AS c",
       "{c=2}"},
      // Later clauses read what earlier ones staged.
      {{}, "CREATE (:P {name: 'x'}) WITH 1 AS one MATCH (n:P) RETURN n.name AS n", "{n='x'}"},
  };
  run_cases(cases);
}

// MERGE also finds nodes staged earlier in its own statement: over ['a', 'b', 'a'] it returns
// three rows but leaves two nodes, on plain P.name as on unique Person.email. Numbers match by
// value and the stored form is returned, so 1.0 finds 1 and shows 1, while 1.5 makes a second
// node. A null key is an error even when a stored node has null there.
TEST(WriteExecutor, MergeCases) {
  // In a relationship MERGE a bound end is reused, and a free end is found through the
  // relationship or created with it. Two passes over the same x to y pattern leave one
  // relationship. A bound end that is not a node gives the "not found" message. ON CREATE SET is
  // held to the rules too: Book (t, j) matches nothing, is created and then set to (t, i), which
  // is taken, so only the stored Book remains.
  const WriteCase cases[] = {
      {{}, "MERGE (n:P {name: 'a'}) RETURN n.name AS n", "{n='a'}",
       "MATCH (n:P) RETURN count(n) AS c", "{c=1}"},
      {{}, "UNWIND ['a', 'b', 'a'] AS k MERGE (n:P {name: k}) RETURN n.name AS n",
       "{n='a'} {n='b'} {n='a'}", "MATCH (n:P) RETURN count(n) AS c", "{c=2}"},
      {{}, "UNWIND ['a', 'b', 'a'] AS k MERGE (n:Person {email: k}) RETURN n.email AS n",
       "{n='a'} {n='b'} {n='a'}", "MATCH (n:Person) RETURN count(n) AS c", "{c=2}"},
      {{"CREATE (:P {k: 1})"}, "MERGE (n:P {k: 1.0}) RETURN n.k AS k", "{k=1}"},
      {{"CREATE (:P {k: 1})"}, "MERGE (n:P {k: 1.5}) RETURN n.k AS k", "{k=1.5}",
       "MATCH (n:P) RETURN count(n) AS c", "{c=2}"},
      {{"CREATE (:P {k: null})"}, "MERGE (n:P {k: null}) RETURN count(*) AS c",
       "error: runtime: SemanticError: Cannot merge node using null property value for `k`",
       "MATCH (n:P) RETURN count(n) AS c", "{c=1}"},
      {{"CREATE (:Person {email: 'e', n: 0})"},
       "MERGE (p:Person {email: 'e'}) ON MATCH SET p.n = 1 ON CREATE SET p.n = 2 RETURN p.n AS n",
       "{n=1}"},
      {{}, "MERGE (p:Person {email: 'e'}) ON MATCH SET p.n = 1 ON CREATE SET p.n = 2 RETURN p.n AS n",
       "{n=2}"},
      // The composite key declared (title, isbn) finds the node it guards.
      {{"CREATE (:Book {title: 't', isbn: 'i', n: 1})"},
       "MERGE (b:Book {isbn: 'i', title: 't'}) RETURN b.n AS n", "{n=1}",
       "MATCH (b:Book) RETURN count(b) AS c", "{c=1}"},
      {{"CREATE (:Tag {name: 'x', n: 1})"}, "MERGE (t:Tag {name: 'x'}) RETURN t.n AS n", "{n=1}"},
      {{"CREATE (:P {name: 'a'}), (:P {name: 'b'})"},
       "MATCH (a:P {name: 'a'}), (b:P {name: 'b'}) MERGE (a)-[r:R]->(b) RETURN type(r) AS t", "{t='R'}",
       "MATCH (a)-[r:R]->(b) RETURN a.name AS a, b.name AS b", "{a='a', b='b'}"},
      {{"CREATE (a:P {name: 'a'})-[:R {w: 1}]->(b:P {name: 'b'})"},
       "MATCH (a:P {name: 'a'}), (b:P {name: 'b'}) MERGE (a)-[r:R {w: 1}]->(b) RETURN r.w AS w",
       "{w=1}", "MATCH ()-[r:R]->() RETURN count(r) AS c", "{c=1}"},
      {{"CREATE (a:P {name: 'a'})-[:R]->(b:Q {name: 'b'})"},
       "MATCH (a:P {name: 'a'}) MERGE (a)-[:R]->(b:Q) RETURN b.name AS b", "{b='b'}"},
      {{"CREATE (a:P {name: 'a'})"},
       "MATCH (a:P {name: 'a'}) MERGE (a)-[:R]->(b:Q {name: 'new'}) RETURN b.name AS b", "{b='new'}",
       "MATCH (a)-[:R]->(b:Q) RETURN a.name AS a, b.name AS b", "{a='a', b='new'}"},
      {{}, "MERGE (a:P {name: 'x'})-[:R]->(b:P {name: 'y'}) RETURN a.name AS a, b.name AS b",
       "{a='x', b='y'}"},
      {{"CREATE (:P)"}, "MERGE (a:P)-[:R {_id: 'x'}]->(b:P)",
       "error: runtime: _id is not valid on a relationship MERGE"},
      {{}, "UNWIND [1, 2] AS i MERGE (a:P {name: 'x'})-[:R]->(b:P {name: 'y'})", "",
       "MATCH (a)-[:R]->(b) RETURN a.name AS a, b.name AS b", "{a='x', b='y'}"},
      // Both numeric forms of a unique key are probed through the index.
      {{"CREATE (:Num {k: 1})"}, "MERGE (n:Num {k: 1.0}) RETURN n.k AS k", "{k=1}",
       "MATCH (n:Num) RETURN count(n) AS c", "{c=1}"},
      {{"CREATE (:Num {k: 2.0})"}, "UNWIND [2, 2.0] AS k MERGE (n:Num {k: k}) RETURN n.k AS k",
       "{k=2.0} {k=2.0}", "MATCH (n:Num) RETURN count(n) AS c", "{c=1}"},
      // The four node rules on MERGE's creation path.
      {{}, "MERGE (r:Req {name: 'x'})",
       "error: constraint violation: Req.k is declared NOT NULL but is missing (not-null constraint)"},
      {{}, "MERGE (d:Doc {emb: [1, 2, 3]})",
       "error: constraint violation: Doc.emb embedding has dim 3 but vector index `doc_emb` declares 2 "
       "(dimension constraint)"},
      {{"CREATE (:Book {title: 't', isbn: 'i'})"},
       "MERGE (b:Book {title: 't', isbn: 'j'}) ON CREATE SET b.isbn = 'i'",
       "error: constraint violation: (title = Str(\"t\"), isbn = Str(\"i\")) already exists "
       "(composite unique constraint on Book)",
       "MATCH (b:Book) RETURN b.isbn AS i", "{i='i'}"},
      {{"CREATE (:Person {email: 'a', n: 1})"},
       "MERGE (p:Person {email: 'b'}) ON CREATE SET p.email = 'a'",
       "error: constraint violation: Person.email = Str(\"a\") already held by another node (unique constraint)"},
      {{"CREATE (:P {name: 'x'})"}, "MERGE (n:P) RETURN n.name AS n", "{n='x'}"},
      {{}, "MATCH (a:Nope) MERGE (a)-[:R]->(b:P)", ""},
      {{}, "UNWIND [1] AS a MERGE (a)-[:R]->(b:P)",
       "error: runtime: MERGE head `a` not found in pattern or outer scope"},
      {{"CREATE (:P)"}, "UNWIND [1] AS b MERGE (a:P)-[:R]->(b)",
       "error: runtime: MERGE tail `b` not found in pattern or outer scope"},
      {{"CREATE (:P)"}, "MATCH (a:P) MERGE (a)",
       "DoubleBinding: VariableAlreadyBound: `a` is already bound; CREATE and MERGE can only create new nodes at [18..21)"},
      // The write side of an Apply admits only write operators over the row.
      {{"CREATE (:P)"}, "MATCH (a:P) CALL { WITH a MATCH (b:P) CREATE (a)-[:R]->(b) }",
       "error: runtime: operator `CrossProduct` is not allowed in a FOREACH body"},
      {{"CREATE (:P {name: 'a'})"}, "MATCH (a:P) CALL { WITH a CREATE (a)-[:R]->(:Q {name: 'q'}) } RETURN a.name AS a",
       "{a='a'}", "MATCH (:P)-[:R]->(q:Q) RETURN q.name AS q", "{q='q'}"},
      {{"CREATE (:P)"}, "MATCH (a:P) WITH a, 1 AS k REMOVE k:L",
       "error: runtime: REMOVE k:Label target must be a Node, got Some(Integer(1))"},
  };
  // The MATCH inside CALL is refused in both modes, and the message speaks of a FOREACH body for
  // CALL as well.
  run_cases(cases);
}

}  // namespace
}  // namespace korvel::write_testing
