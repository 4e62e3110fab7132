#include "engine/atoms/pass_through.h"

#include <algorithm>

extern "C" {

// The node's fields are set together once everything is made, so a failed
// phase leaves the node as it was and can be run again.
void pass_through_wsum_hess_init(expr* node, int weight_count) {
    expr* g = node->left;
    wsum_hess_init(g);
    Matrix* H = g->wsum_hess->copy_sparsity(g->wsum_hess);
    auto release = ketrin_on_failure([&] { free_matrix(H); });
    double* weights = nullptr;
    if (weight_count > 0)
        weights = ketrin_must(ketrin_zero_array<double>((size_t)weight_count));
    release.dismiss();
    if (weights) {
        ketrin_free(node->work->dwork);
        node->work->dwork = weights;
    }
    node->wsum_hess = H;
}

// The copy keeps the child's variant, so both value arrays are in the same order.
void pass_through_eval_wsum_hess(expr* node, const double* child_w, double scale) {
    expr* g = node->left;
    g->eval_wsum_hess(g, child_w);
    const double* from = g->wsum_hess->x;
    double* to = node->wsum_hess->x;
    int count = node->wsum_hess->nnz;
    if (scale == 1.0)
        std::copy(from, from + count, to);
    else
        for (int k = 0; k < count; ++k) to[k] = scale * from[k];
}

bool pass_through_is_affine(expr* node) { return expr_is_affine(node->left); }

}  // extern "C"
