#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/parallel.hpp"
#include "core/product.hpp"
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

TEST(ProductInto, SharedProductMatchesTheSingleThreadedOneClosely) {
  // Large enough to be cut into pieces; each piece is an ordinary product.
  const Matrix a = Matrix::Random(300, 200), b = Matrix::Random(200, 250);
  if (available_threads() > 1) EXPECT_GT(product_tasks(300, 250, 200), 1);
  Matrix shared(300, 250), acc = Matrix::Ones(300, 250);
  product_into(a, b, shared, false);
  product_into(a, b, acc, true);
  const Matrix expected = a * b;
  EXPECT_TRUE(talvex::testing::near(shared, expected, 1e-4f));
  EXPECT_TRUE(talvex::testing::near(acc, expected + Matrix::Ones(300, 250), 1e-4f));
  const Matrix rhs = Matrix::Random(200, 3000);
  Matrix wide(20, 3000);
  product_into(a.topRows(20), rhs, wide, false);  // cut by columns
  EXPECT_TRUE(talvex::testing::near(wide, a.topRows(20) * rhs, 1e-4f));
}
