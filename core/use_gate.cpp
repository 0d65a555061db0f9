#include "core/use_gate.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>
#include <vector>

namespace talvex::core {

namespace {

// The list of every gate, changed in a NoForkSection so that a child never finds it locked.
std::mutex& gates_mutex() {
  static std::mutex mutex;
  return mutex;
}
UseGate* first_gate = nullptr;

// The uses the calling thread holds, one entry per use, latest last.
std::vector<const UseGate*>& uses_of_this_thread() {
  thread_local std::vector<const UseGate*> uses;
  return uses;
}

}  // namespace

UseGate::UseGate() {
  const NoForkSection section;
  const std::lock_guard<std::mutex> lock(gates_mutex());
  next_ = first_gate;
  if (next_ != nullptr) next_->previous_ = this;
  first_gate = this;
}

UseGate::~UseGate() {
  const NoForkSection section;
  const std::lock_guard<std::mutex> lock(gates_mutex());
  if (previous_ != nullptr) previous_->next_ = next_;
  else first_gate = next_;
  if (next_ != nullptr) next_->previous_ = previous_;
}

void UseGate::pause(int state, int& round) {
  constexpr int kYields = 64;
  if (state == kChanging || ++round <= kYields) {
    std::this_thread::yield();
    return;
  }
  const int microseconds = std::min(1000, 10 << std::min(round - kYields, 7));
  std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

void UseGate::hold() const {
  note_use();
  int state = state_.load(std::memory_order_acquire);
  for (int round = 0;;) {
    if (state != 0) {
      pause(kHeld, round);  // uses in progress may be as long as a hold
      state = state_.load(std::memory_order_acquire);
    } else if (state_.compare_exchange_weak(state, kHeld, std::memory_order_acquire)) {
      return;
    }
  }
}

void UseGate::note_use() const noexcept {
  try {
    uses_of_this_thread().push_back(this);
  } catch (const std::bad_alloc&) {
    // Unrecorded, the use still works; only a child forked meanwhile would drop it.
  }
}

void UseGate::forget_use() const noexcept {
  std::vector<const UseGate*>& uses = uses_of_this_thread();
  const auto last = std::find(uses.rbegin(), uses.rend(), this);
  if (last != uses.rend()) uses.erase(std::next(last).base());
}

void UseGate::forget_lost_uses() {
  const std::vector<const UseGate*>& kept = uses_of_this_thread();
  for (UseGate* gate = first_gate; gate != nullptr; gate = gate->next_) {
    // A change in progress here is the forking thread's own (a callback that forked): it
    // finishes in this child as it would have in the parent.
    const int state = gate->state_.load();
    if (state == UseGate::kChanging) continue;
    const int uses = static_cast<int>(std::count(kept.begin(), kept.end(), gate));
    // A hold is its holder's only use of the gate, and no other thread has one meanwhile.
    if (state == UseGate::kHeld) gate->state_.store(uses > 0 ? UseGate::kHeld : 0);
    else gate->state_.store(uses);
  }
}

}  // namespace talvex::core
