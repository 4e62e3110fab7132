# Solver adapters: the arguments each solver wants, as closures over the NLP's
# cache. All solvers minimise; a maximisation NLP already serves -f.

.nlp_env <- function(obj) {
  if (!inherits(obj, "ketrin_nlp")) .kt_abort("`obj` must be an NLP made by nlp()", "argument", call = sys.call(-1L))
  .subset2(obj, "env")
}

.bounds_only <- function(env, solver) {
  if (env$m > 0L) {
    .kt_abort(sprintf("%s handles bounds only; this problem has %d general constraint rows in %d block(s): use as_nloptr()",
                      solver, env$m, length(env$constraints)), "unsupported", call = NULL)
  }
}

.start <- function(obj) {
  env <- .subset2(obj, "env")
  x <- .current_x(env)
  pmin(pmax(x, env$lower), env$upper)
}

# The solver's arguments with the user's `...` in place of the defaults (a
# duplicated name would make do.call() fail). A start given as a solution
# from nlp_solve() becomes its point.
.with_extra <- function(env, args, extra, start) {
  if (length(extra) && (is.null(names(extra)) || any(!nzchar(names(extra))))) {
    .kt_abort("every further argument of the solver must be named", "argument", call = NULL)
  }
  if (inherits(extra[[start]], "ketrin_solution")) extra[[start]] <- .solution_x_for(env, extra[[start]], start)
  args[names(extra)] <- extra
  args
}

#' Arguments for base and contributed solvers
#'
#' Each adapter returns the arguments of one solver as a list, for
#' `do.call()`: `as_nlminb()` for [stats::nlminb()], `as_optim()` for
#' [stats::optim()], `as_optimx()` for `optimx::optimr()`, `as_nloptr()` for
#' `nloptr::nloptr()` (general constraints as `eval_g_ineq`/`eval_g_eq` with
#' dense Jacobians), `as_trustOptim()` for `trustOptim::trust.optim()` with
#' the sparse Hessian. `as_trust()` returns the objective function that
#' `trust::trust()` expects. nlminb, optim, optimx and trust handle bounds
#' only and refuse problems with general constraints.
#'
#' They start from the variables' start values (a solve with [nlp_solve()]
#' does not change them); give another start as the solver's own argument,
#' e.g. `as_nlminb(obj, start = sol)` with a point or a solution from
#' [nlp_solve()].
#'
#' @param obj an NLP made by [nlp()].
#' @param ... further arguments of the solver, added to the list.
#' @return A named list of arguments (a function for `as_trust()`).
#' @examples
#' m <- ketrin_model()
#' x <- variable(m, 2, start = c(-1.2, 1))
#' obj <- nlp(100 * (x[2] - x[1]^2)^2 + (1 - x[1])^2)
#' fit <- do.call(nlminb, as_nlminb(obj))
#' fit$par
#' fit2 <- do.call(optim, as_optim(obj, method = "BFGS"))
#' fit2$par
#'
#' if (requireNamespace("nloptr", quietly = TRUE)) {
#'   g <- nlp(sum(x^2), list(x[1] + x[2] == 1))
#'   r <- do.call(nloptr::nloptr, as_nloptr(g, opts = list(algorithm = "NLOPT_LD_SLSQP",
#'                                                          xtol_rel = 1e-10)))
#'   r$solution
#' }
#' @export
as_nlminb <- function(obj, ...) {
  env <- .nlp_env(obj)
  .bounds_only(env, "nlminb()")
  .with_extra(env, list(start = .start(obj), objective = obj$fn, gradient = obj$gr, hessian = obj$he,
                        lower = env$lower, upper = env$upper), list(...), "start")
}

#' @rdname as_nlminb
#' @export
as_optim <- function(obj, ...) {
  env <- .nlp_env(obj)
  .bounds_only(env, "optim()")
  .with_extra(env, list(par = .start(obj), fn = obj$fn, gr = obj$gr, method = .subset2(obj, "method"),
                        lower = env$lower, upper = env$upper), list(...), "par")
}

#' @rdname as_nlminb
#' @export
as_optimx <- function(obj, ...) {
  env <- .nlp_env(obj)
  .bounds_only(env, "optimx")
  .with_extra(env, list(par = .start(obj), fn = obj$fn, gr = obj$gr, hess = obj$he, lower = env$lower,
                        upper = env$upper), list(...), "par")
}

#' @rdname as_nlminb
#' @export
as_trust <- function(obj) {
  env <- .nlp_env(obj)
  .bounds_only(env, "trust()")
  if (any(is.finite(env$lower)) || any(is.finite(env$upper))) {
    .kt_abort("trust() handles no bounds; this problem has finite variable bounds", "unsupported")
  }
  function(x, ...) {
    .ensure(env, x, 2L)
    if (!is.finite(env$f)) return(list(value = Inf))
    list(value = env$f, gradient = env$g, hessian = .lag_hessian(env, x, 1, double(), "matrix"))
  }
}

#' @rdname as_nlminb
#' @export
as_trustOptim <- function(obj, ...) {
  env <- .nlp_env(obj)
  .bounds_only(env, "trust.optim()")
  if (any(is.finite(env$lower)) || any(is.finite(env$upper))) {
    .kt_abort("trust.optim() handles no bounds; this problem has finite variable bounds", "unsupported")
  }
  .with_extra(env, list(x = unname(.start(obj)), fn = obj$fn, gr = obj$gr,
                        hs = function(x, ...) .lag_hessian(env, x, 1, double(), "dgCMatrix"),
                        method = "Sparse"), list(...), "x")
}

#' @rdname as_nlminb
#' @export
as_nloptr <- function(obj, ...) {
  env <- .nlp_env(obj)
  lo <- env$c_lower
  up <- env$c_upper
  eq <- which(lo == up)
  up_rows <- which(is.finite(up) & lo != up)
  lo_rows <- which(is.finite(lo) & lo != up)
  x0 <- .current_x(env)
  x0p <- pmin(pmax(x0, env$lower), env$upper)
  if (any(x0p != x0)) message("as_nloptr(): start values projected into the variable bounds")
  eval_f <- function(x) {
    .ensure(env, x, 2L)
    list(objective = env$f, gradient = env$g)
  }
  args <- list(x0 = unname(x0p), eval_f = eval_f, lb = unname(env$lower), ub = unname(env$upper))
  if (length(up_rows) + length(lo_rows)) {
    args$eval_g_ineq <- function(x) {
      J <- .jacobian(env, x, "matrix")
      list(constraints = c(env$c[up_rows] - up[up_rows], lo[lo_rows] - env$c[lo_rows]),
           jacobian = rbind(J[up_rows, , drop = FALSE], -J[lo_rows, , drop = FALSE]))
    }
  }
  if (length(eq)) {
    args$eval_g_eq <- function(x) {
      J <- .jacobian(env, x, "matrix")
      list(constraints = env$c[eq] - lo[eq], jacobian = J[eq, , drop = FALSE])
    }
  }
  .with_extra(env, args, list(...), "x0")
}
