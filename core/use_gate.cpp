#include "core/use_gate.hpp"

#include <algorithm>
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
    if (gate->state_.load() == UseGate::kChanging) continue;
    gate->state_.store(static_cast<int>(std::count(kept.begin(), kept.end(), gate)));
  }
}

}  // namespace talvex::core
