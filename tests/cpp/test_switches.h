// The backend's test switches (which walk queries take, whether compute may
// choose the brute force): private to the backend, set only by tests.
#pragma once

#include "torvex_cuda.h"

// Whether this test executable's engines take the CPU build's own query
// kernels (torvex_tests of the CPU build) or the CUDA build's (the CUDA
// build, and the CPU build's torvex_gpu_path_tests, TORVEX_TEST_GPU_PATH).
#if defined(TORVEX_TEST_GPU_PATH) || !defined(TORVEX_CPU_DEVICE)
constexpr bool TESTS_CPU_WALK = false;
#else
constexpr bool TESTS_CPU_WALK = true;
#endif

struct TorvexBackendTestSwitches {
    template <typename G>
    static bool& cpu_walk(TorvexBackend<G>& engine) {
        return engine.cpu_walk;
    }
    template <typename G>
    static bool& walk_choice(TorvexBackend<G>& engine) {
        return engine.walk_choice;
    }
};
