// The backend's test switches (which walk queries take, whether compute may
// choose the brute force): private to the backend, set only by tests.
#pragma once

#include "torvex_cuda.h"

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
