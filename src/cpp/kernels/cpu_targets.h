// The x86-64 instruction sets the CPU build compiles its lane-loop kernels
// for, as GCC target attributes; the processor's best is picked at run time
// (cpu_walk_instruction_set).
#pragma once

#if defined(__x86_64__)
#define TORVEX_CPU_TARGET_AVX2 "avx2,fma,f16c,bmi,bmi2,lzcnt,popcnt"
#define TORVEX_CPU_TARGET_AVX512 TORVEX_CPU_TARGET_AVX2 ",avx512f,avx512vl,avx512dq,avx512bw,avx512cd"
#endif
