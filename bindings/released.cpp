#include "bindings/released.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace talvex::bindings {

namespace {

// Threads between the decision to take the lock back and having it.
std::atomic<int> taking_lock_back{0};
// Set by the exit hook, with the thread that runs it (the one CPython never ends).
std::atomic<bool> interpreter_exiting{false};
std::atomic<unsigned long> exiting_thread{0};

[[noreturn]] void wait_for_process_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Runs among the interpreter's exit functions, before it starts ending the threads that ask
// for its lock: from now on no thread starts taking the lock back, and those that already
// have started get it first.
void before_interpreter_exit() {
  exiting_thread.store(PyThread_get_thread_ident());
  interpreter_exiting.store(true);
  Py_BEGIN_ALLOW_THREADS
  while (taking_lock_back.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Py_END_ALLOW_THREADS
}

// A child forked while other threads waited for the lock has none of them: its exit must not
// wait for them.
void forget_lost_threads() { taking_lock_back.store(0); }

// Registered when the module is loaded.
const bool fork_handler_installed = pthread_atfork(nullptr, nullptr, &forget_lost_threads) == 0;

}  // namespace

void take_lock_back(PyThreadState* state) {
  taking_lock_back.fetch_add(1);
  if (interpreter_exiting.load() && exiting_thread.load() != PyThread_get_thread_ident()) {
    taking_lock_back.fetch_sub(1);
    wait_for_process_end();
  }
  PyEval_RestoreThread(state);
  taking_lock_back.fetch_sub(1);
}

void watch_interpreter_exit() {
  py::module_::import("atexit").attr("register")(py::cpp_function(&before_interpreter_exit));
}

}  // namespace talvex::bindings
