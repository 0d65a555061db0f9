// The compiler runtime's CPU model: the feature bits that __builtin_cpu_supports reads and
// that target_clones resolvers pick a clone by. Built only for a toolchain whose runtime
// leaves them empty (CMake checks), so that every CPU would otherwise run the baseline
// code. The layout and bit numbers are the runtime's ABI, shared by GCC and clang.
#include <cpuid.h>

namespace {

// Runtime feature numbers: below 32 in the model's feature word, the rest in the extra words.
enum Feature : unsigned {
  kCmov = 0, kMmx = 1, kPopcnt = 2, kSse = 3, kSse2 = 4, kSse3 = 5, kSsse3 = 6, kSse4_1 = 7,
  kSse4_2 = 8, kAvx = 9, kAvx2 = 10, kSse4a = 11, kFma4 = 12, kXop = 13, kFma = 14,
  kAvx512f = 15, kBmi = 16, kBmi2 = 17, kAes = 18, kPclmul = 19, kAvx512vl = 20,
  kAvx512bw = 21, kAvx512dq = 22, kAvx512cd = 23, kAvx512vbmi = 26, kAvx512ifma = 27,
  kAvx512vpopcntdq = 30, kAvx512vbmi2 = 31, kGfni = 32, kVpclmulqdq = 33, kAvx512vnni = 34,
  kAvx512bitalg = 35, kAvx512bf16 = 36, kAvx512vp2intersect = 37, kAdx = 40, kF16c = 49,
  kLzcnt = 57, kMovbe = 58, kSha = 74, kAvxvnni = 93, kAvx512fp16 = 94, kX86_64 = 95,
  kX86_64_v2 = 96, kX86_64_v3 = 97, kX86_64_v4 = 98,
};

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

// Features numbered 32 and above, 32 to a word.
__attribute__((visibility("hidden"))) unsigned __cpu_features2[4];

// Fills the CPU model once; called by every target_clones resolver (before any constructor
// runs) and as an early constructor for __builtin_cpu_supports. Calls no library function.
__attribute__((visibility("hidden"), constructor(101))) int __cpu_indicator_init() {
  if (__cpu_model.vendor != 0) return 0;
  const Registers vendor = cpuid(0);
  const Registers leaf1 = cpuid(1);
  const Registers leaf7 = cpuid(7);
  const Registers leaf7_1 = leaf7.eax >= 1 ? cpuid(7, 1) : Registers{};
  const Registers ext1 = cpuid(0x80000001u);
  const unsigned long long xcr0 = saved_state(leaf1);
  const bool avx_state = (xcr0 & 0x6) == 0x6;       // XMM and YMM registers
  const bool avx512_state = (xcr0 & 0xe6) == 0xe6;  // plus opmask and ZMM registers

  unsigned words[4] = {0, 0, 0, 0};
  auto set = [&words](unsigned feature, bool present) {
    if (present) words[feature / 32] |= 1u << (feature % 32);
  };
  set(kCmov, bit(leaf1.edx, 15));
  set(kMmx, bit(leaf1.edx, 23));
  set(kSse, bit(leaf1.edx, 25));
  set(kSse2, bit(leaf1.edx, 26));
  set(kSse3, bit(leaf1.ecx, 0));
  set(kPclmul, bit(leaf1.ecx, 1));
  set(kSsse3, bit(leaf1.ecx, 9));
  set(kFma, avx_state && bit(leaf1.ecx, 12));
  set(kSse4_1, bit(leaf1.ecx, 19));
  set(kSse4_2, bit(leaf1.ecx, 20));
  set(kMovbe, bit(leaf1.ecx, 22));
  set(kPopcnt, bit(leaf1.ecx, 23));
  set(kAes, bit(leaf1.ecx, 25));
  set(kAvx, avx_state && bit(leaf1.ecx, 28));
  set(kF16c, avx_state && bit(leaf1.ecx, 29));
  set(kBmi, bit(leaf7.ebx, 3));
  set(kAvx2, avx_state && bit(leaf7.ebx, 5));
  set(kBmi2, bit(leaf7.ebx, 8));
  set(kAvx512f, avx512_state && bit(leaf7.ebx, 16));
  set(kAvx512dq, avx512_state && bit(leaf7.ebx, 17));
  set(kAdx, bit(leaf7.ebx, 19));
  set(kAvx512ifma, avx512_state && bit(leaf7.ebx, 21));
  set(kAvx512cd, avx512_state && bit(leaf7.ebx, 28));
  set(kSha, bit(leaf7.ebx, 29));
  set(kAvx512bw, avx512_state && bit(leaf7.ebx, 30));
  set(kAvx512vl, avx512_state && bit(leaf7.ebx, 31));
  set(kAvx512vbmi, avx512_state && bit(leaf7.ecx, 1));
  set(kAvx512vbmi2, avx512_state && bit(leaf7.ecx, 6));
  set(kGfni, bit(leaf7.ecx, 8));
  set(kVpclmulqdq, avx_state && bit(leaf7.ecx, 10));
  set(kAvx512vnni, avx512_state && bit(leaf7.ecx, 11));
  set(kAvx512bitalg, avx512_state && bit(leaf7.ecx, 12));
  set(kAvx512vpopcntdq, avx512_state && bit(leaf7.ecx, 14));
  set(kAvx512vp2intersect, avx512_state && bit(leaf7.edx, 8));
  set(kAvx512fp16, avx512_state && bit(leaf7.edx, 23));
  set(kAvxvnni, avx_state && bit(leaf7_1.eax, 4));
  set(kAvx512bf16, avx512_state && bit(leaf7_1.eax, 5));
  set(kLzcnt, bit(ext1.ecx, 5));
  set(kSse4a, bit(ext1.ecx, 6));
  set(kXop, avx_state && bit(ext1.ecx, 11));
  set(kFma4, avx_state && bit(ext1.ecx, 16));

  auto has = [&words](unsigned feature) { return bit(words[feature / 32], feature % 32); };
  const bool v1 = has(kCmov) && has(kMmx) && has(kSse) && has(kSse2);
  const bool v2 = v1 && has(kSse3) && has(kSsse3) && has(kSse4_1) && has(kSse4_2) && has(kPopcnt) &&
                  bit(leaf1.ecx, 13) /* cmpxchg16b */ && bit(ext1.ecx, 0) /* lahf */;
  const bool v3 = v2 && has(kAvx) && has(kAvx2) && has(kBmi) && has(kBmi2) && has(kF16c) && has(kFma) &&
                  has(kLzcnt) && has(kMovbe);
  const bool v4 = v3 && has(kAvx512f) && has(kAvx512bw) && has(kAvx512cd) && has(kAvx512dq) && has(kAvx512vl);
  set(kX86_64, v1);
  set(kX86_64_v2, v2);
  set(kX86_64_v3, v3);
  set(kX86_64_v4, v4);

  __cpu_model.features[0] = words[0];
  __cpu_features2[0] = words[1];
  __cpu_features2[1] = words[2];
  __cpu_features2[2] = words[3];
  const bool intel = vendor.ebx == 0x756e6547u && vendor.edx == 0x49656e69u && vendor.ecx == 0x6c65746eu;
  const bool amd = vendor.ebx == 0x68747541u && vendor.edx == 0x69746e65u && vendor.ecx == 0x444d4163u;
  __cpu_model.vendor = intel ? kVendorIntel : amd ? kVendorAmd : kVendorOther;
  return 0;
}

}  // extern "C"
