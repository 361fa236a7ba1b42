// Engine values into new Python objects: stored property values, query-time
// values and result rows. Runs with the GIL held after the engine work has
// finished, on values the caller owns; a failure part-way drops whatever was
// built and leaves the Python error set.
#pragma once

#include <Python.h>

#include <span>
#include <string>
#include <vector>

#include "korvel/core/node_record.h"
#include "korvel/core/property_value.h"
#include "korvel/core/result.h"
#include "korvel/py/py_datetime.h"
#include "korvel/py/py_error.h"
#include "korvel/py/py_ref.h"
#include "korvel/query/value.h"

namespace korvel::lib {

// One conversion session: keeps the `datetime` classes it looked up, so a
// whole result converts with one import.
class ValueToPy {
 public:
  // Null None; Bool bool; I64 int; F64 float; Str str; Bytes bytes; Vec and
  // VecI8 (code * scale in f32) lists of float; Date datetime.date;
  // DateTime UTC datetime.datetime; List list; Map dict in name order.
  Result<PyRef, PyRaised> property_value(const PropertyValue& value);
  // As above for the shared kinds; Node and Rel become dicts tagged by
  // "_kind", a Path the list of its nodes and relationships in walk order.
  Result<PyRef, PyRaised> runtime_value(const RuntimeValue& value);
  // A dict with one entry per column, in column order: the row's binding of
  // that name, or None when the row lacks it.
  Result<PyRef, PyRaised> row(const Row& row, std::span<const std::string> columns);
  // A list of such dicts, one per row, in order.
  Result<PyRef, PyRaised> rows(std::span<const Row> rows, std::span<const std::string> columns);
  // A node as a snapshot read gives it: "id", "label" (the first label, or
  // ""), "labels", "lsn", "schema_version", "properties".
  Result<PyRef, PyRaised> node_view(const NodeRecord& node);

 private:
  Result<PyRef, PyRaised> node(const RuntimeValue::Node& node);
  Result<PyRef, PyRaised> rel(const RuntimeValue::Rel& rel);
  Result<PyRef, PyRaised> path(const RuntimeValue::Path& path);
  template <class Map>
  Result<PyRef, PyRaised> dict_of(const Map& map);
  // `row` with keys[i] the str of columns[i].
  Result<PyRef, PyRaised> row(const Row& row, std::span<const std::string> columns, std::span<const PyRef> keys);
  static Result<std::vector<PyRef>, PyRaised> column_keys(std::span<const std::string> columns);
  DateTimeApi dt_;
};

Result<PyRef, PyRaised> property_value_to_py(const PropertyValue& value);
Result<PyRef, PyRaised> runtime_value_to_py(const RuntimeValue& value);
Result<PyRef, PyRaised> row_to_dict(const Row& row, std::span<const std::string> columns);
Result<PyRef, PyRaised> node_view_to_dict(const NodeRecord& node);

// Stores a new list of str built from `names`, in order, under `key`.
Result<void, PyRaised> set_item_str_list(PyObject* dict, const char* key,
                                         std::span<const std::string> names);

}  // namespace korvel::lib
