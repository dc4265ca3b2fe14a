/*
 * Runs tasks on a fixed set of threads that share one queue, one mutex and one stop source. A
 * separate timer thread only moves due tasks into that queue, so delayed work also runs on the
 * workers. Shutdown first refuses new tasks, then fires the token, then joins. The spreading
 * helpers at the end build on spawn and let the calling thread claim jobs from the same counter as
 * the workers.
 */
#include "infrastructure/async_runtime.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

namespace nimbrel {

std::size_t AsyncRuntime::default_worker_count() {
  // Commands block in network and database waits, so the pool is wider than the core count.
  return std::max<std::size_t>(8, 2 * std::thread::hardware_concurrency());
}

AsyncRuntime::AsyncRuntime(std::size_t worker_count) {
  worker_count = std::max<std::size_t>(1, worker_count);
  // The extra one is the timer thread. The count is set before any thread starts, since each
  // thread lowers it on ending.
  running_threads_ = worker_count + 1;
  workers_.reserve(worker_count);
  for (std::size_t i = 0; i < worker_count; ++i) {
    workers_.emplace_back([this](std::stop_token) {
      work(stop_.get_token());
      thread_ended();
    });
  }
  timer_thread_ = std::jthread([this](std::stop_token) {
    run_timers(stop_.get_token());
    thread_ended();
  });
}

AsyncRuntime::~AsyncRuntime() {
  begin_stop();
  // Destroying a jthread joins it, so this waits without limit for a task that ignores its token.
  workers_.clear();
  timer_thread_ = {};
}

void AsyncRuntime::begin_stop() {
  // Set before the token fires: a task queued before this is still seen by
  // the workers, one queued after it is dropped, never left in the queue.
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Not under the lock: the tasks' stop callbacks run inside request_stop.
  stop_.request_stop();
  ready_.notify_all();
  timers_changed_.notify_all();
}

bool AsyncRuntime::shut_down(std::chrono::milliseconds grace) {
  begin_stop();
  {
    std::unique_lock lock(mutex_);
    // Joining has no timeout, so the bounded wait is on the count; at zero the joins below finish
    // promptly.
    if (!threads_ended_.wait_for(lock, grace, [&] { return running_threads_ == 0; }))
      return false;
  }
  workers_.clear();
  timer_thread_ = {};
  return true;
}

void AsyncRuntime::thread_ended() {
  {
    std::lock_guard lock(mutex_);
    --running_threads_;
  }
  threads_ended_.notify_all();
}

void AsyncRuntime::spawn(Task task) {
  {
    std::lock_guard lock(mutex_);
    // No worker may be left to run it; the task goes out of scope below.
    if (stopping_)
      return;
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void AsyncRuntime::spawn_after(std::chrono::milliseconds delay, Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_)
      return;
    timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  timers_changed_.notify_one();
}

void AsyncRuntime::work(std::stop_token stop) {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      // After a stop, this wait still returns true while the queue holds tasks, so a worker leaves
      // only once it is empty.
      if (!ready_.wait(lock, stop, [&] { return !queue_.empty(); }))
        return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task(stop);
  }
}

void AsyncRuntime::run_timers(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (timers_.empty()) {
      timers_changed_.wait(lock, stop, [&] { return !timers_.empty(); });
      continue;
    }
    // A copy, because the map can change while the wait below has released the lock.
    const auto due = timers_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      // Wakes early only for a stop or a timer due sooner than this one; the loop then starts
      // again from the new first entry.
      timers_changed_.wait_until(lock, stop, due,
                                 [&] { return !timers_.empty() && timers_.begin()->first < due; });
      continue;
    }
    auto task = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    queue_.push_back(std::move(task));
    ready_.notify_one();
  }
}

namespace {
std::atomic<AsyncRuntime*> g_process_runtime{nullptr};
}  // namespace

AsyncRuntime& async_runtime() {
  static AsyncRuntime runtime;
  // Publishing the address lets shutdown tell whether a runtime exists without creating one.
  g_process_runtime.store(&runtime, std::memory_order_release);
  return runtime;
}

bool shut_down_async_runtime(std::chrono::milliseconds grace) {
  AsyncRuntime* runtime = g_process_runtime.load(std::memory_order_acquire);
  return runtime == nullptr || runtime->shut_down(grace);
}

bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // The predicate is never true, so a spurious wake-up resumes the wait and only the timeout or
  // the stop ends it.
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

void run_spread(AsyncRuntime& runtime, std::size_t count, std::size_t helpers,
                const std::function<void(std::size_t)>& job) {
  // A helper that starts after every job has been claimed touches nothing
  // but this shared record, which it keeps alive itself.
  struct Spread {
    std::atomic<std::size_t> next{0};
    std::size_t count = 0;
    const std::function<void(std::size_t)>* job = nullptr;
    std::mutex mutex;
    std::condition_variable all_done;
    std::size_t finished = 0;
    std::exception_ptr failure;

    void work() {
      std::size_t ran = 0;
      // fetch_add gives each index to one thread. A late helper gets an index of at least count
      // and never follows the job pointer, whose target may be gone by then.
      for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
        try {
          (*job)(i);
        } catch (...) {
          std::lock_guard lock(mutex);
          if (!failure)
            failure = std::current_exception();
        }
        ++ran;
      }
      if (ran == 0)
        return;
      // Added once per thread rather than once per job, which keeps the lock out of the loop. A
      // failure is stored before its job is counted here.
      std::lock_guard lock(mutex);
      finished += ran;
      if (finished == count)
        all_done.notify_all();
    }
  };
  if (count == 0)
    return;
  auto spread = std::make_shared<Spread>();
  spread->count = count;
  spread->job = &job;
  // The caller takes a share too, so count - 1 helpers are enough: a single job spawns none.
  for (std::size_t h = 0; h < std::min(helpers, count - 1); ++h)
    runtime.spawn([spread](std::stop_token) { spread->work(); });
  spread->work();
  std::unique_lock lock(spread->mutex);
  spread->all_done.wait(lock, [&] { return spread->finished == count; });
  if (spread->failure)
    std::rethrow_exception(spread->failure);
}

void run_spread_in_batches(AsyncRuntime& runtime, std::size_t count, std::size_t per_job,
                           std::size_t helpers, const std::function<void(std::size_t)>& item) {
  // Rounds up, so per_job must be at least 1: 257 items at 256 a job make 2 jobs, the second
  // covering only item 256.
  run_spread(runtime, (count + per_job - 1) / per_job, helpers, [&](std::size_t job) {
    const std::size_t end = std::min(count, (job + 1) * per_job);
    for (std::size_t i = job * per_job; i < end; ++i)
      item(i);
  });
}

}  // namespace nimbrel
