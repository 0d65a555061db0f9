#include "core/parallel.hpp"

#include <pthread.h>

#include <atomic>

namespace talvex::core {

namespace {

std::atomic<bool> in_forked_child{false};

void mark_forked_child() { in_forked_child.store(true, std::memory_order_relaxed); }

// Registered when the library is loaded, before any thread of ours exists.
const bool fork_handler_installed = [] { return pthread_atfork(nullptr, nullptr, &mark_forked_child) == 0; }();

}  // namespace

int available_threads() {
  if (in_forked_child.load(std::memory_order_relaxed) || omp_in_parallel()) return 1;
  return omp_get_max_threads();
}

}  // namespace talvex::core
