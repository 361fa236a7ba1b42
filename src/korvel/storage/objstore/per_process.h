// One instance of a process-wide object per process. A child made by fork()
// gets a fresh instance and never touches its parent's, whose lock a thread
// of the parent may have held at the fork (the child would wait for it
// forever). Instances are never freed: threads of theirs, or work still
// running at exit, may use them to the end.
#pragma once

#include <unistd.h>

#include <atomic>

namespace korvel {

template <class T>
T& per_process() {
  struct Slot {
    pid_t pid;
    T value;
  };
  static std::atomic<Slot*> current{nullptr};
  const pid_t pid = ::getpid();
  Slot* slot = current.load(std::memory_order_acquire);
  while (slot == nullptr || slot->pid != pid) {
    auto* fresh = new Slot{pid, {}};
    if (current.compare_exchange_strong(slot, fresh, std::memory_order_acq_rel)) return fresh->value;
    delete fresh;  // another thread of this process installed one first
  }
  return slot->value;
}

}  // namespace korvel
