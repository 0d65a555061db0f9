// The compiler runtime's CPU model: the feature bits that __builtin_cpu_supports reads and
// that target_clones resolvers pick a clone by. Built only for a toolchain whose runtime
// leaves them empty (CMake checks), so that every CPU would otherwise run the baseline
// code. Only the bits the engine asks for are filled in: avx2 and avx512f (the clones of
// clones.hpp and the kernels' choice in cpu.cpp) and fma (cpu.cpp). The layout and bit
// numbers are the runtime's ABI, shared by GCC and clang.
#include <cpuid.h>

namespace {

// Runtime feature numbers, in the model's feature word.
enum Feature : unsigned { kAvx2 = 10, kFma = 14, kAvx512f = 15 };

constexpr unsigned kVendorIntel = 1;
constexpr unsigned kVendorAmd = 2;
constexpr unsigned kVendorOther = 3;

struct Registers {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// CPUID leaf (and subleaf), or zeros when the CPU has no such leaf.
Registers cpuid(unsigned leaf, unsigned subleaf = 0) {
  Registers r;
  if (__get_cpuid_max(leaf & 0x80000000u, nullptr) < leaf) return r;
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

bool bit(unsigned word, unsigned n) { return ((word >> n) & 1u) != 0; }

// The extended state the operating system saves on a context switch (XCR0).
unsigned long long saved_state(const Registers& leaf1) {
  if (!bit(leaf1.ecx, 27)) return 0;  // no OSXSAVE: no AVX state either
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<unsigned long long>(hi) << 32) | lo;
}

}  // namespace

extern "C" {

// What CPU this is; only the feature word is filled in (the type and subtype stay 0).
__attribute__((visibility("hidden"))) struct {
  unsigned vendor;
  unsigned type;
  unsigned subtype;
  unsigned features[1];
} __cpu_model;

// Features numbered 32 and above, 32 to a word: none that the engine asks for, so all zero.
__attribute__((visibility("hidden"))) unsigned __cpu_features2[4];

// Fills the CPU model once; called by every target_clones resolver (before any constructor
// runs) and as an early constructor for __builtin_cpu_supports. Calls no library function.
__attribute__((visibility("hidden"), constructor(101))) int __cpu_indicator_init() {
  if (__cpu_model.vendor != 0) return 0;
  const Registers vendor = cpuid(0);
  const Registers leaf1 = cpuid(1);
  const Registers leaf7 = cpuid(7);
  const unsigned long long xcr0 = saved_state(leaf1);
  const bool avx_state = (xcr0 & 0x6) == 0x6;       // XMM and YMM registers
  const bool avx512_state = (xcr0 & 0xe6) == 0xe6;  // plus opmask and ZMM registers

  unsigned features = 0;
  auto set = [&features](unsigned feature, bool present) {
    if (present) features |= 1u << feature;
  };
  set(kFma, avx_state && bit(leaf1.ecx, 12));
  set(kAvx2, avx_state && bit(leaf7.ebx, 5));
  set(kAvx512f, avx512_state && bit(leaf7.ebx, 16));
  __cpu_model.features[0] = features;

  const bool intel = vendor.ebx == 0x756e6547u && vendor.edx == 0x49656e69u && vendor.ecx == 0x6c65746eu;
  const bool amd = vendor.ebx == 0x68747541u && vendor.edx == 0x69746e65u && vendor.ecx == 0x444d4163u;
  __cpu_model.vendor = intel ? kVendorIntel : amd ? kVendorAmd : kVendorOther;
  return 0;
}

}  // extern "C"
