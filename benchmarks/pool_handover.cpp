// The pool's hand-over, alone: how long a job of empty tasks takes from the calling thread's
// start to its return, on as many threads as the engine chooses (OMP_NUM_THREADS, the CPUs),
// with the workers awake (jobs back to back within a call) and asleep (a pause between calls).
//
//   pool_handover [jobs] [microseconds a task]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/parallel.hpp"

using namespace talvex::core;
using Clock = std::chrono::steady_clock;

namespace {

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Percentiles 10, 50, 90 of `values`, in microseconds.
void report(const char* what, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  auto at = [&](double q) { return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))]; };
  std::printf("%-44s p10 %7.2f  p50 %7.2f  p90 %7.2f us\n", what, at(0.1), at(0.5), at(0.9));
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int threads = available_threads();
  std::printf("%d threads\n", threads);
  std::vector<std::atomic<int>> touched(64);
  const int work_us = argc > 2 ? std::atoi(argv[2]) : 0;
  auto task = [&](int i) {
    touched[static_cast<std::size_t>(i)].fetch_add(1, std::memory_order_relaxed);
    const auto until = Clock::now() + std::chrono::microseconds(work_us);
    while (Clock::now() < until) {
    }
  };
  for (int tasks : {1, threads, 2 * threads}) {
    std::vector<double> awake, asleep;
    {
      const CallThreads call;
      for (int j = 0; j < jobs; ++j) {
        const auto start = Clock::now();
        parallel_tasks(tasks, task);
        awake.push_back(micros(Clock::now() - start));
      }
    }
    for (int j = 0; j < 300; ++j) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const CallThreads call;
      const auto start = Clock::now();
      parallel_tasks(tasks, task);
      asleep.push_back(micros(Clock::now() - start));
    }
    char what[64];
    std::snprintf(what, sizeof what, "%d tasks of %d us, workers awake", tasks, work_us);
    report(what, awake);
    std::snprintf(what, sizeof what, "%d tasks of %d us, workers asleep", tasks, work_us);
    report(what, asleep);
  }
}
