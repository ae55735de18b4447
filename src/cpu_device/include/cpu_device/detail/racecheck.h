// The race-checking build: CMake's CPU_DEVICE_RACECHECK option compiles the
// kernels with ThreadSanitizer and defines CPU_DEVICE_RACECHECK everywhere,
// also in the device's own sources, which are not instrumented (their
// bookkeeping must not be reported) but tell the sanitizer where CUDA's
// synchronisation lies.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define CPU_DEVICE_TSAN_COMPILER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CPU_DEVICE_TSAN_COMPILER 1
#endif
#endif
#if defined(CPU_DEVICE_TSAN_COMPILER) && !defined(CPU_DEVICE_RACECHECK)
#error "ThreadSanitizer over the CPU device needs its race-checking build: configure with -DCPU_DEVICE_RACECHECK=ON"
#endif

#if defined(CPU_DEVICE_RACECHECK)
#include <sanitizer/tsan_interface.h>
#endif
