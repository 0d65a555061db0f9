#pragma once

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace talvex::core {

// Guards an object's structure against changes while calls use it. Uses may overlap one
// another; a change runs only while no use is in progress and is refused (never delayed)
// otherwise, so a thread holding the interpreter lock never waits here. A use that
// arrives during a change waits for it: changes are short and never block.
class UseGate {
 public:
  // Starts one more use, waiting out a change in progress.
  void enter() const {
    int state = state_.load(std::memory_order_acquire);
    for (;;) {
      if (state == kChanging) {
        std::this_thread::yield();
        state = state_.load(std::memory_order_acquire);
      } else if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire)) {
        return;
      }
    }
  }

  // Starts the only use; throws std::runtime_error `refusal` when another use is in progress.
  void enter_alone(const char* refusal) const {
    int state = state_.load(std::memory_order_acquire);
    for (;;) {
      if (state == kChanging) {
        std::this_thread::yield();
        state = state_.load(std::memory_order_acquire);
      } else if (state > 0) {
        throw std::runtime_error(refusal);
      } else if (state_.compare_exchange_weak(state, 1, std::memory_order_acquire)) {
        return;
      }
    }
  }

  // Ends a use started by enter or enter_alone.
  void leave() const { state_.fetch_sub(1, std::memory_order_release); }

  // Runs `change` unless a use or another change is in progress; false when it did not run.
  template <class F>
  bool try_change(F&& change) {
    int expected = 0;
    if (!state_.compare_exchange_strong(expected, kChanging, std::memory_order_acquire)) return false;
    struct Reopen {
      std::atomic<int>& state;
      ~Reopen() { state.store(0, std::memory_order_release); }
    } reopen{state_};
    change();
    return true;
  }

  // Runs `change`, or throws std::runtime_error `refusal` while the object is in use.
  template <class F>
  void change(const char* refusal, F&& change) {
    if (!try_change(std::forward<F>(change))) throw std::runtime_error(refusal);
  }

 private:
  static constexpr int kChanging = -1;
  mutable std::atomic<int> state_{0};  // number of uses, or kChanging
};

// Holds one use of a gate for its lifetime.
class GateUse {
 public:
  explicit GateUse(const UseGate& gate) : gate_(&gate) { gate.enter(); }
  GateUse(const UseGate& gate, const char* refusal) : gate_(&gate) { gate.enter_alone(refusal); }
  GateUse(const GateUse&) = delete;
  GateUse& operator=(const GateUse&) = delete;
  ~GateUse() { gate_->leave(); }

 private:
  const UseGate* gate_;
};

}  // namespace talvex::core
