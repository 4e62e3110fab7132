// What the atoms on local Jacobians share, inside src/engine/atoms/ only:
// the record cast, the affinity rules, the builders of nodes and of their
// parts, and the forward of a constant linear map. Not part of the engine's
// interface (local.h is); C++ linkage, in one namespace.
#pragma once

#include <algorithm>
#include <cstdint>

#include "engine/atoms/local.h"
#include "engine/atoms/pass_through.h"
#include "engine/runtime/memory.h"

namespace ketrin_local {

inline local_expr* as_local(expr* node) { return reinterpret_cast<local_expr*>(node); }

void local_free_only(expr* node);

void local_visit_operand(expr* node, void (*visit)(expr*, void*), void* ctx);

// Affine when one operand is constant and the other affine (a bilinear atom).
bool bilinear_is_affine(expr* node);

bool never_affine(expr*);
bool child_affine(expr* node);

// A node record of type T over the given children (retained as left, right).
template <typename T>
T* make_local(expr* left, expr* right, int d1, int d2, forward_fn forward, is_affine_fn is_affine,
              void (*fill_local)(expr*), free_type_data_fn free_type_data = local_free_only) {
    T* record = new_node_record<T>();
    expr* node = reinterpret_cast<expr*>(record);
    auto release = ketrin_on_failure([&] { free_expr(node); });
    init_local_expr(node, d1, d2, left->n_vars, forward, is_affine, free_type_data);
    as_local(node)->fill_local = fill_local;
    node->left = left;
    expr_retain(left);
    if (right) {
        node->right = right;
        expr_retain(right);
    }
    release.dismiss();
    return record;
}

// Keeps `operand` (retained) outside left/right, reported by visit_children.
void set_operand(expr* node, expr* operand);

// A diagonal D (n x n, one entry per row).
CSR_Matrix* diagonal_part(expr* node, expr* child);

// A single dense row (1 x n).
CSR_Matrix* row_part(expr* node, expr* child);

// The fill of a D whose values are constant (filled once when made).
void nothing_to_fill(expr*);

// `count` zeros (at least one): row 0 of a scalar operand, once per entry.
int* zero_rows(int count);

// value = D·child for a constant D (its values current: refilled from a
// parameter operand when there is one).
void linear_forward(expr* node, const double*);

// Builds a linear node value = D·child with D's pattern from `pattern(add)`,
// add(row, col, src) called row by row (rows ascending); src is kept for the
// atom's fill.
template <typename T, typename Pattern>
T* make_linear(expr* child, int d1, int d2, int64_t entries, const char* name,
               void (*fill)(expr*), free_type_data_fn free_type_data, int** src_out,
               Pattern pattern) {
    int nnz = ketrin_int_count(entries, name, "the local Jacobian");
    T* record = make_local<T>(child, nullptr, d1, d2, linear_forward, child_affine, fill, free_type_data);
    expr* node = reinterpret_cast<expr*>(record);
    auto release = ketrin_on_failure([&] { free_expr(node); });
    CSR_Matrix* D = local_add_part(node, child, nnz);
    int* src = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(nnz, 1)));
    *src_out = src;
    int placed = 0, row = 0;
    D->p[0] = 0;
    pattern([&](int r, int c, int s) {
        while (row < r) D->p[++row] = placed;
        D->i[placed] = c;
        src[placed] = s;
        ++placed;
    });
    while (row < D->m) D->p[++row] = placed;
    release.dismiss();
    return record;
}

}  // namespace ketrin_local
