/*
 * Writes an expression tree back as Cypher text, appending piece by piece to one output string,
 * which is the only state the writers share. write_expr picks a branch by node kind and recurses
 * into the children; patterns and EXISTS subqueries go through write_pattern and write_match,
 * which come back to it for property values and WHERE conditions. The result is a normalized form
 * and not the text of the request: spacing, keyword case and parentheses are decided here, so
 * differently written but equal trees give equal text.
 */
#include "korvel/query/parser/text_form.h"

#include <cmath>
#include <limits>

#include "korvel/core/float_text.h"
#include "korvel/core/overloaded.h"

namespace korvel::cypher {

namespace {

// The writers call each other in a cycle: an expression may hold a pattern, whose property map
// holds expressions again.
void write_expr(std::string& out, const Expr& e);
void write_pattern(std::string& out, const Pattern& pattern);

// A quoted name comes back in backticks (doubling any backtick inside), so
// a name written quoted is told apart from the same text written plainly.
void write_name(std::string& out, const Ident& name) {
  if (!name.quoted) {
    out += name.name;
    return;
  }
  out += '`';
  for (char c : name.name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
}

void write_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
  } else if (v == std::trunc(v)) {
    // Whole values print as their integer followed by ".0"; those beyond
    // the i64 range with all their digits, so that two such literals never
    // name their columns alike.
    if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
      // The upper bound of the test is strict because 2^63 itself does not fit in int64_t, while
      // -2^63 does, so this cast is defined for each value that gets here. For example 3.0 becomes
      // `3` and then `3.0`, which keeps it apart from the integer 3.
      out += std::to_string(static_cast<int64_t>(v));
    } else {
      float_text::append_f64_fixed(out, v);
    }
    out += ".0";
  } else {
    float_text::append_f64_fixed(out, v);
  }
}

// Escapes the quote, the backslash and three control characters; other bytes are copied unchanged.
// The text `it's` comes out as `'it\'s'`.
void write_string(std::string& out, const std::string& s) {
  out += '\'';
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '\'';
}

void write_literal(std::string& out, const LiteralValue& value) {
  std::visit(Overloaded{
                 [&](int64_t i) { out += std::to_string(i); },
                 [&](double d) { write_float(out, d); },
                 [&](const std::string& s) { write_string(out, s); },
                 [&](bool b) { out += b ? "TRUE" : "FALSE"; },
                 [&](NullLiteral) { out += "NULL"; },
             },
             value);
}

// Entries keep the order of the tree and are not sorted, so `{a: 1, b: 2}` and `{b: 2, a: 1}` give
// different texts. An empty map gives `{}`.
void write_entries(std::string& out, const std::vector<MapEntry>& entries) {
  out += '{';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    write_name(out, entries[i].key);
    out += ": ";
    write_expr(out, entries[i].value);
  }
  out += '}';
}

void write_properties(std::string& out, const Properties& props) {
  std::visit(Overloaded{
                 [&](const Properties::Map& m) { write_entries(out, m.entries); },
                 [&](const Properties::Parameter& p) {
                   out += '$';
                   out += p.name;
                 },
             },
             props.value);
}

// With unbounded_is_empty set, the unbounded marker prints nothing, as for the open end of
// `*$n..`. Without it a numeric bound is printed whatever its value.
void write_bound(std::string& out, const RangeBound& bound, bool unbounded_is_empty) {
  if (const auto* param = std::get_if<RangeBound::Parameter>(&bound.value)) {
    out += '$';
    out += param->name;
    return;
  }
  uint32_t n = std::get<uint32_t>(bound.value);
  if (unbounded_is_empty && n == VarLengthRange::kUnbounded) return;
  out += std::to_string(n);
}

// Different spellings of one range share one text. 1 to unbounded gives `*..`, 3 to 3 gives `*3`,
// 2 to unbounded gives `*2..` and 1 to 5 gives `*1..5`, also when the request said `*..5`.
void write_range(std::string& out, const VarLengthRange& range) {
  out += '*';
  const bool min_param = std::holds_alternative<RangeBound::Parameter>(range.min.value);
  const bool max_param = std::holds_alternative<RangeBound::Parameter>(range.max.value);
  // A range with a parameter is finished here because std::get<uint32_t> below would throw on it.
  // Both ends are written out, so `*$n` comes back as `*$n..$n`.
  if (min_param || max_param) {
    write_bound(out, range.min, false);
    out += "..";
    write_bound(out, range.max, true);
    return;
  }
  const uint32_t lo = std::get<uint32_t>(range.min.value);
  const uint32_t hi = std::get<uint32_t>(range.max.value);
  if (lo == 1 && hi == VarLengthRange::kUnbounded) {
    out += "..";
    return;
  }
  out += std::to_string(lo);
  if (lo == hi) return;
  out += "..";
  if (hi != VarLengthRange::kUnbounded) out += std::to_string(hi);
}

void write_node(std::string& out, const NodePattern& node) {
  out += '(';
  if (node.variable) write_name(out, *node.variable);
  for (size_t i = 0; i < node.labels.labels.size(); ++i) {
    // The first label follows a colon in either mode; any_of changes only the later separators,
    // giving `:A|B` or `:A:B`.
    out += (i > 0 && node.labels.any_of) ? '|' : ':';
    write_name(out, node.labels.labels[i]);
  }
  if (node.properties) {
    out += ' ';
    write_properties(out, *node.properties);
  }
  out += ')';
}

void write_rel(std::string& out, const RelPattern& rel) {
  out += rel.direction == Direction::Incoming ? "<-" : "-";
  // Empty brackets are left out, so `-[]->` comes back as `-->`: a `-` from the line above and
  // `->` from the end. The incoming form is `<--` and the undirected one `--`.
  if (rel.variable || !rel.types.empty() || rel.range || rel.properties) {
    out += '[';
    if (rel.variable) write_name(out, *rel.variable);
    for (size_t i = 0; i < rel.types.size(); ++i) {
      // Types after the first are joined by a bare bar, so `:A|:B` is written as `:A|B`.
      out += i == 0 ? ':' : '|';
      write_name(out, rel.types[i]);
    }
    if (rel.range) write_range(out, *rel.range);
    if (rel.properties) {
      out += ' ';
      write_properties(out, *rel.properties);
    }
    out += ']';
  }
  out += rel.direction == Direction::Outgoing ? "->" : "-";
}

void write_pattern(std::string& out, const Pattern& pattern) {
  write_node(out, pattern.start);
  for (const PatternLink& link : pattern.chain) {
    write_rel(out, link.rel);
    write_node(out, link.node);
  }
}

void write_match(std::string& out, const MatchClause& match) {
  out += match.optional ? "OPTIONAL MATCH " : "MATCH ";
  for (size_t i = 0; i < match.patterns.size(); ++i) {
    if (i) out += ", ";
    const PathPattern& path = match.patterns[i];
    if (path.variable) {
      write_name(out, *path.variable);
      out += " = ";
    }
    write_pattern(out, path.pattern);
  }
  if (match.where_clause) {
    out += " WHERE ";
    write_expr(out, *match.where_clause);
  }
}

std::string_view string_op_text(StringOp op) {
  switch (op) {
    case StringOp::StartsWith: return "STARTS WITH";
    case StringOp::EndsWith: return "ENDS WITH";
    case StringOp::Contains: return "CONTAINS";
  }
  // Reached only by a value outside the cases above; leaving out a default label lets compilers
  // warn when an enumerator is added.
  return "?";
}

std::string_view quantifier_word(QuantifierKind kind) {
  switch (kind) {
    case QuantifierKind::All: return "all";
    case QuantifierKind::Any: return "any";
    case QuantifierKind::None: return "none";
    case QuantifierKind::Single: return "single";
  }
  return "?";
}

// Each infix operation carries its own parentheses, so no precedence is needed here and the
// grouping of the tree stays visible: `a + b * c` becomes `(a + (b * c))`.
void write_infix(std::string& out, const Expr& a, std::string_view op, const Expr& b) {
  out += '(';
  write_expr(out, a);
  out += ' ';
  out += op;
  out += ' ';
  write_expr(out, b);
  out += ')';
}

// The recursion goes as deep as the tree is high, and the parser allows heights up to
// kMaxExpressionHeight, so the calling thread needs a stack to match. A node kind that none of the
// lambdas accepts does not compile, so a new kind needs a branch here.
void write_expr(std::string& out, const Expr& e) {
  std::visit(
      Overloaded{
          [&](const Literal& l) { write_literal(out, l.value); },
          [&](const Variable& v) { write_name(out, v.name); },
          [&](const Parameter& p) {
            out += '$';
            out += p.name;
          },
          [&](const PropertyAccess& p) {
            write_expr(out, *p.base);
            out += '.';
            write_name(out, p.key);
          },
          [&](const IndexExpr& i) {
            write_expr(out, *i.base);
            out += '[';
            write_expr(out, *i.index);
            out += ']';
          },
          [&](const SliceExpr& s) {
            write_expr(out, *s.base);
            out += '[';
            // Either end of a slice may be absent, giving `xs[..2]` or `xs[1..]`; the dots are
            // written in each case and tell a slice from an index.
            if (s.from) write_expr(out, *s.from);
            out += "..";
            if (s.to) write_expr(out, *s.to);
            out += ']';
          },
          [&](const UnaryExpr& u) {
            // The operand is wrapped here in addition to any parentheses it writes itself, so `NOT
            // a = b` becomes `NOT ((a = b))`.
            out += u.op == UnaryOp::Negate ? "-(" : "NOT (";
            write_expr(out, *u.operand);
            out += ')';
          },
          [&](const BinaryExpr& b) { write_infix(out, *b.left, binary_op_text(b.op), *b.right); },
          [&](const InExpr& i) { write_infix(out, *i.left, "IN", *i.right); },
          [&](const StringPredicate& s) {
            write_infix(out, *s.left, string_op_text(s.op), *s.right);
          },
          [&](const IsNullExpr& i) {
            out += '(';
            write_expr(out, *i.operand);
            out += i.negated ? " IS NOT NULL)" : " IS NULL)";
          },
          [&](const FunctionCall& f) {
            out += join_name_parts(f.name);
            out += '(';
            // DISTINCT has to show in the text, or `count(x)` and `count(DISTINCT x)` would read
            // the same.
            if (f.distinct) out += "DISTINCT ";
            for (size_t i = 0; i < f.args.size(); ++i) {
              if (i) out += ", ";
              write_expr(out, f.args[i]);
            }
            out += ')';
          },
          [&](const CaseExpr& c) {
            out += "CASE";
            // A subject is present only in the `CASE x WHEN 1 ...` form; without it the branches
            // hold conditions of their own.
            if (c.subject) {
              out += ' ';
              write_expr(out, *c.subject);
            }
            for (const CaseBranch& b : c.branches) {
              out += " WHEN ";
              write_expr(out, b.when);
              out += " THEN ";
              write_expr(out, b.then);
            }
            if (c.else_branch) {
              out += " ELSE ";
              write_expr(out, *c.else_branch);
            }
            out += " END";
          },
          [&](const ExistsPattern& x) {
            // The pattern test is written as lower-case `exists(...)` and the subquery below as
            // `EXISTS { MATCH ... }`, so the two node kinds stay distinct.
            out += "exists(";
            write_pattern(out, *x.pattern);
            out += ')';
          },
          [&](const ExistsSubquery& x) {
            out += "EXISTS { ";
            write_match(out, *x.match);
            out += " }";
          },
          [&](const ListExpr& l) {
            out += '[';
            for (size_t i = 0; i < l.items.size(); ++i) {
              if (i) out += ", ";
              write_expr(out, l.items[i]);
            }
            out += ']';
          },
          [&](const MapExpr& m) { write_entries(out, m.entries); },
          [&](const ListComprehension& l) {
            out += '[';
            write_name(out, l.variable);
            out += " IN ";
            write_expr(out, *l.source);
            if (l.filter) {
              out += " WHERE ";
              write_expr(out, *l.filter);
            }
            // The filter and the projection are independent, so `[x IN xs]`, `[x IN xs WHERE p]`
            // and `[x IN xs | y]` are all possible outputs.
            if (l.projection) {
              out += " | ";
              write_expr(out, *l.projection);
            }
            out += ']';
          },
          [&](const PatternComprehension& pc) {
            out += '[';
            write_pattern(out, *pc.pattern);
            if (pc.filter) {
              out += " WHERE ";
              write_expr(out, *pc.filter);
            }
            out += " | ";
            // Unlike in a list comprehension, the projection is dereferenced without a test, so a
            // PatternComprehension must have one. The predicate of a Quantifier below is required
            // in the same way.
            write_expr(out, *pc.projection);
            out += ']';
          },
          [&](const Quantifier& q) {
            out += quantifier_word(q.kind);
            out += '(';
            write_name(out, q.variable);
            out += " IN ";
            write_expr(out, *q.source);
            out += " WHERE ";
            write_expr(out, *q.predicate);
            out += ')';
          },
          [&](const Star&) { out += '*'; },
      },
      e.kind);
}

}  // namespace

// Appends to out and keeps what it already holds, so a caller can build a longer text in one
// buffer.
void expr_to_cypher_text(std::string& out, const Expr& expr) { write_expr(out, expr); }

std::string expr_to_cypher_text(const Expr& expr) {
  std::string out;
  write_expr(out, expr);
  return out;
}

// Joins the parts as bare names with dots, without the backticks of write_name: the parts `a` and
// `b` give `a.b`. An empty list gives an empty string.
std::string join_name_parts(const std::vector<Ident>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '.';
    out += parts[i].name;
  }
  return out;
}

}  // namespace korvel::cypher
