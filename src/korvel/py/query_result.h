// The QueryResult class: the rows of one Cypher request in engine form with
// their column names, converted to Python only when asked (a list of dicts,
// one dict, or an Arrow / pandas / polars table through those packages).
// Python code cannot construct one; the binding wraps a finished result.
#pragma once

#include <Python.h>

#include <string_view>

#include <cstdint>
#include <string>
#include <vector>

#include "korvel/core/result.h"
#include "korvel/py/borrow.h"
#include "korvel/py/py_error.h"
#include "korvel/py/py_ref.h"
#include "korvel/query/value.h"

namespace korvel::lib {

// What a Cypher request returns: column names in order and the rows in the
// order the query produced them. A row may lack a column or bind names that
// are not columns; conversions follow the columns.
struct QueryRows {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

// The class object, created on first use and kept for the life of the
// process (borrowed). A failure to create it is an internal fault
// "failed to create type object for QueryResult".
Result<PyObject*, PyRaised> query_result_type();

// A new QueryResult owning `rows`, its borrow counter at 0. If the object
// cannot be allocated the rows are dropped.
Result<PyRef, PyRaised> new_query_result(QueryRows rows);

// "QueryResult(rows={}, columns={})": the row count and the column names as
// a list of quoted, escaped strings.
std::string query_result_text(const QueryRows& rows);

// A shared borrow of a QueryResult's value; TypeError
// "'{type}' object cannot be converted to 'QueryResult'" for anything else.
class QueryResultBorrow {
 public:
  static Result<QueryResultBorrow, PyRaised> take(PyObject* obj);
  const QueryRows& rows() const { return *rows_; }

 private:
  QueryResultBorrow(const QueryRows* rows, int64_t& counter) : rows_(rows), borrow_(counter) {}
  const QueryRows* rows_;
  SharedBorrow borrow_;
};

// The pyarrow module, or ImportError with the "pyarrow is required" text
// followed by the import failure.
Result<PyRef, PyRaised> import_pyarrow();

// pyarrow.array(values) for the column `what` names ("column `x` of label
// `P`"). Values that Arrow cannot put in one array (a list on some rows and
// a number on others) raise ValueError naming the column, pyarrow's reason
// and `advice`, with pyarrow's own error as its cause.
Result<PyRef, PyRaised> arrow_column(PyObject* pyarrow, PyObject* values, std::string_view what,
                                     std::string_view advice);

}  // namespace korvel::lib
