#include "core/parallel.hpp"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/cpus.hpp"

namespace talvex::core {

namespace {

std::atomic<bool> in_forked_child{false};

void mark_forked_child() { in_forked_child.store(true, std::memory_order_relaxed); }

// Registered when the library is loaded, before any worker exists.
const bool fork_handler_installed = [] { return pthread_atfork(nullptr, nullptr, &mark_forked_child) == 0; }();

// Set while this thread runs a task of a parallel_tasks call.
thread_local bool running_a_task = false;

// 0 on threads outside the pool; i on the pool's i-th worker.
thread_local int slot_of_thread = 0;

// Marks the thread as running a task while it lives.
class RunningTask {
 public:
  RunningTask() : outer_(running_a_task) { running_a_task = true; }
  ~RunningTask() { running_a_task = outer_; }
  RunningTask(const RunningTask&) = delete;
  RunningTask& operator=(const RunningTask&) = delete;

 private:
  bool outer_;
};

int configured_threads() {
  if (const char* text = std::getenv("OMP_NUM_THREADS")) {
    const int n = std::atoi(text);
    if (n > 0) return n;
  }
  return usable_cpus();
}

// Tells the core that this thread is spinning.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  for (int i = 0; i < 64; ++i) __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Workers need little stack (product blocks keep at most a few hundred KB there): a
// modest one lets a large thread count start even under a tight address-space limit.
constexpr std::size_t kWorkerStackBytes = std::size_t{2} << 20;

// Workers whose stacks together take at most a quarter of the process's address-space
// limit, when one is set, so that the rest stays for the data.
int affordable_workers(int wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  const auto affordable = static_cast<rlim_t>(limit.rlim_cur / 4 / kWorkerStackBytes);
  return static_cast<int>(std::min<rlim_t>(static_cast<rlim_t>(std::max(wanted, 0)), affordable));
}

// How long an idle worker keeps watching for the next job, and a caller for the end of
// the pieces it left to the workers, before going to sleep.
constexpr std::chrono::microseconds kWatchForJob{1000};
// Looks (of about 0.8 microseconds each) that a watcher takes back to back, about 30
// microseconds, before it lets other threads run between looks: when the CPUs are shared
// (with other processes, or more threads than cores), the thread it waits for may need
// this core; with nothing else to run, a yield returns at once.
constexpr int kCloseLooks = 40;

// The pause after look number `look` of a watcher.
inline void pause_after_look(int look) {
  if (look < kCloseLooks) {
    cpu_relax();
  } else {
    std::this_thread::yield();
  }
}

// Watches until done() or the deadline, whichever comes first.
template <class Done>
void watch_until(std::chrono::steady_clock::time_point deadline, Done done) {
  for (int look = 0; !done(); ++look) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    pause_after_look(look);
  }
}

// Workers that sleep until a job is published, then claim its tasks one index at a time.
// A claim names the job's generation, so a worker that wakes after its job has ended
// claims nothing and never touches the finished job's task.
class Pool {
 public:
  // Starts up to `workers` threads; when the system refuses one, the pool carries on with
  // those already running (the caller always takes part, so none is needed at all).
  explicit Pool(int workers) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return;
    pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    for (int i = 0; i < affordable_workers(workers); ++i) {
      pthread_t thread;
      if (pthread_create(&thread, &attributes, &Pool::start, this) != 0) break;
      ++started_;
    }
    pthread_attr_destroy(&attributes);
  }

  int started() const { return started_; }

  // Runs the job with the calling thread's help; false when the pool is already serving one.
  bool try_run(int count, TaskRef task) {
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return false;
    std::uint32_t generation;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      task_ = task;  // a copy: a worker that wakes late must not read the caller's stack
      count_ = count;
      done_.store(0, std::memory_order_relaxed);
      failure_ = nullptr;
      generation = ++generation_;
      claims_.store(std::uint64_t{generation} << 32, std::memory_order_release);
    }
    wake_.notify_all();
    run_claimed(generation, count, task);
    // The other pieces are usually about to finish: watch for them before sleeping.
    watch_until(std::chrono::steady_clock::now() + kWatchForJob,
                [&] { return done_.load(std::memory_order_acquire) == count; });
    std::exception_ptr failure;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      finished_.wait(lock, [&] { return done_.load(std::memory_order_acquire) == count; });
      failure = failure_;
    }
    busy_.store(false, std::memory_order_release);
    if (failure) std::rethrow_exception(failure);
    return true;
  }

 private:
  static void* start(void* pool) {
    auto* self = static_cast<Pool*>(pool);
    slot_of_thread = self->next_slot_.fetch_add(1, std::memory_order_relaxed);
    self->work();
    return nullptr;
  }

  void work() {
    std::uint32_t seen = 0;
    for (;;) {
      wait_briefly_for_job_after(seen);
      std::optional<TaskRef> task;
      int count;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        task = task_;
        count = count_;
      }
      run_claimed(seen, count, *task);
    }
  }

  // Products of one batch follow each other closely: a worker that has just finished
  // watches for the next job for a moment before it goes to sleep.
  void wait_briefly_for_job_after(std::uint32_t seen) const {
    watch_until(std::chrono::steady_clock::now() + kWatchForJob,
                [&] { return static_cast<std::uint32_t>(claims_.load(std::memory_order_acquire) >> 32) != seen; });
  }

  // Claims and runs tasks of job `generation` until none is left.
  void run_claimed(std::uint32_t generation, int count, TaskRef task) {
    std::uint64_t state = claims_.load(std::memory_order_acquire);
    for (;;) {
      if (static_cast<std::uint32_t>(state >> 32) != generation) return;
      const int index = static_cast<int>(state & 0xffffffffu);
      if (index >= count) return;
      if (!claims_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel)) continue;
      try {
        const RunningTask running;
        task(index);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
      if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_.notify_one();
      }
      state = claims_.load(std::memory_order_acquire);
    }
  }

  int started_ = 0;
  std::atomic<int> next_slot_{1};
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  std::atomic<bool> busy_{false};
  std::atomic<std::uint64_t> claims_{0};  // generation << 32 | next unclaimed index
  std::atomic<int> done_{0};
  std::uint32_t generation_ = 0;
  std::optional<TaskRef> task_;
  int count_ = 0;
  std::exception_ptr failure_;
};

// Created on first use and kept for the life of the process.
Pool& pool() {
  static Pool* instance = new Pool(available_threads() - 1);
  return *instance;
}

}  // namespace

int available_threads() {
  if (in_forked_child.load(std::memory_order_relaxed)) return 1;
  static const int threads = configured_threads();
  return threads;
}

OwnedRuns::OwnedRuns(int count, int runners) : runners_(runners) {
  assert(runners >= 1 && runners <= kMostRunners && count >= 0);
  for (int r = 0; r < runners; ++r) {
    const auto first = static_cast<std::uint64_t>(static_cast<long long>(count) * r / runners);
    const auto end = static_cast<std::uint64_t>(static_cast<long long>(count) * (r + 1) / runners);
    runs_[r].state.store(end << 32 | first, std::memory_order_relaxed);
  }
}

bool OwnedRuns::take(int run, bool front, int& item) {
  std::uint64_t state = runs_[run].state.load(std::memory_order_relaxed);
  for (;;) {
    const auto first = static_cast<std::uint32_t>(state), end = static_cast<std::uint32_t>(state >> 32);
    if (first >= end) return false;
    const std::uint64_t taken = front ? state + 1 : state - (std::uint64_t{1} << 32);
    if (runs_[run].state.compare_exchange_weak(state, taken, std::memory_order_relaxed)) {
      item = static_cast<int>(front ? first : end - 1);
      return true;
    }
  }
}

int OwnedRuns::next(int runner) {
  int item;
  if (take(runner, true, item)) return item;
  for (int other = 1; other < runners_; ++other) {
    if (take((runner + other) % runners_, false, item)) return item;
  }
  return -1;
}

PreparedOnce::PreparedOnce(int blocks) {
  assert(blocks >= 0 && blocks <= kMostBlocks);
  for (int b = 0; b < blocks; ++b) state_[b].store(kUnprepared, std::memory_order_relaxed);
}

bool PreparedOnce::claim_or_wait(int block) {
  // Preparations are short (a block packs in 5 to 30 microseconds): the close looks cover
  // about that long.
  for (int look = 0;; ++look) {
    int state = state_[block].load(std::memory_order_acquire);
    if (state == kReady) return false;
    if (state == kUnprepared &&
        state_[block].compare_exchange_strong(state, kPreparing, std::memory_order_acquire)) {
      return true;
    }
    pause_after_look(look);
  }
}

int threads_for_tasks() { return running_a_task ? 1 : available_threads(); }

int thread_slot() { return slot_of_thread; }

void parallel_tasks(int count, TaskRef task) {
  if (count <= 1) {
    if (count == 1) task(0);  // a lone task may still share out work of its own
    return;
  }
  if (!running_a_task && available_threads() > 1 && pool().try_run(count, task)) return;
  const RunningTask running;
  for (int i = 0; i < count; ++i) task(i);
}

}  // namespace talvex::core
