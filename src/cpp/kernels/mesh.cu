#include "mesh.h"

#include "../utils.h"
#include "launch.h"

// CUB's maximum: NVIDIA's on the GPU, the CPU device's stand-in there.
#include <cub/device/device_reduce.cuh>

namespace {
constexpr unsigned GATHER_BLOCK = 256;
}

// The block first stages its 3 * 256 index words in shared memory with three
// block-wide coalesced reads (instead of three strided reads per thread), then
// each thread expands its own triangle.
__global__ void __launch_bounds__(GATHER_BLOCK)
gather_triangles_kernel(const float* vertices, const unsigned* indices, float* output,
                        unsigned triangle_count) {
    unsigned* smem_indices = dynamic_shared_memory<unsigned>();
    const unsigned t = threadIdx.x;
    const unsigned long long g = static_cast<unsigned long long>(blockIdx.x) * GATHER_BLOCK + t;
    const unsigned long long block_words = 3ull * blockIdx.x * GATHER_BLOCK;
    const unsigned long long word_count = 3ull * triangle_count;

    for (unsigned k = 0; k < 3; ++k) {
        const unsigned long long word = block_words + t + k * GATHER_BLOCK;
        if (word < word_count) smem_indices[t + k * GATHER_BLOCK] = __ldg(indices + word);
    }
    __syncthreads();

    if (g >= triangle_count) return;
    float* triangle = output + 9 * g;
    for (unsigned corner = 0; corner < 3; ++corner) {
        const float* vertex = vertices + 3ull * smem_indices[3 * t + corner];
        triangle[3 * corner + 0] = __ldg(vertex + 0);
        triangle[3 * corner + 1] = __ldg(vertex + 1);
        triangle[3 * corner + 2] = __ldg(vertex + 2);
    }
}

void gather_triangles(const float* vertices, const unsigned* indices, unsigned triangle_count,
                      float* output, cudaStream_t const& stream) {
    CHECK_CUDA(torvex::launch_1d(gather_triangles_kernel, triangle_count, GATHER_BLOCK,
                                 3 * GATHER_BLOCK * sizeof(unsigned), stream, vertices, indices,
                                 output, triangle_count));
}

unsigned largest_index(const unsigned* indices, unsigned long long count, cudaStream_t stream) {
    if (count == 0) return 0;
    ScratchBuffer<unsigned> largest(1, stream);
    std::size_t temp_bytes = 0;
    CHECK_CUDA(cub::DeviceReduce::Max(nullptr, temp_bytes, indices, largest.get(), count, stream));
    ScratchBuffer<unsigned char> temp(temp_bytes, stream);
    CHECK_CUDA(cub::DeviceReduce::Max(temp.get(), temp_bytes, indices, largest.get(), count, stream));
    unsigned host = 0;
    CHECK_CUDA(cudaMemcpyAsync(&host, largest.get(), sizeof(unsigned), cudaMemcpyDeviceToHost, stream));
    CHECK_CUDA(cudaStreamSynchronize(stream));
    return host;
}
