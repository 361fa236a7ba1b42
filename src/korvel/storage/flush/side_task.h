// Independent parts of one SST build (the node SST beside the edge SSTs, the
// Parquet body beside the sidecars) run on threads of their own. Each part
// owns its inputs and output, so the built bytes do not depend on timing.
#pragma once

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace korvel::flush {

// `fn` running on a thread of its own until get() joins it. An exception
// thrown there is thrown again by get(); a task never joined is joined when
// it goes, so nothing it borrows can die first.
template <class Fn>
class SideTask {
 public:
  using Value = std::invoke_result_t<Fn&>;

  explicit SideTask(Fn fn)
      : thread_([this, fn = std::move(fn)]() mutable {
          try {
            value_.emplace(fn());
          } catch (...) {
            error_ = std::current_exception();
          }
        }) {}
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;
  ~SideTask() {
    if (thread_.joinable()) thread_.join();
  }

  Value get() {
    if (thread_.joinable()) thread_.join();
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }

 private:
  std::optional<Value> value_;
  std::exception_ptr error_;
  std::thread thread_;  // last: starts once the slots above exist
};

}  // namespace korvel::flush
