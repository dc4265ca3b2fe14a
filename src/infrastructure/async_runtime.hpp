#pragma once
// The multi-threaded runtime of the asynchronous commands: a fixed pool of
// worker threads, one-shot timers, and cancellation through std::stop_token.
// Long waits (network, database, renderer replies) run here, never on the
// window thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace nimbrel {

class AsyncRuntime {
 public:
  using Task = std::function<void(std::stop_token)>;

  explicit AsyncRuntime(std::size_t worker_count = default_worker_count());
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Queues a task. Its token fires when the runtime shuts down; once it has,
  // new tasks are dropped without running.
  void spawn(Task task);
  // Runs `task` on a worker after `delay`.
  void spawn_after(std::chrono::milliseconds delay, Task task);

  // Fires every task's token, drops the timers, lets the workers run what is
  // queued (with the token fired) and waits up to `grace` for them to end.
  // True when every thread of the runtime has ended and is joined; false when
  // a task still runs past `grace` (the threads are then left running).
  bool shut_down(std::chrono::milliseconds grace);

  // Runs `fn` on a worker and blocks the caller until it returns.
  template <class F>
  auto block_on(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    spawn([promise, fn = std::forward<F>(fn)](std::stop_token) mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          promise->set_value();
        } else {
          promise->set_value(fn());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return future.get();
  }

  std::size_t worker_count() const { return workers_.size(); }
  static std::size_t default_worker_count();

 private:
  void work(std::stop_token stop);
  void run_timers(std::stop_token stop);
  void thread_ended();
  void begin_stop();

  std::mutex mutex_;
  // Guarded by mutex_: no task is taken any more; the threads not ended yet.
  bool stopping_ = false;
  std::size_t running_threads_ = 0;
  std::condition_variable_any threads_ended_;
  std::condition_variable_any ready_;
  std::deque<Task> queue_;
  std::multimap<std::chrono::steady_clock::time_point, Task> timers_;
  std::condition_variable_any timers_changed_;
  std::stop_source stop_;
  std::vector<std::jthread> workers_;
  std::jthread timer_thread_;
};

// The process-wide runtime, created at its first use (start-up's database step).
AsyncRuntime& async_runtime();
// shut_down of the process-wide runtime; true at once when it was never created.
bool shut_down_async_runtime(std::chrono::milliseconds grace);

// Runs job(0) .. job(count - 1), each once, spread over up to `helpers` idle
// workers of `runtime` and the calling thread, and returns when all have
// run. The caller takes jobs itself too, so a pool busy elsewhere slows the
// work down but never stalls it. When jobs throw, the first exception is
// rethrown to the caller once every job has run.
void run_spread(AsyncRuntime& runtime, std::size_t count, std::size_t helpers,
                const std::function<void(std::size_t)>& job);

// run_spread over the items 0 .. count - 1, `per_job` of them to a job: for
// many small items (a lookup, a short encoding), where a job each would cost
// more in hand-overs than the item itself.
void run_spread_in_batches(AsyncRuntime& runtime, std::size_t count, std::size_t per_job,
                           std::size_t helpers, const std::function<void(std::size_t)>& item);

// Sleeps for `duration` unless `stop` fires first; returns false when cancelled.
bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop);

}  // namespace nimbrel
