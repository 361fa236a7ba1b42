// Process-wide registry of named timing spans and event counters. Timed
// spans record only when KORVEL_PROFILE_DUMP is exactly "1" (read once);
// counters (profile_record(name, 0)) record always. Names must be static
// strings: the registry keeps the views themselves as keys, compared by
// content.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

namespace korvel {

struct SpanStats {
  uint64_t count = 0;
  unsigned __int128 total_nanos = 0;

  // One record of `nanos`; both sums stop at their maximum instead of wrapping.
  void add(unsigned __int128 nanos) noexcept;

  friend bool operator==(const SpanStats&, const SpanStats&) = default;
};

// Whether timed spans record. The environment is read on the first call only.
bool profile_enabled();

// Adds one record of `nanos` under `name`, whatever profile_enabled() says.
void profile_record(std::string_view name, unsigned __int128 nanos);

// A timed span as a scope guard: it starts only when profiling is on (no
// clock read otherwise) and records exactly once, at profile_span_finish or
// when destroyed on any exit path, an abandoned operation included.
class ProfileSpan {
 public:
  explicit ProfileSpan(std::string_view name);
  ProfileSpan(ProfileSpan&& other) noexcept;
  ProfileSpan(const ProfileSpan&) = delete;
  ProfileSpan& operator=(const ProfileSpan&) = delete;
  ProfileSpan& operator=(ProfileSpan&&) = delete;
  ~ProfileSpan();

  bool started() const { return start_.has_value(); }

 private:
  friend void profile_span_finish(ProfileSpan& span);

  std::string_view name_;
  std::optional<std::chrono::steady_clock::time_point> start_;
};

// Records the span's elapsed nanoseconds (0 if the clock reads earlier than
// the start); later calls and the destructor then do nothing.
void profile_span_finish(ProfileSpan& span);

// ---- For tests and benchmarks only: nothing in the engine reads these. ----

// A copy of the registry, ordered by name.
std::map<std::string_view, SpanStats> profile_snapshot();

// Forgets the switch so that the next profile_enabled() reads the
// environment again.
void profile_reset_switch_for_testing();

}  // namespace korvel
