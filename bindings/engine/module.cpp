#include "bindings/engine/engine.hpp"
#include "bindings/own_exceptions.hpp"

// kestrix._engine: what the kestrix estimators need from the core beyond kestrix_core's
// classes, one topic a file.
PYBIND11_MODULE(_engine, m) {
  using namespace talvex::engine_bindings;
  m.doc() = "The native training engine of the kestrix estimators.";
  talvex::bindings::translate_own_exceptions();  // (beside kestrix_core, each with its own C++ library)
  bind_cpu(m);      // cpu_capability (and KESTRIX_CPU_CAPABILITY)
  bind_network(m);  // CSR, Network: predict, parameters, loss_and_gradient, pickling
  bind_trainer(m);  // Trainer: the stochastic fit loop (SGD, Adam, schedules, stopping)
  bind_threads(m);  // thread_limit, set_thread_limit (and the C functions threadpoolctl calls)
}
