#include "core/random.hpp"

#include <pthread.h>

#include <cassert>

namespace talvex::core {

namespace {

std::mutex& shared_rng_mutex() {
  static std::mutex mutex;
  return mutex;
}

// A fork while another thread holds the engine would leave the child's only thread waiting
// for an owner it does not have: the forking thread takes the lock for the fork, and parent
// and child each release their copy. The engine is whole in the child, even its creation.
void lock_for_fork() { shared_rng_mutex().lock(); }
void unlock_after_fork() { shared_rng_mutex().unlock(); }

// Registered when the library is loaded, before any thread can hold the lock.
const bool fork_handlers_installed = pthread_atfork(&lock_for_fork, &unlock_after_fork, &unlock_after_fork) == 0;

}  // namespace

std::mt19937& shared_rng() {
  // A function-local static: its initialisation runs exactly once, and threads that
  // arrive meanwhile wait for it.
  static std::mt19937 engine([] {
    std::random_device source;
    return static_cast<std::mt19937::result_type>(source());
  }());
  return engine;
}

std::unique_lock<std::mutex> lock_shared_rng() { return std::unique_lock<std::mutex>(shared_rng_mutex()); }

void set_seed(std::uint32_t seed) {
  const auto lock = lock_shared_rng();
  shared_rng().seed(seed);
}

float uniform_float(std::mt19937& engine, float lo, float hi) {
  const std::uint32_t r = static_cast<std::uint32_t>(engine());
  const float u = static_cast<float>(r >> 8) * 5.9604645e-8f;  // exact: 2^-24
  const float range = hi - lo;
  const float scaled = u * range;
  return scaled + lo;
}

std::uint32_t uniform_index(std::mt19937& engine, std::uint32_t bound) {
  assert(bound >= 2);
  constexpr std::uint32_t kMax = 4294967295u;
  for (;;) {
    const std::uint32_t r = static_cast<std::uint32_t>(engine());
    if (r / bound < kMax / bound || kMax % bound == bound - 1) return r % bound;
  }
}

void shuffle_indices(std::mt19937& engine, std::vector<std::int32_t>& list) {
  const std::size_t n = list.size();
  if (n < 2) return;
  for (std::size_t t = 1; t < n; ++t) {
    const std::uint32_t k = uniform_index(engine, static_cast<std::uint32_t>(t + 1));
    if (k != t) std::swap(list[t], list[k]);
  }
}

}  // namespace talvex::core
