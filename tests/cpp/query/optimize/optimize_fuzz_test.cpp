// Randomly generated read queries through lowering and the optimiser, and
// random property values through scan predicates: the optimised plan keeps
// its result columns and every conjunct, reads only names bound below each
// operator, and is a fixpoint when the pipeline stopped early; a scan
// predicate never drops a node its Filter would keep.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "korvel/core/ascii_text.h"
#include "korvel/query/eval/evaluate.h"
#include "korvel/query/optimize/conjuncts.h"
#include "korvel/query/optimize/normalize.h"
#include "korvel/query/optimize/optimizer.h"
#include "korvel/query/optimize/plan_names.h"
#include "korvel/query/optimize/pushdown.h"
#include "korvel/query/plan/output_variables.h"
#include "korvel/storage/sst/predicates.h"
#include "query/optimize/optimize_text.h"

namespace korvel::optimize::testing {
namespace {

// Seeded draws behind both random tests. The same build with the same seed repeats a failing run
// exactly. The operands of + have no fixed order of evaluation, though, so another compiler may
// build other queries from the same seed.
class Rng {
 public:
  explicit Rng(uint64_t seed) : gen_(seed) {}
  // The result lies in 0 to n - 1. n must not be zero, as it divides.
  size_t below(size_t n) { return static_cast<size_t>(gen_() % n); }
  // True about once in one_in draws: chance(3) draws 0, 1 or 2 and holds on 0.
  bool chance(size_t one_in) { return below(one_in) == 0; }
  template <size_t N>
  const char* pick(const char* const (&items)[N]) {
    return items[below(N)];
  }

 private:
  std::mt19937_64 gen_;
};

const char* const kProps[] = {"x", "y", "name", "email", "emb"};
// The -3 is parsed as a negation rather than a literal, so it exercises the folding that the first
// test repeats on the lowered plan before it compares texts.
const char* const kLiterals[] = {"1", "2.5", "'a'", "true", "null", "$p", "-3", "2.0"};
const char* const kOps[] = {"=", "<", "<=", ">", ">=", "<>"};
const char* const kLabels[] = {":A", ":B", ""};

// Queries over the variables a, b (and c inside EXISTS), built so that they
// lower: every name used is bound.
class QueryMaker {
 public:
  explicit QueryMaker(Rng& rng) : rng_(rng) {}

  // Adds clause after clause by independent draws. Later clauses may name a and b freely only
  // because start() binds both and the WITH passes both on under their own names.
  std::string query() {
    std::string out = "MATCH " + start();
    if (rng_.chance(3)) out += " WHERE " + where();
    if (rng_.chance(4)) {
      out += " WITH a, b" + std::string(rng_.chance(2) ? ", a.x AS k" : "");
      if (rng_.chance(2)) out += " WHERE " + conjunct();
    }
    out += " RETURN " + items();
    // The branches of a UNION need the same column names. This one fits because every choice in
    // items() names its two columns a and b, a rule a new choice there must keep.
    if (rng_.chance(4)) out += " UNION RETURN 1 AS a, 2 AS b";
    return out;
  }

 private:
  std::string var() { return rng_.chance(2) ? "a" : "b"; }
  std::string prop() { return var() + "." + rng_.pick(kProps); }

  std::string start() {
    std::string a = std::string("(a") + rng_.pick(kLabels) + ")";
    std::string b = std::string("(b") + rng_.pick(kLabels) + ")";
    switch (rng_.below(4)) {
      case 0: return a + ", " + b;
      case 1: return a + "-[:R]->" + b;
      // Returns to a and so closes a cycle, the shape a multiway join can replace when the
      // switches allow it.
      case 2: return a + "-[:R]->" + b + "-[:R]->(a)";
      // The property map on r lowers to one more test in a Filter, so a conjunct can come from the
      // pattern as well as from a WHERE.
      default: return a + "<-[r:R {w: 1}]-" + b;
    }
  }

  // Recursion dies out by chance, with no depth limit: one case in twelve calls itself once and
  // one calls itself twice, so a call makes 3/12 of a further call on average, about 1.33 calls in
  // total. Each recursive case added raises that figure, and at one call per call the nesting
  // would no longer be bound to end.
  std::string conjunct() {
    switch (rng_.below(12)) {
      case 0: return prop() + " " + rng_.pick(kOps) + " " + rng_.pick(kLiterals);
      // The literal stands on the left here, so the optimiser also meets comparisons it has to
      // read the other way round.
      case 1: return std::string(rng_.pick(kLiterals)) + " " + rng_.pick(kOps) + " " + prop();
      case 2: return prop() + " = " + prop();
      case 3: return prop() + (rng_.chance(2) ? " IS NULL" : " IS NOT NULL");
      case 4: return prop() + " IN [1, 'a', 2.5]";
      case 5: return "id(" + var() + ") = $id";
      case 6: return rng_.chance(2) ? "true" : "false";
      case 7: return "NOT (" + conjunct() + ")";
      case 8: return "(" + conjunct() + " OR " + conjunct() + ")";
      // The variable t exists only inside this expression, so it must not be counted among the
      // names the operator reads from its input.
      case 9: return "any(t IN " + prop() + " WHERE t = 'a')";
      // The subquery starts at a or b of the outer row and may also compare c with an outer
      // property. This is what produces the correlated sides that reads_bound_names treats
      // separately.
      case 10:
        return std::string(rng_.chance(2) ? "" : "NOT ") + "EXISTS { (" + var() +
               ")-[:R]->(c" + rng_.pick(kLabels) + ")" +
               (rng_.chance(2) ? " WHERE c.x = " + prop() : "") + " }";
      default: return prop() + " STARTS WITH 'a'";
    }
  }

  std::string where() {
    std::string out = conjunct();
    // below(4) gives 0 to 3 further conjuncts, so a WHERE holds one to four of them at its top
    // level.
    for (size_t i = rng_.below(4); i > 0; --i) out += " AND " + conjunct();
    return out;
  }

  std::string items() {
    switch (rng_.below(5)) {
      case 0: return "a, b";
      case 1: return "a.x AS a, count(*) AS b";
      // With a labelled A and a random index on A.emb, this is the shape that can become a
      // VectorSearch.
      case 2: return "a, b ORDER BY cosine_similarity(a.emb, $q) DESC LIMIT 3";
      case 3: return "DISTINCT a.name AS a, b.y AS b";
      default: return "a.x AS a, b AS b";
    }
  }

  // Borrowed from the test, which draws statistics and switches from the same sequence. A draw
  // added anywhere therefore changes every query after it.
  Rng& rng_;
};

// The figures need not agree with each other: a label may get 5 nodes and a property of it 80
// distinct values. What the test checks has to hold for whatever plan such costs lead to.
PlannerStatistics random_stats(Rng& rng) {
  Stats st;
  for (const char* l : {"A", "B"}) {
    st.label(l, rng.below(1000));
    for (const char* p : kProps) {
      if (rng.chance(3)) st.unique(l, p);
      if (rng.chance(3)) st.indexed(l, p);
      if (rng.chance(2)) st.ndv(l, p, rng.below(100));
    }
  }
  if (rng.chance(2)) st.edge("R", rng.below(5000), 2.0, 3.0);
  if (rng.chance(2)) st.vector_index("A", "emb", VectorMetric::Cosine);
  return st.s;
}

// Every name an operator's expressions read is bound by its children (or,
// for a leaf, by the operator itself), or comes from the outer row of a
// correlated subquery side.
bool reads_bound_names(const plan::LogicalPlan& p, const NameSet& outer, std::string* where) {
  NameSet allowed = outer;
  for (const plan::LogicalPlan* c : plan::children(p)) lower::output_variables(*c, allowed);
  if (plan::children(p).empty()) lower::output_variables(p, allowed);
  // The loop variable counts as bound for the Foreach's own expressions only. It is not handed to
  // the children below.
  if (const auto* f = p.get_if<plan::Foreach>()) allowed.insert(f->variable);
  NameSet read;
  operator_reads(p, read);
  for (const std::string& n : read)
    if (!allowed.contains(n)) {
      *where = std::string(plan::operator_name(p)) + " reads " + n;
      return false;
    }
  // The second child of these operators may read what the first child outputs, on top of the outer
  // names. In other operators no child sees its sibling's names, so a HashJoin side that reads a
  // variable of the other side is reported.
  const bool correlated =
      p.is<plan::SemiApply>() || p.is<plan::Apply>() || p.is<plan::PatternList>();
  const auto kids = plan::children(p);
  for (size_t i = 0; i < kids.size(); ++i) {
    // Starts from outer again for each child. What is added for the correlated side travels down
    // as its outer set, so a subquery nested in it still sees the names of both levels.
    NameSet inner = outer;
    if (correlated && i == 1) lower::output_variables(*kids[0], inner);
    if (!reads_bound_names(*kids[i], inner, where)) return false;
  }
  return true;
}

bool reads_bound_names(const plan::LogicalPlan& p, std::string* where) {
  return reads_bound_names(p, NameSet{}, where);
}

// Accepts id(v) and elementId(v) in any letter case, but only on a plain variable. An equality on
// such a call may survive as a NodeById, which the test then looks up by its "id ..." fact.
bool is_id_call(const Expr& e) {
  const auto* f = std::get_if<cypher::FunctionCall>(&e.kind);
  return f && f->args.size() == 1 && std::holds_alternative<cypher::Variable>(f->args[0].kind) &&
         (ascii_lower(f->name.front().name) == "id" || ascii_lower(f->name.front().name) == "elementid");
}

// The tests a plan applies, as texts.
void facts(const plan::LogicalPlan& p, std::set<std::string>& out) {
  // Records each conjunct on its own, so a test is found again however the optimiser regrouped the
  // ANDs or spread them over several Filters.
  auto add_chain = [&out](const Expr& e) {
    for (const Expr& c : split_conjuncts(e)) out.insert(text(c));
  };
  if (const auto* f = p.get_if<plan::Filter>()) add_chain(f->predicate);
  if (const auto* j = p.get_if<plan::HashJoin>()) {
    // The join may swap its sides, so a test written a.x = b.y can come back as the key b.y = a.x.
    // Both spellings are recorded.
    for (const plan::KeyPair& k : j->keys) {
      out.insert("(" + text(k.left) + " = " + text(k.right) + ")");
      out.insert("(" + text(k.right) + " = " + text(k.left) + ")");
    }
    if (j->residual) add_chain(*j->residual);
  }
  // The lookup replaces an equality that may have been written either way round, such as 1 = a.x,
  // and so it too counts under both spellings.
  if (const auto* l = p.get_if<plan::NodeByPropertyValue>()) {
    const std::string access = l->variable + "." + l->property;
    out.insert("(" + access + " = " + text(l->value) + ")");
    out.insert("(" + text(l->value) + " = " + access + ")");
  }
  // This spelling must match the one the test builds from the argument of an id call and the other
  // side of its equality.
  if (const auto* n = p.get_if<plan::NodeById>()) out.insert("id " + n->variable + " " + text(n->id));
  if (const auto* v = p.get_if<plan::VectorSearch>(); v && v->filter) add_chain(*v->filter);
  // Only null tests count as applied by the scan. Other scan predicates add no fact, so a
  // comparison whose Filter vanished is reported even if the scan still carries it. Of the two
  // kinds let through, discriminant 5 is IS NULL.
  if (const auto* s = p.get_if<plan::NodeScan>())
    for (const ScanPredicate& sp : s->predicates)
      if (std::holds_alternative<ScanPredicate::IsNull>(sp.value) ||
          std::holds_alternative<ScanPredicate::IsNotNull>(sp.value))
        out.insert("(" + s->variable + "." + sp.property() +
                   (sp.discriminant() == 5 ? " IS NULL)" : " IS NOT NULL)"));
  for (const plan::LogicalPlan* c : plan::children(p)) facts(*c, out);
}

// Conjuncts the optimiser may drop: true, and label tests an Expand
// guarantees (checked by the normalisation tests).
bool droppable(const Expr& c) {
  if (text(c) == "TRUE") return true;
  // No generated query writes this call, so where it turns up lowering has put it there.
  const auto* f = std::get_if<cypher::FunctionCall>(&c.kind);
  return f && f->name.front().name == "__label_eq";
}

// The uniqueness pairs multiway joins took over from their chains' Filters.
size_t join_pairs(const plan::LogicalPlan& p) {
  // Sums over all edges. If each edge of a triangle lists the earlier ones it must differ from,
  // that gives 0 + 1 + 2 = 3, one for each pair of its three relationships.
  size_t n = 0;
  if (const auto* j = p.get_if<plan::MultiwayJoin>())
    for (const plan::JoinEdge& e : j->edges) n += e.distinct_from.size();
  for (const plan::LogicalPlan* c : plan::children(p)) n += join_pairs(*c);
  return n;
}

// `__anonN <> __anonM`: a uniqueness test between two relationships.
bool uniqueness_pair(const Expr& c) {
  const auto* b = std::get_if<cypher::BinaryExpr>(&c.kind);
  if (!b || b->op != cypher::BinaryOp::NotEq) return false;
  const auto* l = std::get_if<cypher::Variable>(&b->left->kind);
  const auto* r = std::get_if<cypher::Variable>(&b->right->kind);
  // Both names must be generated ones. An inequality between relationships named in the query is
  // not excused and has to be found by its text.
  return l && r && l->name.name.starts_with("__anon") && r->name.name.starts_with("__anon");
}

// Duplicates are kept, since the test sets missing uniqueness tests off against the join's pairs
// one by one.
void lowered_conjuncts(const plan::LogicalPlan& p, std::vector<Expr>& out) {
  if (const auto* f = p.get_if<plan::Filter>()) split_conjuncts(f->predicate, out);
  for (const plan::LogicalPlan* c : plan::children(p)) lowered_conjuncts(*c, out);
}

bool vector_rewritten(const plan::LogicalPlan& p) {
  if (p.is<plan::VectorSearch>()) return true;
  for (const plan::LogicalPlan* c : plan::children(p))
    if (vector_rewritten(*c)) return true;
  return false;
}

// Each round lowers a query, optimises a copy under random statistics and switches, and holds the
// result against the lowered plan. The expected plan is never spelled out; only properties that
// any correct rewrite keeps are checked.
TEST(OptimizeRandom, GeneratedQueriesKeepColumnsConjunctsAndBindings) {
  Rng rng(20261213);
  QueryMaker maker(rng);
  size_t optimised = 0;
  for (int i = 0; i < 600; ++i) {
    const std::string q = maker.query();
    auto parsed = cypher::parse_query(q);
    if (!parsed) continue;
    auto low = lower::lower_statement(*parsed, true);
    if (!low) continue;
    std::string where;
    // A lowered plan that already reads an unbound name says nothing about the optimiser, so it is
    // left out.
    if (!reads_bound_names(*low, &where)) continue;
    const PlannerStatistics st = random_stats(rng);
    // Braces evaluate from left to right, so the draws reach the switches in a fixed order.
    // multiway_joins() needs both, which holds for about one query in four.
    const OptimizerSwitches sw{rng.chance(2), rng.chance(2)};
    size_t rounds = 0;
    // The optimiser works on a copy because low is still needed: it supplies the expected columns
    // and, once folded in place below, the conjuncts to look for.
    plan::LogicalPlan out = optimize_plan(plan::clone_plan(*low), st, sw, &rounds);
    ++optimised;

    NameSet before, after;
    lower::output_variables(*low, before);
    lower::output_variables(out, after);
    EXPECT_EQ(before, after) << q << "\n" << plan_text(out);
    EXPECT_TRUE(reads_bound_names(out, &where)) << q << "\n" << where << "\n" << plan_text(out);

    std::set<std::string> applied;
    facts(out, applied);
    // Conjuncts as the optimiser spells their constants.
    fold_negated_literals(*low);
    std::vector<Expr> conjuncts;
    lowered_conjuncts(*low, conjuncts);
    // Each pair a join took over excuses one missing uniqueness test. With two pairs, a third
    // missing test is reported.
    size_t absorbed = join_pairs(out);
    for (const Expr& c : conjuncts) {
      if (droppable(c) || applied.contains(text(c))) continue;
      if (absorbed > 0 && uniqueness_pair(c)) {
        --absorbed;
        continue;
      }
      if (const auto* b = std::get_if<cypher::BinaryExpr>(&c.kind); b && b->op == cypher::BinaryOp::Eq) {
        if (is_id_call(*b->left) &&
            applied.contains("id " + text(std::get<cypher::FunctionCall>(b->left->kind).args[0]) +
                             " " + text(*b->right)))
          continue;
        if (is_id_call(*b->right) &&
            applied.contains("id " + text(std::get<cypher::FunctionCall>(b->right->kind).args[0]) +
                             " " + text(*b->left)))
          continue;
      }
      // A vector search answers its scan's Filter from the index.
      if (vector_rewritten(out)) continue;
      ADD_FAILURE() << "lost conjunct " << text(c) << "\n" << q << "\n" << plan_text(out);
    }

    // The second run needs the same statistics and switches, since others could rightly give
    // another plan. At the limit the last round may still have changed something, so nothing is
    // claimed.
    if (rounds < kMaxRounds) {
      EXPECT_TRUE(plan::plan_eq(optimize_plan(plan::clone_plan(out), st, sw), out)) << q;
    }
    if (!sw.multiway_joins()) {
      EXPECT_EQ(plan_text(out).find("MultiwayJoin"), std::string::npos) << q;
    }
  }
  // Skipped queries pass unnoticed, so this makes sure that more than 400 of the 600 were really
  // optimised.
  EXPECT_GT(optimised, 400u);
}

// The stored value as the evaluator sees it, and as the scan sees it.
struct StoredValue {
  RuntimeValue runtime;
  PropertyValue stored;
};

StoredValue random_value(Rng& rng) {
  switch (rng.below(7)) {
    case 0: {
      int64_t v = static_cast<int64_t>(rng.below(7)) - 3;
      return {RuntimeValue(v), PropertyValue(v)};
    }
    case 1: {
      double v = static_cast<double>(static_cast<int64_t>(rng.below(13)) - 6) / 2.0;
      return {RuntimeValue(v), PropertyValue(v)};
    }
    case 2: return {RuntimeValue(std::nan("")), PropertyValue(std::nan(""))};
    case 3: {
      std::string s(1, static_cast<char>('a' + rng.below(3)));
      return {RuntimeValue(s), PropertyValue(s)};
    }
    case 4: {
      const bool b = rng.chance(2);
      return {RuntimeValue(b), PropertyValue(b)};
    }
    // Two draws in seven end here. Null stands for a node without the property.
    default: return {RuntimeValue(), PropertyValue()};
  }
}

std::string random_literal(Rng& rng) {
  switch (rng.below(6)) {
    case 0: return std::to_string(static_cast<int64_t>(rng.below(7)) - 3);
    case 1: return std::to_string(static_cast<int64_t>(rng.below(7)) - 3) + ".0";
    // The digits are joined as text, so -1 gives -1.5 and 0 gives 0.5, and -0.5 never comes up.
    case 2: return std::to_string(static_cast<int64_t>(rng.below(7)) - 3) + ".5";
    case 3: return std::string("'") + static_cast<char>('a' + rng.below(3)) + "'";
    case 4: return rng.chance(2) ? "true" : "false";
    default: return "[1, 2.0, 'b', 0.5]";
  }
}

PropertyPredicate as_property_predicate(const ScanPredicate& p) {
  PropertyPredicate out;
  // A plain cast, so both enumerations must number their kinds alike. Reordering one of them would
  // still compile and would make the scan apply a different test.
  out.kind = static_cast<PropertyPredicate::Kind>(p.discriminant());
  out.property = p.property();
  // Kinds with a list fill all literals, kinds with one value fill a single one, and kinds with
  // neither leave the list empty.
  std::visit(
      [&out](const auto& k) {
        if constexpr (requires { k.values; }) out.literals = k.values;
        else if constexpr (requires { k.value; }) out.literals = {k.value};
      },
      p.value);
  return out;
}

TEST(OptimizeRandom, ScanPredicatesKeepEveryNodeTheFilterKeeps) {
  Rng rng(7);
  const char* const ops[] = {"=", "<", "<=", ">", ">=", "IN"};
  for (int i = 0; i < 6000; ++i) {
    const std::string lit = random_literal(rng);
    std::string op = rng.pick(ops);
    const bool list = lit.front() == '[';
    // A list goes only with IN, and IN only with a list: "< [1, ...]" turns into IN, and "IN 2"
    // turns into =.
    if (list != (op == "IN")) op = list ? "IN" : "=";
    // Comparisons are written either way round, but IN must keep its list on the right.
    const std::string conjunct =
        rng.chance(2) || op == "IN" ? "n.x " + op + " " + lit : lit + " " + op + " n.x";
    const Expr e = ex(conjunct);
    auto sp = scan_predicate_for(e, "n");
    if (!sp) continue;  // a negative number is not a literal
    const StoredValue v = random_value(rng);
    RuntimeMap props;
    // A null is left out of the node's map here and handed to the scan as a null pointer below, so
    // both sides see a missing property.
    if (!v.runtime.is_null()) props.emplace("x", v.runtime);
    Row row;
    row.emplace("n", RuntimeValue(NodeValue{NodeId{}, {}, props}));
    auto kept = evaluate(e, row, QueryParams{});
    ASSERT_TRUE(kept.has_value()) << conjunct;
    // A Filter keeps a row only when its test is the boolean true. Null counts as a drop.
    const bool filter_keeps = std::holds_alternative<bool>(kept->v) && std::get<bool>(kept->v);
    const bool scan_keeps = predicates::matches_value(
        as_property_predicate(*sp), v.stored.is_null() ? nullptr : &v.stored);
    // The check runs one way. A scan may keep a node too many, since the Filter above still drops
    // it, but a node the scan drops is lost.
    if (filter_keeps) {
      EXPECT_TRUE(scan_keeps) << conjunct << " on " << runtime_value_debug(v.runtime);
    }
  }
}

}  // namespace
}  // namespace korvel::optimize::testing
