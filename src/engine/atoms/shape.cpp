#include "engine/atoms/shape.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/atoms/jacobian_steps.h"
#include "engine/atoms/pass_through.h"
#include "engine/runtime/index_utils.h"
#include "engine/sparse/row_sums.h"

namespace {

// A d1 x d2 shape the engine can hold: no negative side, size within an int.
bool shape_ok(int d1, int d2) {
    return d1 >= 0 && d2 >= 0 && (long long)d1 * d2 <= INT_MAX;
}

// Hessians whose child weights are the node's own (reshape) or that need no
// transformed weights stored (promote).
void wsum_hess_init_no_weights(expr* node) { pass_through_wsum_hess_init(node, 0); }
// Hessians whose transformed weights need the node's size (transpose).
void wsum_hess_init_node_weights(expr* node) { pass_through_wsum_hess_init(node, node->size); }
// broadcast's weights are the child's, which outnumber the node's entries when
// the target has no rows or no columns.
void broadcast_wsum_hess_init(expr* node) {
    pass_through_wsum_hess_init(node, std::max(node->size, node->left->size));
}
// Hessians whose transformed weights need the child's size (sum, trace, diag_vec).
void wsum_hess_init_child_weights(expr* node) {
    pass_through_wsum_hess_init(node, node->left->size);
}

// Jacobian with the child's pattern (neg, reshape).
void jacobian_init_copy(expr* node) {
    expr* g = node->left;
    jacobian_init(g);
    node->jacobian = share_sparsity(g->jacobian);
}

// ---- add ---------------------------------------------------------------------

// value = a + b
void add_forward_rows(expr* node, int lo, int hi) {
    const double* a = rows_of(node->left, lo);
    const double* b = rows_of(node->right, lo);
    double* out = rows_of(node, lo);
    for (int k = 0; k < hi - lo; ++k) out[k] = a[k] + b[k];
}
void add_forward(expr* node, const double*) { add_forward_rows(node, 0, node->size); }

// Position in R's row r of each entry of V's row r (both rows ascending, V's
// columns a subset of R's).
void positions_in(const CSR_Matrix* V, const CSR_Matrix* R, int* out) {
    for (int r = 0; r < V->m; ++r) {
        int q = R->p[r];
        for (int k = V->p[r]; k < V->p[r + 1]; ++k) {
            while (R->i[q] != V->i[k]) ++q;
            out[k] = q;
        }
    }
}

// J = J_a + J_b on the union of their patterns, with the position in J of
// every entry of each operand, so that the values are two scatters. An
// operand whose positions run at a constant step (a pattern identical to the
// sum's, or one band of it: Rosenbrock's x[i+1] - x[i]^2) keeps only its first
// position and the step; the others a list. work.iwork holds
// {first_a, step_a, first_b, step_b} (step 0: listed), then the lists, J_a's
// first. When the union is as large as both operands the patterns are
// identical and the values one vector add.
constexpr int kAddMapHeader = 4;

// Whether out[0 .. count) runs at one step (a single entry counts as step 1).
bool runs_at_step(const int* out, int count, int* step) {
    *step = count > 1 ? out[1] - out[0] : 1;
    if (*step <= 0) return false;
    for (int k = 2; k < count; ++k)
        if (out[k] - out[k - 1] != *step) return false;
    return true;
}

void add_jacobian_init(expr* node) {
    expr* a = node->left;
    expr* b = node->right;
    jacobian_init(a);
    jacobian_init(b);
    // An operand with no Jacobian entries (a parameter, say): the sum's
    // Jacobian is the other's, on the other's own pattern, with no maps.
    for (expr* other : {a, b}) {
        expr* empty = other == a ? b : a;
        Matrix* E = empty->jacobian;
        Matrix* O = other->jacobian;
        if (E->nnz == 0 && !E->is_pd && !E->is_spd && !O->is_pd && !O->is_spd) {
            node->jacobian = share_sparsity(O);
            return;
        }
    }
    Matrix* J = sum_matrices_pattern_alloc(a->jacobian, b->jacobian);
    auto release = ketrin_on_failure([&] { free_matrix(J); });
    const CSR_Matrix* A = a->jacobian->to_csr(a->jacobian);
    const CSR_Matrix* B = b->jacobian->to_csr(b->jacobian);
    const CSR_Matrix* R = J->to_csr(J);
    int count = ketrin_int_count(ketrin_count_add(ketrin_count_add(A->nnz, B->nnz), kAddMapHeader),
                                 "add_jacobian_init", "the sum's maps");
    int* maps = ketrin_must(ketrin_alloc_array<int>((size_t)count));
    auto release_maps = ketrin_on_failure([&] { ketrin_free(maps); });
    int* to = maps + kAddMapHeader;
    for (int side = 0; side < 2; ++side) {
        const CSR_Matrix* V = side == 0 ? A : B;
        positions_in(V, R, to);
        int step = 0;
        bool strided = runs_at_step(to, V->nnz, &step);
        maps[2 * side] = V->nnz > 0 ? to[0] : 0;
        maps[2 * side + 1] = strided ? step : 0;
        if (!strided) to += V->nnz;
        if (strided && V->nnz != R->nnz) ++ketrin_add_strided_maps;
    }
    // the lists only (a header alone when both operands run at a step)
    int used = (int)(to - maps);
    if (used < count) {
        int* kept = ketrin_must(ketrin_alloc_array<int>((size_t)used));
        std::copy(maps, to, kept);
        ketrin_free(maps);
        maps = kept;
    }
    release_maps.dismiss();
    release.dismiss();
    ketrin_free(node->work->iwork);
    node->work->iwork = maps;
    node->jacobian = J;
}

// J = J_a + J_b, values only, through the maps.
void add_eval_jacobian(expr* node) {
    const CSR_Matrix* A = node->left->jacobian->to_csr(node->left->jacobian);
    const CSR_Matrix* B = node->right->jacobian->to_csr(node->right->jacobian);
    CSR_Matrix* R = node->jacobian->to_csr(node->jacobian);
    double* x = R->x;
    if (A->nnz == 0 || B->nnz == 0) {  // the other operand's pattern (see add_jacobian_init)
        const CSR_Matrix* O = A->nnz == 0 ? B : A;
        // (nothing to copy when the operand already writes into this block's
        // values: a problem's Jacobian written in place, jacobian.cpp)
        if (O->nnz > 0 && O->x != x) std::memcpy(x, O->x, (size_t)O->nnz * sizeof(double));
        return;
    }
    if (A->nnz == R->nnz && B->nnz == R->nnz) {
        for (int k = 0; k < R->nnz; ++k) x[k] = A->x[k] + B->x[k];
        return;
    }
    const int* maps = node->work->iwork;
    const int* list_a = maps + kAddMapHeader;
    const int* list_b = list_a + (maps[1] > 0 ? 0 : A->nnz);
    auto assign = [](double& to, double v) { to = v; };
    auto add = [](double& to, double v) { to += v; };
    auto run = [&](int side, const int* list, const double* v, int count, auto op) {
        int first = maps[2 * side], step = maps[2 * side + 1];
        if (step > 0) {
            double* at = x + first;
            for (int k = 0; k < count; ++k) op(at[(int64_t)step * k], v[k]);
        } else {
            for (int k = 0; k < count; ++k) op(x[list[k]], v[k]);
        }
    };
    if (A->nnz + B->nnz == R->nnz) {
        // disjoint patterns: every entry comes from exactly one operand
        run(0, list_a, A->x, A->nnz, assign);
        run(1, list_b, B->x, B->nnz, assign);
        return;
    }
    if (A->nnz != R->nnz) std::fill(x, x + R->nnz, 0.0);
    run(0, list_a, A->x, A->nnz, assign);
    run(1, list_b, B->x, B->nnz, add);
}

bool add_is_affine(expr* node) {
    return expr_is_affine(node->left) && expr_is_affine(node->right);
}

// H = H_a + H_b, both children weighted with the node's own weights. The
// node's fields are set once everything is made, so a failed phase can be
// run again.
void add_wsum_hess_init(expr* node) {
    expr* a = node->left;
    expr* b = node->right;
    wsum_hess_init(a);
    wsum_hess_init(b);
    Matrix* H = sum_matrices_pattern_alloc(a->wsum_hess, b->wsum_hess);
    auto release = ketrin_on_failure([&] { free_matrix(H); });
    Matrix* Ha = a->wsum_hess->copy_sparsity(a->wsum_hess);
    release.dismiss();
    free_matrix(node->work->hess_term1);
    node->work->hess_term1 = Ha;
    node->wsum_hess = H;
}

// H_a is copied out before b is evaluated: b may reach a again (b = exp(a),
// say) and overwrite a's Hessian values with its own weights.
void add_eval_wsum_hess(expr* node, const double* w) {
    expr* a = node->left;
    expr* b = node->right;
    Matrix* Ha = node->work->hess_term1;
    a->eval_wsum_hess(a, w);
    std::copy(a->wsum_hess->x, a->wsum_hess->x + a->wsum_hess->nnz, Ha->x);
    b->eval_wsum_hess(b, w);
    sum_matrices_fill_values(Ha, b->wsum_hess, node->wsum_hess);
}

// ---- neg ---------------------------------------------------------------------

// value = -g
void neg_forward_rows(expr* node, int lo, int hi) {
    const double* v = rows_of(node->left, lo);
    double* out = rows_of(node, lo);
    for (int k = 0; k < hi - lo; ++k) out[k] = -v[k];
}
void neg_forward(expr* node, const double*) { neg_forward_rows(node, 0, node->size); }

// J = -J_g
void neg_eval_jacobian(expr* node) {
    expr* g = node->left;
    const double* from = g->jacobian->x;
    for (int k = 0; k < g->jacobian->nnz; ++k) node->jacobian->x[k] = -from[k];
}

// H = -H_g(w)
void neg_eval_wsum_hess(expr* node, const double* w) { pass_through_eval_wsum_hess(node, w, -1.0); }

// ---- reshape -----------------------------------------------------------------

// value = g, the same column-major entries under a new shape
void reshape_forward(expr* node, const double*) {
    expr* g = node->left;
    std::copy(g->value, g->value + node->size, node->value);
}

// J = J_g: the rows keep their order.
void reshape_eval_jacobian(expr* node) {
    expr* g = node->left;
    std::copy(g->jacobian->x, g->jacobian->x + g->jacobian->nnz, node->jacobian->x);
}

// H = H_g(w)
void reshape_eval_wsum_hess(expr* node, const double* w) {
    pass_through_eval_wsum_hess(node, w, 1.0);
}

// ---- promote -----------------------------------------------------------------

// value[k] = g[0]
void promote_forward(expr* node, const double*) {
    expr* g = node->left;
    std::fill(node->value, node->value + node->size, g->value[0]);
}

// Every row of J is J_g's only row.
void promote_jacobian_init(expr* node) {
    expr* g = node->left;
    jacobian_init(g);
    node->jacobian = g->jacobian->promote_alloc(g->jacobian, node->size);
}

void promote_eval_jacobian(expr* node) {
    expr* g = node->left;
    g->jacobian->promote_fill_values(g->jacobian, node->jacobian);
}

// Every entry is g[0], so its one weight is the sum of all of them.
void promote_eval_wsum_hess(expr* node, const double* w) {
    double total = 0.0;
    for (int k = 0; k < node->size; ++k) total += w[k];
    pass_through_eval_wsum_hess(node, &total, 1.0);
}

// ---- broadcast ---------------------------------------------------------------

int mode_of(expr* node) { return reinterpret_cast<broadcast_expr*>(node)->mode; }

// value = the row, column or scalar g repeated to d1 x d2
void broadcast_forward(expr* node, const double*) {
    expr* g = node->left;
    int d1 = node->d1, d2 = node->d2, mode = mode_of(node);
    if (mode == 0) {
        for (int c = 0; c < d2; ++c)
            std::fill(node->value + (size_t)c * d1, node->value + (size_t)(c + 1) * d1, g->value[c]);
    } else if (mode == 1) {
        tile_double(node->value, g->value, d1, d2);
    } else {
        std::fill(node->value, node->value + node->size, g->value[0]);
    }
}

// Row k of J is the row of the child entry repeated at k.
void broadcast_jacobian_init(expr* node) {
    expr* g = node->left;
    jacobian_init(g);
    node->jacobian = g->jacobian->broadcast_alloc(g->jacobian, mode_of(node), node->d1, node->d2);
}

void broadcast_eval_jacobian(expr* node) {
    expr* g = node->left;
    g->jacobian->broadcast_fill_values(g->jacobian, mode_of(node), node->d1, node->d2,
                                       node->jacobian);
}

// wg += the weights w of every copy of a child entry, added up per entry.
void add_copies_up(expr* node, const double* w, double* wg) {
    int d1 = node->d1, d2 = node->d2, mode = mode_of(node);
    if (mode == 0) {
        for (int c = 0; c < d2; ++c)
            for (int r = 0; r < d1; ++r) wg[c] += w[(size_t)c * d1 + r];
    } else if (mode == 1) {
        for (int c = 0; c < d2; ++c)
            for (int r = 0; r < d1; ++r) wg[r] += w[(size_t)c * d1 + r];
    } else {
        double total = 0.0;
        for (int k = 0; k < node->size; ++k) total += w[k];
        wg[0] += total;
    }
}

// w' = the weights of every copy of a child entry added up.
void broadcast_eval_wsum_hess(expr* node, const double* w) {
    double* wg = node->work->dwork;
    std::fill(wg, wg + node->left->size, 0.0);
    add_copies_up(node, w, wg);
    pass_through_eval_wsum_hess(node, wg, 1.0);
}

// ---- sum ---------------------------------------------------------------------

sum_expr* as_sum(expr* node) { return reinterpret_cast<sum_expr*>(node); }

// value = the sum of all entries (axis -1), of each column (0) or of each row (1)
// The total of all entries in four running sums, entry k into sum k mod 4,
// combined as (s0 + s1) + (s2 + s3) after the last entry: independent
// additions the processor overlaps instead of one chain of dependent ones,
// and the same result whether the entries come whole or strip by strip.
void sum_total_rows(expr* node, int lo, int hi) {
    double* lane = as_sum(node)->lanes;
    if (lo == 0) lane[0] = lane[1] = lane[2] = lane[3] = 0.0;
    const double* v = rows_of(node->left, lo);  // v[k - lo] is entry k
    int k = lo;
    for (; k < hi && (k & 3) != 0; ++k) lane[k & 3] += v[k - lo];
    double s0 = lane[0], s1 = lane[1], s2 = lane[2], s3 = lane[3];
    for (; k + 4 <= hi; k += 4) {
        const double* e = v + (k - lo);
        s0 += e[0];
        s1 += e[1];
        s2 += e[2];
        s3 += e[3];
    }
    lane[0] = s0;
    lane[1] = s1;
    lane[2] = s2;
    lane[3] = s3;
    for (; k < hi; ++k) lane[k & 3] += v[k - lo];
    if (hi == node->left->size) node->value[0] = (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

void sum_forward(expr* node, const double*) {
    expr* g = node->left;
    int d1 = g->d1, d2 = g->d2, axis = as_sum(node)->axis;
    if (axis == -1) {
        sum_total_rows(node, 0, g->size);
    } else if (axis == 0) {
        for (int c = 0; c < d2; ++c) {
            double s = 0.0;
            for (int r = 0; r < d1; ++r) s += g->value[(size_t)c * d1 + r];
            node->value[c] = s;
        }
    } else {
        std::fill(node->value, node->value + node->size, 0.0);
        for (int c = 0; c < d2; ++c)
            for (int r = 0; r < d1; ++r) node->value[r] += g->value[(size_t)c * d1 + r];
    }
}

// Column-major numbering makes a column a run of d1 consecutive Jacobian rows
// (the block's axis 0) and a row the rows equal modulo d1 (its other axes).
// The node's fields are set once everything is made: a failed phase leaves
// the node as it was, to be run again.
void sum_jacobian_init(expr* node) {
    expr* g = node->left;
    sum_expr* s = as_sum(node);
    jacobian_init(g);
    int* idx_map = ketrin_must(ketrin_zero_array<int>((size_t)g->jacobian->nnz));
    auto release = ketrin_on_failure([&] { ketrin_free(idx_map); });
    Matrix* J;
    if (s->axis == 0 && g->d1 == 0) {
        // Columns without entries: their sums are constant 0. The block's
        // run-of-rows rule would divide by the run length here.
        J = new_sparse_matrix_alloc(node->size, node->n_vars, 0);
    } else {
        J = g->jacobian->sum_rows_alloc(g->jacobian, s->axis, g->d1, idx_map);
    }
    release.dismiss();
    ketrin_free(s->idx_map);
    s->idx_map = idx_map;
    node->jacobian = J;
}

// J = the rows of J_g added up through the index map.
void sum_eval_jacobian(expr* node) {
    expr* g = node->left;
    Matrix* J = node->jacobian;
    std::fill(J->x, J->x + J->nnz, 0.0);
    accumulator(g->jacobian->x, g->jacobian->nnz, as_sum(node)->idx_map, J->x);
}

// w' gives every child entry the weight of the sum it belongs to.
void sum_eval_wsum_hess(expr* node, const double* w) {
    expr* g = node->left;
    double* wg = node->work->dwork;
    int axis = as_sum(node)->axis;
    if (axis == -1)
        scaled_ones(wg, g->size, w[0]);
    else if (axis == 0)
        repeat(wg, w, g->d2, g->d1);
    else
        tile_double(wg, w, g->d1, g->d2);
    pass_through_eval_wsum_hess(node, wg, 1.0);
}

void sum_free(expr* node) { ketrin_free(as_sum(node)->idx_map); }

// ---- trace -------------------------------------------------------------------

// Entries 0, s, 2s, ... of an n x n value (s = n + 1) are its diagonal.
int trace_step(expr* node) { return node->left->d1 + 1; }

int* trace_map(expr* node) { return reinterpret_cast<trace_expr*>(node)->idx_map; }

// value = Σ g[k] over the diagonal positions k
void trace_forward(expr* node, const double*) {
    expr* g = node->left;
    int s = trace_step(node);
    double total = 0.0;
    for (long long k = 0; k < g->size; k += s) total += g->value[k];
    node->value[0] = total;
}

// One row: the union of the child's diagonal Jacobian rows.
void trace_jacobian_init(expr* node) {
    expr* g = node->left;
    jacobian_init(g);
    const CSR_Matrix* Jg = g->jacobian->to_csr(g->jacobian);
    int s = trace_step(node);
    long long e = 0;
    for (long long r = 0; r < Jg->m; r += s) e += Jg->p[r + 1] - Jg->p[r];
    int n = node->n_vars;
    CSR_Matrix* row = nullptr;
    int *work = nullptr, *idx_map = nullptr;
    auto release = ketrin_on_failure([&] {
        free_CSR_matrix(row);
        ketrin_free(work);
        ketrin_free(idx_map);
    });
    row = new_CSR_matrix(1, n, (int)std::min<long long>(e, n));
    work = ketrin_must(ketrin_alloc_array<int>((size_t)std::max<long long>(e, n)));
    idx_map = ketrin_must(ketrin_zero_array<int>((size_t)Jg->nnz));
    sum_spaced_rows_into_row_csr_alloc(Jg, row, s, work, idx_map);
    CSR_Matrix* made = row;
    row = nullptr;  // new_sparse_matrix takes it over, also when it fails
    Matrix* J = new_sparse_matrix(made);
    release.dismiss();
    ketrin_free(node->work->iwork);
    node->work->iwork = work;
    ketrin_free(trace_map(node));
    reinterpret_cast<trace_expr*>(node)->idx_map = idx_map;
    node->jacobian = J;
}

// J = Σ of J_g's diagonal rows, through the index map.
void trace_eval_jacobian(expr* node) {
    expr* g = node->left;
    Matrix* J = node->jacobian;
    std::fill(J->x, J->x + J->nnz, 0.0);
    accumulator_with_spacing(g->jacobian->to_csr(g->jacobian), trace_map(node), J->x,
                             trace_step(node));
}

// w' = w[0] on the diagonal; the off-diagonal entries keep their 0.
void trace_eval_wsum_hess(expr* node, const double* w) {
    expr* g = node->left;
    double* wg = node->work->dwork;
    int s = trace_step(node);
    for (long long k = 0; k < g->size; k += s) wg[k] = w[0];
    pass_through_eval_wsum_hess(node, wg, 1.0);
}

void trace_free(expr* node) { ketrin_free(trace_map(node)); }

// ---- transpose ---------------------------------------------------------------

// value[r + c·d1] = g[c + r·d2]
void transpose_forward(expr* node, const double*) {
    expr* g = node->left;
    A_transpose(node->value, g->value, node->d1, node->d2);
}

// Row k of J is the child's row map[k], the entry that lands at k.
void transpose_jacobian_init(expr* node) {
    expr* g = node->left;
    jacobian_init(g);
    int d1 = node->d1, d2 = node->d2;
    int* map = ketrin_must(ketrin_alloc_array<int>((size_t)node->size));
    auto release = ketrin_on_failure([&] { ketrin_free(map); });
    for (int k = 0; k < node->size; ++k) map[k] = k / d1 + d2 * (k % d1);
    Matrix* J = g->jacobian->index_alloc(g->jacobian, map, node->size);
    release.dismiss();
    ketrin_free(node->work->iwork);
    node->work->iwork = map;
    node->jacobian = J;
}

void transpose_eval_jacobian(expr* node) {
    expr* g = node->left;
    g->jacobian->index_fill_values(g->jacobian, node->work->iwork, node->size, node->jacobian);
}

// w' = the weights transposed back to the child's layout.
void transpose_eval_wsum_hess(expr* node, const double* w) {
    double* wg = node->work->dwork;
    A_transpose(wg, w, node->d2, node->d1);
    pass_through_eval_wsum_hess(node, wg, 1.0);
}

// ---- diag_vec ----------------------------------------------------------------

// value = the s x s matrix with g on its diagonal
void diag_vec_forward(expr* node, const double*) {
    expr* g = node->left;
    int s = g->size;
    std::fill(node->value, node->value + node->size, 0.0);
    for (int i = 0; i < s; ++i) node->value[(size_t)i * (s + 1)] = g->value[i];
}

// Row i·(s + 1) of J is J_g's row i; the other rows are empty.
void diag_vec_jacobian_init(expr* node) {
    expr* g = node->left;
    jacobian_init(g);
    node->jacobian = g->jacobian->diag_vec_alloc(g->jacobian);
}

void diag_vec_eval_jacobian(expr* node) {
    expr* g = node->left;
    g->jacobian->diag_vec_fill_values(g->jacobian, node->jacobian);
}

// w'[i] = the weight of diagonal entry i.
void diag_vec_eval_wsum_hess(expr* node, const double* w) {
    expr* g = node->left;
    double* wg = node->work->dwork;
    int s = g->size;
    for (int i = 0; i < s; ++i) wg[i] = w[(size_t)i * (s + 1)];
    pass_through_eval_wsum_hess(node, wg, 1.0);
}


// ---- vector-Jacobian products ----------------------------------------------------
// Each adds the node's adjoint, through its local Jacobian, into its
// children's adjoints.

// a and b get the node's adjoint: the first one not yet written takes the
// node's array itself, the other adds it (w stays valid: the array moves,
// it is not changed).
void add_vjp(expr* node, double*) {
    const double* w = node->adjoint;
    expr* a = node->left;
    expr* b = node->right;
    if (adjoint_hand_over(node, a)) {
        adjoint_push_all(b, [w](int k) { return w[k]; });
    } else if (adjoint_hand_over(node, b)) {
        adjoint_push_all(a, [w](int k) { return w[k]; });
    } else {
        adjoint_push_all(a, [w](int k) { return w[k]; });
        adjoint_push_all(b, [w](int k) { return w[k]; });
    }
}

void neg_vjp(expr* node, double*) {
    adjoint_push_scaled(node, node->left, [](int) { return -1.0; });
}

// The same products on rows [lo, hi) (see vjp_rows_fn).
void add_vjp_rows(expr* node, int lo, int hi) {
    const double* w = adjoint_rows(node, lo);
    adjoint_rows_pass(node->left, lo, hi, w);
    adjoint_rows_pass(node->right, lo, hi, w);
}

void neg_vjp_rows(expr* node, int lo, int hi) {
    const double* w = adjoint_rows(node, lo);
    adjoint_rows_push(node->left, lo, hi, 0, [w](int k) { return -1.0 * w[k]; });
}

void reshape_vjp(expr* node, double*) {
    const double* w = node->adjoint;
    if (!adjoint_hand_over(node, node->left)) adjoint_push_all(node->left, [w](int k) { return w[k]; });
}

// Every entry is the child's only one.
void promote_vjp(expr* node, double*) {
    double total = 0.0;
    for (int k = 0; k < node->size; ++k) total += node->adjoint[k];
    adjoint_push_all(node->left, [total](int) { return total; });
}

// Every copy of a child entry adds its adjoint to it.
void broadcast_vjp(expr* node, double*) {
    double* wg = adjoint_accumulator(node->left);
    if (wg) add_copies_up(node, node->adjoint, wg);
}

// Every child entry gets the adjoint of the sum it belongs to.
void sum_vjp(expr* node, double*) {
    expr* g = node->left;
    const double* w = node->adjoint;
    int d1 = g->d1, axis = as_sum(node)->axis;
    if (axis == -1) {
        double a = w[0];
        adjoint_push_all(g, [a](int) { return a; });
    } else if (axis == 0) {
        adjoint_push_all(g, [w, d1](int k) { return w[k / d1]; });
    } else {
        adjoint_push_all(g, [w, d1](int k) { return w[k % d1]; });
    }
}

// A total's rows [lo, hi) of its child each get its one adjoint.
void sum_total_vjp_rows(expr* node, int lo, int hi) {
    double a = node->adjoint[0];
    adjoint_rows_push(node->left, lo, hi, 0, [a](int) { return a; });
}

void trace_vjp(expr* node, double*) {
    expr* g = node->left;
    double* wg = adjoint_accumulator(g);
    if (!wg) return;
    int s = trace_step(node);
    for (long long k = 0; k < g->size; k += s) wg[k] += node->adjoint[0];
}

// The node's entry r + c·d1 is the child's entry c + r·d2.
void transpose_vjp(expr* node, double*) {
    const double* w = node->adjoint;
    int d1 = node->d1, d2 = node->d2;
    adjoint_push_all(node->left, [w, d1, d2](int k) { return w[(size_t)(k % d2) * d1 + k / d2]; });
}

void diag_vec_vjp(expr* node, double*) {
    expr* g = node->left;
    int s = g->size;
    const double* w = node->adjoint;
    adjoint_push_all(g, [w, s](int i) { return w[(size_t)i * (s + 1)]; });
}

}  // namespace

extern "C" {

uint64_t ketrin_add_strided_maps = 0;

expr* new_add(expr* a, expr* b) {
    if (a->d1 != b->d1 || a->d2 != b->d2 || a->n_vars != b->n_vars)
        ketrin_fail("Error in new_add: dimension mismatch\n");
    expr* node = new_node_record<expr>();
    auto release = release_node_on_failure(node);
    init_expr(node, a->d1, a->d2, a->n_vars, add_forward, add_jacobian_init, add_eval_jacobian,
              add_is_affine, add_wsum_hess_init, add_eval_wsum_hess, nullptr);
    node->vjp = add_vjp;
    node->vjp_rows = add_vjp_rows;
    node->vjp_rows_passes = true;
    node->hands_over = true;
    node->forward_rows = add_forward_rows;
    node->row_op = EXPR_ROW_ADD;
    node->reads_own_value = false;
    node->reads_children_values = false;
    node->left = a;
    node->right = b;
    expr_retain(a);
    expr_retain(b);
    release.dismiss();
    return node;
}

expr* new_neg(expr* g) {
    expr* node = new_pass_through_node(g, g->d1, g->d2, neg_forward, jacobian_init_copy,
                                 neg_eval_jacobian, wsum_hess_init_no_weights, neg_eval_wsum_hess);
    node->vjp = neg_vjp;
    node->vjp_rows = neg_vjp_rows;
    node->hands_over = true;
    node->forward_rows = neg_forward_rows;
    node->row_op = EXPR_ROW_NEG;
    node->reads_own_value = false;
    node->reads_children_values = false;
    return node;
}

expr* new_reshape(expr* g, int d1, int d2) {
    if (!shape_ok(d1, d2) || d1 * d2 != g->size)
        ketrin_fail("Error in new_reshape: dimension mismatch\n");
    expr* node = new_pass_through_node(g, d1, d2, reshape_forward, jacobian_init_copy,
                                 reshape_eval_jacobian, wsum_hess_init_no_weights,
                                 reshape_eval_wsum_hess);
    node->vjp = reshape_vjp;
    node->hands_over = true;
    return node;
}

expr* new_promote(expr* g, int d1, int d2) {
    if (!shape_ok(d1, d2) || g->d1 != 1 || g->d2 != 1)
        ketrin_fail("Error in new_promote: dimension mismatch\n");
    expr* node = new_pass_through_node(g, d1, d2, promote_forward, promote_jacobian_init,
                                 promote_eval_jacobian, wsum_hess_init_no_weights,
                                 promote_eval_wsum_hess);
    node->vjp = promote_vjp;
    return node;
}

// The first rule that fits decides: a 1 x 1 child of a 1 x 1 target is a row.
expr* new_broadcast(expr* g, int d1, int d2) {
    int mode = -1;
    if (!shape_ok(d1, d2))
        mode = -1;
    else if (g->d1 == 1 && g->d2 == d2)
        mode = 0;
    else if (g->d1 == d1 && g->d2 == 1)
        mode = 1;
    else if (g->d1 == 1 && g->d2 == 1)
        mode = 2;
    if (mode < 0)
        ketrin_fail("ERROR: inconsistency of broadcasting between KetrinCore and Modelux. \n");
    broadcast_expr* node = new_pass_through_node<broadcast_expr>(
        g, d1, d2, broadcast_forward, broadcast_jacobian_init, broadcast_eval_jacobian,
        broadcast_wsum_hess_init, broadcast_eval_wsum_hess);
    node->mode = mode;
    node->base.vjp = broadcast_vjp;
    return &node->base;
}

expr* new_sum(expr* g, int axis) {
    if (axis < -1 || axis > 1) ketrin_fail("Error in new_sum: axis must be -1, 0 or 1\n");
    int d2 = axis == -1 ? 1 : axis == 0 ? g->d2 : g->d1;
    sum_expr* node = new_pass_through_node<sum_expr>(g, 1, d2, sum_forward, sum_jacobian_init,
                                                     sum_eval_jacobian, wsum_hess_init_child_weights,
                                                     sum_eval_wsum_hess, sum_free);
    node->axis = axis;
    node->base.vjp = sum_vjp;
    node->base.reads_own_value = false;
    node->base.reads_children_values = false;
    if (axis == -1) {
        node->base.forward_rows = sum_total_rows;
        node->base.forward_rows_reduces = true;
        node->base.vjp_rows = sum_total_vjp_rows;
        node->base.row_op = EXPR_ROW_SUM;
    }
    return &node->base;
}

expr* new_trace(expr* g) {
    trace_expr* node = new_pass_through_node<trace_expr>(
        g, 1, 1, trace_forward, trace_jacobian_init, trace_eval_jacobian,
        wsum_hess_init_child_weights, trace_eval_wsum_hess, trace_free);
    node->base.vjp = trace_vjp;
    return &node->base;
}

expr* new_transpose(expr* g) {
    expr* node = new_pass_through_node(g, g->d2, g->d1, transpose_forward, transpose_jacobian_init,
                                 transpose_eval_jacobian, wsum_hess_init_node_weights,
                                 transpose_eval_wsum_hess);
    node->vjp = transpose_vjp;
    return node;
}

expr* new_diag_vec(expr* g) {
    int s = g->size;
    if (!shape_ok(s, s)) ketrin_fail("Error in new_diag_vec: result exceeds INT_MAX entries\n");
    expr* node = new_pass_through_node(g, s, s, diag_vec_forward, diag_vec_jacobian_init,
                                 diag_vec_eval_jacobian, wsum_hess_init_child_weights,
                                 diag_vec_eval_wsum_hess);
    node->vjp = diag_vec_vjp;
    return node;
}

// add and neg, for the Hessian's argument recipes (jacobian_steps.h).
bool shape_jacobian_step(expr* node, jacobian_step* step) {
    if (node->eval_jacobian == add_eval_jacobian) {
        *step = jacobian_step{JACOBIAN_STEP_ADD, nullptr, 0.0};
        return true;
    }
    if (node->eval_jacobian == neg_eval_jacobian) {
        *step = jacobian_step{JACOBIAN_STEP_NEG, nullptr, 0.0};
        return true;
    }
    return false;
}

}  // extern "C"
