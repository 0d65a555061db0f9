// What moving freshly written data between cores costs on this machine, which is what
// bounds the engine's scaling once a product's arithmetic is shared out. Built with
// -DKESTRIX_BUILD_BENCHMARKS=ON:
//   build/cpp/core_latency [CPU ...]      (default: every CPU this process may use)
// For every pair of the CPUs: the time to hand a cache line from one to the other (half a
// round trip of two threads taking turns on one atomic). Then, for the first CPU against
// each other one: how fast a thread reads 1 MiB that the other CPU's thread has just
// written, against reading it after writing it itself.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Half the mean round trip, in ns, of a line bounced `rounds` times between threads on a and b.
double handover_ns(int a, int b, int rounds) {
  alignas(64) std::atomic<int> turn{0};
  std::thread other([&] {
    pin_to(b);
    for (int i = 0; i < rounds; ++i) {
      while (turn.load(std::memory_order_acquire) != 2 * i + 1) {
      }
      turn.store(2 * i + 2, std::memory_order_release);
    }
  });
  pin_to(a);
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    turn.store(2 * i + 1, std::memory_order_release);
    while (turn.load(std::memory_order_acquire) != 2 * i + 2) {
    }
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  other.join();
  return ns / rounds / 2.0;
}

// GB/s of summing `buffer` on `reader` right after a thread on `writer` filled it (best of 5).
double read_after_write_gbs(int writer, int reader, std::vector<float>& buffer) {
  double best = 0.0;
  for (int round = 0; round < 5; ++round) {
    std::thread fill([&] {
      pin_to(writer);
      for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<float>(i + round);
    });
    fill.join();
    pin_to(reader);
    const auto start = Clock::now();
    float sum[64] = {};  // eight chains of vector adds, so that the adds keep up with the reads
    for (std::size_t i = 0; i + 64 <= buffer.size(); i += 64) {
      for (int j = 0; j < 64; ++j) sum[j] += buffer[i + j];
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    volatile float keep = sum[0];
    (void)keep;
    best = std::max(best, buffer.size() * sizeof(float) / seconds / 1e9);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> cpus;
  for (int i = 1; i < argc; ++i) cpus.push_back(std::atoi(argv[i]));
  if (cpus.empty()) {
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
    }
  }
  const int n = static_cast<int>(cpus.size());
  if (n < 2) {
    std::printf("needs two CPUs or more\n");
    return 1;
  }
  std::printf("hand-over of a cache line, ns (row: first CPU, column: second)\n     ");
  for (int c : cpus) std::printf("%5d", c);
  std::printf("\n");
  std::vector<double> all;
  for (int i = 0; i < n; ++i) {
    std::printf("%5d", cpus[i]);
    for (int j = 0; j < n; ++j) {
      if (j <= i) {
        std::printf("%5s", "");
        continue;
      }
      const double ns = handover_ns(cpus[i], cpus[j], 20000);
      all.push_back(ns);
      std::printf("%5.0f", ns);
    }
    std::printf("\n");
  }
  std::sort(all.begin(), all.end());
  const auto near = std::count_if(all.begin(), all.end(), [](double ns) { return ns < 120.0; });
  std::printf("pairs: %zu, min %.0f ns, median %.0f ns, max %.0f ns; under 120 ns: %ld\n", all.size(), all.front(),
              all[all.size() / 2], all.back(), static_cast<long>(near));

  std::vector<float> buffer(std::size_t{1} << 18);  // 1 MiB
  const int home = cpus[0];
  std::printf("\nreading 1 MiB on CPU %d: written by CPU %d itself %.1f GB/s\n", home, home,
              read_after_write_gbs(home, home, buffer));
  for (int j = 1; j < n; ++j) {
    std::printf("  written by CPU %d: %.1f GB/s\n", cpus[j], read_after_write_gbs(cpus[j], home, buffer));
  }
  return 0;
}
