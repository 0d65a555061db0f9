#pragma once

#include <Eigen/Core>
#include <omp.h>

namespace talvex::core {

// Threads an engine call may spread its work over: OpenMP's count, or 1 inside a parallel
// region and in a child forked from a process that had already started OpenMP threads
// (their pool does not survive the fork, and waiting for it would hang).
int available_threads();

// Element-wise passes shorter than this stay on the calling thread.
constexpr Eigen::Index kParallelElements = Eigen::Index{1} << 16;

// Runs body(begin, end) over [0, size), as one contiguous range per OpenMP thread when the
// pass is long enough to share. Each element is computed the same way either way, so the
// result does not depend on the split. `body` must not throw.
template <class Body>
void for_ranges(Eigen::Index size, Body&& body) {
  const int threads = size >= kParallelElements ? available_threads() : 1;
  if (threads <= 1) {
    body(Eigen::Index{0}, size);
    return;
  }
#pragma omp parallel num_threads(threads)
  {
    const Eigen::Index t = omp_get_thread_num(), nt = omp_get_num_threads();
    body(size * t / nt, size * (t + 1) / nt);
  }
}

}  // namespace talvex::core
