// Runs a compaction step on the blocking pool and waits for it; a task that
// ends without a value is an Invariant error, never an abort.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "korvel/core/result.h"
#include "korvel/core/runtime.h"
#include "korvel/storage/error.h"

namespace korvel::compact {

// `fn` returns a Result<T, StorageError>, which is handed back as it is.
template <class F>
auto run_cpu(Runtime& runtime, F&& fn) -> std::invoke_result_t<std::decay_t<F>&> {
  auto task = runtime.spawn_blocking(std::forward<F>(fn));
  auto done = task.get();
  if (!done) {
    return unexpected(StorageError::invariant("compaction CPU task panicked: " + done.error().to_string()));
  }
  return std::move(*done);
}

}  // namespace korvel::compact
