#include "core/use_gate.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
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

// The uses a thread holds: how many of each gate, in a table open-addressed by the gate's
// address, so that recording and ending a use cost O(1) whatever order a call over a deep
// structure enters and leaves its gates in (with a list searched from its end, a fit of
// 300 000 nested layers took 9 s). Gates whose uses have ended stay in the table until the
// thread holds none at all; the table keeps its room, so steady calls allocate nothing.
class ThreadUses {
 public:
  // Records one more use of `gate`; may throw std::bad_alloc (the use then goes unrecorded).
  void add(const UseGate* gate) {
    if (2 * (occupied_.size() + 1) > slots_.size()) grow();
    Slot& slot = find(gate);
    if (slot.gate == nullptr) {
      slot.gate = gate;
      occupied_.push_back(static_cast<std::size_t>(&slot - slots_.data()));  // within its reserve
    }
    ++slot.uses;
    ++uses_;
  }

  // Ends one use of `gate` (nothing when its start went unrecorded).
  void remove(const UseGate* gate) noexcept {
    if (slots_.empty()) return;
    Slot& slot = find(gate);
    if (slot.gate != gate || slot.uses == 0) return;
    --slot.uses;
    if (--uses_ == 0) clear();
  }

  // The uses of `gate` this thread holds.
  int count(const UseGate* gate) const {
    if (slots_.empty()) return 0;
    const Slot& slot = const_cast<ThreadUses*>(this)->find(gate);
    return slot.gate == gate ? slot.uses : 0;
  }

 private:
  struct Slot {
    const UseGate* gate = nullptr;
    int uses = 0;
  };
  static constexpr std::size_t kFirstSlots = 64;

  Slot& find(const UseGate* gate) noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = (reinterpret_cast<std::uintptr_t>(gate) >> 4) * 0x9E3779B97F4A7C15u >> 20 & mask;
    while (slots_[i].gate != nullptr && slots_[i].gate != gate) i = (i + 1) & mask;
    return slots_[i];
  }

  void clear() noexcept {
    for (const std::size_t i : occupied_) slots_[i] = Slot{};
    occupied_.clear();
  }

  // Twice the room (gates with no use left are dropped on the way).
  void grow() {
    std::vector<Slot> old(std::max(kFirstSlots, 2 * slots_.size()));
    std::vector<std::size_t> occupied;
    occupied.reserve(old.size() / 2);
    old.swap(slots_);
    occupied_.swap(occupied);
    for (const std::size_t i : occupied) {
      if (old[i].uses == 0) continue;
      Slot& slot = find(old[i].gate);
      slot = old[i];
      occupied_.push_back(static_cast<std::size_t>(&slot - slots_.data()));
    }
  }

  std::vector<Slot> slots_;            // a power of two of them, at most half occupied
  std::vector<std::size_t> occupied_;  // the slots that hold a gate, reserved to half of slots_
  long uses_ = 0;
};

ThreadUses& uses_of_this_thread() {
  thread_local ThreadUses uses;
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
    uses_of_this_thread().add(this);
  } catch (const std::bad_alloc&) {
    // Unrecorded, the use still works; only a child forked meanwhile would drop it.
  }
}

void UseGate::forget_use() const noexcept {
  uses_of_this_thread().remove(this);
}

void UseGate::forget_lost_uses() {
  const ThreadUses& kept = uses_of_this_thread();
  for (UseGate* gate = first_gate; gate != nullptr; gate = gate->next_) {
    // A change in progress here is the forking thread's own (a callback that forked): it
    // finishes in this child as it would have in the parent.
    const int state = gate->state_.load();
    if (state == UseGate::kChanging) continue;
    const int uses = kept.count(gate);
    // A hold is its holder's only use of the gate, and no other thread has one meanwhile.
    if (state == UseGate::kHeld) gate->state_.store(uses > 0 ? UseGate::kHeld : 0);
    else gate->state_.store(uses);
  }
}

}  // namespace talvex::core
