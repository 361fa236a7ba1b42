// Temporal members of the built-in catalogue: today's date and the current
// instant from the UTC system clock, and dates and date-times read from
// text. The readers are strict and locale-free: four-digit years, two-digit
// fields, nothing around the text.
#include <chrono>
#include <optional>

#include "korvel/query/eval/builtin_functions.h"

namespace korvel::builtin {

namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// Microseconds since the epoch, truncated; a clock before 1970 reads as 0.
int64_t now_micros() {
  using namespace std::chrono;
  const int64_t micros =
      duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  return micros < 0 ? 0 : micros;
}

// A cursor over the text; each reader either consumes its field or fails.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool done() const { return s_.empty(); }

  std::optional<int> digits(size_t n) {
    if (s_.size() < n) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = s_[i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    s_.remove_prefix(n);
    return v;
  }

  bool literal(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }

  // One of `chars`, which is returned.
  std::optional<char> one_of(std::string_view chars) {
    if (s_.empty() || chars.find(s_.front()) == std::string_view::npos) return std::nullopt;
    const char c = s_.front();
    s_.remove_prefix(1);
    return c;
  }

  // YYYY-MM-DD naming an existing day; days since 1970-01-01.
  std::optional<int64_t> date() {
    auto y = digits(4);
    if (!y || !literal('-')) return std::nullopt;
    auto m = digits(2);
    if (!m || !literal('-')) return std::nullopt;
    auto d = digits(2);
    if (!d) return std::nullopt;
    using namespace std::chrono;
    const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*m)},
                             day{static_cast<unsigned>(*d)}};
    if (!ymd.ok()) return std::nullopt;
    return sys_days{ymd}.time_since_epoch().count();
  }

  // HH:MM:SS with hours 00-23, minutes 00-59 and seconds 00-60; seconds
  // since midnight. Second 60 is second 0 of the next minute.
  std::optional<int64_t> time() {
    auto h = digits(2);
    if (!h || *h > 23 || !literal(':')) return std::nullopt;
    auto m = digits(2);
    if (!m || *m > 59 || !literal(':')) return std::nullopt;
    auto s = digits(2);
    if (!s || *s > 60) return std::nullopt;
    return int64_t{*h} * 3600 + *m * 60 + *s;
  }

  // "." and at least one digit; microseconds, further digits dropped.
  std::optional<int64_t> fraction() {
    if (!literal('.')) return 0;
    int64_t micros = 0;
    size_t n = 0;
    while (!s_.empty() && s_.front() >= '0' && s_.front() <= '9') {
      if (n < 6) micros = micros * 10 + (s_.front() - '0');
      ++n;
      s_.remove_prefix(1);
    }
    if (n == 0) return std::nullopt;
    for (; n < 6; ++n) micros *= 10;
    return micros;
  }

  // "Z", "z" or a sign with HH:MM (hours 00-23, minutes 00-59); seconds
  // east of UTC.
  std::optional<int64_t> offset() {
    if (one_of("Zz")) return 0;
    auto sign = one_of("+-");
    if (!sign) return std::nullopt;
    auto h = digits(2);
    if (!h || *h > 23 || !literal(':')) return std::nullopt;
    auto m = digits(2);
    if (!m || *m > 59) return std::nullopt;
    const int64_t seconds = int64_t{*h} * 3600 + *m * 60;
    return *sign == '-' ? -seconds : seconds;
  }

 private:
  std::string_view s_;
};

std::optional<int64_t> read_date(std::string_view text) {
  Reader r(text);
  auto days = r.date();
  if (!days || !r.done()) return std::nullopt;
  return days;
}

// RFC 3339 with an offset; then date and time separated by "T" or a space,
// read as UTC; then a bare date, read as midnight UTC.
std::optional<int64_t> read_datetime_micros(std::string_view text) {
  {
    Reader r(text);
    auto days = r.date();
    auto sep = days ? r.one_of("Tt ") : std::nullopt;
    auto seconds = sep ? r.time() : std::nullopt;
    auto fraction = seconds ? r.fraction() : std::nullopt;
    auto offset = fraction ? r.offset() : std::nullopt;
    if (offset && r.done()) {
      return (*days * 86'400 + *seconds - *offset) * kMicrosPerSecond + *fraction;
    }
  }
  for (char sep : {'T', ' '}) {
    Reader r(text);
    auto days = r.date();
    if (!days || !r.literal(sep)) continue;
    auto seconds = r.time();
    if (seconds && r.done()) return (*days * 86'400 + *seconds) * kMicrosPerSecond;
  }
  if (auto days = read_date(text)) return *days * kMicrosPerDay;
  return std::nullopt;
}

}  // namespace

Value date(Args& args, const Call& call) {
  const auto usage = [&] {
    return call.error("date() takes no arguments or a single YYYY-MM-DD string");
  };
  if (args.empty()) return RuntimeValue(Date{static_cast<int32_t>(now_micros() / kMicrosPerDay)});
  if (args.size() != 1) return unexpected(usage());
  RuntimeValue& arg = args.front();
  if (arg.is_null() || arg.get_if<Date>()) return arg;
  const auto* text = arg.get_if<std::string>();
  if (text == nullptr) return unexpected(usage());
  if (auto days = read_date(*text)) return RuntimeValue(Date{static_cast<int32_t>(*days)});
  return unexpected(call.error("date(): could not parse `" + *text + "` as YYYY-MM-DD"));
}

Value datetime(Args& args, const Call& call) {
  const auto usage = [&] {
    return call.error(std::string(call.name) +
                      "() takes no arguments or a single ISO-8601 string");
  };
  if (args.empty()) return RuntimeValue(DateTime{now_micros()});
  if (args.size() != 1) return unexpected(usage());
  RuntimeValue& arg = args.front();
  if (arg.is_null() || arg.get_if<DateTime>()) return arg;
  const auto* text = arg.get_if<std::string>();
  if (text == nullptr) return unexpected(usage());
  if (auto micros = read_datetime_micros(*text)) return RuntimeValue(DateTime{*micros});
  return unexpected(
      call.error("datetime(): could not parse `" + *text + "` as an ISO-8601 datetime"));
}

Value timestamp(Args& args, const Call& call) {
  if (!args.empty()) return unexpected(call.error("timestamp() takes no arguments"));
  return RuntimeValue(now_micros() / 1000);
}

}  // namespace korvel::builtin
