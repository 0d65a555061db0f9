#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>

#include <Eigen/Core>

namespace talvex::core {

// A non-owning reference to a callable taking a task index; copying it allocates nothing.
class TaskRef {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, TaskRef>>>
  TaskRef(F& f) : object_(&f), call_([](void* o, int i) { (*static_cast<F*>(o))(i); }) {}  // NOLINT
  void operator()(int index) const { call_(object_, index); }

 private:
  void* object_;
  void (*call_)(void*, int);
};

// Called now and then by a long call on the thread that made it (see stop_point); throws to
// abandon the call.
using StopCheck = std::function<void()>;

// While one lives on a thread, the engine calls made there share their work over the thread
// count in force when the outermost one began (thread_limit()), whatever the limit becomes
// meanwhile.
class CallThreads {
 public:
  CallThreads();
  ~CallThreads();
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;

 private:
  int outer_;
};

// While one lives on a thread, stop_point() on that thread runs `stop` (unless it is empty):
// the check of the call this thread makes. It is the scope of that call, so it also holds
// the call's thread count (CallThreads).
class StopScope {
 public:
  explicit StopScope(const StopCheck& stop);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  const StopCheck* outer_;
  CallThreads threads_;
};

// While one lives on a thread, stop_point() there does nothing: for work that must not be
// left half done (an optimizer step, clearing gradients after a call was abandoned).
class StopsHeld {
 public:
  StopsHeld();
  ~StopsHeld();
  StopsHeld(const StopsHeld&) = delete;
  StopsHeld& operator=(const StopsHeld&) = delete;
};

// A point where a long call may be abandoned. Runs the check of the thread's StopScope; when
// that throws, the parallel_tasks call whose task this thread runs is abandoned too: its
// tasks not yet started are dropped, and those under way end at their next stop_point (which
// throws there). The pool calls it between the tasks a thread runs and while the calling
// thread waits for workers; the engine between operations.
void stop_point();

// Operations of a pass (layers forward, tape records backward) between two stop_points: a
// long operation has stop points of its own (its tasks), so this bounds only a run of
// short ones (a deep network of narrow layers).
constexpr int kOperationsPerStopPoint = 16;

// The largest thread count OMP_NUM_THREADS or a limit may ask for.
constexpr int kMostThreads = 1024;

// Threads an engine call may spread its work over: within a call (CallThreads), the count it
// began with; otherwise thread_limit().
int available_threads();

// The thread count in force now: the limit set by set_thread_limit when there is one,
// otherwise OMP_NUM_THREADS when set to a whole number from 1 to kMostThreads, otherwise the
// CPUs the process may use (usable_cpus); 1 in a forked child (the parent's workers do not
// survive the fork).
int thread_limit();

// Limits the calls that begin from now on to `threads` (1 … kMostThreads), or lifts the
// limit (0). Workers start as the calls need them.
void set_thread_limit(int threads);

// Where this library keeps the limit: a copy of the engine linked into another module of
// the process can follow it (follow_thread_limit), so that one limit governs both pools.
std::atomic<int>* thread_limit_cell();

// Makes this library read and set its limit in `cell` (another copy's thread_limit_cell),
// from the next call on.
void follow_thread_limit(std::atomic<int>* cell);

// Workers the pool has started so far (none before a call first shares work).
int started_workers();

// The thread count that an OMP_NUM_THREADS text asks for: a whole number from 1 to
// kMostThreads, in decimal with optional blanks around it; 0 for no text, an empty one or
// "0" (the CPU count); -1 for anything else (not a number, out of range, a list such as "2,4").
int parse_thread_count(const char* text);

// The problem with OMP_NUM_THREADS, as a sentence for a warning, or "" when it is unset or
// a valid count.
std::string thread_setting_problem();

// Threads that a parallel_tasks call made here can use: 1 within a task of another call
// (whose tasks run on the calling thread), otherwise available_threads().
int threads_for_tasks();

// Runs task(0) … task(count - 1) on the calling thread and on whichever pool workers are
// idle, and returns when all have run. A worker that wakes late finds nothing left and is
// not waited for, so a busy core delays a call by at most the task it is running; idle
// workers sleep. A call made while the pool serves another (another thread's, or a nested
// one) runs every task itself. The first exception a task throws is rethrown here, once
// every task has run. A worker that cannot get memory for a task (std::bad_alloc) hands it
// back, and the calling thread runs it; that worker leaves the pool. The calling thread
// runs stop_point() between tasks and while it waits; when its check throws, the call ends
// with that exception as soon as the tasks under way have ended.
void parallel_tasks(int count, TaskRef task);

// Items [0, count) dealt to `runners` runners (tasks of one parallel_tasks call) in
// contiguous runs: each runner takes its own run from the front, then what is left of the
// others' from their backs, so that a runner mostly works on neighbouring items and a late
// one holds nobody up. Every item is handed out once.
class OwnedRuns {
 public:
  static constexpr int kMostRunners = 64;
  OwnedRuns(int count, int runners);
  // The next item for `runner` (< runners), or -1 once every item has been handed out.
  int next(int runner);

 private:
  // Whether an item of `run` was taken, from its front by its owner or from its back.
  bool take(int run, bool front, int& item);

  // end << 32 | first item not yet taken; a cache line each, as runners take items at once
  struct alignas(64) Run {
    std::atomic<std::uint64_t> state;
  };
  Run runs_[kMostRunners];
  int runners_;
};

// The thread's place in the pool: 0 outside it (the threads that call parallel_tasks), i on
// its i-th worker.
int thread_slot();

// Items that runners on workers could not finish for want of memory, for the others to take.
class ReturnedItems {
 public:
  // Room for one item per runner: a worker that hands one back leaves the pool.
  void put(int item);
  // A returned item, or -1 when there is none (without a lock when none was ever returned).
  int take();

 private:
  std::mutex mutex_;
  int items_[OwnedRuns::kMostRunners];
  std::atomic<int> count_{0};
  int taken_ = 0;
};

// Shares items [0, count) over the pool in runs, as parallel_runs does below, and calls
// body(next) once on each thread that takes part: next() gives that thread's next item, -1
// once every item has been handed out. For work that needs its own state on each thread
// (the graph and packing buffers of predict's row blocks).
template <class Body>
void parallel_runners(int count, Body&& body) {
  const int runners = std::min({threads_for_tasks(), count, OwnedRuns::kMostRunners});
  if (runners <= 1) {
    int i = 0;
    auto next = [&] {
      stop_point();
      return i < count ? i++ : -1;
    };
    body(next);
    return;
  }
  OwnedRuns runs(count, runners);
  ReturnedItems returned;
  auto run = [&](int) {
    const int runner = thread_slot() % runners;
    int current = -1;
    auto next = [&] {
      stop_point();
      current = returned.take();
      if (current < 0) current = runs.next(runner);
      return current;
    };
    try {
      body(next);
    } catch (const std::bad_alloc&) {
      // A worker hands its task back to the calling thread (parallel_tasks), which then
      // takes the item this one was working on as well.
      if (thread_slot() != 0 && current >= 0) returned.put(current);
      throw;
    }
  };
  parallel_tasks(runners, run);
}

// Runs item(0) … item(count - 1) over the pool as parallel_tasks does, but each thread takes
// its items from a run of neighbouring ones (the calling thread's is the first, each
// worker's the same from call to call), then helps with what is left of the others'. Items
// that share data in order (the pieces of a product that read one packed block) mostly run
// on one core.
template <class Item>
void parallel_runs(int count, Item&& item) {
  parallel_runners(count, [&](auto& next) {
    for (int i = next(); i >= 0; i = next()) item(i);
  });
}

// Blocks of preparation that several threads may need: the first to ask for a block does
// it, the others wait until it is done. What a block's preparation writes is visible to
// every thread that returns from ensure() for that block.
class PreparedOnce {
 public:
  static constexpr int kMostBlocks = 64;
  explicit PreparedOnce(int blocks);
  // Runs prepare() unless another thread has run it for `block` or is running it; returns
  // once the block is prepared. If prepare() throws, the block is left for the next asker.
  template <class Prepare>
  void ensure(int block, Prepare&& prepare) {
    if (!claim_or_wait(block)) return;
    try {
      prepare();
    } catch (...) {
      state_[block].store(kUnprepared, std::memory_order_release);
      throw;
    }
    state_[block].store(kReady, std::memory_order_release);
  }

 private:
  static constexpr int kUnprepared = 0, kPreparing = 1, kReady = 2;
  // True when this thread has claimed `block` and must prepare it; false once it is ready.
  bool claim_or_wait(int block);

  std::atomic<int> state_[kMostBlocks];
};

// Element-wise passes shorter than this stay on the calling thread (mid's 200 × 128 ReLU
// gradient and its batch gather on 8 Zen 5 threads, shared: its epoch 6% less; "Threads").
constexpr Eigen::Index kParallelElements = Eigen::Index{1} << 13;

// Passes shorter than this are shared only within a call that has shared work already (its
// products): their data is then spread over the cores' caches anyway. In a call whose
// products all run on the calling thread (a batch of one row), the data sits in that core's
// caches, and moving it to the others and back costs more than the pass (256-256-10, Adam,
// batch 1, on 8 Zen 5 threads: 50 µs a step shared, 20 alone). Longer passes (4 MiB of
// floats a stream) gain from more cores' bandwidth wherever their data is.
constexpr Eigen::Index kParallelElementsAlone = Eigen::Index{1} << 20;

// The threads an element-wise pass of `elements` may be shared over (1: the calling thread).
int threads_for_pass(Eigen::Index elements);

// Runs body(begin, end) over [0, size) in up to 2 × `threads` contiguous ranges (the whole on
// the calling thread for one thread or one range), dealt as parallel_runs deals items: one
// task a thread, each taking its own two ranges (the same from call to call), then helping
// with the others'. Each element is computed the same wherever it falls, so the result does
// not depend on who takes which range.
template <class Body>
void deal_ranges(Eigen::Index size, int threads, Body&& body) {
  const int ranges = static_cast<int>(std::min<Eigen::Index>(2 * Eigen::Index{threads}, size));
  if (threads <= 1 || ranges < 2) {
    body(Eigen::Index{0}, size);
    return;
  }
  parallel_runs(ranges, [&](int t) { body(size * t / ranges, size * (t + 1) / ranges); });
}

// Runs body(begin, end) over [0, size), in contiguous ranges shared out over the pool
// when the pass is long enough (threads_for_pass).
template <class Body>
void for_ranges(Eigen::Index size, Body&& body) {
  deal_ranges(size, threads_for_pass(size), body);
}

// for_ranges, named for passes over state kept from call to call, such as an optimizer's
// moments: each thread takes the same ranges from call to call, so the state stays in the
// caches of the core that updates it.
template <class Body>
void for_kept_ranges(Eigen::Index size, Body&& body) {
  for_ranges(size, body);
}

// Runs body(begin, end) over rows [0, rows) of rows × width elements, in contiguous row
// ranges shared out over the pool when there are enough elements, dealt as for_ranges deals
// its ranges.
template <class Body>
void for_row_ranges(Eigen::Index rows, Eigen::Index width, Body&& body) {
  deal_ranges(rows, threads_for_pass(rows * width), body);
}

}  // namespace talvex::core
