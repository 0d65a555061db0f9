#include "core/kernels/cpu.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace talvex::core::kernels {

namespace {

// AVX-512 kernels use the foundation instructions only; the operating system must also
// save the wide registers, which __builtin_cpu_supports checks.
bool runs_avx512() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

bool runs_avx2() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

// Advanced SIMD with its fused multiply-add is part of every 64-bit ARM CPU (ARMv8-A).
bool runs_neon() {
#if defined(__aarch64__)
  return true;
#else
  return false;
#endif
}

// ECX of CPUID leaf `leaf`, or 0 when the CPU has no such leaf.
unsigned int cpuid_ecx(unsigned int leaf) {
#if defined(__x86_64__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(leaf, &eax, &ebx, &ecx, &edx) != 0 ? ecx : 0;
#else
  (void)leaf;
  return 0;
#endif
}

// CPUID leaf 0x80000001, ECX bit 8: PRFCHW (3DNowPrefetch on AMD).
bool has_prefetchw() { return (cpuid_ecx(0x80000001u) & (1u << 8)) != 0; }

#if !defined(__x86_64__)
// One file of Linux's description of a cache of the first CPU
// (/sys/devices/system/cpu/cpu0/cache/index<index>/<name>), as its first word; "" when absent.
std::string cache_entry(int index, const char* name) {
  std::ifstream file("/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/" + name);
  std::string word;
  file >> word;
  return word;
}

// The size in bytes of the first CPU's data or unified cache of `level` (the largest level
// when `level` is 0) that Linux lists; 0 when it lists none. Sizes read "1024K" or "8M".
long listed_cache_bytes(int level) {
  long found = 0, found_level = 0;
  for (int index = 0; index < 16; ++index) {
    const std::string type = cache_entry(index, "type"), size = cache_entry(index, "size");
    if (type.empty()) break;
    if (type == "Instruction" || size.empty()) continue;
    const long this_level = std::atol(cache_entry(index, "level").c_str());
    long bytes = std::atol(size.c_str());
    if (size.back() == 'K') bytes *= 1024;
    if (size.back() == 'M') bytes *= 1024 * 1024;
    if (level != 0 ? this_level == level : this_level >= found_level) {
      found = bytes;
      found_level = this_level;
    }
  }
  return found;
}
#endif

// ECX bits 31-16 of CPUID leaf 0x80000006: the second-level cache in KiB; 0 when unknown.
long reported_l2_kib() {
#if defined(__x86_64__)
  return static_cast<long>(cpuid_ecx(0x80000006u) >> 16);
#else
  return listed_cache_bytes(2) / 1024;
#endif
}

#if defined(__x86_64__)
// The largest level of the caches that a deterministic cache parameters leaf describes, in
// bytes (Intel's leaf 4; AMD's 0x8000001D, in the same layout); 0 when it lists none.
long largest_cache_in_leaf(unsigned int leaf) {
  if (__get_cpuid_max(leaf & 0x80000000u, nullptr) < leaf) return 0;
  long largest = 0;
  unsigned int largest_level = 0;
  for (unsigned int index = 0; index < 16; ++index) {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid_count(leaf, index, eax, ebx, ecx, edx);
    if ((eax & 0x1f) == 0) break;  // no more caches
    const unsigned int level = (eax >> 5) & 0x7;
    const long ways = (ebx >> 22) + 1, partitions = ((ebx >> 12) & 0x3ff) + 1, line = (ebx & 0xfff) + 1;
    const long bytes = ways * partitions * line * (static_cast<long>(ecx) + 1);
    if (level > largest_level || (level == largest_level && bytes > largest)) {
      largest_level = level;
      largest = bytes;
    }
  }
  return largest;
}
#endif

// The last-level cache of one group of cores in bytes, or 0. (CPUID 0x80000006 reports the
// whole package's third-level cache on AMD, 384 MiB on a Zen 5 EPYC: not what one core's
// data can stay in.)
long reported_llc_bytes() {
#if defined(__x86_64__)
  const long amd = largest_cache_in_leaf(0x8000001Du);
  return amd > 0 ? amd : largest_cache_in_leaf(4);
#else
  return listed_cache_bytes(0);
#endif
}

std::atomic<int>& active() {
  static std::atomic<int> value{static_cast<int>(best_capability())};
  return value;
}

}  // namespace

const char* capability_name(Capability capability) {
  switch (capability) {
    case Capability::baseline: return "baseline";
    case Capability::avx2: return "avx2";
    case Capability::avx512: return "avx512";
    case Capability::neon: return "neon";
  }
  return "baseline";
}

std::optional<Capability> parse_capability(const std::string& name) {
  for (Capability c : kCapabilities) {
    if (name == capability_name(c)) return c;
  }
  return std::nullopt;
}

bool runs(Capability capability) {
  switch (capability) {
    case Capability::baseline: return true;
    case Capability::avx2: return runs_avx2();
    case Capability::avx512: return runs_avx512();
    case Capability::neon: return runs_neon();
  }
  return false;
}

Capability best_capability() {
  static const Capability best = runs_avx512() ? Capability::avx512
                                 : runs_avx2() ? Capability::avx2
                                 : runs_neon() ? Capability::neon
                                               : Capability::baseline;
  return best;
}

std::string capability_names() {
#if defined(__aarch64__)
  return "neon, baseline";
#elif defined(__x86_64__)
  return "avx512, avx2, baseline";
#else
  return "baseline";
#endif
}

bool prefetches_for_writing() {
  static const bool has = has_prefetchw();
  return has;
}

long second_level_cache_bytes() {
  static const long bytes = [] {
    const long kib = reported_l2_kib();
    return kib > 0 ? kib * 1024 : 512L * 1024;
  }();
  return bytes;
}

long last_level_cache_bytes() {
  static const long bytes = reported_llc_bytes();
  return bytes;
}

Capability active_capability() { return static_cast<Capability>(active().load(std::memory_order_relaxed)); }

bool set_capability(Capability capability) {
  if (!runs(capability)) return false;
  active().store(static_cast<int>(capability), std::memory_order_relaxed);
  return true;
}

std::string apply_capability_setting() {
  const char* text = std::getenv("KESTRIX_CPU_CAPABILITY");
  if (text == nullptr || *text == '\0') return "";
  const std::string value(text);
  const auto wanted = parse_capability(value);
  std::string problem;
  if (!wanted) {
    problem = "KESTRIX_CPU_CAPABILITY=" + value + " is not one of " + capability_names();
  } else if (!set_capability(*wanted)) {
    problem = "KESTRIX_CPU_CAPABILITY=" + value + " is not supported by this CPU";
  } else {
    return "";
  }
  return problem + "; using " + capability_name(best_capability());
}

}  // namespace talvex::core::kernels
