// Task<T>: the handle of a function running on a Runtime pool. A task never
// throws at its owner: the function's value, or the failure of the task
// itself (an escaped exception, a runtime that shut down), arrives as
// Result<T, TaskError>. Dropping a Task detaches it; the function still runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "korvel/core/result.h"

namespace korvel {

class TaskError {
 public:
  enum class Kind {
    Panicked,     // the function let an exception escape
    Shutdown,     // submitted to, or still queued in, a runtime that shut down
    SpawnFailed,  // no thread could be started to run it
    NoState,      // the result was already taken, or the Task is empty
  };

  TaskError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static TaskError panicked(std::string what) { return {Kind::Panicked, std::move(what)}; }
  static TaskError shutdown() { return {Kind::Shutdown, "runtime is shut down"}; }
  static TaskError spawn_failed(std::string what) {
    return {Kind::SpawnFailed, "could not start a pool thread: " + std::move(what)};
  }
  static TaskError no_state() { return {Kind::NoState, "task has no result to take"}; }

  Kind kind() const { return kind_; }
  // For a panic, the escaped exception's text; otherwise the reason.
  const std::string& message() const { return message_; }
  // The description callers embed in their own messages
  // ("compaction CPU task panicked: {}").
  const std::string& to_string() const { return message_; }

  friend bool operator==(const TaskError&, const TaskError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

namespace task_detail {

template <class T>
class State {
 public:
  void set(Result<T, TaskError> r) {
    {
      std::lock_guard lk(mu_);
      if (result_) return;  // first outcome wins
      result_.emplace(std::move(r));
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return result_.has_value(); });
  }
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return result_.has_value(); });
  }
  bool ready() {
    std::lock_guard lk(mu_);
    return result_.has_value();
  }
  Result<T, TaskError> take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return result_.has_value(); });
    return std::move(*result_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<T, TaskError>> result_;
};

}  // namespace task_detail

template <class T>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<task_detail::State<T>> s) : state_(std::move(s)) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  bool valid() const { return state_ != nullptr; }
  bool is_ready() const { return state_ && state_->ready(); }
  void wait() const {
    if (state_) state_->wait();
  }
  // True when the task finished within d.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> d) const {
    return state_ && state_->wait_for(d);
  }
  // Waits and takes the outcome; the Task is empty afterwards.
  Result<T, TaskError> get() {
    if (!state_) return unexpected(TaskError::no_state());
    auto s = std::move(state_);
    return s->take();
  }

 private:
  std::shared_ptr<task_detail::State<T>> state_;
};

}  // namespace korvel
