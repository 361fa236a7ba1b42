#include "korvel/core/runtime.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace korvel {
namespace runtime_detail {

std::string describe_current_exception() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    try {
      return e.what();
    } catch (...) {
    }
  } catch (...) {
  }
  return "unknown exception";
}

// One pool of threads sharing a FIFO queue. Threads hold the pool by
// shared_ptr, so a thread that outlives its Runtime (it ran the Runtime's
// destructor and was detached) still finds its state.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(const char* name, size_t max_threads, std::optional<std::chrono::milliseconds> keep_alive)
      : name_(name), max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

  // Starts n threads up front (the worker pool).
  void start(size_t n) {
    std::lock_guard lk(mu_);
    while (live_ < n && live_ < max_threads_) start_thread_locked();
  }

  void submit(std::unique_ptr<JobBase> job) {
    std::vector<std::thread> finished;
    std::unique_ptr<JobBase> refused;
    {
      std::lock_guard lk(mu_);
      finished.swap(exited_);
      if (shut_down_) {
        refused = std::move(job);
      } else {
        enqueue_locked(std::move(job), refused);
      }
    }
    for (auto& t : finished) t.join();
    // Settled outside the lock: ~Job reports Shutdown, fail() the rest.
    refused.reset();
  }

  void shutdown() {
    std::deque<std::unique_ptr<JobBase>> dropped;
    std::unordered_map<std::thread::id, std::thread> threads;
    std::vector<std::thread> finished;
    {
      std::lock_guard lk(mu_);
      shut_down_ = true;
      dropped.swap(queue_);
      threads.swap(threads_);
      finished.swap(exited_);
    }
    cv_.notify_all();
    dropped.clear();  // settles each queued task with Shutdown
    const auto self = std::this_thread::get_id();
    for (auto& [id, t] : threads) {
      if (id == self) {
        t.detach();
      } else {
        t.join();
      }
    }
    for (auto& t : finished) t.join();
  }

  size_t live_threads() const {
    std::lock_guard lk(mu_);
    return live_;
  }

 private:
  void enqueue_locked(std::unique_ptr<JobBase> job, std::unique_ptr<JobBase>& refused) {
    queue_.push_back(std::move(job));
    // Every queued job needs a sleeping thread of its own or a new one:
    // tasks of the blocking pool may wait for each other.
    if (queue_.size() > idle_ && live_ < max_threads_) {
      try {
        start_thread_locked();
      } catch (const std::system_error& e) {
        if (live_ == 0) {
          // Nothing would ever run it; settle it rather than hang the owner.
          refused = std::move(queue_.back());
          queue_.pop_back();
          refused->fail(TaskError::spawn_failed(e.what()));
          return;
        }
      }
    }
    if (idle_ > 0) cv_.notify_one();
  }

  // Throws std::system_error when the thread cannot be created.
  void start_thread_locked() {
    std::thread t([self = shared_from_this()] { self->run(); });
    ++live_;
    try {
      threads_.emplace(t.get_id(), std::move(t));
    } catch (...) {
      if (t.joinable()) t.detach();  // runs unjoined; its reference keeps the pool alive
      throw;
    }
  }

  void run() noexcept {
    pthread_setname_np(pthread_self(), name_);
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty() && !shut_down_) {
        ++idle_;
        auto has_work = [&] { return !queue_.empty() || shut_down_; };
        bool woke = true;
        if (keep_alive_) {
          woke = cv_.wait_for(lk, *keep_alive_, has_work);
        } else {
          cv_.wait(lk, has_work);
        }
        --idle_;
        if (!woke) {
          retire_locked();
          return;
        }
      }
      if (shut_down_) {
        --live_;
        return;
      }
      std::unique_ptr<JobBase> job = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      job->run();
      // The job may own the last reference to the Runtime, whose destructor
      // takes this pool's lock: drop it before locking again.
      job.reset();
      lk.lock();
    }
  }

  // An idle thread leaves: its handle goes to exited_ for the next submit or
  // shutdown to join (it finishes right after releasing the lock).
  void retire_locked() {
    --live_;
    auto it = threads_.find(std::this_thread::get_id());
    if (it != threads_.end()) {
      exited_.push_back(std::move(it->second));
      threads_.erase(it);
    }
  }

  const char* name_;
  const size_t max_threads_;
  const std::optional<std::chrono::milliseconds> keep_alive_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<JobBase>> queue_;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> exited_;
  size_t live_ = 0;
  size_t idle_ = 0;
  bool shut_down_ = false;
};

}  // namespace runtime_detail

size_t processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

Runtime::Runtime(RuntimeOptions options) {
  const size_t workers =
      options.worker_threads == 0 ? processor_count() : options.worker_threads;
  workers_ = std::make_shared<runtime_detail::Pool>("korvel-worker", workers, std::nullopt);
  blocking_ = std::make_shared<runtime_detail::Pool>(
      "korvel-blocking", options.max_blocking_threads, options.blocking_keep_alive);
  try {
    workers_->start(workers);
  } catch (const std::system_error&) {
    // Fewer workers than asked; submit starts more while below the count.
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  stopping_.store(true, std::memory_order_relaxed);
  workers_->shutdown();
  blocking_->shutdown();
}

void Runtime::enqueue(Target target, std::unique_ptr<runtime_detail::JobBase> job) {
  (target == Target::Worker ? workers_ : blocking_)->submit(std::move(job));
}

size_t Runtime::worker_threads() const { return workers_->live_threads(); }

size_t Runtime::blocking_threads() const { return blocking_->live_threads(); }

namespace {

std::once_flag g_bridge_once;
std::atomic<Runtime*> g_bridge{nullptr};

}  // namespace

Runtime& bridge_runtime() {
  std::call_once(g_bridge_once, [] { g_bridge.store(new Runtime(), std::memory_order_release); });
  return *g_bridge.load(std::memory_order_acquire);
}

void shutdown_bridge_runtime() {
  if (Runtime* runtime = g_bridge.load(std::memory_order_acquire)) runtime->shutdown();
}

}  // namespace korvel
