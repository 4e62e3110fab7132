// A ketrin problem seen by Ipopt: its callbacks call the problem driver
// directly (no R call per evaluation), in Ipopt's conventions: C-style
// indices, the constraint Jacobian and the lower triangle of the Lagrangian
// Hessian in coordinate form with fixed patterns.
//
// No exception ever leaves a callback: Ipopt's frames are not built to be
// unwound through. An engine failure is kept (`failure`), the callback
// returns false, every later callback returns false at once, and the
// intermediate callback stops the solve; the caller raises the failure once
// Ipopt has returned.
//
// This file depends on the engine and Ipopt only; what needs R (the interrupt
// check, a user's per-iteration function) comes in as hooks.
#pragma once

#ifdef KETRIN_HAVE_IPOPT

#include <string>
#include <vector>

#include "IpTNLP.hpp"
#include "engine/problem/problem.h"

namespace ketrin {

// What a solve starts from. Arrays are the caller's and live for the solve;
// infinite bounds are already mapped to Ipopt's infinity. The multipliers are
// null unless a warm start gives them.
struct IpoptInput {
    const double* x = nullptr;        // n_vars
    const double* lower = nullptr;    // n_vars
    const double* upper = nullptr;    // n_vars
    const double* cl = nullptr;       // total constraint size
    const double* cu = nullptr;       // total constraint size
    const double* z_lower = nullptr;  // n_vars
    const double* z_upper = nullptr;  // n_vars
    const double* lambda = nullptr;   // total constraint size
    bool exact_hessian = true;        // false under a limited-memory Hessian
};

// One row of the iteration history, as Ipopt reports it to its intermediate
// callback (mode 1 is the restoration phase).
struct IpoptIteration {
    int iter;
    int mode;
    double objective;
    double inf_pr;
    double inf_du;
    double mu;
    double d_norm;
    double regularization;
    double alpha_du;
    double alpha_pr;
    int ls_trials;
};

// Hooks asked once per iteration, in the intermediate callback. They must not
// throw; returning false stops the solve.
struct IpoptHooks {
    // False when the user asked to interrupt (Ctrl-C).
    bool (*no_interrupt)(void* ctx) = nullptr;
    // The user's per-iteration function: false to stop.
    bool (*on_iteration)(const IpoptIteration& row, void* ctx) = nullptr;
    void* ctx = nullptr;
};

// How the solve ended when the driver stopped it.
enum class IpoptStop { none, interrupt, user, failure };

class ProblemTNLP : public Ipopt::TNLP {
  public:
    // The problem's Jacobian and (with an exact Hessian) lower-triangle
    // Hessian coordinate structures must exist.
    ProblemTNLP(problem* prob, const IpoptInput& input, const IpoptHooks& hooks);

    bool get_nlp_info(Ipopt::Index& n, Ipopt::Index& m, Ipopt::Index& nnz_jac_g,
                      Ipopt::Index& nnz_h_lag, IndexStyleEnum& index_style) override;
    bool get_bounds_info(Ipopt::Index n, Ipopt::Number* x_l, Ipopt::Number* x_u, Ipopt::Index m,
                         Ipopt::Number* g_l, Ipopt::Number* g_u) override;
    bool get_starting_point(Ipopt::Index n, bool init_x, Ipopt::Number* x, bool init_z,
                            Ipopt::Number* z_L, Ipopt::Number* z_U, Ipopt::Index m,
                            bool init_lambda, Ipopt::Number* lambda) override;
    bool eval_f(Ipopt::Index n, const Ipopt::Number* x, bool new_x,
                Ipopt::Number& obj_value) override;
    bool eval_grad_f(Ipopt::Index n, const Ipopt::Number* x, bool new_x,
                     Ipopt::Number* grad_f) override;
    bool eval_g(Ipopt::Index n, const Ipopt::Number* x, bool new_x, Ipopt::Index m,
                Ipopt::Number* g) override;
    bool eval_jac_g(Ipopt::Index n, const Ipopt::Number* x, bool new_x, Ipopt::Index m,
                    Ipopt::Index nele_jac, Ipopt::Index* iRow, Ipopt::Index* jCol,
                    Ipopt::Number* values) override;
    bool eval_h(Ipopt::Index n, const Ipopt::Number* x, bool new_x, Ipopt::Number obj_factor,
                Ipopt::Index m, const Ipopt::Number* lambda, bool new_lambda,
                Ipopt::Index nele_hess, Ipopt::Index* iRow, Ipopt::Index* jCol,
                Ipopt::Number* values) override;
    void finalize_solution(Ipopt::SolverReturn status, Ipopt::Index n, const Ipopt::Number* x,
                           const Ipopt::Number* z_L, const Ipopt::Number* z_U, Ipopt::Index m,
                           const Ipopt::Number* g, const Ipopt::Number* lambda,
                           Ipopt::Number obj_value, const Ipopt::IpoptData* ip_data,
                           Ipopt::IpoptCalculatedQuantities* ip_cq) override;
    bool intermediate_callback(Ipopt::AlgorithmMode mode, Ipopt::Index iter,
                               Ipopt::Number obj_value, Ipopt::Number inf_pr,
                               Ipopt::Number inf_du, Ipopt::Number mu, Ipopt::Number d_norm,
                               Ipopt::Number regularization_size, Ipopt::Number alpha_du,
                               Ipopt::Number alpha_pr, Ipopt::Index ls_trials,
                               const Ipopt::IpoptData* ip_data,
                               Ipopt::IpoptCalculatedQuantities* ip_cq) override;

    // What finalize_solution received (empty vectors when it was not called).
    bool finalized = false;
    Ipopt::SolverReturn solver_return = Ipopt::UNASSIGNED;
    std::vector<double> x, z_lower, z_upper, constraints, lambda;
    double objective = 0;

    std::vector<IpoptIteration> history;
    IpoptStop stop = IpoptStop::none;
    std::string failure;  // the first engine failure in a callback

    // Wall-clock seconds spent in the problem driver, and calls per callback.
    double eval_seconds = 0;
    long n_f = 0, n_g = 0, n_grad = 0, n_jac = 0, n_hess = 0;

  private:
    bool at_point(const double* x) const;
    void forward_objective(const double* x);
    void forward_constraints(const double* x);
    // Runs `body` (a callable evaluating into Ipopt's arrays), timed, with
    // every exception kept as the failure.
    template <typename Body>
    bool guarded(Body body);

    problem* prob_;
    IpoptInput input_;
    IpoptHooks hooks_;
    int n_;
    int m_;
};

}  // namespace ketrin

#endif  // KETRIN_HAVE_IPOPT
