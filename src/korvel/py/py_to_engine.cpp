#include "korvel/py/py_to_engine.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "korvel/core/uuid.h"
#include "korvel/py/arg_extract.h"
#include "korvel/py/py_datetime.h"
#include "korvel/py/py_ref.h"
#include "korvel/py/py_text.h"
#include "korvel/storage/session/record_limit.h"
#include "korvel/storage/wal/value_json.h"

namespace korvel::lib {

namespace {

// A sequence's length only sizes the first reservation; a huge claimed
// length (range(2**62)) must not reserve memory up front.
constexpr size_t kMaxReserve = size_t{1} << 16;

// Each step below answers nullopt when its test does not accept the object;
// the Python error of a failed attempt is cleared so the next test runs.

bool cannot_be_numpy_bool(PyObject* o) {
  return o == Py_None || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
         PyUnicode_CheckExact(o) || PyBytes_CheckExact(o) || PyList_CheckExact(o) ||
         PyDict_CheckExact(o) || PyTuple_CheckExact(o);
}

std::optional<bool> as_bool(PyObject* o) {
  if (PyBool_Check(o)) return o == Py_True;
  if (cannot_be_numpy_bool(o) || !is_numpy_bool(o)) return std::nullopt;
  int truth = PyObject_IsTrue(o);
  if (truth < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return truth == 1;
}

std::optional<int64_t> as_i64(PyObject* o) {
  PyRef index;
  PyObject* number = o;
  if (!PyLong_Check(o)) {
    if (!PyIndex_Check(o)) return std::nullopt;
    index = PyRef::steal(PyNumber_Index(o));
    if (!index) {
      PyErr_Clear();
      return std::nullopt;
    }
    number = index.get();
  }
  long long value = PyLong_AsLongLong(number);
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<int64_t>(value);
}

std::optional<double> as_f64(PyObject* o) {
  double value = PyFloat_AsDouble(o);
  if (value == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> as_str(PyObject* o) {
  if (!PyUnicode_Check(o)) return std::nullopt;
  auto text = utf8_view(o);
  if (!text) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(*text);
}

std::optional<ByteString> as_bytes(PyObject* o) {
  if (!PyBytes_Check(o)) return std::nullopt;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(o, &data, &size) < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return ByteString(data, data + size);
}

// An int that fits no float (10**400) failed both number tests; it has no
// stored form, which says more than calling ints unsupported.
bool is_huge_int(PyObject* o) { return PyLong_Check(o) && !PyBool_Check(o); }

PyRaised huge_int(std::string_view prefix) {
  std::string m(prefix);
  m += "int too large for a 64-bit float (beyond about 1.8e308)";
  return raise(bad_input(std::move(m)));
}

// Items read between two polls of the call's interrupt while a long
// sequence is converted.
constexpr uint64_t kItemsPerInterruptPoll = uint64_t{1} << 16;

// What a sequence property may cost before it is read: `name` for the
// errors, the most numbers its vector can store, and the call's interrupt
// (null: none).
struct VecBound {
  std::string_view name;
  uint64_t max_items;
  InterruptProbe* interrupt = nullptr;
};

// ValueError "property 'a' holds a sequence of {n} items, more than the {max}
// a vector can store ...": a length past the bound, given or counted.
PyRaised too_long(const VecBound& bound, std::optional<uint64_t> items) {
  std::string m;
  if (!bound.name.empty()) {
    m += "property '";
    m += bound.name;
    m += "' holds ";
  }
  m += "a sequence of ";
  m += items ? std::to_string(*items) : "more than " + std::to_string(bound.max_items);
  m += " items, more than the " + std::to_string(bound.max_items) +
       " numbers a vector property can store (a record is at most " +
       std::to_string(record_limit::kMaxRecordPayload) + " bytes)";
  return raise(bad_input(std::move(m)));
}

// Elements are converted like a float value and rounded to f32. A sequence
// longer than the bound is refused by its length before anything is read,
// and one that reports no length (or a false one) as soon as it passes the
// bound, so no lazy sequence (range(10**12)) is ever expanded past what a
// record can hold. nullopt: not a vector.
Result<std::optional<std::vector<float>>, PyRaised> as_vec(PyObject* o, const VecBound& bound) {
  if (!PySequence_Check(o) || PyUnicode_Check(o)) return std::nullopt;
  Py_ssize_t size = PySequence_Size(o);
  if (size < 0) {
    // A length beyond Py_ssize_t (range(2**64)) is beyond any bound too.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      return unexpected(too_long(bound, std::nullopt));
    }
    PyErr_Clear();
    size = 0;
  }
  if (static_cast<uint64_t>(size) > bound.max_items) {
    return unexpected(too_long(bound, static_cast<uint64_t>(size)));
  }
  PyRef iter = PyRef::steal(PyObject_GetIter(o));
  if (!iter) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<float> out;
  out.reserve(std::min(static_cast<size_t>(size), kMaxReserve));
  while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
    if (out.size() == bound.max_items) return unexpected(too_long(bound, std::nullopt));
    auto x = as_f64(item.get());
    if (!x && is_huge_int(item.get())) return unexpected(huge_int("unsupported Python value: "));
    if (!x) return std::optional<std::vector<float>>();
    out.push_back(static_cast<float>(*x));
    if (bound.interrupt != nullptr && out.size() % kItemsPerInterruptPoll == 0 &&
        bound.interrupt->poll()) {
      return unexpected(PyRaised{});
    }
  }
  if (PyErr_Occurred()) {
    // Ctrl-C while the sequence's own Python code ran is the caller's
    // KeyboardInterrupt, not a failed test.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return unexpected(PyRaised{});
    PyErr_Clear();
    return std::nullopt;
  }
  return out;
}

PyRaised unsupported(PyObject* o, const char* prefix, std::string_view hint = {}) {
  auto name = type_name(Py_TYPE(o));
  if (!name) return PyRaised{};
  return raise(bad_input(prefix + *name + std::string(hint)));
}

constexpr std::string_view kListHint =
    " (a property list must hold only numbers, which are stored as a vector; store a list of "
    "strings or maps through Cypher, e.g. SET n.tags = $tags)";

// A value that could be staged but whose stored text would never read back
// (a Vec element that is not finite as an f32: NaN, an infinity, or a float
// beyond the f32 range) is bad input, refused before anything is staged.
template <class Value>
Result<void, PyRaised> refuse_unstorable(const Value& value) {
  auto storable = value_json::check_storable(value);
  if (!storable) return unexpected(raise(bad_input(storable.error().to_string())));
  return {};
}

Result<PropertyValue, PyRaised> to_property_value(PyObject* o, const VecBound& bound) {
  if (o == Py_None) return PropertyValue();
  if (PyUnicode_Check(o)) return PropertyValue(std::string(KORVEL_TRY(utf8_text(o, "str value"))));
  if (auto b = as_bool(o)) return PropertyValue(*b);
  if (auto i = as_i64(o)) return PropertyValue(*i);
  if (auto f = as_f64(o)) return PropertyValue(*f);
  if (is_huge_int(o)) return unexpected(huge_int("unsupported Python value: "));
  if (auto s = as_str(o)) return PropertyValue(std::move(*s));
  if (auto b = as_bytes(o)) return PropertyValue(std::move(*b));
  if (auto v = KORVEL_TRY(as_vec(o, bound))) return PropertyValue(std::move(*v));
  // A sequence that is not a vector (a list of texts or maps is a common
  // first try) gets told where such lists go.
  return unexpected(unsupported(o, "unsupported Python value: ",
                                PySequence_Check(o) ? kListHint : std::string_view()));
}

// The walk of a dict in its own order with the checks of the interpreter's
// dict iterator: a size change, or more entries than it started with, while
// one of its values was being converted. `key_what` names a key in the
// error of a key text with no UTF-8 form.
template <class Map, class Convert>
Result<Map, PyRaised> map_from_dict(PyObject* dict, Convert&& convert,
                                    std::initializer_list<std::string_view> skip = {},
                                    std::string_view key_what = "property name") {
  Map out;
  const Py_ssize_t initial = PyDict_Size(dict);
  if (initial < 0) return unexpected(PyRaised{});
  Py_ssize_t pos = 0, seen = 0;
  PyObject *k = nullptr, *v = nullptr;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    if (seen++ == initial) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
      return unexpected(PyRaised{});
    }
    PyRef key = PyRef::borrow(k);
    PyRef value = PyRef::borrow(v);
    if (PyUnicode_Check(key.get())) KORVEL_TRY(utf8_text(key.get(), key_what));
    auto name = str_value(key.get());
    if (!name) return unexpected(PyRaised{});
    if (std::find(skip.begin(), skip.end(), *name) != skip.end()) continue;
    std::string owned_name(*name);
    auto converted = [&] {
      if constexpr (std::is_invocable_v<Convert, std::string_view, PyObject*>) {
        return convert(std::string_view(owned_name), value.get());
      } else {
        return convert(value.get());
      }
    }();
    if (!converted) return unexpected(PyRaised{});
    if (PyDict_Size(dict) != initial) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return unexpected(PyRaised{});
    }
    out.insert_or_assign(std::move(owned_name), std::move(*converted));
  }
  return out;
}

class RuntimeConverter {
 public:
  // The parameter being converted, named in the errors of its values.
  void set_parameter(std::string_view name) {
    parameter_ = name;
    path_.clear();
  }

  Result<RuntimeValue, PyRaised> convert(PyObject* o, int depth) {
    if (o == Py_None) return RuntimeValue();
    // A text with no UTF-8 form is told apart from a type that has none.
    if (PyUnicode_Check(o)) return RuntimeValue(std::string(KORVEL_TRY(utf8_text(o, "str value"))));
    if (auto b = as_bool(o)) return RuntimeValue(*b);
    if (auto i = as_i64(o)) return RuntimeValue(*i);
    if (auto f = as_f64(o)) return RuntimeValue(*f);
    if (is_huge_int(o)) return unexpected(huge_int("unsupported Python value for Cypher parameter: "));
    if (auto b = as_bytes(o)) return RuntimeValue(std::move(*b));
    if (!PyList_Check(o) && !PyDict_Check(o)) {
      auto datetime = dt_.datetime_class();
      if (!datetime) return unexpected(PyRaised{});
      if (is_instance(o, *datetime)) return instant(o);
      auto date = dt_.date_class();
      if (!date) return unexpected(PyRaised{});
      if (is_instance(o, *date)) {
        if (auto days = calendar_days(o)) return RuntimeValue(Date{static_cast<int32_t>(*days)});
      }
    }
    if (PyList_Check(o)) return list(o, depth + 1);
    if (PyDict_Check(o)) return map(o, depth + 1);
    return unexpected(unsupported(o, "unsupported Python value for Cypher parameter: "));
  }

 private:
  static bool is_instance(PyObject* o, PyObject* cls) {
    int r = PyObject_IsInstance(o, cls);
    if (r < 0) PyErr_Clear();
    return r == 1;
  }

  static std::optional<int64_t> int_attribute(PyObject* o, const char* name) {
    PyRef value = PyRef::steal(PyObject_GetAttrString(o, name));
    if (!value) {
      PyErr_Clear();
      return std::nullopt;
    }
    return as_i64(value.get());
  }

  // Days since 1970-01-01 of a date's calendar date (years 1..9999).
  static std::optional<int64_t> calendar_days(PyObject* o) {
    auto y = int_attribute(o, "year"), m = int_attribute(o, "month"), d = int_attribute(o, "day");
    if (!y || !m || !d || *y < 1 || *y > 9999 || *m < 1 || *m > 12 || *d < 1 || *d > 31) {
      return std::nullopt;
    }
    return days_from_civil(*y, *m, *d);
  }

  // Microseconds since the epoch of a datetime's wall-clock fields, read
  // as if they were UTC.
  static std::optional<int64_t> wall_micros(PyObject* o) {
    auto days = calendar_days(o);
    auto h = int_attribute(o, "hour"), mi = int_attribute(o, "minute"),
         s = int_attribute(o, "second"), us = int_attribute(o, "microsecond");
    if (!days || !h || !mi || !s || !us || *h < 0 || *h > 23 || *mi < 0 || *mi > 59 || *s < 0 ||
        *s > 59 || *us < 0 || *us > 999'999) {
      return std::nullopt;
    }
    return ((*days * 86'400 + *h * 3'600 + *mi * 60 + *s) * 1'000'000) + *us;
  }

  // Microseconds of a timedelta (datetime keeps a utcoffset within a day).
  static std::optional<int64_t> delta_micros(PyObject* delta) {
    auto d = int_attribute(delta, "days"), s = int_attribute(delta, "seconds"),
         us = int_attribute(delta, "microseconds");
    if (!d || !s || !us || *d < -1 || *d > 0) return std::nullopt;
    return (*d * 86'400 + *s) * 1'000'000 + *us;
  }

  // An aware datetime is the DateTime of its instant: its wall clock less
  // its utcoffset(), which may reach past Python's own years near
  // datetime.min and max. A naive one names no instant, and turning it into
  // anything (its date, or its wall clock as UTC) would store a guess.
  Result<RuntimeValue, PyRaised> instant(PyObject* o) {
    PyRef offset = PyRef::steal(PyObject_CallMethod(o, "utcoffset", nullptr));
    if (!offset) return unexpected(PyRaised{});
    if (offset.get() == Py_None) return unexpected(raise(bad_input(naive_message())));
    auto wall = wall_micros(o);
    auto shift = delta_micros(offset.get());
    if (!wall || !shift) {
      return unexpected(unsupported(o, "unsupported Python value for Cypher parameter: "));
    }
    return RuntimeValue(DateTime{*wall - *shift});
  }

  // "naive datetime for parameter `p` at [2]['when']: give it a tzinfo".
  std::string naive_message() const {
    std::string m = "naive datetime";
    if (parameter_) {
      m += " for parameter `";
      m += *parameter_;
      m += '`';
    }
    if (!path_.empty()) {
      m += " at ";
      for (const auto& step : path_) {
        if (const auto* i = std::get_if<Py_ssize_t>(&step)) {
          m += '[' + std::to_string(*i) + ']';
        } else {
          m += "['";
          m += std::get<std::string_view>(step);
          m += "']";
        }
      }
    }
    m += ": give it a tzinfo";
    return m;
  }

  static Result<void, PyRaised> enter(int depth) {
    if (depth > kMaxParameterDepth) {
      return unexpected(raise(bad_input("Cypher parameter nested deeper than " +
                                        std::to_string(kMaxParameterDepth) + " levels")));
    }
    return {};
  }

  Result<RuntimeValue, PyRaised> list(PyObject* o, int depth) {
    KORVEL_TRY(enter(depth));
    const Py_ssize_t initial = PyList_Size(o);
    if (initial < 0) return unexpected(PyRaised{});
    RuntimeList out;
    out.reserve(std::min(static_cast<size_t>(initial), kMaxReserve));
    for (Py_ssize_t i = 0; i < std::min(initial, PyList_Size(o)); ++i) {
      PyRef item = PyRef::borrow(PyList_GetItem(o, i));
      if (!item) return unexpected(PyRaised{});
      path_.emplace_back(i);
      auto value = convert(item.get(), depth);
      path_.pop_back();
      if (!value) return unexpected(PyRaised{});
      out.push_back(std::move(*value));
    }
    return RuntimeValue(std::move(out));
  }

  Result<RuntimeValue, PyRaised> map(PyObject* o, int depth) {
    KORVEL_TRY(enter(depth));
    auto m = map_from_dict<RuntimeMap>(o, [&](std::string_view key, PyObject* v) {
      path_.emplace_back(key);
      auto value = convert(v, depth);
      path_.pop_back();
      return value;
    }, {}, "map key");
    if (!m) return unexpected(PyRaised{});
    return RuntimeValue(std::move(*m));
  }

  DateTimeApi dt_;
  std::optional<std::string_view> parameter_;
  // Where in the parameter the value being converted sits: list positions
  // and map keys (views of names that outlive their step).
  std::vector<std::variant<Py_ssize_t, std::string_view>> path_;
};

}  // namespace

Result<NodeId, PyErrSpec> parse_uuid(std::string_view text) {
  auto parsed = korvel::parse_uuid(text);
  if (!parsed) {
    std::string m = "invalid UUID '";
    m += text;
    m += "': ";
    m += parsed.error();
    return unexpected(bad_input(std::move(m)));
  }
  return NodeId{parsed->bytes};
}

Result<PropertyValue, PyRaised> py_to_property_value(PyObject* obj) {
  auto value = to_property_value(obj, VecBound{{}, record_limit::max_vector_items(0)});
  if (!value) return unexpected(PyRaised{});
  KORVEL_TRY(refuse_unstorable(*value));
  return value;
}

Result<PropertyMap, PyRaised> properties_from_dict(PyObject* dict, InterruptProbe* interrupt,
                                                  std::initializer_list<std::string_view> skip) {
  auto map = map_from_dict<PropertyMap>(
      dict,
      [&](std::string_view name, PyObject* v) {
        return to_property_value(v, VecBound{name, record_limit::max_vector_items(name.size()), interrupt});
      },
      skip);
  if (!map) return unexpected(PyRaised{});
  KORVEL_TRY(refuse_unstorable(*map));
  if (auto fits = record_limit::check(*map); !fits) {
    return unexpected(raise(bad_input(fits.error().message())));
  }
  return map;
}

Result<RuntimeValue, PyRaised> py_to_runtime_value(PyObject* obj) {
  return RuntimeConverter().convert(obj, 0);
}

Result<RuntimeMap, PyRaised> params_from_dict(PyObject* dict) {
  RuntimeConverter converter;
  return map_from_dict<RuntimeMap>(dict, [&](std::string_view name, PyObject* v) {
    converter.set_parameter(name);
    return converter.convert(v, 0);
  }, {}, "parameter name");
}

}  // namespace korvel::lib
