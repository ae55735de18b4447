// The current device and the device count, for tests that move between devices.
#pragma once

#include "platform.h"

#include <gtest/gtest.h>

namespace test_devices {

inline int current_device() {
    int device = -1;
    EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
    return device;
}

inline int device_count() {
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) return 0;
    return count;
}

}  // namespace test_devices
