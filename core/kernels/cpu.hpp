#pragma once

#include <optional>
#include <string>

// Which instruction set the product kernels and Adam's update use. Every product computes
// each element by the same fused multiply-adds in the same order on avx2, avx512 (x86-64) and
// neon (64-bit ARM), so these give the same bits; baseline (no FMA) rounds each product
// before adding it and may differ from them. Adam's update gives the same bits on all.
namespace talvex::core::kernels {

enum class Capability { baseline, avx2, avx512, neon };

// Every capability, in the order of the enum.
inline constexpr Capability kCapabilities[] = {Capability::baseline, Capability::avx2, Capability::avx512,
                                               Capability::neon};

// "baseline", "avx2", "avx512" or "neon".
const char* capability_name(Capability capability);

// The capability a name stands for; nullopt for an unknown name.
std::optional<Capability> parse_capability(const std::string& name);

// Whether this build, CPU and operating system can run `capability`.
bool runs(Capability capability);

// The widest capability this CPU (and operating system) can run.
Capability best_capability();

// The names of the capabilities this build has kernels for, widest first, with ", " between
// them: "avx512, avx2, baseline" on x86-64, "neon, baseline" on 64-bit ARM.
std::string capability_names();

// Whether the CPU has PREFETCHW, the prefetch of a line for writing (AMD since long before
// AVX2, Intel since Broadwell); where it lacks it the instruction is not to be run.
bool prefetches_for_writing();

// The second-level cache of one core, in bytes, as the CPU reports it (CPUID 0x80000006, on
// Intel and AMD alike; elsewhere what Linux lists under /sys/devices/system/cpu/cpu0/cache);
// 512 KiB when it reports none.
long second_level_cache_bytes();

// The largest cache level's size in bytes (the third-level cache, shared by a group of
// cores), as the CPU's cache parameters report it (CPUID 0x8000001D on AMD, leaf 4 on
// Intel; elsewhere Linux's list of the first CPU's caches); 0 when they report none.
long last_level_cache_bytes();

// The capability the kernels use now: best_capability() until set_capability changes it.
Capability active_capability();

// Makes the kernels use `capability`; false (and nothing changed) when the CPU cannot run it.
bool set_capability(Capability capability);

// Applies KESTRIX_CPU_CAPABILITY when it is set; returns what is wrong with it, as a sentence
// for a warning that names the capability left in use, or "" when it is unset or applied.
std::string apply_capability_setting();

}  // namespace talvex::core::kernels
