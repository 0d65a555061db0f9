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

// How long an idle worker keeps watching for the next job, and a caller for the end of
// the pieces it left to the workers, before going to sleep.
constexpr std::chrono::microseconds kWatchForJob{1000};
// Looks (of about half a microsecond each) that a watcher takes back to back, about 30
// microseconds, before it lets other threads run between looks: when the CPUs are shared
// (with other processes, or more threads than cores), the thread it waits for may need
// this core; with nothing else to run, a yield returns at once.
constexpr int kCloseLooks = 64;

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
bool watch_until(std::chrono::steady_clock::time_point deadline, Done done) {
  for (int look = 0; !done(); ++look) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pause_after_look(look);
  }
  return true;
}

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

// Workers that sleep until a job is published, then claim its tasks one index at a time.
// A claim names the job's generation, so a worker that wakes after its job has ended
// claims nothing and never touches the finished job's task.
class Pool {
 public:
  // Starts up to `workers` threads; when the system refuses one, the pool carries on with
  // those already running (the caller always takes part, so none is needed at all). Under
  // an address-space limit the workers start one at a time, each making its first
  // allocation before the next starts, until they have mapped their share (WorkerBudget).
  explicit Pool(int workers) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return;
    pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    const int wanted = affordable_workers(workers);
    handed_back_.reserve(static_cast<std::size_t>(std::max(wanted, 0)));  // never grows in a job
    const WorkerBudget budget;
    settling_ = budget.limited();
    for (int i = 0; i < wanted; ++i) {
      pthread_t thread;
      if (pthread_create(&thread, &attributes, &Pool::start, this) != 0) break;
      ++started_;
      if (budget.limited() && (!settled(started_) || budget.spent())) break;
    }
    pthread_attr_destroy(&attributes);
  }

  // Runs the job with the calling thread's help; false when the pool is already serving one.
  bool try_run(int count, TaskRef task) {
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return false;
    std::uint32_t generation;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      generation = published_generation() + 1;  // only the caller holding busy_ publishes
      JobSlot& slot = slot_of(generation);
      slot.task = task;  // a copy: a worker that wakes late must not read the caller's stack
      slot.count.store(count, std::memory_order_relaxed);
      done_.store(0, std::memory_order_relaxed);
      failure_ = nullptr;
      abandoned_.store(false, std::memory_order_relaxed);
      handed_back_.clear();
      claims_.store(std::uint64_t{generation} << 32, std::memory_order_release);
    }
    wake_.notify_all();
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

 private:
  static void* start(void* pool) {
    auto* self = static_cast<Pool*>(pool);
    slot_of_thread = self->next_slot_.fetch_add(1, std::memory_order_relaxed);
    if (self->settling_) {
      const bool ok = first_allocation_succeeds();
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        ++(ok ? self->settled_ : self->failed_);
      }
      self->started_up_.notify_all();
      if (!ok) return nullptr;
    }
    self->work();
    return nullptr;
  }

  // Waits until the first `started` workers have made their first allocation; false when
  // one of them could not (it has ended).
  bool settled(int started) {
    std::unique_lock<std::mutex> lock(mutex_);
    started_up_.wait(lock, [&] { return settled_ + failed_ == started; });
    return failed_ == 0;
  }

  // A worker takes the job it sees published without the mutex (which it needs only to
  // sleep): the claim itself tells whether the job is still the one it read.
  void work() {
    std::uint32_t seen = 0;
    for (;;) {
      if (!watch_for_job_after(seen)) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return published_generation() != seen; });  // published under the lock
      }
      seen = published_generation();
      if (!run_published(seen)) return;  // it could not get memory: it leaves
    }
  }

  std::uint32_t published_generation() const {
    return static_cast<std::uint32_t>(claims_.load(std::memory_order_acquire) >> 32);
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
    // The other pieces are usually about to finish: watch for them before sleeping.
    watch_until(std::chrono::steady_clock::now() + kWatchForJob,
                [&] { return done_.load(std::memory_order_acquire) == count; });
    for (;;) {
      int index = -1;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait_for(lock, kStopPointInterval, [&] {
          return done_.load(std::memory_order_acquire) == count || !handed_back_.empty();
        });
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
    for (;;) {
      done_.fetch_add(static_cast<int>(handed_back_.size()), std::memory_order_acq_rel);
      handed_back_.clear();
      if (done_.load(std::memory_order_acquire) == count) return;
      finished_.wait(lock);
    }
  }

  // Products of one batch follow each other closely: a worker that has just finished
  // watches for the next job for a moment before it goes to sleep. True when one came.
  bool watch_for_job_after(std::uint32_t seen) const {
    return watch_until(std::chrono::steady_clock::now() + kWatchForJob,
                       [&] { return published_generation() != seen; });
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

  void task_done(int count) {
    if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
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

  int started_ = 0;
  bool settling_ = false;         // whether each worker makes its first allocation as it starts
  int settled_ = 0, failed_ = 0;  // workers that made their first allocation, and that could not
  std::atomic<int> next_slot_{1};
  std::mutex mutex_;
  std::condition_variable wake_, finished_, started_up_;
  std::atomic<bool> abandoned_{false};
  std::vector<int> handed_back_;
  std::atomic<bool> busy_{false};
  std::atomic<std::uint64_t> claims_{0};  // generation << 32 | next unclaimed index
  std::atomic<int> done_{0};
  // The job of a generation and of the one before it live in different slots, so that a
  // worker reading the count of a job that has just ended never reads it half rewritten.
  struct JobSlot {
    std::atomic<int> count{0};
    std::optional<TaskRef> task;
  };
  JobSlot& slot_of(std::uint32_t generation) { return slots_[generation & 1]; }
  const JobSlot& slot_of(std::uint32_t generation) const { return slots_[generation & 1]; }
  JobSlot slots_[2];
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
  if (!running_a_task && available_threads() > 1 && pool().try_run(count, task)) return;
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
