#pragma once

// A function marked KESTRIX_VECTOR_CLONES is compiled three times, for baseline x86-64,
// AVX2 and AVX-512, and the dynamic loader binds the widest one the CPU has. Builds that
// already target AVX2 or more (-march=native here) compile it once. Arithmetic is the
// same in every clone: -ffp-contract=off holds for each, and nothing is reassociated.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__AVX2__) && \
    !defined(__SANITIZE_ADDRESS__)
#define KESTRIX_VECTOR_CLONES __attribute__((target_clones("default", "avx2", "avx512f")))
#else
#define KESTRIX_VECTOR_CLONES
#endif
