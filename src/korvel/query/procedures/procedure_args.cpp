/*
 * Turns the runtime values passed to procedures into checked C++ values and shapes their result
 * rows to the requested output columns. An argument is evaluated to a map, its keys are compared
 * with an accepted list, and the individual options then go through the parsers here. A filter map
 * takes two forms: an expression over `node` that decides exactly, and posting terms that cover
 * just the parts made of strings and bools. No state is kept between calls, and bad input comes
 * back as an error built by procedure_error.
 */
#include "korvel/query/procedures/procedure_args.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace korvel::walker {
namespace {

using cypher::Expr;

// The span is empty because these expressions are built from values and have no place in the query
// text.
Expr make_expr(cypher::ExprKind kind) { return Expr{std::move(kind), Span{}}; }

cypher::ExprPtr boxed(Expr e) { return std::make_unique<Expr>(std::move(e)); }

Expr binary(cypher::BinaryOp op, Expr left, Expr right) {
  return make_expr(cypher::BinaryExpr{op, boxed(std::move(left)), boxed(std::move(right))});
}

Expr in_list(Expr left, Expr list) {
  return make_expr(cypher::InExpr{boxed(std::move(left)), boxed(std::move(list))});
}

// Needs at least one term, since it starts from front(); both callers reject empty maps
// beforehand. Terms a, b, c become (a AND b) AND c, and a single term is returned unchanged.
Expr and_all(std::vector<Expr> terms) {
  Expr out = std::move(terms.front());
  for (size_t i = 1; i < terms.size(); ++i) {
    out = binary(cypher::BinaryOp::And, std::move(out), std::move(terms[i]));
  }
  return out;
}

// Numbers and nulls do not qualify, so conditions on them are left to the filter expression.
bool posting_value(const RuntimeValue& v) {
  return v.get_if<std::string>() != nullptr || v.get_if<bool>() != nullptr;
}

// The elements of a list when every one is a String or a Bool.
std::optional<std::vector<RuntimeValue>> posting_values(const RuntimeList& list) {
  // One unsuitable element rejects the whole list. Keeping just the rest would be too strict: for
  // ['a', 3], a term holding only 'a' would rule out nodes whose value is 3.
  for (const RuntimeValue& v : list) {
    if (!posting_value(v)) return std::nullopt;
  }
  return list;
}

// Joins the operators of one property with AND, so {gte: 3, lt: 7} becomes node.key >= 3 AND
// node.key < 7. Operator names match in any ASCII case.
Result<Expr, QueryError> condition_map(const std::string& key, const RuntimeMap& ops) {
  if (ops.empty()) {
    return unexpected(procedure_error(
        "`filter` `" + key +
        "`: a condition map needs at least one operator (eq|ne|gt|gte|lt|lte|in)"));
  }
  std::vector<Expr> terms;
  for (const auto& [name, value] : ops) {
    const std::string op = ascii_lower(name);
    if (op == "in") {
      // Tested here because filter_value_literal also accepts scalars and would let `in: 'a'`
      // through.
      if (value.get_if<RuntimeList>() == nullptr) {
        return unexpected(procedure_error("`filter` `" + key + ".in` must be a list"));
      }
      terms.push_back(in_list(node_property_expr(key), KORVEL_TRY(filter_value_literal(value))));
      continue;
    }
    cypher::BinaryOp bop;
    if (op == "eq") {
      bop = cypher::BinaryOp::Eq;
    } else if (op == "ne") {
      bop = cypher::BinaryOp::NotEq;
    } else if (op == "gt") {
      bop = cypher::BinaryOp::Gt;
    } else if (op == "gte") {
      bop = cypher::BinaryOp::GtEq;
    } else if (op == "lt") {
      bop = cypher::BinaryOp::Lt;
    } else if (op == "lte") {
      bop = cypher::BinaryOp::LtEq;
    } else {
      return unexpected(procedure_error("`filter` `" + key + "`: unknown operator `" + op +
                                        "` (eq|ne|gt|gte|lt|lte|in)"));
    }
    terms.push_back(binary(bop, node_property_expr(key), KORVEL_TRY(filter_value_literal(value))));
  }
  return and_all(std::move(terms));
}

}  // namespace

// Changes only the bytes A to Z and does not depend on the locale, so the bytes of multi-byte
// UTF-8 characters stay intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The error carries a zero span, so the message itself has to name the procedure or option at
// fault.
QueryError procedure_error(std::string message) {
  return QueryError(EvalError{std::move(message), Span{0, 0}, false});
}

// Evaluates against an empty row, so an argument can be built from literals and parameters but
// finds no bound variables.
Result<RuntimeValue, QueryError> evaluate_argument(const cypher::Expr& arg,
                                                   const QueryParams& params) {
  auto v = evaluate(arg, Row{}, params);
  if (!v) return unexpected(QueryError(std::move(v).error()));
  return std::move(*v);
}

// The argument count is tested before args[0] is touched. The map is moved out of the local value
// that holds it, which avoids a copy.
Result<RuntimeMap, QueryError> single_map_argument(std::string_view procedure,
                                                   const std::vector<cypher::Expr>& args,
                                                   const QueryParams& params) {
  if (args.size() != 1) {
    return unexpected(procedure_error(std::string(procedure) + " requires one map argument"));
  }
  RuntimeValue v = KORVEL_TRY(evaluate_argument(args[0], params));
  auto* map = v.get_if<RuntimeMap>();
  if (map == nullptr) {
    return unexpected(procedure_error(std::string(procedure) + " expects a single map argument"));
  }
  return std::move(*map);
}

// An empty list gives an empty vector, not nullopt, which stands for a value of the wrong type.
// Narrowing to float can turn a large finite double such as 1e300 into infinity, so finiteness has
// to be checked on the result, not on the input.
std::optional<std::vector<float>> vector_from_value(const RuntimeValue& value) {
  if (const auto* list = value.get_if<RuntimeList>()) {
    std::vector<float> out;
    out.reserve(list->size());
    for (const RuntimeValue& v : *list) {
      if (const auto* i = v.get_if<int64_t>()) {
        out.push_back(static_cast<float>(*i));
      } else if (const auto* d = v.get_if<double>()) {
        out.push_back(static_cast<float>(*d));
      } else {
        return std::nullopt;
      }
    }
    return out;
  }
  if (const auto* f = value.get_if<std::vector<float>>()) return *f;
  // Quantised vectors are expanded by multiplying each code by the shared scale: code -50 at scale
  // 0.02 gives -1.0.
  if (const auto* q = value.get_if<VecI8>()) {
    std::vector<float> out;
    out.reserve(q->codes.size());
    for (int8_t c : q->codes) out.push_back(static_cast<float>(c) * q->scale);
    return out;
  }
  return std::nullopt;
}

// Reports the first offending element by its zero-based position; an empty vector passes.
Result<void, QueryError> check_finite_query(std::span<const float> query, std::string_view what) {
  for (size_t i = 0; i < query.size(); ++i) {
    if (!std::isfinite(query[i])) {
      return unexpected(procedure_error(std::string(what) + " element " + std::to_string(i) +
                                        " is not finite"));
    }
  }
  return {};
}

// A null pointer means the option was absent and selects cosine, whereas a null value is present
// but not a string and is an error.
Result<VectorMetric, QueryError> parse_metric(const RuntimeValue* value) {
  if (value == nullptr) return VectorMetric::Cosine;
  const auto* s = value->get_if<std::string>();
  if (s == nullptr) return unexpected(procedure_error("`metric` must be a string"));
  const std::string m = ascii_lower(*s);
  if (m == "cosine") return VectorMetric::Cosine;
  if (m == "dot" || m == "dot_product") return VectorMetric::Dot;
  if (m == "euclidean" || m == "l2") return VectorMetric::Euclidean;
  return unexpected(procedure_error("unknown metric `" + m + "` (cosine|dot|euclidean)"));
}

// Builds node.key. The variable name has to match the "node" binding of the rows the filter is
// evaluated on, as hybrid_search sets it.
cypher::Expr node_property_expr(const std::string& key) {
  cypher::Expr base = make_expr(cypher::Variable{cypher::Ident{"node", Span{}, false}});
  return make_expr(cypher::PropertyAccess{boxed(std::move(base)), cypher::Ident{key, Span{}, false}, Span{}});
}

// Recurses into lists, so a null or a map inside a list is refused just as it is at the top level,
// while nested lists are accepted.
Result<cypher::Expr, QueryError> filter_value_literal(const RuntimeValue& value) {
  if (value.is_null()) {
    return unexpected(procedure_error(
        "`filter` values cannot be null (a null comparison matches no rows); omit the key "
        "instead"));
  }
  if (const auto* b = value.get_if<bool>()) return make_expr(cypher::Literal{*b});
  if (const auto* i = value.get_if<int64_t>()) return make_expr(cypher::Literal{*i});
  if (const auto* d = value.get_if<double>()) return make_expr(cypher::Literal{*d});
  if (const auto* s = value.get_if<std::string>()) return make_expr(cypher::Literal{*s});
  if (const auto* list = value.get_if<RuntimeList>()) {
    std::vector<cypher::Expr> items;
    items.reserve(list->size());
    for (const RuntimeValue& v : *list) items.push_back(KORVEL_TRY(filter_value_literal(v)));
    return make_expr(cypher::ListExpr{std::move(items)});
  }
  return unexpected(
      procedure_error("`filter` values must be scalars (string/number/bool) or lists of them"));
}

// Joins the entries with AND: a plain value means equality, a list means membership and a map goes
// to condition_map. {lang: 'en', year: {gte: 2000}} becomes node.lang = 'en' AND node.year >=
// 2000. An absent filter gives an empty optional.
Result<std::optional<cypher::Expr>, QueryError> parse_filter_map(const RuntimeValue* value) {
  if (value == nullptr) return std::optional<cypher::Expr>{};
  const auto* map = value->get_if<RuntimeMap>();
  if (map == nullptr) {
    return unexpected(
        procedure_error("`filter` must be a map of property \xE2\x86\x92 value or { op: value }"));
  }
  // An empty map is refused here because and_all needs a first term.
  if (map->empty()) return unexpected(procedure_error("`filter` must not be empty"));
  std::vector<cypher::Expr> terms;
  for (const auto& [key, v] : *map) {
    if (v.get_if<RuntimeList>() != nullptr) {
      terms.push_back(in_list(node_property_expr(key), KORVEL_TRY(filter_value_literal(v))));
    } else if (const auto* ops = v.get_if<RuntimeMap>()) {
      terms.push_back(KORVEL_TRY(condition_map(key, *ops)));
    } else {
      terms.push_back(binary(cypher::BinaryOp::Eq, node_property_expr(key),
                             KORVEL_TRY(filter_value_literal(v))));
    }
  }
  return std::optional<cypher::Expr>(and_all(std::move(terms)));
}

// Since the filter joins its entries with AND, each term is a condition a matching node must meet,
// and leaving one out only widens the candidates. {lang: 'en', year: 2020, tag: {in: ['a', 'b']}}
// gives terms for lang and tag but none for year, so the terms do not replace the filter
// expression.
std::vector<PostingTerm> filter_posting_terms(const RuntimeValue* filter) {
  std::vector<PostingTerm> terms;
  const auto* map = filter ? filter->get_if<RuntimeMap>() : nullptr;
  if (map == nullptr) return terms;
  for (const auto& [key, v] : *map) {
    if (posting_value(v)) {
      terms.push_back(PostingTerm{key, {v}});
    } else if (const auto* list = v.get_if<RuntimeList>()) {
      if (auto values = posting_values(*list)) terms.push_back(PostingTerm{key, std::move(*values)});
    } else if (const auto* ops = v.get_if<RuntimeMap>()) {
      for (const auto& [name, inner] : *ops) {
        // Both operators handled here have two letters, so longer names are skipped before any
        // lowercase copy is made.
        if (name.size() != 2) continue;
        const std::string op = ascii_lower(name);
        if (op != "in" && op != "eq") continue;
        if (posting_value(inner)) {
          // A list under `eq` gives no term: it is compared as a whole value, whereas the values
          // of a term are alternatives.
          terms.push_back(PostingTerm{key, {inner}});
        } else if (const auto* list = inner.get_if<RuntimeList>(); list != nullptr && op == "in") {
          if (auto values = posting_values(*list)) {
            terms.push_back(PostingTerm{key, std::move(*values)});
          }
        }
      }
    }
  }
  return terms;
}

// The sign is tested before the cast, because -1 would otherwise become the largest uint64_t.
// Doubles are refused even when whole.
Result<uint64_t, QueryError> non_negative_integer(const RuntimeValue& value,
                                                  const std::string& message) {
  const auto* i = value.get_if<int64_t>();
  if (i == nullptr || *i < 0) return unexpected(procedure_error(message));
  return static_cast<uint64_t>(*i);
}

// Pairs a column position with the name it is bound to. Without yield items the columns come out
// in order under their own names; otherwise the items set the order, and one column may be picked
// more than once under different aliases.
Result<std::vector<std::pair<size_t, std::string>>, QueryError> yield_picks(
    const std::string& procedure, const std::vector<std::string>& columns,
    const std::vector<plan::YieldItem>& yields) {
  std::vector<std::pair<size_t, std::string>> picks;
  if (yields.empty()) {
    for (size_t i = 0; i < columns.size(); ++i) picks.emplace_back(i, columns[i]);
  } else {
    for (const plan::YieldItem& item : yields) {
      // One past the last column serves as the mark for a name that was not found.
      size_t at = columns.size();
      for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i] == item.name) {
          at = i;
          break;
        }
      }
      if (at == columns.size()) {
        std::string available;
        for (const std::string& c : columns) available += (available.empty() ? "" : ", ") + c;
        return unexpected(procedure_error("procedure `" + procedure + "` has no output column `" +
                                          item.name + "` (available: " + available + ")"));
      }
      picks.emplace_back(at, item.alias.empty() ? item.name : item.alias);
    }
  }
  return picks;
}

// Each input row must hold its values in the order of `columns`, since picks address them by
// position.
Result<std::vector<Row>, QueryError> project_yield_columns(
    const std::string& procedure, const std::vector<std::string>& columns,
    std::vector<std::vector<RuntimeValue>> rows, const std::vector<plan::YieldItem>& yields) {
  const std::vector<std::pair<size_t, std::string>> picks =
      KORVEL_TRY(yield_picks(procedure, columns, yields));
  // A value is moved into the row at its column's last pick, copied before.
  std::vector<size_t> last_pick(columns.size(), picks.size());
  // For `node AS a, node AS b` the last pick of column 0 is 1, so a gets a copy and b the moved
  // value. Moving at the first pick would leave b with a moved-from value.
  for (size_t i = 0; i < picks.size(); ++i) last_pick[picks[i].first] = i;
  std::vector<Row> out;
  out.reserve(rows.size());
  for (std::vector<RuntimeValue>& values : rows) {
    Row row;
    for (size_t i = 0; i < picks.size(); ++i) {
      const auto& [at, binding] = picks[i];
      if (last_pick[at] == i) {
        row.insert_or_assign(binding, std::move(values[at]));
      } else {
        row.insert_or_assign(binding, values[at]);
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Having no argument is valid. The keys are checked here, but the values under them are not
// examined.
Result<void, QueryError> check_projection_only_args(const std::string& algorithm,
                                                    const std::vector<cypher::Expr>& args,
                                                    const QueryParams& params) {
  if (args.empty()) return {};
  if (args.size() > 1) {
    return unexpected(procedure_error("algo." + algorithm + " takes at most one (map) argument"));
  }
  RuntimeValue v = KORVEL_TRY(evaluate_argument(args[0], params));
  const auto* map = v.get_if<RuntimeMap>();
  if (map == nullptr) {
    return unexpected(procedure_error(
        "algo." + algorithm +
        " accepts only a projection map argument, e.g. {labels: ['Person']}"));
  }
  return check_option_keys("algo." + algorithm, "projection options", *map, kProjectionKeys);
}

// Names must match exactly, so `K` is refused where `k` is accepted. The first unknown key met
// ends the check, and the message lists the accepted names in the order given.
Result<void, QueryError> check_option_keys(std::string_view procedure, std::string_view what,
                                           const RuntimeMap& map,
                                           std::span<const std::string_view> accepted) {
  for (const auto& [key, value] : map) {
    if (std::find(accepted.begin(), accepted.end(), key) != accepted.end()) continue;
    std::string message(procedure);
    message += " accepts only ";
    message += what;
    message += " (";
    for (size_t i = 0; i < accepted.size(); ++i) {
      if (i > 0) message += ", ";
      message += accepted[i];
    }
    message += "); unknown option `" + key + "`";
    return unexpected(procedure_error(std::move(message)));
  }
  return {};
}

}  // namespace korvel::walker
