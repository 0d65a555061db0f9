#pragma once

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/fork.hpp"

namespace talvex::core {

// Guards an object's structure against changes while calls use it. Uses may overlap one
// another; a change runs only while no use is in progress and is refused (never delayed)
// otherwise, so a thread holding the interpreter lock never waits here. A use that
// arrives during a change waits for it: changes are short and never block. A hold is a long
// use that has the object alone (a training run): it waits for the uses in progress to end,
// and uses that arrive meanwhile wait for it, asleep; changes are refused meanwhile.
//
// Across fork: a change is a NoForkSection, so a child never finds one half done, and a
// child keeps only the uses of the thread that forked (the others' calls do not exist there).
class UseGate {
 public:
  UseGate();
  UseGate(const UseGate&) = delete;
  UseGate& operator=(const UseGate&) = delete;
  ~UseGate();

  // Starts one more use, waiting out a change or a hold in progress.
  void enter() const {
    note_use();
    int state = state_.load(std::memory_order_acquire);
    for (int round = 0;;) {
      if (state < 0) {
        pause(state, round);
        state = state_.load(std::memory_order_acquire);
      } else if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire)) {
        return;
      }
    }
  }

  // Starts the only use; throws std::runtime_error `refusal` when another use is in progress.
  void enter_alone(const char* refusal) const { enter_or_refuse(refusal, true); }

  // Starts one more use, as enter does, unless a hold is in progress: then throws
  // std::runtime_error `refusal` (for a short read that must not wait for a long run).
  void enter_unless_held(const char* refusal) const { enter_or_refuse(refusal, false); }

  // Starts a hold: waits until no use, change or other hold is in progress, then has the object
  // alone until leave.
  void hold() const;

  // Ends a use started by enter, enter_alone, enter_unless_held or hold.
  void leave() const {
    forget_use();
    // Only its holder ends a hold, and no other use can start or end meanwhile.
    if (state_.load(std::memory_order_relaxed) == kHeld) state_.store(0, std::memory_order_release);
    else state_.fetch_sub(1, std::memory_order_release);
  }

  // Runs `change` unless a use or another change is in progress; false when it did not run.
  template <class F>
  bool try_change(F&& change) {
    const NoForkSection section;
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

  // In a forked child, on its only thread: every gate keeps the uses that thread holds and
  // drops the others, which belonged to calls on threads the child does not have.
  static void forget_lost_uses();

 private:
  static constexpr int kChanging = -1;
  static constexpr int kHeld = -2;

  // Starts one more use, waiting out a change, unless another use is in progress (`alone`)
  // or a hold is: then throws std::runtime_error `refusal`.
  void enter_or_refuse(const char* refusal, bool alone) const {
    note_use();
    int state = state_.load(std::memory_order_acquire);
    for (;;) {
      if (state == kChanging) {
        std::this_thread::yield();
        state = state_.load(std::memory_order_acquire);
      } else if (alone ? state != 0 : state == kHeld) {
        forget_use();
        throw std::runtime_error(refusal);
      } else if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire)) {
        return;
      }
    }
  }

  // One round of waiting for `state` (a change or a hold) to end: a yield for a change and
  // at first for a hold, then sleeps growing to a millisecond while a hold lasts.
  static void pause(int state, int& round);

  // Records, and forgets, one use of this gate by the calling thread, for forget_lost_uses.
  void note_use() const noexcept;
  void forget_use() const noexcept;

  mutable std::atomic<int> state_{0};  // number of uses, kChanging or kHeld
  // Every gate in the process, for forget_lost_uses.
  UseGate* previous_ = nullptr;
  UseGate* next_ = nullptr;
};

// Holds one use of a gate for its lifetime.
class GateUse {
 public:
  // Tags of the constructors that start a hold, and a use unless a hold is in progress.
  struct Hold {};
  struct UnlessHeld {};

  explicit GateUse(const UseGate& gate) : gate_(&gate) { gate.enter(); }
  GateUse(const UseGate& gate, const char* refusal) : gate_(&gate) { gate.enter_alone(refusal); }
  GateUse(const UseGate& gate, Hold) : gate_(&gate) { gate.hold(); }
  GateUse(const UseGate& gate, UnlessHeld, const char* refusal) : gate_(&gate) { gate.enter_unless_held(refusal); }
  GateUse(const GateUse&) = delete;
  GateUse& operator=(const GateUse&) = delete;
  ~GateUse() { gate_->leave(); }

 private:
  const UseGate* gate_;
};

}  // namespace talvex::core
