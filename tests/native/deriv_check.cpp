#include "deriv_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "test_util.h"

namespace {

struct Point {
    double f;
    std::vector<double> c, grad, lag_grad;  // lag_grad = obj_w grad f + J^T w
    Dense J;
};

// Evaluates in the order a solver does: forwards, gradient, Jacobian.
Point evaluate(problem* prob, const std::vector<double>& x, double obj_w,
               const std::vector<double>& w) {
    Point pt;
    pt.f = problem_objective_forward(prob, x.data());
    problem_constraint_forward(prob, x.data());
    pt.c.assign(prob->constraint_values, prob->constraint_values + prob->total_constraint_size);
    problem_gradient(prob);
    pt.grad.assign(prob->gradient, prob->gradient + prob->n_vars);
    problem_jacobian(prob);
    pt.J = dense_of(prob->jacobian);
    pt.lag_grad.assign(prob->n_vars, 0.0);
    for (int j = 0; j < prob->n_vars; ++j) {
        double s = obj_w * pt.grad[j];
        for (int r = 0; r < pt.J.m; ++r) s += pt.J(r, j) * w[r];
        pt.lag_grad[j] = s;
    }
    return pt;
}

double scale_of(const std::vector<double>& v) {
    double s = 1.0;
    for (double e : v) s = std::max(s, std::fabs(e));
    return s;
}

void expect_close(double got, double want, double scale, double tol, const char* what, int r,
                  int c) {
    EXPECT_NEAR(got, want, tol * scale) << what << " at (" << r << ", " << c << ")";
}

}  // namespace

void check_problem_derivatives(problem* prob, const std::vector<double>& x0, std::mt19937& rng,
                               const DerivCheck& opt) {
    ASSERT_EQ((int)x0.size(), prob->n_vars);
    problem_init_derivatives(prob);
    problem_init_jacobian_coo(prob);
    problem_init_hessian_coo_lower_triangular(prob);
    int n = prob->n_vars, m = prob->total_constraint_size;
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    double obj_w = u(rng);
    std::vector<double> w(m);
    for (double& e : w) e = u(rng);

    // Central differences of values, gradient and Jacobian.
    Dense fd_J(m, n), fd_H(n, n);
    std::vector<double> fd_grad(n);
    for (int j = 0; j < n; ++j) {
        double h = opt.step * (1.0 + std::fabs(x0[j]));
        std::vector<double> xp = x0, xm = x0;
        xp[j] += h;
        xm[j] -= h;
        Point p = evaluate(prob, xp, obj_w, w), q = evaluate(prob, xm, obj_w, w);
        fd_grad[j] = (p.f - q.f) / (2 * h);
        for (int r = 0; r < m; ++r) fd_J(r, j) = (p.c[r] - q.c[r]) / (2 * h);
        for (int i = 0; i < n; ++i) fd_H(i, j) = (p.lag_grad[i] - q.lag_grad[i]) / (2 * h);
    }

    Point at = evaluate(prob, x0, obj_w, w);
    // NaN first: every position of the CSR must be written (its first
    // products assign once the lower triangle is planned).
    std::fill(prob->lagrangian_hessian->x, prob->lagrangian_hessian->x + prob->lagrangian_hessian->nnz,
              std::nan(""));
    problem_hessian(prob, obj_w, m > 0 ? w.data() : nullptr);
    Dense H = dense_of(prob->lagrangian_hessian);
    expect_well_formed(prob->jacobian);
    expect_well_formed(prob->lagrangian_hessian);

    double gs = scale_of(at.grad);
    for (int j = 0; j < n; ++j) expect_close(at.grad[j], fd_grad[j], gs, opt.tolerance, "gradient", 0, j);
    double js = scale_of(at.J.a);
    for (int r = 0; r < m; ++r)
        for (int j = 0; j < n; ++j)
            expect_close(at.J(r, j), fd_J(r, j), js, opt.tolerance, "Jacobian", r, j);
    double hs = scale_of(H.a);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            expect_close(H(i, j), fd_H(i, j), hs, 10 * opt.tolerance, "Hessian", i, j);
            EXPECT_EQ(H(i, j), H(j, i)) << "Hessian not symmetric at (" << i << ", " << j << ")";
        }

    // Coordinate forms: the Jacobian's in CSR order, the Hessian's lower
    // triangle gathered from the full CSR.
    COO_Matrix* JC = prob->jacobian_coo;
    ASSERT_EQ(JC->nnz, prob->jacobian->nnz);
    for (int k = 0; k < JC->nnz; ++k) EXPECT_EQ(JC->cols[k], prob->jacobian->i[k]);
    COO_Matrix* L = prob->hessian_coo;
    refresh_lower_triangular_coo(L, prob->lagrangian_hessian->x);
    int lower = 0;
    for (int i = 0; i < n; ++i)
        for (int k = prob->lagrangian_hessian->p[i]; k < prob->lagrangian_hessian->p[i + 1]; ++k)
            lower += prob->lagrangian_hessian->i[k] <= i;
    ASSERT_EQ(L->nnz, lower);
    for (int k = 0; k < L->nnz; ++k) {
        EXPECT_LE(L->cols[k], L->rows[k]);
        EXPECT_EQ(L->x[k], csr_get_value(prob->lagrangian_hessian, L->rows[k], L->cols[k]));
    }
    // The lower triangle made straight in coordinate order (Ipopt's path):
    // the same values up to rounding, as the sums at one position may run in
    // another order. The array starts as NaN: every position must be written.
    std::vector<double> direct(L->nnz, std::nan(""));
    problem_hessian_lower(prob, obj_w, m > 0 ? w.data() : nullptr, direct.data());
    for (int k = 0; k < L->nnz; ++k)
        EXPECT_NEAR(direct[k], L->x[k], 1e-13 * std::max(hs, 1.0))
            << "lower triangle at (" << L->rows[k] << ", " << L->cols[k] << ")";
}
