// Chained Rosenbrock as a TMB objective template, for bench/bench_peers.R:
//   f(x) = sum_{i<n-1} 100 (x[i+1] - x[i]^2)^2 + (1 - x[i])^2
// The bench compiles it with TMB::compile into its build directory.
#include <TMB.hpp>

template <class Type>
Type objective_function<Type>::operator()() {
    PARAMETER_VECTOR(x);
    int n = x.size();
    Type f = 0;
    for (int i = 0; i < n - 1; ++i) {
        Type a = x[i + 1] - x[i] * x[i];
        Type b = Type(1) - x[i];
        f += Type(100) * a * a + b * b;
    }
    return f;
}
