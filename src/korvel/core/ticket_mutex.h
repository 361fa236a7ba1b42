// TicketMutex: a mutex that grants the lock in arrival order. The writer
// mutex must be fair: a burst of requests from one caller may not starve
// another caller that queued earlier. A waiter can give up through a stop
// token (a cancelled asynchronous request); it then leaves the queue, so the
// waiters behind it are neither lost nor blocked.
//
// Waiters queue in an intrusive list of stack nodes, in ticket order; an
// unlock hands the lock straight to the head and wakes only that thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "korvel/core/read_context.h"

namespace korvel {

class TicketMutex {
 public:
  TicketMutex() = default;
  TicketMutex(const TicketMutex&) = delete;
  TicketMutex& operator=(const TicketMutex&) = delete;

  void lock() {
    if (try_lock()) return;
    Waiter w;
    std::unique_lock lk(mu_);
    if (take_ticket_locked(w)) return;
    w.cv.wait(lk, [&] { return holder_ == w.ticket; });
    leave_locked(w, true);
  }

  // Succeeds only when nobody holds the lock and nobody is queued for it.
  bool try_lock() {
    std::lock_guard lk(mu_);
    if (held_) return false;
    held_ = true;
    holder_ = next_ticket_++;
    return true;
  }

  // Waits for the lock unless stop is requested first. True: the lock is
  // held. False: stop came before the turn and the lock is not held. When
  // the turn and the stop arrive together the lock wins, so a caller that
  // gets true owns it and must unlock.
  bool lock_until_stopped(std::stop_token stop) {
    if (try_lock()) return true;
    Waiter w;
    std::unique_lock lk(mu_);
    if (take_ticket_locked(w)) return true;
    const bool granted = w.cv.wait(lk, stop, [&] { return holder_ == w.ticket; });
    leave_locked(w, granted);
    return granted;
  }

  // As above for a context: the wait wakes every ReadContext::kPollSlice to
  // test `ctx` (outside the queue's own lock, since a probe may take time),
  // and gives up once the test fails. A null context waits for the lock.
  bool lock_until_stopped(const ReadContext* ctx) {
    if (try_lock()) return true;
    if (ctx == nullptr) {
      lock();
      return true;
    }
    Waiter w;
    std::unique_lock lk(mu_);
    if (take_ticket_locked(w)) return true;
    while (!w.cv.wait_for(lk, ReadContext::kPollSlice, [&] { return holder_ == w.ticket; })) {
      lk.unlock();
      const bool stopped = ReadContext::check(ctx) != ReadContext::Status::Ok;
      lk.lock();
      if (holder_ == w.ticket) break;
      if (stopped) {
        leave_locked(w, false);
        return false;
      }
    }
    leave_locked(w, true);
    return true;
  }

  void unlock() {
    std::lock_guard lk(mu_);
    Waiter* next = head_;
    if (next == nullptr) {
      held_ = false;
      return;
    }
    // Handed over: the lock never looks free, so nobody can barge in.
    holder_ = next->ticket;
    --waiting_;
    // Notified under the lock: the node lives on its waiter's stack and is
    // gone as soon as that waiter can see the hand-over.
    next->cv.notify_one();
  }

  // Threads waiting for the lock now (the holder not counted).
  size_t waiters() const {
    std::lock_guard lk(mu_);
    return waiting_;
  }

 private:
  struct Waiter {
    std::condition_variable_any cv;  // built before a ticket is taken
    uint64_t ticket = 0;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
  };

  // True when the lock was free and is now held by w's caller; otherwise w
  // is queued at the tail.
  bool take_ticket_locked(Waiter& w) {
    w.ticket = next_ticket_++;
    if (!held_) {
      held_ = true;
      holder_ = w.ticket;
      return true;
    }
    w.prev = tail_;
    if (tail_ != nullptr) tail_->next = &w; else head_ = &w;
    tail_ = &w;
    ++waiting_;
    return false;
  }

  // Removes w from the queue, whether it was granted the lock (it is then
  // the head, already not counted) or gave up (anywhere in the queue).
  void leave_locked(Waiter& w, bool granted) {
    if (w.prev != nullptr) w.prev->next = w.next; else head_ = w.next;
    if (w.next != nullptr) w.next->prev = w.prev; else tail_ = w.prev;
    if (!granted) --waiting_;
  }

  mutable std::mutex mu_;
  bool held_ = false;
  uint64_t holder_ = 0;  // ticket of the holder while held_
  uint64_t next_ticket_ = 0;
  Waiter* head_ = nullptr;  // oldest waiter
  Waiter* tail_ = nullptr;
  size_t waiting_ = 0;
};

}  // namespace korvel
