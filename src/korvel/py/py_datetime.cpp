/*
 * Turns day and microsecond counts since 1970-01-01 into Python date and UTC datetime objects, and
 * calendar dates back into day counts. Each builder checks its range first, has load() fetch the
 * Python classes, then splits the count into calendar fields and calls the class with them. The
 * classes stay in the DateTimeApi object, so later calls do not repeat a successful lookup.
 */
#include "korvel/py/py_datetime.h"

#include <string>

#include "korvel/py/error_map.h"

namespace korvel::lib {

namespace {

// Python's date and datetime range, 0001-01-01 to 9999-12-31, as days and
// as microseconds since the epoch.
constexpr int64_t kMinPyDays = -719'162;
constexpr int64_t kMaxPyDays = 2'932'896;
constexpr int64_t kMinPyMicros = kMinPyDays * 86'400'000'000;
// The last microsecond of 9999-12-31: the start of the following day, less one.
constexpr int64_t kMaxPyMicros = (kMaxPyDays + 1) * 86'400'000'000 - 1;

// C++ division truncates toward zero, which would put counts before the epoch a day late: -1 /
// 86400 is 0, while this gives -1 and leaves a remainder of 86399. b must not be zero.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

// Howard Hinnant's civil calendar algorithms, in 400-year eras.
CivilDate civil_from_days(int64_t days) {
  // Counts from 0000-03-01, so a leap day falls at the end of its year and never shifts the months
  // before it. Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which is 1
  // January 1970.
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;                                  // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);            // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                // [0, 11]
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next civil year.
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Inverse of civil_from_days for real dates. The day is not checked against its month: 30 February
// 2023 counts as 2 March.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  const int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Result<void, PyRaised> DateTimeApi::load() {
  if (date_) return {};
  PyRef module = PyRef::steal(PyImport_ImportModule("datetime"));
  if (!module) return unexpected(PyRaised{});
  PyRef date = PyRef::steal(PyObject_GetAttrString(module.get(), "date"));
  if (!date) return unexpected(PyRaised{});
  PyRef datetime = PyRef::steal(PyObject_GetAttrString(module.get(), "datetime"));
  if (!datetime) return unexpected(PyRaised{});
  PyRef timezone = PyRef::steal(PyObject_GetAttrString(module.get(), "timezone"));
  if (!timezone) return unexpected(PyRaised{});
  PyRef utc = PyRef::steal(PyObject_GetAttrString(timezone.get(), "utc"));
  if (!utc) return unexpected(PyRaised{});
  // Members are set only once every lookup has succeeded, so date_ alone shows that all three are
  // ready, and a failed load is retried by the next call.
  date_ = std::move(date);
  datetime_ = std::move(datetime);
  utc_ = std::move(utc);
  return {};
}

Result<PyObject*, PyRaised> DateTimeApi::date_class() {
  KORVEL_TRY(load());
  return date_.get();
}

Result<PyObject*, PyRaised> DateTimeApi::datetime_class() {
  KORVEL_TRY(load());
  return datetime_.get();
}

Result<PyRef, PyRaised> DateTimeApi::make_date(int64_t days) {
  if (days < kMinPyDays || days > kMaxPyDays) {
    return unexpected(raise(bad_input("Date " + std::to_string(days) +
                                      " (days since 1970-01-01) is out of Python's date range")));
  }
  KORVEL_TRY(load());
  CivilDate d = civil_from_days(days);
  PyRef out = PyRef::steal(PyObject_CallFunction(date_.get(), "LLL", static_cast<long long>(d.year),
                                                 static_cast<long long>(d.month),
                                                 static_cast<long long>(d.day)));
  if (!out) return unexpected(PyRaised{});
  return out;
}

Result<PyRef, PyRaised> DateTimeApi::make_datetime(int64_t micros) {
  if (micros < kMinPyMicros || micros > kMaxPyMicros) {
    return unexpected(raise(bad_input("DateTime " + std::to_string(micros) +
                                      " (microseconds since 1970-01-01T00:00:00 UTC) is out of "
                                      "Python's datetime range")));
  }
  KORVEL_TRY(load());
  // Flooring keeps both remainders non-negative: micros -1 gives seconds -1, micro 999999, days -1
  // and second_of_day 86399, which is 1969-12-31 23:59:59.999999.
  const int64_t seconds = floor_div(micros, 1'000'000);
  const int64_t micro = micros - seconds * 1'000'000;
  const int64_t days = floor_div(seconds, 86'400);
  const int64_t second_of_day = seconds - days * 86'400;
  CivilDate d = civil_from_days(days);
  PyRef out = PyRef::steal(PyObject_CallFunction(
      datetime_.get(), "LLLLLLLO", static_cast<long long>(d.year),
      static_cast<long long>(d.month), static_cast<long long>(d.day),
      static_cast<long long>(second_of_day / 3600),
      static_cast<long long>(second_of_day % 3600 / 60),
      static_cast<long long>(second_of_day % 60), static_cast<long long>(micro), utc_.get()));
  if (!out) return unexpected(PyRaised{});
  return out;
}

}  // namespace korvel::lib
