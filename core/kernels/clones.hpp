#pragma once

// A function marked KESTRIX_VECTOR_CLONES is compiled three times, for baseline x86-64,
// AVX2 and AVX-512, and the dynamic loader binds the widest one the CPU has (GCC and clang
// alike; core/kernels/cpu_model.cpp fills in the CPU's features where the compiler's
// runtime does not). Builds that already target AVX2 or more (-march=native here) compile
// it once, and so do sanitized builds. Arithmetic is the same in every clone:
// -ffp-contract=off holds for each, and nothing is reassociated.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRIX_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KESTRIX_ADDRESS_SANITIZER 1
#endif

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__AVX2__) && !defined(KESTRIX_ADDRESS_SANITIZER)
#define KESTRIX_VECTOR_CLONES __attribute__((target_clones("default", "avx2", "avx512f")))
#else
#define KESTRIX_VECTOR_CLONES
#endif
