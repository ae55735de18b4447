// Derivatives of a built engine: the field's gradient at query points, the
// backward of compute for point clouds, and the normal solver built on them.
#include "torvex_cuda.h"

#include "geometry.h"
#include "kernels/common.h"
#include "kernels/gradient.h"
#include "kernels/morton.h"
#include "vec3.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <vector>

namespace {

// The defaults of compute (torvex_cuda.h) for a negative beta.
template <typename T>
constexpr float default_beta() {
    return std::is_same<T, Triangle>::value ? DEFAULT_BETA_TRIANGLES : DEFAULT_BETA_POINTS;
}

device_ptr<float> allocate_rows(unsigned long rows, cudaStream_t stream) {
    ScratchBuffer<float> memory(3ull * rows, stream);
    return device_ptr<float>(memory.take(), CudaDeleter{stream});
}

Vec3* rows_of(device_ptr<float> const& p) { return reinterpret_cast<Vec3*>(p.get()); }

// The order in which the gradient's threads take the queries: along the
// engine's Morton frame, so that neighbouring threads walk the same nodes.
template <typename T>
void order_queries(TorvexBackend<T> const& engine, Vec3 const* points, unsigned long count, unsigned* order,
                   cudaStream_t stream) {
    order_queries(points, count, engine.frame, order, stream);
}

// Whether two point-cloud engines hold the same points in the same sorted
// order at the same scale (their trees' records then hold the same points).
bool same_points_and_order(TorvexBackend<PointNormal> const& a, TorvexBackend<PointNormal> const& b) {
    if (a.count != b.count || a.scale != b.scale) return false;
    CHECK_CUDA(cudaStreamSynchronize(a.stream));
    CHECK_CUDA(cudaStreamSynchronize(b.stream));
    std::vector<unsigned> order_a(a.count), order_b(b.count);
    CHECK_CUDA(cudaMemcpy(order_a.data(), a.sorted_indices, a.count * sizeof(unsigned), cudaMemcpyDeviceToHost));
    CHECK_CUDA(cudaMemcpy(order_b.data(), b.sorted_indices, b.count * sizeof(unsigned), cudaMemcpyDeviceToHost));
    return order_a == order_b;
}

}  // namespace

template <typename T>
device_ptr<float> TorvexBackend<T>::gradient(float const* queries, unsigned long query_count, float beta,
                                             float epsilon, unsigned long stream_handle, bool exact) const {
    require_count(query_count, "queries");
    DeviceGuard guard(device_id);
    const cudaStream_t query_stream = checked_stream(stream_handle);
    if (beta < 0.0f) beta = default_beta<T>();
    if (epsilon < 0.0f) epsilon = DEFAULT_EPSILON;
    device_ptr<float> result = allocate_rows(query_count, query_stream);
    if (query_count == 0) return result;
    if (count == 0) {
        CHECK_CUDA(cudaMemsetAsync(result.get(), 0, 3 * query_count * sizeof(float), query_stream));
        return result;
    }
    Vec3 const* points = reinterpret_cast<Vec3 const*>(queries);
    ScratchBuffer<unsigned> order(query_count, query_stream);
    order_queries(*this, points, query_count, order.get(), query_stream);
    CHECK_CUDA(cudaStreamWaitEvent(query_stream, build_done, 0));
    GradientParams<T> params{points,          static_cast<unsigned>(query_count),
                             nullptr,         order.get(),
                             bvh8_nodes,      leaf_pointers,
                             leaf_coefficients, SoAView<T>{geometry, count},
                             static_cast<unsigned>(count), rows_of(result),
                             beta,            epsilon,
                             scale};
    if (cpu_walk && cpu_nodes != nullptr) params.cpu_tree = CpuTreeView{cpu_nodes, cpu_leaves, cpu_root};
    if (exact)
        compute_gradient_brute_force(params, query_stream);
    else
        compute_gradient_tree(params, query_stream);
    order_after_query(query_stream);
    return result;
}

template device_ptr<float> TorvexBackend<Triangle>::gradient(float const*, unsigned long, float, float,
                                                             unsigned long, bool) const;
template device_ptr<float> TorvexBackend<PointNormal>::gradient(float const*, unsigned long, float, float,
                                                                unsigned long, bool) const;

// The transposed sums. Exact: one thread per point sums over every query.
// Through the tree, by a tree over the queries: with K(d) = d g(|d|) the
// smoothed dipole's kernel (d = p - q), the sums are
//   grad_normals_i = sum_q g_q K(p_i - q),
//   grad_points_i  = grad_p (n_i . sum_q g_q K(p - q)) at p = p_i,
// and component k of sum_q g_q K(p - q) is minus the winding number at p of
// the cloud of the queries carrying the scaled normals g_q e_k (g depends on
// |d| only, so the kernel is odd in d). Three builds over the queries, then
// compute and gradient at the points, answer both sums with the engine's own
// walk: no scattered writes into the elements, no atomics, and the accuracy
// of compute at the same beta. On the CPU build the three trees hold the same
// points in the same records, so one walk per point takes all three fields
// and their gradients (compute_transposed_fields_tree), its near terms as
// point charges in SIMD; most of its time is those near terms. The other
// way, a walk over this cloud's tree per query pushing expansion adjoints
// down to the elements (an adjoint pass over the nodes, atomic adds into
// shared leaves), was not built, so it was not measured against this one.
template <typename T>
typename TorvexBackend<T>::VjpResult TorvexBackend<T>::vjp(float const* queries, unsigned long query_count,
                                                            float const* grad_output, float beta, float epsilon,
                                                            unsigned long stream_handle, bool exact,
                                                            bool normals_only) const {
    if constexpr (!std::is_same<T, PointNormal>::value) {
        (void)queries, (void)query_count, (void)grad_output, (void)beta, (void)epsilon, (void)stream_handle,
            (void)exact, (void)normals_only;
        throw std::runtime_error("vjp is implemented for point clouds only, not for triangle geometry.");
    } else {
        require_count(query_count, "queries");
        DeviceGuard guard(device_id);
        const cudaStream_t query_stream = checked_stream(stream_handle);
        if (beta < 0.0f) beta = default_beta<T>();
        if (epsilon < 0.0f) epsilon = DEFAULT_EPSILON;
        VjpResult result;
        result.grad_points = allocate_rows(count, query_stream);
        result.grad_normals = allocate_rows(count, query_stream);
        CHECK_CUDA(cudaStreamWaitEvent(query_stream, build_done, 0));
        // grad_queries_q = g_q grad w(q)
        if (!normals_only) {
            result.grad_queries = allocate_rows(query_count, query_stream);
            if (query_count != 0) {
                if (count == 0) {
                    CHECK_CUDA(cudaMemsetAsync(result.grad_queries.get(), 0, 3 * query_count * sizeof(float),
                                               query_stream));
                } else {
                    Vec3 const* points = reinterpret_cast<Vec3 const*>(queries);
                    ScratchBuffer<unsigned> order(query_count, query_stream);
                    order_queries(*this, points, query_count, order.get(), query_stream);
                    GradientParams<T> params{points,          static_cast<unsigned>(query_count),
                                             grad_output,     order.get(),
                                             bvh8_nodes,      leaf_pointers,
                                             leaf_coefficients, SoAView<T>{geometry, count},
                                             static_cast<unsigned>(count), rows_of(result.grad_queries),
                                             beta,            epsilon,
                                             scale};
                    if (cpu_walk && cpu_nodes != nullptr)
                        params.cpu_tree = CpuTreeView{cpu_nodes, cpu_leaves, cpu_root};
                    if (exact)
                        compute_gradient_brute_force(params, query_stream);
                    else
                        compute_gradient_tree(params, query_stream);
                }
            }
        }
        if (count == 0) {
            order_after_query(query_stream);
            return result;
        }
        if (query_count == 0) {
            CHECK_CUDA(cudaMemsetAsync(result.grad_points.get(), 0, 3 * count * sizeof(float), query_stream));
            CHECK_CUDA(cudaMemsetAsync(result.grad_normals.get(), 0, 3 * count * sizeof(float), query_stream));
            order_after_query(query_stream);
            return result;
        }
        const SoAView<PointNormal> view{geometry, count};
        if (exact) {
            compute_vjp_brute_force(view, static_cast<unsigned>(count), sorted_indices,
                                    reinterpret_cast<Vec3 const*>(queries), grad_output,
                                    static_cast<unsigned>(query_count), epsilon, scale, rows_of(result.grad_points),
                                    rows_of(result.grad_normals), query_stream);
            order_after_query(query_stream);
            return result;
        }
        ScratchBuffer<float> points(3ull * count, query_stream);
        ScratchBuffer<float> normals(3ull * count, query_stream);
        unsort_point_cloud(view, static_cast<unsigned>(count), sorted_indices, scale,
                           reinterpret_cast<Vec3*>(points.get()), reinterpret_cast<Vec3*>(normals.get()),
                           query_stream);
        ScratchBuffer<float> axis[3];
        for (unsigned k = 0; k < 3; ++k) {
            axis[k] = ScratchBuffer<float>(3ull * query_count, query_stream);
            axis_normals(grad_output, static_cast<unsigned>(query_count), k, reinterpret_cast<Vec3*>(axis[k].get()),
                         query_stream);
        }
        // The helper builds read on their own streams after the legacy default
        // stream: the inputs made on the caller's stream must be complete.
        CHECK_CUDA(cudaStreamSynchronize(query_stream));
        std::unique_ptr<TorvexBackend<PointNormal>> helper[3];
        for (unsigned k = 0; k < 3; ++k)
            helper[k] = TorvexBackend<PointNormal>::CreateFromPoints(queries, axis[k].get(), query_count, device_id,
                                                                     false);
        // Where the build has the CPU walk's records, one walk takes the three
        // fields and their gradients together: the trees' records hold the
        // same points in the same order (the points' sort and centres do not
        // depend on the normals), so one walk's tests serve all three.
        if (query_count > LEAF_SIZE && same_points_and_order(*helper[0], *helper[1]) &&
            same_points_and_order(*helper[0], *helper[2])) {
            for (unsigned k = 0; k < 3; ++k) CHECK_CUDA(cudaStreamWaitEvent(query_stream, helper[k]->build_done, 0));
            TransposedFieldsParams params{reinterpret_cast<Vec3 const*>(points.get()),
                                          reinterpret_cast<Vec3 const*>(normals.get()),
                                          sorted_indices,
                                          static_cast<unsigned>(count),
                                          {CpuTreeView{helper[0]->cpu_nodes, helper[0]->cpu_leaves, helper[0]->cpu_root},
                                           CpuTreeView{helper[1]->cpu_nodes, helper[1]->cpu_leaves, helper[1]->cpu_root},
                                           CpuTreeView{helper[2]->cpu_nodes, helper[2]->cpu_leaves, helper[2]->cpu_root}},
                                          SoAView<PointNormal>{helper[0]->geometry, query_count},
                                          rows_of(result.grad_points),
                                          rows_of(result.grad_normals),
                                          beta,
                                          epsilon,
                                          helper[0]->scale};
            if (compute_transposed_fields_tree(params, query_stream)) {
                for (unsigned k = 0; k < 3; ++k) helper[k]->order_after_query(query_stream);
                order_after_query(query_stream);
                return result;
            }
        }
        device_ptr<float> field[3];
        device_ptr<float> field_gradient[3];
        for (unsigned k = 0; k < 3; ++k) {
            field[k] = helper[k]->compute(points.get(), count, beta, epsilon, stream_handle);
            if (!normals_only)
                field_gradient[k] = helper[k]->gradient(points.get(), count, beta, epsilon, stream_handle, false);
        }
        if (normals_only) {
            for (unsigned k = 0; k < 3; ++k) field_gradient[k] = allocate_rows(count, query_stream);
            for (unsigned k = 0; k < 3; ++k)
                CHECK_CUDA(cudaMemsetAsync(field_gradient[k].get(), 0, 3 * count * sizeof(float), query_stream));
        }
        float const* fields[3] = {field[0].get(), field[1].get(), field[2].get()};
        Vec3 const* gradients[3] = {rows_of(field_gradient[0]), rows_of(field_gradient[1]),
                                    rows_of(field_gradient[2])};
        combine_transposed_fields(fields, gradients, reinterpret_cast<Vec3 const*>(normals.get()),
                                  static_cast<unsigned>(count), rows_of(result.grad_points),
                                  rows_of(result.grad_normals), query_stream);
        order_after_query(query_stream);
        return result;
    }
}

template TorvexBackend<Triangle>::VjpResult TorvexBackend<Triangle>::vjp(float const*, unsigned long, float const*,
                                                                         float, float, unsigned long, bool, bool) const;
template TorvexBackend<PointNormal>::VjpResult TorvexBackend<PointNormal>::vjp(float const*, unsigned long,
                                                                               float const*, float, float,
                                                                               unsigned long, bool, bool) const;

template <typename T>
void TorvexBackend<T>::keep_compute_queries(float const* queries, unsigned long query_count, float beta,
                                            float epsilon, unsigned long stream_handle) {
    DeviceGuard guard(device_id);
    const cudaStream_t query_stream = reinterpret_cast<cudaStream_t>(stream_handle);
    KeptQueries copy;
    copy.queries = allocate_rows(query_count, query_stream);
    if (query_count != 0)
        CHECK_CUDA(cudaMemcpyAsync(copy.queries.get(), queries, 3 * query_count * sizeof(float),
                                   cudaMemcpyDeviceToDevice, query_stream));
    // The gradients run on the legacy default stream and wait for this event
    // there; compute itself waits for nothing.
    cudaEvent_t event = nullptr;
    CHECK_CUDA(cudaEventCreate(&event));
    copy.ready = std::shared_ptr<std::remove_pointer_t<cudaEvent_t>>(event, [](cudaEvent_t e) {
        CHECK_CUDA_NOEXCEPT(cudaEventSynchronize(e));
        CHECK_CUDA_NOEXCEPT(cudaEventDestroy(e));
    });
    CHECK_CUDA(cudaEventRecord(event, query_stream));
    copy.queries.get_deleter().stream = nullptr;
    copy.count = query_count;
    copy.beta = beta;
    copy.epsilon = epsilon;
    copy.valid = true;
    std::lock_guard<std::mutex> lock(kept_mutex);
    kept = std::move(copy);
}

template void TorvexBackend<Triangle>::keep_compute_queries(float const*, unsigned long, float, float,
                                                            unsigned long);
template void TorvexBackend<PointNormal>::keep_compute_queries(float const*, unsigned long, float, float,
                                                               unsigned long);

template <typename T>
typename TorvexBackend<T>::VjpResult TorvexBackend<T>::kept_vjp(float const* grad_output,
                                                                 unsigned long length) const {
    std::lock_guard<std::mutex> lock(kept_mutex);
    if (!kept.valid)
        throw std::runtime_error(
            "grad_scaled_normals and grad_points differentiate the last compute call on this engine, "
            "and there was none: call compute(queries) first (or use vjp(queries, grad_output)).");
    if (length != kept.count)
        throw std::runtime_error("grad_output has " + std::to_string(length) +
                                 " values, but the last compute call had " + std::to_string(kept.count) +
                                 " queries: pass one value per query.");
    DeviceGuard guard(device_id);
    CHECK_CUDA(cudaStreamWaitEvent(nullptr, kept.ready.get(), 0));
    VjpResult result = vjp(kept.queries.get(), kept.count, grad_output, kept.beta, kept.epsilon, 0, false);
    CHECK_CUDA(cudaStreamSynchronize(nullptr));
    return result;
}

template <>
device_ptr<float> TorvexBackend<Triangle>::get_normals() const {
    throw std::runtime_error("Normals are not explicitly stored for triangle based geometry.");
}

template <>
device_ptr<float> TorvexBackend<PointNormal>::get_normals() const {
    DeviceGuard guard(device_id);
    device_ptr<float> result = allocate_rows(count, nullptr);
    CHECK_CUDA(cudaStreamWaitEvent(nullptr, build_done, 0));
    unsort_point_cloud(SoAView<PointNormal>{geometry, count}, static_cast<unsigned>(count), sorted_indices, scale,
                       nullptr, rows_of(result), nullptr);
    order_after_query(nullptr);
    return result;
}

template <>
device_ptr<float> TorvexBackend<Triangle>::grad_normals(float const*, unsigned long) const {
    throw std::runtime_error(
        "grad_scaled_normals needs a point-cloud engine: triangle geometry has no scaled normals.");
}

template <>
device_ptr<float> TorvexBackend<Triangle>::grad_points(float const*, unsigned long) const {
    throw std::runtime_error(
        "grad_points is computed for point clouds only; the gradient with respect to triangle vertices is "
        "not implemented.");
}

template <>
device_ptr<float> TorvexBackend<PointNormal>::grad_normals(float const* grad_output, unsigned long length) const {
    return std::move(kept_vjp(grad_output, length).grad_normals);
}

template <>
device_ptr<float> TorvexBackend<PointNormal>::grad_points(float const* grad_output, unsigned long length) const {
    return std::move(kept_vjp(grad_output, length).grad_points);
}

// The normal solver (PGR's system): scaled normals n of the N points p_i that
//   minimise  sum_i (w(p_i) - pc_wn_i)^2 + alpha sum_k (w(x_k) - extra_wn_k)^2 + lambda |n|^2,
// w being the field of the points with those normals. w is linear in n, w =
// A n, so this is least squares with the operator A (compute at the points
// and the extra points, rows of the extra points times sqrt(alpha)) and its
// adjoint (the transposed sums of vjp). It is solved by conjugate gradients
// on the normal equations (A^T A + lambda I) n = A^T b (CGLS, which applies A
// and A^T once each an iteration and never forms A^T A), preconditioned by
// the inverses of the matrix's 3x3 diagonal blocks, one per point (exact
// sums once, see below). A has more unknowns
// (3N) than rows (N + K), so A^T A alone is singular: the regulariser lambda
// = 1e-3 |A^T b|^2 / |b|^2 (a thousandth of the operator's squared gain along
// the targets, so it follows the model's units and size) picks the solution
// of least norm among the near-fits. The iteration stops when the normal
// equations' residual |A^T (b - A n) - lambda n| is at most `tolerance` times
// its start |A^T b|, and raises after `max_iterations` iterations, or at once
// when a residual is not finite. Operators: exact sums while N (N + K) is at
// most 2^26, the trees (compute, and vjp's trees over the points) beyond.
// Vectors live on the host in double: a few megabytes an iteration against
// a tree build and two walks.
template <typename T>
void TorvexBackend<T>::solve_for_normals(float const* extra_points, unsigned long K, float const* extra_wn,
                                         float const* pc_wn, float alpha_extra) {
    solve_for_normals(extra_points, K, extra_wn, pc_wn, alpha_extra, SOLVE_TOLERANCE, SOLVE_MAX_ITERATIONS);
}

template <>
void TorvexBackend<Triangle>::solve_for_normals(float const*, unsigned long, float const*, float const*, float,
                                                float, unsigned) {
    throw std::runtime_error("solve_for_normals needs a point-cloud engine.");
}

template <>
void TorvexBackend<PointNormal>::solve_for_normals(float const* extra_points, unsigned long K, float const* extra_wn,
                                                   float const* pc_wn, float alpha_extra, float tolerance,
                                                   unsigned max_iterations) {
    require_count(K, "extra_points");
    require_count(count + K, "points and extra points");
    DeviceGuard guard(device_id);
    CHECK_CUDA(cudaDeviceSynchronize());
    const unsigned long N = count;
    const unsigned long rows = N + K;
    if (N == 0) return;
    const cudaStream_t s = nullptr;
    // The evaluation points: the cloud in the caller's order, then the extra points.
    ScratchBuffer<float> points(3ull * rows, s);
    unsort_point_cloud(SoAView<PointNormal>{geometry, N}, static_cast<unsigned>(N), sorted_indices, scale,
                       reinterpret_cast<Vec3*>(points.get()), nullptr, s);
    if (K != 0)
        CHECK_CUDA(cudaMemcpyAsync(points.get() + 3 * N, extra_points, 3 * K * sizeof(float),
                                   cudaMemcpyDeviceToDevice, s));
    std::vector<float> host_targets(rows);
    CHECK_CUDA(cudaMemcpy(host_targets.data(), pc_wn, N * sizeof(float), cudaMemcpyDeviceToHost));
    if (K != 0)
        CHECK_CUDA(cudaMemcpy(host_targets.data() + N, extra_wn, K * sizeof(float), cudaMemcpyDeviceToHost));
    const double row_weight = std::sqrt(static_cast<double>(alpha_extra));
    const auto weight = [&](unsigned long i) { return i < N ? 1.0 : row_weight; };
    std::vector<double> b(rows);
    for (unsigned long i = 0; i < rows; ++i) b[i] = weight(i) * host_targets[i];

    const bool exact = static_cast<double>(N) * static_cast<double>(rows) <= 67108864.0;
    ScratchBuffer<float> device_vector(3ull * N > rows ? 3ull * N : rows, s);
    std::vector<float> staging(3ull * N > rows ? 3ull * N : rows);
    // A v: this engine rebuilt with the normals v, evaluated at the points.
    const auto apply = [&](std::vector<double> const& v, std::vector<double>& out) {
        for (unsigned long i = 0; i < 3 * N; ++i) staging[i] = static_cast<float>(v[i]);
        CHECK_CUDA(cudaMemcpy(device_vector.get(), staging.data(), 3 * N * sizeof(float), cudaMemcpyHostToDevice));
        initialize_point_data(points.get(), device_vector.get());
        device_ptr<float> w = exact ? brute_force(points.get(), rows, -1.0f, 0)
                                    : compute(points.get(), rows, -1.0f, -1.0f, 0);
        CHECK_CUDA(cudaMemcpy(staging.data(), w.get(), rows * sizeof(float), cudaMemcpyDeviceToHost));
        out.resize(rows);
        for (unsigned long i = 0; i < rows; ++i) out[i] = weight(i) * staging[i];
    };
    // A^T r: the transposed sums with the row weights folded into r.
    const auto apply_adjoint = [&](std::vector<double> const& r, std::vector<double>& out) {
        for (unsigned long i = 0; i < rows; ++i) staging[i] = static_cast<float>(weight(i) * r[i]);
        CHECK_CUDA(cudaMemcpy(device_vector.get(), staging.data(), rows * sizeof(float), cudaMemcpyHostToDevice));
        VjpResult grads = vjp(points.get(), rows, device_vector.get(), -1.0f, -1.0f, 0, exact, true);
        CHECK_CUDA(cudaMemcpy(staging.data(), grads.grad_normals.get(), 3 * N * sizeof(float),
                              cudaMemcpyDeviceToHost));
        out.resize(3 * N);
        for (unsigned long i = 0; i < 3 * N; ++i) out[i] = staging[i];
    };
    const auto dot = [](std::vector<double> const& a, std::vector<double> const& c) {
        double sum = 0.0;
        for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * c[i];
        return sum;
    };

    // The preconditioner: the inverse of each point's 3x3 block of A^T A +
    // lambda I. Near rows, on the surface, see a point's normal through the
    // kernel's tangential part, so its three unknowns are scaled very
    // differently (tangential strongly, normal weakly): the blocks undo that,
    // which plain CGLS cannot (hundreds of iterations; a few tens with them).
    // Exact sums over the rows, once.
    std::vector<double> blocks(6 * N);
    {
        ScratchBuffer<float> row_weights(rows, s);
        for (unsigned long i = 0; i < rows; ++i) staging[i] = static_cast<float>(weight(i) * weight(i));
        CHECK_CUDA(cudaMemcpy(row_weights.get(), staging.data(), rows * sizeof(float), cudaMemcpyHostToDevice));
        ScratchBuffer<float> device_blocks(6 * N, s);
        compute_normal_blocks(SoAView<PointNormal>{geometry, N}, static_cast<unsigned>(N), sorted_indices,
                              reinterpret_cast<Vec3 const*>(points.get()), row_weights.get(),
                              static_cast<unsigned>(rows), DEFAULT_EPSILON, scale, device_blocks.get(), s);
        std::vector<float> host_blocks(6 * N);
        CHECK_CUDA(cudaMemcpy(host_blocks.data(), device_blocks.get(), 6 * N * sizeof(float),
                              cudaMemcpyDeviceToHost));
        for (unsigned long i = 0; i < 6 * N; ++i) blocks[i] = host_blocks[i];
    }

    std::vector<double> x(3 * N, 0.0), r = b, sv, z(3 * N), p, q;
    apply_adjoint(r, sv);
    const double b2 = dot(b, b);
    const double gamma0 = dot(sv, sv);
    const double lambda = b2 > 0.0 ? 1e-3 * gamma0 / b2 : 0.0;
    // The blocks' inverses (symmetric, by the adjugate), lambda on the diagonal.
    std::vector<double> inverse(6 * N);
    for (unsigned long i = 0; i < N; ++i) {
        const double* m = &blocks[6 * i];
        const double a = m[0] + lambda, e = m[1] + lambda, f = m[2] + lambda, bxy = m[3], bxz = m[4], byz = m[5];
        const double c00 = e * f - byz * byz, c11 = a * f - bxz * bxz, c22 = a * e - bxy * bxy;
        const double c01 = bxz * byz - bxy * f, c02 = bxy * byz - bxz * e, c12 = bxy * bxz - a * byz;
        const double det = a * c00 + bxy * c01 + bxz * c02;
        double* out = &inverse[6 * i];
        if (det > 0.0 && std::isfinite(det)) {
            out[0] = c00 / det, out[1] = c11 / det, out[2] = c22 / det;
            out[3] = c01 / det, out[4] = c02 / det, out[5] = c12 / det;
        } else {
            const double trace = a + e + f;
            const double d = trace > 0.0 && std::isfinite(trace) ? 3.0 / trace : 1.0;
            out[0] = out[1] = out[2] = d;
            out[3] = out[4] = out[5] = 0.0;
        }
    }
    const auto precondition = [&](std::vector<double> const& v, std::vector<double>& out) {
        for (unsigned long i = 0; i < N; ++i) {
            const double* m = &inverse[6 * i];
            const double vx = v[3 * i], vy = v[3 * i + 1], vz = v[3 * i + 2];
            out[3 * i] = m[0] * vx + m[3] * vy + m[4] * vz;
            out[3 * i + 1] = m[3] * vx + m[1] * vy + m[5] * vz;
            out[3 * i + 2] = m[4] * vx + m[5] * vy + m[2] * vz;
        }
    };
    precondition(sv, z);
    double gamma = dot(sv, z);
    double relative = gamma0 > 0.0 ? 1.0 : 0.0;
    unsigned iteration = 0;
    p = z;
    const auto not_converged = [&](const char* why) {
        char text[320];
        std::snprintf(text, sizeof text,
                      "solve_normals did not converge: the relative residual of the normal equations is %.3g "
                      "after %u iterations (tolerance %g, at most %u iterations)%s",
                      relative, iteration, static_cast<double>(tolerance), max_iterations, why);
        throw std::runtime_error(text);
    };
    if (!std::isfinite(gamma0)) not_converged("; the targets are not finite.");
    while (gamma0 > 0.0 && relative > tolerance) {
        if (iteration == max_iterations) not_converged(".");
        ++iteration;
        apply(p, q);
        const double delta = dot(q, q) + lambda * dot(p, p);
        const double step = gamma / delta;
        for (std::size_t i = 0; i < x.size(); ++i) x[i] += step * p[i];
        for (std::size_t i = 0; i < r.size(); ++i) r[i] -= step * q[i];
        apply_adjoint(r, sv);
        for (std::size_t i = 0; i < x.size(); ++i) sv[i] -= lambda * x[i];
        relative = std::sqrt(dot(sv, sv) / gamma0);
        if (!std::isfinite(relative)) not_converged("; a residual is not finite.");
        precondition(sv, z);
        const double gamma_next = dot(sv, z);
        const double beta_cg = gamma_next / gamma;
        for (std::size_t i = 0; i < p.size(); ++i) p[i] = z[i] + beta_cg * p[i];
        gamma = gamma_next;
    }
    for (unsigned long i = 0; i < 3 * N; ++i) staging[i] = static_cast<float>(x[i]);
    CHECK_CUDA(cudaMemcpy(device_vector.get(), staging.data(), 3 * N * sizeof(float), cudaMemcpyHostToDevice));
    initialize_point_data(points.get(), device_vector.get());
    CHECK_CUDA(cudaDeviceSynchronize());
    std::lock_guard<std::mutex> lock(walk_work_mutex);
    walk_work.clear();
}

template void TorvexBackend<Triangle>::solve_for_normals(float const*, unsigned long, float const*, float const*,
                                                         float);
template void TorvexBackend<PointNormal>::solve_for_normals(float const*, unsigned long, float const*,
                                                            float const*, float);

// Orientation of a cloud whose normal directions m_i are known up to sign
// (from a local PCA), with areas a_i; the scaled normals are n_i = a_i s_i m_i.
// Two facts of the field give the signs. First, the adjoint applied to the
// areas, sum_q a_q K(p_i - q) (K the dipole kernel, the sum over the cloud's
// own points), is the field at p_i of a uniform layer of sources on the
// surface: it points away from the bulk of the surface, outwards for every
// point that sees the surface mostly on its inner side. Its signs start the
// iteration. Second, for a consistently oriented surface the field rises from
// 0 outside to 1 inside, so its gradient at a surface point is along minus
// the outward normal, and it is dominated by the neighbours within a few
// smoothing radii: each sweep sets s_i = sign(-grad w(p_i) . m_i) for the
// current signs (WNNC's observation that the field's gradient re-estimates
// the normals, restricted here to the signs of fixed directions). A sweep is
// one rebuild and one gradient walk at the points; the sweeps stop when no
// sign changes, when the signs repeat those of two sweeps before, or after
// `max_sweeps`.
template <>
unsigned TorvexBackend<Triangle>::orient_normals(float const*, float const*, float, unsigned) {
    throw std::runtime_error("orient_normals needs a point-cloud engine.");
}

template <>
unsigned TorvexBackend<PointNormal>::orient_normals(float const* directions, float const* areas, float epsilon,
                                                    unsigned max_sweeps) {
    DeviceGuard guard(device_id);
    CHECK_CUDA(cudaDeviceSynchronize());
    const unsigned long N = count;
    if (N == 0) return 0;
    ScratchBuffer<float> points(3ull * N, nullptr);
    unsort_point_cloud(SoAView<PointNormal>{geometry, N}, static_cast<unsigned>(N), sorted_indices, scale,
                       reinterpret_cast<Vec3*>(points.get()), nullptr, nullptr);
    std::vector<float> m(3 * N), a(N);
    CHECK_CUDA(cudaMemcpy(m.data(), directions, 3 * N * sizeof(float), cudaMemcpyDeviceToHost));
    CHECK_CUDA(cudaMemcpy(a.data(), areas, N * sizeof(float), cudaMemcpyDeviceToHost));
    std::vector<float> host(3 * N);
    const auto sign_from = [&](device_ptr<float> const& field, float direction, std::vector<signed char>& s) {
        CHECK_CUDA(cudaMemcpy(host.data(), field.get(), 3 * N * sizeof(float), cudaMemcpyDeviceToHost));
        unsigned long changed = 0;
        for (unsigned long i = 0; i < N; ++i) {
            const float along = host[3 * i] * m[3 * i] + host[3 * i + 1] * m[3 * i + 1] + host[3 * i + 2] * m[3 * i + 2];
            const signed char next = direction * along < 0.0f ? -1 : 1;
            changed += next != s[i];
            s[i] = next;
        }
        return changed;
    };
    std::vector<signed char> s(N, 0);
    {
        // The layer's field: vjp's transposed sums with the areas as weights.
        VjpResult layer = vjp(points.get(), N, areas, -1.0f, epsilon, 0, false, true);
        CHECK_CUDA(cudaDeviceSynchronize());
        sign_from(layer.grad_normals, 1.0f, s);
    }
    ScratchBuffer<float> normals(3ull * N, nullptr);
    const auto rebuild = [&] {
        for (unsigned long i = 0; i < N; ++i)
            for (unsigned k = 0; k < 3; ++k) host[3 * i + k] = a[i] * s[i] * m[3 * i + k];
        CHECK_CUDA(cudaMemcpy(normals.get(), host.data(), 3 * N * sizeof(float), cudaMemcpyHostToDevice));
        initialize_point_data(points.get(), normals.get());
        CHECK_CUDA(cudaStreamSynchronize(stream));
    };
    unsigned sweeps = 0;
    bool built = false;
    // All signs are set at once, so a few points can swap back and forth for
    // ever (noisy clouds): meeting the signs of two sweeps before ends the
    // sweeps, as no further sweep leaves that cycle.
    std::vector<signed char> previous, two_before;
    while (sweeps < max_sweeps) {
        rebuild();
        ++sweeps;
        device_ptr<float> g = gradient(points.get(), N, -1.0f, epsilon, 0, false);
        CHECK_CUDA(cudaDeviceSynchronize());
        previous = s;
        built = sign_from(g, -1.0f, s) == 0;
        if (built || s == two_before) break;
        two_before.swap(previous);
    }
    if (!built) rebuild();
    std::lock_guard<std::mutex> lock(walk_work_mutex);
    walk_work.clear();
    return sweeps;
}
