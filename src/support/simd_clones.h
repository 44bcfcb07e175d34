// Hot pixel loops are compiled twice, for AVX2 and for the baseline x86-64,
// and the version the processor runs is chosen once when the library is
// loaded (an ifunc resolver). Sanitizer builds take the baseline version
// only: the resolver runs before their runtimes are set up and would crash.
#pragma once

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || !defined(__x86_64__)
#define VELMARIX_AVX2_CLONES
#else
#define VELMARIX_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif
