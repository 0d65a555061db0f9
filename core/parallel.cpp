#include "core/parallel.hpp"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#endif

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

// What stop_point reads, in one thread-local record (one lookup in a shared library).
struct StopState {
  const StopCheck* check = nullptr;  // of the call this thread makes (StopScope)
  int held = 0;                      // StopsHeld alive on this thread
  // Whether the parallel_tasks call whose task this thread runs is being abandoned; null
  // outside tasks.
  std::atomic<bool>* job_abandoned = nullptr;
};
thread_local StopState stop_state;

// Thrown by stop_point within a task of an abandoned call, to end the task; the pool
// catches it.
struct TaskAbandoned {};

// Marks the thread as running a task of a job while it lives.
class InJob {
 public:
  explicit InJob(std::atomic<bool>& abandoned) : outer_(stop_state.job_abandoned) {
    stop_state.job_abandoned = &abandoned;
  }
  ~InJob() { stop_state.job_abandoned = outer_; }
  InJob(const InJob&) = delete;
  InJob& operator=(const InJob&) = delete;

 private:
  std::atomic<bool>* outer_;
};

int configured_threads() {
  const int n = parse_thread_count(std::getenv("OMP_NUM_THREADS"));
  return n > 0 ? n : usable_cpus();
}

// Tells the core that this thread is spinning (16 pauses: about half a microsecond on Zen 3,
// so that a watcher sees a new job soon after it is published).
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  for (int i = 0; i < 16; ++i) __builtin_ia32_pause();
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

// How long an idle worker keeps looking for the next job after its last one before it
// sleeps, and a caller for the end of the tasks it left to the workers. While the engine call
// that published the job runs on, the look lasts up to kLookInCall: waking a sleeping worker
// costs the waker about 10 microseconds and the worker 25 to 90 before it runs (on the Zen 5
// VM), more than most gaps between the jobs of a training step (the work of the calling
// thread alone). Once every such call has ended, a worker sleeps kLookBeforeSleep after its
// last job, so that calls which share no work, and the time between calls, cost no core.
constexpr std::chrono::microseconds kLookBeforeSleep{30};
constexpr std::chrono::microseconds kLookInCall{1000};

// The pause between two looks of a waiter: PreparedOnce's, whose preparations are short (a
// block packs in 5 to 30 microseconds), yield after about that long, since the thread they
// wait for may need this core when the CPUs are shared.
constexpr int kCloseLooks = 64;
inline void pause_after_look(int look) {
  if (look < kCloseLooks) {
    cpu_relax();
  } else {
    std::this_thread::yield();
  }
}

// Looks until done(), or until `since` is `patience()` old; true when done. Close looks
// first, then with yields between them, since the thread a waiter waits for may need this
// core when the CPUs are shared.
template <class Done, class Patience>
bool look_until(std::chrono::steady_clock::time_point since, Patience patience, Done done) {
  for (int look = 0;; ++look) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() - since >= patience()) return false;
    pause_after_look(look);
  }
}

// A 32-bit word a thread sleeps on until another changes it and wakes it: a futex on Linux,
// a mutex and condition variable elsewhere.
class Sleeper {
 public:
  std::atomic<std::uint32_t> word{0};

  // Sleeps while the word holds `value` (or returns at once when it no longer does); may
  // return early, so callers check again.
  void sleep_while(std::uint32_t value) {
#ifdef __linux__
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
#else
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return word.load(std::memory_order_acquire) != value; });
#endif
  }

  // Wakes the thread sleeping on the word, once the waker has changed it.
  void wake() {
#ifdef __linux__
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
    { std::lock_guard<std::mutex> lock(mutex_); }
    changed_.notify_one();
#endif
  }

 private:
#ifndef __linux__
  std::mutex mutex_;
  std::condition_variable changed_;
#endif
};

// The address space this process has mapped, in bytes (0 when it cannot be read).
std::size_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Under an address-space limit, what the workers may map between them: a quarter of the
// limit, so that the rest stays for the data. Each worker maps its stack, and, with most
// allocators, an arena of its own at its first allocation (64 MiB with glibc's), which
// this measures as the workers start.
class WorkerBudget {
 public:
  WorkerBudget() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    start_ = mapped_bytes();
    if (start_ == 0) return;  // nothing to measure by: the stacks' share alone holds them
    allowed_ = static_cast<std::size_t>(limit.rlim_cur / 4);
    limited_ = true;
  }
  bool limited() const { return limited_; }
  // Whether the workers started so far have taken what they may.
  bool spent() const {
    const std::size_t now = mapped_bytes();
    return limited_ && now > start_ && now - start_ >= allowed_;
  }

 private:
  bool limited_ = false;
  std::size_t start_ = 0, allowed_ = 0;
};

// Whether a first allocation on this thread succeeds (with glibc, the one that gives the
// thread its arena).
bool first_allocation_succeeds() {
  void* volatile block = std::malloc(64);
  const bool ok = block != nullptr;
  std::free(block);
  return ok;
}

// How often the calling thread runs stop_point while it waits for workers.
constexpr std::chrono::milliseconds kStopPointInterval{5};

// Workers that claim the tasks of a published job one index at a time. A job names the
// workers it asks for (the first `helpers`), and only those take part: each looks for jobs a
// moment after its last one, then sleeps until a job that asks for it wakes it. A claim
// names the job's generation, so a worker that wakes after its job has ended claims nothing
// and never touches the finished job's task. Workers start when a job first asks for them.
class Pool {
 public:
  // The most workers there can be (the calling thread is the call's other thread).
  static constexpr int kMostWorkers = kMostThreads - 1;

  Pool() {
    pthread_attr_init(&attributes_);
    pthread_attr_setstacksize(&attributes_, kWorkerStackBytes);
    pthread_attr_setdetachstate(&attributes_, PTHREAD_CREATE_DETACHED);
    handed_back_.reserve(kMostWorkers);  // never grows in a job
  }

  // Runs the job with the calling thread's help and up to `threads - 1` workers; false when
  // the pool is already serving one.
  bool try_run(int count, TaskRef task, int threads) {
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return false;
    const std::uint32_t generation = published_generation() + 1;  // only the caller holding busy_ publishes
    int helpers = std::min(threads, count) - 1;
    try {
      helpers = std::min(helpers, start_workers(helpers, generation));
    } catch (...) {
      busy_.store(false, std::memory_order_release);
      throw;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      JobSlot& slot = slot_of(generation);
      slot.task = task;  // a copy: a worker that wakes late must not read the caller's stack
      slot.count.store(count, std::memory_order_relaxed);
      slot.helpers.store(helpers, std::memory_order_relaxed);
      done_.store(0, std::memory_order_relaxed);
      failure_ = nullptr;
      abandoned_.store(false, std::memory_order_relaxed);
      handed_back_.clear();
    }
    // Published before the sleepers' words are read; a worker going to sleep marks its word
    // before it reads the generation (both in one total order), so none sleeps through it.
    claims_.store(std::uint64_t{generation} << 32, std::memory_order_seq_cst);
    wake_helpers_of(0, helpers);
    try {
      run_published(generation);
      finish(count, task);
    } catch (...) {
      // The stop check threw while this thread waited (or the thread is being ended):
      // nothing may leave before the tasks that read this thread's stack have ended.
      abandon(generation, count);
      busy_.store(false, std::memory_order_release);
      throw;
    }
    std::exception_ptr failure;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      failure = failure_;
    }
    busy_.store(false, std::memory_order_release);
    if (failure) std::rethrow_exception(failure);
    return true;
  }

  // Workers started so far (some may have left the pool since).
  int started() const { return started_; }

  // An engine call that shares work has begun, or has ended: while one runs, idle workers
  // look for its next job for longer (kLookInCall).
  void call_began() { open_calls_.fetch_add(1, std::memory_order_relaxed); }
  void call_ended() { open_calls_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  static constexpr std::uint32_t kAwake = 0, kAsleep = 1;

  // A worker's own line: the word it sleeps on, and the generation before the job it was
  // started for.
  struct alignas(64) Worker {
    Sleeper sleeper;
    std::uint32_t first_seen = 0;
  };

  struct Start {
    Pool* pool;
    int slot;
  };

  // Starts workers until there are `wanted` (when the system refuses one, or under an
  // address-space limit once the workers have mapped their share, no more start); returns
  // how many there are. Under such a limit the workers start one at a time, each making its
  // first allocation before the next starts (WorkerBudget).
  int start_workers(int wanted, std::uint32_t generation) {
    wanted = std::min(wanted, kMostWorkers);
    if (started_ >= wanted || !can_start_) return std::min(started_, wanted);
    if (!budget_) {
      budget_.emplace();
      settling_ = budget_->limited();
      affordable_ = affordable_workers(kMostWorkers);
    }
    while (started_ < std::min(wanted, affordable_)) {
      const int slot = started_ + 1;
      workers_[slot].first_seen = generation - 1;
      starts_[slot] = Start{this, slot};
      pthread_t thread;
      if (pthread_create(&thread, &attributes_, &Pool::start, &starts_[slot]) != 0) {
        can_start_ = false;
        break;
      }
      ++started_;
      if (settling_ && (!settled(started_) || budget_->spent())) {
        can_start_ = false;
        break;
      }
    }
    if (started_ >= affordable_) can_start_ = false;
    return std::min(started_, wanted);
  }

  static void* start(void* start) {
    const Start where = *static_cast<Start*>(start);
    Pool* self = where.pool;
    slot_of_thread = where.slot;
    if (self->settling_) {
      const bool ok = first_allocation_succeeds();
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        ++(ok ? self->settled_ : self->failed_);
      }
      self->started_up_.notify_all();
      if (!ok) return nullptr;
    }
    self->work(where.slot);
    return nullptr;
  }

  // Waits until the first `started` workers have made their first allocation; false when
  // one of them could not (it has ended).
  bool settled(int started) {
    std::unique_lock<std::mutex> lock(mutex_);
    started_up_.wait(lock, [&] { return settled_ + failed_ == started; });
    return failed_ == 0;
  }

  // A worker takes the job it sees published without the mutex: the claim itself tells
  // whether the job is still the one it read. It first wakes the workers below it in a tree
  // of the slots (slot s wakes 2s and 2s + 1), so that waking n sleepers costs no thread
  // more than two wake-ups and the last one runs after about log2(n) of them.
  void work(int slot) {
    Worker& me = workers_[slot];
    std::uint32_t seen = me.first_seen;
    for (;;) {
      seen = next_job(me, slot, seen);
      wake_helpers_of(slot, slot_of(seen).helpers.load(std::memory_order_relaxed));
      if (!run_published(seen)) return;  // it could not get memory: it leaves
    }
  }

  // Wakes those of the sleeping workers that `slot` wakes in the tree (the calling thread,
  // slot 0, wakes slot 1), up to slot `helpers`.
  void wake_helpers_of(int slot, int helpers) {
    if (slot == 0) {
      if (helpers >= 1) wake(workers_[1]);
      return;
    }
    for (int child = 2 * slot; child <= std::min(2 * slot + 1, helpers); ++child) wake(workers_[child]);
  }

  // How long a waiter looks before it sleeps (kLookInCall while a call that shares work runs).
  std::chrono::microseconds patience() const {
    return open_calls_.load(std::memory_order_relaxed) > 0 ? kLookInCall : kLookBeforeSleep;
  }

  // Whether the job of `generation` asks for worker `slot`. (Read from a later job's slot
  // the answer may be wrong, but then the claims fail anyway: that job has ended.)
  bool asks_for(std::uint32_t generation, int slot) const {
    return slot <= slot_of(generation).helpers.load(std::memory_order_relaxed);
  }

  // The generation of the next job after `seen` that asks for worker `slot`: looked for a
  // moment, then slept for.
  std::uint32_t next_job(Worker& me, int slot, std::uint32_t seen) {
    std::uint32_t found = seen;
    auto asked = [&] {
      const std::uint32_t generation = published_generation();
      if (generation == seen) return false;
      seen = generation;  // a job that does not ask for this worker is passed over
      if (!asks_for(generation, slot)) return false;
      found = generation;
      return true;
    };
    if (look_until(std::chrono::steady_clock::now(), [&] { return patience(); }, asked)) return found;
    for (;;) {
      me.sleeper.word.store(kAsleep, std::memory_order_seq_cst);
      if (asked()) {
        me.sleeper.word.store(kAwake, std::memory_order_relaxed);
        return found;
      }
      me.sleeper.sleep_while(kAsleep);
    }
  }

  // Wakes a worker that sleeps; one that is looking sees the job by itself.
  static void wake(Worker& worker) {
    if (worker.sleeper.word.load(std::memory_order_seq_cst) != kAsleep) return;
    if (worker.sleeper.word.exchange(kAwake, std::memory_order_seq_cst) == kAsleep) worker.sleeper.wake();
  }

  std::uint32_t published_generation() const {
    return static_cast<std::uint32_t>(claims_.load(std::memory_order_seq_cst) >> 32);
  }

  // Claims and runs tasks of job `generation` until none is left; false when this worker
  // handed a task back and leaves the pool. A claim is made by the count in the job's
  // slot, which is that job's until every task claimed has run (a claim made with a count
  // from a later job fails: the generation in claims_ has moved on by then), and the task
  // is read only once a claim has succeeded.
  bool run_published(std::uint32_t generation) {
    const JobSlot& slot = slot_of(generation);
    std::uint64_t state = claims_.load(std::memory_order_acquire);
    for (;;) {
      if (static_cast<std::uint32_t>(state >> 32) != generation) return true;
      const int index = static_cast<int>(state & 0xffffffffu);
      const int count = slot.count.load(std::memory_order_relaxed);
      if (index >= count) return true;
      if (!claims_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel)) continue;
      if (!run_one(index, count, *slot.task)) return false;
      state = claims_.load(std::memory_order_acquire);
    }
  }

  // The calling thread's end of a job: it runs the tasks that workers hand back, and checks
  // stop_point while it waits for the others.
  void finish(int count, TaskRef task) {
    // The other tasks are usually about to finish: look for them before sleeping.
    if (look_until(std::chrono::steady_clock::now(), [&] { return patience(); },
                   [&] { return done_.load(std::memory_order_acquire) == count; })) {
      return;
    }
    for (;;) {
      int index = -1;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        caller_sleeps_.store(true, std::memory_order_seq_cst);
        finished_.wait_for(lock, kStopPointInterval, [&] {
          return done_.load(std::memory_order_seq_cst) == count || !handed_back_.empty();
        });
        caller_sleeps_.store(false, std::memory_order_relaxed);
        if (done_.load(std::memory_order_acquire) == count) return;
        if (!handed_back_.empty()) {
          index = handed_back_.back();
          handed_back_.pop_back();
        }
      }
      if (index >= 0) {
        run_one(index, count, task);
      } else {
        stop_point();
      }
    }
  }

  // Ends a job early: drops its tasks not yet claimed or handed back, and waits for those
  // under way, which end at their next stop_point.
  void abandon(std::uint32_t generation, int count) {
    abandoned_.store(true, std::memory_order_relaxed);
    std::uint64_t state = claims_.load(std::memory_order_acquire);
    for (;;) {
      const int index = static_cast<int>(state & 0xffffffffu);
      if (static_cast<std::uint32_t>(state >> 32) != generation || index >= count) break;
      const std::uint64_t all = (std::uint64_t{generation} << 32) | static_cast<std::uint32_t>(count);
      if (claims_.compare_exchange_weak(state, all, std::memory_order_acq_rel)) {
        done_.fetch_add(count - index, std::memory_order_acq_rel);
        break;
      }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    caller_sleeps_.store(true, std::memory_order_seq_cst);
    for (;;) {
      done_.fetch_add(static_cast<int>(handed_back_.size()), std::memory_order_acq_rel);
      handed_back_.clear();
      if (done_.load(std::memory_order_seq_cst) == count) break;
      finished_.wait(lock);
    }
    caller_sleeps_.store(false, std::memory_order_relaxed);
  }

  // Runs task `index` of the job on this thread; false when this is a worker that could
  // not get memory for it and has handed it back.
  bool run_one(int index, int count, TaskRef task) {
    try {
      const RunningTask running;
      const InJob in_job(abandoned_);
      stop_point();
      task(index);
    } catch (const TaskAbandoned&) {
    } catch (const std::bad_alloc&) {
      if (slot_of_thread != 0) {
        hand_back(index);
        return false;
      }
      record(std::current_exception());
    } catch (...) {
      std::exception_ptr failure = std::current_exception();
      if (!failure) {  // not a C++ exception: the unwinding of a thread that is being ended
        task_done(count);
        throw;
      }
      record(failure);
    }
    task_done(count);
    return true;
  }

  void record(std::exception_ptr failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_) failure_ = std::move(failure);
  }

  // The last task wakes the calling thread if it has gone to sleep (it marks that before it
  // reads the count, in one total order with this thread's count and read).
  void task_done(int count) {
    if (done_.fetch_add(1, std::memory_order_seq_cst) + 1 == count &&
        caller_sleeps_.load(std::memory_order_seq_cst)) {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_.notify_all();
    }
  }

  // Leaves task `index` for the calling thread (room for it was reserved: each worker hands
  // back at most one task, then leaves).
  void hand_back(int index) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handed_back_.push_back(index);
    }
    finished_.notify_all();
  }

  pthread_attr_t attributes_;
  int started_ = 0;                  // workers started, in slots 1 … started_
  bool can_start_ = true;            // false once the system or the budget refused one
  int affordable_ = 0;               // workers whose stacks fit the address-space limit
  std::optional<WorkerBudget> budget_;  // measured when the first worker starts
  bool settling_ = false;            // whether each worker makes its first allocation as it starts
  int settled_ = 0, failed_ = 0;     // workers that made their first allocation, and that could not
  std::mutex mutex_;
  std::condition_variable finished_, started_up_;
  std::atomic<bool> caller_sleeps_{false};
  std::atomic<int> open_calls_{0};  // engine calls under way that have shared work
  std::atomic<bool> abandoned_{false};
  std::vector<int> handed_back_;
  std::atomic<bool> busy_{false};
  alignas(64) std::atomic<std::uint64_t> claims_{0};  // generation << 32 | next unclaimed index
  alignas(64) std::atomic<int> done_{0};
  // The job of a generation and of the one before it live in different slots, so that a
  // worker reading the count of a job that has just ended never reads it half rewritten.
  struct JobSlot {
    std::atomic<int> count{0};
    std::atomic<int> helpers{0};  // the workers it asks for: slots 1 … helpers
    std::optional<TaskRef> task;
  };
  JobSlot& slot_of(std::uint32_t generation) { return slots_[generation & 1]; }
  const JobSlot& slot_of(std::uint32_t generation) const { return slots_[generation & 1]; }
  JobSlot slots_[2];
  std::exception_ptr failure_;
  Worker workers_[kMostWorkers + 1];  // by slot; slot 0 is the calling thread's
  Start starts_[kMostWorkers + 1];
};

// Created on first use and kept for the life of the process.
Pool& pool() {
  static Pool* instance = new Pool();
  return *instance;
}

// The thread count in force when no limit is set: OMP_NUM_THREADS, or the usable CPUs.
int default_threads() {
  static const int threads = configured_threads();
  return threads;
}

// This library's limit, 0 for none; the limit it follows, another copy's once told to.
std::atomic<int> own_thread_limit{0};
std::atomic<std::atomic<int>*> followed_thread_limit{&own_thread_limit};

// The thread count of the engine call this thread makes (CallThreads), 0 outside one, and
// whether that call has shared work over the pool.
thread_local int threads_of_call = 0;
thread_local bool call_shares = false;

}  // namespace

int thread_limit() {
  if (in_forked_child.load(std::memory_order_relaxed)) return 1;
  const int limit = followed_thread_limit.load(std::memory_order_acquire)->load(std::memory_order_relaxed);
  return limit > 0 ? limit : default_threads();
}

void set_thread_limit(int threads) {
  assert(threads >= 0 && threads <= kMostThreads);
  followed_thread_limit.load(std::memory_order_acquire)->store(threads, std::memory_order_relaxed);
}

std::atomic<int>* thread_limit_cell() { return followed_thread_limit.load(std::memory_order_acquire); }

void follow_thread_limit(std::atomic<int>* cell) { followed_thread_limit.store(cell, std::memory_order_release); }

CallThreads::CallThreads() : outer_(threads_of_call) {
  if (outer_ == 0) threads_of_call = thread_limit();
}

CallThreads::~CallThreads() {
  threads_of_call = outer_;
  if (outer_ == 0 && call_shares) {
    call_shares = false;
    pool().call_ended();
  }
}

int available_threads() {
  if (in_forked_child.load(std::memory_order_relaxed)) return 1;
  return threads_of_call > 0 ? threads_of_call : thread_limit();
}

int started_workers() { return pool().started(); }

int threads_for_pass(Eigen::Index elements) {
  if (elements < kParallelElements || running_a_task) return 1;
  const bool data_spread = threads_of_call == 0 || call_shares;  // outside a call nothing tells
  return elements >= kParallelElementsAlone || data_spread ? available_threads() : 1;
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

void ReturnedItems::put(int item) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int count = count_.load(std::memory_order_relaxed);
  assert(count < OwnedRuns::kMostRunners);
  items_[count] = item;
  count_.store(count + 1, std::memory_order_release);
}

int ReturnedItems::take() {
  if (count_.load(std::memory_order_acquire) == 0) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  return taken_ < count_.load(std::memory_order_relaxed) ? items_[taken_++] : -1;
}

StopScope::StopScope(const StopCheck& stop) : outer_(stop_state.check) { stop_state.check = &stop; }

StopScope::~StopScope() { stop_state.check = outer_; }

StopsHeld::StopsHeld() { ++stop_state.held; }

StopsHeld::~StopsHeld() { --stop_state.held; }

void stop_point() {
  StopState& state = stop_state;
  if (state.held > 0) return;
  if (state.job_abandoned != nullptr && state.job_abandoned->load(std::memory_order_relaxed)) throw TaskAbandoned{};
  if (state.check == nullptr || !*state.check) return;
  try {
    (*state.check)();
  } catch (...) {
    if (state.job_abandoned != nullptr) state.job_abandoned->store(true, std::memory_order_relaxed);
    throw;
  }
}

int parse_thread_count(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '\0') return 0;
  if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != '+') return -1;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(p, &end, 10);
  if (end == p || errno == ERANGE) return -1;
  while (std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end != '\0' || value < 0 || value > kMostThreads) return -1;
  return static_cast<int>(value);  // 0 asks for the CPU count, as an unset variable does
}

std::string thread_setting_problem() {
  const char* text = std::getenv("OMP_NUM_THREADS");
  if (parse_thread_count(text) >= 0) return "";
  return "OMP_NUM_THREADS=" + std::string(text) + " is not a whole number from 1 to " +
         std::to_string(kMostThreads) + "; using the " + std::to_string(usable_cpus()) +
         " CPUs this process may run on";
}

int threads_for_tasks() { return running_a_task ? 1 : available_threads(); }

int thread_slot() { return slot_of_thread; }

void parallel_tasks(int count, TaskRef task) {
  if (count <= 1) {
    if (count == 1) task(0);  // a lone task may still share out work of its own
    return;
  }
  const int threads = running_a_task ? 1 : available_threads();
  if (threads > 1) {
    if (threads_of_call > 0 && !call_shares) {
      call_shares = true;
      pool().call_began();
    }
    if (pool().try_run(count, task, threads)) return;
  }
  // As on the pool: every task runs, then the first exception is rethrown.
  const RunningTask running;
  std::exception_ptr failure;
  for (int i = 0; i < count; ++i) {
    stop_point();
    try {
      task(i);
    } catch (const TaskAbandoned&) {
      throw;  // the call this one runs within is being abandoned
    } catch (...) {
      std::exception_ptr caught = std::current_exception();
      if (!caught) throw;  // not a C++ exception: the unwinding of a thread that is being ended
      if (!failure) failure = std::move(caught);
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace talvex::core
