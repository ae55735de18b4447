// The x86-64 instruction sets the CPU build compiles its lane-loop kernels
// for, and the table that picks one at run time.
//
// A kernel source listed in TORVEX_CPU_ISA_SOURCES (CMakeLists.txt) is
// compiled once per set, with that set's compiler flags and TORVEX_CPU_ISA
// naming the set's namespace (cpu_baseline, cpu_avx2, cpu_avx512), the Embree
// way. The source
// defines its kernels inside `namespace TORVEX_CPU_ISA`, so each compile adds
// its own copy under its own name; everything else it defines has internal
// linkage or is inlined, so no code built for a wider set can stand in for
// the baseline's. Host code (launchers) sits under TORVEX_CPU_ISA_BASELINE,
// compiled once, and takes a kernel from the table with TORVEX_CPU_ISA_PICK:
//
//   TORVEX_CPU_ISA_DECLARE(template <typename T> __global__ void walk(Inputs<T>);)
//   namespace TORVEX_CPU_ISA { template <typename T> __global__ void walk(Inputs<T>) {...} }
//   #if defined(TORVEX_CPU_ISA_BASELINE)
//   launch_1d(TORVEX_CPU_ISA_PICK(set, walk<T>), ...);   // cpu_avx512::walk<T> on AVX-512
//   #endif
#pragma once

// The kernels exist in one body per instruction set, in this order.
enum class CpuInstructionSet { Baseline, Avx2, Avx512 };

// Each set's namespace knows its own set (a packet's width follows it).
namespace cpu_baseline {
inline constexpr CpuInstructionSet THIS_SET = CpuInstructionSet::Baseline;
}
namespace cpu_avx2 {
inline constexpr CpuInstructionSet THIS_SET = CpuInstructionSet::Avx2;
}
namespace cpu_avx512 {
inline constexpr CpuInstructionSet THIS_SET = CpuInstructionSet::Avx512;
}

// Declares the same kernels in every set's namespace.
#define TORVEX_CPU_ISA_DECLARE(...)      \
    namespace cpu_baseline {             \
    __VA_ARGS__                          \
    }                                    \
    namespace cpu_avx2 {                 \
    __VA_ARGS__                          \
    }                                    \
    namespace cpu_avx512 {               \
    __VA_ARGS__                          \
    }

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

// The entry of `set` (or of the detected set where the processor lacks it)
// in a table of one entry per set.
template <typename Entry>
Entry cpu_isa_pick(CpuInstructionSet set, Entry const (&table)[3]) {
    return table[static_cast<int>(supported_instruction_set(set))];
}

// `name` (a kernel declared with TORVEX_CPU_ISA_DECLARE) of `set`'s namespace.
#define TORVEX_CPU_ISA_PICK(set, ...) \
    cpu_isa_pick<decltype(&cpu_baseline::__VA_ARGS__)>((set), {&cpu_baseline::__VA_ARGS__, &cpu_avx2::__VA_ARGS__, &cpu_avx512::__VA_ARGS__})
