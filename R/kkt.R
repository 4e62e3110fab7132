# Checked optimality: the first-order (KKT) conditions of an NLP at a point,
# computed by the layer itself from exact derivatives, so that a solver's
# claim of success is checked against the problem rather than believed.
#
# Everything is in the minimisation form the solvers see (`obj$fn`), with
# Ipopt's sign conventions:
#   dual residual  d = grad f(x) + J(x)' lambda - z_lower + z_upper,
#   z_lower, z_upper >= 0; lambda_i <= 0 when row i sits on its lower bound,
#   >= 0 on its upper bound, free for an equality row.

# Ipopt treats bounds at or beyond 1e19 in magnitude as absent.
.finite_bound <- function(b) is.finite(b) & abs(b) < 1e19

# Whether values v lie on their (present) lower or upper bound b, within
# tol relative to the bound.
.at_lower <- function(v, b, tol) .finite_bound(b) & v - b <= tol * (1 + abs(b))
.at_upper <- function(v, b, tol) .finite_bound(b) & b - v <= tol * (1 + abs(b))

# The name of variable k ("x[3]") and of constraint row i, without making
# the names of all of them.
.par_name_at <- function(env, k) {
  if (!is.null(env$par_names)) return(env$par_names[k])
  lay <- env$layout
  at <- findInterval(k - 1L, lay$offsets)
  b <- env$model$blocks[[lay$blocks[at]]]
  j <- k - lay$offsets[at]
  # as .par_names() names the whole block
  if (b$vec) return(if (b$size == 1L) b$name else sprintf("%s[%d]", b$name, j))
  sprintf("%s[%d,%d]", b$name, (j - 1L) %% b$d1 + 1L, (j - 1L) %/% b$d1 + 1L)
}

# (the solution has named every row already: the names are cached)
.row_name_at <- function(obj, i) .row_names_of(.subset2(obj, "env"))[i]

# The largest absolute entry of each row of a sparse Jacobian given by its
# 1-based row indices and values (0 for an empty row): ||grad g_i||_inf,
# with no loop over rows.
.row_max_abs <- function(rows, values, m) {
  out <- double(m)
  if (!m || !length(values)) return(out)
  v <- abs(values)
  o <- order(v)
  out[rows[o]] <- v[o] # the last write of a row is its largest value
  out
}

# Ipopt's gradient-based problem scaling (its default, nlp_scaling_method =
# "gradient-based"): the objective and each constraint row are multiplied by
# min(1, max_gradient / ||gradient||_inf), at least min_value, the gradients
# taken at the starting point. `options` are Ipopt's options as given.
.ipopt_scaling <- function(obj, start, options) {
  env <- .subset2(obj, "env")
  m <- env$m
  none <- list(objective = 1, rows = rep(1, m))
  method <- options$nlp_scaling_method %||% "gradient-based"
  f_factor <- as.double(options$obj_scaling_factor %||% 1)
  if (identical(method, "none") || is.null(start) || !all(is.finite(start))) {
    none$objective <- f_factor
    return(none)
  }
  max_g <- as.double(options$nlp_scaling_max_gradient %||% 100)
  min_v <- as.double(options$nlp_scaling_min_value %||% 1e-8)
  fac <- function(norm) {
    r <- max_g / norm # Inf for a zero gradient
    r[r > 1] <- 1
    r[r < min_v] <- min_v
    r
  }
  g0 <- obj$gr(start)
  rows <- if (m) fac(.row_max_abs(obj$jacobian_pattern()$i, obj$jacobian(start, "values"), m)) else double()
  list(objective = f_factor * fac(max(abs(g0), 0)), rows = rows)
}

# Least-squares multipliers at x for a solver that returns none: the
# constraint multipliers of the active rows (equality rows and inequality
# rows on a bound) minimise the dual residual over the variables that are
# neither fixed nor on a bound; the bound multipliers then take up the
# residual of the variables on their bounds. Signs are not imposed: a wrong
# sign shows as dual infeasibility. NULL when the system is too large for a
# dense least-squares solve.
.ls_multipliers <- function(obj, x, g, J, active_tol) {
  env <- .subset2(obj, "env")
  n <- length(x)
  m <- env$m
  lo <- env$lower
  up <- env$upper
  cl <- env$c_lower
  cu <- env$c_upper
  fixed <- lo == up
  at_lo <- !fixed & .at_lower(x, lo, active_tol)
  at_up <- !fixed & .at_upper(x, up, active_tol)
  free <- !(fixed | at_lo | at_up)
  lambda <- double(m)
  if (m) {
    c <- obj$con(x)
    row_lo <- .at_lower(c, cl, active_tol)
    row_up <- .at_upper(c, cu, active_tol)
    act <- base::which(cl == cu | row_lo | row_up)
    if (length(act) && any(free)) {
      if (as.double(sum(free)) * length(act) > 2e7) return(NULL)
      A <- t(as.matrix(J[act, free, drop = FALSE]))
      q <- qr(A)
      cf <- qr.coef(q, -g[free])
      cf[is.na(cf)] <- 0 # a redundant row: its share goes to the others
      lambda[act] <- cf
    }
  }
  r <- g + if (m) as.double(Matrix::crossprod(J, lambda)) else 0
  z_lo <- double(n)
  z_up <- double(n)
  z_lo[at_lo] <- r[at_lo]
  z_up[at_up] <- -r[at_up]
  z_lo[fixed] <- base::pmax(r[fixed], 0)
  z_up[fixed] <- base::pmax(-r[fixed], 0)
  list(constraints = lambda, lower = z_lo, upper = z_up)
}

# The multipliers to check: the solver's when it returned all of them
# (finite, of the right lengths), else least-squares estimates.
.kkt_multipliers <- function(obj, x, multipliers, g, J, active_tol) {
  env <- .subset2(obj, "env")
  n <- length(x)
  m <- env$m
  ok <- function(v, len) is.numeric(v) && length(v) == len && all(is.finite(v))
  mu <- multipliers
  if (is.list(mu) && ok(mu$constraints %||% if (m == 0L) double() else NULL, m) &&
      ok(mu$lower, n) && ok(mu$upper, n)) {
    return(list(constraints = as.double(mu$constraints %||% double()), lower = as.double(mu$lower),
                upper = as.double(mu$upper), source = "solver"))
  }
  est <- .ls_multipliers(obj, x, g, J, active_tol)
  if (is.null(est)) {
    return(list(constraints = rep(NA_real_, m), lower = rep(NA_real_, n), upper = rep(NA_real_, n),
                source = "unavailable"))
  }
  c(est, source = "least squares")
}

#' First-order optimality (KKT) residuals at a point
#'
#' `nlp_kkt()` computes, from ketrin's exact derivatives, how far `x` and the
#' multipliers are from satisfying the first-order (Karush-Kuhn-Tucker)
#' conditions of `obj`, measured as Ipopt measures them in its termination
#' test. [nlp_solve()] stores the result as `sol$kkt` after every solve and
#' warns (class `ketrin_warning_kkt`) when the solver reports success at a
#' point that is not a KKT point.
#'
#' In the minimisation form the solvers see (`obj$fn`), the residuals are
#' \describe{
#'   \item{primal}{the largest violation of a constraint row's bounds or of a
#'     variable's bounds;}
#'   \item{dual}{the largest entry of
#'     `grad f + J' lambda - z_lower + z_upper` over the variables that are not
#'     fixed, or the largest multiplier of the wrong sign (`z_lower`, `z_upper`
#'     must be non-negative; a row's multiplier non-positive on its lower
#'     bound, non-negative on its upper bound);}
#'   \item{complementarity}{the largest product of a bound multiplier (or of
#'     an inequality row's multiplier) and the distance to its bound.}
#' }
#' The problem is first scaled as Ipopt scales it by default (objective and
#' rows multiplied by `min(1, 100 / ||gradient||_inf)`, gradients taken at
#' `start`; no scaling when `start` is `NULL`); the dual residual is then
#' divided by `s_d = max(100, (||lambda||_1 + ||z||_1) / (m + n_z)) / 100` and
#' the complementarity by `s_c = max(100, ||z||_1 / n_z) / 100`, where `z`
#' counts the multipliers of finite bounds (of the variables and of the
#' inequality rows) and `n_z` their number. `error` is the largest of the
#' three scaled residuals; the point passes when `error <= tol`. The unscaled
#' residuals are kept in `unscaled`.
#'
#' A solver that returns no multipliers (`multipliers = NULL`) gets them
#' estimated: the multipliers of the active rows (equality rows, and
#' inequality rows within `active_tol` of a bound) by least squares on the
#' dual residual of the variables off their bounds, the bound multipliers
#' from what is left. A wrong sign then shows as dual infeasibility. For
#' problems too large for a dense least-squares solve the multipliers are
#' reported as unavailable and the dual residual and complementarity as `NA`.
#'
#' @param obj an NLP made by [nlp()].
#' @param x the point (defaults to `obj$par`).
#' @param multipliers `NULL`, or a list with `constraints` (one per row),
#'   `lower` and `upper` (one per variable), as in `sol$multipliers`.
#' @param start the solver's starting point, for Ipopt's gradient-based
#'   scaling; `NULL` for none.
#' @param tol the tolerance of the test on the scaled residuals.
#' @param active_tol a row or variable within `active_tol * (1 + |bound|)` of
#'   a bound is on it (for estimated multipliers).
#' @param options Ipopt options that change the scaling
#'   (`nlp_scaling_method`, `nlp_scaling_max_gradient`,
#'   `nlp_scaling_min_value`, `obj_scaling_factor`).
#' @return An object of class `ketrin_kkt`: a list with `primal`, `dual`,
#'   `complementarity` (scaled), `error`, `tol`, `ok` (`error <= tol`),
#'   `unscaled` (the three residuals unscaled), `s_d`, `s_c`, `scaling` (the
#'   objective's factor), `multipliers` (`"solver"`, `"least squares"` or
#'   `"unavailable"`), `worst` (the variable or row where each residual is
#'   largest), `equality_rows` and `free_variables`.
#' @seealso [nlp_solve()], [vcov.ketrin_solution()]
#' @examples
#' m <- ketrin_model()
#' x <- variable(m, 2, start = c(1, 1))
#' obj <- nlp(sum((x - c(2, 3))^2), list(budget = sum(x) == 1))
#' nlp_kkt(obj, c(0, 1))      # the optimum: multipliers estimated
#' k <- nlp_kkt(obj, c(1, 0)) # feasible, not optimal
#' k$ok
#' k$worst
#' k$unscaled
#' # with the solver's multipliers (lambda = 4 at the optimum)
#' nlp_kkt(obj, c(0, 1), multipliers = list(constraints = 4, lower = c(0, 0), upper = c(0, 0)))$error
#' @export
nlp_kkt <- function(obj, x = obj$par, multipliers = NULL, start = NULL, tol = 1e-6, active_tol = 1e-6,
                    options = list()) {
  env <- .nlp_env(obj)
  .check_x(env, x)
  x <- as.double(x)
  if (!is.numeric(tol) || length(tol) != 1L || !(tol > 0)) .kt_abort("`tol` must be a positive number", "argument")
  if (!is.numeric(active_tol) || length(active_tol) != 1L || !(active_tol >= 0)) {
    .kt_abort("`active_tol` must be a non-negative number", "argument")
  }
  if (!is.null(multipliers) && !is.list(multipliers)) {
    .kt_abort("`multipliers` must be NULL or a list with `constraints`, `lower` and `upper`", "argument")
  }
  .kkt_compute(obj, x, multipliers, start, tol, active_tol, options)
}

.kkt_compute <- function(obj, x, multipliers, start, tol, active_tol, options) {
  env <- .subset2(obj, "env")
  n <- length(x)
  m <- env$m
  lo <- env$lower
  up <- env$upper
  cl <- env$c_lower
  cu <- env$c_upper
  fixed <- lo == up
  eq <- cl == cu
  counts <- list(equality_rows = sum(eq), free_variables = sum(!fixed))
  if (!all(is.finite(x))) {
    na <- NA_real_
    return(structure(c(list(primal = na, dual = na, complementarity = na, error = na, tol = tol, ok = NA,
                            unscaled = c(primal = na, dual = na, complementarity = na), s_d = na, s_c = na,
                            scaling = na, multipliers = "unavailable",
                            worst = c(primal = NA_character_, dual = NA_character_,
                                      complementarity = NA_character_)), counts),
                     class = "ketrin_kkt"))
  }
  sc <- .ipopt_scaling(obj, start, options)
  g <- obj$gr(x)
  c <- obj$con(x)
  J <- if (m) obj$jacobian(x, "dgCMatrix") else NULL
  mu <- .kkt_multipliers(obj, x, multipliers, g, J, active_tol)
  lam <- mu$constraints
  zl <- mu$lower
  zu <- mu$upper
  # names of single entries only: a million names cost a second
  vname <- function(k) .par_name_at(env, (k - 1L) %% n + 1L)
  rname <- function(i) .row_name_at(obj, (i - 1L) %% m + 1L)
  has_lo <- .finite_bound(lo) & !fixed
  has_up <- .finite_bound(up) & !fixed
  row_lo <- .finite_bound(cl) & !eq
  row_up <- .finite_bound(cu) & !eq
  # primal: rows scaled as Ipopt scales them, variable bounds as they are.
  # Ipopt relaxes inequality rows by bound_relax_factor * max(1, |bound|) and
  # may stop that far outside them (it moves only the variables back into
  # their bounds): that much is not a violation.
  brf <- as.double(options$bound_relax_factor %||% 1e-8)
  relax <- function(b) if (m) ifelse(eq | !is.finite(b), 0, brf * base::pmax(1, abs(b))) else double()
  row_viol <- if (m) base::pmax(cl - relax(cl) - c, c - cu - relax(cu), 0) else double()
  var_viol <- base::pmax(lo - x, x - up, 0)
  primal_u <- max(row_viol, var_viol, 0)
  primal_s <- max(sc$rows * row_viol, var_viol, 0)
  worst_primal <- if (primal_u == 0) NA_character_
                  else if (max(row_viol, 0) >= max(var_viol)) rname(which.max(row_viol))
                  else vname(which.max(var_viol))
  # dual: the residual off the fixed variables, and multipliers of the wrong sign
  d <- g + (if (m) as.double(Matrix::crossprod(J, lam)) else 0) - zl + zu
  d[fixed] <- 0
  wrong_var <- base::pmax(-zl, -zu, 0)
  no_lo <- !.finite_bound(lo)
  no_up <- !.finite_bound(up)
  wrong_var[no_lo] <- base::pmax(wrong_var[no_lo], abs(zl[no_lo]))
  wrong_var[no_up] <- base::pmax(wrong_var[no_up], abs(zu[no_up]))
  wrong_var[fixed] <- 0
  # a row's multiplier may not point away from a side the row does not have
  wrong_row <- double(m)
  if (m) {
    k <- !eq & !row_lo
    wrong_row[k] <- base::pmax(-lam[k], 0)
    k <- !eq & !row_up
    wrong_row[k] <- wrong_row[k] + base::pmax(lam[k], 0)
  }
  dual_u <- max(abs(d), wrong_var, wrong_row, 0)
  worst_dual <- if (is.na(dual_u) || dual_u == 0) NA_character_
                else if (max(abs(d), wrong_var) >= max(wrong_row, 0)) vname(which.max(base::pmax(abs(d), wrong_var)))
                else rname(which.max(wrong_row))
  # complementarity: bound multipliers and the inequality rows' multipliers
  # (Ipopt's slack multipliers: -lambda on a lower bound, lambda on an upper)
  v_lo <- base::pmax(-lam, 0) * row_lo
  v_up <- base::pmax(lam, 0) * row_up
  product <- function(mult, gap, on) {
    out <- double(length(on))
    out[on] <- abs(mult[on] * gap[on])
    out
  }
  cv <- c(product(zl, x - lo, has_lo), product(zu, up - x, has_up))
  # a row's gap to its bound or to its relaxed bound, whichever is smaller:
  # Ipopt stops with the rows complementary to their relaxed bounds
  gap <- function(a, b) base::pmin(abs(a), abs(b))
  cr <- if (m) c(product(v_lo, gap(c - cl, c - cl + relax(cl)), row_lo),
                 product(v_up, gap(cu - c, cu + relax(cu) - c), row_up)) else double()
  compl_u <- max(cv, cr, 0)
  worst_compl <- if (is.na(compl_u) || compl_u == 0) NA_character_
                 else if (max(cv) >= max(cr, 0)) vname(which.max(cv))
                 else rname(which.max(cr))
  # Ipopt's scaled problem: f~ = s_f f, g~_i = s_i g_i, so lambda~_i =
  # s_f lambda_i / s_i, z~ = s_f z; its dual residual is s_f d and its
  # complementarity products s_f times the unscaled ones.
  sf <- sc$objective
  lam_s <- if (m) sf * lam / sc$rows else double()
  v_s <- if (m) sf * (v_lo + v_up) / sc$rows else double()
  z_sum <- sf * (sum(abs(zl[has_lo])) + sum(abs(zu[has_up]))) + sum(abs(v_s))
  n_z <- sum(has_lo) + sum(has_up) + sum(row_lo) + sum(row_up)
  s_max <- 100
  s_d <- if (m + n_z > 0) max(s_max, (sum(abs(lam_s)) + z_sum) / (m + n_z)) / s_max else 1
  s_c <- if (n_z > 0) max(s_max, z_sum / n_z) / s_max else 1
  if (is.na(s_d)) s_d <- NA_real_
  dual_s <- sf * dual_u / s_d
  compl_s <- sf * compl_u / s_c
  err <- max(primal_s, dual_s, compl_s)
  structure(c(list(primal = primal_s, dual = dual_s, complementarity = compl_s, error = err, tol = tol,
                   ok = if (is.na(err)) NA else err <= tol,
                   unscaled = c(primal = primal_u, dual = dual_u, complementarity = compl_u),
                   s_d = s_d, s_c = s_c, scaling = sf, multipliers = mu$source,
                   worst = c(primal = worst_primal, dual = worst_dual, complementarity = worst_compl)),
              counts), class = "ketrin_kkt")
}

#' @export
print.ketrin_kkt <- function(x, digits = 3L, ...) {
  verdict <- if (is.na(x$ok)) "not checked" else if (x$ok) "a KKT point" else "NOT a KKT point"
  cat(sprintf("KKT residuals (Ipopt's scaling; multipliers: %s): %s at tol %s\n", x$multipliers, verdict,
              format(x$tol, digits = digits)))
  for (k in c("primal", "dual", "complementarity")) {
    w <- x$worst[[k]]
    cat(sprintf("  %-16s %-10s (unscaled %s)%s\n", k, format(x[[k]], digits = digits),
                format(x$unscaled[[k]], digits = digits), if (is.na(w)) "" else paste0(", worst at ", w)))
  }
  cat(sprintf("  %d equality rows, %d free variables\n", x$equality_rows, x$free_variables))
  if (!is.null(x$note)) cat("  not computed: ", x$note, "\n", sep = "")
  invisible(x)
}

# The tolerance of the check after an Ipopt solve: 100 times the tolerance
# Ipopt stopped at (`tol`, or `acceptable_tol` for an acceptable solve),
# and never below 1e-6 (Ipopt moves its final point back into the
# original bounds after its last test, which changes the residuals by about
# its bound relaxation, 1e-8 relative).
.ipopt_kkt_tol <- function(options, status) {
  tol <- if (identical(status, "Solved_To_Acceptable_Level")) options$acceptable_tol %||% 1e-6 else options$tol %||% 1e-8
  max(100 * as.double(tol), 1e-6)
}

.kkt_warning <- function(msg, class) {
  warning(structure(class = c(paste0("ketrin_warning_", class), "ketrin_warning", "warning", "condition"),
                    list(message = msg, call = NULL)))
}

# What nlp_solve() adds to a solution: the KKT check (sol$kkt) and the
# problem it solved (for vcov() and nlp_sdreport()), with warnings when the
# equality rows leave no freedom and when a claimed success is no KKT point.
# `options` are the solver options given; `tol` overrides the check's
# tolerance. Solutions of the R optimisers (`sol$solver` not Ipopt; their
# multipliers, when they have none, estimated) are checked unscaled against
# 1e-4 * max(1, |f|): they stop on relative changes of the objective (optim's
# reltol 1e-8, nlminb's rel.tol 1e-10), which leave gradients of about
# sqrt(reltol) relative to it (BFGS on a logistic regression: 4e-4 at f = 120).
.after_solve <- function(obj, sol, start = NULL, options = list(), tol = NULL) {
  env <- .subset2(obj, "env")
  # the solver drove the engine itself: forget what the layer cached
  .reset_cache(env)
  attr(sol, "nlp") <- obj
  is_ipopt <- startsWith(sol$solver %||% "Ipopt", "Ipopt")
  tol <- tol %||% if (is_ipopt) .ipopt_kkt_tol(options, sol$status)
                  else 1e-4 * max(1, abs(if (is.numeric(sol$objective)) sol$objective[1L] else 0), na.rm = TRUE)
  if (!is_ipopt) options <- list(nlp_scaling_method = "none", bound_relax_factor = 0)
  kkt <- tryCatch(.kkt_compute(obj, as.double(sol$x), sol$multipliers, start, tol, 1e-6, options),
                  ketrin_error = function(e) {
                    k <- .kkt_compute(obj, rep(NA_real_, length(sol$x)), NULL, NULL, tol, 1e-6, options)
                    k$note <- conditionMessage(e)
                    k
                  })
  sol$kkt <- kkt
  if (kkt$equality_rows > 0L && kkt$equality_rows >= kkt$free_variables) {
    .kkt_warning(sprintf(paste0("the problem has %d equality rows for %d free variables: the equality constraints ",
                                "alone determine the point (or some are redundant), so the objective may play no ",
                                "part in the solution"), kkt$equality_rows, kkt$free_variables),
                 "degrees_of_freedom")
  }
  if (isTRUE(sol$converged) && isFALSE(kkt$ok)) {
    bad <- c("primal", "dual", "complementarity")
    bad <- bad[vapply(bad, function(k) isTRUE(kkt[[k]] > kkt$tol), TRUE)]
    what <- vapply(bad, function(k) {
      w <- kkt$worst[[k]]
      sprintf("%s %s%s", if (k == "complementarity") k else paste(k, "infeasibility"),
              format(kkt[[k]], digits = 3L), if (is.na(w)) "" else sprintf(" (worst at %s)", w))
    }, "")
    .kkt_warning(sprintf("the solver reports %s, but the point is not a KKT point: %s > %s; see `sol$kkt`",
                         sol$status, paste(what, collapse = ", "), format(kkt$tol, digits = 3L)), "kkt")
  }
  sol
}
