// The local-Jacobian framework (see local.h): the Jacobian as the union of
// the products D_c·J_c, the vector-Jacobian product D_cᵀ·adjoint, and the
// helpers the atoms on it share (local_atoms.h). The atoms themselves live
// one family per file: bilinear_products.cpp, matmul_maps.cpp, quad_form.cpp,
// prod.cpp, quad_over_lin_rel_entr.cpp, kronecker.cpp, convolution.cpp (and
// special_binary.cpp).
#include "engine/atoms/local.h"

#include <algorithm>

#include "engine/atoms/local_atoms.h"
#include "engine/blocks/matrix.h"
#include "engine/runtime/memory.h"
#include "engine/sparse/product_pattern.h"

using namespace ketrin_local;

namespace {

// Calls f(part, r, k, q): the product D[r, D.i[k]]·J[D.i[k], column i[q]] of
// every part, in a fixed order.
template <typename F>
void for_each_jacobian_product(expr* node, F f) {
    // Parts are walked in index order, then D's rows, D's entries and the child Jacobian's
    // entries. local_jacobian_init records positions in this order and local_eval_jacobian
    // consumes them in the same order, so any change to the loop order must be made in both.
    local_expr* L = as_local(node);
    for (int c = 0; c < L->n_parts; ++c) {
        const CSR_Matrix* D = L->parts[c].D;
        expr* child = L->parts[c].child;
        // Reads the child's Jacobian as CSR, so jacobian_init must already have run on the child.
        const CSR_Matrix* J = child->jacobian->to_csr(child->jacobian);
        for (int r = 0; r < D->m; ++r)
            for (int k = D->p[r]; k < D->p[r + 1]; ++k) {
                int j = D->i[k];
                for (int q = J->p[j]; q < J->p[j + 1]; ++q) f(J, r, k, q, D);
            }
    }
}

int64_t count_jacobian_products(expr* node) {
    local_expr* L = as_local(node);
    int64_t total = 0;
    for (int c = 0; c < L->n_parts; ++c) {
        const CSR_Matrix* D = L->parts[c].D;
        expr* child = L->parts[c].child;
        const CSR_Matrix* J = child->jacobian->to_csr(child->jacobian);
        // D->p[D->m] is D's entry count. Each D entry in column j adds the length of row j of J_c.
        // For example, entries in columns 0 and 1 with J_c rows of 3 and 1 entries add 4, matching
        // what for_each_jacobian_product visits.
        for (int k = 0; k < D->p[D->m]; ++k) total += J->p[D->i[k] + 1] - J->p[D->i[k]];
    }
    return total;
}

// Installed as both Hessian operations by init_local_expr, so any request for a per-node Hessian
// on these atoms stops with this error.
void no_hessian_block(expr*) {
    ketrin_fail("Error: this atom has no per-node Hessian block; its Hessian is evaluated by the "
                "problem in reverse mode\n");
}
void no_hessian_values(expr*, const double*) { no_hessian_block(nullptr); }

}  // namespace

namespace ketrin_local {

void local_free_only(expr* node) { local_release(node); }

void local_visit_operand(expr* node, void (*visit)(expr*, void*), void* ctx) {
    if (as_local(node)->operand) visit(as_local(node)->operand, ctx);
}

// A product is affine when one factor is constant and the other affine. For example, a constant
// scale of an affine map is affine.
bool bilinear_is_affine(expr* node) {
    expr* a = node->left;
    expr* b = node->right;
    return (expr_is_constant(a) && expr_is_affine(b)) || (expr_is_constant(b) && expr_is_affine(a));
}

bool never_affine(expr*) { return false; }
bool child_affine(expr* node) { return expr_is_affine(node->left); }

// The operand is retained here and released by local_release; setting visit_children lets the
// refresh walk reach it.
void set_operand(expr* node, expr* operand) {
    as_local(node)->operand = operand;
    expr_retain(operand);
    node->visit_children = local_visit_operand;
}

// Identity pattern with zero values for fill_local to set. For size 3, p becomes 0,1,2,3 and i
// becomes 0,1,2.
CSR_Matrix* diagonal_part(expr* node, expr* child) {
    CSR_Matrix* D = local_add_part(node, child, node->size);
    for (int k = 0; k < node->size; ++k) {
        D->p[k + 1] = k + 1;
        D->i[k] = k;
    }
    return D;
}

// Only p[1] is set, so row 0 spans every child column; this pattern fits a node of a single entry.
CSR_Matrix* row_part(expr* node, expr* child) {
    CSR_Matrix* D = local_add_part(node, child, child->size);
    D->p[1] = child->size;
    for (int k = 0; k < child->size; ++k) D->i[k] = k;
    return D;
}

void nothing_to_fill(expr*) {}

// At least one slot is allocated, so a count of zero still yields an allocation.
int* zero_rows(int count) { return ketrin_must(ketrin_zero_array<int>((size_t)std::max(count, 1))); }

// value = D·g through part 0 and the left child, after refreshing D unless its values never
// change. For example, a row holding (col 0, 2.0) and (col 2, 3.0) with g = [1, 5, 4] gives 2 + 12
// = 14.
void linear_forward(expr* node, const double*) {
    local_expr* L = as_local(node);
    if (L->fill_local != nothing_to_fill) L->fill_local(node);
    const CSR_Matrix* D = L->parts[0].D;
    const double* g = node->left->value;
    for (int r = 0; r < D->m; ++r) {
        double s = 0.0;
        for (int k = D->p[r]; k < D->p[r + 1]; ++k) s += D->x[k] * g[D->i[k]];
        node->value[r] = s;
    }
}

}  // namespace ketrin_local

extern "C" {

// ---- the framework -----------------------------------------------------------------

void init_local_expr(expr* node, int d1, int d2, int n_vars, forward_fn forward,
                     is_affine_fn is_affine, free_type_data_fn free_type_data) {
    init_expr(node, d1, d2, n_vars, forward, local_jacobian_init, local_eval_jacobian, is_affine,
              no_hessian_block, no_hessian_values, free_type_data);
    // The generic vector-Jacobian product is replaced by D-based accumulation.
    node->vjp = local_vjp;
}

CSR_Matrix* local_add_part(expr* node, expr* child, int nnz) {
    local_expr* L = as_local(node);
    // A fourth part stops with an error.
    if (L->n_parts == KETRIN_MAX_LOCAL_PARTS) ketrin_fail("Error: too many local parts\n");
    CSR_Matrix* D = ketrin_must(new_CSR_matrix(node->size, child->size, nnz));
    // Rows start empty and values zero until the caller writes the pattern and fill_local sets
    // values.
    std::fill(D->p, D->p + node->size + 1, 0);
    std::fill(D->x, D->x + nnz, 0.0);
    L->parts[L->n_parts++] = local_part{child, D};
    return D;
}

void local_release(expr* node) {
    local_expr* L = as_local(node);
    for (int c = 0; c < L->n_parts; ++c) free_CSR_matrix(L->parts[c].D);
    L->n_parts = 0;
    ketrin_free(L->jacobian_map);
    L->jacobian_map = nullptr;
    free_expr(L->operand);
    L->operand = nullptr;
}

// The Jacobian's pattern: every product D_c[r, j]·J_c[j, q] at (r, column of q).
void local_jacobian_init(expr* node) {
    local_expr* L = as_local(node);
    // Children's Jacobians are initialised first because the product walk reads their CSR
    // patterns.
    for (int c = 0; c < L->n_parts; ++c) jacobian_init(L->parts[c].child);
    int total = ketrin_int_count(count_jacobian_products(node), "local_jacobian_init",
                                 "the Jacobian's products");
    int* map = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(total, 1)));
    auto release = ketrin_on_failure([&] { ketrin_free(map); });
    // Each product's (row, variable column) is put in walk order, and map receives the value
    // position each one lands in; products meeting at one position share it and are summed in the
    // value pass.
    CSR_Matrix* J = pattern_of_products(
        node->size, node->n_vars, total,
        [&](auto put) {
            for_each_jacobian_product(node, [&](const CSR_Matrix* Jc, int r, int, int q, const CSR_Matrix*) {
                put(r, Jc->i[q]);
            });
        },
        map);
    Matrix* block = new_sparse_matrix(J);  // releases J when it fails
    release.dismiss();
    // Any earlier map is freed before replacement, so a second init does not leak it.
    ketrin_free(L->jacobian_map);
    L->jacobian_map = map;
    node->jacobian = block;
}

void local_eval_jacobian(expr* node) {
    local_expr* L = as_local(node);
    L->fill_local(node);
    CSR_Matrix* J = node->jacobian->to_csr(node->jacobian);
    // Values are zeroed because products at a shared position are added, not assigned.
    std::fill(J->x, J->x + J->nnz, 0.0);
    const int* map = L->jacobian_map;
    for_each_jacobian_product(node, [&](const CSR_Matrix* Jc, int, int k, int q, const CSR_Matrix* D) {
        J->x[*map++] += D->x[k] * Jc->x[q];
    });
}

void local_vjp(expr* node, double*) {
    local_expr* L = as_local(node);
    L->fill_local(node);
    const double* w = node->adjoint;
    for (int c = 0; c < L->n_parts; ++c) {
        double* wc = adjoint_accumulator(L->parts[c].child);
        // A child with no accumulator takes no adjoint and is skipped.
        if (!wc) continue;
        const CSR_Matrix* D = L->parts[c].D;
        for (int r = 0; r < D->m; ++r) {
            double a = w[r];
            // Rows with a zero adjoint add nothing and are skipped.
            if (a == 0.0) continue;
            for (int k = D->p[r]; k < D->p[r + 1]; ++k) wc[D->i[k]] += D->x[k] * a;
        }
    }
}

bool expr_is_constant(expr* node) {
    // A value of 0 marks the flag as not yet computed, so the subtree is scheduled and each node's
    // flag filled; a value of 1 is then read as constant.
    if (node->depends_on_vars == 0) {
        expr** order = nullptr;
        int count = expr_schedule(&node, 1, &order);
        for (int k = 0; k < count; ++k) expr_fill_depends_on_vars(order[k]);
        ketrin_free(order);
    }
    return node->depends_on_vars == 1;
}

}  // extern "C"
