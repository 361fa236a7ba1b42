#include "korvel/query/exec/range_scan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "korvel/core/overloaded.h"
#include "korvel/query/exec/snapshot_reads.h"
#include "korvel/query/exec/walker/node_scan.h"
#include "korvel/storage/memtable/memtable.h"
#include "korvel/storage/read/snapshot.h"

namespace korvel::walker {
namespace {

using cypher::BinaryOp;
using cypher::Expr;

std::string key_of(const PropertyValue& value) { return property_index_key(value).value_or(std::string()); }

// The kinds the ordering compares with each other.
enum class Family : uint8_t { Number, Text, Never, Other };

Family family_of(const RuntimeValue& v) {
  if (v.is_null()) return Family::Never;
  if (const double* d = v.get_if<double>()) return std::isnan(*d) ? Family::Never : Family::Number;
  if (v.get_if<int64_t>()) return Family::Number;
  if (v.get_if<std::string>()) return Family::Text;
  return Family::Other;
}

// Every integer of magnitude below 2^53 is exact as a binary64, so there the
// integers a float bound admits follow from its floor and ceiling; beyond,
// the side is left open (the filter decides).
constexpr double kExact = 9007199254740992.0;

// The smallest integer x with x > b (x >= b when inclusive) under the
// ordering, which compares x as the nearest binary64; none when no x is.
std::optional<int64_t> int_lower(const RangeBound& b) {
  if (const int64_t* i = b.value.get_if<int64_t>()) {
    if (b.inclusive) return *i;
    if (*i == std::numeric_limits<int64_t>::max()) return std::nullopt;
    return *i + 1;
  }
  const double d = *b.value.get_if<double>();
  if (d == std::numeric_limits<double>::infinity()) return std::nullopt;
  if (std::fabs(d) >= kExact) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(b.inclusive ? std::ceil(d) : std::floor(d) + 1);
}

std::optional<int64_t> int_upper(const RangeBound& b) {
  if (const int64_t* i = b.value.get_if<int64_t>()) {
    if (b.inclusive) return *i;
    if (*i == std::numeric_limits<int64_t>::min()) return std::nullopt;
    return *i - 1;
  }
  const double d = *b.value.get_if<double>();
  if (d == -std::numeric_limits<double>::infinity()) return std::nullopt;
  if (std::fabs(d) >= kExact) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(b.inclusive ? std::floor(d) : std::ceil(d) - 1);
}

double as_double(const RuntimeValue& v) {
  if (const int64_t* i = v.get_if<int64_t>()) return static_cast<double>(*i);
  return *v.get_if<double>();
}

// Float keys are the raw bits: they ascend with the value from +0 up and
// descend with it below 0 (-0 is keyed as +0), so a range of floats takes
// up to two key ranges. An integer bound compares as its nearest binary64.
void float_ranges(const std::optional<RangeBound>& lower, const std::optional<RangeBound>& upper,
                  std::vector<PagedKeyRange>& out) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double lo = lower ? as_double(lower->value) : -kInf;
  const bool lo_in = lower ? lower->inclusive : true;
  const double hi = upper ? as_double(upper->value) : kInf;
  const bool hi_in = upper ? upper->inclusive : true;
  if (lo > hi || (lo == hi && !(lo_in && hi_in))) return;
  // y >= 0
  if (hi > 0 || (hi == 0 && hi_in)) {
    PagedKeyRange r;
    if (lo > 0) {
      r.low = key_of(PropertyValue{lo});
      r.low_inclusive = lo_in;
    } else {
      r.low = key_of(PropertyValue{0.0});
      r.low_inclusive = lo < 0 || lo_in;
    }
    r.high = key_of(PropertyValue{hi == 0 ? 0.0 : hi});
    r.high_inclusive = hi_in;
    out.push_back(std::move(r));
  }
  // y < 0, keyed in descending order of the value
  if (lo < 0) {
    PagedKeyRange r;
    if (hi < 0) {
      r.low = key_of(PropertyValue{hi});
      r.low_inclusive = hi_in;
    } else {
      // The negative float nearest to zero.
      r.low = key_of(PropertyValue{std::bit_cast<double>(uint64_t{0x8000000000000001})});
    }
    r.high = key_of(PropertyValue{lo});
    r.high_inclusive = lo_in;
    out.push_back(std::move(r));
  }
}

}  // namespace

std::optional<std::vector<PagedKeyRange>> index_key_ranges(const std::optional<RangeBound>& lower,
                                                           const std::optional<RangeBound>& upper) {
  std::vector<PagedKeyRange> out;
  const Family lf = lower ? family_of(lower->value) : Family::Other;
  const Family uf = upper ? family_of(upper->value) : Family::Other;
  if (lf == Family::Never || uf == Family::Never) return out;
  const Family f = lower ? lf : uf;
  if (lower && upper && lf != uf) {
    if (lf == Family::Other || uf == Family::Other) return std::nullopt;
    return out;
  }
  switch (f) {
    case Family::Number: {
      const std::optional<int64_t> lo = lower ? int_lower(*lower) : std::numeric_limits<int64_t>::min();
      const std::optional<int64_t> hi = upper ? int_upper(*upper) : std::numeric_limits<int64_t>::max();
      if (lo && hi && *lo <= *hi) {
        PagedKeyRange r;
        r.low = key_of(PropertyValue{*lo});
        r.high = key_of(PropertyValue{*hi});
        out.push_back(std::move(r));
      }
      float_ranges(lower, upper, out);
      return out;
    }
    case Family::Text: {
      PagedKeyRange r;
      if (lower) {
        r.low = *lower->value.get_if<std::string>();
        r.low_inclusive = lower->inclusive;
      }
      if (upper) {
        r.high = *upper->value.get_if<std::string>();
        r.high_inclusive = upper->inclusive;
      }
      out.push_back(std::move(r));
      return out;
    }
    case Family::Never:
    case Family::Other:
      break;
  }
  return std::nullopt;
}

PagedKeyRange prefix_key_range(std::string_view prefix) {
  PagedKeyRange r;
  r.low = std::string(prefix);
  std::string end(prefix);
  while (!end.empty() && static_cast<uint8_t>(end.back()) == 0xFF) end.pop_back();
  if (!end.empty()) {
    end.back() = static_cast<char>(static_cast<uint8_t>(end.back()) + 1);
    r.high = std::move(end);
    r.high_inclusive = false;
  }
  return r;
}

namespace {

bool is_constant(const Expr& e) {
  return std::holds_alternative<cypher::Literal>(e.kind) || std::holds_alternative<cypher::Parameter>(e.kind);
}

// Whether evaluating `e` on a row binding `variable` to a stored node can
// never fail: comparisons, logic, null tests and text predicates over
// constants, provided parameters and the node's properties. Leaving out
// nodes that such a predicate rejects changes no error a scan would raise.
bool cannot_fail(const Expr& e, const std::string& variable, const QueryParams& params) {
  auto sub = [&](const cypher::ExprPtr& p) { return p != nullptr && cannot_fail(*p, variable, params); };
  return std::visit(
      Overloaded{
          [](const cypher::Literal&) { return true; },
          [&](const cypher::Parameter& p) { return params.contains(p.name); },
          [&](const cypher::PropertyAccess&) { return plain_property(e, variable) != nullptr; },
          [&](const cypher::UnaryExpr& u) { return u.op == cypher::UnaryOp::Not && sub(u.operand); },
          [&](const cypher::BinaryExpr& b) {
            switch (b.op) {
              case BinaryOp::And:
              case BinaryOp::Or:
              case BinaryOp::Xor:
              case BinaryOp::Eq:
              case BinaryOp::NotEq:
              case BinaryOp::Lt:
              case BinaryOp::Gt:
              case BinaryOp::LtEq:
              case BinaryOp::GtEq:
                return sub(b.left) && sub(b.right);
              default:
                return false;
            }
          },
          [&](const cypher::InExpr& x) { return sub(x.left) && sub(x.right); },
          [&](const cypher::StringPredicate& x) { return sub(x.left) && sub(x.right); },
          [&](const cypher::IsNullExpr& x) { return sub(x.operand); },
          [](const auto&) { return false; },
      },
      e.kind);
}

void conjuncts(const Expr& e, std::vector<const Expr*>& out) {
  if (const auto* b = std::get_if<cypher::BinaryExpr>(&e.kind); b && b->op == BinaryOp::And && b->left && b->right) {
    conjuncts(*b->left, out);
    conjuncts(*b->right, out);
    return;
  }
  out.push_back(&e);
}

// One conjunct `variable.property <op> constant` (either way round).
struct Comparison {
  const std::string* property = nullptr;
  enum class Side : uint8_t { Lower, Upper, Both, Prefix } side = Side::Both;
  bool inclusive = true;
  const Expr* constant = nullptr;
};

std::optional<Comparison> comparison_of(const Expr& e, const std::string& variable) {
  if (const auto* sp = std::get_if<cypher::StringPredicate>(&e.kind)) {
    if (sp->op != cypher::StringOp::StartsWith || !sp->left || !sp->right || !is_constant(*sp->right))
      return std::nullopt;
    const std::string* name = plain_property(*sp->left, variable);
    if (name == nullptr) return std::nullopt;
    return Comparison{name, Comparison::Side::Prefix, true, sp->right.get()};
  }
  const auto* b = std::get_if<cypher::BinaryExpr>(&e.kind);
  if (b == nullptr) return std::nullopt;
  const std::optional<PropertyComparison> c = property_comparison(*b, variable);
  if (!c || *c->name == "_id" || !is_constant(*c->other)) return std::nullopt;
  const std::string* name = c->name;
  const Expr* constant = c->other;
  using Side = Comparison::Side;
  switch (c->op) {
    case BinaryOp::Lt: return Comparison{name, Side::Upper, false, constant};
    case BinaryOp::LtEq: return Comparison{name, Side::Upper, true, constant};
    case BinaryOp::Gt: return Comparison{name, Side::Lower, false, constant};
    case BinaryOp::GtEq: return Comparison{name, Side::Lower, true, constant};
    case BinaryOp::Eq: return Comparison{name, Side::Both, true, constant};
    default: return std::nullopt;
  }
}

bool indexed(const Snapshot& snapshot, const std::string& label, const std::string& property) {
  const auto& labels = snapshot.manifest().schema.labels;
  auto it = labels.find(label);
  if (it == labels.end()) return false;
  for (const PropertyDef& p : it->second.properties) {
    if (p.name == property) return p.indexed;
  }
  return false;
}

// The key ranges the conjuncts set on the first indexed property they
// compare; `strings_only` when those keys are texts alone. None when no
// conjunct bounds an indexed property.
struct KeyPlan {
  const std::string* property = nullptr;
  std::vector<PagedKeyRange> ranges;
  bool strings_only = false;
};

Result<std::optional<KeyPlan>, QueryError> key_plan(const std::vector<const Expr*>& parts, const std::string& label,
                                                   const std::string& variable, const ExecContext& ctx) {
  struct Evaluated {
    Comparison c;
    RuntimeValue value;
  };
  std::vector<Evaluated> bounds;
  for (const Expr* part : parts) {
    std::optional<Comparison> c = comparison_of(*part, variable);
    if (!c || !indexed(ctx.snapshot, label, *c->property)) continue;
    auto v = evaluate(*c->constant, Row{}, ctx.params, ctx.deleted);
    if (!v) return std::optional<KeyPlan>{};
    bounds.push_back(Evaluated{*c, std::move(*v)});
  }
  if (bounds.empty()) return std::optional<KeyPlan>{};
  KeyPlan plan;
  const Evaluated& first = bounds.front();
  plan.property = first.c.property;
  if (first.c.side == Comparison::Side::Prefix) {
    const std::string* prefix = first.value.get_if<std::string>();
    // STARTS WITH holds of texts alone; anything else makes it Null.
    if (prefix != nullptr) plan.ranges.push_back(prefix_key_range(*prefix));
    plan.strings_only = true;
    return std::optional<KeyPlan>(std::move(plan));
  }
  // One lower and one upper bound of the first bound's kind: any one
  // conjunct's keys already hold every node passing them all.
  const Family family = family_of(first.value);
  std::optional<RangeBound> lower;
  std::optional<RangeBound> upper;
  for (const Evaluated& b : bounds) {
    if (*b.c.property != *plan.property || b.c.side == Comparison::Side::Prefix) continue;
    if (family_of(b.value) != family && family != Family::Never) continue;
    if (!lower && b.c.side != Comparison::Side::Upper) lower = RangeBound{b.value, b.c.inclusive};
    if (!upper && b.c.side != Comparison::Side::Lower) upper = RangeBound{b.value, b.c.inclusive};
  }
  std::optional<std::vector<PagedKeyRange>> ranges = index_key_ranges(lower, upper);
  if (!ranges) return std::optional<KeyPlan>{};
  plan.ranges = std::move(*ranges);
  plan.strings_only = family == Family::Text;
  return std::optional<KeyPlan>(std::move(plan));
}

}  // namespace

Result<std::optional<std::vector<NodeRecord>>, QueryError> range_scan_records(const plan::NodeScan& scan,
                                                                              const cypher::Expr& predicate,
                                                                              const ExecContext& ctx) {
  using Out = std::optional<std::vector<NodeRecord>>;
  if (!scan.label || scan.label->empty() || ctx.deleted != nullptr) return Out{};
  if (!cannot_fail(predicate, scan.variable, ctx.params)) return Out{};
  std::vector<const Expr*> parts;
  conjuncts(predicate, parts);
  std::optional<KeyPlan> plan = KORVEL_TRY(key_plan(parts, *scan.label, scan.variable, ctx));
  if (!plan) return Out{};
  if (plan->ranges.empty()) return Out(std::in_place);

  // The scan's own predicates test the properties they name: a projected
  // read carries those too, and drops them once tested.
  const std::vector<PropertyPredicate> preds = to_property_predicates(scan.predicates);
  std::optional<std::vector<std::string>> keep;
  if (scan.properties) {
    std::set<std::string> names(scan.properties->begin(), scan.properties->end());
    for (const PropertyPredicate& p : preds) names.insert(p.property);
    keep.emplace(names.begin(), names.end());
  }
  auto found = ctx.snapshot.lookup_nodes_by_index_ranges(*scan.label, *plan->property, plan->ranges,
                                                         plan->strings_only, keep ? &*keep : nullptr, ctx.read);
  if (!found) return unexpected(QueryError(std::move(found).error()));
  if (!*found) return Out{};
  std::vector<NodeRecord> records = std::move(**found);
  std::erase_if(records, [&](const NodeRecord& r) { return !predicates::matches_all(r.properties, preds); });
  if (scan.properties) {
    const std::set<std::string, std::less<>> retain(scan.properties->begin(), scan.properties->end());
    for (NodeRecord& r : records)
      std::erase_if(r.properties, [&](const auto& p) { return !retain.contains(p.first); });
  }
  return Out(std::move(records));
}

}  // namespace korvel::walker
