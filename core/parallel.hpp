#pragma once

#include <algorithm>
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

// Threads an engine call may spread its work over: OMP_NUM_THREADS when set, otherwise
// the machine's hardware threads; 1 in a child forked from a process whose workers had
// started (they do not survive the fork).
int available_threads();

// Runs task(0) … task(count - 1) on the calling thread and on whichever pool workers are
// idle, and returns when all have run. A worker that wakes late finds nothing left and is
// not waited for, so a busy core delays a call by at most the task it is running; idle
// workers sleep. A call made while the pool serves another (another thread's, or a nested
// one) runs every task itself. The first exception a task throws is rethrown here.
void parallel_tasks(int count, TaskRef task);

// Element-wise passes shorter than this stay on the calling thread.
constexpr Eigen::Index kParallelElements = Eigen::Index{1} << 15;

// Runs body(begin, end) over [0, size), in contiguous ranges shared out over the pool
// when the pass is long enough. Each element is computed the same way either way, so the
// result does not depend on the split.
template <class Body>
void for_ranges(Eigen::Index size, Body&& body) {
  const int threads = size >= kParallelElements ? available_threads() : 1;
  if (threads <= 1) {
    body(Eigen::Index{0}, size);
    return;
  }
  const int tasks = 2 * threads;
  auto range = [&](int t) { body(size * t / tasks, size * (t + 1) / tasks); };
  parallel_tasks(tasks, range);
}

// Runs body(begin, end) over rows [0, rows) of rows × width elements, in contiguous row
// ranges shared out over the pool when there are enough elements (as for_ranges).
template <class Body>
void for_row_ranges(Eigen::Index rows, Eigen::Index width, Body&& body) {
  const int threads = rows * width >= kParallelElements ? available_threads() : 1;
  if (threads <= 1 || rows < 2) {
    body(Eigen::Index{0}, rows);
    return;
  }
  const int tasks = static_cast<int>(std::min<Eigen::Index>(2 * threads, rows));
  auto range = [&](int t) { body(rows * t / tasks, rows * (t + 1) / tasks); };
  parallel_tasks(tasks, range);
}

}  // namespace talvex::core
