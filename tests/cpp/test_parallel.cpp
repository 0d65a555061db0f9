#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <set>
#include <chrono>
#include <new>
#include <utility>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/parallel.hpp"
#include "helpers.hpp"

using namespace talvex::core;

TEST(ParallelTasks, RunsEveryIndexExactlyOnce) {
  for (int count : {0, 1, 2, 7, 64, 100}) {
    std::vector<std::atomic<int>> runs(count), items(count);
    auto task = [&](int i) { runs[i].fetch_add(1); };
    parallel_tasks(count, task);
    parallel_runs(count, [&](int i) { items[i].fetch_add(1); });
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(runs[i].load(), 1) << "task " << i << " of " << count;
      EXPECT_EQ(items[i].load(), 1) << "item " << i << " of " << count;
    }
  }
}

// The element-wise sharers cover every element exactly once, short passes (on the calling
// thread) and long ones (in ranges over the pool) alike; the row sharer every row.
TEST(ElementRanges, CoverEveryElementExactlyOnce) {
  for (Eigen::Index size : {Eigen::Index{0}, Eigen::Index{1}, kParallelElements - 1, kParallelElements,
                            3 * kParallelElements + 7}) {
    std::vector<std::atomic<int>> plain(static_cast<std::size_t>(size)), kept(static_cast<std::size_t>(size));
    auto visit = [](std::vector<std::atomic<int>>& seen) {
      return [&seen](Eigen::Index begin, Eigen::Index end) {
        for (Eigen::Index i = begin; i < end; ++i) seen[static_cast<std::size_t>(i)].fetch_add(1);
      };
    };
    for_ranges(size, visit(plain));
    for_kept_ranges(size, visit(kept));
    for (Eigen::Index i = 0; i < size; ++i) {
      ASSERT_EQ(plain[static_cast<std::size_t>(i)].load(), 1) << "for_ranges, element " << i << " of " << size;
      ASSERT_EQ(kept[static_cast<std::size_t>(i)].load(), 1) << "for_kept_ranges, element " << i << " of " << size;
    }
  }
  // Rows of a width that makes the pass long enough to share, fewer rows than ranges included.
  for (Eigen::Index rows : {Eigen::Index{1}, Eigen::Index{2}, Eigen::Index{5}, Eigen::Index{200}}) {
    const Eigen::Index width = 2 * kParallelElements / rows + 1;
    std::vector<std::atomic<int>> seen(static_cast<std::size_t>(rows));
    for_row_ranges(rows, width, [&](Eigen::Index begin, Eigen::Index end) {
      for (Eigen::Index r = begin; r < end; ++r) seen[static_cast<std::size_t>(r)].fetch_add(1);
    });
    for (Eigen::Index r = 0; r < rows; ++r) {
      ASSERT_EQ(seen[static_cast<std::size_t>(r)].load(), 1) << "for_row_ranges, row " << r << " of " << rows;
    }
  }
}

// Jobs of very different sizes follow each other with nothing between them, so that workers
// still claiming tasks of one job see the next one published: every job runs each of its own
// tasks exactly once, and none with an index past its own count. (A worker that claimed by a
// count read from the wrong job would also take the job's tally of finished tasks past its
// count, and the call would not return.)
TEST(ParallelTasks, JobsBackToBackRunOnlyTheirOwnTasks) {
  const int counts[] = {64, 2, 33, 3, 17};
  int wrong_runs = 0, strays = 0;
  for (int job = 0; job < 4000; ++job) {
    const int count = counts[job % 5];
    std::vector<std::atomic<int>> runs(count);
    std::atomic<int> outside{0};
    auto task = [&](int i) {
      if (i < 0 || i >= count) {
        outside.fetch_add(1);
      } else {
        runs[i].fetch_add(1);
      }
    };
    parallel_tasks(count, task);
    strays += outside.load();
    for (int i = 0; i < count; ++i) wrong_runs += runs[i].load() != 1;
  }
  EXPECT_EQ(wrong_runs, 0);
  EXPECT_EQ(strays, 0);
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

// Runners on threads of their own take every item exactly once, whatever their number.
TEST(OwnedRuns, HandsOutEveryItemExactlyOnce) {
  for (const auto& [count, runners] : {std::pair{0, 1}, std::pair{1, 3}, std::pair{7, 2}, std::pair{64, 3},
                                       std::pair{1000, 8}, std::pair{5, OwnedRuns::kMostRunners}}) {
    OwnedRuns runs(count, runners);
    std::vector<std::atomic<int>> taken(count);
    std::vector<std::thread> threads;
    for (int r = 0; r < runners; ++r) {
      threads.emplace_back([&, r] {
        for (int item = runs.next(r); item >= 0; item = runs.next(r)) taken[item].fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(taken[i].load(), 1) << "item " << i << " of " << count << ", " << runners << " runners";
    }
  }
}

// A runner takes its own run from the front, then the others' from their backs.
TEST(OwnedRuns, ARunnerAloneTakesItsOwnRunFirstThenTheOthersFromTheBack) {
  OwnedRuns runs(10, 3);  // runs [0, 3), [3, 6), [6, 10)
  std::vector<int> order;
  for (int item = runs.next(1); item >= 0; item = runs.next(1)) order.push_back(item);
  EXPECT_EQ(order, (std::vector<int>{3, 4, 5, 9, 8, 7, 6, 2, 1, 0}));
}

// Of threads asking for the same blocks at once, one prepares each block and every thread
// sees what it wrote; a preparation that throws leaves its block to the next one to ask.
TEST(PreparedOnce, PreparesEachBlockOnceAndShowsItToEveryAsker) {
  constexpr int kBlocks = 16, kThreads = 4;
  PreparedOnce prepared(kBlocks);
  std::vector<int> written(kBlocks, 0);
  std::atomic<int> preparations{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) {
        const int block = (i + t) % kBlocks;
        prepared.ensure(block, [&] {
          preparations.fetch_add(1);
          written[block] = block + 1;
        });
        if (written[block] != block + 1) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(preparations.load(), kBlocks);
  EXPECT_EQ(wrong.load(), 0);

  PreparedOnce retried(1);
  EXPECT_THROW(retried.ensure(0, [] { throw std::runtime_error("preparation failed"); }), std::runtime_error);
  int runs = 0;
  retried.ensure(0, [&] { ++runs; });
  retried.ensure(0, [&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

// A call made from within a task of a call with several runs its tasks on its own thread, and
// says so beforehand.
TEST(ParallelTasks, ACallWithinATaskRunsOnItsOwnThread) {
  std::atomic<int> elsewhere{0}, threads_within{0};
  auto outer = [&](int) {
    threads_within.store(threads_for_tasks());
    const std::thread::id here = std::this_thread::get_id();
    auto inner = [&](int) {
      if (std::this_thread::get_id() != here) elsewhere.fetch_add(1);
    };
    parallel_tasks(8, inner);
  };
  parallel_tasks(2, outer);
  EXPECT_EQ(threads_within.load(), 1);
  EXPECT_EQ(elsewhere.load(), 0);
  EXPECT_EQ(threads_for_tasks(), available_threads());
  // A lone task is the call's only work: what it shares out may use the pool.
  auto lone = [&](int) { threads_within.store(threads_for_tasks()); };
  parallel_tasks(1, lone);
  EXPECT_EQ(threads_within.load(), available_threads());
}

// A worker that cannot get memory for a task hands it back and leaves the pool; the calling
// thread runs it, so the call completes as one thread alone would. Items of runs are handed
// back the same way, the one a worker was working on included.
TEST(ParallelTasks, WorkersWithoutMemoryHandTheirWorkBackToTheCallingThread) {
  constexpr int kCount = 200;
  std::vector<std::atomic<int>> finished(kCount), items(kCount);
  auto task = [&](int i) {
    if (thread_slot() != 0) throw std::bad_alloc();
    finished[i].fetch_add(1);
  };
  EXPECT_NO_THROW(parallel_tasks(kCount, task));
  EXPECT_NO_THROW(parallel_runs(kCount, [&](int i) {
    if (thread_slot() != 0) throw std::bad_alloc();
    items[i].fetch_add(1);
  }));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(finished[i].load(), 1) << "task " << i;
    EXPECT_EQ(items[i].load(), 1) << "item " << i;
  }
  // On the calling thread it is the call's failure.
  auto fails = [&](int i) {
    if (i == 0 && thread_slot() == 0) throw std::bad_alloc();
  };
  EXPECT_THROW(parallel_tasks(1, fails), std::bad_alloc);
  std::atomic<int> later{0};
  auto fine = [&](int) { later.fetch_add(1); };
  parallel_tasks(16, fine);
  EXPECT_EQ(later.load(), 16);
}

// The calling thread runs stop_point between the tasks it takes and while it waits: a stop
// check that throws ends the call with its exception, and tasks left unstarted are dropped
// while those under way end at their next stop_point. Without a check the tasks all run.
TEST(StopPoint, AStopCheckThatThrowsEndsTheCallAndDropsWhatIsLeft) {
  std::atomic<int> checks{0}, started{0};
  StopCheck stop = [&] {
    if (checks.fetch_add(1) + 1 >= 3) throw std::range_error("stop");
  };
  auto slow = [&](int) {
    started.fetch_add(1);
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      stop_point();
    }
  };
  {
    const StopScope scope(stop);
    EXPECT_THROW(parallel_tasks(1000, slow), std::range_error);
    EXPECT_THROW(parallel_runs(1000, slow), std::range_error);
  }
  EXPECT_LT(started.load(), 2000);
  started = 0;
  {
    const StopScope scope(stop);
    const StopsHeld held;  // an optimizer step: nothing stops it
    parallel_tasks(8, slow);
  }
  parallel_tasks(8, slow);  // outside a scope
  EXPECT_EQ(started.load(), 16);
}

// OMP_NUM_THREADS asks for a whole number of threads from 1 to kMostThreads; anything else
// leaves the CPU count in use.
TEST(ThreadSetting, OnlyAWholeNumberInRangeSetsTheThreadCount) {
  const std::pair<const char*, int> cases[] = {
      {nullptr, 0}, {"", 0}, {"0", 0}, {"1", 1}, {"  16 ", 16}, {"+4", 4}, {"1024", kMostThreads},
      {"1025", -1}, {"99999999999", -1}, {"4294967297", -1}, {"-3", -1}, {"abc", -1}, {"2,4", -1},
      {"4x", -1}, {"3.5", -1}, {" ", 0}, {"99999999999999999999999", -1}};
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_thread_count(text), expected) << (text ? text : "(unset)");
  }
}

namespace {

// The slots of the threads that ran a call's tasks.
template <class Call>
std::set<int> slots_taking_part(Call call) {
  std::mutex mutex;
  std::set<int> slots;
  call([&] {
    std::lock_guard<std::mutex> lock(mutex);
    slots.insert(thread_slot());
  });
  return slots;
}

// Restores the thread limit as it was when the test began.
struct LimitRestored {
  int limit = *thread_limit_cell();
  ~LimitRestored() { set_thread_limit(limit); }
};

}  // namespace

// A job asks only for the workers it can use: a call of n tasks runs on at most n threads,
// and under a limit of m on at most m, the calling thread and the first workers.
TEST(ParallelTasks, AJobTakesOnlyTheThreadsItCanUseAndTheLimitAllows) {
  if (available_threads() < 3) GTEST_SKIP() << "needs 3 threads";
  const LimitRestored restored;
  auto busy = [](auto record) {
    return [record](int) {
      record();
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
      while (std::chrono::steady_clock::now() < until) {
      }
    };
  };
  struct Case {
    int limit, tasks, most_slot;
  };
  const int all = available_threads();
  for (const Case& c : {Case{0, 2, 1}, Case{0, 64, all - 1}, Case{2, 64, 1}, Case{1, 64, 0}, Case{3, 2, 1}}) {
    set_thread_limit(c.limit);
    std::set<int> slots;
    for (int round = 0; round < 20; ++round) {
      const std::set<int> taking_part = slots_taking_part([&](auto record) {
        auto task = busy(record);
        parallel_tasks(c.tasks, task);
      });
      slots.insert(taking_part.begin(), taking_part.end());
    }
    EXPECT_LE(*slots.rbegin(), c.most_slot) << "limit " << c.limit << ", " << c.tasks << " tasks";
    EXPECT_EQ(*slots.begin(), 0);
  }
}

// A call keeps the thread count it began with while the limit changes; the next call takes
// the new one.
TEST(ThreadLimit, ACallFinishesWithTheCountItBeganWith) {
  const LimitRestored restored;
  set_thread_limit(3);
  {
    const CallThreads call;
    set_thread_limit(1);
    EXPECT_EQ(available_threads(), 3);
    EXPECT_EQ(thread_limit(), 1);
    {
      const CallThreads nested;  // a call within the call keeps the outer one's count
      EXPECT_EQ(available_threads(), 3);
    }
  }
  EXPECT_EQ(available_threads(), 1);
  const CallThreads next;
  EXPECT_EQ(available_threads(), 1);
}

// A copy of the engine that follows another's cell reads and sets the limit there.
TEST(ThreadLimit, FollowsTheCellOfAnotherCopy) {
  const LimitRestored restored;
  std::atomic<int>* own = thread_limit_cell();
  std::atomic<int> other{5};
  follow_thread_limit(&other);
  EXPECT_EQ(thread_limit(), 5);
  set_thread_limit(2);
  EXPECT_EQ(other.load(), 2);
  follow_thread_limit(own);
  EXPECT_EQ(thread_limit_cell(), own);
}

// Once a call that shared work has ended, the workers sleep: the process uses next to no CPU
// time while the calling thread sleeps too.
TEST(ParallelTasks, IdleWorkersSleep) {
  if (available_threads() < 2) GTEST_SKIP() << "needs 2 threads";
  std::atomic<int> ran{0};
  auto task = [&](int) { ran.fetch_add(1); };
  {
    const CallThreads call;
    for (int i = 0; i < 100; ++i) parallel_tasks(64, task);
  }
  ASSERT_GE(started_workers(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // longer than any look
  auto cpu_seconds = [] {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
  };
  const double before = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(cpu_seconds() - before, 0.01) << "workers kept a CPU busy with nothing to do";
}

// An element-wise pass is shared when it is long enough and its data is spread over the
// cores already (outside a call nothing tells, so it is), or when it is very long; within a
// call whose work has all stayed on the calling thread a mid-size pass stays there too.
TEST(ThreadsForPass, SharesAPassWhereItPays) {
  const int all = available_threads();
  if (all < 2) GTEST_SKIP() << "needs 2 threads";
  const Eigen::Index short_pass = kParallelElements - 1, mid = kParallelElements, long_pass = kParallelElementsAlone;
  EXPECT_EQ(threads_for_pass(short_pass), 1);
  EXPECT_EQ(threads_for_pass(mid), all);
  {
    const CallThreads call;  // nothing shared yet in this call
    EXPECT_EQ(threads_for_pass(mid), 1);
    EXPECT_EQ(threads_for_pass(long_pass), all);
    auto nothing = [](int) {};
    parallel_tasks(2 * all, nothing);  // a product shared
    EXPECT_EQ(threads_for_pass(mid), all);
    EXPECT_EQ(threads_for_pass(short_pass), 1);
  }
  {
    const CallThreads next;  // a new call starts over
    EXPECT_EQ(threads_for_pass(mid), 1);
  }
  auto within = [&](int) { EXPECT_EQ(threads_for_pass(long_pass), 1); };  // within a task: alone
  parallel_tasks(2, within);
}
