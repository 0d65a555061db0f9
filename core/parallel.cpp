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
#include <new>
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

// Workers that run the tasks of a published job. A job names the workers it asks for (the
// first `helpers`), and only those take part: each looks for jobs a moment after its last
// one, then sleeps until a job that asks for it wakes it. The tasks are dealt in contiguous
// runs, one per taking part thread (the calling thread's run is the first, worker s's the
// s-th); each thread claims the tasks of its own run, then whatever is left of the others',
// so that a thread that comes late finds its run taken and is not waited for. Claims are
// made on each run's own word, and each worker counts the tasks it finished on a line of its
// own, which the calling thread sums: no word is written by every thread of a job. A claim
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
    const std::uint32_t generation = published_.generation.load(std::memory_order_relaxed) + 1;
    int helpers = std::min(threads, count) - 1;
    try {
      helpers = std::min(helpers, start_workers(helpers, generation));
    } catch (...) {
      busy_.store(false, std::memory_order_release);
      throw;
    }
    const Job job = publish(generation, count, helpers, task);
    wake_helpers_of(0, helpers);
    try {
      run_tasks(job, 0);
      finish(job);
    } catch (...) {
      // The stop check threw while this thread waited (or the thread is being ended):
      // nothing may leave before the tasks that read this thread's stack have ended.
      abandon(job);
      end_job(job);
      throw;
    }
    std::exception_ptr failure = std::move(failure_);  // every task has ended: nobody records now
    failure_ = nullptr;
    end_job(job);
    if (failure) std::rethrow_exception(failure);
    return true;
  }

  // Workers started so far (some may have left the pool since).
  int started() const { return started_; }

  // An engine call that shares work has begun, or has ended: while one runs, idle workers
  // look for its next job for longer (kLookInCall).
  void call_began() { published_.open_calls.fetch_add(1, std::memory_order_relaxed); }
  void call_ended() { published_.open_calls.fetch_sub(1, std::memory_order_relaxed); }

 private:
  static constexpr std::uint32_t kAwake = 0, kAsleep = 1;
  // What take() returns when a run has no task left, and when the job has ended.
  static constexpr int kRunTaken = -1, kJobOver = -2;

  // A worker's own line: the word it sleeps on, and the generation before the job it was
  // started for.
  struct alignas(64) Worker {
    Sleeper sleeper;
    std::uint32_t first_seen = 0;
  };

  // The claims of a run, on a line of its own: generation << 32 | the next index to claim,
  // for the job of that generation (another generation's word: nothing claimed yet).
  struct alignas(64) Run {
    std::atomic<std::uint64_t> claims{0};
  };

  // Tasks a worker has finished, ever: written by that worker alone, on a line of its own.
  struct alignas(64) Finished {
    std::atomic<std::uint64_t> tasks{0};
  };

  // What a job is, as one thread sees it once it has checked that the job was published.
  struct Job {
    std::uint32_t generation;
    int count;
    int runs;  // the calling thread and the workers asked for
    // First task of run r; run `runs` begins at the count.
    int first(int run) const { return static_cast<int>(static_cast<long long>(count) * run / runs); }
  };

  struct Start {
    Pool* pool;
    int slot;
  };

  // Writes the job into the slot of its generation and publishes it; returns it.
  Job publish(std::uint32_t generation, int count, int helpers, TaskRef task) {
    JobFields& fields = published_.of(generation);
    new (fields.task) TaskRef(task);  // a copy: a worker that wakes late must not read the caller's stack
    // Released, so that a worker that reads them from a later job finds the generation moved on.
    fields.count.store(count, std::memory_order_release);
    fields.helpers.store(helpers, std::memory_order_release);
    if (rare_.abandoned.load(std::memory_order_relaxed)) rare_.abandoned.store(false, std::memory_order_relaxed);
    caller_done_ = 0;
    if ((generation & (kRunsRefreshEvery - 1)) == 0) refresh_runs(generation);
    // Published before the sleepers' words are read; a worker going to sleep marks its word
    // before it reads the generation (both in one total order), so none sleeps through it.
    published_.generation.store(generation, std::memory_order_seq_cst);
    return Job{generation, count, helpers + 1};
  }

  // Generations are 32 bits: a run's word that no job touched for a multiple of 2^32 jobs
  // would read as the next job's own, already claimed, and that job would wait for tasks
  // nobody claims. So every kRunsRefreshEvery jobs, before the job is published, every run's
  // word is set to the job before, claimed to its end (a worker still looking at that job
  // finds its run taken): no word is then ever much more than 2^30 jobs old.
  static constexpr std::uint32_t kRunsRefreshEvery = std::uint32_t{1} << 30;
  void refresh_runs(std::uint32_t generation) {
    const std::uint64_t all_claimed = std::uint64_t{generation - 1} << 32 | 0x7fffffffu;
    for (Run& run : runs_) run.claims.store(all_claimed, std::memory_order_release);
  }

  // Takes what the workers of `job` finished into the tally and lets the next caller in.
  void end_job(const Job& job) {
    for (int s = 1; s < job.runs; ++s) counted_[s] = tallies_[s].tasks.load(std::memory_order_relaxed);
    busy_.store(false, std::memory_order_release);
  }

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

  // A worker takes the job it sees published without a lock: the claims themselves tell
  // whether the job is still the one it read. It first wakes the workers below it in a tree
  // of the slots (slot s wakes 2s and 2s + 1), so that waking n sleepers costs no thread
  // more than two wake-ups and the last one runs after about log2(n) of them.
  void work(int slot) {
    Worker& me = workers_[slot];
    std::uint32_t seen = me.first_seen;
    for (;;) {
      const Job job = next_job(me, slot, seen);
      seen = job.generation;
      wake_helpers_of(slot, job.runs - 1);
      if (!run_tasks(job, slot)) return;  // it could not get memory: it leaves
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
    return published_.open_calls.load(std::memory_order_relaxed) > 0 ? kLookInCall : kLookBeforeSleep;
  }

  // Reads the job of `generation` into `job`; false when a later one has been published
  // meanwhile (its slot may then hold another job's fields).
  bool read_job(std::uint32_t generation, Job& job) const {
    const JobFields& fields = published_.of(generation);
    job.generation = generation;
    job.count = fields.count.load(std::memory_order_acquire);
    job.runs = fields.helpers.load(std::memory_order_acquire) + 1;
    return published_.generation.load(std::memory_order_acquire) == generation;
  }

  // The next job after generation `seen` that asks for worker `slot`: looked for a moment,
  // then slept for.
  Job next_job(Worker& me, int slot, std::uint32_t seen) {
    Job job{};
    auto asked = [&] {
      const std::uint32_t generation = published_.generation.load(std::memory_order_seq_cst);
      if (generation == seen) return false;
      seen = generation;  // a job that does not ask for this worker is passed over
      return read_job(generation, job) && slot < job.runs;
    };
    if (look_until(std::chrono::steady_clock::now(), [&] { return patience(); }, asked)) return job;
    for (;;) {
      me.sleeper.word.store(kAsleep, std::memory_order_seq_cst);
      if (asked()) {
        me.sleeper.word.store(kAwake, std::memory_order_relaxed);
        return job;
      }
      me.sleeper.sleep_while(kAsleep);
    }
  }

  // Wakes a worker that sleeps; one that is looking sees the job by itself.
  static void wake(Worker& worker) {
    if (worker.sleeper.word.load(std::memory_order_seq_cst) != kAsleep) return;
    if (worker.sleeper.word.exchange(kAwake, std::memory_order_seq_cst) == kAsleep) worker.sleeper.wake();
  }

  // Claims the next task of run `run` of `job`: its index, kRunTaken when the run has none
  // left, kJobOver when the job has ended. The first claim on a run in a job finds the
  // word of an earlier generation; it claims the run's first task only while the job is
  // still the one published (read after the word, so the word cannot have been written for
  // a later job), and a claim on a word of the job's own generation fails once the job has
  // ended, since by then every run of it has been claimed to its end.
  int take(const Job& job, int run) {
    std::atomic<std::uint64_t>& word = runs_[run].claims;
    const std::uint64_t generation = std::uint64_t{job.generation} << 32;
    const int end = job.first(run + 1);
    std::uint64_t state = word.load(std::memory_order_acquire);
    for (;;) {
      int index;
      std::uint64_t claimed;
      if ((state >> 32) == job.generation) {
        index = static_cast<int>(state & 0xffffffffu);
        if (index >= end) return kRunTaken;
        claimed = state + 1;
      } else {
        if (published_.generation.load(std::memory_order_acquire) != job.generation) return kJobOver;
        index = job.first(run);
        claimed = generation | static_cast<std::uint32_t>(index + 1);
      }
      if (word.compare_exchange_weak(state, claimed, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return index;
      }
    }
  }

  // Runs tasks of `job` on this thread (runner `me`: its slot, 0 for the calling thread):
  // those of its own run, then what is left of the others'. False when this worker handed
  // a task back and leaves the pool.
  bool run_tasks(const Job& job, int me) {
    for (int k = 0; k < job.runs; ++k) {
      const int run = me + k < job.runs ? me + k : me + k - job.runs;
      for (;;) {
        const int index = take(job, run);
        if (index == kJobOver) return true;
        if (index == kRunTaken) break;
        if (!run_one(index, job, me)) return false;
      }
    }
    return true;
  }

  // Tasks of `job` finished so far, by every thread (the workers' from their tallies; read in
  // one total order with the tallies' writes where the calling thread is about to sleep).
  int tasks_finished(const Job& job, std::memory_order order = std::memory_order_acquire) const {
    std::uint64_t finished = static_cast<std::uint64_t>(caller_done_);
    for (int s = 1; s < job.runs; ++s) finished += tallies_[s].tasks.load(order) - counted_[s];
    return static_cast<int>(finished);
  }

  // The calling thread's end of a job, once every task has been claimed: it runs the tasks
  // that workers hand back, and checks stop_point while it waits for the others.
  void finish(const Job& job) {
    // The other tasks are usually about to finish: look for them before sleeping.
    look_until(std::chrono::steady_clock::now(), [&] { return patience(); }, [&] {
      return tasks_finished(job) == job.count || rare_.handed_back.load(std::memory_order_acquire) > 0;
    });
    for (;;) {
      if (tasks_finished(job) == job.count) return;
      int index = -1;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (handed_back_.empty()) {
          rare_.caller_sleeps.store(true, std::memory_order_seq_cst);
          finished_.wait_for(lock, kStopPointInterval, [&] {
            return tasks_finished(job, std::memory_order_seq_cst) == job.count || !handed_back_.empty();
          });
          rare_.caller_sleeps.store(false, std::memory_order_relaxed);
        }
        if (!handed_back_.empty()) {
          index = handed_back_.back();
          handed_back_.pop_back();
          rare_.handed_back.store(static_cast<int>(handed_back_.size()), std::memory_order_relaxed);
        }
      }
      if (index >= 0) {
        run_one(index, job, 0);
      } else if (tasks_finished(job) != job.count) {
        stop_point();
      }
    }
  }

  // Claims every task of `job` still unclaimed in run `run`; returns how many.
  int drop_run(const Job& job, int run) {
    std::atomic<std::uint64_t>& word = runs_[run].claims;
    const int end = job.first(run + 1);
    std::uint64_t state = word.load(std::memory_order_acquire);
    for (;;) {
      const int next = (state >> 32) == job.generation ? static_cast<int>(state & 0xffffffffu) : job.first(run);
      if (next >= end) return 0;
      const std::uint64_t all = (std::uint64_t{job.generation} << 32) | static_cast<std::uint32_t>(end);
      if (word.compare_exchange_weak(state, all, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return end - next;
      }
    }
  }

  // Ends a job early: drops its tasks not yet claimed or handed back, and waits for those
  // under way, which end at their next stop_point.
  void abandon(const Job& job) {
    rare_.abandoned.store(true, std::memory_order_relaxed);
    for (int run = 0; run < job.runs; ++run) caller_done_ += drop_run(job, run);
    std::unique_lock<std::mutex> lock(mutex_);
    rare_.caller_sleeps.store(true, std::memory_order_seq_cst);
    for (;;) {
      caller_done_ += static_cast<int>(handed_back_.size());
      handed_back_.clear();
      rare_.handed_back.store(0, std::memory_order_relaxed);
      if (tasks_finished(job, std::memory_order_seq_cst) == job.count) break;
      finished_.wait(lock);
    }
    rare_.caller_sleeps.store(false, std::memory_order_relaxed);
  }

  // Runs task `index` of the job on this thread (runner `me`); false when this is a worker
  // that could not get memory for it and has handed it back.
  bool run_one(int index, const Job& job, int me) {
    try {
      const RunningTask running;
      const InJob in_job(rare_.abandoned);
      stop_point();
      TaskRef task = published_.of(job.generation).task_ref();  // the job's until this task has ended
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
        task_done(me);
        throw;
      }
      record(failure);
    }
    task_done(me);
    return true;
  }

  void record(std::exception_ptr failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_) failure_ = std::move(failure);
  }

  // Counts a task done on runner `me`'s tally. A worker then wakes the calling thread if it
  // has gone to sleep (it marks that before it reads the tallies, in one total order with
  // this thread's count and read).
  void task_done(int me) {
    if (me == 0) {
      ++caller_done_;
      return;
    }
    std::atomic<std::uint64_t>& tasks = tallies_[me].tasks;
    tasks.store(tasks.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
    if (rare_.caller_sleeps.load(std::memory_order_seq_cst)) {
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
      rare_.handed_back.store(static_cast<int>(handed_back_.size()), std::memory_order_release);
    }
    finished_.notify_all();
  }

  // The fields of a job; the job of a generation and of the one before it live in different
  // slots, so that a worker reading the fields of a job that has just ended never reads
  // them half rewritten (and finds out, as the generation has moved on).
  struct JobFields {
    std::atomic<int> count{0};
    std::atomic<int> helpers{0};  // the workers it asks for: slots 1 … helpers
    alignas(TaskRef) unsigned char task[sizeof(TaskRef)];
    TaskRef task_ref() const { return *std::launder(reinterpret_cast<const TaskRef*>(task)); }
  };

  // What a looking worker reads, in one line: the generation of the job published last, the
  // fields of that job and of the one before it, and whether an engine call is under way.
  struct alignas(64) Published {
    std::atomic<std::uint32_t> generation{0};
    std::atomic<int> open_calls{0};  // engine calls under way that have shared work
    JobFields slots[2];
    JobFields& of(std::uint32_t generation) { return slots[generation & 1]; }
    const JobFields& of(std::uint32_t generation) const { return slots[generation & 1]; }
  };

  // What a task's thread reads but seldom writes: whether the job is being abandoned, whether
  // the calling thread sleeps, and how many tasks have been handed back.
  struct alignas(64) Rare {
    std::atomic<bool> abandoned{false};
    std::atomic<bool> caller_sleeps{false};
    std::atomic<int> handed_back{0};
  };

  static_assert(sizeof(Published) == 64, "what a looking worker reads fits one cache line");
  Published published_;
  Rare rare_;
  alignas(64) std::atomic<bool> busy_{false};  // the calling thread's own: taken by the caller of the job under way
  int caller_done_ = 0;                        // tasks of that job it has run (or dropped)
  std::uint64_t counted_[kMostWorkers + 1] = {};  // each worker's tally as of the end of the last job
  pthread_attr_t attributes_;
  int started_ = 0;                  // workers started, in slots 1 … started_
  bool can_start_ = true;            // false once the system or the budget refused one
  int affordable_ = 0;               // workers whose stacks fit the address-space limit
  std::optional<WorkerBudget> budget_;  // measured when the first worker starts
  bool settling_ = false;            // whether each worker makes its first allocation as it starts
  int settled_ = 0, failed_ = 0;     // workers that made their first allocation, and that could not
  alignas(64) std::mutex mutex_;
  std::condition_variable finished_, started_up_;
  std::vector<int> handed_back_;
  std::exception_ptr failure_;
  Run runs_[kMostWorkers + 1];            // by runner; run 0 is the calling thread's
  Finished tallies_[kMostWorkers + 1];    // by slot (slot 0's stays unused)
  Worker workers_[kMostWorkers + 1];      // by slot; slot 0 is the calling thread's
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
