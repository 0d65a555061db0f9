#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/parallel.hpp"
#include "helpers.hpp"

using namespace talvex::core;

TEST(ParallelTasks, RunsEveryIndexExactlyOnce) {
  for (int count : {0, 1, 2, 7, 64}) {
    std::vector<std::atomic<int>> runs(count);
    auto task = [&](int i) { runs[i].fetch_add(1); };
    parallel_tasks(count, task);
    for (int i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << "index " << i << " of " << count;
  }
}

TEST(ParallelTasks, RethrowsAfterEveryTaskHasRun) {
  std::atomic<int> finished{0};
  auto task = [&](int i) {
    finished.fetch_add(1);
    if (i == 3) throw std::runtime_error("task 3 failed");
  };
  EXPECT_THROW(parallel_tasks(8, task), std::runtime_error);
  EXPECT_EQ(finished.load(), 8);
  auto fine = [&](int) { finished.fetch_add(1); };
  parallel_tasks(4, fine);  // the pool is usable afterwards
  EXPECT_EQ(finished.load(), 12);
}

TEST(ParallelTasks, NestedAndConcurrentCallsComplete) {
  std::atomic<int> inner_runs{0};
  auto inner = [&](int) { inner_runs.fetch_add(1); };
  auto outer = [&](int) { parallel_tasks(5, inner); };
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) callers.emplace_back([&] { parallel_tasks(6, outer); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(inner_runs.load(), 4 * 6 * 5);
}
