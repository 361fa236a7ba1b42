// The borrow counter that every instance of a binding class carries next to
// its value. Each method holds a shared borrow for its call (+1, and -1 on
// return); -1 would mark an exclusive borrow, which no method takes, so a
// shared borrow always succeeds. The GIL serialises every change.
#pragma once

#include <cstdint>

namespace korvel::lib {

class SharedBorrow {
 public:
  explicit SharedBorrow(int64_t& counter) : counter_(&counter) { ++*counter_; }
  ~SharedBorrow() {
    if (counter_ != nullptr) --*counter_;
  }
  SharedBorrow(SharedBorrow&& other) noexcept : counter_(other.counter_) { other.counter_ = nullptr; }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  SharedBorrow& operator=(SharedBorrow&&) = delete;

 private:
  int64_t* counter_;
};

}  // namespace korvel::lib
