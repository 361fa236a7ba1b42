// PoisonMutex<T>: a value behind a blocking mutex that remembers a failed
// holder. A critical section that throws (std::bad_alloc midway through a
// change) may leave the value half-changed, so from then on every access is
// refused instead of trusting it. Nothing clears the mark.
#pragma once

#include <expected>
#include <mutex>
#include <type_traits>
#include <utility>

namespace korvel {

struct LockPoisoned {
  friend bool operator==(const LockPoisoned&, const LockPoisoned&) = default;
};

template <class T>
class PoisonMutex {
 public:
  template <class... A>
  explicit PoisonMutex(A&&... args) : value_(std::forward<A>(args)...) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // f(value) under the lock; LockPoisoned when an earlier holder failed or
  // when f throws (which poisons the mutex).
  template <class F>
  auto with(F&& f) -> std::expected<std::invoke_result_t<F, T&>, LockPoisoned> {
    return run(value_, std::forward<F>(f));
  }
  template <class F>
  auto with(F&& f) const -> std::expected<std::invoke_result_t<F, const T&>, LockPoisoned> {
    return run(value_, std::forward<F>(f));
  }

  bool poisoned() const {
    std::lock_guard lk(mu_);
    return poisoned_;
  }

 private:
  template <class V, class F>
  auto run(V& value, F&& f) const -> std::expected<std::invoke_result_t<F, V&>, LockPoisoned> {
    using R = std::invoke_result_t<F, V&>;
    std::lock_guard lk(mu_);
    if (poisoned_) return std::unexpected(LockPoisoned{});
    try {
      if constexpr (std::is_void_v<R>) {
        std::forward<F>(f)(value);
        return {};
      } else {
        return std::forward<F>(f)(value);
      }
    } catch (...) {
      poisoned_ = true;
      return std::unexpected(LockPoisoned{});
    }
  }

  mutable std::mutex mu_;
  mutable bool poisoned_ = false;
  T value_;
};

}  // namespace korvel
