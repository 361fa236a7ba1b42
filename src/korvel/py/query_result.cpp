#include "korvel/py/query_result.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "korvel/core/debug_text.h"
#include "korvel/py/engine_to_py.h"
#include "korvel/py/error_map.h"
#include "korvel/py/py_datetime.h"
#include "korvel/py/py_text.h"

namespace korvel::lib {

namespace {

struct QueryResultObject {
  PyObject_HEAD
  QueryRows* value;
  int64_t borrow_flag;
};

PyObject* g_type = nullptr;  // created once, kept for the life of the process

constexpr const char kPyarrowMissing[] =
    "pyarrow is required for Arrow / pandas / polars output. It is a hard dependency of "
    "`korvel` \u2014 if you are seeing this, your environment is broken. Original error: ";
constexpr const char kPandasMissing[] =
    "pandas is required for QueryResult.to_pandas(). Install it with "
    "`pip install 'korvel[pandas]'`. Original error: ";
constexpr const char kPolarsMissing[] =
    "polars is required for QueryResult.to_polars(). Install it with "
    "`pip install 'korvel[polars]'`. Original error: ";

Result<PyRef, PyRaised> checked(PyObject* o) {
  if (o == nullptr) return unexpected(PyRaised{});
  return PyRef::steal(o);
}

// Imports a package, or raises ImportError with `explanation` followed by
// the import failure rendered as "Type: message".
Result<PyRef, PyRaised> import_or_explain(const char* name, const char* explanation) {
  PyRef module = PyRef::steal(PyImport_ImportModule(name));
  if (module) return module;
  std::string message = explanation + PyErrorState::fetch().render();
  return unexpected(raise({PyErrKind::ImportError, std::move(message)}));
}

Result<PyRef, PyRaised> rows_list(const QueryRows& result) { return ValueToPy().rows(result.rows, result.columns); }

constexpr std::string_view kResultAdvice =
    "return one type per column (convert or split it in the query, for example with CASE), or "
    "read the values with rows(), which keeps each as it is";

// One Python list per column, typed by pyarrow.array's own inference, then
// pyarrow.Table.from_arrays(arrays, names).
Result<PyRef, PyRaised> arrow_table(PyObject* pyarrow, const QueryRows& result) {
  ValueToPy convert;
  PyRef arrays = KORVEL_TRY(checked(PyList_New(0)));
  for (const auto& column : result.columns) {
    PyRef values = KORVEL_TRY(checked(PyList_New(0)));
    for (const auto& row : result.rows) {
      auto found = row.find(column);
      PyRef value = PyRef::borrow(Py_None);
      if (found != row.end()) value = KORVEL_TRY(convert.runtime_value(found->second));
      if (PyList_Append(values.get(), value.get()) < 0) return unexpected(PyRaised{});
    }
    PyRef array = KORVEL_TRY(arrow_column(pyarrow, values.get(), "column `" + column + "`",
                                          kResultAdvice));
    if (PyList_Append(arrays.get(), array.get()) < 0) return unexpected(PyRaised{});
  }
  PyRef names = KORVEL_TRY(checked(PyList_New(0)));
  for (const auto& column : result.columns) {
    PyRef name = KORVEL_TRY(checked(
        PyUnicode_FromStringAndSize(column.data(), static_cast<Py_ssize_t>(column.size()))));
    if (PyList_Append(names.get(), name.get()) < 0) return unexpected(PyRaised{});
  }
  PyRef table_cls = KORVEL_TRY(checked(PyObject_GetAttrString(pyarrow, "Table")));
  PyRef from_arrays = KORVEL_TRY(checked(PyObject_GetAttrString(table_cls.get(), "from_arrays")));
  return checked(PyObject_CallFunctionObjArgs(from_arrays.get(), arrays.get(), names.get(), nullptr));
}

// A row holds one value per name, so two columns of one name would show
// the same value twice in a table that cannot be read by name.
Result<void, PyRaised> check_distinct_columns(const QueryRows& result) {
  std::set<std::string_view> seen;
  for (const std::string& column : result.columns) {
    if (seen.insert(column).second) continue;
    std::string m = "column `" + column +
                    "` appears more than once in the result; give each column its own name "
                    "with AS";
    return unexpected(raise(bad_input(std::move(m))));
  }
  return {};
}

Result<PyRef, PyRaised> to_arrow(const QueryRows& result) {
  KORVEL_TRY(check_distinct_columns(result));
  PyRef pyarrow = KORVEL_TRY(import_pyarrow());
  return arrow_table(pyarrow.get(), result);
}

// The first map key or property name under `v` that holds a NUL, if any.
const std::string* name_with_nul(const RuntimeValue& v) {
  auto in_map = [](const RuntimeMap& map) -> const std::string* {
    for (const auto& [name, item] : map) {
      if (name.find('\0') != std::string::npos) return &name;
      if (const std::string* found = name_with_nul(item)) return found;
    }
    return nullptr;
  };
  auto in_list = [](const RuntimeList& items) -> const std::string* {
    for (const auto& item : items) {
      if (const std::string* found = name_with_nul(item)) return found;
    }
    return nullptr;
  };
  if (const auto* m = v.get_if<RuntimeMap>()) return in_map(*m);
  if (const auto* n = v.get_if<RuntimeValue::Node>()) return in_map(n->properties);
  if (const auto* r = v.get_if<RuntimeValue::Rel>()) return in_map(r->properties);
  if (const auto* l = v.get_if<RuntimeList>()) return in_list(*l);
  if (const auto* p = v.get_if<RuntimeValue::Path>()) return in_list(p->items);
  return nullptr;
}

// pandas and polars take the name of a struct field as C text, which ends at
// its first NUL: a map key or property name holding one would come back cut
// short, or two keys would become one name.
Result<void, PyRaised> check_frame_field_names(const QueryRows& result, std::string_view package) {
  for (const auto& column : result.columns) {
    for (const auto& row : result.rows) {
      auto found = row.find(column);
      if (found == row.end()) continue;
      const std::string* name = name_with_nul(found->second);
      if (name == nullptr) continue;
      std::string m = "column `" + column + "` holds a map key or property name with a NUL character (";
      append_debug_quoted(m, *name);
      m += "), which ";
      m += package;
      m += " would cut short at the NUL; read the result with rows() or to_arrow(), which keep it";
      return unexpected(raise(bad_input(std::move(m))));
    }
  }
  return {};
}

// Runs one method body under a shared borrow of the receiver.
template <class Body>
PyObject* method(PyObject* self, Body&& body) {
  return guard_call<PyObject*>(nullptr, [&]() -> PyObject* {
    auto borrow = QueryResultBorrow::take(self);
    if (!borrow) return nullptr;
    Result<PyRef, PyRaised> out = body(borrow->rows());
    return out ? out->release() : nullptr;
  });
}

PyObject* qr_rows(PyObject* self, PyObject*) {
  return method(self, [](const QueryRows& r) { return rows_list(r); });
}

PyObject* qr_first(PyObject* self, PyObject*) {
  return method(self, [](const QueryRows& r) -> Result<PyRef, PyRaised> {
    if (r.rows.empty()) return PyRef::borrow(Py_None);
    return row_to_dict(r.rows.front(), r.columns);
  });
}

PyObject* qr_to_arrow(PyObject* self, PyObject*) {
  return method(self, [](const QueryRows& r) { return to_arrow(r); });
}

PyObject* qr_to_pandas(PyObject* self, PyObject*) {
  return method(self, [](const QueryRows& r) -> Result<PyRef, PyRaised> {
    // pyarrow's own complaint names neither the method nor the extra.
    KORVEL_TRY(import_or_explain("pandas", kPandasMissing));
    PyRef table = KORVEL_TRY(to_arrow(r));
    KORVEL_TRY(check_frame_field_names(r, "pandas"));
    return checked(PyObject_CallMethod(table.get(), "to_pandas", nullptr));
  });
}

PyObject* qr_to_polars(PyObject* self, PyObject*) {
  return method(self, [](const QueryRows& r) -> Result<PyRef, PyRaised> {
    PyRef polars = KORVEL_TRY(import_or_explain("polars", kPolarsMissing));
    PyRef table = KORVEL_TRY(to_arrow(r));
    KORVEL_TRY(check_frame_field_names(r, "polars"));
    PyRef from_arrow = KORVEL_TRY(checked(PyObject_GetAttrString(polars.get(), "from_arrow")));
    return checked(PyObject_CallFunctionObjArgs(from_arrow.get(), table.get(), nullptr));
  });
}

PyObject* qr_columns(PyObject* self, void*) {
  return method(self, [](const QueryRows& r) -> Result<PyRef, PyRaised> {
    PyRef list = KORVEL_TRY(checked(PyList_New(0)));
    for (const auto& column : r.columns) {
      PyRef name = KORVEL_TRY(checked(
          PyUnicode_FromStringAndSize(column.data(), static_cast<Py_ssize_t>(column.size()))));
      if (PyList_Append(list.get(), name.get()) < 0) return unexpected(PyRaised{});
    }
    return list;
  });
}

PyObject* qr_repr(PyObject* self) {
  return method(self, [](const QueryRows& r) -> Result<PyRef, PyRaised> {
    std::string text = query_result_text(r);
    return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  });
}

Py_ssize_t qr_length(PyObject* self) {
  return guard_call<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
    auto borrow = QueryResultBorrow::take(self);
    if (!borrow) return -1;
    return static_cast<Py_ssize_t>(borrow->rows().rows.size());
  });
}

PyObject* qr_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for QueryResult");
  return nullptr;
}

void qr_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<QueryResultObject*>(self);
  delete obj->value;
  obj->value = nullptr;
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);  // instances of a heap type own a reference to it
}

PyMethodDef qr_methods[] = {
    {"rows", qr_rows, METH_NOARGS,
     "rows($self)\n--\n\n"
     "Materialise the result as a list of dicts, one per row, each keyed by binding name, "
     "with values converted to Python objects."},
    {"first", qr_first, METH_NOARGS,
     "first($self)\n--\n\n"
     "First row as `dict[str, Any]` or `None` if the result is empty."},
    {"to_arrow", qr_to_arrow, METH_NOARGS,
     "to_arrow($self)\n--\n\n"
     "Materialise the result as a `pyarrow.Table`. Column types are inferred by "
     "`pyarrow.array` from the Python values: int -> int64, float -> float64, bool -> bool_, "
     "str -> string, bytes -> binary, date -> date32, UTC datetime -> timestamp[us, UTC]; "
     "nodes, relationships, maps and paths land as struct or list types."},
    {"to_pandas", qr_to_pandas, METH_NOARGS,
     "to_pandas($self)\n--\n\n"
     "A pandas view of the result, through `to_arrow()` and `pyarrow.Table.to_pandas()`."},
    {"to_polars", qr_to_polars, METH_NOARGS,
     "to_polars($self)\n--\n\n"
     "A polars view of the result, through `to_arrow()` and `polars.from_arrow()`. Needs the "
     "optional polars extra (`pip install 'korvel[polars]'`)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef qr_getset[] = {
    {"columns", qr_columns, nullptr, "The column names in projection order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot qr_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "The result of a Cypher query: it wraps the list of result rows and exposes them to "
         "Python as a list of dicts and as Arrow, pandas and polars tables.")},
    {Py_tp_new, reinterpret_cast<void*>(qr_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(qr_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(qr_repr)},
    {Py_tp_methods, qr_methods},
    {Py_tp_getset, qr_getset},
    {Py_mp_length, reinterpret_cast<void*>(qr_length)},
    {0, nullptr},
};

// Default flags only: no base-type flag (a class statement deriving from it
// raises TypeError) and no GC (an instance holds no Python reference).
PyType_Spec qr_spec = {
    "korvel.QueryResult",
    static_cast<int>(sizeof(QueryResultObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    qr_slots,
};

// pyarrow's inference puts some mixes of kinds in one type without a word:
// True beside a float reads back 1.0, text beside bytes reads back as bytes,
// a datetime beside a date loses its time of day, a number beside a date or
// a datetime reads back as a day or an instant. The values of a column, the
// items of its lists and each field of its maps must therefore be of one
// kind (ints and floats count as one: pyarrow widens the ints, exactly or
// not at all); a value of a type this check does not know is left to
// pyarrow.
class ColumnShape {
 public:
  // Adds `value` to the shape; the text of the first clash, if any.
  Result<std::optional<std::string>, PyRaised> add(PyObject* value, PyObject* date_cls,
                                                   PyObject* datetime_cls) {
    const char* name = kind_name(value, date_cls, datetime_cls);
    if (name == nullptr) return std::optional<std::string>();
    if (name_ == nullptr) {
      name_ = name;
    } else if (kind_of(name_) != kind_of(name)) {
      return std::optional<std::string>(std::string(name_) + " and " + name +
                                        " values would be read as one type, changing some of "
                                        "them");
    }
    if (PyList_Check(value)) {
      if (!items_) items_ = std::make_unique<ColumnShape>();
      for (Py_ssize_t i = 0; i < PyList_Size(value); ++i) {
        auto clash = KORVEL_TRY(items_->add(PyList_GetItem(value, i), date_cls, datetime_cls));
        if (clash) return std::optional<std::string>("in list items: " + *clash);
      }
    } else if (PyDict_Check(value)) {
      Py_ssize_t pos = 0;
      PyObject* key = nullptr;
      PyObject* item = nullptr;
      while (PyDict_Next(value, &pos, &key, &item)) {
        if (!PyUnicode_Check(key)) continue;  // not a field pyarrow can name; its own error
        std::string field(KORVEL_TRY(utf8_view(key)));
        auto& shape = fields_[field];
        if (!shape) shape = std::make_unique<ColumnShape>();
        auto clash = KORVEL_TRY(shape->add(item, date_cls, datetime_cls));
        if (clash) return std::optional<std::string>("in field `" + field + "`: " + *clash);
      }
    }
    return std::optional<std::string>();
  }

 private:
  // The value's type name, or null for None and for types left to pyarrow.
  static const char* kind_name(PyObject* v, PyObject* date_cls, PyObject* datetime_cls) {
    if (v == Py_None) return nullptr;
    if (PyBool_Check(v)) return "bool";
    if (PyLong_Check(v)) return "int";
    if (PyFloat_Check(v)) return "float";
    if (PyUnicode_Check(v)) return "str";
    if (PyBytes_Check(v)) return "bytes";
    if (PyList_Check(v)) return "list";
    if (PyDict_Check(v)) return "dict";
    if (PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(datetime_cls))) return "datetime";
    if (PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(date_cls))) return "date";
    return nullptr;
  }

  static std::string_view kind_of(std::string_view name) {
    return name == "int" ? std::string_view("float") : name;
  }

  const char* name_ = nullptr;
  std::unique_ptr<ColumnShape> items_;
  std::map<std::string, std::unique_ptr<ColumnShape>> fields_;
};

// The first clash of kinds among the column's values, if any.
Result<std::optional<std::string>, PyRaised> column_clash(PyObject* values) {
  DateTimeApi dt;
  PyObject* date_cls = KORVEL_TRY(dt.date_class());
  PyObject* datetime_cls = KORVEL_TRY(dt.datetime_class());
  ColumnShape shape;
  for (Py_ssize_t i = 0; i < PyList_Size(values); ++i) {
    auto clash = KORVEL_TRY(shape.add(PyList_GetItem(values, i), date_cls, datetime_cls));
    if (clash) return clash;
  }
  return std::optional<std::string>();
}

std::string cannot_put(std::string_view what, std::string_view reason, std::string_view advice) {
  std::string m(what);
  m += " holds values that Arrow cannot put in one column (";
  m += reason;
  m += "); ";
  m += advice;
  return m;
}

}  // namespace

Result<PyRef, PyRaised> arrow_column(PyObject* pyarrow, PyObject* values, std::string_view what,
                                     std::string_view advice) {
  PyRef array_fn = KORVEL_TRY(checked(PyObject_GetAttrString(pyarrow, "array")));
  PyRef array = PyRef::steal(PyObject_CallFunctionObjArgs(array_fn.get(), values, nullptr));
  if (array) {
    auto clash = KORVEL_TRY(column_clash(values));
    if (!clash) return array;
    return unexpected(raise(bad_input(cannot_put(what, *clash, advice))));
  }
  PyErrorState cause = PyErrorState::fetch();
  PyRef arrow_error = PyRef::steal(PyObject_GetAttrString(pyarrow, "ArrowException"));
  // Besides its own errors, pyarrow lets the interpreter's conversion errors
  // through when it forces one kind into another (a float beyond int64 into
  // a timestamp, NaN into a date).
  const bool about_values = cause.matches(PyExc_OverflowError) || cause.matches(PyExc_ValueError) ||
                            (arrow_error && cause.matches(arrow_error.get()));
  if (!arrow_error || !about_values) {
    // Not a verdict on the values (a KeyboardInterrupt, a MemoryError).
    if (!arrow_error) PyErr_Clear();
    cause.restore();
    return unexpected(PyRaised{});
  }
  PyRef reason = PyRef::steal(PyObject_Str(cause.value()));
  if (!reason) return unexpected(PyRaised{});
  std::string m = cannot_put(what, KORVEL_TRY(utf8_view(reason.get())), advice);
  PyRaised raised = raise(bad_input(std::move(m)));
  PyErrorState error = PyErrorState::fetch();
  PyException_SetCause(error.value(), PyRef::borrow(cause.value()).release());
  PyException_SetContext(error.value(), PyRef::borrow(cause.value()).release());
  error.restore();
  return unexpected(raised);
}

Result<PyRef, PyRaised> import_pyarrow() { return import_or_explain("pyarrow", kPyarrowMissing); }

Result<PyObject*, PyRaised> query_result_type() {
  if (g_type == nullptr) {
    g_type = PyType_FromSpec(&qr_spec);
    if (g_type == nullptr) {
      PyErr_Clear();
      return unexpected(raise_internal_fault("failed to create type object for QueryResult"));
    }
  }
  return g_type;
}

Result<PyRef, PyRaised> new_query_result(QueryRows rows) {
  auto value = std::make_unique<QueryRows>(std::move(rows));
  PyObject* type = KORVEL_TRY(query_result_type());
  PyObject* obj = PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (obj == nullptr) return unexpected(PyRaised{});
  auto* instance = reinterpret_cast<QueryResultObject*>(obj);
  instance->value = value.release();
  instance->borrow_flag = 0;
  return PyRef::steal(obj);
}

std::string query_result_text(const QueryRows& rows) {
  std::string out = "QueryResult(rows=" + std::to_string(rows.rows.size()) + ", columns=[";
  for (size_t i = 0; i < rows.columns.size(); ++i) {
    if (i > 0) out += ", ";
    append_debug_quoted(out, rows.columns[i]);
  }
  out += "])";
  return out;
}

Result<QueryResultBorrow, PyRaised> QueryResultBorrow::take(PyObject* obj) {
  PyObject* type = KORVEL_TRY(query_result_type());
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) {
    auto given = type_qualname(Py_TYPE(obj));
    if (!given) return unexpected(PyRaised{});
    std::string m = '\'' + *given + "' object cannot be converted to 'QueryResult'";
    PyErr_SetString(PyExc_TypeError, m.c_str());
    return unexpected(PyRaised{});
  }
  auto* instance = reinterpret_cast<QueryResultObject*>(obj);
  if (instance->value == nullptr) {
    return unexpected(raise_internal_fault("QueryResult holds no result"));
  }
  return QueryResultBorrow(instance->value, instance->borrow_flag);
}

}  // namespace korvel::lib
