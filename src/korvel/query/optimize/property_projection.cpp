/*
 * Works out what a plan reads of each variable and narrows the property lists of its NodeScans to
 * match. A first walk over the plan fills a PropertyUsage map, where a variable is absent, has a
 * set of property names, or is marked WholeValue; a second walk applies the map to the scans.
 * Entries only grow during the first walk, so the order in which operators and children are
 * visited does not affect the result. The map is keyed by name alone, so scans that share a
 * variable name share the union of their reads.
 */
#include "korvel/query/optimize/property_projection.h"

#include <algorithm>
#include <cctype>
#include <type_traits>

namespace korvel::optimize {

namespace {

using namespace plan;

// Thread-local, so an IdentityReadsNothing object affects only usage walks on the thread that
// created it.
thread_local bool t_identity_reads_nothing = false;

// id(v), elementId(v), labels(v) or type(v) of a bare variable: reads only
// what names the value.
bool identity_call(const cypher::FunctionCall& call) {
  // A qualified name has more than one part and does not match, so only the plain functions are
  // taken.
  if (call.name.size() != 1 || call.args.size() != 1) return false;
  // For an argument such as `n.x` this fails, and the caller walks the arguments in the ordinary
  // way.
  if (!std::holds_alternative<cypher::Variable>(call.args.front().kind)) return false;
  std::string name = call.name.front().name;
  // The name is compared in lower case, so `ID(n)` and `elementId(n)` both match. The unsigned
  // char parameter keeps tolower within its valid range for bytes above 127.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name == "id" || name == "elementid" || name == "labels" || name == "type";
}

void walk(const cypher::ExprPtr& e, PropertyUsage& usage) {
  if (e) expr_property_usage(*e, usage);
}

// A named node or relationship in a pattern counts as read whole, whether the row or the pattern
// binds it. Counting too much only widens a scan, while counting too little would drop a property
// that is needed.
void pattern_usage(const cypher::Pattern& p, PropertyUsage& usage) {
  auto props = [&usage](const std::optional<cypher::Properties>& ps) {
    if (!ps) return;
    // Only a literal map has entries to walk. Other forms of properties add nothing here.
    if (const auto* m = std::get_if<cypher::Properties::Map>(&ps->value))
      for (const cypher::MapEntry& e : m->entries) expr_property_usage(e.value, usage);
  };
  if (p.start.variable) note_variable_use(usage, p.start.variable->name);
  props(p.start.properties);
  for (const cypher::PatternLink& link : p.chain) {
    if (link.rel.variable) note_variable_use(usage, link.rel.variable->name);
    props(link.rel.properties);
    if (link.node.variable) note_variable_use(usage, link.node.variable->name);
    props(link.node.properties);
  }
}

void elements_usage(const std::vector<CreateElement>& elements, PropertyUsage& usage) {
  for (const CreateElement& el : elements) {
    std::visit(
        [&usage](const auto& e) {
          if constexpr (std::is_same_v<std::decay_t<decltype(e)>, CreateElement::Relationship>) {
            // The ends of a new relationship are stored as names, not expressions, so they have to
            // be noted by hand.
            note_variable_use(usage, e.source);
            note_variable_use(usage, e.target);
          }
          for (const PropertyEntry& p : e.properties) expr_property_usage(p.value, usage);
          if (e.properties_param) expr_property_usage(*e.properties_param, usage);
        },
        el.value);
  }
}

}  // namespace

// WholeValue already covers each property, so an entry in that state is left alone. Reading
// `n.name`, then `n`, then `n.age` takes n from {name} to WholeValue, where it stays.
void note_property_use(PropertyUsage& usage, const std::string& variable,
                       const std::string& property) {
  auto it = usage.find(variable);
  if (it == usage.end()) {
    usage.emplace(variable, PropertySet{property});
  } else if (auto* set = std::get_if<PropertySet>(&it->second)) {
    set->insert(property);
  }
}

// While the object lives, calls such as id(v) add nothing to the usage. Otherwise they add the
// property "id".
IdentityReadsNothing::IdentityReadsNothing() { t_identity_reads_nothing = true; }
IdentityReadsNothing::~IdentityReadsNothing() { t_identity_reads_nothing = false; }

// Overwrites a property set collected earlier, which the whole value makes redundant.
void note_variable_use(PropertyUsage& usage, const std::string& variable) {
  usage[variable] = WholeValue{};
}

// Iteration variables are not scoped here, unlike in free_variables. One that shares its name with
// a scan's variable just adds to that scan's reads, which can load more than needed but not less.
void expr_property_usage(const Expr& expr, PropertyUsage& usage) {
  using namespace cypher;
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Variable>) {
          note_variable_use(usage, k.name.name);
        } else if constexpr (std::is_same_v<K, PropertyAccess>) {
          // Only a property taken directly from a variable is recorded by key. For
          // `n.address.city` the base is itself a property access, so the walk goes one level down
          // and records "address" for n.
          if (const auto* v = k.base ? std::get_if<Variable>(&k.base->kind) : nullptr) {
            note_property_use(usage, v->name.name, k.key.name);
          } else {
            walk(k.base, usage);
          }
        } else if constexpr (std::is_same_v<K, IndexExpr>) {
          // The key may be known only at run time, so `n['name']` marks n as read whole through
          // its bare variable.
          walk(k.base, usage);
          walk(k.index, usage);
        } else if constexpr (std::is_same_v<K, SliceExpr>) {
          walk(k.base, usage);
          walk(k.from, usage);
          walk(k.to, usage);
        } else if constexpr (std::is_same_v<K, UnaryExpr> || std::is_same_v<K, IsNullExpr>) {
          walk(k.operand, usage);
        } else if constexpr (std::is_same_v<K, BinaryExpr> || std::is_same_v<K, InExpr> ||
                             std::is_same_v<K, StringPredicate>) {
          walk(k.left, usage);
          walk(k.right, usage);
        } else if constexpr (std::is_same_v<K, FunctionCall>) {
          // Handled before the arguments are walked, because the bare variable inside would
          // otherwise mark the whole value as read.
          if (identity_call(k)) {
            // What names the value is read with its id.
            if (!t_identity_reads_nothing)
              note_property_use(usage, std::get<Variable>(k.args.front().kind).name.name, "id");
            return;
          }
          for (const Expr& a : k.args) expr_property_usage(a, usage);
        } else if constexpr (std::is_same_v<K, CaseExpr>) {
          walk(k.subject, usage);
          for (const CaseBranch& b : k.branches) {
            expr_property_usage(b.when, usage);
            expr_property_usage(b.then, usage);
          }
          walk(k.else_branch, usage);
        } else if constexpr (std::is_same_v<K, ListExpr>) {
          for (const Expr& i : k.items) expr_property_usage(i, usage);
        } else if constexpr (std::is_same_v<K, MapExpr>) {
          for (const MapEntry& e : k.entries) expr_property_usage(e.value, usage);
        } else if constexpr (std::is_same_v<K, ListComprehension>) {
          walk(k.source, usage);
          walk(k.filter, usage);
          walk(k.projection, usage);
        } else if constexpr (std::is_same_v<K, Quantifier>) {
          walk(k.source, usage);
          walk(k.predicate, usage);
        } else if constexpr (std::is_same_v<K, ExistsPattern>) {
          if (k.pattern) pattern_usage(*k.pattern, usage);
        } else if constexpr (std::is_same_v<K, ExistsSubquery>) {
          // Without a match clause there is nothing to read. The return leaves only this visitor.
          if (!k.match) return;
          for (const PathPattern& p : k.match->patterns) {
            if (p.variable) note_variable_use(usage, p.variable->name);
            pattern_usage(p.pattern, usage);
          }
          if (k.match->where_clause) expr_property_usage(*k.match->where_clause, usage);
        } else if constexpr (std::is_same_v<K, PatternComprehension>) {
          if (k.variable) note_variable_use(usage, k.variable->name);
          if (k.pattern) pattern_usage(*k.pattern, usage);
          walk(k.filter, usage);
          walk(k.projection, usage);
        }
      },
      expr.kind);
}

// The target counts as read whole even when the item sets a single property, so a scan that binds
// it is not narrowed.
void set_item_property_usage(const SetItem& item, PropertyUsage& usage) {
  note_variable_use(usage, item.variable());
  std::visit(
      [&usage](const auto& i) {
        if constexpr (requires { i.value; }) expr_property_usage(i.value, usage);
      },
      item.value);
}

namespace {

// `v AS v`: the value passes on under its own name, so what the operators
// above read of it is what is read of it here.
bool passes_on(const Expr& expr, const std::string& alias) {
  // A renaming does not qualify. After `n AS m` the operators above read m, and those reads would
  // not be found under n, so n has to be noted whole.
  const auto* v = std::get_if<cypher::Variable>(&expr.kind);
  return v != nullptr && v->name.name == alias;
}
bool passes_on(const ProjectionItem& item) { return passes_on(item.expr, item.alias); }

// `output`: the rows of `plan` are the query's answer, whose values go to
// the caller whole; the first projection or aggregation met ends that.
void collect_usage(const LogicalPlan& plan, PropertyUsage& usage, bool output) {
  // Filter, TopN, Distinct and joins hand their rows on, so the flag passes through them to the
  // projection below. DiscardResult clears it because its rows reach nobody.
  const bool below_output = output && !plan.is<Project>() && !plan.is<Aggregate>() && !plan.is<DiscardResult>();
  auto child = [&usage, below_output](const PlanPtr& c) {
    if (c) collect_usage(*c, usage, below_output);
  };
  std::visit(
      [&](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, NodeScan>) {
          // The scan's own tests need their properties too, so they must be in the list it is
          // given.
          for (const ScanPredicate& p : op.predicates) note_property_use(usage, op.variable, p.property());
        } else if constexpr (std::is_same_v<Op, NodeById>) {
          child(op.input);
          expr_property_usage(op.id, usage);
        } else if constexpr (std::is_same_v<Op, NodeByPropertyValue>) {
          child(op.input);
          note_property_use(usage, op.variable, op.property);
          expr_property_usage(op.value, usage);
        } else if constexpr (std::is_same_v<Op, Expand>) {
          // The hop starts from the source's id, so that is needed even if nothing else reads the
          // source.
          note_property_use(usage, op.source, "id");
          // With a path variable the source counts as read whole, which replaces the id noted
          // above.
          if (op.path_variable) note_variable_use(usage, op.source);
          for (const Expr& p : op.predicates) expr_property_usage(p, usage);
          child(op.input);
        } else if constexpr (std::is_same_v<Op, Filter>) {
          expr_property_usage(op.predicate, usage);
          child(op.input);
        } else if constexpr (std::is_same_v<Op, Project>) {
          // For `MATCH (n) WITH n RETURN n.name` the lower item `n AS n` adds nothing and the
          // upper one notes "name". With `RETURN n` the item belongs to the output, so n is noted
          // whole and its scan is not narrowed.
          for (const ProjectionItem& i : op.items)
            if (output || !passes_on(i)) expr_property_usage(i.expr, usage);
          child(op.input);
        } else if constexpr (std::is_same_v<Op, DiscardResult> || std::is_same_v<Op, Distinct>) {
          child(op.input);
        } else if constexpr (std::is_same_v<Op, Aggregate>) {
          // A node grouped by itself is told apart by its identity; what the
          // operators above read of it is what is read of it here.
          for (const GroupKey& k : op.group_keys)
            if (output || !passes_on(k.expr, k.alias)) expr_property_usage(k.expr, usage);
          for (const AggregateItem& a : op.aggregates)
            std::visit(
                [&usage](const auto& f) {
                  // True only for functions whose argument is optional. The others hold a plain
                  // argument and have it walked in full, so a bare variable there counts as read
                  // whole.
                  if constexpr (requires { f.argument.has_value(); }) {
                    // count(v) and count(DISTINCT v) of a bare variable need
                    // only whether v is null and which entity it is.
                    if (f.argument && !std::holds_alternative<cypher::Variable>(f.argument->kind))
                      expr_property_usage(*f.argument, usage);
                  } else {
                    expr_property_usage(f.argument, usage);
                  }
                },
                a.function.value);
          child(op.input);
        } else if constexpr (std::is_same_v<Op, TopN>) {
          for (const SortKey& k : op.sort_keys) expr_property_usage(k.expr, usage);
          child(op.input);
        } else if constexpr (std::is_same_v<Op, plan::Union> || std::is_same_v<Op, CrossProduct> ||
                             std::is_same_v<Op, SemiApply> || std::is_same_v<Op, Apply>) {
          // Both sides inherit the output flag, which matters for a Union, where the rows of
          // either side can be the answer.
          child(op.left);
          child(op.right);
        } else if constexpr (std::is_same_v<Op, Unwind>) {
          expr_property_usage(op.list, usage);
          child(op.input);
        } else if constexpr (std::is_same_v<Op, HashJoin> || std::is_same_v<Op, HashSemiJoin>) {
          for (const KeyPair& k : op.keys) {
            expr_property_usage(k.left, usage);
            expr_property_usage(k.right, usage);
          }
          if (op.residual) expr_property_usage(*op.residual, usage);
          child(op.left);
          child(op.right);
        } else if constexpr (std::is_same_v<Op, PatternList>) {
          expr_property_usage(op.expr, usage);
          child(op.left);
          child(op.right);
        } else if constexpr (std::is_same_v<Op, Create>) {
          child(op.input);
          elements_usage(op.elements, usage);
        } else if constexpr (std::is_same_v<Op, Merge>) {
          child(op.input);
          elements_usage(op.pattern, usage);
          for (const SetItem& i : op.on_create) set_item_property_usage(i, usage);
          for (const SetItem& i : op.on_match) set_item_property_usage(i, usage);
        } else if constexpr (std::is_same_v<Op, Set>) {
          child(op.input);
          for (const SetItem& i : op.items) set_item_property_usage(i, usage);
        } else if constexpr (std::is_same_v<Op, Remove>) {
          child(op.input);
          // Removal, like SET, counts its target as read whole.
          for (const RemoveItem& i : op.items) note_variable_use(usage, i.variable());
        } else if constexpr (std::is_same_v<Op, Delete>) {
          child(op.input);
          for (const Expr& t : op.targets) expr_property_usage(t, usage);
        } else if constexpr (std::is_same_v<Op, Foreach>) {
          child(op.input);
          expr_property_usage(op.list, usage);
          // Reads inside the body count towards scans outside it, although rewrite_children does
          // not enter the body to narrow scans there.
          child(op.body);
        } else if constexpr (std::is_same_v<Op, MultiwayJoin>) {
          // The join holds its nodes directly instead of as child plans, so their ids and tested
          // properties are noted here.
          for (const JoinNode& n : op.nodes) {
            note_property_use(usage, n.variable, "id");
            for (const ScanPredicate& p : n.predicates) note_property_use(usage, n.variable, p.property());
          }
        }
      },
      plan.op);
}

}  // namespace

// The walk starts at the root, whose rows are the query's answer, so the output flag begins as
// true.
void collect_property_usage(const LogicalPlan& plan, PropertyUsage& usage) { collect_usage(plan, usage, true); }

// Returns the names present in both lists, in sorted order whatever the order of the input. With
// `existing` a, b and `names` c, b the result is just b.
std::vector<std::string> retain_listed(const std::vector<std::string>& existing,
                                       const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names)
    if (std::find(existing.begin(), existing.end(), n) != existing.end()) out.push_back(n);
  std::sort(out.begin(), out.end());
  return out;
}

// Needs usage gathered from the entire plan, since a scan's reads come from operators above it and
// from other branches.
LogicalPlan apply_property_projection(LogicalPlan plan, const PropertyUsage& usage) {
  if (auto* s = plan.get_if<NodeScan>()) {
    auto it = usage.find(s->variable);
    // No entry means no read was recorded by name, and the scan is left as it is rather than given
    // an empty list.
    if (it == usage.end()) return plan;
    const auto* set = std::get_if<PropertySet>(&it->second);
    // WholeValue: the scan keeps the properties it has.
    if (!set) return plan;
    std::vector<std::string> listed(set->begin(), set->end());
    // A scan without a list takes the names found. One that has a list keeps only those also in
    // use, so repeated rounds can shrink a list but not extend it.
    s->properties = s->properties ? retain_listed(*s->properties, listed) : std::move(listed);
    return plan;
  }
  rewrite_children(plan, Reach::AllChildren, [&usage](LogicalPlan child) {
    return apply_property_projection(std::move(child), usage);
  });
  return plan;
}

LogicalPlan property_projection_pass(LogicalPlan plan, const PlannerStatistics&) {
  PropertyUsage usage;
  // Collected in full before the plan is moved into the rewrite. The map holds its own strings, so
  // it stays valid while the plan changes.
  collect_property_usage(plan, usage);
  return apply_property_projection(std::move(plan), usage);
}

}  // namespace korvel::optimize
