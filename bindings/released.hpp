#pragma once

#include <exception>
#include <optional>
#include <utility>

#include "bindings/bindings.hpp"

namespace talvex::bindings {

// Takes the interpreter lock back after release_lock. A thread that comes here once the
// interpreter has begun to exit (a daemon thread still in a call) never gets the lock,
// which CPython answers by ending the thread in a way that may not cross this module's
// frames: it waits here until the process ends instead.
void take_lock_back(PyThreadState* state);

// Registers the exit hook that take_lock_back relies on; once, at import.
void watch_interpreter_exit();

// Runs work() with the interpreter lock released and takes the lock back afterwards
// (take_lock_back); returns what work returns and rethrows what it throws, once the lock is
// held again (an exception may hold Python objects).
template <class Work>
auto without_lock(Work&& work) -> decltype(work()) {
  using Result = decltype(work());
  PyThreadState* state = PyEval_SaveThread();
  // Kept off the stack: a thread that never gets the lock back must not destroy it.
  auto* failure = new std::exception_ptr();
  std::optional<Result> result;
  try {
    result.emplace(work());
  } catch (...) {
    *failure = std::current_exception();
    if (!*failure) throw;  // not a C++ exception: the unwinding of a thread that is being ended
  }
  take_lock_back(state);
  std::exception_ptr caught = std::move(*failure);
  delete failure;
  if (caught) std::rethrow_exception(caught);
  return std::move(*result);
}

}  // namespace talvex::bindings
