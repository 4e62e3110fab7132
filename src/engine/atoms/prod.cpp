// Products of entries on local Jacobians: prod over all entries, over each
// column (axis zero) or over each row (axis one).
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/atoms/local_atoms.h"
#include "engine/runtime/memory.h"

using namespace ketrin_local;

namespace {

// ---- products of entries -------------------------------------------------------------

// Entries below this magnitude count as zero: the derivatives are then taken
// from the product of the other entries rather than by division.
constexpr double kZero = 1e-8;

typedef struct prod_expr {
    local_expr local;
    int groups;      // number of products
    int group_size;  // entries per product
    int stride;      // prod / axis zero: entries of a group are consecutive (stride 1),
                     // axis one: a row, entries d1 apart
    int step;        // distance between the first entries of two groups
    int* zero_counts;
    int* zero_index;  // last zero's position within its group
    double* nonzero_products;
    int n_pairs;      // pairs (a, b), a < b, within each group, group by group
    int* rows_a;
    int* rows_b;
    // prod and prod_axis_zero over a variable: the Hessian's pattern holds
    // each group's whole block, its diagonal as structural zeros (the
    // second derivative of a product by one of its entries is 0)
    bool diagonal;
} prod_expr;

prod_expr* as_prod(expr* node) { return reinterpret_cast<prod_expr*>(node); }

int prod_entry(const prod_expr* P, int g, int t) { return g * P->step + t * P->stride; }

void prod_forward(expr* node, const double*) {
    prod_expr* P = as_prod(node);
    const double* x = node->left->value;
    for (int g = 0; g < P->groups; ++g) {
        int zeros = 0, last = -1;
        double product = 1.0;
        for (int t = 0; t < P->group_size; ++t) {
            double v = x[prod_entry(P, g, t)];
            if (std::fabs(v) < kZero) {
                ++zeros;
                last = t;
            } else {
                product *= v;
            }
        }
        P->zero_counts[g] = zeros;
        P->zero_index[g] = last;
        P->nonzero_products[g] = product;
        node->value[g] = zeros > 0 ? 0.0 : product;
    }
}

// ∂/∂x_e of a group's product: the product of the other entries.
void prod_fill(expr* node) {
    prod_expr* P = as_prod(node);
    const double* x = node->left->value;
    double* d = P->local.parts[0].D->x;
    for (int g = 0; g < P->groups; ++g) {
        int zeros = P->zero_counts[g];
        double p = P->nonzero_products[g];
        for (int t = 0; t < P->group_size; ++t) {
            double v;
            if (zeros == 0)
                v = p / x[prod_entry(P, g, t)];
            else if (zeros == 1)
                v = t == P->zero_index[g] ? p : 0.0;
            else
                v = 0.0;
            *d++ = v;
        }
    }
}

int prod_groups(expr* node, second_order_group* out) {
    prod_expr* P = as_prod(node);
    out[0] = second_order_group{node->left, node->left, P->n_pairs, P->rows_a, P->rows_b};
    if (!P->diagonal) return 1;
    // the groups cover every entry once, in order: the diagonal is row k, k
    out[1] = second_order_group{node->left, node->left, node->left->size, nullptr, nullptr};
    return 2;
}

// ∂²/∂x_a∂x_b (a ≠ b) of a product: the product of the entries other than
// those two; with zeros, only pairs covering every zero are non-zero.
void prod_values(expr* node, int group, double* coef) {
    prod_expr* P = as_prod(node);
    if (group == 1) {  // the diagonal
        std::fill(coef, coef + node->left->size, 0.0);
        return;
    }
    const double* x = node->left->value;
    int s = P->group_size;
    int t = 0;
    for (int g = 0; g < P->groups; ++g) {
        double w = node->adjoint[g];
        int zeros = P->zero_counts[g], z = P->zero_index[g];
        double p = P->nonzero_products[g];
        int first_zero = -1;
        if (zeros == 2)
            for (int e = 0; e < s; ++e)
                if (std::fabs(x[prod_entry(P, g, e)]) < kZero) {
                    first_zero = e;
                    break;
                }
        for (int a = 0; a < s; ++a)
            for (int b = a + 1; b < s; ++b, ++t) {
                double v = 0.0;
                if (zeros == 0) {
                    v = p / (x[prod_entry(P, g, a)] * x[prod_entry(P, g, b)]);
                } else if (zeros == 1) {
                    if (a == z) v = p / x[prod_entry(P, g, b)];
                    if (b == z) v = p / x[prod_entry(P, g, a)];
                } else if (zeros == 2) {
                    if (a == first_zero && b == z) v = p;
                }
                coef[t] = w * v;
            }
    }
}

void prod_free(expr* node) {
    prod_expr* P = as_prod(node);
    ketrin_free(P->zero_counts);
    ketrin_free(P->zero_index);
    ketrin_free(P->nonzero_products);
    ketrin_free(P->rows_a);
    ketrin_free(P->rows_b);
    local_release(node);
}

expr* new_prod_any(expr* x, int groups, int group_size, int stride, int step, int d1, int d2,
                   bool diagonal) {
    int64_t pair_count = ketrin_count_mul(ketrin_count_pairs(group_size), groups);
    int pairs = ketrin_int_count(pair_count, "new_prod", "the product's Hessian pairs");
    prod_expr* P = make_local<prod_expr>(x, nullptr, d1, d2, prod_forward, never_affine, prod_fill, prod_free);
    expr* node = &P->local.base;
    auto release = release_node_on_failure(node);
    P->groups = groups;
    P->group_size = group_size;
    P->stride = stride;
    P->step = step;
    P->zero_counts = ketrin_must(ketrin_zero_array<int>((size_t)std::max(groups, 1)));
    P->zero_index = ketrin_must(ketrin_zero_array<int>((size_t)std::max(groups, 1)));
    P->nonzero_products = ketrin_must(ketrin_zero_array<double>((size_t)std::max(groups, 1)));
    CSR_Matrix* D = local_add_part(node, x, ketrin_int_count(ketrin_count_mul(groups, group_size),
                                                             "new_prod", "the local Jacobian"));
    int placed = 0;
    for (int g = 0; g < groups; ++g) {
        for (int t = 0; t < group_size; ++t) D->i[placed++] = prod_entry(P, g, t);
        D->p[g + 1] = placed;
    }
    P->rows_a = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(pairs, 1)));
    P->rows_b = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(pairs, 1)));
    int t = 0;
    for (int g = 0; g < groups; ++g)
        for (int a = 0; a < group_size; ++a)
            for (int b = a + 1; b < group_size; ++b, ++t) {
                P->rows_a[t] = prod_entry(P, g, a);
                P->rows_b[t] = prod_entry(P, g, b);
            }
    P->n_pairs = pairs;
    P->diagonal = diagonal && x->var_id != -1;
    node->second_order_groups = prod_groups;
    node->second_order_values = prod_values;
    release.dismiss();
    return node;
}

}  // namespace

extern "C" {

// prod's Hessian over a variable is one dense block, (m·n)² entries, and
// prod_axis_zero's n blocks of m x m, m²·n entries: diagonals included;
// prod_axis_one's holds only the other entries of each row, m·n·(n − 1).
expr* new_prod(expr* x) { return new_prod_any(x, 1, x->size, 1, 0, 1, 1, true); }
expr* new_prod_axis_zero(expr* x) { return new_prod_any(x, x->d2, x->d1, 1, x->d1, 1, x->d2, true); }
expr* new_prod_axis_one(expr* x) { return new_prod_any(x, x->d1, x->d2, x->d1, 1, 1, x->d1, false); }

}  // extern "C"
