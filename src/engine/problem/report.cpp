// The statistics report a verbose problem prints when it is released.
#include <cstdio>

#include "engine/problem/problem.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/version.h"

namespace {

// B bytes as "%zu B", "%.2f KB" or "%.2f MB".
void format_bytes(uint64_t bytes, char* buf, size_t len) {
    // Bytes up to 1023 print whole; up to 1048575 they print in KB with two decimals (1536 gives
    // "1.50 KB"); anything larger prints in MB (3145728 gives "3.00 MB").
    if (bytes <= 1023)
        std::snprintf(buf, len, "%zu B", (size_t)bytes);
    else if (bytes <= 1048575)
        std::snprintf(buf, len, "%.2f KB", (double)bytes / 1024.0);
    else
        std::snprintf(buf, len, "%.2f MB", (double)bytes / 1048576.0);
}

}  // namespace

extern "C" {

// Only reads the problem's counters and timers and prints them through ketrin_printf, so it can
// run at any point after they were filled.
void print_problem_statistics(const problem* prob) {
    static const char rule[] = "============================================================";
    char peak[64];
    // snprintf truncates to the 64-byte buffer, so the longest MB figure still ends in a
    // terminator.
    format_bytes(prob->peak_bytes, peak, sizeof peak);
    // The total is the sum of the six timers printed above it, each being wall-clock seconds added
    // by ScopedTimer scopes.
    double total = prob->time_sparsity + prob->time_jacobian + prob->time_gradient +
                   prob->time_hessian + prob->time_objective + prob->time_constraints;
    ketrin_printf("\n");
    ketrin_printf("%s\n", rule);
    ketrin_printf("                KetrinCore v%s\n", KETRIN_ENGINE_VERSION);
    ketrin_printf("%s\n", rule);
    ketrin_printf("\nProblem statistics:\n");
    ketrin_printf("  Number of variables:                    %d\n", prob->stat_n_vars);
    ketrin_printf("  Number of constraints:                  %d\n", prob->stat_n_constraints);
    ketrin_printf("  Affine constraints (nnz):               %d\n", prob->nnz_affine);
    ketrin_printf("  Jacobian nonlinear constraints (nnz):   %d\n", prob->nnz_nonlinear);
    ketrin_printf("  Lagrange Hessian (nnz):                 %d\n", prob->nnz_hessian);
    ketrin_printf("  Peak memory:                            %s\n", peak);
    ketrin_printf("\nTiming (seconds):\n");
    // The %8.3f width right-aligns every time in one column with three decimals, so 0.0123 seconds
    // prints as "   0.012".
    ketrin_printf("  Derivative structure (sparsity):     %8.3f\n", prob->time_sparsity);
    ketrin_printf("  Jacobian evaluation:                 %8.3f\n", prob->time_jacobian);
    ketrin_printf("  Gradient evaluation:                 %8.3f\n", prob->time_gradient);
    ketrin_printf("  Hessian evaluation:                  %8.3f\n", prob->time_hessian);
    ketrin_printf("  Objective evaluation:                %8.3f\n", prob->time_objective);
    ketrin_printf("  Constraints evaluation:              %8.3f\n", prob->time_constraints);
    ketrin_printf("  ----------------------------------------------\n");
    ketrin_printf("  Total differentiation time:          %8.3f\n", total);
}

}  // extern "C"
