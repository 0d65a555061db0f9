#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

namespace talvex::core {

// The process-wide MT19937 engine, created on first use from one std::random_device draw.
std::mt19937& shared_rng();

// Holds the shared engine for one run of draws: engine users take it first, so that draws
// from several threads never interleave within a run nor corrupt the engine.
std::unique_lock<std::mutex> lock_shared_rng();

// Reseeds the shared engine (creating it first if needed) with the standard MT19937 initialisation.
void set_seed(std::uint32_t seed);

// One draw: u = (r >> 8) · 2^-24, result = u · (hi - lo) + lo, each step rounded to float.
float uniform_float(std::mt19937& engine, float lo, float hi);

// Uniform integer in [0, bound) by rejection of the incomplete last block; bound >= 2.
std::uint32_t uniform_index(std::mt19937& engine, std::uint32_t bound);

// In-place forward shuffle: position t takes its element from one of positions 0 … t.
void shuffle_indices(std::mt19937& engine, std::vector<std::int32_t>& list);

}  // namespace talvex::core
