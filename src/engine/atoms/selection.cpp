#include "engine/atoms/selection.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/atoms/pass_through.h"
#include "engine/atoms/shape.h"
#include "engine/sparse/csr_union.h"
#include "engine/sparse/row_sums.h"

namespace {

// ---- index -------------------------------------------------------------------

index_expr* as_index(expr* node) { return reinterpret_cast<index_expr*>(node); }

// value[k] = g[indices[k]]
void index_forward(expr* node, const double*) {
    expr* g = node->left;
    const index_expr* ix = as_index(node);
    if (ix->contiguous) return;  // the value is the child's run itself
    for (int k = 0; k < ix->n_indices; ++k) node->value[k] = g->value[ix->indices[k]];
}

// The positions first, first + 1, ... of a slice, in a new array.
int* slice_positions(const index_expr* ix) {
    int* positions = ketrin_must(ketrin_alloc_array<int>((size_t)ix->n_indices));
    for (int k = 0; k < ix->n_indices; ++k) positions[k] = ix->first + k;
    return positions;
}

// Whether a slice's values are one run of its child's CSR values (copied
// by index_eval_jacobian without the positions).
bool slice_copies_run(const Matrix* A, const Matrix* J) {
    return !A->is_pd && !A->is_spd && !J->is_pd && !J->is_spd;
}

// Row k of J is the child's row indices[k]; repeated positions repeat rows.
// A slice lends its positions to the row gather for the pattern only, and
// keeps them when the values need the gather (a dense block).
void index_jacobian_init(expr* node) {
    expr* g = node->left;
    jacobian_init(g);
    index_expr* ix = as_index(node);
    if (!ix->contiguous || ix->indices) {
        node->jacobian = g->jacobian->index_alloc(g->jacobian, ix->indices, ix->n_indices);
        return;
    }
    int* positions = slice_positions(ix);
    auto release = ketrin_on_failure([&] { ketrin_free(positions); });
    Matrix* J = g->jacobian->index_alloc(g->jacobian, positions, ix->n_indices);
    release.dismiss();
    if (slice_copies_run(g->jacobian, J))
        ketrin_free(positions);
    else
        ix->indices = positions;
    node->jacobian = J;
}

void index_eval_jacobian(expr* node) {
    expr* g = node->left;
    const index_expr* ix = as_index(node);
    Matrix* A = g->jacobian;
    Matrix* J = node->jacobian;
    // A slice of a CSR block's rows is one run of its values; a slice of unit
    // rows has the shared ones as values, never written.
    // (The gather of a CSR block's rows is that run, so a slice without its
    // positions always takes this path.)
    if (ix->contiguous && slice_copies_run(A, J)) {
        const CSR_Matrix* V = A->to_csr(A);
        CSR_Matrix* R = J->to_csr(J);
        if (csr_values_shared(R)) return;
        int from = V->p[ix->first];
        if (V->p[ix->first + ix->n_indices] - from == R->nnz || !ix->indices) {
            if (R->nnz > 0) std::memcpy(R->x, V->x + from, (size_t)R->nnz * sizeof(double));
            return;
        }
    }
    A->index_fill_values(A, ix->indices, ix->n_indices, J);
}

void index_wsum_hess_init(expr* node) { pass_through_wsum_hess_init(node, node->left->size); }

// w' scatters the weights back to the selected positions. Positions never
// selected keep the 0 they got at creation; only repeated positions need the
// clearing pass before adding up.
void index_eval_wsum_hess(expr* node, const double* w) {
    expr* g = node->left;
    const index_expr* ix = as_index(node);
    double* wg = node->work->dwork;
    if (ix->contiguous) {
        std::copy(w, w + ix->n_indices, wg + ix->first);
    } else if (ix->has_duplicates) {
        std::fill(wg, wg + g->size, 0.0);
        for (int k = 0; k < ix->n_indices; ++k) wg[ix->indices[k]] += w[k];
    } else {
        for (int k = 0; k < ix->n_indices; ++k) wg[ix->indices[k]] = w[k];
    }
    pass_through_eval_wsum_hess(node, wg, 1.0);
}

// Each selected entry adds its adjoint to the position it was read from.
void index_vjp(expr* node, double*) {
    const index_expr* ix = as_index(node);
    const double* w = node->adjoint;
    expr* g = node->left;
    if (ix->contiguous && !adjoint_unneeded(g)) {
        // A slice: the first push of the sweep writes its run and zeros the rest.
        int first = ix->first, n = ix->n_indices;
        if (!adjoint_live(g)) {
            double* wg = adjoint_claim(g);
            std::fill(wg, wg + first, 0.0);
            std::copy(w, w + n, wg + first);
            std::fill(wg + first + n, wg + g->size, 0.0);
        } else {
            double* to = g->adjoint + first;
            for (int k = 0; k < n; ++k) to[k] += w[k];
        }
        return;
    }
    double* wg = adjoint_accumulator(g);
    if (!wg) return;
    if (ix->contiguous) {
        for (int k = 0; k < ix->n_indices; ++k) wg[ix->first + k] += w[k];
        return;
    }
    for (int k = 0; k < ix->n_indices; ++k) wg[ix->indices[k]] += w[k];
}

// A slice's rows [lo, hi) add into its child's entries first + lo .. (only
// contiguous slices have rows).
void index_vjp_rows(expr* node, int lo, int hi) {
    const double* w = adjoint_rows(node, lo);
    adjoint_rows_push(node->left, lo, hi, as_index(node)->first, [w](int k) { return w[k]; });
}

void index_free(expr* node) { ketrin_free(as_index(node)->indices); }

// Whether some position occurs twice; stops at the first repeat.
bool find_duplicates(const int* indices, int count, int child_size) {
    bool* seen = ketrin_must(ketrin_zero_array<bool>((size_t)child_size));
    bool repeated = false;
    for (int k = 0; k < count && !repeated; ++k) {
        if (seen[indices[k]])
            repeated = true;
        else
            seen[indices[k]] = true;
    }
    ketrin_free(seen);
    return repeated;
}

// diag_mat and upper_tri read positions c·n + r with r, c < n of an n-row
// child; they stay inside its value only when it has at least n columns.
void check_selects_square(const char* name, expr* child) {
    if (child->d2 < child->d1) ketrin_fail("Error in %s: dimension mismatch\n", name);
}

// ---- hstack ------------------------------------------------------------------

hstack_expr* as_hstack(expr* node) { return reinterpret_cast<hstack_expr*>(node); }

// value = the operands' values one after another (the column-major hstack)
void hstack_forward(expr* node, const double*) {
    hstack_expr* h = as_hstack(node);
    double* out = node->value;
    for (int a = 0; a < h->n_args; ++a) {
        expr* g = h->args[a];
        out = std::copy(g->value, g->value + g->size, out);
    }
}

bool hstack_is_affine(expr* node) {
    hstack_expr* h = as_hstack(node);
    for (int a = 0; a < h->n_args; ++a)
        if (!expr_is_affine(h->args[a])) return false;
    return true;
}

// J = the operands' Jacobians stacked vertically.
void hstack_jacobian_init(expr* node) {
    hstack_expr* h = as_hstack(node);
    long long total = 0;
    for (int a = 0; a < h->n_args; ++a) {
        expr* g = h->args[a];
        jacobian_init(g);
        total += g->jacobian->to_csr(g->jacobian)->nnz;
    }
    int nnz = ketrin_int_count(total, "hstack_jacobian_init", "the stacked Jacobian");
    CSR_Matrix* J = new_CSR_matrix(node->size, node->n_vars, nnz);
    int row = 0, placed = 0;
    for (int a = 0; a < h->n_args; ++a) {
        const CSR_Matrix* V = h->args[a]->jacobian->to_csr(h->args[a]->jacobian);
        for (int r = 0; r < V->m; ++r) J->p[row + r + 1] = placed + V->p[r + 1];
        if (V->nnz > 0) std::memcpy(J->i + placed, V->i, (size_t)V->nnz * sizeof(int));
        row += V->m;
        placed += V->nnz;
    }
    node->jacobian = new_sparse_matrix(J);  // releases J when it fails
}

void hstack_eval_jacobian(expr* node) {
    hstack_expr* h = as_hstack(node);
    double* out = node->jacobian->x;
    for (int a = 0; a < h->n_args; ++a) {
        expr* g = h->args[a];
        const CSR_Matrix* V = g->jacobian->to_csr(g->jacobian);
        out = std::copy(V->x, V->x + V->nnz, out);
    }
}

// The Hessian is the union of the operands' Hessian patterns, built once with
// a map from every operand entry to its position; each evaluation is then one
// scatter-add per operand, whatever the number of operands.
void hstack_wsum_hess_init(expr* node) {
    hstack_expr* h = as_hstack(node);
    int64_t total = 0;
    for (int a = 0; a < h->n_args; ++a) {
        wsum_hess_init(h->args[a]);
        Matrix* H = h->args[a]->wsum_hess;
        const CSR_Matrix* V = H->to_csr(H);
        total = ketrin_count_add(total, V->p[V->m]);
    }
    int T = ketrin_int_count(total, "hstack_wsum_hess_init", "the operands' Hessians together");
    // The node's fields are set once everything is made: a failed phase
    // leaves the node as it was, to be run again.
    const CSR_Matrix** parts = nullptr;
    int *offsets = nullptr, *map = nullptr;
    auto release = ketrin_on_failure([&] {
        ketrin_free(parts);
        ketrin_free(offsets);
        ketrin_free(map);
    });
    parts = ketrin_must(ketrin_alloc_array<const CSR_Matrix*>((size_t)h->n_args));
    offsets = ketrin_must(ketrin_alloc_array<int>((size_t)h->n_args));
    int placed = 0;
    for (int a = 0; a < h->n_args; ++a) {
        Matrix* H = h->args[a]->wsum_hess;
        parts[a] = H->to_csr(H);
        offsets[a] = placed;
        placed += parts[a]->p[parts[a]->m];
    }
    map = ketrin_must(ketrin_alloc_array<int>((size_t)T));
    int n = node->n_vars;
    Matrix* H = new_sparse_matrix(csr_union_alloc(parts, h->n_args, n, n, offsets, map));
    ketrin_free(offsets);
    ketrin_free(parts);
    release.dismiss();
    ketrin_free(h->hess_map);
    h->hess_map = map;
    node->wsum_hess = H;
}

// Operand a gets its own slice of the weights, from the sum of the sizes
// before it; its Hessian is added in before the next operand is evaluated,
// so an operand that appears twice is safe.
void hstack_eval_wsum_hess(expr* node, const double* w) {
    hstack_expr* h = as_hstack(node);
    Matrix* H = node->wsum_hess;
    std::fill(H->x, H->x + H->nnz, 0.0);
    long long offset = 0;
    const int* map = h->hess_map;
    for (int a = 0; a < h->n_args; ++a) {
        expr* g = h->args[a];
        g->eval_wsum_hess(g, w + offset);
        offset += g->size;
        const CSR_Matrix* V = g->wsum_hess->to_csr(g->wsum_hess);
        int count = V->p[V->m];
        accumulator(V->x, count, map, H->x);
        map += count;
    }
}

// Operand a gets its own slice of the adjoint.
void hstack_vjp(expr* node, double*) {
    hstack_expr* h = as_hstack(node);
    const double* w = node->adjoint;
    for (int a = 0; a < h->n_args; ++a) {
        adjoint_push_all(h->args[a], [w](int k) { return w[k]; });
        w += h->args[a]->size;
    }
}

// The operands live outside left/right: parameter updates must reach them.
void hstack_visit_children(expr* node, void (*visit)(expr*, void*), void* ctx) {
    hstack_expr* h = as_hstack(node);
    for (int a = 0; a < h->n_args; ++a) visit(h->args[a], ctx);
}

void hstack_free(expr* node) {
    hstack_expr* h = as_hstack(node);
    for (int a = 0; a < h->n_args; ++a) {
        free_expr(h->args[a]);
        h->args[a] = nullptr;
    }
    free_CSR_matrix(h->hess_scratch);
    ketrin_free(h->hess_map);
    ketrin_free(h->args);
}

// The operands agree on n_vars and on the shared side (rows for hstack,
// columns for vstack) and the stacked size fits an int.
bool stack_operands_ok(expr** args, int n_args, int n_vars, bool rows_shared) {
    long long total = 0;
    for (int a = 0; a < n_args; ++a) {
        int shared = rows_shared ? args[a]->d1 : args[a]->d2;
        int first = rows_shared ? args[0]->d1 : args[0]->d2;
        if (args[a]->n_vars != n_vars || shared != first) return false;
        total += args[a]->size;
    }
    return total <= INT_MAX;
}

}  // namespace

extern "C" {

expr* new_index(expr* child, int d1, int d2, const int* indices, int n_indices) {
    if (d1 < 0 || d2 < 0 || (long long)d1 * d2 != n_indices)
        ketrin_fail("Error in new_index: dimension mismatch\n");
    for (int k = 0; k < n_indices; ++k)
        if (indices[k] < 0 || indices[k] >= child->size)
            ketrin_fail("Error in new_index: index %d out of range\n", indices[k]);
    index_expr* node = new_pass_through_node<index_expr>(
        child, d1, d2, index_forward, index_jacobian_init, index_eval_jacobian,
        index_wsum_hess_init, index_eval_wsum_hess, index_free);
    expr* made = &node->base;
    auto release = release_node_on_failure(made);
    node->n_indices = n_indices;
    node->first = n_indices > 0 ? indices[0] : 0;
    node->contiguous = n_indices > 0;
    for (int k = 1; k < n_indices && node->contiguous; ++k) node->contiguous = indices[k] == indices[k - 1] + 1;
    // A slice keeps no array: entry k is first + k.
    if (!node->contiguous) {
        node->indices = ketrin_must(ketrin_alloc_array<int>((size_t)n_indices));
        std::copy(indices, indices + n_indices, node->indices);
        node->has_duplicates = find_duplicates(indices, n_indices, child->size);
    }
    if (node->contiguous) {
        // a slice reads its child's values in place: no copy per forward
        expr_restore_value(child);
        ketrin_free(made->value);
        made->value = child->value + indices[0];
        made->value_borrowed = true;
        ++child->value_borrowers;
        made->forward_rows = expr_forward_rows_nothing;
        made->vjp_rows = index_vjp_rows;
    }
    made->vjp = index_vjp;
    release.dismiss();
    return made;
}

// The diagonal of an n x n child: positions i·(n + 1).
expr* new_diag_mat(expr* child) {
    check_selects_square("new_diag_mat", child);
    int n = child->d1;
    int* positions = ketrin_must(ketrin_alloc_array<int>((size_t)n));
    auto release = ketrin_on_failure([&] { ketrin_free(positions); });
    for (int i = 0; i < n; ++i) positions[i] = i * (n + 1);
    expr* node = new_index(child, n, 1, positions, n);
    ketrin_free(positions);
    release.dismiss();
    return node;
}

// The strict upper triangle of an n x n child, row by row: (r, c) for c > r.
expr* new_upper_tri(expr* child) {
    check_selects_square("new_upper_tri", child);
    int n = child->d1;
    int count = ketrin_int_count(ketrin_count_pairs(n), "new_upper_tri",
                                 "the upper triangle");
    int* positions = ketrin_must(ketrin_alloc_array<int>((size_t)count));
    auto release = ketrin_on_failure([&] { ketrin_free(positions); });
    int k = 0;
    for (int r = 0; r + 1 < n; ++r)
        for (int c = r + 1; c < n; ++c) positions[k++] = c * n + r;
    expr* node = new_index(child, count, 1, positions, count);
    ketrin_free(positions);
    release.dismiss();
    return node;
}

expr* new_hstack(expr** args, int n_args, int n_vars) {
    if (n_args < 1) ketrin_fail("Error in new_hstack: no operands\n");
    if (!stack_operands_ok(args, n_args, n_vars, true))
        ketrin_fail("Error in new_hstack: dimension mismatch\n");
    // Operands without rows add columns but no entries: the column count is
    // checked on its own.
    int64_t columns = 0;
    for (int a = 0; a < n_args; ++a) columns = ketrin_count_add(columns, args[a]->d2);
    int d2 = ketrin_int_count(columns, "new_hstack", "the stacked value", "columns");
    hstack_expr* h = new_node_record<hstack_expr>();
    expr* node = &h->base;
    auto release = release_node_on_failure(node);
    init_expr(node, args[0]->d1, d2, n_vars, hstack_forward, hstack_jacobian_init,
              hstack_eval_jacobian, hstack_is_affine, hstack_wsum_hess_init,
              hstack_eval_wsum_hess, hstack_free);
    node->visit_children = hstack_visit_children;
    node->vjp = hstack_vjp;
    h->args = ketrin_must(ketrin_alloc_array<expr*>((size_t)n_args));
    for (int a = 0; a < n_args; ++a) {
        h->args[a] = args[a];
        expr_retain(args[a]);
    }
    h->n_args = n_args;
    release.dismiss();
    return node;
}

// transpose(hstack(transpose(args[0]), ..., transpose(args[n_args - 1])))
expr* new_vstack(expr** args, int n_args, int n_vars) {
    if (n_args < 1) ketrin_fail("Error in new_vstack: no operands\n");
    if (!stack_operands_ok(args, n_args, n_vars, false))
        ketrin_fail("Error in new_vstack: dimension mismatch\n");
    int64_t rows = 0;
    for (int a = 0; a < n_args; ++a) rows = ketrin_count_add(rows, args[a]->d1);
    ketrin_int_count(rows, "new_vstack", "the stacked value", "rows");
    // Until the hstack holds them, the transposes are released here on a
    // failure (their last reference); then the hstack until the result does.
    expr** transposed = ketrin_must(ketrin_zero_array<expr*>((size_t)n_args));
    expr* stacked = nullptr;
    auto release = ketrin_on_failure([&] {
        if (stacked) {
            free_expr(stacked);
        } else {
            for (int a = 0; a < n_args; ++a) free_expr(transposed[a]);
        }
        ketrin_free(transposed);
    });
    for (int a = 0; a < n_args; ++a) transposed[a] = new_transpose(args[a]);
    stacked = new_hstack(transposed, n_args, n_vars);
    ketrin_free(transposed);
    transposed = nullptr;
    expr* node = new_transpose(stacked);
    release.dismiss();
    return node;
}

}  // extern "C"
