// Finite-difference checker of a problem's derivatives: the gradient, every
// row of the stacked Jacobian and the Hessian of the Lagrangian (random
// objective weight and multipliers, differenced from the analytic gradient of
// the Lagrangian) against central differences, and the lower-triangle
// coordinate values against the full CSR Hessian.
#pragma once

#include <random>
#include <vector>

#include "engine/problem/problem.h"

struct DerivCheck {
    double step = 1e-6;       // relative central-difference step
    double tolerance = 1e-6;  // relative to the magnitude of the compared values
};

// Builds the problem's structures if needed and checks its derivatives at x.
void check_problem_derivatives(problem* prob, const std::vector<double>& x, std::mt19937& rng,
                               const DerivCheck& opt = DerivCheck());
