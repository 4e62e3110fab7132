/*
 * Adapts a ketrin problem to Ipopt's TNLP interface, so Ipopt's callbacks drive the problem's
 * forward, gradient, Jacobian and Hessian routines on the shared problem state. Each evaluation
 * callback first makes sure the objective or constraint forward has run at Ipopt's x, then reads
 * or fills the problem's buffers and copies the result into Ipopt's arrays. Every evaluation runs
 * inside guarded, which turns any exception into the recorded failure and refuses all later
 * evaluations. The intermediate callback records history, asks the hooks, and stops the solve.
 * finalize_solution copies the solution into public vectors for the caller.
 */
#include "ipopt/problem_tnlp.h"

#ifdef KETRIN_HAVE_IPOPT

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include "engine/sparse/csc.h"

namespace ketrin {

using Ipopt::Index;
using Ipopt::Number;

// n_ and m_ are cached from the problem; m_ counts constraint rows (total size), not constraint
// blocks.
ProblemTNLP::ProblemTNLP(problem* prob, const IpoptInput& input, const IpoptHooks& hooks)
    : prob_(prob), input_(input), hooks_(hooks), n_(prob->n_vars),
      m_(prob->total_constraint_size) {}

// Whether the problem's last forward ran at x (bytewise, as the problem
// driver compares points).
bool ProblemTNLP::at_point(const double* x) const {
    return problem_at_point(prob_, x);
}

// Ipopt's new_x is not trusted: a user's per-iteration function may evaluate
// the same problem elsewhere between two callbacks, and a parameter update or
// another problem sharing nodes invalidates the record. The problem driver's
// own record says what ran at x (the steps asked first: when they are not
// done, x is not compared twice, here and in the forward).
void ProblemTNLP::forward_objective(const double* x) {
    // The step check comes first so the bytewise comparison of x is skipped when the objective
    // step has not run.
    if (!(problem_steps_done(prob_, PROBLEM_STEP_OBJECTIVE) && at_point(x)))
        problem_objective_forward(prob_, x);
}

void ProblemTNLP::forward_constraints(const double* x) {
    // With no constraint blocks there is no forward to run, and callers only read zero rows.
    if (prob_->n_constraints == 0) return;
    if (!(problem_steps_done(prob_, PROBLEM_STEP_CONSTRAINTS) && at_point(x)))
        problem_constraint_forward(prob_, x);
}

template <typename Body>
bool ProblemTNLP::guarded(Body body) {
    // Once a failure is kept, later evaluations are refused without touching the problem.
    if (!failure.empty()) return false;
    auto begin = std::chrono::steady_clock::now();
    bool ok = false;
    try {
        body();
        ok = true;
    } catch (const std::exception& e) {
        failure = e.what();
        // An exception with an empty message still leaves a non-empty failure, because an empty
        // failure string means no failure.
        if (failure.empty()) failure = "ketrin: the problem failed in an Ipopt callback";
    } catch (...) {
        failure = "ketrin: the problem failed in an Ipopt callback";
    }
    // Time is counted whether the body succeeded or threw.
    eval_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (!ok) stop = IpoptStop::failure;
    return ok;
}

bool ProblemTNLP::get_nlp_info(Index& n, Index& m, Index& nnz_jac_g, Index& nnz_h_lag,
                               IndexStyleEnum& index_style) {
    n = n_;
    m = m_;
    // When there are no constraint rows, the Jacobian pattern is not read.
    nnz_jac_g = m_ > 0 ? prob_->jacobian_coo->nnz : 0;
    // Under a limited-memory Hessian, Ipopt is told there are no Hessian entries, and eval_h is
    // never asked for values.
    nnz_h_lag = input_.exact_hessian ? prob_->hessian_coo->nnz : 0;
    // Zero-based indices, matching the coordinate patterns copied in eval_jac_g and eval_h.
    index_style = C_STYLE;
    return true;
}

bool ProblemTNLP::get_bounds_info(Index n, Number* x_l, Number* x_u, Index m, Number* g_l,
                                  Number* g_u) {
    std::copy(input_.lower, input_.lower + n, x_l);
    std::copy(input_.upper, input_.upper + n, x_u);
    // The constraint bound arrays are read only when there are rows to fill.
    if (m > 0) {
        std::copy(input_.cl, input_.cl + m, g_l);
        std::copy(input_.cu, input_.cu + m, g_u);
    }
    return true;
}

// A warm start without some multipliers starts them at zero; Ipopt pushes
// bound multipliers inside their bounds (warm_start_mult_bound_push).
bool ProblemTNLP::get_starting_point(Index n, bool init_x, Number* x, bool init_z, Number* z_L,
                                     Number* z_U, Index m, bool init_lambda, Number* lambda) {
    if (init_x) std::copy(input_.x, input_.x + n, x);
    if (init_z) {
        if (input_.z_lower)
            std::copy(input_.z_lower, input_.z_lower + n, z_L);
        else
            std::fill(z_L, z_L + n, 0.0);
        if (input_.z_upper)
            std::copy(input_.z_upper, input_.z_upper + n, z_U);
        else
            std::fill(z_U, z_U + n, 0.0);
    }
    if (init_lambda && m > 0) {
        if (input_.lambda)
            std::copy(input_.lambda, input_.lambda + m, lambda);
        else
            std::fill(lambda, lambda + m, 0.0);
    }
    return true;
}

bool ProblemTNLP::eval_f(Index, const Number* x, bool, Number& obj_value) {
    // Counters go up before guarded, so calls refused after a failure are counted too.
    ++n_f;
    return guarded([&] {
        forward_objective(x);
        obj_value = prob_->objective->value[0];
    });
}

bool ProblemTNLP::eval_grad_f(Index n, const Number* x, bool, Number* grad_f) {
    ++n_grad;
    return guarded([&] {
        forward_objective(x);
        // problem_gradient takes no x; it works from the forward just made current at x.
        problem_gradient(prob_);
        std::copy(prob_->gradient, prob_->gradient + n, grad_f);
    });
}

bool ProblemTNLP::eval_g(Index, const Number* x, bool, Index m, Number* g) {
    ++n_g;
    return guarded([&] {
        // With no rows this returns success without running a forward.
        if (m == 0) return;
        forward_constraints(x);
        std::copy(prob_->constraint_values, prob_->constraint_values + m, g);
    });
}

// The Jacobian's values come in the order of its coordinate pattern (rows
// ascending, the CSR order the problem driver fills).
bool ProblemTNLP::eval_jac_g(Index, const Number* x, bool, Index m, Index nele_jac, Index* iRow,
                             Index* jCol, Number* values) {
    if (m == 0 || nele_jac == 0) return true;
    // A null values array is Ipopt's request for the sparsity pattern; it is answered from the
    // stored coordinate form, uncounted and untimed.
    if (!values) {
        const COO_Matrix* J = prob_->jacobian_coo;
        std::copy(J->rows, J->rows + nele_jac, iRow);
        std::copy(J->cols, J->cols + nele_jac, jCol);
        return true;
    }
    ++n_jac;
    return guarded([&] {
        forward_constraints(x);
        problem_jacobian(prob_);
        std::copy(prob_->jacobian->x, prob_->jacobian->x + nele_jac, values);
    });
}

// The lower triangle's values are written straight into Ipopt's array, in
// the coordinate form's order.
bool ProblemTNLP::eval_h(Index, const Number* x, bool, Number obj_factor, Index m,
                         const Number* lambda, bool, Index nele_hess, Index* iRow, Index* jCol,
                         Number* values) {
    // Returning false here is the answer when no exact Hessian was set up.
    if (!input_.exact_hessian) return false;
    const COO_Matrix* L = prob_->hessian_coo;
    if (!values) {
        std::copy(L->rows, L->rows + nele_hess, iRow);
        std::copy(L->cols, L->cols + nele_hess, jCol);
        return true;
    }
    ++n_hess;
    return guarded([&] {
        forward_objective(x);
        // The Lagrangian needs both the objective and the constraint forwards current at x before
        // the lower triangle is formed.
        forward_constraints(x);
        // With no constraint rows, lambda is passed as null rather than Ipopt's pointer.
        problem_hessian_lower(prob_, obj_factor, m > 0 ? lambda : nullptr, values);
    });
}

void ProblemTNLP::finalize_solution(Ipopt::SolverReturn status, Index n, const Number* x_,
                                    const Number* z_L, const Number* z_U, Index m,
                                    const Number* g, const Number* lambda_, Number obj_value,
                                    const Ipopt::IpoptData*, Ipopt::IpoptCalculatedQuantities*) {
    try {
        solver_return = status;
        objective = obj_value;
        // A null array from Ipopt leaves the matching vector empty.
        if (x_) x.assign(x_, x_ + n);
        if (z_L) z_lower.assign(z_L, z_L + n);
        if (z_U) z_upper.assign(z_U, z_U + n);
        if (m > 0 && g) constraints.assign(g, g + m);
        if (m > 0 && lambda_) lambda.assign(lambda_, lambda_ + m);
        finalized = true;
    } catch (...) {
        if (failure.empty()) failure = "ketrin: out of memory keeping Ipopt's solution";
    }
}

bool ProblemTNLP::intermediate_callback(Ipopt::AlgorithmMode mode, Index iter, Number obj_value,
                                        Number inf_pr, Number inf_du, Number mu, Number d_norm,
                                        Number regularization_size, Number alpha_du,
                                        Number alpha_pr, Index ls_trials,
                                        const Ipopt::IpoptData*,
                                        Ipopt::IpoptCalculatedQuantities*) {
    // A failure kept by an evaluation stops the solve at the next iteration.
    if (!failure.empty()) return false;
    IpoptIteration row{iter,     (int)mode,           obj_value, inf_pr,   inf_du,   mu,
                       d_norm,   regularization_size, alpha_du,  alpha_pr, ls_trials};
    try {
        history.push_back(row);
    } catch (...) {
        failure = "ketrin: out of memory keeping Ipopt's iteration history";
        stop = IpoptStop::failure;
        return false;
    }
    // The interrupt check runs before the user's function, so an interrupt is reported even when
    // the user's function would also stop.
    if (hooks_.no_interrupt && !hooks_.no_interrupt(hooks_.ctx)) {
        stop = IpoptStop::interrupt;
        return false;
    }
    if (hooks_.on_iteration && !hooks_.on_iteration(row, hooks_.ctx)) {
        // The stop reason is set to user only when no reason is recorded yet.
        if (stop == IpoptStop::none) stop = IpoptStop::user;
        return false;
    }
    return true;
}

}  // namespace ketrin

#endif  // KETRIN_HAVE_IPOPT
