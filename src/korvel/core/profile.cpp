/*
 * Accumulates a count and total nanoseconds per name in one mutex-guarded map. A span takes a
 * start time only if the cached switch is on; finishing it clears that start and hands the elapsed
 * time to profile_record, which takes the lock. Direct calls to profile_record bypass the switch.
 */
#include "korvel/core/profile.h"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace korvel {

namespace {

enum : int { kUnread = -1, kOff = 0, kOn = 1 };
std::atomic<int> g_switch{kUnread};

struct Registry {
  std::mutex mu;  // leaf lock: nothing else is taken while it is held
  std::unordered_map<std::string_view, SpanStats> spans;
};

// Never destroyed, so spans finishing during process exit still find it.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

void SpanStats::add(unsigned __int128 nanos) noexcept {
  if (count != std::numeric_limits<uint64_t>::max()) ++count;
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  // Compares against the room left, since the sum itself could wrap: with a total of kMax - 5,
  // adding 10 gives kMax.
  total_nanos = nanos > kMax - total_nanos ? kMax : total_nanos + nanos;
}

bool profile_enabled() {
  int s = g_switch.load(std::memory_order_relaxed);
  if (s == kUnread) {
    // Concurrent first calls may each read the variable; they agree.
    const char* v = std::getenv("KORVEL_PROFILE_DUMP");
    s = v != nullptr && std::string_view(v) == "1" ? kOn : kOff;
    // Relaxed order suffices because no other data is published through the switch.
    g_switch.store(s, std::memory_order_relaxed);
  }
  return s == kOn;
}

void profile_record(std::string_view name, unsigned __int128 nanos) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  // The first record under a name creates a zeroed entry, then adds to it.
  r.spans[name].add(nanos);
}

ProfileSpan::ProfileSpan(std::string_view name) : name_(name) {
  if (profile_enabled()) start_ = std::chrono::steady_clock::now();
}

// Emptying the source's start leaves its destructor nothing to record, so a moved span counts
// once.
ProfileSpan::ProfileSpan(ProfileSpan&& other) noexcept
    : name_(other.name_), start_(std::exchange(other.start_, std::nullopt)) {}

ProfileSpan::~ProfileSpan() { profile_span_finish(*this); }

void profile_span_finish(ProfileSpan& span) {
  if (!span.start_) return;
  auto elapsed = std::chrono::steady_clock::now() - *span.start_;
  span.start_.reset();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  profile_record(span.name_, nanos > 0 ? static_cast<unsigned __int128>(nanos) : 0);
}

std::map<std::string_view, SpanStats> profile_snapshot() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return {r.spans.begin(), r.spans.end()};
}

void profile_reset_switch_for_testing() { g_switch.store(kUnread, std::memory_order_relaxed); }

}  // namespace korvel
