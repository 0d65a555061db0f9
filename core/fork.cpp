#include "core/fork.hpp"

#include "core/use_gate.hpp"

#include <pthread.h>

#include <atomic>
#include <climits>
#include <optional>
#include <thread>

#include "core/parallel.hpp"

namespace talvex::core {

namespace {

// Threads' sections in progress, or kForking while a fork is under way.
constexpr int kForking = INT_MIN;
std::atomic<int> sections{0};
// This thread's sections in progress: a thread that forks from within one (a Python callback)
// counts its own as none of the others'.
thread_local int own_sections = 0;
// Held while this thread is in a section: a stop check may wait for the interpreter lock,
// which a thread that forks holds while it waits for the sections to end.
thread_local std::optional<StopsHeld> stops_in_sections;

// Waits until only the forking thread's own sections are in progress, and keeps new ones from
// starting until the fork is over. Entries are never held back before that moment: a thread in
// a section may be waiting for one that is about to enter another.
void before_fork() {
  int expected = own_sections;
  while (!sections.compare_exchange_weak(expected, kForking, std::memory_order_acquire)) {
    expected = own_sections;
    std::this_thread::yield();
  }
}

void after_fork_in_parent() { sections.store(own_sections, std::memory_order_release); }

void after_fork_in_child() {
  sections.store(own_sections, std::memory_order_release);
  UseGate::forget_lost_uses();
}

// Registered when the library is loaded, before any thread can be in a section.
const bool fork_handlers_installed = pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;

}  // namespace

NoForkSection::NoForkSection() {
  if (own_sections++ > 0) {
    sections.fetch_add(1, std::memory_order_acquire);  // the count is positive: no fork can start
    return;
  }
  int state = sections.load(std::memory_order_relaxed);
  for (;;) {
    if (state == kForking) {
      std::this_thread::yield();
      state = sections.load(std::memory_order_relaxed);
    } else if (sections.compare_exchange_weak(state, state + 1, std::memory_order_acquire)) {
      stops_in_sections.emplace();
      return;
    }
  }
}

NoForkSection::~NoForkSection() {
  if (--own_sections == 0) stops_in_sections.reset();
  sections.fetch_sub(1, std::memory_order_release);
}

}  // namespace talvex::core
