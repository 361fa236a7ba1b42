/*
 * Deep-copies syntax trees, reports the source span of variant-held nodes and gives the text of
 * binary operators. Expressions own their children through unique_ptr and so cannot be copied by
 * the language, which is why the copying is written out by hand. clone_expr hands the kind to
 * clone_kind, whose per-kind lambdas call back into clone_expr, clone_pattern and clone_match, so
 * the recursion follows the nesting of the tree. Spans are copied unchanged, so a clone still
 * points at the request text its source came from.
 */
#include "korvel/query/parser/ast.h"

#include <type_traits>

#include "korvel/core/overloaded.h"

namespace korvel::cypher {

namespace {

// A null child stays null. Slice bounds, the CASE subject and comprehension filters use null for
// "absent", so callers pass such fields here without a check.
ExprPtr clone_ptr(const ExprPtr& e) {
  return e ? std::make_unique<Expr>(clone_expr(*e)) : nullptr;
}

// The vector's own copy constructor would not compile for Expr, so the elements are cloned one at
// a time, in order.
std::vector<Expr> clone_list(const std::vector<Expr>& items) {
  std::vector<Expr> out;
  out.reserve(items.size());
  for (const Expr& e : items) out.push_back(clone_expr(e));
  return out;
}

std::vector<MapEntry> clone_entries(const std::vector<MapEntry>& entries) {
  std::vector<MapEntry> out;
  out.reserve(entries.size());
  for (const MapEntry& e : entries) out.push_back(MapEntry{e.key, clone_expr(e.value)});
  return out;
}

std::optional<Expr> clone_opt(const std::optional<Expr>& e) {
  if (!e) return std::nullopt;
  return clone_expr(*e);
}

// A map has to be rebuilt because its entries hold expressions; a parameter is only a name and a
// span, so its plain copy is already independent.
std::optional<Properties> clone_properties(const std::optional<Properties>& p) {
  if (!p) return std::nullopt;
  return std::visit(Overloaded{
                        [](const Properties::Map& m) {
                          return Properties{Properties::Map{clone_entries(m.entries), m.span}};
                        },
                        [](const Properties::Parameter& param) { return Properties{param}; },
                    },
                    p->value);
}

NodePattern clone_node(const NodePattern& n) {
  return NodePattern{n.variable, n.labels, clone_properties(n.properties), n.span};
}

RelPattern clone_rel(const RelPattern& r) {
  // The range holds only numbers or parameter names, so it is copied directly, while the
  // properties may contain expressions and need cloning.
  return RelPattern{r.variable, r.types, r.range, clone_properties(r.properties), r.direction,
                    r.span};
}

// There is one lambda for each ExprKind alternative and no catch-all, so an alternative added to
// the variant fails to compile until it is handled here. The explicit return type is required
// because std::visit wants the same result type from every lambda.
ExprKind clone_kind(const ExprKind& kind) {
  return std::visit(
      Overloaded{
          [](const Literal& l) -> ExprKind { return Literal{l.value}; },
          [](const Variable& v) -> ExprKind { return Variable{v.name}; },
          [](const Parameter& p) -> ExprKind { return Parameter{p.name}; },
          [](const PropertyAccess& p) -> ExprKind {
            return PropertyAccess{clone_ptr(p.base), p.key, p.span};
          },
          [](const IndexExpr& i) -> ExprKind {
            return IndexExpr{clone_ptr(i.base), clone_ptr(i.index)};
          },
          [](const SliceExpr& s) -> ExprKind {
            return SliceExpr{clone_ptr(s.base), clone_ptr(s.from), clone_ptr(s.to)};
          },
          [](const UnaryExpr& u) -> ExprKind { return UnaryExpr{u.op, clone_ptr(u.operand)}; },
          [](const BinaryExpr& b) -> ExprKind {
            return BinaryExpr{b.op, clone_ptr(b.left), clone_ptr(b.right)};
          },
          [](const InExpr& i) -> ExprKind { return InExpr{clone_ptr(i.left), clone_ptr(i.right)}; },
          [](const StringPredicate& s) -> ExprKind {
            return StringPredicate{s.op, clone_ptr(s.left), clone_ptr(s.right)};
          },
          [](const IsNullExpr& i) -> ExprKind {
            return IsNullExpr{clone_ptr(i.operand), i.negated};
          },
          [](const FunctionCall& f) -> ExprKind {
            return FunctionCall{f.name, f.name_span, clone_list(f.args), f.distinct};
          },
          [](const CaseExpr& c) -> ExprKind {
            // The branches are appended afterwards because a braced list of them would have to
            // copy its elements, and CaseBranch can only be moved.
            CaseExpr out{clone_ptr(c.subject), {}, clone_ptr(c.else_branch)};
            out.branches.reserve(c.branches.size());
            for (const CaseBranch& b : c.branches)
              out.branches.push_back(CaseBranch{clone_expr(b.when), clone_expr(b.then), b.span});
            return out;
          },
          [](const ExistsPattern& e) -> ExprKind {
            // The pattern is dereferenced without a null test, unlike children that go through
            // clone_ptr, so an ExistsPattern must always hold one. The same holds for the match of
            // ExistsSubquery and the pattern of PatternComprehension.
            return ExistsPattern{std::make_unique<Pattern>(clone_pattern(*e.pattern))};
          },
          [](const ExistsSubquery& e) -> ExprKind {
            return ExistsSubquery{std::make_unique<MatchClause>(clone_match(*e.match))};
          },
          [](const ListExpr& l) -> ExprKind { return ListExpr{clone_list(l.items)}; },
          [](const MapExpr& m) -> ExprKind { return MapExpr{clone_entries(m.entries)}; },
          [](const ListComprehension& l) -> ExprKind {
            return ListComprehension{l.variable, clone_ptr(l.source), clone_ptr(l.filter),
                                     clone_ptr(l.projection)};
          },
          [](const PatternComprehension& p) -> ExprKind {
            return PatternComprehension{p.variable,
                                        std::make_unique<Pattern>(clone_pattern(*p.pattern)),
                                        clone_ptr(p.filter), clone_ptr(p.projection)};
          },
          [](const Quantifier& q) -> ExprKind {
            return Quantifier{q.kind, q.variable, clone_ptr(q.source), clone_ptr(q.predicate),
                              q.span};
          },
          [](const Star&) -> ExprKind { return Star{}; },
      },
      kind);
}

}  // namespace

// Each link is cloned as a pair, so a relationship stays next to the node that follows it and the
// chain keeps its order.
Pattern clone_pattern(const Pattern& p) {
  Pattern out{clone_node(p.start), {}, p.span};
  out.chain.reserve(p.chain.size());
  for (const PatternLink& link : p.chain)
    out.chain.push_back(PatternLink{clone_rel(link.rel), clone_node(link.node)});
  return out;
}

MatchClause clone_match(const MatchClause& m) {
  MatchClause out;
  out.patterns.reserve(m.patterns.size());
  for (const PathPattern& pp : m.patterns)
    out.patterns.push_back(
        PathPattern{pp.variable, clone_pattern(pp.pattern), pp.shortest, pp.span});
  // An absent WHERE stays nullopt rather than becoming an empty expression.
  out.where_clause = clone_opt(m.where_clause);
  out.optional = m.optional;
  out.span = m.span;
  return out;
}

Expr clone_expr(const Expr& expr) { return Expr{clone_kind(expr.kind), expr.span}; }

Span SetItem::span() const {
  // The generic lambda relies on every SetItem alternative having a `span` field; a new one
  // without it will not compile.
  return std::visit([](const auto& item) { return item.span; }, value);
}

// A removed property has no span field of its own, so the span is read from its target; labels
// carry theirs directly.
Span RemoveItem::span() const {
  return std::visit(Overloaded{
                        [](const Property& p) { return p.target.span; },
                        [](const Labels& l) { return l.span; },
                    },
                    value);
}

Span Clause::span() const {
  return std::visit([](const auto& clause) { return clause.span; }, value);
}

std::string_view binary_op_text(BinaryOp op) {
  // There is no default case, which lets compilers warn when an operator is added without its
  // text. The "?" below is reached only by a value outside the enumerators. The views refer to
  // string literals, so they stay valid for the whole run.
  switch (op) {
    case BinaryOp::Add: return "+";
    case BinaryOp::Sub: return "-";
    case BinaryOp::Mul: return "*";
    case BinaryOp::Div: return "/";
    case BinaryOp::Mod: return "%";
    case BinaryOp::Pow: return "^";
    case BinaryOp::And: return "AND";
    case BinaryOp::Or: return "OR";
    case BinaryOp::Xor: return "XOR";
    case BinaryOp::Eq: return "=";
    case BinaryOp::NotEq: return "<>";
    case BinaryOp::Lt: return "<";
    case BinaryOp::Gt: return ">";
    case BinaryOp::LtEq: return "<=";
    case BinaryOp::GtEq: return ">=";
    case BinaryOp::RegexMatch: return "=~";
  }
  return "?";
}

}  // namespace korvel::cypher
