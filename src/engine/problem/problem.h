// A problem: one scalar objective and an ordered list of constraints over the
// same n_vars variables, and the quantities a nonlinear-programming solver
// asks for at each iterate, in patterns fixed once.
#pragma once

#include <cstdint>

#include "engine/expr/expr.h"

extern "C" {

typedef struct problem {
    expr* objective;
    expr** constraints;
    int n_constraints;
    int n_vars;
    int total_constraint_size;
    expr** params;
    int n_params;
    double* constraint_values;
    double* gradient;
    CSR_Matrix* jacobian;
    CSR_Matrix* lagrangian_hessian;
    int* hessian_value_map;
    COO_Matrix* jacobian_coo;
    COO_Matrix* hessian_coo;
    bool jacobian_values_ready;
    double time_sparsity;
    double time_jacobian;
    double time_gradient;
    double time_hessian;
    double time_objective;
    double time_constraints;
    int nnz_affine;
    int nnz_nonlinear;
    int nnz_hessian;
    int stat_n_vars;
    int stat_n_constraints;
    uint64_t peak_bytes;
    bool verbose;
} problem;

problem* new_problem(expr* objective, expr** constraints, int n_constraints, bool verbose);
void free_problem(problem* prob);
void problem_register_params(problem* prob, expr** params, int count);
void problem_update_params(problem* prob, const double* values);
void problem_init_jacobian(problem* prob);
void problem_init_hessian(problem* prob);
void problem_init_derivatives(problem* prob);
void problem_init_jacobian_coo(problem* prob);
void problem_init_hessian_coo_lower_triangular(problem* prob);
double problem_objective_forward(problem* prob, const double* x);
void problem_constraint_forward(problem* prob, const double* x);
void problem_gradient(problem* prob);
void problem_jacobian(problem* prob);
void problem_hessian(problem* prob, double obj_w, const double* w);

// Prints the statistics report of the problem on the host's standard console.
void print_problem_statistics(const problem* prob);

}  // extern "C"
