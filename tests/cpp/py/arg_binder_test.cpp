/*
 * Checks the two steps that turn a Python call into native arguments: bind_arguments places
 * positional and keyword values into parameter slots, and the extract functions convert a single
 * object to a native value. Inputs are Python expressions evaluated in the embedded interpreter,
 * which must already be running. Results and raised errors are both rendered as text, so one
 * expected string per case covers success and failure. On failure the pending Python error is
 * taken and becomes that text.
 */
#include "korvel/py/arg_binder.h"

#include <gtest/gtest.h>

#include <vector>

#include "korvel/py/arg_extract.h"
#include "py/embedded_python.h"

namespace korvel::lib {
namespace {

using testing::eval;
using testing::repr;
using testing::take_error;

// The order of names is the order of the slots that bind returns.
const char* const kUpsert[] = {"label", "id", "properties"};
const char* const kLoad[] = {"label", "path", "commit_every"};
const char* const kVault[] = {"path", "label", "edge_type", "commit_every", "prune",
                              "placeholders"};
const char* const kFour[] = {"a", "b", "c", "d"};
const char* const kOne[] = {"query"};

// The number is how many leading parameters are required. With 2 of 3, load_parquet_nodes reports
// "takes from 2 to 3"; where all are required, as here, the message gives a single count.
const MethodSignature kUpsertSig{"Client.upsert_node()", kUpsert, 3};
const MethodSignature kLoadSig{"Client.load_parquet_nodes()", kLoad, 2};
const MethodSignature kVaultSig{"Client.load_vault()", kVault, 1};
const MethodSignature kFourSig{"Client.four()", kFour, 4};
const MethodSignature kOneSig{"Client.one()", kOne, 1};

// Binds a call written as Python: `positional` a tuple expression and
// `keywords` a dict expression. Returns the bound slots as a Python tuple
// text (absent slots as None), or the raised error.
std::string bind(const MethodSignature& sig, const char* positional, const char* keywords) {
  PyRef pos = eval(positional);
  PyRef kw = eval(keywords);
  if (!pos || !kw) return "setup: " + take_error();
  std::vector<PyObject*> args;
  // PyTuple_GetItem lends its reference, so args stays valid only while pos is alive, which is
  // until this function returns.
  for (Py_ssize_t i = 0; i < PyTuple_Size(pos.get()); ++i) args.push_back(PyTuple_GetItem(pos.get(), i));
  // Follows CPython's fast call layout: keyword values come after the positional ones in args, and
  // their names go in a separate tuple in the same order. For ('L',) with {'properties': {}, 'id':
  // 'x'}, args is 'L', {}, 'x' and names is ('properties', 'id').
  PyRef names = PyRef::steal(PyTuple_New(PyDict_Size(kw.get())));
  Py_ssize_t at = 0, k = 0;
  PyObject *key, *value;
  while (PyDict_Next(kw.get(), &at, &key, &value)) {
    // PyTuple_SetItem takes over a reference, but PyDict_Next only lends the key, so a new
    // reference is made and released to the tuple.
    PyTuple_SetItem(names.get(), k++, PyRef::borrow(key).release());
    args.push_back(value);
  }
  // The slots start as a bogus non-null address rather than null, so the binder has to write null
  // itself for an absent parameter; a slot it forgot could not pass for an empty one.
  std::vector<PyObject*> out(sig.params.size(), reinterpret_cast<PyObject*>(1));
  // The count covers positional values only; the binder finds the keyword values behind them. A
  // call without keywords passes a null names pointer, not an empty tuple.
  auto r = bind_arguments(sig, args.data(), PyTuple_Size(pos.get()),
                          k > 0 ? names.get() : nullptr, out);
  if (!r) return take_error();
  PyRef bound = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(out.size())));
  for (size_t i = 0; i < out.size(); ++i) {
    // A null slot is shown as None, so an expected None in the table may stand for an absent
    // argument.
    PyTuple_SetItem(bound.get(), static_cast<Py_ssize_t>(i), PyRef::borrow(out[i] ? out[i] : Py_None).release());
  }
  return repr(bound.get());
}

TEST(ArgBinder, Table) {
  struct Case {
    const MethodSignature* sig;
    const char* positional;
    const char* keywords;
    const char* expected;
  };
  // Keywords land by name, not by order: properties is given before id yet fills the last slot.
  // Missing names are joined with "and" when there are two, and with commas plus a final "and"
  // when there are three. A missing parameter in the middle is listed too, as with 'a', 'c' and
  // 'd' around the supplied b.
  const Case cases[] = {
      {&kUpsertSig, "('L', 'id', {})", "{}", "('L', 'id', {})"},
      {&kUpsertSig, "('L',)", "{'properties': {}, 'id': 'x'}", "('L', 'x', {})"},
      {&kUpsertSig, "('L', 'id')", "{}",
       "TypeError: Client.upsert_node() missing 1 required positional argument: 'properties'"},
      {&kUpsertSig, "('L',)", "{}",
       "TypeError: Client.upsert_node() missing 2 required positional arguments: 'id' and "
       "'properties'"},
      {&kFourSig, "()", "{'b': 1}",
       "TypeError: Client.four() missing 3 required positional arguments: 'a', 'c', and 'd'"},
      {&kUpsertSig, "('L', 'id', {}, 4)", "{}",
       "TypeError: Client.upsert_node() takes 3 positional arguments but 4 were given"},
      {&kOneSig, "('a', 'b')", "{}",
       "TypeError: Client.one() takes 1 positional arguments but 2 were given"},
      {&kLoadSig, "('L', 'p', 0, 1)", "{}",
       "TypeError: Client.load_parquet_nodes() takes from 2 to 3 positional arguments but 4 "
       "were given"},
      {&kLoadSig, "('L', 'p')", "{}", "('L', 'p', None)"},
      {&kLoadSig, "('L', 'p', 5)", "{}", "('L', 'p', 5)"},
      {&kLoadSig, "('L', 'p', 5)", "{'commit_every': 6}",
       "TypeError: Client.load_parquet_nodes() got multiple values for argument 'commit_every'"},
      {&kLoadSig, "('L', 'p')", "{'commit_evry': 6}",
       "TypeError: Client.load_parquet_nodes() got an unexpected keyword argument 'commit_evry'"},
      // Too many positional values is reported before a bad keyword.
      {&kLoadSig, "('L', 'p', 1, 2)", "{'x': 6}",
       "TypeError: Client.load_parquet_nodes() takes from 2 to 3 positional arguments but 4 "
       "were given"},
      // A bad keyword is reported before a missing parameter.
      {&kUpsertSig, "()", "{'nope': 1}",
       "TypeError: Client.upsert_node() got an unexpected keyword argument 'nope'"},
      {&kVaultSig, "()", "{'path': 'v', 'prune': True}", "('v', None, None, None, True, None)"},
      {&kVaultSig, "()", "{}",
       "TypeError: Client.load_vault() missing 1 required positional argument: 'path'"},
      {&kVaultSig, "()", "{'\\u00e9t\\u00e9': 1}",
       "TypeError: Client.load_vault() got an unexpected keyword argument '\xC3\xA9t\xC3\xA9'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bind(*c.sig, c.positional, c.keywords), c.expected)
        << c.positional << " " << c.keywords;
  }
}

// Runs one extraction on the value of a Python expression: the native value
// as text, or the raised error.
template <class Extract>
std::string extracted(const char* expression, Extract&& extract) {
  // Holds the object until the function returns, so a view or pointer obtained from it is still
  // valid when it is turned into text.
  PyRef value = eval(expression);
  if (!value) return "setup: " + take_error();
  auto r = extract(value.get());
  if (!r) return take_error();
  // The branches are chosen at compile time because std::to_string has no overload for a string
  // view or an object pointer. A bool reaches the last branch and comes out as "1" or "0".
  if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::string_view>) {
    return std::string(*r);
  } else if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, PyObject*>) {
    return repr(*r);
  } else {
    return std::to_string(*r);
  }
}

TEST(ArgExtract, Table) {
  auto str = [](PyObject* o) { return extract_str(o, "uri"); };
  auto dict = [](PyObject* o) { return extract_dict(o, "properties"); };
  auto u64 = [](PyObject* o) { return extract_u64(o, "cache_bytes"); };
  auto flag = [](PyObject* o) { return extract_bool(o, "prune"); };
  // Takes no argument name, so its errors lack the "argument '...':" prefix that the other four
  // produce.
  auto key = [](PyObject* o) { return str_value(o); };
  struct Case {
    std::string got;
    const char* expected;
  };
  const Case cases[] = {
      {extracted("'memory://a'", str), "memory://a"},
      {extracted("type('S', (str,), {})('sub')", str), "sub"},
      {extracted("'caf\\u00e9'", str), "caf\xC3\xA9"},
      {extracted("b'memory://a'", str),
       "TypeError: argument 'uri': 'bytes' object cannot be converted to 'str'"},
      {extracted("'a\\ud800'", str),
       "ValueError: argument 'uri': text holds a lone surrogate (U+D800 at index 1) and has no "
       "UTF-8 form"},
      {extracted("{'a': 1}", dict), "{'a': 1}"},
      {extracted("__import__('collections').OrderedDict(a=1)", dict), "OrderedDict([('a', 1)])"},
      {extracted("[('a', 1)]", dict),
       "TypeError: argument 'properties': 'list' object cannot be converted to 'dict'"},
      {extracted("0", u64), "0"},
      {extracted("2**64 - 1", u64), "18446744073709551615"},
      {extracted("np.int64(7)", u64), "7"},
      {extracted("True", u64), "1"},
      {extracted("1.5", u64),
       "TypeError: argument 'cache_bytes': 'float' object cannot be interpreted as an integer"},
      {extracted("'12'", u64),
       "TypeError: argument 'cache_bytes': 'str' object cannot be interpreted as an integer"},
      {extracted("-1", u64),
       "OverflowError: argument 'cache_bytes': can't convert negative int to unsigned (give an integer "
       "from 0 to 18446744073709551615)"},
      {extracted("2**64", u64),
       "OverflowError: argument 'cache_bytes': int too big to convert (give an integer from 0 to "
       "18446744073709551615)"},
      {extracted("True", flag), "1"},
      {extracted("False", flag), "0"},
      {extracted("np.bool_(True)", flag), "1"},
      {extracted("np.bool_(False)", flag), "0"},
      {extracted("1", flag), "TypeError: argument 'prune': 'int' object cannot be converted to 'bool'"},
      {extracted("None", flag),
       "TypeError: argument 'prune': 'NoneType' object cannot be converted to 'bool'"},
      {extracted("'k'", key), "k"},
      {extracted("1", key), "TypeError: 'int' object cannot be converted to 'str'"},
      {extracted("datetime.date(2024, 1, 2)", key),
       "TypeError: 'date' object cannot be converted to 'str'"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
}  // namespace korvel::lib
