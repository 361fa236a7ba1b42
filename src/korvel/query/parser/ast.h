// The Cypher syntax tree: what the front end hands to the request driver and
// to the lowering. Every node owns its children (boxed where a type would
// otherwise contain itself); sequences keep source order; names and texts
// are owned copies, so nothing refers back to the request text or tokens.
//
// Variant alternatives are listed in the order of their stable numbers:
// `ExprKind` index = expression kind number, `Clause::value` index = clause
// variant number.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel/query/parser/token.h"

namespace korvel::cypher {

// A name as written: backticks removed (doubled backticks undoubled);
// `quoted` tells whether it was backtick-quoted.
struct Ident {
  std::string name;
  Span span;
  bool quoted = false;
};

enum class BinaryOp : uint8_t {
  Add = 0, Sub = 1, Mul = 2, Div = 3, Mod = 4, Pow = 5, And = 6, Or = 7, Xor = 8,
  Eq = 9, NotEq = 10, Lt = 11, Gt = 12, LtEq = 13, GtEq = 14, RegexMatch = 15,
};
// The operator as written in a query ("+", "AND", "=~").
std::string_view binary_op_text(BinaryOp op);
enum class StringOp : uint8_t { StartsWith = 0, EndsWith = 1, Contains = 2 };
enum class UnaryOp : uint8_t { Negate = 0, Not = 1 };
enum class QuantifierKind : uint8_t { All = 0, Any = 1, None = 2, Single = 3 };
enum class Direction : uint8_t { Outgoing = 0, Incoming = 1, Undirected = 2 };
// The direction seen from the other end.
constexpr Direction flipped(Direction d) {
  return d == Direction::Outgoing ? Direction::Incoming : d == Direction::Incoming ? Direction::Outgoing : d;
}
enum class PathSelector : uint8_t { ShortestPath = 0, AllShortestPaths = 1, Plain = 2 };

struct Expr;
struct Pattern;
struct MatchClause;
struct MapEntry;
struct CaseBranch;

using ExprPtr = std::unique_ptr<Expr>;

// ---- expressions ---------------------------------------------------------

struct NullLiteral {
  friend bool operator==(NullLiteral, NullLiteral) = default;
};
// Integer, Float, String, Bool, Null, in this order.
using LiteralValue = std::variant<int64_t, double, std::string, bool, NullLiteral>;

struct Literal {
  LiteralValue value;
};
struct Variable {
  Ident name;
};
struct Parameter {
  std::string name;  // without the `$`
};
// `base.key`; also the target of SET and REMOVE property items, where the
// base is always a Variable.
struct PropertyAccess {
  ExprPtr base;
  Ident key;
  Span span;
};
struct IndexExpr {
  ExprPtr base;
  ExprPtr index;
};
struct SliceExpr {
  ExprPtr base;
  ExprPtr from;  // null when absent
  ExprPtr to;    // null when absent
};
struct UnaryExpr {
  UnaryOp op;
  ExprPtr operand;
};
struct BinaryExpr {
  BinaryOp op;
  ExprPtr left;
  ExprPtr right;
};
struct InExpr {
  ExprPtr left;   // the element
  ExprPtr right;  // the list
};
struct StringPredicate {
  StringOp op;
  ExprPtr left;
  ExprPtr right;
};
struct IsNullExpr {
  ExprPtr operand;
  bool negated = false;  // IS NOT NULL
};
struct FunctionCall {
  std::vector<Ident> name;  // the dotted parts, at least one
  Span name_span;
  std::vector<Expr> args;
  bool distinct = false;
};
struct CaseExpr {
  ExprPtr subject;  // null for the searched form
  std::vector<CaseBranch> branches;
  ExprPtr else_branch;  // null when absent
};
// `exists(pattern)`, or a bare pattern used as a predicate.
struct ExistsPattern {
  std::unique_ptr<Pattern> pattern;
};
// `EXISTS { ... }`; the MATCH clause is never optional.
struct ExistsSubquery {
  std::unique_ptr<MatchClause> match;
};
struct ListExpr {
  std::vector<Expr> items;
};
struct MapExpr {
  std::vector<MapEntry> entries;  // source order, repeated keys kept
};
struct ListComprehension {
  Ident variable;
  ExprPtr source;
  ExprPtr filter;      // null when absent
  ExprPtr projection;  // null when absent
};
struct PatternComprehension {
  std::optional<Ident> variable;  // never set by the parser
  std::unique_ptr<Pattern> pattern;
  ExprPtr filter;  // null when absent
  ExprPtr projection;
};
struct Quantifier {
  QuantifierKind kind;
  Ident variable;
  ExprPtr source;
  ExprPtr predicate;
  Span span;
};
// The bare `*` argument of count(*).
struct Star {};

using ExprKind = std::variant<Literal, Variable, Parameter, PropertyAccess, IndexExpr, SliceExpr,
                              UnaryExpr, BinaryExpr, InExpr, StringPredicate, IsNullExpr,
                              FunctionCall, CaseExpr, ExistsPattern, ExistsSubquery, ListExpr,
                              MapExpr, ListComprehension, PatternComprehension, Quantifier, Star>;

struct Expr {
  ExprKind kind;
  Span span;
};

struct CaseBranch {
  Expr when;
  Expr then;
  Span span;  // from the WHEN expression to the end of the THEN expression
};

struct MapEntry {
  Ident key;
  Expr value;
};

// ---- patterns ------------------------------------------------------------

struct LabelExpr {
  std::vector<Ident> labels;  // may be empty
  bool any_of = false;        // true for `:A|B`, false for `:A:B` or one label
};

struct Properties {
  struct Map {
    std::vector<MapEntry> entries;
    Span span;
  };
  struct Parameter {
    std::string name;
    Span span;
  };
  std::variant<Map, Parameter> value;
};

struct RangeBound {
  struct Parameter {
    std::string name;
  };
  std::variant<uint32_t, Parameter> value;
};

struct VarLengthRange {
  static constexpr uint32_t kUnbounded = 4294967295u;
  RangeBound min;
  RangeBound max;  // kUnbounded for an open upper end
};

struct NodePattern {
  std::optional<Ident> variable;
  LabelExpr labels;
  std::optional<Properties> properties;
  Span span;  // from `(` to `)`
};

struct RelPattern {
  std::optional<Ident> variable;
  std::vector<Ident> types;  // alternatives
  std::optional<VarLengthRange> range;
  std::optional<Properties> properties;
  Direction direction = Direction::Outgoing;
  Span span;  // from the first `-` or `<-` to the last `-` or `->`
};

// One relationship and the node after it.
struct PatternLink {
  RelPattern rel;
  NodePattern node;
};

struct Pattern {
  NodePattern start;
  std::vector<PatternLink> chain;
  Span span;
};

struct PathPattern {
  std::optional<Ident> variable;  // the `p =` path name
  Pattern pattern;
  PathSelector shortest = PathSelector::Plain;
  Span span;
};

// ---- reading and projection clauses --------------------------------------

struct MatchClause {
  std::vector<PathPattern> patterns;
  std::optional<Expr> where_clause;
  bool optional = false;
  Span span;
};

struct ProjectionItem {
  Expr expr;
  std::optional<Ident> alias;
  Span span;
};

struct SortItem {
  Expr expr;
  bool descending = false;
  Span span;
};

struct ReturnClause {
  std::vector<ProjectionItem> items;
  bool distinct = false;
  std::vector<SortItem> order_by;
  std::optional<Expr> skip;
  std::optional<Expr> limit;
  Span span;
};

struct WithClause {
  std::vector<ProjectionItem> items;
  bool distinct = false;
  std::vector<SortItem> order_by;
  std::optional<Expr> skip;
  std::optional<Expr> limit;
  std::optional<Expr> where_clause;
  Span span;
};

// A free-standing WHERE. No grammar rule builds it; the lowering rejects it.
struct WhereClause {
  Expr expr;
  Span span;
};

struct UnwindClause {
  Expr expr;
  Ident variable;
  Span span;
};

// ---- updating clauses ----------------------------------------------------

struct CreateClause {
  std::vector<PathPattern> patterns;
  Span span;
};

struct SetItem {
  // `v.key = value`
  struct Property {
    PropertyAccess target;
    Expr value;
    Span span;
  };
  // `v = value`
  struct ReplaceProperties {
    Ident variable;
    Expr value;
    Span span;
  };
  // `v += value`
  struct MergeProperties {
    Ident variable;
    Expr value;
    Span span;
  };
  // `v:A:B`
  struct Labels {
    Ident variable;
    std::vector<Ident> labels;
    Span span;
  };
  std::variant<Property, ReplaceProperties, MergeProperties, Labels> value;

  Span span() const;
};

struct MergeAction {
  bool on_create = false;  // false for ON MATCH
  std::vector<SetItem> items;
  Span span;
};

struct MergeClause {
  PathPattern pattern;
  std::vector<MergeAction> actions;
  Span span;
};

struct SetClause {
  std::vector<SetItem> items;
  Span span;
};

struct RemoveItem {
  // `v.key`; its span is the target's span.
  struct Property {
    PropertyAccess target;
  };
  // `v:A:B`
  struct Labels {
    Ident variable;
    std::vector<Ident> labels;
    Span span;
  };
  std::variant<Property, Labels> value;

  Span span() const;
};

struct RemoveClause {
  std::vector<RemoveItem> items;
  Span span;
};

struct DeleteClause {
  std::vector<Expr> exprs;
  bool detach = false;
  Span span;
};

struct Clause;

struct ForeachClause {
  Ident variable;
  Expr list;
  std::vector<Clause> clauses;
  Span span;
};

// ---- procedure calls and subqueries --------------------------------------

struct YieldItem {
  Ident name;
  std::optional<Ident> alias;
  Span span;
};

struct CallClause {
  std::optional<std::string> namespace_;  // all dotted parts but the last, joined with "."
  std::string name;                       // the last part
  std::vector<Expr> args;
  std::vector<YieldItem> yield_items;
  Span span;
};

struct SubqueryBody {
  std::vector<Clause> clauses;
  Span span;
};

struct SubqueryUnion {
  bool all = false;
  SubqueryBody subquery;
  Span span;
};

struct CallSubqueryClause {
  SubqueryBody subquery;
  std::vector<SubqueryUnion> unions;
  Span inner_span;  // from the first token after `{` to the start of `}`
  Span span;
};

// ---- schema commands -----------------------------------------------------

struct ShowCommand {
  bool indexes = false;  // false for SHOW CONSTRAINT(S)
  Span span;
};

// DROP INDEX and DROP FULLTEXT INDEX.
struct DropIndex {
  Ident name;
  bool if_exists = false;
  Span span;
};

// DROP VECTOR INDEX: the same fields as DropIndex.
struct DropVectorIndex : DropIndex {};

struct CreateIndex {
  std::optional<Ident> name;
  Ident label;
  Ident property;
  bool if_not_exists = false;
  Span span;
};

enum class VectorMetric : uint8_t { Cosine = 0, Dot = 1, Euclidean = 2 };
enum class VectorQuantization : uint8_t { None = 0, Int8 = 1 };

struct VectorIndexOptions {
  std::optional<uint64_t> r;
  std::optional<uint64_t> l_build;
  std::optional<float> alpha;
  VectorQuantization quantization = VectorQuantization::None;
};

struct CreateVectorIndex {
  Ident name;
  Ident label;
  Ident property;
  VectorMetric metric = VectorMetric::Cosine;
  uint32_t dimension = 0;
  VectorIndexOptions options;
  bool if_not_exists = false;
  Span span;
};

struct CreateFulltextIndex {
  Ident name;
  Ident label;
  std::vector<Ident> properties;
  bool if_not_exists = false;
  Span span;
};

struct CreateConstraint {
  std::optional<Ident> name;
  Ident label;
  std::vector<Ident> properties;
  bool if_not_exists = false;
  Span span;
};

// ---- clauses and requests ------------------------------------------------

using ClauseVariant =
    std::variant<MatchClause, ReturnClause, WithClause, WhereClause, UnwindClause, CreateClause,
                 MergeClause, SetClause, RemoveClause, DeleteClause, CreateVectorIndex,
                 CreateFulltextIndex, DropVectorIndex, DropIndex, CreateConstraint, CreateIndex,
                 ShowCommand, ForeachClause, CallSubqueryClause, CallClause>;

struct Clause {
  ClauseVariant value;

  // Variants 10 to 16.
  bool is_schema_command() const { return value.index() >= 10 && value.index() <= 16; }
  Span span() const;
};

struct Statement {
  std::vector<Clause> clauses;  // at least one
  Span span;
};

struct UnionBranch {
  Statement statement;
  Span span;  // from UNION to the end of the arm
  bool all = false;
};

struct Query {
  Statement statement;
  std::vector<UnionBranch> unions;
  bool explain = false;
  bool explain_raw = false;
  bool explain_verbose = false;
  Span span;
};

// An independent deep copy of an expression: children, names, nested
// patterns and spans.
Expr clone_expr(const Expr& expr);
// Deep copies of the pattern records, likewise.
Pattern clone_pattern(const Pattern& pattern);
MatchClause clone_match(const MatchClause& match);

}  // namespace korvel::cypher
