// Products by a fixed factor on local Jacobians: A·child and child·B for a
// constant sparse or dense factor, or a parameter one (kept as the node's
// operand). value = D·child (linear_forward); D's pattern is laid out when
// the node is made, its values filled once or, for a parameter factor, at
// every forward.
#include <algorithm>
#include <cstring>

#include "engine/atoms/local_atoms.h"
#include "engine/runtime/memory.h"

using namespace ketrin_local;

namespace {

// A matrix product map: result entry (row, b) of block b is Σ_c A[row, c]·child[b·n + c]
// (left) — or, transposed, result entry (i, j) is Σ_l child[i + l·d1]·B[l, j] (right).
// `entry(r, c)` is the value source: for dense data an index into the data,
// for sparse a CSR position. The D pattern is laid out here; values by `fill`.
typedef struct matmul_map_expr {
    local_expr local;
    int m, n;        // the constant factor's shape
    int blocks;      // left: p copies of A; right: the child's rows
    bool right;      // child·B instead of A·child
    bool sparse;
    CSR_Matrix* A;   // sparse factor (own copy)
    double* data;    // dense factor, row by row (m·n), when constant
    int* src;        // per D entry: position in A.x (sparse) or in the factor r·n + c (dense)
} matmul_map_expr;

matmul_map_expr* as_mm(expr* node) { return reinterpret_cast<matmul_map_expr*>(node); }

// Factor entry (r, c) of the dense factor: from the constant data (row by
// row) or from the parameter operand (column-major).
void mm_fill(expr* node) {
    matmul_map_expr* M = as_mm(node);
    CSR_Matrix* D = M->local.parts[0].D;
    if (M->sparse) {
        for (int k = 0; k < D->nnz; ++k) D->x[k] = M->A->x[M->src[k]];
    } else if (M->data) {
        for (int k = 0; k < D->nnz; ++k) D->x[k] = M->data[M->src[k]];
    } else {
        const double* P = M->local.operand->value;
        int n = M->n, m = M->m;
        for (int k = 0; k < D->nnz; ++k) {
            int r = M->src[k] / n, c = M->src[k] % n;
            D->x[k] = P[r + (size_t)c * m];
        }
    }
}

void mm_free(expr* node) {
    matmul_map_expr* M = as_mm(node);
    free_CSR_matrix(M->A);
    ketrin_free(M->data);
    ketrin_free(M->src);
    local_release(node);
}

// The shape of A·child (A m x n): with n = g.d1, m x g.d2 in g.d2 blocks; with
// a row child (g.d1 = 1, n = g.d2), the 1 x m row A·childᵀ in one block. Of
// child·B (B m x n): with m = g.d2, g.d1 x n in g.d1 blocks; with a column
// child (g.d2 = 1, m = g.d1), the n x 1 column Bᵀ·child. A right product is a
// left product of Bᵀ and the transposed child, so both fail with one message.
void matmul_shape(const expr* child, int m, int n, bool right, int* blocks, int* d1, int* d2) {
    if (!right) {
        if (n == child->d1) {
            *blocks = child->d2;
            *d1 = m;
            *d2 = child->d2;
            return;
        }
        if (child->d1 == 1 && n == child->d2) {
            *blocks = 1;
            *d1 = 1;
            *d2 = m;
            return;
        }
    } else {
        if (m == child->d2) {
            *blocks = child->d1;
            *d1 = child->d1;
            *d2 = n;
            return;
        }
        if (child->d2 == 1 && m == child->d1) {
            *blocks = 1;
            *d1 = n;
            *d2 = 1;
            return;
        }
    }
    ketrin_fail("Error in new_left_matmul: dimension mismatch\n");
}

// A·child for a constant m x n factor A (sparse when A is given, else dense
// from data, row by row, or from a parameter, column-major), or child·B.
expr* new_left_matmul_any(expr* param, expr* child, const CSR_Matrix* A, int m, int n,
                          const double* data, bool right) {
    int blocks, d1, d2;
    matmul_shape(child, m, n, right, &blocks, &d1, &d2);
    int64_t per_block = A ? (int64_t)A->nnz : ketrin_count_mul(m, n);
    int64_t entries = ketrin_count_mul(per_block, blocks);
    ketrin_int_count(ketrin_count_mul(d1, d2), "new_left_matmul", "the product");
    int* src = nullptr;
    // Right products walk B by columns: a sparse B's entries grouped by
    // column once (positions in A.x, rows ascending within a column).
    int* col_start = nullptr;
    int* col_entry = nullptr;
    int* col_row = nullptr;
    auto release_columns = ketrin_on_failure([&] {
        ketrin_free(col_start);
        ketrin_free(col_entry);
        ketrin_free(col_row);
    });
    if (right && A) {
        col_start = ketrin_must(ketrin_zero_array<int>((size_t)n + 1));
        col_entry = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(A->nnz, 1)));
        col_row = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(A->nnz, 1)));
        for (int k = 0; k < A->nnz; ++k) ++col_start[A->i[k] + 1];
        for (int j = 0; j < n; ++j) col_start[j + 1] += col_start[j];
        for (int l = 0; l < m; ++l)
            for (int k = A->p[l]; k < A->p[l + 1]; ++k) {
                int q = col_start[A->i[k]]++;
                col_entry[q] = k;
                col_row[q] = l;
            }
        for (int j = n; j > 0; --j) col_start[j] = col_start[j - 1];
        col_start[0] = 0;
    }
    matmul_map_expr* M = make_linear<matmul_map_expr>(
        child, d1, d2, entries, "new_left_matmul", mm_fill, mm_free, &src, [&](auto add) {
            if (!right) {
                // row b·m + r: Σ_c A[r, c]·child[b·n + c]
                for (int b = 0; b < blocks; ++b)
                    for (int r = 0; r < m; ++r) {
                        if (A) {
                            for (int k = A->p[r]; k < A->p[r + 1]; ++k) add(b * m + r, b * n + A->i[k], k);
                        } else {
                            for (int c = 0; c < n; ++c) add(b * m + r, b * n + c, r * n + c);
                        }
                    }
                return;
            }
            // result (i, j) at i + j·rows: Σ_l child[i + l·rows]·B[l, j], rows in
            // order; a column child is the one-row case (result j = Σ_l B[l, j]·child[l])
            int rows = m == child->d2 ? child->d1 : 1;
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < rows; ++i) {
                    if (A) {
                        for (int q = col_start[j]; q < col_start[j + 1]; ++q)
                            add(i + j * rows, i + col_row[q] * rows, col_entry[q]);
                    } else {
                        for (int l = 0; l < m; ++l) add(i + j * rows, i + l * rows, l * n + j);
                    }
                }
        });
    ketrin_free(col_start);
    ketrin_free(col_entry);
    ketrin_free(col_row);
    release_columns.dismiss();
    expr* node = &M->local.base;
    auto release = release_node_on_failure(node);
    M->src = src;
    M->m = m;
    M->n = n;
    M->blocks = blocks;
    M->right = right;
    M->sparse = A != nullptr;
    if (A) {
        M->A = ketrin_must(new_CSR_matrix(A->m, A->n, A->nnz));
        copy_CSR_matrix(A, M->A);
    } else if (data) {
        M->data = ketrin_must(ketrin_alloc_array<double>((size_t)std::max<int64_t>(ketrin_count_mul(m, n), 1)));
        std::memcpy(M->data, data, (size_t)m * n * sizeof(double));
    } else {
        set_operand(node, param);
    }
    if (A || data) {
        // a constant factor: D's values are filled once
        mm_fill(node);
        M->local.fill_local = nothing_to_fill;
    }
    release.dismiss();
    return node;
}

}  // namespace

extern "C" {

// The left products check the shape first, then their factor; the right ones
// their factor first, then (as left products of Bᵀ) the shape.
expr* new_left_matmul(expr* param, expr* child, const CSR_Matrix* A) {
    int blocks, d1, d2;
    matmul_shape(child, A->m, A->n, false, &blocks, &d1, &d2);
    if (param) ketrin_fail("Error in new_left_matmul: parameter for a sparse matrix not supported \n");
    return new_left_matmul_any(nullptr, child, A, A->m, A->n, nullptr, false);
}

expr* new_left_matmul_dense(expr* param, expr* child, int m, int n, const double* data) {
    int blocks, d1, d2;
    matmul_shape(child, m, n, false, &blocks, &d1, &d2);
    if ((param != nullptr) == (data != nullptr))
        ketrin_fail("Error in new_left_matmul_dense with ptr convention \n");
    return new_left_matmul_any(param, child, nullptr, m, n, data, false);
}

expr* new_right_matmul(expr* param, expr* child, const CSR_Matrix* B) {
    if (param) ketrin_fail("Error in new_right_matmul: parameter for a sparse matrix not supported \n");
    return new_left_matmul_any(nullptr, child, B, B->m, B->n, nullptr, true);
}

expr* new_right_matmul_dense(expr* param, expr* child, int m, int n, const double* data) {
    if ((param != nullptr) == (data != nullptr))
        ketrin_fail("Error in new_right_matmul_dense with ptr convention \n");
    return new_left_matmul_any(param, child, nullptr, m, n, data, true);
}

}  // extern "C"
