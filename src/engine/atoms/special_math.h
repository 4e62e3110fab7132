// The special functions the engine takes from Boost.Math, under one error
// policy: a domain error gives NaN, a pole or an overflow ±Inf (or NaN where
// Boost reports a pole without a sign), an underflow 0, as R's own functions
// do. Boost throws C++ exceptions under its default policy; no call here
// can throw: arguments Boost would still refuse (NaN, ±Inf, or beyond the
// range of its integer truncations) are answered before the call, and any
// exception left is caught and becomes NaN.
#pragma once

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/digamma.hpp>
#include <boost/math/special_functions/polygamma.hpp>
#include <boost/math/special_functions/trigamma.hpp>
#include <boost/math/tools/fraction.hpp>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace ketrin_special {

namespace policies = boost::math::policies;

// Every error of Boost.Math returns a value instead of throwing.
using error_policy = policies::policy<
    policies::domain_error<policies::ignore_error>, policies::pole_error<policies::ignore_error>,
    policies::overflow_error<policies::ignore_error>, policies::underflow_error<policies::ignore_error>,
    policies::denorm_error<policies::ignore_error>, policies::evaluation_error<policies::ignore_error>,
    policies::rounding_error<policies::ignore_error>,
    policies::indeterminate_result_error<policies::ignore_error>>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Below -2^53 every double is an integer, a pole of the polygamma functions;
// Boost's reflection truncates such arguments to integers and refuses them.
constexpr double kAllIntegers = -9007199254740992.0;

// Calls f(), NaN if it throws anyway.
template <typename F>
inline double guarded(F f) noexcept {
    try {
        return f();
    } catch (...) {
        return kNaN;
    }
}

// ψ(x), the digamma function: NaN at the poles 0, -1, -2, ... and at -Inf.
inline double digamma(double x) noexcept {
    if (std::isnan(x) || x <= kAllIntegers) return kNaN;
    if (x == INFINITY) return INFINITY;
    return guarded([x] { return boost::math::digamma(x, error_policy()); });
}

// ψ^(n)(x), n >= 1: 0 at +Inf, NaN at -Inf and where Boost reports a pole.
inline double polygamma(int n, double x) noexcept {
    if (std::isnan(x) || x <= kAllIntegers) return kNaN;
    if (x == INFINITY) return 0.0;
    if (n == 1) return guarded([x] { return boost::math::trigamma(x, error_policy()); });
    return guarded([n, x] { return boost::math::polygamma(n, x, error_policy()); });
}

// B(a, b) for a, b > 0 (the caller handles the rest of the plane).
inline double beta(double a, double b) noexcept {
    return guarded([a, b] { return boost::math::beta(a, b, error_policy()); });
}

// For t >= 1: K(t) = 1 / (t + 2 / (t + 3 / (t + ...))), the tail of Laplace's
// continued fraction of the normal Mills ratio, Φ(-t) / φ(t) = 1 / (t + K(t)),
// evaluated by Boost's modified Lentz algorithm. It converges in at most a
// few dozen terms for t >= 5 and in one or two for large t.
inline double mills_tail(double t) noexcept {
    struct terms {
        typedef std::pair<double, double> result_type;
        double t;
        int k;
        result_type operator()() noexcept { return {(double)k++, t}; }
    };
    return guarded([t] {
        terms g{t, 1};
        std::uintmax_t max_terms = 1000;
        return 1.0 / boost::math::tools::continued_fraction_b(g, DBL_EPSILON, max_terms);
    });
}

}  // namespace ketrin_special
