/*
 * Runs TicketMutex from several threads and checks that waiters are served in arrival order, that
 * a stopped waiter leaves without disturbing the others, and that a free lock is taken even when a
 * stop is pending. The tests that need a queue hold the mutex on the main thread and poll
 * waiters() until the new thread is known to be waiting; only then do they unlock or stop. What a
 * thread reports back goes into plain variables, which is sound because they are read after
 * join().
 */
#include "korvel/core/ticket_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/test_probe.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

// Polls cond for up to ten seconds; the wait only bounds a hang.
template <class Cond>
bool eventually(Cond cond) {
  for (int i = 0; i < 10'000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look, so a condition that turned true during the final sleep still counts.
  return cond();
}

TEST(TicketMutex, GrantsInArrivalOrder) {
  TicketMutex m;
  std::mutex order_mu;
  std::vector<int> order;
  m.lock();
  std::vector<std::thread> threads;
  constexpr int kThreads = 8;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop moves on while the thread is still waiting.
    threads.emplace_back([&, i] {
      std::lock_guard g(m);
      // m is still held here, so the sequence in order is the sequence of grants. order_mu keeps
      // the vector itself intact even if m were to let two threads in.
      std::lock_guard o(order_mu);
      order.push_back(i);
    });
    // Thread i takes its ticket before thread i + 1 starts.
    ASSERT_TRUE(eventually([&] { return m.waiters() == static_cast<size_t>(i + 1); }));
  }
  m.unlock();
  for (auto& t : threads) t.join();
  std::vector<int> want;
  for (int i = 0; i < kThreads; ++i) want.push_back(i);
  EXPECT_EQ(order, want);
  EXPECT_EQ(m.waiters(), 0u);
}

TEST(TicketMutex, TryLock) {
  TicketMutex m;
  EXPECT_TRUE(m.try_lock());
  // The holder's own second try fails at once. The wait for exactly one waiter further down also
  // shows that this try left nothing in the queue.
  EXPECT_FALSE(m.try_lock());
  std::thread waiter([&] {
    m.lock();
    m.unlock();
  });
  ASSERT_TRUE(eventually([&] { return m.waiters() == 1; }));
  m.unlock();
  waiter.join();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(TicketMutex, ExcludesUnderContention) {
  TicketMutex m;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        std::unique_lock g(m);
        // counter is a plain long, so overlapping increments could lose updates and leave it below
        // 6 * 500 = 3000.
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 6 * 500);
}

TEST(TicketMutex, StoppedWaiterLeavesTheQueue) {
  // Which of three queued waiters gives up, stopped through a token or
  // through a context whose probe only its own thread asks; the others keep
  // their order.
  for (bool by_context : {false, true}) {
  for (int cancelled = 0; cancelled < 3; ++cancelled) {
    SCOPED_TRACE(by_context ? "context" : "token");
    TicketMutex m;
    std::mutex order_mu;
    std::vector<int> order;
    std::stop_source stop;
    std::atomic<bool> stop_asked{false};
    uint64_t own_polls = 0;
    // Starts as true, so a false seen later must have been written by the cancelled thread.
    bool cancelled_got_lock = true;
    m.lock();
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] {
        if (i == cancelled) {
          if (by_context) {
            // Trips on the first poll after the test asks for the stop.
            class Probe final : public InterruptProbe {
             public:
              explicit Probe(std::atomic<bool>& asked) : asked_(asked) {}
              bool poll() noexcept override {
                ++polls;
                return asked_.load();
              }
              uint64_t polls = 0;
             private:
              std::atomic<bool>& asked_;
            } probe(stop_asked);
            ReadContext ctx;
            ctx.set_interrupt(&probe);
            cancelled_got_lock = m.lock_until_stopped(&ctx);
            own_polls = probe.polls;
          } else {
            cancelled_got_lock = m.lock_until_stopped(stop.get_token());
          }
          if (cancelled_got_lock) m.unlock();
          return;
        }
        std::lock_guard g(m);
        std::lock_guard o(order_mu);
        order.push_back(i);
      });
      ASSERT_TRUE(eventually([&] { return m.waiters() == static_cast<size_t>(i + 1); }));
    }
    // Both signals are raised in each round; the waiter listens to just one of them.
    stop.request_stop();
    stop_asked.store(true);
    // Joining before the unlock matters: with m still held, the cancelled waiter can return only
    // by giving up.
    threads[cancelled].join();
    EXPECT_FALSE(cancelled_got_lock);
    if (by_context) {
      EXPECT_GE(own_polls, 1u);
    }
    // This thread still holds m, so the other two remain queued: 3 - 1 = 2.
    EXPECT_EQ(m.waiters(), 2u);
    m.unlock();
    for (int i = 0; i < 3; ++i) {
      if (i != cancelled) threads[i].join();
    }
    // With cancelled = 1 the expected order is 0, 2.
    std::vector<int> want;
    for (int i = 0; i < 3; ++i) {
      if (i != cancelled) want.push_back(i);
    }
    EXPECT_EQ(order, want) << "cancelled " << cancelled;
    // Fails if the abandoned ticket still counted as a turn to be served.
    EXPECT_TRUE(m.try_lock());
    m.unlock();
  }
  }
}

TEST(TicketMutex, ContextWaiterGetsALockHandedOverBeforeItsProbeTrips) {
  TicketMutex m;
  testing::TestProbe probe;
  ReadContext ctx = probe.context();
  EXPECT_TRUE(m.lock_until_stopped(&ctx));  // free: taken without a poll
  EXPECT_EQ(probe.polls(), 0u);
  bool got = false;
  std::thread waiter([&] {
    got = m.lock_until_stopped(&ctx);
    if (got) m.unlock();
  });
  ASSERT_TRUE(eventually([&] { return m.waiters() == 1; }));
  m.unlock();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(TicketMutex, StopBeforeWaiting) {
  TicketMutex m;
  std::stop_source stop;
  stop.request_stop();
  // A free lock is taken even with stop requested: the turn wins.
  ASSERT_TRUE(m.lock_until_stopped(stop.get_token()));
  // A held one is given up at once, and its ticket does not block the queue.
  std::thread other([&] { EXPECT_FALSE(m.lock_until_stopped(stop.get_token())); });
  // Joins while this thread still holds m, so the stop alone must have ended the wait.
  other.join();
  m.unlock();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(TicketMutex, UnstoppedWaiterGetsTheLock) {
  TicketMutex m;
  // No stop is ever requested, so the unlock below is the waiter's one way out.
  std::stop_source stop;
  m.lock();
  bool got = false;
  std::thread waiter([&] {
    got = m.lock_until_stopped(stop.get_token());
    if (got) m.unlock();
  });
  ASSERT_TRUE(eventually([&] { return m.waiters() == 1; }));
  m.unlock();
  waiter.join();
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace korvel
