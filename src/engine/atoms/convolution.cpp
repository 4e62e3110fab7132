// The full convolution of a kernel (kept as the node's operand) with a
// vector on local Jacobians: value = D·child (linear_forward), D the
// Toeplitz matrix of the kernel, read at every forward.
#include <algorithm>
#include <cstdint>

#include "engine/atoms/local_atoms.h"
#include "engine/runtime/memory.h"

using namespace ketrin_local;

namespace {

// D[t, j] = kernel[t - j]
void conv_fill(expr* node) {
    CSR_Matrix* D = as_local(node)->parts[0].D;
    const double* K = as_local(node)->operand->value;
    for (int t = 0; t < D->m; ++t)
        for (int q = D->p[t]; q < D->p[t + 1]; ++q) D->x[q] = K[t - D->i[q]];
}

}  // namespace

extern "C" {

// The full convolution of the kernel (L entries) with the child (N entries):
// entry t = Σ_j kernel[t - j]·child[j].
expr* new_convolve(expr* kernel, expr* child) {
    int N, d1, d2;
    int L = kernel->size;
    int64_t out = (int64_t)L + child->size - 1;
    if (child->d2 == 1) {
        N = child->d1;
        d1 = ketrin_int_count(std::max<int64_t>(out, 0), "new_convolve", "the result");
        d2 = 1;
    } else if (child->d1 == 1) {
        N = child->d2;
        d1 = 1;
        d2 = ketrin_int_count(std::max<int64_t>(out, 0), "new_convolve", "the result");
    } else {
        ketrin_fail("Error in new_convolve: child must be a vector (shape (n, 1) or (1, n))\n");
    }
    int* src = nullptr;
    local_expr* C = make_linear<local_expr>(child, d1, d2, ketrin_count_mul(L, N), "new_convolve", conv_fill,
                                            local_free_only, &src, [&](auto add) {
                                                for (int t = 0; t < d1 * d2; ++t)
                                                    for (int j = std::max(0, t - L + 1); j <= std::min(t, N - 1); ++j)
                                                        add(t, j, t - j);
                                            });
    ketrin_free(src);
    expr* node = &C->base;
    auto release = release_node_on_failure(node);
    set_operand(node, kernel);
    release.dismiss();
    return node;
}

}  // extern "C"
