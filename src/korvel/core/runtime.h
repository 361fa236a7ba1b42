// Runtime: the thread pools a client hands work to. A fixed worker pool (one
// thread per processor) runs short tasks; a blocking pool that grows on demand
// up to a cap and lets idle threads go runs CPU-heavy or blocking work (SST
// encoding, merges, index builds, file syncs). Every task reports through a
// Task<T>; an exception escaping a task becomes TaskError::Panicked there and
// never reaches the pool thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "korvel/core/task.h"

namespace korvel {

// The processors this process may run on (its affinity mask), at least 1.
size_t processor_count();

struct RuntimeOptions {
  // 0 means one per processor available to the process.
  size_t worker_threads = 0;
  size_t max_blocking_threads = 512;
  // How long an idle blocking thread waits for work before it exits.
  std::chrono::milliseconds blocking_keep_alive{10'000};
};

namespace runtime_detail {

class Pool;

// The text a caught exception leaves in TaskError::Panicked.
std::string describe_current_exception() noexcept;

// A queued task. Destroying one that never ran (a pool that shut down)
// settles its Task with TaskError::Shutdown, so no owner waits forever.
class JobBase {
 public:
  virtual ~JobBase() = default;
  virtual void run() noexcept = 0;
  virtual void fail(TaskError e) noexcept = 0;
};

template <class T, class F>
class Job final : public JobBase {
 public:
  Job(std::shared_ptr<task_detail::State<T>> s, F f)
      : state_(std::move(s)), fn_(std::move(f)) {}
  ~Job() override {
    if (state_) state_->set(unexpected(TaskError::shutdown()));
  }

  void run() noexcept override {
    auto state = std::move(state_);
    try {
      if constexpr (std::is_void_v<T>) {
        std::invoke(fn_);
        state->set({});
      } else {
        state->set(std::invoke(fn_));
      }
    } catch (...) {
      state->set(unexpected(TaskError::panicked(describe_current_exception())));
    }
  }

  void fail(TaskError e) noexcept override {
    if (auto state = std::move(state_)) state->set(unexpected(std::move(e)));
  }

 private:
  std::shared_ptr<task_detail::State<T>> state_;
  F fn_;
};

}  // namespace runtime_detail

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Shuts down and joins every pool thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs fn on the worker pool.
  template <class F>
  auto spawn(F&& fn) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
    return submit(Target::Worker, std::forward<F>(fn));
  }
  // Runs fn on the blocking pool, starting a thread when none is idle.
  template <class F>
  auto spawn_blocking(F&& fn) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
    return submit(Target::Blocking, std::forward<F>(fn));
  }

  // Refuses new tasks, settles queued ones with TaskError::Shutdown, waits
  // for running ones and joins the threads. Idempotent. Called from a pool
  // thread, that thread is left to finish on its own instead of joined.
  void shutdown();
  // Set once shutdown() has begun: running tasks that only pace themselves
  // (FreePacer) finish at full speed.
  const std::atomic<bool>& stopping() const { return stopping_; }

  size_t worker_threads() const;
  // Blocking threads currently alive (running or idle).
  size_t blocking_threads() const;

 private:
  enum class Target { Worker, Blocking };

  template <class F>
  auto submit(Target target, F&& fn) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
    using T = std::invoke_result_t<std::decay_t<F>&>;
    auto state = std::make_shared<task_detail::State<T>>();
    Task<T> task(state);
    enqueue(target, std::make_unique<runtime_detail::Job<T, std::decay_t<F>>>(
                        std::move(state), std::forward<F>(fn)));
    return task;
  }

  // Takes the job; a refused job is settled with the reason here.
  void enqueue(Target target, std::unique_ptr<runtime_detail::JobBase> job);

  std::shared_ptr<runtime_detail::Pool> workers_;
  std::shared_ptr<runtime_detail::Pool> blocking_;
  std::atomic<bool> stopping_{false};
};

// The process-wide runtime of the asyncio bridge, built with default options
// on first use and never destroyed (a static destructor would join its
// threads after the interpreter is gone).
Runtime& bridge_runtime();
// Shuts the bridge runtime down (see Runtime::shutdown) if it was ever
// built; it refuses every task from then on. For the interpreter's exit.
void shutdown_bridge_runtime();

}  // namespace korvel
