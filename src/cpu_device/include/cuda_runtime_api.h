// The installed CUDA toolkit's headers are on the compiler's default include
// path, and Thrust and CUB include <cuda_runtime_api.h> whenever it exists.
// In the CPU device build that name resolves here, so they see our runtime
// instead of NVIDIA's.
#pragma once

#include "cpu_device/runtime.h"
