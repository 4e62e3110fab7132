// Inverse trigonometric and hyperbolic functions, accurate log1p and expm1,
// the logistic and normal distribution functions, and the gamma family: the
// elementwise framework's atoms (value, f' and w·f'' per entry, see
// elementwise.h), plus two atoms of two children on the local-Jacobian
// framework (local.h): atan2(y, x) and log B(a, b).
//
// Values follow R's functions of the same name, including their answers
// outside the domain (NaN) and at poles (±Inf); the special functions come
// from Boost.Math (special_math.h).
#pragma once

#include "engine/expr/expr.h"

extern "C" {

// Each returns null when its node record cannot be allocated.
expr* new_atan(expr* child);
expr* new_asin(expr* child);
expr* new_acos(expr* child);
expr* new_acosh(expr* child);
// log(1 + x) and e^x - 1, accurate near 0
expr* new_log1p(expr* child);
expr* new_expm1(expr* child);
// the logistic sigmoid 1 / (1 + e^-x) (R's plogis) and its inverse, the
// logit log(p / (1 - p)) (R's qlogis)
expr* new_plogis(expr* child);
expr* new_qlogis(expr* child);
// the standard normal distribution function Φ, accurate in both tails, its
// logarithm log Φ (finite down to x of about -1e154) and the density φ
expr* new_pnorm(expr* child);
expr* new_log_pnorm(expr* child);
expr* new_dnorm(expr* child);
// log|Γ(x)|, Γ(x), ψ(x) and ψ'(x)
expr* new_lgamma(expr* child);
expr* new_gamma(expr* child);
expr* new_digamma(expr* child);
expr* new_trigamma(expr* child);

// atan2(y, x), the angle of the point (x, y) in (-π, π], entry by entry; y
// and x have the same shape and are built over the same variables.
expr* new_atan2(expr* y, expr* x);
// log B(a, b) = log Γ(a) + log Γ(b) - log Γ(a + b), entry by entry; a and b
// as for atan2.
expr* new_lbeta(expr* a, expr* b);

}  // extern "C"
