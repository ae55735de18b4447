// Queries of a built engine, queued on the caller's stream.
#include "torvex_cuda.h"

#include "geometry.h"
#include "kernels/brute_force.h"
#include "vec3.h"

#include <new>

namespace {

constexpr float DEFAULT_EPSILON = 0.004f;

// Result of `count` floats, stream-ordered on the caller's stream. A failed
// allocation is printed and raised: launching into it would write through a
// null pointer.
device_ptr<float> allocate_result(unsigned long count, cudaStream_t stream) {
    void* memory = nullptr;
    const cudaError_t status = cudaMallocAsync(&memory, count * sizeof(float), stream);
    CHECK_CUDA(status);
    if (status != cudaSuccess) throw std::bad_alloc();
    return device_ptr<float>(static_cast<float*>(memory), CudaDeleter{stream});
}

}  // namespace

// Reads only the sorted geometry, complete once the factory has returned, so
// it waits for nothing; the result is ready when the caller's stream gets here.
template <typename T>
device_ptr<float> TorvexBackend<T>::brute_force(float const* queries, unsigned long query_count,
                                                float epsilon, unsigned long stream_handle) const {
    DeviceGuard guard(device_id);
    const cudaStream_t query_stream = reinterpret_cast<cudaStream_t>(stream_handle);
    device_ptr<float> result = allocate_result(query_count, query_stream);
    if (epsilon < 0.0f) epsilon = DEFAULT_EPSILON;
    compute_brute_force<T>(reinterpret_cast<Vec3 const*>(queries), geometry,
                           static_cast<unsigned>(query_count), static_cast<unsigned>(count),
                           result.get(), epsilon, scale, query_stream);
    return result;
}

template device_ptr<float> TorvexBackend<Triangle>::brute_force(float const*, unsigned long, float,
                                                                unsigned long) const;
template device_ptr<float> TorvexBackend<PointNormal>::brute_force(float const*, unsigned long,
                                                                   float, unsigned long) const;
