/*
 * Exercises the Python class that wraps query rows, mostly from the Python side. The fixture binds
 * three results in the shared namespace, and `py` evaluates an expression on them and returns its
 * `repr` or the raised error. The tests cover plain dicts, the text form, Arrow, pandas and polars
 * output, and the class's own attributes. Values are turned into Python objects only when asked
 * for, so a result can be built and measured even if one of its values cannot be converted.
 */
#include "korvel/py/query_result.h"

#include <gtest/gtest.h>

#include "py/embedded_python.h"

namespace korvel::lib {
namespace {

using testing::bind;
using testing::eval;
using testing::exec;
using testing::repr;
using testing::take_error;

// repr() of an expression's value, or the raised error.
std::string py(const std::string& expression) {
  // The outcome is a `repr`, so a Python string comes back with its quotes: a type name is
  // expected as `'DataFrame'`, not as the bare word.
  PyRef value = eval(expression);
  if (!value) return take_error();
  return repr(value.get());
}

Row row(std::initializer_list<std::pair<std::string, RuntimeValue>> bindings) {
  Row r;
  for (const auto& [name, value] : bindings) r.emplace(name, value);
  return r;
}

// Binds a new QueryResult over `rows` to `name` in the test namespace.
void make(const char* name, QueryRows rows) {
  // `ASSERT_TRUE` returns from the enclosing function and so needs a void one; that is why `make`
  // binds the object itself and does not hand it back. `qr` drops its reference when `make` ends,
  // while the tests go on using the object by name, so the namespace must hold a reference of its
  // own.
  auto qr = new_query_result(std::move(rows));
  ASSERT_TRUE(qr.has_value()) << take_error();
  bind(name, qr->get());
}

NodeId id_of(uint8_t last) {
  NodeId id;
  id.bytes[15] = last;
  return id;
}

class QueryResultTest : public ::testing::Test {
 protected:
  // Runs before each test and binds the names anew, so changes made through an earlier test's
  // objects are not carried over.
  void SetUp() override {
    // The rows are uneven on purpose: `B` has no `age`, which must read as None, and `C` binds
    // `extra`, which is not a column and must stay hidden.
    make("people", {{"name", "age"},
                    {row({{"name", "A"}, {"age", 1}}), row({{"name", "B"}}),
                     row({{"name", "C"}, {"age", 3}, {"extra", true}})}});
    make("empty", {});
    // Has columns but no rows, unlike `empty`, which has neither; the two differ in `columns` and
    // in the Arrow schema.
    make("empty_cols", {{"a", "b"}, {}});
  }
};

TEST_F(QueryResultTest, RowsFirstLengthAndColumns) {
  struct Case {
    const char* expression;
    const char* expected;
  };
  // Every call to `rows` and every read of `columns` builds a new list. The lambda shows why that
  // matters: it appends to one list and then reads `columns` again, and the result's own names are
  // unchanged.
  const Case cases[] = {
      {"len(people)", "3"},
      {"people.rows()", "[{'name': 'A', 'age': 1}, {'name': 'B', 'age': None}, "
                        "{'name': 'C', 'age': 3}]"},
      {"people.first()", "{'name': 'A', 'age': 1}"},
      {"people.columns", "['name', 'age']"},
      {"people.rows() == people.rows() and people.rows() is not people.rows()", "True"},
      {"people.columns is not people.columns", "True"},
      {"(lambda c: (c.append('x'), people.columns)[1])(people.columns)", "['name', 'age']"},
      {"len(empty)", "0"},
      {"empty.rows()", "[]"},
      {"empty.first()", "None"},
      {"empty.columns", "[]"},
      {"empty_cols.rows()", "[]"},
      {"empty_cols.first()", "None"},
      {"empty_cols.columns", "['a', 'b']"},
  };
  for (const auto& c : cases) EXPECT_EQ(py(c.expression), c.expected) << c.expression;
}

TEST_F(QueryResultTest, TextForm) {
  EXPECT_EQ(py("repr(people)"), "'QueryResult(rows=3, columns=[\"name\", \"age\"])'");
  EXPECT_EQ(py("str(empty)"), "'QueryResult(rows=0, columns=[])'");
  EXPECT_EQ(py("repr(empty_cols)"), "'QueryResult(rows=0, columns=[\"a\", \"b\"])'");
  make("odd", {{"q\"b", "s\\l", "t\tr\rn\n", "\x01", "\xC3\xA9"}, {}});
  // Read directly as UTF-8 and not through `py`, whose second `repr` would escape the backslashes
  // once more. The returned buffer belongs to the string object, so `text` has to outlive the
  // comparison.
  PyRef text = eval("repr(odd)");
  ASSERT_TRUE(text) << take_error();
  EXPECT_STREQ(PyUnicode_AsUTF8AndSize(text.get(), nullptr),
               "QueryResult(rows=0, columns=[\"q\\\"b\", \"s\\\\l\", \"t\\tr\\rn\\n\", "
               "\"\\u{1}\", \"\xC3\xA9\"])");
}

TEST_F(QueryResultTest, ArrowTypesAreInferredFromPythonValues) {
  RuntimeMap props;
  props.emplace("k", RuntimeValue(1));
  // The second row binds only `i`, so the other columns get their type from the first row and a
  // null in the second. `none` is bound in neither row and ends up with Arrow's null type. The
  // node becomes a struct, with its properties as a nested struct.
  make("typed",
       {{"i", "f", "b", "s", "y", "d", "t", "n", "l", "none"},
        {row({{"i", 1},
              {"f", 1.5},
              {"b", true},
              {"s", "x"},
              {"y", ByteString{1}},
              {"d", Date{19724}},
              {"t", DateTime{1}},
              {"n", RuntimeValue::Node{id_of(1), {"L"}, props}},
              {"l", RuntimeList{RuntimeValue(1)}}}),
         row({{"i", 2}})}});
  ASSERT_TRUE(exec("typed_table = typed.to_arrow()")) << take_error();
  EXPECT_EQ(py("[str(f.type) for f in typed_table.schema]"),
            "['int64', 'double', 'bool', 'string', 'binary', 'date32[day]', "
            "'timestamp[us, tz=UTC]', 'struct<_kind: string, id: string, label: string, "
            "labels: list<item: string>, properties: struct<k: int64>>', 'list<item: int64>', "
            "'null']");
  EXPECT_EQ(py("typed_table.column_names"),
            "['i', 'f', 'b', 's', 'y', 'd', 't', 'n', 'l', 'none']");
  EXPECT_EQ(py("typed_table.column('i').to_pylist()"), "[1, 2]");
  EXPECT_EQ(py("typed_table.column('s').to_pylist()"), "['x', None]");
  // `.value` reads the stored integer, which shows that the column counts in microseconds without
  // going through a datetime.
  EXPECT_EQ(py("typed_table.column('t')[0].value"),
            "1");
  EXPECT_EQ(py("people.to_arrow().column('age').to_pylist()"), "[1, None, 3]");
  EXPECT_EQ(py("(empty.to_arrow().num_columns, empty.to_arrow().num_rows)"), "(0, 0)");
  EXPECT_EQ(py("str(empty_cols.to_arrow().schema)"), "'a: null\\nb: null'");
}

TEST_F(QueryResultTest, ArrowErrorsNameTheColumn) {
  make("mixed", {{"m"}, {row({{"m", 1}}), row({{"m", "x"}})}});
  std::string error = py("mixed.to_arrow()");
  // `rfind` with start 0 can match only at the beginning, which makes this a prefix test; the text
  // after the prefix is left open.
  EXPECT_EQ(error.rfind("ValueError: column `m` holds values that Arrow cannot put in one column", 0), 0u)
      << error;
  // One day before 0001-01-01, so the engine can hold the date and Python cannot. Each way of
  // reading the row must give the same error, whereas `len` looks at no value and still works.
  make("bad_date", {{"d"}, {row({{"d", Date{-719163}}})}});
  const std::string kOutOfRange =
      "ValueError: Date -719163 (days since 1970-01-01) is out of Python's date range";
  EXPECT_EQ(py("bad_date.rows()"), kOutOfRange);
  EXPECT_EQ(py("bad_date.first()"), kOutOfRange);
  EXPECT_EQ(py("bad_date.to_arrow()"), kOutOfRange);
  EXPECT_EQ(py("len(bad_date)"), "1");
}

TEST_F(QueryResultTest, PandasAndPolars) {
  EXPECT_EQ(py("type(people.to_pandas()).__name__"), "'DataFrame'");
  EXPECT_EQ(py("people.to_pandas()['name'].tolist()"), "['A', 'B', 'C']");
  EXPECT_EQ(py("people.to_pandas().shape"), "(3, 2)");
  EXPECT_EQ(py("type(people.to_polars()).__module__.split('.')[0]"), "'polars'");
  EXPECT_EQ(py("people.to_polars().columns"), "['name', 'age']");
  EXPECT_EQ(py("people.to_polars()['age'].to_list()"), "[1, None, 3]");
}

TEST_F(QueryResultTest, MissingPackagesRaiseImportError) {
  const std::string pyarrow_missing =
      "ImportError: pyarrow is required for Arrow / pandas / polars output. It is a hard "
      "dependency of `korvel` \xE2\x80\x94 if you are seeing this, your environment is broken. "
      "Original error: ModuleNotFoundError: import of pyarrow halted; None in sys.modules";
  const std::string polars_missing =
      "ImportError: polars is required for QueryResult.to_polars(). Install it with `pip "
      "install 'korvel[polars]'`. Original error: ModuleNotFoundError: import of polars halted; "
      "None in sys.modules";
  // Both packages are imported first so that `saved` holds the real modules to put back. A None
  // entry in `sys.modules` makes Python's import raise ModuleNotFoundError, which imitates a
  // missing package.
  ASSERT_TRUE(exec("import pyarrow, polars\n"
                   "saved = dict(sys.modules)\n"
                   "sys.modules['pyarrow'] = None\n"));
  EXPECT_EQ(py("people.to_arrow()"), pyarrow_missing);
  EXPECT_EQ(py("people.to_pandas()"), pyarrow_missing);
  EXPECT_EQ(py("people.to_polars()"), pyarrow_missing);
  // Both packages are blocked now and the error names polars, so polars is looked for before
  // pyarrow. Blocking pyarrow alone, as above, is what makes `to_polars` report pyarrow.
  ASSERT_TRUE(exec("sys.modules['polars'] = None\n"));
  EXPECT_EQ(py("people.to_polars()"), polars_missing);
  ASSERT_TRUE(exec("sys.modules['pyarrow'] = saved['pyarrow']\n"));
  EXPECT_EQ(py("people.to_polars()"), polars_missing);
  // The interpreter is shared by the whole test run, so the real modules must go back. The last
  // check also shows that an earlier failed import is not remembered.
  ASSERT_TRUE(exec("sys.modules['polars'] = saved['polars']\n"));
  EXPECT_EQ(py("people.to_polars().shape"), "(3, 2)");
}

TEST_F(QueryResultTest, ClassSurface) {
  ASSERT_TRUE(exec("QR = type(people)"));
  struct Case {
    const char* expression;
    const char* expected;
  };
  // Construction and subclassing are both refused, so instances come only from the engine. The
  // last row lists the entire public surface, so adding or renaming a method means changing it
  // here too.
  const Case cases[] = {
      {"(QR.__module__, QR.__name__, QR.__qualname__)", "('korvel', 'QueryResult', 'QueryResult')"},
      {"QR.__doc__",
       "'The result of a Cypher query: it wraps the list of result rows and exposes them to "
       "Python as a list of dicts and as Arrow, pandas and polars tables.'"},
      {"QR.__text_signature__", "None"},
      {"QR()", "TypeError: No constructor defined for QueryResult"},
      {"QR(1, x=2)", "TypeError: No constructor defined for QueryResult"},
      {"type('Sub', (QR,), {})", "TypeError: type 'korvel.QueryResult' is not an acceptable base type"},
      {"QR.first.__doc__", "'First row as `dict[str, Any]` or `None` if the result is empty.'"},
      {"[getattr(QR, m).__text_signature__ for m in "
       "('rows', 'first', 'to_arrow', 'to_pandas', 'to_polars')]",
       "['($self)', '($self)', '($self)', '($self)', '($self)']"},
      {"QR.columns.__doc__", "'The column names in projection order.'"},
      {"people.rows(1)", "TypeError: QueryResult.rows() takes no arguments (1 given)"},
      {"QR.rows(5)",
       "TypeError: descriptor 'rows' for 'korvel.QueryResult' objects doesn't apply to a 'int' "
       "object"},
      {"setattr(people, 'columns', [])",
       "AttributeError: attribute 'columns' of 'korvel.QueryResult' objects is not writable"},
      {"sorted(m for m in dir(QR) if not m.startswith('_'))",
       "['columns', 'first', 'rows', 'to_arrow', 'to_pandas', 'to_polars']"},
  };
  for (const auto& c : cases) EXPECT_EQ(py(c.expression), c.expected) << c.expression;
}

TEST(QueryResultBorrow, RefusesOtherObjects) {
  PyRef seven = eval("7");
  // `take` must refuse a foreign object with a TypeError before treating its memory as a
  // QueryResult.
  auto r = QueryResultBorrow::take(seven.get());
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(take_error(), "TypeError: 'int' object cannot be converted to 'QueryResult'");
}

}  // namespace
}  // namespace korvel::lib
