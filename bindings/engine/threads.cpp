#include <algorithm>
#include <atomic>
#include <string>

#include "bindings/engine/engine.hpp"
#include "core/parallel.hpp"

// The thread limit of the engine's pool, as threadpoolctl sets and reads it (kestrix's
// controller, kestrix/_threadpool.py): two C functions that the controller finds in this
// module's shared object, as it finds openblas_set_num_threads in OpenBLAS's. kestrix_core,
// when it is loaded beside this module, follows the same limit: its calls read it from the
// cell this module hands out as a capsule (bindings/threads.cpp), so one limit governs both
// copies of the engine's pool.
extern "C" {

// The thread count that engine calls beginning now would use.
__attribute__((visibility("default"))) int kestrix_get_num_threads() { return talvex::core::thread_limit(); }

// Limits the engine calls that begin from now on to `threads`, held to 1 … kMostThreads.
__attribute__((visibility("default"))) void kestrix_set_num_threads(int threads) {
  talvex::core::set_thread_limit(std::max(1, std::min(threads, talvex::core::kMostThreads)));
}

}  // extern "C"

namespace talvex::engine_bindings {

void bind_threads(py::module_& m) {
  m.def("thread_limit", &kestrix_get_num_threads, "The thread count that engine calls beginning now would use.");
  m.def(
      "set_thread_limit",
      [](int threads) {
        if (threads < 1 || threads > core::kMostThreads) {
          throw py::value_error("set_thread_limit: threads must be a whole number from 1 to " +
                                std::to_string(core::kMostThreads) + ", got " + std::to_string(threads));
        }
        core::set_thread_limit(threads);
      },
      py::arg("threads"), "Limits the engine calls that begin from now on to `threads` threads.");
  m.attr("_thread_limit_cell") = py::capsule(static_cast<void*>(core::thread_limit_cell()), kThreadLimitCapsule);
}

}  // namespace talvex::engine_bindings
