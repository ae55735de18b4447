// Every runtime test starts and ends on default controls, device 0 and a
// clear last error, so tests do not leak state into each other.
#pragma once

#include "cpu_device/control.h"
#include "cpu_device/runtime.h"

#include <gtest/gtest.h>

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override { restore(); }
    void TearDown() override { restore(); }

private:
    static void restore() {
        cpu_device::control::reset();
        cudaSetDevice(0);
        cudaGetLastError();
    }
};
