/*
 * Renders a logical plan as indented text. plan_text walks the tree with its own stack and writes,
 * for each node, the operator name, the string from operator_fields and the caller's optional
 * note. operator_fields picks a branch by operator type and assembles its string from the small
 * helpers in the unnamed namespace, which pass expressions on to the canonical Cypher printer. The
 * functions share no mutable state and return fresh strings, so they can be called in any order.
 */
#include "korvel/query/plan/plan_text.h"

#include <sstream>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvel/query/parser/text_form.h"

namespace korvel::plan {

namespace {

// Expressions in a plan line go through this one call, so the same expression is spelled the same
// way under every operator.
std::string text(const Expr& e) { return cypher::expr_to_cypher_text(e); }

// The separator goes in front of each part except the first, so no parts give "" and a single part
// comes back unchanged.
std::string join(const std::vector<std::string>& parts, const char* sep = ", ") {
  std::string out;
  // The conditional yields a const char*; it is the std::string on the right that makes this + a
  // concatenation.
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// Maps each item through `one` and always writes the brackets, so an empty list prints as "[]"
// rather than vanishing. `one` may be a lambda or a plain function such as stat_scalar_text.
template <class T, class F>
std::string list(const std::vector<T>& items, F&& one) {
  std::vector<std::string> parts;
  for (const T& i : items) parts.push_back(one(i));
  return "[" + join(parts) + "]";
}

// A parameter prints as its name, because the plan does not hold its value: a parameter called n
// gives "$n". The kNoLimit sentinel prints as "max" instead of a huge number, and 10 prints as
// "10".
std::string count_text(const CountSpec& c) {
  if (const auto* p = std::get_if<CountSpec::Parameter>(&c.value)) return "$" + p->name;
  uint64_t n = std::get<uint64_t>(c.value);
  return n == CountSpec::kNoLimit ? "max" : std::to_string(n);
}

// The leading space is part of the result, so callers append it without testing for emptiness: a
// node without properties closes as "(n:A)", one with them as "(n:A {key: value})". When `param`
// is set it is printed alone and `props` is not looked at.
std::string entries_text(const std::vector<PropertyEntry>& props,
                                const std::optional<Expr>& param) {
  if (param) return " " + text(*param);
  if (props.empty()) return "";
  std::vector<std::string> parts;
  for (const PropertyEntry& p : props) parts.push_back(p.key + ": " + text(p.value));
  return " {" + join(parts) + "}";
}

// Labels each carry their own colon, so variable n with labels A and B starts as "(n:A:B".
std::string element_text(const CreateElement& el) {
  if (const auto* n = std::get_if<CreateElement::Node>(&el.value)) {
    std::string out = "(" + n->variable;
    for (const std::string& l : n->labels) out += ":" + l;
    return out + entries_text(n->properties, n->properties_param) + ")";
  }
  // std::get throws if the element is neither a Node nor a Relationship, so a further alternative
  // would need its own branch before this line.
  const auto& r = std::get<CreateElement::Relationship>(el.value);
  std::string inner = r.variable.value_or("") + ":" + r.rel_type +
                      entries_text(r.properties, r.properties_param);
  // The source stays on the left in both forms and only the arrow turns: source a, target b and
  // type T print as "(a)<-[:T]-(b)" when Incoming. Any other direction falls through to the
  // right-pointing arrow.
  if (r.direction == Direction::Incoming) return "(" + r.source + ")<-[" + inner + "]-(" + r.target + ")";
  return "(" + r.source + ")-[" + inner + "]->(" + r.target + ")";
}

// The last branch takes every alternative not tested by name and reads `variable` and `labels`, so
// a new kind of item without those members fails to compile here. Labels A and B on n print as
// "n:A:B".
std::string set_item_text(const SetItem& item) {
  return std::visit(
      [](const auto& i) -> std::string {
        using I = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<I, SetItem::SetProperty>)
          return i.variable + "." + i.property + " = " + text(i.value);
        else if constexpr (std::is_same_v<I, SetItem::ReplaceProperties>)
          return i.variable + " = " + text(i.value);
        else if constexpr (std::is_same_v<I, SetItem::MergeProperties>)
          return i.variable + " += " + text(i.value);
        else
          return i.variable + ":" + join(i.labels, ":");
      },
      item.value);
}

// Prints just what is removed: "n.age" for a property, "n:A:B" for labels.
std::string remove_item_text(const RemoveItem& item) {
  if (const auto* p = std::get_if<RemoveItem::RemoveProperty>(&item.value))
    return p->variable + "." + p->property;
  const auto& l = std::get<RemoveItem::RemoveLabels>(item.value);
  return l.variable + ":" + join(l.labels, ":");
}

// "collect" is the fallback name rather than a tested one, so a new aggregate type prints as
// "collect" until it gets its own comparison in the chain.
std::string aggregate_text(const AggregateFunction& f) {
  return std::visit(
      [](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        const char* name = std::is_same_v<A, AggregateFunction::Count> ? "count"
                           : std::is_same_v<A, AggregateFunction::Sum> ? "sum"
                           : std::is_same_v<A, AggregateFunction::Avg> ? "avg"
                           : std::is_same_v<A, AggregateFunction::Min> ? "min"
                           : std::is_same_v<A, AggregateFunction::Max> ? "max"
                                                                       : "collect";
        std::string out = std::string(name) + "(";
        // The requires test asks whether this alternative has a `distinct` member at all;
        // alternatives without one skip the check instead of failing to compile.
        if constexpr (requires { a.distinct; })
          if (a.distinct) out += "DISTINCT ";
        // Only Count may lack an argument, which prints as "count(*)". With `distinct` set and
        // argument x the result is "count(DISTINCT x)".
        if constexpr (std::is_same_v<A, AggregateFunction::Count>)
          out += a.argument ? text(*a.argument) : "*";
        else
          out += text(a.argument);
        return out + ")";
      },
      f.value);
}

// The type name comes first, so equal digits of different types stay distinguishable in the
// output. A value that is neither bool, string nor number prints as its type name alone.
std::string stat_scalar_text(const StatScalar& s) {
  return std::visit(
      [&s](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        std::string tag = stat_scalar_type_name(s.type());
        // bool has to be tested before is_arithmetic_v, which is also true for bool; the stream
        // would otherwise print it as 1 or 0.
        if constexpr (std::is_same_v<V, bool>) return tag + " " + (v ? "true" : "false");
        else if constexpr (std::is_same_v<V, std::string>) return tag + " '" + v + "'";
        else if constexpr (std::is_arithmetic_v<V>) {
          std::ostringstream o;
          o << v;
          return tag + " " + o.str();
        } else return tag;
      },
      s.value);
}

// Builds the pattern from the inside out: relationship text, target, arrow, then the whole. Source
// a, variable r, types KNOWS and LIKES, range 1 to 3, Outgoing and target b with label Person give
// "(a)-[r:KNOWS|LIKES*1..3]->(b:Person)".
std::string expand_text(const Expand& e) {
  std::string rel = e.rel_variable.value_or("");
  if (e.rel_types) rel += ":" + join(*e.rel_types, "|");
  // For either bound a parameter name takes precedence over the number. The lower bound is always
  // written, while an unbounded upper one leaves the range open: min 2 without a maximum prints
  // "*2..".
  if (e.var_length) {
    const VarLength& v = *e.var_length;
    rel += "*" + (v.min_param ? "$" + *v.min_param : std::to_string(v.min)) + "..";
    if (v.max_param) rel += "$" + *v.max_param;
    else if (v.max != VarLength::kUnbounded) rel += std::to_string(v.max);
  }
  std::string target = e.target;
  for (const std::string& l : e.target_labels) target += ":" + l;
  // A direction that is neither Outgoing nor Incoming prints without an arrowhead.
  std::string arrow = e.direction == Direction::Outgoing   ? "-[" + rel + "]->"
                      : e.direction == Direction::Incoming ? "<-[" + rel + "]-"
                                                           : "-[" + rel + "]-";
  std::string out = "(" + e.source + ")" + arrow + "(" + target + ")";
  // These markers appear only when set, so a plain expand is just its pattern. Each predicate gets
  // its own "where"; two of them print as " where p where q".
  if (e.target_bound) out += " bound";
  if (e.path_variable) out += " path=" + *e.path_variable;
  if (e.shortest == PathSearch::Shortest) out += " shortest";
  if (e.shortest == PathSearch::AllShortest) out += " allShortest";
  for (const Expr& p : e.predicates) out += " where " + text(p);
  return out;
}

}  // namespace

// `age > Int64 5`, `x IS NOT NULL`, `tag IN [Utf8 'a']`.
std::string scan_predicate_text(const ScanPredicate& p) {
  // Indexed by the predicate's discriminant, so the order here must match the discriminants of the
  // five comparison kinds, starting at 0. The index is not range-checked: a new comparison kind
  // needs its entry in this table.
  static constexpr const char* ops[] = {" = ", " < ", " <= ", " > ", " >= "};
  return std::visit(
      [&p](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ScanPredicate::In>)
          return k.property + " IN " + list(k.values, stat_scalar_text);
        else if constexpr (std::is_same_v<K, ScanPredicate::IsNull>)
          return k.property + " IS NULL";
        else if constexpr (std::is_same_v<K, ScanPredicate::IsNotNull>)
          return k.property + " IS NOT NULL";
        else
          return k.property + ops[p.discriminant()] + stat_scalar_text(k.value);
      },
      p.value);
}

// An operator without a branch ends in the final else and returns "", so it prints as its name
// alone. The compiler does not point out a missing branch, so a new operator with fields must be
// added here by hand.
std::string operator_fields(const LogicalPlan& p) {
  return std::visit(
      [](const auto& op) -> std::string {
        using Op = std::decay_t<decltype(op)>;
        auto label = [](const std::optional<std::string>& l) { return l ? ":" + *l : ""; };
        if constexpr (std::is_same_v<Op, NodeScan>) {
          // An empty predicate list is left out, but `properties` depends on presence: unset
          // prints nothing, while a set but empty list prints "properties=[]".
          std::string out = op.variable + label(op.label);
          if (!op.predicates.empty()) out += " predicates=" + list(op.predicates, scan_predicate_text);
          if (op.properties) out += " properties=[" + join(*op.properties) + "]";
          return out;
        } else if constexpr (std::is_same_v<Op, NodeById>) {
          return op.variable + label(op.label) + " id=" + text(op.id);
        } else if constexpr (std::is_same_v<Op, NodeByPropertyValue>) {
          // The lookup kind is printed as the enum's integer value, so renumbering the enum
          // changes the plan text.
          return op.variable + ":" + op.label + "." + op.property + " = " + text(op.value) +
                 " kind=" + std::to_string(static_cast<int>(op.lookup_kind));
        } else if constexpr (std::is_same_v<Op, Expand>) {
          return expand_text(op);
        } else if constexpr (std::is_same_v<Op, Filter>) {
          return text(op.predicate);
        } else if constexpr (std::is_same_v<Op, Project>) {
          return list(op.items, [](const ProjectionItem& i) { return text(i.expr) + " AS " + i.alias; }) +
                 (op.keep_input ? " keep_input" : "");
        } else if constexpr (std::is_same_v<Op, Aggregate>) {
          return "keys=" + list(op.group_keys, [](const GroupKey& k) { return text(k.expr) + " AS " + k.alias; }) +
                 " aggregates=" + list(op.aggregates, [](const AggregateItem& a) { return aggregate_text(a.function) + " AS " + a.alias; });
        } else if constexpr (std::is_same_v<Op, TopN>) {
          // Ascending order is left unmarked. Skip and limit are always written, so a skip of 0
          // without a limit reads "skip=0 limit=max".
          return list(op.sort_keys, [](const SortKey& k) { return text(k.expr) + (k.descending ? " DESC" : ""); }) +
                 " skip=" + count_text(op.skip) + " limit=" + count_text(op.limit);
        } else if constexpr (std::is_same_v<Op, Unwind>) {
          return text(op.list) + " AS " + op.alias;
        } else if constexpr (std::is_same_v<Op, HashJoin> || std::is_same_v<Op, HashSemiJoin>) {
          // Both joins print keys and residual. `optional` and `optional_names` are read only
          // inside the HashJoin test, so HashSemiJoin need not have them and its `nulls` stays
          // empty.
          std::string nulls;
          if constexpr (std::is_same_v<Op, HashJoin>)
            if (op.optional) nulls = " nulls=[" + join(op.optional_names) + "]";
          return list(op.keys, [](const KeyPair& k) { return text(k.left) + " = " + text(k.right); }) +
                 (op.residual ? " residual=" + text(*op.residual) : "") + nulls;
        } else if constexpr (std::is_same_v<Op, Argument>) {
          return "[" + join(op.variables) + "]";
        } else if constexpr (std::is_same_v<Op, Apply>) {
          return op.optional ? "nulls=[" + join(op.optional_names) + "]" : std::string();
        } else if constexpr (std::is_same_v<Op, PatternList>) {
          return text(op.expr) + " AS " + op.alias;
        } else if constexpr (std::is_same_v<Op, Create>) {
          return list(op.elements, element_text);
        } else if constexpr (std::is_same_v<Op, Merge>) {
          // Both action lists are always written, as "[]" when empty.
          return list(op.pattern, element_text) + " on_match=" + list(op.on_match, set_item_text) +
                 " on_create=" + list(op.on_create, set_item_text);
        } else if constexpr (std::is_same_v<Op, Set>) {
          return list(op.items, set_item_text);
        } else if constexpr (std::is_same_v<Op, Remove>) {
          return list(op.items, remove_item_text);
        } else if constexpr (std::is_same_v<Op, Delete>) {
          return list(op.targets, [](const Expr& e) { return text(e); });
        } else if constexpr (std::is_same_v<Op, Foreach>) {
          return op.variable + " IN " + text(op.list);
        } else if constexpr (std::is_same_v<Op, MultiwayJoin>) {
          return "nodes=" + list(op.nodes, [](const JoinNode& n) { return n.variable + (n.label ? ":" + *n.label : ""); }) +
                 " edges=" + list(op.edges, [](const JoinEdge& e) {
                   // Edges print index numbers, not variable names: from 0 to 2 with distinct_from
                   // holding 1 gives "0-2 unlike [1]".
                   std::string out = std::to_string(e.from_idx) + "-" + std::to_string(e.to_idx);
                   if (!e.distinct_from.empty())
                     out += " unlike " + list(e.distinct_from, [](uint64_t i) { return std::to_string(i); });
                   return out;
                 }) +
                 " order=" + list(op.order, [](uint64_t i) { return std::to_string(i); });
        } else if constexpr (std::is_same_v<Op, EdgeTypeCount>) {
          return "[" + join(op.edge_types) + "] AS " + op.alias;
        } else if constexpr (std::is_same_v<Op, VectorSearch>) {
          return op.variable + label(op.label) + "." + op.property + " query=" + text(op.query) +
                 " k=" + count_text(op.k) + " metric=" + std::to_string(op.metric) + " AS " +
                 op.score_alias + (op.filter ? " filter=" + text(*op.filter) : "");
        } else if constexpr (std::is_same_v<Op, CallProcedure>) {
          // The dot belongs to the namespace and disappears with it. Arguments follow the name in
          // list brackets, so algo.pagerank without arguments starts as "algo.pagerank[] YIELD".
          std::string name = op.procedure_namespace ? *op.procedure_namespace + "." : "";
          return name + op.procedure + list(op.args, [](const Expr& e) { return text(e); }) +
                 " YIELD " + list(op.yields, [](const YieldItem& y) { return y.name + " AS " + y.alias; });
        } else {
          return "";
        }
      },
      p.op);
}

// Visits a parent before its children, using a heap-allocated stack of node and indent in place of
// recursion. The stack holds raw pointers into `plan`, so `note` must not change the tree while it
// prints.
std::string plan_text(const LogicalPlan& plan,
                      const std::function<std::string(const LogicalPlan&)>& note) {
  std::string out;
  std::vector<std::pair<const LogicalPlan*, size_t>> pending{{&plan, 0}};
  while (!pending.empty()) {
    // The binding copies the pair, which is needed because pop_back destroys the element on the
    // next line.
    auto [node, indent] = pending.back();
    pending.pop_back();
    out.append(indent, ' ');
    out += operator_name(*node);
    std::string fields = operator_fields(*node);
    if (!fields.empty()) out += " " + fields;
    // An empty std::function tests false; calling it would throw std::bad_function_call.
    if (note) {
      std::string extra = note(*node);
      if (!extra.empty()) out += " " + extra;
    }
    out += "\n";
    // For a node at indent 2 with children A and B, B is pushed first and A last, so A is popped
    // next and its whole subtree prints before B, both at indent 4. The loop tests k before
    // decrementing it, so a leaf pushes nothing.
    ChildList<const LogicalPlan*> kids = children(*node);
    // Pushed in reverse so that children print in visiting order.
    for (size_t k = kids.size(); k-- > 0;) pending.emplace_back(kids[k], indent + 2);
  }
  return out;
}

}  // namespace korvel::plan
