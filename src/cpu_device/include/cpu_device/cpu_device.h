// The CPU device: our own stand-in for the CUDA runtime and the device
// facilities kernels use, running unmodified kernel sources on host threads.
#pragma once

#include "cpu_device/runtime.h"     // types, errors, devices, streams, events, memory
#include "cpu_device/half.h"        // __half, __half2 and their arithmetic
#include "cpu_device/math.h"        // fast-math and bit intrinsics
#include "cpu_device/execution.h"   // qualifiers, thread indices, launches, occupancy
#include "cpu_device/sync.h"        // block barriers, warp shuffles and votes, grid barrier
#include "cpu_device/atomics.h"     // atomics, fences, load hints
#include "cpu_device/block_scan.h"  // block-wide exclusive sum
#include "cpu_device/device_primitives.h"  // behind the CUB facade (cub/device/*.cuh here)
