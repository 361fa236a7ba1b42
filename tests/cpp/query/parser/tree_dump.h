// A one-line text of a whole syntax tree for table-driven parser tests:
// clauses by keyword with their parts in braces, expressions in their
// canonical text, patterns with every range written out as min..max.
#pragma once

#include <string>
#include <vector>

#include "korvel/query/parser/ast.h"
#include "korvel/query/parser/grammar.h"
#include "korvel/query/parser/text_form.h"

namespace korvel::cypher::testing {

// Turns a parse result into one line of text that a test can compare with a string. `parse_text`
// is the entry point: it parses, then returns either the text of the tree or that of the
// diagnostic. `query_text` walks the statement and its union arms through `clauses_text`, and
// `clause_text` picks the layout by clause type. The small helpers write names, patterns and
// projections, and leave expressions to `expr_to_cypher_text`. `clauses_text` and `clause_text`
// call each other, because some clauses hold clause lists of their own. Nothing is kept between
// calls.
inline std::string name_text(const Ident& id) {
  if (!id.quoted) return id.name;
  std::string out = "`";
  for (char c : id.name) {
    // A backquote inside a quoted name is doubled, so a name of a, backquote, b comes out as
    // `a``b` within its outer quotes and cannot be mistaken for the end of the name.
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

// Entries keep their stored order, so two maps that differ only in key order give different texts.
// An empty list gives `{}`.
inline std::string entries_text(const std::vector<MapEntry>& entries) {
  std::string out = "{";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    out += name_text(entries[i].key) + ": " + expr_to_cypher_text(entries[i].value);
  }
  return out + "}";
}

inline std::string properties_text(const Properties& props) {
  if (const auto* m = std::get_if<Properties::Map>(&props.value)) return entries_text(m->entries);
  // Anything that is not a map must be a parameter; `std::get` throws if the variant holds another
  // alternative.
  return "$" + std::get<Properties::Parameter>(props.value).name;
}

inline std::string bound_text(const RangeBound& b) {
  if (const auto* p = std::get_if<RangeBound::Parameter>(&b.value)) return "$" + p->name;
  uint32_t n = std::get<uint32_t>(b.value);
  // The unbounded sentinel is an ordinary `uint32_t` value, so it is replaced with `inf` instead
  // of showing up as a large number.
  return n == VarLengthRange::kUnbounded ? "inf" : std::to_string(n);
}

inline std::string node_text(const NodePattern& n) {
  std::string out = "(";
  if (n.variable) out += name_text(*n.variable);
  // The first label takes `:` in either mode and only later ones show `any_of`: `(n:A|B)` against
  // `(n:A:B)`. With a single label the flag leaves no trace.
  for (size_t i = 0; i < n.labels.labels.size(); ++i)
    out += std::string(i > 0 && n.labels.any_of ? "|" : ":") + name_text(n.labels.labels[i]);
  if (n.properties) out += " " + properties_text(*n.properties);
  return out + ")";
}

inline std::string rel_text(const RelPattern& r) {
  // The two ends of the arrow are chosen separately. Incoming gives `<-[` and `]-`, Outgoing gives
  // `-[` and `]->`, and any other direction gets no arrowhead. The brackets are written even when
  // empty, so a bare outgoing relationship reads `-[]->`.
  std::string out = r.direction == Direction::Incoming ? "<-[" : "-[";
  if (r.variable) out += name_text(*r.variable);
  for (size_t i = 0; i < r.types.size(); ++i)
    out += std::string(i == 0 ? ":" : "|") + name_text(r.types[i]);
  // Both bounds are written even when equal, so 3 and 3 give `*3..3`. This differs from the
  // canonical expression text, which shortens that to `*3`.
  if (r.range) out += "*" + bound_text(r.range->min) + ".." + bound_text(r.range->max);
  if (r.properties) out += " " + properties_text(*r.properties);
  return out + (r.direction == Direction::Outgoing ? "]->" : "]-");
}

inline std::string pattern_text(const Pattern& p) {
  std::string out = node_text(p.start);
  // Each link holds a relationship and the node after it, so a chain of n links yields n + 1
  // nodes, counting the start.
  for (const PatternLink& link : p.chain) out += rel_text(link.rel) + node_text(link.node);
  return out;
}

inline std::string path_text(const PathPattern& p) {
  std::string out;
  if (p.variable) out += name_text(*p.variable) + " = ";
  // The selector wraps only the pattern, and the variable stays outside: `p = shortestPath(...)`.
  // The dump has to show it because the canonical text of an `EXISTS` block leaves the selector
  // out.
  if (p.shortest == PathSelector::ShortestPath) return out + "shortestPath(" + pattern_text(p.pattern) + ")";
  if (p.shortest == PathSelector::AllShortestPaths)
    return out + "allShortestPaths(" + pattern_text(p.pattern) + ")";
  return out + pattern_text(p.pattern);
}

inline std::string paths_text(const std::vector<PathPattern>& paths) {
  std::string out;
  for (size_t i = 0; i < paths.size(); ++i) out += (i ? ", " : "") + path_text(paths[i]);
  return out;
}

inline std::string exprs_text(const std::vector<Expr>& exprs) {
  std::string out;
  for (size_t i = 0; i < exprs.size(); ++i) out += (i ? ", " : "") + expr_to_cypher_text(exprs[i]);
  return out;
}

// The separator is a parameter because label lists are joined with `:` and property lists with a
// comma.
inline std::string names_text(const std::vector<Ident>& names, const char* sep) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? sep : "") + name_text(names[i]);
  return out;
}

// Shared by `RETURN` and `WITH`, so it touches only members that both have. The `WHERE` of a
// `WITH` is added by the caller.
template <class C>
std::string projection_text(const C& c) {
  std::string out = c.distinct ? "DISTINCT " : "";
  for (size_t i = 0; i < c.items.size(); ++i) {
    out += (i ? ", " : "") + expr_to_cypher_text(c.items[i].expr);
    // The alias appears only if the tree has one, so a tree where an alias was filled in would not
    // match a row without it.
    if (c.items[i].alias) out += " AS " + name_text(*c.items[i].alias);
  }
  if (!c.order_by.empty()) {
    out += " ORDER BY ";
    for (size_t i = 0; i < c.order_by.size(); ++i) {
      out += (i ? ", " : "") + expr_to_cypher_text(c.order_by[i].expr);
      // Only descending keys are marked; a key without a suffix is ascending.
      if (c.order_by[i].descending) out += " DESC";
    }
  }
  if (c.skip) out += " SKIP " + expr_to_cypher_text(*c.skip);
  if (c.limit) out += " LIMIT " + expr_to_cypher_text(*c.limit);
  return out;
}

inline std::string set_item_text(const SetItem& item) {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, SetItem::Property>) {
          // `base` is dereferenced without a check, so the property target must have a base
          // expression.
          return expr_to_cypher_text(*s.target.base) + "." + name_text(s.target.key) + " = " +
                 expr_to_cypher_text(s.value);
        } else if constexpr (std::is_same_v<T, SetItem::ReplaceProperties>) {
          return name_text(s.variable) + " = " + expr_to_cypher_text(s.value);
        } else if constexpr (std::is_same_v<T, SetItem::MergeProperties>) {
          return name_text(s.variable) + " += " + expr_to_cypher_text(s.value);
        } else {
          // This branch takes whatever the three above did not match. It has no type assertion, so
          // a new kind of item would compile here if it also had `variable` and `labels`.
          return name_text(s.variable) + ":" + names_text(s.labels, ":");
        }
      },
      item.value);
}

inline std::string set_items_text(const std::vector<SetItem>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + set_item_text(items[i]);
  return out;
}

// Declared ahead of its definition because `FOREACH` and `CALL` subqueries in `clause_text`
// recurse into clause lists.
inline std::string clauses_text(const std::vector<Clause>& clauses);

inline std::string clause_text(const Clause& clause) {
  // `if constexpr` drops the branches of other types, which is needed because each clause type has
  // different members. The explicit `std::string` return type gives `std::visit` one common result
  // even where a branch returns a plain literal.
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, MatchClause>) {
          return std::string(c.optional ? "OPTIONAL MATCH{" : "MATCH{") + paths_text(c.patterns) +
                 (c.where_clause ? " WHERE " + expr_to_cypher_text(*c.where_clause) : "") + "}";
        } else if constexpr (std::is_same_v<T, ReturnClause>) {
          return "RETURN{" + projection_text(c) + "}";
        } else if constexpr (std::is_same_v<T, WithClause>) {
          return "WITH{" + projection_text(c) +
                 (c.where_clause ? " WHERE " + expr_to_cypher_text(*c.where_clause) : "") + "}";
        } else if constexpr (std::is_same_v<T, WhereClause>) {
          return "WHERE{" + expr_to_cypher_text(c.expr) + "}";
        } else if constexpr (std::is_same_v<T, UnwindClause>) {
          return "UNWIND{" + expr_to_cypher_text(c.expr) + " AS " + name_text(c.variable) + "}";
        } else if constexpr (std::is_same_v<T, CreateClause>) {
          return "CREATE{" + paths_text(c.patterns) + "}";
        } else if constexpr (std::is_same_v<T, MergeClause>) {
          std::string out = "MERGE{" + path_text(c.pattern);
          // Actions are written in stored order and each has its own prefix, so repeated or
          // interleaved `ON CREATE` and `ON MATCH` parts stay distinct.
          for (const MergeAction& a : c.actions)
            out += std::string(a.on_create ? " ON CREATE SET " : " ON MATCH SET ") +
                   set_items_text(a.items);
          return out + "}";
        } else if constexpr (std::is_same_v<T, SetClause>) {
          return "SET{" + set_items_text(c.items) + "}";
        } else if constexpr (std::is_same_v<T, RemoveClause>) {
          std::string out = "REMOVE{";
          for (size_t i = 0; i < c.items.size(); ++i) {
            out += i ? ", " : "";
            if (const auto* p = std::get_if<RemoveItem::Property>(&c.items[i].value)) {
              out += expr_to_cypher_text(*p->target.base) + "." + name_text(p->target.key);
            } else {
              const auto& l = std::get<RemoveItem::Labels>(c.items[i].value);
              out += name_text(l.variable) + ":" + names_text(l.labels, ":");
            }
          }
          return out + "}";
        } else if constexpr (std::is_same_v<T, DeleteClause>) {
          return std::string(c.detach ? "DETACH DELETE{" : "DELETE{") + exprs_text(c.exprs) + "}";
        } else if constexpr (std::is_same_v<T, ForeachClause>) {
          return "FOREACH{" + name_text(c.variable) + " IN " + expr_to_cypher_text(c.list) + " | " +
                 clauses_text(c.clauses) + "}";
        } else if constexpr (std::is_same_v<T, CallClause>) {
          std::string out = "CALL{";
          // The namespace is joined with `::` and not a dot, which shows where the parser split
          // the name: `algo.wcc()` gives `algo::wcc()`.
          if (c.namespace_) out += *c.namespace_ + "::";
          out += c.name + "(" + exprs_text(c.args) + ")";
          // An empty list prints nothing, so it looks the same as a call without `YIELD`.
          if (!c.yield_items.empty()) {
            out += " YIELD ";
            for (size_t i = 0; i < c.yield_items.size(); ++i) {
              out += (i ? ", " : "") + name_text(c.yield_items[i].name);
              if (c.yield_items[i].alias) out += " AS " + name_text(*c.yield_items[i].alias);
            }
          }
          return out + "}";
        } else if constexpr (std::is_same_v<T, CallSubqueryClause>) {
          std::string out = "CALL SUBQUERY{" + clauses_text(c.subquery.clauses);
          // The first arm lives in `subquery`; `unions` holds only the later ones, each with the
          // flag for the keyword before it.
          for (const SubqueryUnion& u : c.unions)
            out += std::string(u.all ? " UNION ALL " : " UNION ") + clauses_text(u.subquery.clauses);
          return out + "}";
        } else if constexpr (std::is_same_v<T, ShowCommand>) {
          return c.indexes ? "SHOW{INDEXES}" : "SHOW{CONSTRAINTS}";
        } else if constexpr (std::is_same_v<T, DropVectorIndex>) {
          return "DROP VECTOR INDEX{" + name_text(c.name) + (c.if_exists ? " IF EXISTS" : "") + "}";
        } else if constexpr (std::is_same_v<T, DropIndex>) {
          return "DROP INDEX{" + name_text(c.name) + (c.if_exists ? " IF EXISTS" : "") + "}";
        } else if constexpr (std::is_same_v<T, CreateIndex>) {
          // An absent name leaves no gap: an unnamed index gives `{:L(p)}`, while one named i with
          // the flag set gives `{i IF NOT EXISTS :L(p)}`.
          return "CREATE INDEX{" + (c.name ? name_text(*c.name) + " " : std::string()) +
                 (c.if_not_exists ? "IF NOT EXISTS " : "") + ":" + name_text(c.label) + "(" +
                 name_text(c.property) + ")}";
        } else if constexpr (std::is_same_v<T, CreateVectorIndex>) {
          // Indexed by the numeric value of the metric enum, so the order here must follow the
          // enum, and a new metric needs an entry or the lookup runs past the array.
          static const char* metrics[] = {"cosine", "dot", "euclidean"};
          std::string out = "CREATE VECTOR INDEX{" + name_text(c.name) + " " +
                            (c.if_not_exists ? "IF NOT EXISTS " : "") + ":" + name_text(c.label) +
                            "(" + name_text(c.property) + ") " +
                            metrics[static_cast<int>(c.metric)] + " " +
                            std::to_string(c.dimension);
          // Options appear only when set, which keeps the expected text of a plain index short and
          // shows that the parser left the rest unset.
          if (c.options.r) out += " r=" + std::to_string(*c.options.r);
          if (c.options.l_build) out += " l_build=" + std::to_string(*c.options.l_build);
          if (c.options.alpha) {
            std::string a = std::to_string(*c.options.alpha);
            // `std::to_string` always writes six decimals, so trailing zeros are cut: 1.2 becomes
            // `1.200000`, its last other character is at index 2, and three characters remain. A
            // whole value keeps its point, so 1.0 gives `1.`.
            out += " alpha=" + a.substr(0, a.find_last_not_of('0') + 1);
          }
          if (c.options.quantization == VectorQuantization::Int8) out += " int8";
          return out + "}";
        } else if constexpr (std::is_same_v<T, CreateFulltextIndex>) {
          return "CREATE FULLTEXT INDEX{" + name_text(c.name) + " " +
                 (c.if_not_exists ? "IF NOT EXISTS " : "") + ":" + name_text(c.label) + "(" +
                 names_text(c.properties, ", ") + ")}";
        } else {
          // The last branch asserts its type, so a new clause alternative fails to compile until
          // it gets a branch of its own, instead of being printed as a constraint.
          static_assert(std::is_same_v<T, CreateConstraint>);
          return "CREATE CONSTRAINT{" + (c.name ? name_text(*c.name) + " " : std::string()) +
                 (c.if_not_exists ? "IF NOT EXISTS " : "") + ":" + name_text(c.label) + "(" +
                 names_text(c.properties, ", ") + ")}";
        }
      },
      clause.value);
}

inline std::string clauses_text(const std::vector<Clause>& clauses) {
  std::string out;
  // The space goes between clauses only, so an empty list gives an empty string, as in a `FOREACH`
  // without a body.
  for (size_t i = 0; i < clauses.size(); ++i) out += (i ? " " : "") + clause_text(clauses[i]);
  return out;
}

inline std::string query_text(const Query& q) {
  std::string out;
  if (q.explain) out += "EXPLAIN ";
  // `RAW` and `VERBOSE` are tested apart from `explain`, so a flag set without the prefix would
  // still show in the text.
  if (q.explain_raw) out += "RAW ";
  if (q.explain_verbose) out += "VERBOSE ";
  out += clauses_text(q.statement.clauses);
  for (const UnionBranch& u : q.unions)
    out += std::string(u.all ? " UNION ALL " : " UNION ") + clauses_text(u.statement.clauses);
  return out;
}

// "[Kind] message at [a..b)" for a diagnostic.
inline std::string diagnostic_text(const ParseDiagnostic& d) {
  return "[" + std::string(kind_name(d.kind)) + "] " + d.message + " at " + d.span.to_string();
}

// The tree text of a request, or the text of its one diagnostic.
inline std::string parse_text(std::string_view query) {
  auto q = parse_query(query);
  if (q) return query_text(*q);
  // Any count other than one gets a text that no `[Kind]` expectation can match. An empty list
  // also stops here, which keeps `front()` below from being called on it.
  if (q.error().size() != 1) return "<" + std::to_string(q.error().size()) + " diagnostics>";
  return diagnostic_text(q.error().front());
}

}  // namespace korvel::cypher::testing
