/*
 * Runs a callable on a temporary thread with a chosen stack size while the caller blocks until it
 * ends. The job record lives on the caller's stack and carries the callable in, and the exception
 * and completion flag out.
 */
#include "korvel/core/large_stack.h"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>

#include "korvel/core/read_context.h"

namespace korvel {

namespace {

struct Job {
  const std::function<void()>* fn;
  std::exception_ptr error;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  try {
    (*job->fn)();
  } catch (...) {
    job->error = std::current_exception();
  }
  std::lock_guard lk(job->mu);
  job->done = true;
  job->cv.notify_one();
  return nullptr;
}

}  // namespace

void run_on_large_stack(const std::function<void()>& fn, const ReadContext* ctx, size_t stack_bytes) {
  Job job{&fn, nullptr, {}, {}, false};
  pthread_t thread;
  bool started = false;
  // Address space may be short (a tight ulimit -v): a quarter of the stack
  // still holds far deeper trees than an ordinary thread.
  for (size_t bytes : {stack_bytes, stack_bytes / 4}) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) break;
    started = pthread_attr_setstacksize(&attr, bytes) == 0 &&
              pthread_create(&thread, &attr, run_job, &job) == 0;
    pthread_attr_destroy(&attr);
    if (started) break;
  }
  if (!started) {
    fn();
    return;
  }
  if (ctx != nullptr) {
    std::unique_lock lk(job.mu);
    while (!job.cv.wait_for(lk, ReadContext::kPollSlice, [&] { return job.done; })) {
      // Unlocked during the check so that the worker can set done meanwhile. The check's result is
      // dropped: it does not end the wait, which lasts until fn finishes.
      lk.unlock();
      (void)ReadContext::check(ctx);
      lk.lock();
    }
  }
  // The join must come before returning, since the worker uses job, which lives in this frame.
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace korvel
