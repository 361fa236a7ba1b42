/*
 * Dispatches a call by name through a fixed table built at compile time. A call finds its entry,
 * wraps the entry's name and the source span in a Call for error messages, and runs the entry's
 * function pointer; one-argument functions have their argument count checked here, the others
 * check their own. The integer form of range() skips the dispatch and goes straight to the
 * sequence code, borrowing only the entry's name. No state changes between calls, and the list of
 * names is derived from the same table, so the two cannot drift apart.
 */
#include "korvel/query/eval/functions.h"

#include <array>

#include "korvel/query/eval/builtin_functions.h"

namespace korvel {

namespace {

using builtin::Args;
using builtin::Call;
using OneArg = builtin::Value (*)(RuntimeValue, const Call&);
using ManyArgs = builtin::Value (*)(Args&, const Call&);

// Exactly one of `one` and `many` is set; `one` functions share the arity
// check of the catalogue.
struct Entry {
  std::string_view name;
  OneArg one;
  ManyArgs many;
};

// Sorted by name; the lookup compares lengths first, so it allocates nothing
// and touches few entries.
constexpr std::array kCatalogue = {
    Entry{"__is_node", builtin::is_node, nullptr},
    Entry{"__label_eq", nullptr, builtin::label_eq},
    Entry{"__path", nullptr, builtin::path},
    Entry{"abs", builtin::abs, nullptr},
    Entry{"bm25", nullptr, builtin::bm25},
    Entry{"ceil", builtin::ceil, nullptr},
    Entry{"coalesce", nullptr, builtin::coalesce},
    Entry{"cosine_similarity", nullptr, builtin::vector_metric},
    Entry{"date", nullptr, builtin::date},
    Entry{"datetime", nullptr, builtin::datetime},
    Entry{"dot_product", nullptr, builtin::vector_metric},
    Entry{"elementid", builtin::element_id, nullptr},
    Entry{"euclidean_distance", nullptr, builtin::vector_metric},
    Entry{"floor", builtin::floor, nullptr},
    Entry{"head", builtin::head, nullptr},
    Entry{"id", builtin::id, nullptr},
    Entry{"keys", builtin::keys, nullptr},
    Entry{"labels", builtin::labels, nullptr},
    Entry{"last", builtin::last, nullptr},
    Entry{"left", nullptr, builtin::left},
    Entry{"length", builtin::size, nullptr},
    Entry{"localdatetime", nullptr, builtin::datetime},
    Entry{"ltrim", builtin::ltrim, nullptr},
    Entry{"nodes", builtin::nodes, nullptr},
    Entry{"properties", builtin::properties, nullptr},
    Entry{"range", nullptr, builtin::range},
    Entry{"relationships", builtin::relationships, nullptr},
    Entry{"replace", nullptr, builtin::replace},
    Entry{"reverse", builtin::reverse, nullptr},
    Entry{"right", nullptr, builtin::right},
    Entry{"round", builtin::round, nullptr},
    Entry{"rtrim", builtin::rtrim, nullptr},
    Entry{"sign", builtin::sign, nullptr},
    Entry{"size", builtin::size, nullptr},
    Entry{"split", nullptr, builtin::split},
    Entry{"sqrt", builtin::sqrt, nullptr},
    Entry{"substring", nullptr, builtin::substring},
    Entry{"tail", builtin::tail, nullptr},
    Entry{"timestamp", nullptr, builtin::timestamp},
    Entry{"toboolean", builtin::to_boolean, nullptr},
    Entry{"tofloat", builtin::to_float, nullptr},
    Entry{"tointeger", builtin::to_integer, nullptr},
    Entry{"tolower", builtin::to_lower, nullptr},
    Entry{"tostring", builtin::to_string, nullptr},
    Entry{"toupper", builtin::to_upper, nullptr},
    Entry{"trim", builtin::trim, nullptr},
    Entry{"type", builtin::type, nullptr},
    Entry{"vector", builtin::vector, nullptr},
};
// Adding or removing an entry means changing this number too, so the size of the catalogue cannot
// change unnoticed.
static_assert(kCatalogue.size() == 48);

// Copies the names into an array of their own because a span needs adjacent string views, while in
// the catalogue they sit between function pointers. The order is kept, so the ascending order
// promised to callers rests on the catalogue being sorted by hand.
constexpr auto kNames = [] {
  std::array<std::string_view, kCatalogue.size()> names{};
  for (size_t i = 0; i < kCatalogue.size(); ++i) names[i] = kCatalogue[i].name;
  return names;
}();

// A linear scan with an exact, case-sensitive match: `abs` is found and `ABS` is not, so callers
// must lower-case first. The pointer leads into the static catalogue and stays valid for the whole
// run.
const Entry* find_entry(std::string_view name) {
  for (const Entry& e : kCatalogue) {
    if (e.name.size() == name.size() && e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace

Result<RuntimeValue, EvalError> call_builtin_function(std::string_view name,
                                                      std::vector<RuntimeValue> args, Span span) {
  const Entry* entry = find_entry(name);
  if (entry == nullptr) {
    std::string message = "function `";
    message += name;
    message += "` is not supported in v0";
    // The trailing true sets the unsupported flag, which separates an unknown name from a known
    // function given bad arguments.
    return unexpected(EvalError{std::move(message), span, true});
  }
  const Call call{entry->name, span};
  // No count is checked on this path, so each `many` function must test args.size() before it
  // indexes.
  if (entry->many != nullptr) return entry->many(args, call);
  if (args.size() != 1) {
    std::string message = "`";
    message += entry->name;
    message += "` expects exactly 1 argument";
    return unexpected(call.error(std::move(message)));
  }
  // The argument vector belongs to this call, so its value can be moved out, and the function may
  // in turn take it apart.
  return entry->one(std::move(args.front()), call);
}

Result<std::optional<IntegerRange>, EvalError> integer_range(std::vector<RuntimeValue> args, Span span) {
  // The lookup result is used without a null test, so the catalogue must keep its `range` entry.
  return builtin::range_sequence(args, builtin::Call{find_entry("range")->name, span});
}

std::span<const std::string_view> builtin_function_names() { return kNames; }

}  // namespace korvel
