/*
 * Runs small tasks through the two pools of a Runtime, fixed workers behind spawn and a growing
 * set of threads behind spawn_blocking, and takes the results with get(). A result is either the
 * body's value or a TaskError whose kind separates an escaped exception, a shut-down runtime and a
 * result already taken. Where an interleaving matters, latches and promises force it, so a
 * scheduling fault tends to show as a hang. Many bodies capture locals declared after the runtime,
 * which die before it, so results are taken before the test returns.
 */
#include "korvel/core/runtime.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "korvel/core/core_error.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

// A fixed worker count keeps the tests independent of the machine's processor count.
RuntimeOptions small_options() {
  RuntimeOptions o;
  o.worker_threads = 2;
  return o;
}

// Polls cond for up to ten seconds; the wait only bounds a hang.
template <class Cond>
bool eventually(Cond cond) {
  for (int i = 0; i < 10'000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return cond();
}

TEST(Runtime, ManyTasksAllComplete) {
  Runtime rt(small_options());
  EXPECT_EQ(rt.worker_threads(), 2u);
  std::vector<Task<int>> tasks;
  for (int i = 0; i < 2000; ++i) {
    if (i % 2 == 0) {
      tasks.push_back(rt.spawn([i] { return i; }));
    } else {
      tasks.push_back(rt.spawn_blocking([i] { return i; }));
    }
  }
  long sum = 0;
  for (auto& t : tasks) {
    auto r = t.get();
    ASSERT_TRUE(r.has_value());
    sum += *r;
  }
  EXPECT_EQ(sum, 1999L * 2000 / 2);
}

TEST(Runtime, DefaultWorkerCountIsPositive) {
  Runtime rt;
  EXPECT_GE(rt.worker_threads(), 1u);
}

// Each body blocks until the other has arrived, so running them one after the other would never
// finish.
TEST(Runtime, StartBothAndWaitForBoth) {
  Runtime rt(small_options());
  std::latch both(2);
  auto a = rt.spawn_blocking([&] {
    both.arrive_and_wait();
    return std::string("a");
  });
  auto b = rt.spawn_blocking([&] {
    both.arrive_and_wait();
    return std::string("b");
  });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(*ra + *rb, "ab");
}

TEST(Runtime, BlockingPoolGrowsPastWorkerCount) {
  Runtime rt(small_options());
  constexpr int kTasks = 24;
  // Every task waits for all the others: this completes only when the pool
  // runs all of them at once.
  std::latch all(kTasks);
  std::atomic<size_t> seen_threads{0};
  std::vector<Task<void>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(rt.spawn_blocking([&] {
      all.arrive_and_wait();
      // Read after the latch opens, by which time all 24 bodies have held a thread at once. Each
      // task overwrites the value, so the last store is the one compared.
      seen_threads = rt.blocking_threads();
    }));
  }
  for (auto& t : tasks) ASSERT_TRUE(t.get().has_value());
  EXPECT_GE(seen_threads.load(), static_cast<size_t>(kTasks));
}

// Tasks beyond the cap wait their turn instead of failing: all 30 must deliver a result.
TEST(Runtime, BlockingPoolRespectsItsCap) {
  RuntimeOptions o = small_options();
  o.max_blocking_threads = 3;
  Runtime rt(o);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 30; ++i) {
    tasks.push_back(rt.spawn_blocking([&] {
      int now = ++running;
      int p = peak.load();
      // Raises peak to now unless it is already as high. A failed exchange reloads p, so the loop
      // ends once this value is stored or another task has stored one at least as large.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      // Holds the slot for a moment so that bodies overlap and a breach of the cap would show in
      // peak.
      std::this_thread::sleep_for(1ms);
      --running;
    }));
  }
  for (auto& t : tasks) ASSERT_TRUE(t.get().has_value());
  EXPECT_LE(peak.load(), 3);
  EXPECT_LE(rt.blocking_threads(), 3u);
}

TEST(Runtime, IdleBlockingThreadsExit) {
  RuntimeOptions o = small_options();
  o.blocking_keep_alive = 5ms;
  Runtime rt(o);
  // The latch makes the pool start four threads, so there is something to shrink from.
  std::latch all(4);
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(rt.spawn_blocking([&] { all.arrive_and_wait(); }));
  for (auto& t : tasks) ASSERT_TRUE(t.get().has_value());
  EXPECT_TRUE(eventually([&] { return rt.blocking_threads() == 0; }));
  // The pool grows again after shrinking, and reaps the exited threads.
  auto again = rt.spawn_blocking([] { return 7; });
  EXPECT_EQ(again.get().value(), 7);
}

// An exception derived from std::exception keeps its what() text, and anything else thrown gets a
// fixed message. Both pools must catch it, as an exception leaving a thread's function would end
// the process.
TEST(Runtime, EscapedExceptionsBecomeErrors) {
  struct Case {
    std::function<int()> fn;
    const char* message;
  } cases[] = {
      {[]() -> int { throw std::runtime_error("boom"); }, "boom"},
      {[]() -> int { throw std::bad_alloc(); }, "std::bad_alloc"},
      {[]() -> int { throw 42; }, "unknown exception"},
  };
  Runtime rt(small_options());
  for (auto& c : cases) {
    for (bool blocking : {false, true}) {
      auto r = (blocking ? rt.spawn_blocking(c.fn) : rt.spawn(c.fn)).get();
      ASSERT_FALSE(r.has_value()) << c.message;
      EXPECT_EQ(r.error().kind(), TaskError::Kind::Panicked);
      EXPECT_EQ(r.error().to_string(), c.message);
      EXPECT_EQ("compaction CPU task panicked: " + r.error().to_string(),
                std::string("compaction CPU task panicked: ") + c.message);
    }
  }
  // The pool threads survived.
  EXPECT_EQ(rt.spawn([] { return 1; }).get().value(), 1);
  auto v = rt.spawn([] { throw std::logic_error("void task"); }).get();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "void task");
}

TEST(Runtime, TaskCarriesMoveOnlyResults) {
  Runtime rt(small_options());
  auto p = std::make_unique<int>(5);
  // The closure owns a unique_ptr and cannot be copied, so the runtime has to move both the
  // callable and its result. The body is mutable because it moves out of its own capture.
  auto t = rt.spawn_blocking([p = std::move(p)]() mutable { return std::move(p); });
  auto r = t.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, 5);
}

// The outer result says whether the task ran to its end, the inner one what the function returned.
// A returned CoreError is therefore a success for the task.
TEST(Runtime, FunctionErrorsStayApartFromTaskErrors) {
  Runtime rt(small_options());
  auto failing = rt.spawn_blocking([]() -> Result<int, CoreError> {
    return unexpected(CoreError::invariant("bad rows"));
  });
  auto r = failing.get();
  ASSERT_TRUE(r.has_value());  // the task itself completed
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().message(), "bad rows");
  auto ok = rt.spawn_blocking([]() -> Result<int, CoreError> { return 4; }).get();
  ASSERT_TRUE(ok.has_value() && ok->has_value());
  EXPECT_EQ(**ok, 4);
}

TEST(Runtime, ResultIsTakenOnce) {
  Runtime rt(small_options());
  auto t = rt.spawn([] { return 3; });
  EXPECT_TRUE(t.valid());
  EXPECT_EQ(t.get().value(), 3);
  EXPECT_FALSE(t.valid());
  // A second get() reports NoState at once instead of blocking, and so does a Task that was never
  // tied to a body.
  auto again = t.get();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), TaskError::Kind::NoState);
  EXPECT_EQ(again.error().to_string(), "task has no result to take");
  Task<int> empty;
  EXPECT_EQ(empty.get().error().kind(), TaskError::Kind::NoState);
}

// The only worker is blocked inside get(), so the inner task can finish only because blocking
// tasks have threads of their own.
TEST(Runtime, WorkerTaskWaitsForBlockingTask) {
  RuntimeOptions o = small_options();
  o.worker_threads = 1;
  Runtime rt(o);
  auto outer = rt.spawn([&] {
    auto inner = rt.spawn_blocking([] { return 20; });
    return inner.get().value() + 1;
  });
  EXPECT_EQ(outer.get().value(), 21);
}

TEST(Runtime, TasksAfterShutdownFail) {
  Runtime rt(small_options());
  rt.shutdown();
  rt.shutdown();  // idempotent
  for (bool blocking : {false, true}) {
    // The closure shares ownership of the flag, which shows that a refused body is dropped without
    // being run.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto body = [ran] { *ran = true; };
    auto r = (blocking ? rt.spawn_blocking(body) : rt.spawn(body)).get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TaskError::Kind::Shutdown);
    EXPECT_EQ(r.error().to_string(), "runtime is shut down");
    EXPECT_FALSE(*ran);
  }
  EXPECT_EQ(rt.worker_threads(), 0u);
  EXPECT_EQ(rt.blocking_threads(), 0u);
}

TEST(Runtime, ShutdownSettlesQueuedTasksAndWaitsForRunningOnes) {
  RuntimeOptions o;
  o.worker_threads = 1;
  Runtime rt(o);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::latch started(1);
  auto running = rt.spawn([&] {
    started.count_down();
    gate.wait();
    return 1;
  });
  // Makes sure the only worker is occupied before the next spawn, so that the second task must
  // stay queued.
  started.wait();
  auto queued = rt.spawn([] { return 2; });
  // shutdown() blocks until the running body ends, and that body waits for this thread to open the
  // gate, so the call needs another thread.
  std::thread stopper([&] { rt.shutdown(); });
  // The queued task is settled before shutdown waits for the running one.
  auto q = queued.get();
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().kind(), TaskError::Kind::Shutdown);
  EXPECT_FALSE(running.is_ready());
  // Must come before the join, or the stopper would wait for a body that is never released.
  release.set_value();
  stopper.join();
  EXPECT_EQ(running.get().value(), 1);
}

TEST(Runtime, DestroyedByItsOwnTask) {
  auto rt = std::make_shared<Runtime>(small_options());
  std::promise<void> destroyed;
  struct Signal {
    explicit Signal(std::promise<void>* p) : p(p) {}
    ~Signal() { p->set_value(); }
    std::promise<void>* p;
  };
  // Taken first because the capture below empties rt and leaves the task's closure as the sole
  // owner.
  Runtime* raw = rt.get();
  // Captures drop in reverse order: the runtime (its destructor runs on its
  // own worker thread), then the signal.
  auto t = raw->spawn([signal = std::make_shared<Signal>(&destroyed),
                       owner = std::move(rt)] { return 1; });
  EXPECT_EQ(t.get().value(), 1);
  // Keeps the promise on this stack alive until the signal has used it, and hangs if the runtime
  // cannot be destroyed from its own worker.
  destroyed.get_future().wait();
}

TEST(Runtime, BridgeRuntimeIsOneProcessWideInstance) {
  Runtime& a = bridge_runtime();
  Runtime& b = bridge_runtime();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.spawn([] { return 9; }).get().value(), 9);
}

// The count follows the affinity mask (a process pinned to a few cores of a
// larger machine), not the machine's processors.
TEST(ProcessorCount, FollowsTheAffinityMask) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
  EXPECT_EQ(processor_count(), static_cast<size_t>(CPU_COUNT(&mask)));
  // On a thread of its own: the mask is per thread.
  size_t pinned = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    // Picks the first CPU the process may use: with a mask of {2, 5} the thread is pinned to 2. A
    // CPU outside the mask could be refused.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &mask)) continue;
      CPU_SET(cpu, &one);
      break;
    }
    // If pinning fails, pinned stays 0 and the check below fails rather than passing unnoticed.
    if (sched_setaffinity(0, sizeof(one), &one) == 0) pinned = processor_count();
  }).join();
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace korvel
