// Deep copies and structural equality: every field of every operator takes
// part (a change to any one of them makes plans unequal, and copies keep
// it), spans count, floats compare as IEEE numbers, typed scalars by tag.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "query/plan/plan_text.h"

namespace korvel::plan {
namespace {

// The first RETURN item of `RETURN <text>`; spans are offsets into that.
Expr ex(const std::string& text) {
  // The prefix `RETURN ` is seven bytes long, so `n.x = 1` gets the span 7 to 14. Two texts of
  // equal length thus get equal outer spans, which lets a test change a name or number without
  // moving anything. The text must be a valid expression.
  auto q = cypher::parse_query("RETURN " + text);
  EXPECT_TRUE(q.has_value()) << text;
  // The parsed query dies when this function returns, so the expression is cloned out of it
  // instead of being referred to.
  return clone_expr(std::get<cypher::ReturnClause>(q->statement.clauses[0].value).items[0].expr);
}

// Builds the literal without the parser and with a fixed span, so two of these can differ in value
// alone. It also gives access to NaN and negative zero as plain literals.
Expr float_lit(double v) { return Expr{cypher::Literal{v}, Span{0, 3}}; }

// The smallest child plan that can be told apart from another: no label, no predicates, no
// property list, just a variable. Swapping `scan("a")` for `scan("b")` changes one string deep in
// the tree, so equality has to descend into the child to see it.
PlanPtr scan(std::string v) {
  return make_plan(NodeScan{std::nullopt, std::move(v), {}, std::nullopt});
}

// A mutation edits one field of a sample in place. It takes the concrete operator type, so it can
// name fields without unpacking the plan variant first.
template <class Op>
using Mutation = std::function<void(Op&)>;

// A fresh sample is built for every comparison, since operators cannot be
// copied except through clone_plan.
template <class Op>
void expect_every_field_compared(const std::function<Op()>& make,
                                 const std::vector<Mutation<Op>>& mutations) {
  // Two separate calls to `make` give equal content in different memory, so a comparison of child
  // pointers would fail here. The helper can't discover fields by itself: a field added to an
  // operator goes unchecked until a mutation for it is added to that operator's list.
  LogicalPlan a = make();
  LogicalPlan b = make();
  EXPECT_TRUE(plan_eq(a, b)) << operator_name(a);
  // This shows that the clone keeps the sample's values, but a dropped field that already holds
  // its default would go unnoticed. The clone check inside the loop covers that case.
  EXPECT_TRUE(plan_eq(a, clone_plan(a))) << operator_name(a);
  for (size_t i = 0; i < mutations.size(); ++i) {
    // The sample keeps its concrete type until the mutation has run, and is only then moved into a
    // LogicalPlan for comparison.
    Op changed = make();
    mutations[i](changed);
    LogicalPlan c = std::move(changed);
    // Both argument orders are tried because a faulty comparison may be one-sided. For instance,
    // walking the shorter of two lists, or testing an optional on the left alone, could pass one
    // way and fail the other. The printed mutation number is the zero-based position in the list.
    EXPECT_FALSE(plan_eq(a, c)) << operator_name(a) << " mutation " << i;
    EXPECT_FALSE(plan_eq(c, a)) << operator_name(a) << " mutation " << i;
    // Cloning the changed plan catches fields that a copy leaves out. With `optional` false in the
    // Expand sample, a clone that forgot the flag would still match; once the mutation sets it to
    // true, it no longer does.
    EXPECT_TRUE(plan_eq(c, clone_plan(c))) << operator_name(a) << " mutation " << i;
  }
}

// The mutations below address these by position: 0 is a comparison with a typed scalar, 1 a list
// of scalars, 2 a test without any operand. Reordering them would change what those mutations
// exercise.
std::vector<ScanPredicate> predicates() {
  return {ScanPredicate{ScanPredicate::Eq{"age", StatScalar::int64(5)}},
          ScanPredicate{ScanPredicate::In{"k", {StatScalar::utf8("a"), StatScalar::utf8("b")}}},
          ScanPredicate{ScanPredicate::IsNull{"x"}}};
}

// Covers the operators that read, filter, shape and combine rows. Each block gives a sample
// builder followed by mutations that each alter one thing.
TEST(PlanEquality, EveryFieldOfTheReadOperators) {
  // Predicate 0 is varied in its kind (Eq to Lt), its scalar type (int64 to int32, both holding 5)
  // and its property name, one at a time. The optional property list is tried absent, present but
  // empty, and longer, since these are three different states.
  expect_every_field_compared<NodeScan>(
      [] { return NodeScan{"L", "n", predicates(), std::vector<std::string>{"a"}}; },
      {[](NodeScan& o) { o.label.reset(); },
       [](NodeScan& o) { o.label = "M"; },
       [](NodeScan& o) { o.variable = "m"; },
       [](NodeScan& o) { o.predicates.pop_back(); },
       [](NodeScan& o) { o.predicates[0] = ScanPredicate{ScanPredicate::Lt{"age", StatScalar::int64(5)}}; },
       [](NodeScan& o) { o.predicates[0] = ScanPredicate{ScanPredicate::Eq{"age", StatScalar::int32(5)}}; },
       [](NodeScan& o) { o.predicates[0] = ScanPredicate{ScanPredicate::Eq{"agf", StatScalar::int64(5)}}; },
       [](NodeScan& o) { o.predicates[1] = ScanPredicate{ScanPredicate::In{"k", {StatScalar::utf8("a")}}}; },
       [](NodeScan& o) { o.predicates[2] = ScanPredicate{ScanPredicate::IsNotNull{"x"}}; },
       [](NodeScan& o) { o.properties.reset(); },
       [](NodeScan& o) { o.properties->clear(); },
       [](NodeScan& o) { o.properties->push_back("b"); }});
  // `$id` and `$ix` have the same length and so the same span, which leaves the parameter name as
  // the sole difference.
  expect_every_field_compared<NodeById>(
      [] { return NodeById{scan("a"), "L", "n", ex("$id")}; },
      {[](NodeById& o) { o.input = scan("b"); },
       [](NodeById& o) { o.label.reset(); },
       [](NodeById& o) { o.variable = "m"; },
       [](NodeById& o) { o.id = ex("$ix"); }});
  expect_every_field_compared<NodeByPropertyValue>(
      [] { return NodeByPropertyValue{LookupKind::Unique, scan("a"), "L", "n", "p", ex("1")}; },
      {[](NodeByPropertyValue& o) { o.lookup_kind = LookupKind::Indexed; },
       [](NodeByPropertyValue& o) { o.input = scan("b"); },
       [](NodeByPropertyValue& o) { o.label = ""; },
       [](NodeByPropertyValue& o) { o.variable = "m"; },
       [](NodeByPropertyValue& o) { o.property = "q"; },
       [](NodeByPropertyValue& o) { o.value = ex("2"); }});
  expect_every_field_compared<Expand>(
      [] {
        // The optional parts that start out empty here, such as the path variable and the bound
        // parameters, are filled by mutations; those that start out set, such as the relationship
        // types and the length range, are cleared or altered. For `rel_types`, absent and empty
        // must not compare equal.
        return Expand{false, false, scan("a"), "a", std::vector<std::string>{"T"},
                      Direction::Outgoing, "r", "b", {"X"}, VarLength{1, 3, std::nullopt, std::nullopt},
                      PathSearch::Plain, std::nullopt, {}};
      },
      {[](Expand& o) { o.optional = true; },
       [](Expand& o) { o.target_bound = true; },
       [](Expand& o) { o.input = scan("z"); },
       [](Expand& o) { o.source = "z"; },
       [](Expand& o) { o.rel_types.reset(); },
       [](Expand& o) { o.rel_types->clear(); },
       [](Expand& o) { o.direction = Direction::Incoming; },
       [](Expand& o) { o.rel_variable.reset(); },
       [](Expand& o) { o.target = "c"; },
       [](Expand& o) { o.target_labels.clear(); },
       [](Expand& o) { o.var_length.reset(); },
       [](Expand& o) { o.var_length->min = 2; },
       [](Expand& o) { o.var_length->max = VarLength::kUnbounded; },
       [](Expand& o) { o.var_length->min_param = "lo"; },
       [](Expand& o) { o.var_length->max_param = "hi"; },
       [](Expand& o) { o.shortest = PathSearch::Shortest; },
       [](Expand& o) { o.path_variable = "p"; },
       [](Expand& o) { o.predicates.push_back(ex("b.x = 1")); }});
  // The last mutation keeps the predicate's meaning and adds one leading space, which moves its
  // start from 7 to 8. That shift by itself has to make the plans unequal.
  expect_every_field_compared<Filter>(
      [] { return Filter{scan("n"), ex("n.x = 1")}; },
      {[](Filter& o) { o.input = scan("m"); },
       [](Filter& o) { o.predicate = ex("n.x = 2"); },
       [](Filter& o) { o.predicate = ex(" n.x = 1"); }});
  expect_every_field_compared<Project>(
      [] {
        // The item holds an expression, so it is moved into the vector; a braced initializer list
        // would have to copy its elements.
        std::vector<ProjectionItem> items;
        items.push_back(ProjectionItem{ex("n"), "n"});
        return Project{false, false, scan("n"), std::move(items)};
      },
      {[](Project& o) { o.distinct = true; },
       [](Project& o) { o.keep_input = true; },
       [](Project& o) { o.input = scan("m"); },
       [](Project& o) { o.items.clear(); },
       [](Project& o) { o.items[0].alias = "m"; },
       [](Project& o) { o.items[0].expr = ex("m"); }});
  expect_every_field_compared<DiscardResult>([] { return DiscardResult{scan("n")}; },
                                             {[](DiscardResult& o) { o.input = scan("m"); }});
  expect_every_field_compared<Aggregate>(
      [] {
        // Two aggregates are needed to cover both shapes: Count, whose argument may be absent, and
        // Sum, which has one. Replacing Sum with Avg over the same `n.v` leaves flag and argument
        // alike, so the function kind alone must tell them apart.
        std::vector<GroupKey> keys;
        keys.push_back(GroupKey{ex("n.k"), "k"});
        std::vector<AggregateItem> aggs;
        aggs.push_back(AggregateItem{"__agg0", AggregateFunction{AggregateFunction::Count{false, std::nullopt}}});
        aggs.push_back(AggregateItem{"__agg1", AggregateFunction{AggregateFunction::Sum{false, ex("n.v")}}});
        return Aggregate{scan("n"), std::move(keys), std::move(aggs)};
      },
      {[](Aggregate& o) { o.input = scan("m"); },
       [](Aggregate& o) { o.group_keys.clear(); },
       [](Aggregate& o) { o.group_keys[0].alias = "j"; },
       [](Aggregate& o) { o.group_keys[0].expr = ex("n.j"); },
       [](Aggregate& o) { o.aggregates[0].alias = "__agg9"; },
       [](Aggregate& o) { std::get<AggregateFunction::Count>(o.aggregates[0].function.value).distinct = true; },
       [](Aggregate& o) { std::get<AggregateFunction::Count>(o.aggregates[0].function.value).argument = ex("n"); },
       [](Aggregate& o) { o.aggregates[1].function.value = AggregateFunction::Avg{false, ex("n.v")}; },
       [](Aggregate& o) { o.aggregates[1].function.value = AggregateFunction::Sum{true, ex("n.v")}; },
       [](Aggregate& o) { o.aggregates[1].function.value = AggregateFunction::Sum{false, ex("n.w")}; }});
  expect_every_field_compared<TopN>(
      [] {
        // The skip changes from one integer to another, while the limit changes from an integer to
        // a parameter, so both the value and the kind of a count are covered.
        std::vector<SortKey> keys;
        keys.push_back(SortKey{ex("n.x"), false});
        return TopN{scan("n"), std::move(keys), CountSpec::integer(0), CountSpec::integer(10)};
      },
      {[](TopN& o) { o.input = scan("m"); },
       [](TopN& o) { o.sort_keys.clear(); },
       [](TopN& o) { o.sort_keys[0].descending = true; },
       [](TopN& o) { o.sort_keys[0].expr = ex("n.y"); },
       [](TopN& o) { o.skip = CountSpec::integer(1); },
       [](TopN& o) { o.limit = CountSpec::parameter("l"); }});
  expect_every_field_compared<Distinct>([] { return Distinct{scan("n")}; },
                                        {[](Distinct& o) { o.input = scan("m"); }});
  // Left and right are replaced separately, so a comparison that looked at one branch twice would
  // be caught.
  expect_every_field_compared<Union>(
      [] { return Union{false, scan("a"), scan("b")}; },
      {[](Union& o) { o.all = true; }, [](Union& o) { o.left = scan("c"); },
       [](Union& o) { o.right = scan("c"); }});
  expect_every_field_compared<Unwind>(
      [] { return Unwind{scan("n"), ex("[1]"), "x"}; },
      {[](Unwind& o) { o.input = scan("m"); }, [](Unwind& o) { o.list = ex("[2]"); },
       [](Unwind& o) { o.alias = "y"; }});
  // With no fields there is nothing to mutate, so the loop doesn't run and just the equality and
  // clone checks apply.
  expect_every_field_compared<Empty>([] { return Empty{}; }, {});
}

// Covers joins, applies and the remaining operators with lists of keys, nodes or names. Those with
// two inputs have each side replaced in turn.
TEST(PlanEquality, EveryFieldOfTheJoinAndApplyOperators) {
  expect_every_field_compared<CrossProduct>(
      [] { return CrossProduct{scan("a"), scan("b")}; },
      {[](CrossProduct& o) { o.left = scan("c"); }, [](CrossProduct& o) { o.right = scan("c"); }});
  expect_every_field_compared<HashJoin>(
      [] {
        // The join starts with a residual condition that a mutation removes. The semi join below
        // starts without one and has it added, so between them both directions are covered.
        std::vector<KeyPair> keys;
        keys.push_back(KeyPair{ex("a.k"), ex("b.k")});
        return HashJoin{scan("a"), scan("b"), std::move(keys), ex("a.x < b.x")};
      },
      {[](HashJoin& o) { o.left = scan("c"); }, [](HashJoin& o) { o.right = scan("c"); },
       [](HashJoin& o) { o.keys.clear(); }, [](HashJoin& o) { o.keys[0].left = ex("a.j"); },
       [](HashJoin& o) { o.keys[0].right = ex("b.j"); }, [](HashJoin& o) { o.residual.reset(); }});
  expect_every_field_compared<HashSemiJoin>(
      [] {
        std::vector<KeyPair> keys;
        keys.push_back(KeyPair{ex("a.k"), ex("b.k")});
        return HashSemiJoin{false, scan("a"), scan("b"), std::move(keys), std::nullopt};
      },
      {[](HashSemiJoin& o) { o.anti = true; }, [](HashSemiJoin& o) { o.left = scan("c"); },
       [](HashSemiJoin& o) { o.right = scan("c"); }, [](HashSemiJoin& o) { o.keys.clear(); },
       [](HashSemiJoin& o) { o.residual = ex("TRUE"); }});
  // One mutation shortens the list and the other keeps its length but renames an entry, so
  // comparing sizes is not enough.
  expect_every_field_compared<Argument>(
      [] { return Argument{{"a", "b"}}; },
      {[](Argument& o) { o.variables.pop_back(); }, [](Argument& o) { o.variables[0] = "c"; }});
  expect_every_field_compared<SemiApply>(
      [] { return SemiApply{false, scan("a"), scan("b")}; },
      {[](SemiApply& o) { o.anti = true; }, [](SemiApply& o) { o.left = scan("c"); },
       [](SemiApply& o) { o.right = scan("c"); }});
  expect_every_field_compared<Apply>(
      [] { return Apply{scan("a"), scan("b")}; },
      {[](Apply& o) { o.left = scan("c"); }, [](Apply& o) { o.right = scan("c"); }});
  expect_every_field_compared<PatternList>(
      [] { return PatternList{scan("a"), scan("b"), ex("b.x"), "__pc0"}; },
      {[](PatternList& o) { o.left = scan("c"); }, [](PatternList& o) { o.right = scan("c"); },
       [](PatternList& o) { o.expr = ex("b.y"); }, [](PatternList& o) { o.alias = "__pc1"; }});
  expect_every_field_compared<MultiwayJoin>(
      [] {
        // Edges refer to nodes by index, here from node 0 to node 1. The mutated indexes give
        // self-loops such as 1 to 1, which is fine because these plans are compared and cloned but
        // not run. `distinct_from` is left out of the sample and so starts at its default. The
        // order {1, 0} holds the same indexes as {0, 1}, so the sequence has to count and not just
        // the set.
        return MultiwayJoin{true,
                            {JoinNode{"a", "L", predicates()}, JoinNode{"b", std::nullopt, {}}},
                            {JoinEdge{0, 1, {"T"}, Direction::Outgoing}},
                            {0, 1}};
      },
      {[](MultiwayJoin& o) { o.factorize_required = false; },
       [](MultiwayJoin& o) { o.nodes[0].variable = "z"; },
       [](MultiwayJoin& o) { o.nodes[0].label.reset(); },
       [](MultiwayJoin& o) { o.nodes[0].predicates.clear(); },
       [](MultiwayJoin& o) { o.edges[0].from_idx = 1; },
       [](MultiwayJoin& o) { o.edges[0].to_idx = 0; },
       [](MultiwayJoin& o) { o.edges[0].rel_types.clear(); },
       [](MultiwayJoin& o) { o.edges[0].direction = Direction::Undirected; },
       [](MultiwayJoin& o) { o.edges[0].distinct_from = {0}; },
       [](MultiwayJoin& o) { o.order = {1, 0}; }});
  expect_every_field_compared<EdgeTypeCount>(
      [] { return EdgeTypeCount{{"T", "U"}, "c"}; },
      {[](EdgeTypeCount& o) { o.edge_types.pop_back(); }, [](EdgeTypeCount& o) { o.alias = "d"; }});
  expect_every_field_compared<VectorSearch>(
      [] {
        // The filter and the label are optional and get removed; `k` goes from an integer to a
        // parameter.
        return VectorSearch{"Doc", "d", "emb", ex("$q"), CountSpec::integer(5), 0, "score",
                            ex("d.x > 1")};
      },
      {[](VectorSearch& o) { o.label.reset(); }, [](VectorSearch& o) { o.variable = "e"; },
       [](VectorSearch& o) { o.property = "vec"; }, [](VectorSearch& o) { o.query = ex("$r"); },
       [](VectorSearch& o) { o.k = CountSpec::parameter("k"); },
       [](VectorSearch& o) { o.metric = 2; }, [](VectorSearch& o) { o.score_alias = "s"; },
       [](VectorSearch& o) { o.filter.reset(); }});
  expect_every_field_compared<CallProcedure>(
      [] {
        // A yield has a name and an alias, and each is changed alone. Setting the alias to `node`
        // makes it equal to the name, which must still differ from the sample's `n`.
        std::vector<Expr> args;
        args.push_back(ex("'idx'"));
        return CallProcedure{"db.index", "query", std::move(args), {YieldItem{"node", "n"}}};
      },
      {[](CallProcedure& o) { o.procedure_namespace.reset(); },
       [](CallProcedure& o) { o.procedure = "other"; }, [](CallProcedure& o) { o.args.clear(); },
       [](CallProcedure& o) { o.yields[0].name = "score"; },
       [](CallProcedure& o) { o.yields[0].alias = "node"; }});
}

// Supplies one node at index 0 and one relationship at index 1. The mutations fetch them with
// std::get by type, which throws if the order changes. The node has literal properties and no
// parameter, the relationship has a parameter and no literals, so one mutation can add a parameter
// and another can take one away.
std::vector<CreateElement> elements() {
  std::vector<PropertyEntry> props;
  props.push_back(PropertyEntry{"k", ex("1")});
  std::vector<CreateElement> out;
  out.push_back(CreateElement{CreateElement::Node{"a", {"L"}, std::move(props), std::nullopt}});
  out.push_back(CreateElement{CreateElement::Relationship{
      "r", "T", "a", "b", Direction::Outgoing, {}, ex("$p")}});
  return out;
}

// One item of each kind, in an order the Set mutations rely on. Items 1 and 2 carry the same
// variable and the same `{}` with the same span, so nothing but their kind separates replacing
// properties from merging them.
std::vector<SetItem> set_items() {
  std::vector<SetItem> out;
  out.push_back(SetItem{SetItem::SetProperty{"a", "x", ex("1")}});
  out.push_back(SetItem{SetItem::ReplaceProperties{"a", ex("{}")}});
  out.push_back(SetItem{SetItem::MergeProperties{"a", ex("{}")}});
  out.push_back(SetItem{SetItem::SetLabels{"a", {"L"}}});
  return out;
}

// Covers the updating operators. Their items are variants, so the mutations change both the fields
// inside an alternative and, in places, the alternative itself.
TEST(PlanEquality, EveryFieldOfTheWriteOperators) {
  using Node = CreateElement::Node;
  using Rel = CreateElement::Relationship;
  expect_every_field_compared<Create>(
      [] { return Create{scan("n"), elements()}; },
      {[](Create& o) { o.input = scan("m"); },
       [](Create& o) { o.elements.pop_back(); },
       [](Create& o) { std::get<Node>(o.elements[0].value).variable = "z"; },
       [](Create& o) { std::get<Node>(o.elements[0].value).labels.push_back("M"); },
       [](Create& o) { std::get<Node>(o.elements[0].value).properties[0].key = "j"; },
       [](Create& o) { std::get<Node>(o.elements[0].value).properties[0].value = ex("2"); },
       [](Create& o) { std::get<Node>(o.elements[0].value).properties_param = ex("$p"); },
       [](Create& o) { std::get<Rel>(o.elements[1].value).variable.reset(); },
       [](Create& o) { std::get<Rel>(o.elements[1].value).rel_type = "U"; },
       [](Create& o) { std::get<Rel>(o.elements[1].value).source = "z"; },
       [](Create& o) { std::get<Rel>(o.elements[1].value).target = "z"; },
       [](Create& o) { std::get<Rel>(o.elements[1].value).direction = Direction::Incoming; },
       [](Create& o) { std::get<Rel>(o.elements[1].value).properties_param.reset(); }});
  // Both action lists start out identical, and each is shortened separately, so a comparison that
  // read the same list twice would fail. The last mutation keeps four items and changes the kind
  // of the first.
  expect_every_field_compared<Merge>(
      [] { return Merge{scan("n"), elements(), set_items(), set_items()}; },
      {[](Merge& o) { o.input = scan("m"); }, [](Merge& o) { o.pattern.clear(); },
       [](Merge& o) { o.on_match.pop_back(); }, [](Merge& o) { o.on_create.pop_back(); },
       [](Merge& o) { o.on_create[0] = SetItem{SetItem::SetLabels{"a", {"L"}}}; }});
  // Turning item 1 into a MergeProperties with an equal variable and value checks the kind alone.
  // `[]` replaces `{}` elsewhere because it has the same length, which keeps the span fixed.
  expect_every_field_compared<Set>(
      [] { return Set{scan("n"), set_items()}; },
      {[](Set& o) { o.input = scan("m"); },
       [](Set& o) { std::get<SetItem::SetProperty>(o.items[0].value).variable = "b"; },
       [](Set& o) { std::get<SetItem::SetProperty>(o.items[0].value).property = "y"; },
       [](Set& o) { std::get<SetItem::SetProperty>(o.items[0].value).value = ex("2"); },
       [](Set& o) { std::get<SetItem::ReplaceProperties>(o.items[1].value).variable = "b"; },
       [](Set& o) { std::get<SetItem::ReplaceProperties>(o.items[1].value).value = ex("[]"); },
       [](Set& o) { o.items[1].value = SetItem::MergeProperties{"a", ex("{}")}; },
       [](Set& o) { std::get<SetItem::MergeProperties>(o.items[2].value).variable = "b"; },
       [](Set& o) { std::get<SetItem::SetLabels>(o.items[3].value).variable = "b"; },
       [](Set& o) { std::get<SetItem::SetLabels>(o.items[3].value).labels.clear(); }});
  expect_every_field_compared<Remove>(
      [] {
        // The last mutation turns the removal of label `L` into the removal of a property named
        // `L` on the same variable. The strings match, so the item kind has to be compared.
        return Remove{scan("n"), {RemoveItem{RemoveItem::RemoveProperty{"a", "x"}},
                                  RemoveItem{RemoveItem::RemoveLabels{"a", {"L"}}}}};
      },
      {[](Remove& o) { o.input = scan("m"); }, [](Remove& o) { o.items.pop_back(); },
       [](Remove& o) { std::get<RemoveItem::RemoveProperty>(o.items[0].value).variable = "b"; },
       [](Remove& o) { std::get<RemoveItem::RemoveProperty>(o.items[0].value).property = "y"; },
       [](Remove& o) { std::get<RemoveItem::RemoveLabels>(o.items[1].value).variable = "b"; },
       [](Remove& o) { std::get<RemoveItem::RemoveLabels>(o.items[1].value).labels.push_back("M"); },
       [](Remove& o) { o.items[1].value = RemoveItem::RemoveProperty{"a", "L"}; }});
  expect_every_field_compared<Delete>(
      [] {
        std::vector<Expr> targets;
        targets.push_back(ex("n"));
        return Delete{false, scan("n"), std::move(targets)};
      },
      {[](Delete& o) { o.detach = true; }, [](Delete& o) { o.input = scan("m"); },
       [](Delete& o) { o.targets.clear(); }, [](Delete& o) { o.targets[0] = ex("m"); }});
  // The body is a second child plan besides the input. Replacing it with a scan changes the
  // operator at its root, while the other mutations leave the body as it was.
  expect_every_field_compared<Foreach>(
      [] { return Foreach{scan("n"), "x", ex("[1]"), make_plan(Argument{{"n", "x"}})}; },
      {[](Foreach& o) { o.input = scan("m"); }, [](Foreach& o) { o.variable = "y"; },
       [](Foreach& o) { o.list = ex("[2]"); }, [](Foreach& o) { o.body = scan("x"); }});
}

// Cases that the field-by-field helper doesn't reach, such as comparing two different operators,
// together with the difference between absent and empty.
TEST(PlanEquality, LeavesAndOptionalPresence) {
  EXPECT_TRUE(plan_eq(Empty{}, Empty{}));
  // Neither operand has any content, so the operator kind is all that can tell them apart.
  EXPECT_FALSE(plan_eq(Empty{}, Argument{}));
  LogicalPlan absent = NodeScan{std::nullopt, "n", {}, std::nullopt};
  // An absent property list and a list with no entries are separate states and must not be treated
  // as one.
  LogicalPlan present_empty = NodeScan{std::nullopt, "n", {}, std::vector<std::string>{}};
  EXPECT_FALSE(plan_eq(absent, present_empty));
  LogicalPlan limit10 = TopN{scan("n"), {}, CountSpec::integer(0), CountSpec::integer(10)};
  LogicalPlan limit_param = TopN{scan("n"), {}, CountSpec::integer(0), CountSpec::parameter("l")};
  EXPECT_FALSE(plan_eq(limit10, limit_param));
}

// The two conditions read the same but start at bytes 16 and 37 of the query, so they make the
// filters unequal.
TEST(PlanEquality, SpansDistinguishIdenticalText) {
  // n.x = 1 written at two different offsets.
  auto q = cypher::parse_query("MATCH (n) WHERE n.x = 1 WITH n WHERE n.x = 1 RETURN n");
  ASSERT_TRUE(q.has_value());
  const auto& m = std::get<cypher::MatchClause>(q->statement.clauses[0].value);
  const auto& w = std::get<cypher::WithClause>(q->statement.clauses[1].value);
  LogicalPlan first = Filter{scan("n"), clone_expr(*m.where_clause)};
  LogicalPlan second = Filter{scan("n"), clone_expr(*w.where_clause)};
  // The printed text has no spans and comes out the same for both plans. This rules out any other
  // visible difference as the reason for the inequality checked next.
  EXPECT_EQ(testing::plan_text(first), testing::plan_text(second));
  EXPECT_FALSE(plan_eq(first, second));
  EXPECT_TRUE(plan_eq(first, clone_plan(first)));
}

// Fixes how literal values compare when the spans are held equal, first in expressions and then in
// the typed scalars of scan predicates.
TEST(PlanEquality, LiteralRules) {
  Expr one{cypher::Literal{int64_t{1}}, Span{0, 3}};
  // The integer 1 and the float 1.0 are numerically equal but are stored as different kinds, so no
  // conversion may take place.
  EXPECT_FALSE(expr_eq(one, float_lit(1.0)));
  EXPECT_TRUE(expr_eq(float_lit(0.0), float_lit(-0.0)));
  Expr nan = float_lit(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(expr_eq(nan, clone_expr(nan)));
  // Both arguments are the same object, so a shortcut that returns true for equal addresses would
  // break this rule. As a result a plan containing NaN is unequal even to its own clone, and
  // equality can't be used to verify a copy of it.
  EXPECT_FALSE(expr_eq(nan, nan));
  LogicalPlan with_nan = Filter{scan("n"), clone_expr(nan)};
  EXPECT_FALSE(plan_eq(with_nan, clone_plan(with_nan)));
  Expr null_a{cypher::Literal{cypher::NullLiteral{}}, Span{0, 4}};
  Expr null_b{cypher::Literal{cypher::NullLiteral{}}, Span{0, 4}};
  // Two null literals are structurally equal, unlike `null = null` in Cypher, which yields null.
  // This comparison is about the shape of the plan and not the value of the query.
  EXPECT_TRUE(expr_eq(null_a, null_b));
  Expr star_a{cypher::Star{}, Span{1, 2}};
  Expr star_b{cypher::Star{}, Span{1, 3}};
  // A star carries no data, so its span is the one thing left to compare; here the ends are 2 and
  // 3.
  EXPECT_FALSE(expr_eq(star_a, star_b));

  LogicalPlan i64 = NodeScan{std::nullopt, "n", {ScanPredicate{ScanPredicate::Eq{"p", StatScalar::int64(5)}}}, std::nullopt};
  LogicalPlan i32 = NodeScan{std::nullopt, "n", {ScanPredicate{ScanPredicate::Eq{"p", StatScalar::int32(5)}}}, std::nullopt};
  EXPECT_FALSE(plan_eq(i64, i32));
  // Scalars follow the same float rules as literals, but are checked separately because they are
  // another type. NaN is tried as float32 and signed zero as float64, so both widths are touched.
  LogicalPlan fnan = NodeScan{std::nullopt, "n", {ScanPredicate{ScanPredicate::Eq{"p", StatScalar::float32(NAN)}}}, std::nullopt};
  EXPECT_FALSE(plan_eq(fnan, clone_plan(fnan)));
  LogicalPlan zero = NodeScan{std::nullopt, "n", {ScanPredicate{ScanPredicate::Eq{"p", StatScalar::float64(0.0)}}}, std::nullopt};
  LogicalPlan negative_zero = NodeScan{std::nullopt, "n", {ScanPredicate{ScanPredicate::Eq{"p", StatScalar::float64(-0.0)}}}, std::nullopt};
  EXPECT_TRUE(plan_eq(zero, negative_zero));
}

// Pairs of expressions of equal length that differ in one part each.
TEST(PlanEquality, ExpressionsCompareEveryPart) {
  // A pair such as `a.x` and `a.y` covers bytes 7 to 10 on both sides, so the property name has to
  // be what separates them. The last pair is an exception: the backquotes make `n` longer, so its
  // span would be enough to tell the two apart.
  const std::pair<const char*, const char*> pairs[] = {
      {"a.x", "a.y"},
      {"a.x", "b.x"},
      {"a[1]", "a[2]"},
      {"a[1..2]", "a[1..3]"},
      {"a[1..]", "a[..1]"},
      {"-a", "-b"},
      {"NOT a", "NOT b"},
      {"a + b", "a - b"},
      {"a IN b", "b IN a"},
      {"a STARTS WITH b", "a STARTS WITH c"},
      {"a ENDS WITH b", "a CONTAINS   b"},
      {"a IS NULL", "b IS NULL"},
      {"a IS NULL    ", "a IS NOT NULL"},
      {"f(a)", "f(b)"},
      {"f(a)", "g(a)"},
      {"count(DISTINCT a)", "count(a)         "},
      {"x.f(a)", "y.f(a)"},
      {"CASE WHEN a THEN 1 END", "CASE WHEN a THEN 2 END"},
      {"CASE a WHEN 1 THEN 1 END", "CASE b WHEN 1 THEN 1 END"},
      {"CASE WHEN a THEN 1 ELSE 2 END", "CASE WHEN a THEN 1 ELSE 3 END"},
      {"exists((a)-->(b))", "exists((a)<--(b))"},
      {"exists((a)-->(b))", "exists((a)-->(c))"},
      {"exists((a:A)-->())", "exists((a:B)-->())"},
      {"exists((a)-[:T]->())", "exists((a)-[:U]->())"},
      {"exists((a)-[*1..2]->())", "exists((a)-[*1..3]->())"},
      {"exists((a {k: 1})-->())", "exists((a {k: 2})-->())"},
      {"EXISTS { (a)-->(b) }", "EXISTS { (a)-->(c) }"},
      {"EXISTS { (a) WHERE a.x }", "EXISTS { (a) WHERE a.y }"},
      {"[1, 2]", "[1, 3]"},
      {"{k: 1}", "{j: 1}"},
      {"{k: 1}", "{k: 2}"},
      {"[x IN a | x]", "[x IN a | y]"},
      {"[x IN a WHERE x]", "[y IN a WHERE x]"},
      {"[(a)-->(b) | b]", "[(a)-->(b) | a]"},
      {"[(a)-->(b) WHERE a | b]", "[(a)-->(b) WHERE b | b]"},
      {"all(x IN a WHERE x)", "any(x IN a WHERE x)"},
      {"all(x IN a WHERE x)", "all(x IN b WHERE x)"},
      {"$a", "$b"},
      {"'a'", "'b'"},
      {"TRUE", "NULL"},
      {"1", "2"},
      {"count(*)", "count(a)"},
      {"n", "`n`"},
  };
  for (const auto& [a, b] : pairs) {
    Expr x = ex(a);
    Expr y = ex(b);
    EXPECT_FALSE(expr_eq(x, y)) << a << " / " << b;
    EXPECT_TRUE(expr_eq(x, clone_expr(x))) << a;
    // Parsing the same text again gives a separate tree with identical spans, so this equality has
    // to come from content and not from shared nodes.
    EXPECT_TRUE(expr_eq(x, ex(a))) << a;
  }
  // The quoted flag alone.
  Expr plain{cypher::Variable{cypher::Ident{"n", Span{0, 1}, false}}, Span{0, 1}};
  // Name and spans match the plain identifier exactly, which isolates the flag in a way the parsed
  // pair above can't.
  Expr quoted{cypher::Variable{cypher::Ident{"n", Span{0, 1}, true}}, Span{0, 1}};
  EXPECT_FALSE(expr_eq(plain, quoted));
}

// Checks that a clone is independent of its source, using Foreach because its body is a child plan
// held by pointer.
TEST(PlanEquality, CopiesShareNothing) {
  LogicalPlan original = Foreach{scan("n"), "x", ex("[1]"), make_plan(Argument{{"n", "x"}})};
  LogicalPlan copy = clone_plan(original);
  ASSERT_TRUE(plan_eq(original, copy));
  // Taken by reference so that the edit below reaches the copy's own body.
  auto& body = std::get<Foreach>(copy.op).body;
  EXPECT_NE(body.get(), std::get<Foreach>(original.op).body.get());
  // Adding a name to the nested Argument changes the copy from two variables to three. Had the
  // clone shared its body with the original, both plans would have changed together and still
  // compared equal.
  std::get<Argument>(body->op).variables.push_back("y");
  EXPECT_FALSE(plan_eq(original, copy));
  // Reading the original directly confirms that it still has its two variables, so the inequality
  // comes from the copy alone.
  EXPECT_EQ(std::get<Argument>(std::get<Foreach>(original.op).body->op).variables.size(), 2u);
}

}  // namespace
}  // namespace korvel::plan
