// Moving an expansion to another centre, over any arithmetic type: the upward
// pass (float) and the CPU walk's records (double sums) share it.
#pragma once

#include "../platform.h"

#include "../tensor3.h"

// The 30 values of an expansion about a centre moved by d = old centre - new
// centre: offsets from the new centre are the old offsets plus d, so
//   F'[i][j] = F[i][j] + d_i Z_j,
//   S'[jk][i] = S[jk][i] + (d_j F[k][i] + d_k F[j][i]) / 2 + (d_j / 2) d_k Z_i.
// `c(k)` returns value k of the 30; `out` receives the 30 moved values.
template <typename Real, typename Coefficient>
__host__ __device__ __forceinline__ void translate_expansion(Coefficient const& c, Real const d[3],
                                                             Real out[30]) {
    const Real z[3] = {c(0), c(1), c(2)};
    const auto first = [&](int i, int j) { return c(3 + 3 * i + j); };
    for (int i = 0; i < 3; ++i) out[i] = z[i];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[3 + 3 * i + j] = first(i, j) + d[i] * z[j];
    for (int j = 0; j < 3; ++j)
        for (int k = j; k < 3; ++k) {
            const int p = pair_index(j, k);
            for (int i = 0; i < 3; ++i) {
                const Real moved = j == k ? first(j, i) * d[j]
                                          : Real(0.5) * (first(j, i) * d[k] + first(k, i) * d[j]);
                out[12 + 3 * p + i] = c(12 + 3 * p + i) + moved + (Real(0.5) * d[j]) * d[k] * z[i];
            }
        }
}
