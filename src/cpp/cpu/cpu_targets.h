// The x86-64 instruction sets the CPU build compiles its lane-loop kernels
// for, as GCC target attributes; the processor's best is picked at run time
// (cpu_instruction_set).
#pragma once

#if defined(__x86_64__)
#define TORVEX_CPU_TARGET_AVX2 "avx2,fma,f16c,bmi,bmi2,lzcnt,popcnt"
#define TORVEX_CPU_TARGET_AVX512 TORVEX_CPU_TARGET_AVX2 ",avx512f,avx512vl,avx512dq,avx512bw,avx512cd"
#endif

// The lane-loop kernels exist in one body per instruction set.
enum class CpuInstructionSet { Baseline, Avx2, Avx512 };

// The best set this processor runs, detected once.
inline CpuInstructionSet cpu_instruction_set() {
    static const CpuInstructionSet set = [] {
#if defined(__x86_64__)
        __builtin_cpu_init();
        const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                          __builtin_cpu_supports("f16c") && __builtin_cpu_supports("bmi2");
        const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                            __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512cd");
        if (avx512) return CpuInstructionSet::Avx512;
        if (avx2) return CpuInstructionSet::Avx2;
#endif
        return CpuInstructionSet::Baseline;
    }();
    return set;
}

// `wanted`, or the detected set where the processor lacks it (it would fault).
inline CpuInstructionSet supported_instruction_set(CpuInstructionSet wanted) {
    const CpuInstructionSet best = cpu_instruction_set();
    return static_cast<int>(wanted) > static_cast<int>(best) ? best : wanted;
}

inline const char* cpu_instruction_set_name(CpuInstructionSet set) {
    switch (set) {
        case CpuInstructionSet::Avx512: return "avx512";
        case CpuInstructionSet::Avx2: return "avx2";
        default: return "baseline";
    }
}
