/*
 * Estimates how many rows each operator of a logical plan yields, working from the leaves up. The
 * recursive estimate returns a row count together with bindings, which record the label or
 * relationship types known for a variable. An operator with predicates turns those bindings into a
 * SelectivityContext, asks predicate_selectivity for the fraction of rows that pass, and
 * multiplies. Joins, grouping and distinct projections instead use key_distinct_count, which reads
 * the same bindings. Where statistics are absent the fixed constants below stand in, so a plan
 * gets an estimate even with empty statistics.
 */
#include "korvel/query/cost/cardinality.h"

#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>

#include "korvel/core/ascii_text.h"
#include "korvel/core/utf8.h"
#include "korvel/query/eval/lenient.h"

namespace korvel {

namespace {

using namespace plan;
using cypher::BinaryExpr;
using cypher::BinaryOp;
using cypher::Expr;
using cypher::Literal;
using cardinality::Bindings;
using cardinality::SelectivityContext;

// Constants from here to kIsNullDefault are fractions of rows that pass a test, used when no
// statistics settle it.
constexpr double kDefault = 0.5;
constexpr double kEqDefault = 0.1;
constexpr double kNotEqDefault = 0.9;
constexpr double kRangeDefault = 0.33;
constexpr double kIsNullDefault = 0.05;
// Distinct rows are guessed as rows to this power: 1000 rows give about 126.
constexpr double kDistinctExponent = 0.7;
// Rows per input row for one hop over one relationship type without statistics.
constexpr double kDegreeDefault = 2.0;
constexpr double kVarLengthCap = 10000.0;
constexpr double kUnwindDefault = 5.0;
constexpr double kVectorSearchDefault = 10.0;
constexpr double kProcedureRows = 1000.0;

// NaN passes through, because both comparisons with it are false; usable therefore tests for NaN
// before it clamps.
double clamp01(double x) { return std::min(std::max(x, 0.0), 1.0); }
// A selectivity ready to multiply with: NaN becomes the default.
double usable(double s) { return std::isnan(s) ? kDefault : clamp01(s); }
// Cuts negative values to zero and rounds nothing; fractional row counts are kept through the
// whole estimate.
double floor0(double x) { return x < 0 ? 0.0 : x; }
double nan_or(double x, double fallback) { return std::isnan(x) ? fallback : x; }
double as_double(uint64_t v) { return static_cast<double>(v); }

// Accepts just the form variable.property. In a.b.c the base of the outer access is itself an
// access, so the result is null. The two outputs are written only on a match, and the returned
// pointer is `e` itself, which callers use as a yes or no.
const Expr* bare_variable_base(const Expr& e, std::string* var, std::string* prop) {
  const auto* pa = std::get_if<cypher::PropertyAccess>(&e.kind);
  if (!pa || !pa->base) return nullptr;
  const auto* v = std::get_if<cypher::Variable>(&pa->base->kind);
  if (!v) return nullptr;
  *var = v->name.name;
  *prop = pa->key.name;
  return &e;
}

// Looks at the first part of the function name alone, ignoring ASCII case.
bool is_label_eq_call(const cypher::FunctionCall& f) {
  return !f.name.empty() && ascii_lower(f.name.front().name) == "__label_eq";
}

// Only a bare variable carries its label or relationship types to a new name. Any other expression
// gives an empty binding, so later lookups on that alias find no statistics and use the defaults.
BindingInfo binding_of(const Expr& e, const Bindings& from) {
  if (const auto* v = std::get_if<cypher::Variable>(&e.kind)) {
    auto it = from.find(v->name.name);
    if (it != from.end()) return it->second;
  }
  return {};
}

// emplace does not overwrite, so a name bound on both sides keeps the left binding.
Bindings merged(const Bindings& l, const Bindings& r) {
  Bindings out = l;
  for (const auto& [k, v] : r) out.emplace(k, v);
  return out;
}

// Average number of matches per input row. Degrees of several types add up: outgoing averages of 3
// and 1.5 give 4.5. An undirected hop adds the in and out degrees of a type.
double expansion_factor(const Expand& e, const PlannerStatistics& st) {
  auto degree = [&e](const EdgeTypeStatistics& s) {
    switch (e.direction) {
      case Direction::Outgoing: return s.avg_out_degree;
      case Direction::Incoming: return s.avg_in_degree;
      default: return s.avg_out_degree + s.avg_in_degree;
    }
  };
  double d = 0;
  if (e.rel_types && !e.rel_types->empty()) {
    // Used when none of the named types has statistics: two unknown types give 2 * 2.0 = 4.
    const double fallback = kDegreeDefault * static_cast<double>(e.rel_types->size());
    if (st.edge_types.empty()) {
      d = fallback;
    } else {
      bool any = false;
      for (const std::string& t : *e.rel_types) {
        auto it = st.edge_types.find(t);
        // A type without statistics adds nothing as long as another named type has them. A known
        // type with degree 0 still sets `any`, so the factor stays 0 and the fallback is not
        // taken.
        if (it == st.edge_types.end()) continue;
        any = true;
        d += std::max(degree(it->second), 0.0);
      }
      if (!any) d = fallback;
    }
  } else if (st.edge_types.empty()) {
    d = kDegreeDefault;
  } else {
    for (const auto& [name, s] : st.edge_types) d += degree(s);
    // Written as a negated test so that a NaN sum also takes the default.
    if (!(d > 0)) d = kDegreeDefault;
  }
  if (e.var_length) {
    // Only the upper hop bound counts: degree 3 with at most 4 hops gives 81, and degree 10 with
    // at most 5 gives 100000, cut to 10000.
    const auto exponent = static_cast<int32_t>(e.var_length->max);
    d = std::min(std::pow(d, static_cast<double>(exponent)), kVarLengthCap);
  }
  return d;
}

// Upper bound on a join of many edges at once: the product of the edge counts, each raised to one
// over the smaller degree of its two ends, then capped by the product of the node counts. In a
// triangle with 1000 edges per side each node has degree 2, so the bound is 1000^1.5, about 31623
// rows.
double multiway_rows(const MultiwayJoin& m, const PlannerStatistics& st) {
  const size_t n = m.nodes.size();
  if (n == 0) return 1.0;
  // Empty when the node has no label or the label has no statistics. A known count is raised to at
  // least 1, so that one empty label does not turn the whole product into zero.
  auto node_count = [&st](const JoinNode& node) -> std::optional<double> {
    if (!node.label) return std::nullopt;
    auto it = st.labels.find(*node.label);
    if (it == st.labels.end()) return std::nullopt;
    return std::max(as_double(it->second.node_count), 1.0);
  };
  // Without edges nothing links the nodes, so this is a cross product, with 1000 assumed for a
  // node whose count is unknown.
  if (m.edges.empty()) {
    double p = 1.0;
    for (const JoinNode& node : m.nodes) p *= node_count(node).value_or(1000.0);
    return std::max(p, 1.0);
  }
  // A malformed edge index counts for no node.
  std::vector<double> deg(n, 0.0);
  // Degree here means edge ends within the join pattern, not in the stored graph; a self loop adds
  // two to its node.
  for (const JoinEdge& e : m.edges) {
    if (e.from_idx < n) deg[e.from_idx] += 1;
    if (e.to_idx < n) deg[e.to_idx] += 1;
  }
  auto degree_at = [&](uint64_t i) { return i < n ? deg[i] : 0.0; };
  double exponent = 0;
  for (const JoinEdge& e : m.edges) {
    double w = 0;
    for (const std::string& t : e.rel_types) {
      auto it = st.edge_types.find(t);
      if (it != st.edge_types.end()) w += as_double(it->second.edge_count);
    }
    // No count for any of the edge's types: assume 1000 per type, and 1000 for an edge that names
    // no type.
    if (!(w > 0))
      w = 1000.0 * std::max(static_cast<double>(e.rel_types.size()), 1.0);
    // Summing logarithms multiplies the powers. The lower limit of 1 on the divisor keeps an edge
    // with an out-of-range end, whose degree reads as 0, from dividing by zero; it then counts in
    // full.
    exponent += std::log(w) / std::max(std::min(degree_at(e.from_idx), degree_at(e.to_idx)), 1.0);
  }
  double bound = std::max(std::exp(exponent), 1.0);
  // The cap holds only if the count of every node is known; one unknown node lifts it back to
  // infinity.
  double cap = std::numeric_limits<double>::infinity();
  if (!st.labels.empty()) {
    cap = 1.0;
    for (const JoinNode& node : m.nodes) {
      auto c = node_count(node);
      if (!c) {
        cap = std::numeric_limits<double>::infinity();
        break;
      }
      cap *= *c;
    }
  }
  double r = std::min(bound, cap);
  return std::max(std::isnan(r) ? bound : r, 1.0);
}

// A label without statistics gives 0 rows, while a scan without a label starts from the total node
// count. Predicates are treated as independent: 1000 nodes with two tests of 0.1 give 10.
double scan_rows(const NodeScan& s, const PlannerStatistics& st) {
  double base = 0;
  if (s.label) {
    auto it = st.labels.find(*s.label);
    if (it != st.labels.end()) base = as_double(it->second.node_count);
  } else {
    base = as_double(st.total_nodes);
  }
  if (s.predicates.empty()) return base;
  SelectivityContext ctx;
  ctx.statistics = &st;
  if (s.label)
    if (auto it = st.labels.find(*s.label); it != st.labels.end())
      ctx.labels.emplace(s.variable, &it->second);
  using cardinality::property_access_expr;
  using cardinality::scalar_to_literal;
  // The scan's predicates are rebuilt as Cypher expressions so that predicate_selectivity judges
  // them by the same rules as the predicates of a Filter.
  auto boxed = [](Expr e) { return std::make_unique<Expr>(std::move(e)); };
  for (const ScanPredicate& p : s.predicates) {
    Expr access = property_access_expr(s.variable, p.property());
    Expr test = std::visit(
        [&](const auto& k) -> Expr {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, ScanPredicate::In>) {
            cypher::ListExpr list;
            for (const StatScalar& v : k.values) list.items.push_back(scalar_to_literal(v));
            return Expr{cypher::InExpr{boxed(std::move(access)), boxed(Expr{std::move(list), {}})},
                        {}};
          } else if constexpr (std::is_same_v<K, ScanPredicate::IsNull>) {
            // The second field is the negation: false stands for IS NULL, and the branch below
            // passes true for IS NOT NULL.
            return Expr{cypher::IsNullExpr{boxed(std::move(access)), false}, {}};
          } else if constexpr (std::is_same_v<K, ScanPredicate::IsNotNull>) {
            return Expr{cypher::IsNullExpr{boxed(std::move(access)), true}, {}};
          } else {
            // The discriminant indexes this table, so the order here must match the order of the
            // comparison kinds in ScanPredicate. Reordering either one alone would estimate the
            // wrong operator without an error.
            constexpr BinaryOp ops[] = {BinaryOp::Eq, BinaryOp::Lt, BinaryOp::LtEq, BinaryOp::Gt,
                                        BinaryOp::GtEq};
            return Expr{BinaryExpr{ops[p.discriminant()], boxed(std::move(access)),
                                   boxed(scalar_to_literal(k.value))},
                        {}};
          }
        },
        p.value);
    base *= usable(cardinality::predicate_selectivity(test, ctx));
  }
  return base;
}

// Recurses into the children first, then derives rows and bindings for this operator. A null child
// yields a default-built estimate, and so does an operator that matches none of the branches.
CardinalityEstimate estimate(const LogicalPlan& plan, const PlannerStatistics& st) {
  CardinalityEstimate out;
  auto est = [&st](const PlanPtr& child) {
    return child ? estimate(*child, st) : CardinalityEstimate{};
  };
  std::visit(
      [&](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, NodeScan>) {
          out.rows = scan_rows(op, st);
          out.bindings[op.variable] = BindingInfo{op.label, std::nullopt};
        } else if constexpr (std::is_same_v<Op, NodeById>) {
          out = est(op.input);
          out.bindings[op.variable] = BindingInfo{op.label, std::nullopt};
        } else if constexpr (std::is_same_v<Op, NodeByPropertyValue>) {
          out = est(op.input);
          // A unique lookup leaves the row count of the input as it is; other kinds multiply it by
          // the average number of nodes per value.
          if (op.lookup_kind != LookupKind::Unique)
            out.rows *= cardinality::property_lookup_rows(st, op.label, op.property);
          std::optional<std::string> label;
          // An empty label means none was given, and the binding must say so rather than name a
          // label.
          if (!op.label.empty()) label = op.label;
          out.bindings[op.variable] = BindingInfo{label, std::nullopt};
        } else if constexpr (std::is_same_v<Op, Expand>) {
          out = est(op.input);
          const double in = out.rows;
          const double d = expansion_factor(op, st);
          // An optional hop with factor 0 keeps its input rows, since an unmatched row still
          // passes through.
          out.rows = op.optional && d == 0 ? out.rows : out.rows * d;
          std::optional<std::string> label;
          // A binding holds one label, so only the first target label guides later lookups.
          if (!op.target_labels.empty()) label = op.target_labels.front();
          out.bindings[op.target] = BindingInfo{label, std::nullopt};
          // The types are kept so that key_distinct_count can later count distinct relationships
          // for this variable.
          if (op.rel_variable) out.bindings[*op.rel_variable] = BindingInfo{std::nullopt, op.rel_types};
          if (!op.predicates.empty()) {
            // The hop's matches that pass; an optional hop keeps every row.
            auto ctx = cardinality::selectivity_context(out.bindings, st);
            for (const Expr& p : op.predicates)
              out.rows = floor0(out.rows * usable(cardinality::predicate_selectivity(p, ctx)));
            // With 100 input rows, factor 3 and a test of 0.1, the hop has 30 matches; the
            // optional form is raised back to 100.
            if (op.optional) out.rows = std::max(out.rows, in);
          }
        } else if constexpr (std::is_same_v<Op, Filter>) {
          out = est(op.input);
          auto ctx = cardinality::selectivity_context(out.bindings, st);
          out.rows = floor0(out.rows * usable(cardinality::predicate_selectivity(op.predicate, ctx)));
        } else if constexpr (std::is_same_v<Op, Project>) {
          CardinalityEstimate in = est(op.input);
          out.rows = op.distinct
                         ? cardinality::distinct_projection_rows(in.rows, op.items, st, in.bindings)
                         : in.rows;
          if (op.keep_input) out.bindings = in.bindings;
          // Expressions are resolved against the input's bindings, not the ones being filled, so
          // that a projection swapping two names gives each alias the right label.
          for (const ProjectionItem& i : op.items) out.bindings[i.alias] = binding_of(i.expr, in.bindings);
        } else if constexpr (std::is_same_v<Op, DiscardResult>) {
          est(op.input);
          out.rows = 0;
        } else if constexpr (std::is_same_v<Op, Aggregate>) {
          CardinalityEstimate in = est(op.input);
          if (op.group_keys.empty()) {
            // Without group keys an aggregate gives one row, even over empty input.
            out.rows = 1;
          } else {
            // Groups are the product of the keys' distinct counts, with an unknown count taken as
            // 1, limited to the input rows and at least 1. Keys with 50 and 20 values give 1000
            // groups, but only 300 if the input has 300 rows.
            double d = 1;
            for (const GroupKey& k : op.group_keys)
              d *= cardinality::key_distinct_count(k.expr, st, in.bindings).value_or(1.0);
            out.rows = std::max(nan_or(std::min(d, in.rows), d), 1.0);
          }
          for (const GroupKey& k : op.group_keys) out.bindings[k.alias] = binding_of(k.expr, in.bindings);
          for (const AggregateItem& a : op.aggregates) out.bindings[a.alias] = BindingInfo{};
        } else if constexpr (std::is_same_v<Op, TopN>) {
          out = est(op.input);
          // Skip and limit count only when they hold a number; in any other form they are ignored.
          // From 500 rows, skip 20 and limit 10 leave 480 and then 10; a skip of 600 leaves 0.
          const uint64_t* skip = std::get_if<uint64_t>(&op.skip.value);
          double r = floor0(out.rows - (skip ? as_double(*skip) : 0.0));
          const uint64_t* limit = std::get_if<uint64_t>(&op.limit.value);
          if (limit && *limit != CountSpec::kNoLimit) r = std::min(r, as_double(*limit));
          out.rows = r;
        } else if constexpr (std::is_same_v<Op, Distinct>) {
          out = est(op.input);
          const double p = std::pow(out.rows, kDistinctExponent);
          // The limit matters below one row, where the power is larger than its base: 0.5 would
          // otherwise grow to about 0.62.
          out.rows = nan_or(std::min(p, out.rows), p);
        } else if constexpr (std::is_same_v<Op, Union>) {
          CardinalityEstimate l = est(op.left);
          CardinalityEstimate r = est(op.right);
          if (op.all) {
            out.rows = l.rows + r.rows;
          } else {
            // Without ALL, half of the smaller side is assumed to duplicate the larger: 100 and 40
            // rows give 120.
            const double hi = nan_or(std::max(l.rows, r.rows), l.rows);
            const double lo = nan_or(std::min(l.rows, r.rows), l.rows);
            out.rows = hi + 0.5 * lo;
          }
          // Only names bound on both sides survive, and they take the left side's binding.
          for (auto& [k, v] : l.bindings)
            if (r.bindings.contains(k)) out.bindings.emplace(k, v);
        } else if constexpr (std::is_same_v<Op, Unwind>) {
          out = est(op.input);
          // A list written in the query has a known length, so [1, 2, 3] triples the rows and an
          // empty list gives none. A literal null also gives none; other expressions use the
          // default of 5.
          double f = kUnwindDefault;
          if (const auto* list = std::get_if<cypher::ListExpr>(&op.list.kind)) {
            f = static_cast<double>(list->items.size());
          } else if (const auto* lit = std::get_if<Literal>(&op.list.kind);
                     lit && std::holds_alternative<cypher::NullLiteral>(lit->value)) {
            f = 0;
          }
          out.rows *= f;
          out.bindings[op.alias] = BindingInfo{};
        } else if constexpr (std::is_same_v<Op, Empty>) {
          out.rows = 1;
        } else if constexpr (std::is_same_v<Op, CrossProduct>) {
          CardinalityEstimate l = est(op.left);
          CardinalityEstimate r = est(op.right);
          out.rows = l.rows * r.rows;
          out.bindings = merged(l.bindings, r.bindings);
        } else if constexpr (std::is_same_v<Op, HashJoin>) {
          CardinalityEstimate l = est(op.left);
          CardinalityEstimate r = est(op.right);
          // For each key the cross product is divided by the larger distinct count of the two
          // sides. 1000 and 500 rows with 100 and 200 distinct keys give 500000 / 200 = 2500. An
          // unknown count is taken as 1, so with no statistics the estimate stays that of a cross
          // product.
          double denominator = 1;
          for (const KeyPair& k : op.keys) {
            const double dl = cardinality::key_distinct_count(k.left, st, l.bindings).value_or(1.0);
            const double dr = cardinality::key_distinct_count(k.right, st, r.bindings).value_or(1.0);
            denominator *= std::max(nan_or(std::max(dl, dr), dl), 1.0);
          }
          out.bindings = merged(l.bindings, r.bindings);
          out.rows = floor0(l.rows * r.rows / denominator);
          if (op.residual) {
            auto ctx = cardinality::selectivity_context(out.bindings, st);
            out.rows *= usable(cardinality::predicate_selectivity(*op.residual, ctx));
          }
          // An optional join counts at least as many rows as its right input.
          if (op.optional) out.rows = std::max(out.rows, r.rows);
        } else if constexpr (std::is_same_v<Op, HashSemiJoin> || std::is_same_v<Op, SemiApply>) {
          CardinalityEstimate l = est(op.left);
          CardinalityEstimate r = est(op.right);
          // The ratio of right to left rows serves as the share of left rows that find a match.
          // With 200 left and 50 right it is 0.25, giving 50 rows, or 150 for the anti form. The
          // test on the left count avoids dividing by zero.
          double q = l.rows > 0 ? clamp01(r.rows / l.rows) : 0.0;
          if (op.anti) q = 1 - q;
          out.rows = floor0(l.rows * q);
          out.bindings = std::move(l.bindings);
        } else if constexpr (std::is_same_v<Op, Argument>) {
          out.rows = 1;
          // Outer variables arrive here without labels, so property tests on them below an Apply
          // use the defaults.
          for (const std::string& v : op.variables) out.bindings[v] = BindingInfo{};
        } else if constexpr (std::is_same_v<Op, Apply>) {
          CardinalityEstimate l = est(op.left);
          CardinalityEstimate r = est(op.right);
          // The right side is counted per left row, because its Argument leaf yields one row. The
          // lower limit of 1 stops a small right estimate from shrinking the left count.
          out.rows = std::max(r.rows, 1.0) * l.rows;
          // The left binding wins here, which restores the labels that Argument left out.
          out.bindings = merged(l.bindings, r.bindings);
        } else if constexpr (std::is_same_v<Op, PatternList>) {
          // The pattern's matches are gathered under one alias, so the row count is that of the
          // left side alone.
          CardinalityEstimate l = est(op.left);
          est(op.right);
          out = std::move(l);
          out.bindings[op.alias] = BindingInfo{};
        } else if constexpr (std::is_same_v<Op, Create> || std::is_same_v<Op, Merge>) {
          out = est(op.input);
          // The estimate is zero rows, yet the created variables are bound below so that operators
          // above can still look up their labels and types.
          out.rows = 0;
          const std::vector<CreateElement>* elements;
          if constexpr (std::is_same_v<Op, Create>) elements = &op.elements;
          else elements = &op.pattern;
          for (const CreateElement& el : *elements) {
            if (const auto* n = std::get_if<CreateElement::Node>(&el.value)) {
              std::optional<std::string> label;
              if (!n->labels.empty()) label = n->labels.front();
              out.bindings[n->variable] = BindingInfo{label, std::nullopt};
            } else if (const auto& r = std::get<CreateElement::Relationship>(el.value); r.variable) {
              out.bindings[*r.variable] =
                  BindingInfo{std::nullopt, std::vector<std::string>{r.rel_type}};
            }
          }
        } else if constexpr (std::is_same_v<Op, Set> || std::is_same_v<Op, Remove> ||
                             std::is_same_v<Op, Delete>) {
          out = est(op.input);
          out.rows = 0;
        } else if constexpr (std::is_same_v<Op, Foreach>) {
          out = est(op.input);
        } else if constexpr (std::is_same_v<Op, MultiwayJoin>) {
          out.rows = multiway_rows(op, st);
          for (const JoinNode& n : op.nodes) out.bindings[n.variable] = BindingInfo{n.label, std::nullopt};
        } else if constexpr (std::is_same_v<Op, EdgeTypeCount>) {
          out.rows = 1;
          out.bindings[op.alias] = BindingInfo{};
        } else if constexpr (std::is_same_v<Op, VectorSearch>) {
          // Uses k when it is a number, otherwise 10. The child plan plays no part, and the found
          // node gets no label.
          const uint64_t* k = std::get_if<uint64_t>(&op.k.value);
          out.rows = k ? as_double(*k) : kVectorSearchDefault;
          out.bindings[op.variable] = BindingInfo{};
          out.bindings[op.score_alias] = BindingInfo{};
        } else if constexpr (std::is_same_v<Op, CallProcedure>) {
          out.rows = kProcedureRows;
          for (const YieldItem& y : op.yields) out.bindings[y.alias] = BindingInfo{};
        }
      },
      plan.op);
  return out;
}

// Turns a comparison around so that the property can stand on the left: 5 < n.age is judged as
// n.age > 5. Equality and inequality stay as they are.
BinaryOp mirrored(BinaryOp op) {
  switch (op) {
    case BinaryOp::Lt: return BinaryOp::Gt;
    case BinaryOp::Gt: return BinaryOp::Lt;
    case BinaryOp::LtEq: return BinaryOp::GtEq;
    case BinaryOp::GtEq: return BinaryOp::LtEq;
    default: return op;
  }
}

double comparison_default(BinaryOp op) {
  switch (op) {
    case BinaryOp::Eq: return kEqDefault;
    case BinaryOp::NotEq: return kNotEqDefault;
    default: return kRangeDefault;
  }
}

// The numbers passed to std::get are positions in StatScalar's variant and must follow its order;
// a mismatch throws or reads the wrong kind. Types without a numeric reading give an empty result,
// which comparison_selectivity must screen out beforehand because it dereferences without a test.
std::optional<double> scalar_number(const StatScalar& s) {
  switch (s.type()) {
    case StatScalar::Type::Bool: return std::get<0>(s.value) ? 1.0 : 0.0;
    case StatScalar::Type::Int32: return std::get<1>(s.value);
    case StatScalar::Type::Int64: return static_cast<double>(std::get<2>(s.value));
    case StatScalar::Type::Float32: return std::get<3>(s.value);
    case StatScalar::Type::Float64: return std::get<4>(s.value);
    case StatScalar::Type::Date32: return std::get<8>(s.value);
    case StatScalar::Type::TimestampMicrosUtc: return static_cast<double>(std::get<9>(s.value));
    default: return std::nullopt;
  }
}

double is_null_selectivity(const Expr& operand, const SelectivityContext& ctx) {
  std::string v, p;
  if (!bare_variable_base(operand, &v, &p)) return kIsNullDefault;
  const PropertyStatistics* s = cardinality::lookup_property_statistics(ctx, v, p);
  if (!s) return kIsNullDefault;
  // The share of nulls among all counted values: 20 nulls beside 80 others give 0.2. When both
  // counts are 0 the default avoids 0 / 0.
  const double total = as_double(s->null_count) + as_double(s->non_null_count);
  if (total == 0) return kIsNullDefault;
  return as_double(s->null_count) / total;
}

}  // namespace

CardinalityEstimate estimate_cardinality(const LogicalPlan& plan,
                                         const PlannerStatistics& statistics) {
  return estimate(plan, statistics);
}

namespace cardinality {

// Maps each variable to the statistics of its label, leaving out variables whose label is absent
// or unknown. The context holds pointers into `statistics`, which must outlive it unchanged.
SelectivityContext selectivity_context(const Bindings& bindings,
                                       const PlannerStatistics& statistics) {
  SelectivityContext ctx;
  ctx.statistics = &statistics;
  for (const auto& [name, b] : bindings) {
    if (!b.label) continue;
    auto it = statistics.labels.find(*b.label);
    if (it != statistics.labels.end()) ctx.labels.emplace(name, &it->second);
  }
  return ctx;
}

const PropertyStatistics* lookup_property_statistics(const SelectivityContext& context,
                                                     std::string_view variable,
                                                     std::string_view property) {
  auto l = context.labels.find(variable);
  if (l == context.labels.end()) return nullptr;
  auto p = l->second->properties.find(property);
  return p == l->second->properties.end() ? nullptr : &p->second;
}

namespace {

// `=` or `<>` against one value of the property, whichever it is.
std::optional<double> equality_selectivity(BinaryOp op, const PropertyStatistics& s) {
  // Values are assumed evenly spread: 50 distinct values give 0.02 for equality and 0.98 for
  // inequality. A missing or zero count falls back to 0.1, which also avoids dividing by zero.
  const double eq = s.ndv && *s.ndv != 0 ? 1.0 / as_double(*s.ndv) : kEqDefault;
  if (op == BinaryOp::Eq) return eq;
  if (op == BinaryOp::NotEq) return 1 - eq;
  return std::nullopt;
}

}  // namespace

// Places the literal between the stored minimum and maximum and assumes even spread. With a range
// of 0 to 200, n.x < 50 gives 0.25 and n.x > 50 gives 0.75. Equality is settled earlier from the
// distinct count and does not read the literal's value.
double comparison_selectivity(BinaryOp op, const PropertyStatistics& s, const Literal& literal) {
  if (std::holds_alternative<cypher::NullLiteral>(literal.value)) return comparison_default(op);
  if (auto eq = equality_selectivity(op, s)) return *eq;
  if (!s.min || !s.max) return kRangeDefault;
  auto textual = [](const StatScalar& x) {
    auto t = x.type();
    return t == StatScalar::Type::Utf8 || t == StatScalar::Type::LargeUtf8 ||
           t == StatScalar::Type::Binary;
  };
  // Text and bytes have no position on a number line. This test must come before the dereferences
  // below, since scalar_number returns nothing for such types.
  if (textual(*s.min) || textual(*s.max) || std::holds_alternative<std::string>(literal.value))
    return kRangeDefault;
  const double lo = *scalar_number(*s.min);
  const double hi = *scalar_number(*s.max);
  double v = 0;
  if (const auto* i = std::get_if<int64_t>(&literal.value)) v = static_cast<double>(*i);
  else if (const auto* d = std::get_if<double>(&literal.value)) v = *d;
  else if (const auto* b = std::get_if<bool>(&literal.value)) v = *b ? 1.0 : 0.0;
  const bool below = op == BinaryOp::Lt || op == BinaryOp::LtEq;
  // A single stored value would make the width zero, so the answer is all or nothing. Strict and
  // inclusive forms are treated alike: with only the value 10 stored, both < 10 and <= 10 give 1.
  if (lo >= hi) {
    if (below) return hi <= v ? 1.0 : 0.0;
    return lo >= v ? 1.0 : 0.0;
  }
  // A literal outside the range is clamped: with 0 to 200, the value 300 gives 1 for < and 0 for
  // >.
  const double g = clamp01((v - lo) / (hi - lo));
  return below ? g : 1 - g;
}

// Walks the expression tree and combines the fractions of its parts as if they were independent.
// The result may be NaN, so the row estimates pass it through usable before multiplying.
double predicate_selectivity(const Expr& expr, const SelectivityContext& ctx) {
  using namespace cypher;
  return std::visit(
      [&](const auto& k) -> double {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Literal>) {
          if (const bool* b = std::get_if<bool>(&k.value)) return *b ? 1.0 : 0.0;
          if (std::holds_alternative<NullLiteral>(k.value)) return 0.0;
          return kDefault;
        } else if constexpr (std::is_same_v<K, UnaryExpr>) {
          if (k.op == UnaryOp::Not) return 1 - predicate_selectivity(*k.operand, ctx);
          return kDefault;
        } else if constexpr (std::is_same_v<K, BinaryExpr>) {
          switch (k.op) {
            case BinaryOp::And:
              return predicate_selectivity(*k.left, ctx) * predicate_selectivity(*k.right, ctx);
            case BinaryOp::Or: {
              const double a = predicate_selectivity(*k.left, ctx);
              const double b = predicate_selectivity(*k.right, ctx);
              // The overlap is subtracted once: 0.1 and 0.33 give 0.397.
              return a + b - a * b;
            }
            case BinaryOp::Xor: {
              const double a = predicate_selectivity(*k.left, ctx);
              const double b = predicate_selectivity(*k.right, ctx);
              // Rows that pass both tests leave both sides, so the overlap is subtracted twice:
              // 0.1 and 0.33 give 0.364.
              return a + b - 2 * a * b;
            }
            case BinaryOp::Eq:
            case BinaryOp::NotEq:
            case BinaryOp::Lt:
            case BinaryOp::Gt:
            case BinaryOp::LtEq:
            case BinaryOp::GtEq: {
              std::string v, p;
              if (bare_variable_base(*k.left, &v, &p))
                if (const auto* s = lookup_property_statistics(ctx, v, p)) {
                  if (const auto* lit = std::get_if<Literal>(&k.right->kind))
                    return comparison_selectivity(k.op, *s, *lit);
                  // A parameter is one value, as typical as a literal.
                  if (std::holds_alternative<Parameter>(k.right->kind))
                    if (auto eq = equality_selectivity(k.op, *s)) return *eq;
                }
              // Reached also when the left side is a property with statistics but the right side
              // gave no answer, so both orders get their turn before the default applies.
              if (bare_variable_base(*k.right, &v, &p))
                if (const auto* s = lookup_property_statistics(ctx, v, p)) {
                  if (const auto* lit = std::get_if<Literal>(&k.left->kind))
                    return comparison_selectivity(mirrored(k.op), *s, *lit);
                  // Equality reads the same in both directions, so no mirroring is needed. A range
                  // test against a parameter has no value to place and falls through to the
                  // default.
                  if (std::holds_alternative<Parameter>(k.left->kind))
                    if (auto eq = equality_selectivity(k.op, *s)) return *eq;
                }
              return comparison_default(k.op);
            }
            default: return kDefault;
          }
        } else if constexpr (std::is_same_v<K, InExpr>) {
          const auto* list = std::get_if<ListExpr>(&k.right->kind);
          if (!list) return kDefault;
          // Each item is worth one distinct value: 3 items against 60 distinct values give 0.05,
          // and without statistics 3 * 0.1 = 0.3. Repeated items count again, an empty list gives
          // 0, and the result stops at 1.
          const double n = static_cast<double>(list->items.size());
          std::string v, p;
          if (bare_variable_base(*k.left, &v, &p))
            if (const auto* s = lookup_property_statistics(ctx, v, p); s && s->ndv && *s->ndv != 0)
              return std::min(n / as_double(*s->ndv), 1.0);
          return std::min(n * kEqDefault, 1.0);
        } else if constexpr (std::is_same_v<K, StringPredicate>) {
          return kEqDefault;
        } else if constexpr (std::is_same_v<K, IsNullExpr>) {
          const double s = is_null_selectivity(*k.operand, ctx);
          return k.negated ? 1 - s : s;
        } else if constexpr (std::is_same_v<K, FunctionCall>) {
          // The tests a lenient copy repeats, above it, count the rows it drops.
          if (is_lenient_call(k)) return 1.0;
          if (!is_label_eq_call(k)) return kDefault;
          // Must precede the access to the second argument, which holds the label. A label that
          // cannot be read or has no statistics gives 1.0, so the test removes no rows; a known
          // one gives its share of all nodes, 250 of 1000 being 0.25.
          if (k.args.size() < 2) return 1.0;
          const auto* lit = std::get_if<Literal>(&k.args[1].kind);
          const auto* label = lit ? std::get_if<std::string>(&lit->value) : nullptr;
          if (!label || !ctx.statistics) return 1.0;
          auto it = ctx.statistics->labels.find(*label);
          if (it == ctx.statistics->labels.end() || ctx.statistics->total_nodes == 0) return 1.0;
          return as_double(it->second.node_count) / as_double(ctx.statistics->total_nodes);
        } else {
          return kDefault;
        }
      },
      expr.kind);
}

// Number of different values a key can take, or empty when unknown. A property uses its stored
// distinct count; a node variable counts the nodes of its label, as each node is its own value; a
// relationship variable sums the edges of its types. Joins and aggregates read an empty result as
// 1.
std::optional<double> key_distinct_count(const Expr& expr, const PlannerStatistics& st,
                                         const Bindings& bindings) {
  std::string v, p;
  if (bare_variable_base(expr, &v, &p)) {
    auto b = bindings.find(v);
    if (b == bindings.end() || !b->second.label) return std::nullopt;
    auto l = st.labels.find(*b->second.label);
    if (l == st.labels.end()) return std::nullopt;
    auto ps = l->second.properties.find(p);
    if (ps == l->second.properties.end() || !ps->second.ndv) return std::nullopt;
    return as_double(*ps->second.ndv);
  }
  const auto* var = std::get_if<cypher::Variable>(&expr.kind);
  if (!var) return std::nullopt;
  auto b = bindings.find(var->name.name);
  if (b == bindings.end()) return std::nullopt;
  if (b->second.label) {
    auto l = st.labels.find(*b->second.label);
    if (l == st.labels.end()) return std::nullopt;
    return as_double(l->second.node_count);
  }
  if (!b->second.rel_types) return std::nullopt;
  double sum = 0;
  for (const std::string& t : *b->second.rel_types)
    if (auto it = st.edge_types.find(t); it != st.edge_types.end())
      sum += as_double(it->second.edge_count);
  // A zero sum is reported as unknown, so that it does not zero the products callers build from
  // it.
  if (sum == 0) return std::nullopt;
  return sum;
}

// Average number of nodes sharing one value of the property. 1000 non-null values with 50 distinct
// ones give 20; a unique property gives 1 if the label has any nodes or values; without a distinct
// count a tenth of the values is assumed. Unknown labels and properties give 0, which
// property_lookup_rows raises to 1.
double lookup_rows_per_value(const PlannerStatistics& st, std::string_view label,
                             std::string_view property) {
  auto l = st.labels.find(label);
  if (l == st.labels.end()) return 0;
  auto p = l->second.properties.find(property);
  if (p == l->second.properties.end()) return 0;
  const PropertyStatistics& s = p->second;
  if (s.unique) return s.non_null_count > 0 || l->second.node_count > 0 ? 1.0 : 0.0;
  if (s.ndv && *s.ndv != 0) return as_double(s.non_null_count) / as_double(*s.ndv);
  return as_double(s.non_null_count) * kEqDefault;
}

double property_lookup_rows(const PlannerStatistics& st, std::string_view label,
                            std::string_view property) {
  double v = 0;
  if (!label.empty()) {
    v = lookup_rows_per_value(st, label, property);
  } else if (st.labels.empty()) {
    v = 1;
  } else {
    // With no label the value may sit on nodes of any label, so the averages of all labels are
    // added.
    for (const auto& [name, ls] : st.labels) v += lookup_rows_per_value(st, name, property);
  }
  return std::max(v, 1.0);
}

double distinct_projection_rows(double rows, const std::vector<ProjectionItem>& items,
                                const PlannerStatistics& st, const Bindings& bindings) {
  // Zero must be answered first, because the results below are raised to at least 1.
  if (rows == 0) return 0;
  double d = 1;
  bool any = false;
  for (const ProjectionItem& i : items) {
    if (auto c = key_distinct_count(i.expr, st, bindings)) {
      d *= *c;
      any = true;
    }
  }
  // Items with unknown counts are left out of the product, and the input rows limit it: counts of
  // 30 and 40 over 500 rows give 500, not 1200.
  if (any) return std::max(nan_or(std::min(d, rows), d), 1.0);
  return std::max(std::pow(rows, kDistinctExponent), 1.0);
}

// Integers widen to int64 and floats to double, so dates and timestamps come out as plain numbers,
// matching what scalar_number reads from the stored minimum and maximum. Bytes become text through
// a lossy conversion, which does not disturb the estimate because text literals are not compared
// by value.
Expr scalar_to_literal(const StatScalar& s) {
  using cypher::LiteralValue;
  LiteralValue v = std::visit(
      [&](const auto& x) -> LiteralValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) return x;
        else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) return int64_t{x};
        else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) return double{x};
        else if constexpr (std::is_same_v<T, std::string>) return x;
        else return utf8::lossy(std::string_view(reinterpret_cast<const char*>(x.data()), x.size()));
      },
      s.value);
  return Expr{Literal{std::move(v)}, {}};
}

// Builds exactly the shape that bare_variable_base recognises; with any other shape the scan's
// predicates would miss their statistics and fall to the defaults.
Expr property_access_expr(const std::string& variable, const std::string& property) {
  Expr base{cypher::Variable{cypher::Ident{variable, {}, false}}, {}};
  return Expr{cypher::PropertyAccess{std::make_unique<Expr>(std::move(base)),
                                     cypher::Ident{property, {}, false}, {}},
              {}};
}

}  // namespace cardinality
}  // namespace korvel
