#include "infrastructure/async_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <vector>

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

TEST(AsyncRuntime, TimersFireInOrderAfterTheirDelay) {
  AsyncRuntime runtime(2);
  std::mutex m;
  std::vector<int> order;
  std::latch done(2);
  const auto start = std::chrono::steady_clock::now();
  runtime.spawn_after(60ms, [&](std::stop_token) {
    std::lock_guard l(m);
    order.push_back(2);
    done.count_down();
  });
  runtime.spawn_after(20ms, [&](std::stop_token) {
    std::lock_guard l(m);
    order.push_back(1);
    done.count_down();
  });
  done.wait();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(AsyncRuntime, SleepEndsEarlyWhenCancelled) {
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sleep_for(10s, stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  canceller.join();
  EXPECT_TRUE(sleep_for(1ms, std::stop_token{}));
}

TEST(AsyncRuntime, BlockOnReturnsTheValueAndRethrows) {
  AsyncRuntime runtime(1);
  EXPECT_EQ(runtime.block_on([] { return 42; }), 42);
  EXPECT_THROW(runtime.block_on([]() -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
}

TEST(AsyncRuntime, ShutdownFiresTheTokensOfRunningTasks) {
  std::atomic<bool> saw_stop{false};
  {
    AsyncRuntime runtime(1);
    std::latch started(1);
    runtime.spawn([&](std::stop_token stop) {
      started.count_down();
      saw_stop = !sleep_for(10s, stop);
    });
    started.wait();
  }
  EXPECT_TRUE(saw_stop);
}

// What the end of a process relies on: the running task's token fires, the
// queue is run out with the token fired, timers and later work are dropped,
// and every thread is joined before shut_down returns.
TEST(AsyncRuntime, ShutDownStopsRunsOutTheQueueAndDropsLaterWork) {
  AsyncRuntime runtime(1);
  std::latch started(1);
  std::atomic<bool> running_saw_stop{false};
  std::atomic<int> queued_ran_stopped{0};
  std::atomic<bool> timer_ran{false};
  std::atomic<bool> late_ran{false};
  runtime.spawn([&](std::stop_token stop) {
    started.count_down();
    running_saw_stop = !sleep_for(10s, stop);
  });
  for (int i = 0; i < 3; ++i)
    runtime.spawn([&](std::stop_token stop) { queued_ran_stopped += stop.stop_requested(); });
  runtime.spawn_after(10s, [&](std::stop_token) { timer_ran = true; });
  started.wait();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(runtime.shut_down(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(running_saw_stop);
  EXPECT_EQ(queued_ran_stopped, 3);
  auto held = std::make_shared<int>(0);
  runtime.spawn([&late_ran, held](std::stop_token) { late_ran = true; });
  runtime.spawn_after(1ms, [&late_ran, held](std::stop_token) { late_ran = true; });
  // Dropped at once, not kept in a queue nobody will run.
  EXPECT_EQ(held.use_count(), 1);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(late_ran);
  EXPECT_FALSE(timer_ran);
  // A second call, as the destructor makes, finds nothing left to do.
  EXPECT_TRUE(runtime.shut_down(0ms));
}

TEST(AsyncRuntime, ShutDownGivesUpOnATaskThatIgnoresItsToken) {
  AsyncRuntime runtime(2);
  std::latch started(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  runtime.spawn([&started, released](std::stop_token) {
    started.count_down();
    released.wait();
  });
  started.wait();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(runtime.shut_down(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  release.set_value();
  EXPECT_TRUE(runtime.shut_down(5s));
}

// Every job runs once; with the pool's only worker held up elsewhere the
// caller does them all itself instead of waiting for it.
TEST(AsyncRuntime, SpreadJobsRunOnceEvenWhenThePoolIsBusy) {
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "pool busy" : "pool idle");
    AsyncRuntime runtime(busy ? 1 : 4);
    std::promise<void> release;
    if (busy) {
      runtime.spawn([held = release.get_future().share()](std::stop_token) { held.wait(); });
    }
    std::vector<std::atomic<int>> runs(200);
    auto spread = std::async(std::launch::async, [&] {
      run_spread(runtime, runs.size(), 4, [&](std::size_t i) { ++runs[i]; });
    });
    EXPECT_EQ(spread.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    release.set_value();
    spread.wait();
    for (const auto& count : runs)
      EXPECT_EQ(count.load(), 1);
  }
}

// Batches cover every item once, whether the count fills its last batch,
// falls short of one or is none at all.
TEST(AsyncRuntime, BatchedSpreadRunsEveryItemOnce) {
  AsyncRuntime runtime(4);
  for (const std::size_t count : {0u, 1u, 255u, 256u, 257u, 1000u}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> runs(count);
    run_spread_in_batches(runtime, count, 256, 4, [&](std::size_t i) { ++runs[i]; });
    for (const auto& runs_of_item : runs)
      EXPECT_EQ(runs_of_item.load(), 1);
  }
}

// A job that throws costs none of the others, and the caller gets the exception.
TEST(AsyncRuntime, SpreadJobsHandAFailureToTheCaller) {
  AsyncRuntime runtime(4);
  std::vector<std::atomic<int>> runs(200);
  try {
    run_spread(runtime, runs.size(), 4, [&](std::size_t i) {
      ++runs[i];
      if (i == 57)
        throw std::runtime_error("job 57");
    });
    ADD_FAILURE() << "the failure was lost";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "job 57");
  }
  for (const auto& count : runs)
    EXPECT_EQ(count.load(), 1);
}

}  // namespace
}  // namespace nimbrel
