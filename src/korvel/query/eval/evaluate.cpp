/*
 * Computes the value of an expression tree by recursive descent. A visitor picks the overload for
 * each node kind, which evaluates its operands through the same entry point and combines them.
 * Intermediate results travel as references that either borrow an existing value or own a computed
 * one, and only the outermost step turns the result into an independent value. The first error
 * ends the descent, except inside a lenient call, which turns it into true. Variables of
 * comprehensions and quantifiers live on a small stack that is searched before the row.
 */
#include "korvel/query/eval/evaluate.h"

#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/query/eval/functions.h"
#include "korvel/query/eval/lenient.h"
#include "korvel/query/eval/operators.h"

namespace korvel {

namespace {

using namespace cypher;

// One null with static lifetime, so a null result can be borrowed like any other value and
// outlives every reference to it.
const RuntimeValue kNull;

// An operand's value: borrowed from the row, the parameters or a value
// being evaluated when it is part of one (so that `n.name` does not copy
// the node), owned when it was computed. The owner of a borrowed value
// outlives the reference.
class Ref {
 public:
  // Both constructors are implicit, so a pointer borrows and a value is owned. Never pass the
  // address of a local: the reference may be returned up the tree.
  Ref(const RuntimeValue* borrowed) : borrowed_(borrowed) {}
  Ref(RuntimeValue owned) : owned_(std::move(owned)) {}

  const RuntimeValue& get() const { return borrowed_ ? *borrowed_ : owned_; }
  bool borrowed() const { return borrowed_ != nullptr; }
  // Copies a borrowed value, since its owner still needs it, and moves an owned one out. Callable
  // only on an rvalue because it can empty the reference.
  RuntimeValue take() && { return borrowed_ ? *borrowed_ : std::move(owned_); }

 private:
  RuntimeValue owned_;
  const RuntimeValue* borrowed_ = nullptr;
};

using RefResult = Result<Ref, EvalError>;

EvalError fail(std::string message, Span span) { return EvalError{std::move(message), span}; }

// One evaluation over one row. It keeps references to its inputs, which must outlive it, and its
// only changing state is the stack of local variables.
class Evaluator {
 public:
  Evaluator(const Row& row, const QueryParams& params, const DeletedEntities* deleted)
      : row_(row), params_(params), deleted_(deleted) {}

  // Detaches the result from row, parameters and locals. List items, map entries and function
  // arguments go through here because they are stored beyond the operand's own reference.
  Result<RuntimeValue, EvalError> value(const Expr& e) {
    Ref r = KORVEL_TRY(ref(e));
    return std::move(r).take();
  }

  RefResult ref(const Expr& e) {
    return std::visit([&](const auto& kind) { return eval(kind, e); }, e.kind);
  }

 private:
  RefResult eval(const Literal& lit, const Expr&) {
    return std::visit(
        [](const auto& v) -> RuntimeValue {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, NullLiteral>) {
            return RuntimeValue();
          } else {
            return RuntimeValue(v);
          }
        },
        lit.value);
  }

  RefResult eval(const Variable& v, const Expr&) {
    if (const RuntimeValue* bound = lookup(v.name.name)) return Ref(bound);
    return unexpected(fail("binding `" + v.name.name + "` not bound", v.name.span));
  }

  RefResult eval(const Parameter& p, const Expr& e) {
    auto it = params_.find(p.name);
    if (it == params_.end()) return unexpected(fail("parameter `$" + p.name + "` not provided", e.span));
    return Ref(&it->second);
  }

  RefResult eval(const PropertyAccess& p, const Expr& e) {
    Ref base = KORVEL_TRY(ref(*p.base));
    // The identity of a deleted entity stays readable, so "_id" skips the check; every other key
    // of a deleted node or relationship is an error.
    if (p.key.name != "_id") KORVEL_TRY(readable(base.get(), "properties", e.span));
    return property(base, p.key.name);
  }

  RefResult eval(const IndexExpr& ix, const Expr& e) {
    Ref base = KORVEL_TRY(ref(*ix.base));
    Ref index = KORVEL_TRY(ref(*ix.index));
    if (auto* list = base.get().get_if<RuntimeList>()) {
      const auto* i = index.get().get_if<int64_t>();
      // With a list as base, any index that is not an Integer gives null, a string included; the
      // key lookup below is never tried.
      if (i == nullptr) return Ref(&kNull);
      const auto n = static_cast<int64_t>(list->size());
      // Valid indexes run from -n to n-1. With three items, -1 becomes 2 and -3 becomes 0, while 3
      // and -4 give null. The check must precede the cast to an unsigned position.
      if (*i >= n || *i < -n) return Ref(&kNull);
      const size_t at = static_cast<size_t>(*i < 0 ? *i + n : *i);
      return element(base, (*list)[at]);
    }
    // m['k'] on a map, a node or a relationship is m.k with a computed key.
    if (const auto* key = index.get().get_if<std::string>()) {
      if (*key != "_id") KORVEL_TRY(readable(base.get(), "properties", e.span));
      return property(base, *key);
    }
    return Ref(&kNull);
  }

  RefResult eval(const SliceExpr& s, const Expr&) {
    Ref base = KORVEL_TRY(ref(*s.base));
    // Both bounds are evaluated before the base is tested for being a list, so an error in a bound
    // surfaces even when the result would be null.
    std::optional<Ref> from, to;
    if (s.from) from = KORVEL_TRY(ref(*s.from));
    if (s.to) to = KORVEL_TRY(ref(*s.to));
    const auto* list = base.get().get_if<RuntimeList>();
    if (list == nullptr) return Ref(&kNull);
    const auto n = static_cast<int64_t>(list->size());
    // A bound that is not an Integer counts as absent.
    const auto bound = [n](const std::optional<Ref>& b, int64_t absent) {
      const int64_t* v = b ? b->get().get_if<int64_t>() : nullptr;
      if (v == nullptr) return absent;
      // Negative bounds count from the end and everything is clamped to 0..n, which keeps the
      // iterator arithmetic below in range. For five items, [-3..10] becomes 2 and 5 and yields
      // the last three; a bound of -7 becomes 0.
      if (*v < 0) return *v < -n ? 0 : n + *v;
      return std::min(*v, n);
    };
    const int64_t lower = bound(from, 0);
    const int64_t upper = bound(to, n);
    RuntimeList out;
    // Crossed or equal bounds leave the result an empty list, not null; they must not reach
    // assign, which needs an ordered range.
    if (lower < upper) {
      out.assign(list->begin() + lower, list->begin() + upper);
    }
    return Ref(RuntimeValue(std::move(out)));
  }

  RefResult eval(const UnaryExpr& u, const Expr& e) {
    Ref operand = KORVEL_TRY(ref(*u.operand));
    const RuntimeValue& v = operand.get();
    if (u.op == UnaryOp::Not) {
      if (auto* b = v.get_if<bool>()) return Ref(RuntimeValue(!*b));
      // NOT of null or of any value that is not a Boolean is null, not an error.
      return Ref(&kNull);
    }
    if (auto* i = v.get_if<int64_t>()) {
      // The smallest Integer has no negation in range.
      if (*i == std::numeric_limits<int64_t>::min()) return unexpected(integer_overflow(e.span));
      return Ref(RuntimeValue(-*i));
    }
    if (auto* d = v.get_if<double>()) return Ref(RuntimeValue(-*d));
    return Ref(&kNull);
  }

  RefResult eval(const BinaryExpr& b, const Expr& e) {
    Ref left = KORVEL_TRY(ref(*b.left));
    Ref right = KORVEL_TRY(ref(*b.right));
    // Operands are passed by reference, so comparing two stored properties copies neither. The
    // span is that of the whole expression, not of one operand.
    return Ref(KORVEL_TRY(apply_binary_operator(b.op, left.get(), right.get(), e.span)));
  }

  RefResult eval(const InExpr& in, const Expr&) {
    Ref left = KORVEL_TRY(ref(*in.left));
    Ref right = KORVEL_TRY(ref(*in.right));
    return Ref(in_list(left.get(), right.get()));
  }

  RefResult eval(const StringPredicate& sp, const Expr&) {
    Ref left = KORVEL_TRY(ref(*sp.left));
    Ref right = KORVEL_TRY(ref(*sp.right));
    return Ref(string_predicate(sp.op, left.get(), right.get()));
  }

  RefResult eval(const IsNullExpr& n, const Expr&) {
    Ref operand = KORVEL_TRY(ref(*n.operand));
    // The inequality flips the test for the negated form: for a null operand, IS NULL gives true
    // and IS NOT NULL gives false.
    return Ref(RuntimeValue(operand.get().is_null() != n.negated));
  }

  RefResult eval(const FunctionCall& call, const Expr& e) {
    // Must come before the general argument evaluation, which would return the argument's error
    // instead of absorbing it.
    if (is_lenient_call(call)) {
      auto test = ref(call.args.front());
      if (!test) return Ref(RuntimeValue(true));
      const bool* b = test->get().get_if<bool>();
      // Only null and false pass through unchanged. An error, true, or a value of another type
      // such as 7 all come out as true.
      if (test->get().is_null() || (b != nullptr && !*b)) return test;
      return Ref(RuntimeValue(true));
    }
    const std::string name = builtin_function_name(call.name);
    std::vector<RuntimeValue> args;
    args.reserve(call.args.size());
    if (call.args.size() == 1 && reads_identity_only(name)) {
      Ref arg = KORVEL_TRY(ref(call.args.front()));
      // A borrowed argument is reduced to its identity to avoid copying properties; an owned one
      // is simply moved, so there is nothing to save.
      args.push_back(arg.borrowed() ? identity_of(arg.get()) : std::move(arg).take());
    } else {
      for (const auto& arg : call.args) args.push_back(KORVEL_TRY(value(arg)));
    }
    // Runs after the arguments are evaluated, because only their values tell whether a deleted
    // entity is involved. The other functions are not checked here.
    if (deleted_ != nullptr && !args.empty()) {
      if (name == "labels" || name == "__label_eq") {
        // Works on the reduced copy as well, since the deletion lookup for a node needs only its
        // id. Values other than nodes go on to the function itself.
        if (args[0].get_if<NodeValue>()) KORVEL_TRY(readable(args[0], "labels", e.span));
      } else if (name == "keys" || name == "properties") {
        KORVEL_TRY(readable(args[0], "properties", e.span));
      }
    }
    return Ref(KORVEL_TRY(call_builtin_function(name, std::move(args), e.span)));
  }

  // Refuses to read `what` of a node or relationship this statement deleted.
  Result<void, EvalError> readable(const RuntimeValue& v, std::string_view what, Span span) const {
    if (deleted_ == nullptr) return {};
    const char* kind = nullptr;
    if (const auto* n = v.get_if<NodeValue>(); n && deleted_->holds(*n)) kind = "node";
    if (const auto* r = v.get_if<RelValue>(); r && deleted_->holds(*r)) kind = "relationship";
    if (kind == nullptr) return {};
    return unexpected(fail("DeletedEntityAccess: the " + std::string(what) + " of a " + kind +
                               " deleted earlier in this statement cannot be read",
                           span));
  }

  // id(), elementId(), labels() and type() read only what names a node or a
  // relationship, so a bound one is passed without copying its properties.
  static bool reads_identity_only(std::string_view name) {
    // These are compared with the lower-cased name, hence "elementid". Adding a function that
    // reads properties here would make it see an empty map.
    return name == "id" || name == "elementid" || name == "labels" || name == "type";
  }
  static RuntimeValue identity_of(const RuntimeValue& v) {
    if (const auto* n = v.get_if<NodeValue>()) return RuntimeValue(NodeValue{n->id, n->labels, {}});
    if (const auto* r = v.get_if<RelValue>()) {
      return RuntimeValue(RelValue{r->edge_type, r->src, r->dst, {}});
    }
    return v;
  }

  RefResult eval(const CaseExpr& c, const Expr&) {
    std::optional<Ref> subject;
    // Evaluated once, before the branches, however many of them are compared with it.
    if (c.subject) subject = KORVEL_TRY(ref(*c.subject));
    for (const auto& branch : c.branches) {
      Ref when = KORVEL_TRY(ref(branch.when));
      // With a subject the branch is taken on equality; without one its condition must be exactly
      // true, so null or a non-Boolean moves on to the next branch.
      const bool taken = subject ? runtime_value_eq(subject->get(), when.get())
                                 : is_true(when.get());
      // Later conditions and the results of branches not taken are never evaluated, so errors in
      // them do not surface.
      if (taken) return ref(branch.then);
    }
    if (c.else_branch) return ref(*c.else_branch);
    return Ref(&kNull);
  }

  RefResult eval(const ExistsPattern&, const Expr& e) { return unexpected(exists_error(e)); }
  RefResult eval(const ExistsSubquery&, const Expr& e) { return unexpected(exists_error(e)); }

  RefResult eval(const ListExpr& l, const Expr&) {
    RuntimeList items;
    items.reserve(l.items.size());
    for (const auto& item : l.items) items.push_back(KORVEL_TRY(value(item)));
    return Ref(RuntimeValue(std::move(items)));
  }

  RefResult eval(const MapExpr& m, const Expr&) {
    RuntimeMap map;
    for (const auto& entry : m.entries) {
      // A repeated key keeps its last value: {a: 1, a: 2} gives a = 2. Both entries are still
      // evaluated.
      map.insert_or_assign(entry.key.name, KORVEL_TRY(value(entry.value)));
    }
    return Ref(RuntimeValue(std::move(map)));
  }

  RefResult eval(const ListComprehension& lc, const Expr&) {
    Ref source = KORVEL_TRY(ref(*lc.source));
    // A null source gives null, whereas any other value that is not a list is an error.
    if (source.get().is_null()) return Ref(&kNull);
    const auto* list = source.get().get_if<RuntimeList>();
    if (list == nullptr) {
      return unexpected(fail("list comprehension requires a list, got " +
                                 std::string(runtime_value_type_name(source.get())),
                             lc.source->span));
    }
    RuntimeList out;
    for (const auto& element : *list) {
      // Binds a pointer to the element, not a copy; the source reference above keeps the list
      // alive for the whole loop.
      Binding bind(locals_, lc.variable.name, element);
      if (lc.filter) {
        Ref keep = KORVEL_TRY(ref(*lc.filter));
        // An element whose filter is null or not a Boolean is dropped, as for false. [x IN [1, 2,
        // 3] WHERE x > 1 | x * 10] thus gives [20, 30].
        if (!is_true(keep.get())) continue;
      }
      if (lc.projection) {
        out.push_back(KORVEL_TRY(value(*lc.projection)));
      } else {
        out.push_back(element);
      }
    }
    return Ref(RuntimeValue(std::move(out)));
  }

  RefResult eval(const PatternComprehension&, const Expr& e) {
    return unexpected(fail(
        "pattern comprehension evaluation requires storage access \xe2\x80\x94 must be hoisted "
        "to a PatternList operator before evaluate()",
        e.span));
  }

  RefResult eval(const Quantifier& q, const Expr&) {
    Ref source = KORVEL_TRY(ref(*q.source));
    if (source.get().is_null()) return Ref(&kNull);
    const auto* list = source.get().get_if<RuntimeList>();
    if (list == nullptr) {
      return unexpected(fail("list quantifier requires a list, got " +
                                 std::string(runtime_value_type_name(source.get())),
                             q.source->span));
    }
    size_t trues = 0;
    // Remembers that some element gave neither true nor false, which matters for any, all and none
    // only if no other element settles the answer.
    bool undecided = false;
    for (const auto& element : *list) {
      Binding bind(locals_, q.variable.name, element);
      Ref holds = KORVEL_TRY(ref(*q.predicate));
      const bool* b = holds.get().get_if<bool>();
      if (b == nullptr) {
        undecided = true;
      } else if (*b) {
        // One true settles any and none, and a second settles single, so the remaining elements
        // are not evaluated and cannot raise errors.
        if (q.kind == QuantifierKind::Any) return Ref(RuntimeValue(true));
        if (q.kind == QuantifierKind::None) return Ref(RuntimeValue(false));
        if (q.kind == QuantifierKind::Single && trues > 0) return Ref(RuntimeValue(false));
        ++trues;
      } else if (q.kind == QuantifierKind::All) {
        // One false settles all, even after an undecided element: over the results null, false it
        // is false, but over true, null it is null.
        return Ref(RuntimeValue(false));
      }
    }
    if (q.kind == QuantifierKind::Single) return Ref(RuntimeValue(trues == 1));
    if (undecided) return Ref(&kNull);
    // No element settled the answer, so any is false while all and none are true. An empty list
    // gives the same results.
    return Ref(RuntimeValue(q.kind != QuantifierKind::Any));
  }

  RefResult eval(const Star&, const Expr& e) {
    return unexpected(fail("`*` is only valid inside `count(*)`", e.span));
  }

  // Comprehension variables: bound for the duration of one element, they
  // shadow the row's binding of the same name. Binding them here instead
  // of in a copy of the row leaves the row untouched and copies nothing.
  using Locals = std::vector<std::pair<std::string_view, const RuntimeValue*>>;
  // Pushes on construction and pops on destruction, so the stack is restored on continue and on
  // early error returns too. Bindings must end in reverse order, as nested scopes do; copying one
  // would pop twice.
  struct Binding {
    Binding(Locals& locals, std::string_view name, const RuntimeValue& value) : locals_(locals) {
      locals_.emplace_back(name, &value);
    }
    ~Binding() { locals_.pop_back(); }
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;
    Locals& locals_;
  };

  const RuntimeValue* lookup(std::string_view name) const {
    // Searched from the newest binding, so an inner comprehension reusing an outer variable's name
    // sees its own. A null pointer means unbound, which differs from a pointer to a null value.
    for (auto it = locals_.rbegin(); it != locals_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    auto found = row_.find(name);
    return found == row_.end() ? nullptr : &found->second;
  }

  static bool is_true(const RuntimeValue& v) {
    const bool* b = v.get_if<bool>();
    return b != nullptr && *b;
  }

  static EvalError exists_error(const Expr& e) {
    return fail(
        "EXISTS pattern predicates require storage access \xe2\x80\x94 must be hoisted to a "
        "SemiApply operator before evaluate()",
        e.span);
  }

  // base.key of a map, a node or a relationship; Null for anything else.
  static RefResult property(const Ref& base, const std::string& key) {
    const RuntimeMap* entries = nullptr;
    if (auto* m = base.get().get_if<RuntimeMap>()) {
      // On a map "_id" is an ordinary key and is looked up like the rest.
      entries = m;
    } else if (auto* n = base.get().get_if<NodeValue>()) {
      // "_id" names the identity and hides a stored property of that name.
      if (key == "_id") return Ref(RuntimeValue(n->id.to_string()));
      entries = &n->properties;
    } else if (auto* r = base.get().get_if<RelValue>()) {
      if (key == "_id") return Ref(RuntimeValue(r->src.to_string() + ":" + r->dst.to_string()));
      entries = &r->properties;
    } else {
      return Ref(&kNull);
    }
    // A missing key gives null, the same result as a base without properties.
    return member(base, entries->find(key), entries->end());
  }

  // A part of `whole`: borrowed when `whole` is, else copied out of it.
  static Ref element(const Ref& whole, const RuntimeValue& part) {
    if (whole.borrowed()) return Ref(&part);
    // The copy is required: an owned whole is usually a local of the caller and is destroyed on
    // return, which would leave a borrowed part dangling.
    return Ref(RuntimeValue(part));
  }
  static RefResult member(const Ref& whole, RuntimeMap::const_iterator it,
                          RuntimeMap::const_iterator end) {
    if (it == end) return Ref(&kNull);
    return element(whole, it->second);
  }

  const Row& row_;
  const QueryParams& params_;
  const DeletedEntities* deleted_;
  // Innermost binding last; empty again once the outermost evaluation returns, whether with a
  // value or an error.
  Locals locals_;
};

}  // namespace

Result<RuntimeValue, EvalError> evaluate(const cypher::Expr& expr, const Row& row,
                                         const QueryParams& params,
                                         const DeletedEntities* deleted) {
  // The evaluator is a temporary; this works because its result is detached and holds no reference
  // to the row or the parameters.
  return Evaluator(row, params, deleted).value(expr);
}

std::string builtin_function_name(const std::vector<cypher::Ident>& parts) {
  std::string name;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) name += '.';
    name += parts[i].name;
  }
  for (char& c : name) {
    // A plain range test ignores the locale and leaves UTF-8 multibyte sequences intact, since
    // none of their bytes falls between A and Z. Parts Foo and Bar give "foo.bar".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

}  // namespace korvel
