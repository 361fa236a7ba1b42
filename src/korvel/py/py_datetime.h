// Dates and date-times across the boundary. The limited API has no datetime
// C interface, so values are built and read through the `datetime` module's
// classes, looked up once per conversion. Day counts are proleptic
// Gregorian days since 1970-01-01.
#pragma once

#include <Python.h>

#include <cstdint>

#include "korvel/core/result.h"
#include "korvel/py/py_error.h"
#include "korvel/py/py_ref.h"

namespace korvel::lib {

struct CivilDate {
  int64_t year;
  int64_t month;  // 1..12
  int64_t day;    // 1..31
};

CivilDate civil_from_days(int64_t days);
// Exact for any year whose day count fits in 64 bits with room to spare;
// callers pass Python's years 1..9999.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);

class DateTimeApi {
 public:
  // datetime.date and datetime.datetime (borrowed from this object),
  // imported on first use.
  Result<PyObject*, PyRaised> date_class();
  Result<PyObject*, PyRaised> datetime_class();

  // datetime.date of 1970-01-01 plus `days`; a date outside Python's years
  // 1..9999 raises ValueError "Date {days} (days since 1970-01-01) is out
  // of Python's date range".
  Result<PyRef, PyRaised> make_date(int64_t days);
  // The UTC datetime `micros` microseconds after the epoch; an instant
  // outside Python's years 1..9999 raises ValueError "DateTime {micros}
  // (microseconds since 1970-01-01T00:00:00 UTC) is out of Python's
  // datetime range".
  Result<PyRef, PyRaised> make_datetime(int64_t micros);

 private:
  Result<void, PyRaised> load();
  PyRef date_, datetime_, utc_;
};

}  // namespace korvel::lib
