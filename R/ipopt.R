# Solving with Ipopt: the whole solve runs in C++ (src/ipopt/), Ipopt's
# callbacks calling the problem driver directly; R is only called once per
# iteration, and only when a `callback` is given.

#' Solve a nonlinear program with Ipopt
#'
#' Solves `obj` (from [nlp()]) with the interior-point solver Ipopt, using
#' ketrin's exact sparse gradient, constraint Jacobian and Hessian of the
#' Lagrangian. The whole solve runs in compiled code: no R function is called
#' per evaluation. Ipopt's iteration log is printed on the R console (set
#' `print_level = 0` to silence it); Ctrl-C stops the solve at the end of the
#' current iteration and returns the last iterate with status
#' `"User_Requested_Stop"`.
#'
#' Parameters changed between solves (`value(a) <- v`) reuse the compiled
#' problem and its sparsity structures. Pass the previous solution as `warm`
#' to start from its point and multipliers (Ipopt's
#' `warm_start_init_point`), which usually takes fewer iterations after a small
#' change. The point returned is written back to the model, so [value()] of a
#' variable reports it.
#'
#' @param obj a `ketrin_nlp` object.
#' @param solver the solver; `"ipopt"` (the default and, for now, the only one).
#' @param start the starting point (defaults to the variables' current values).
#' @param options a named list of Ipopt options, e.g. `list(tol = 1e-10,
#'   max_iter = 200L, print_level = 0L, linear_solver = "mumps")`. Any Ipopt
#'   option can be given by name; unknown names and invalid values are errors.
#'   String options accept `TRUE` / `FALSE` for `"yes"` / `"no"`.
#' @param warm `NULL`, or a previous `ketrin_solution` (or a list with `x` and
#'   `multipliers`) to warm-start from. `start` then defaults to its `x`.
#' @param callback `NULL`, or a function called once per iteration with a
#'   named numeric vector (`iter`, `objective`, `inf_pr`, `inf_du`, `mu`, ...);
#'   returning `FALSE` stops the solve with status `"User_Requested_Stop"`.
#' @param ... further Ipopt options by name, added to `options`.
#' @return A `ketrin_solution`: a list with `x`, `objective` (in the sense of
#'   the problem), `constraints` (the constraint values), `multipliers`
#'   (`constraints`, `lower` and `upper`: Ipopt's multipliers of the
#'   minimisation form, bound multipliers non-negative), `status` (Ipopt's
#'   status name, e.g. `"Solve_Succeeded"`), `converged`, `message`,
#'   `iterations`, `history` (a data frame with one row per iteration:
#'   objective, primal and dual infeasibility, barrier parameter `mu`, step
#'   sizes...), `time` (seconds: `total`, `ipopt`, `ketrin` evaluations and
#'   `structure` building) and `evaluations` (callback counts).
#'   `kkt` holds ketrin's own check of the first-order conditions at `x`
#'   (see [nlp_kkt()]; a warning says when a claimed success fails it), and
#'   [vcov()][vcov.ketrin_solution] and [nlp_sdreport()] give inference at `x`.
#' @seealso [ipopt_solve()] for a raw problem handle.
#' @examples
#' if (ipopt_available()) {
#'   m <- ketrin_model()
#'   x <- variable(m, 10, start = -1)
#'   obj <- nlp(sum(100 * (x[2:10] - x[1:9]^2)^2 + (1 - x[1:9])^2))
#'   sol <- nlp_solve(obj, print_level = 0L)
#'   sol
#' }
#' @export
nlp_solve <- function(obj, solver = "ipopt", start = obj$par, options = list(), warm = NULL,
                      callback = NULL, ...) {
  solver <- .solver_name(solver)
  if (!inherits(obj, "ketrin_nlp")) {
    stop("`obj` must be a ketrin_nlp object (from nlp()); use ipopt_solve() for a problem handle",
         call. = FALSE)
  }
  if (missing(start) && !is.null(warm)) start <- .warm_parts(warm)$x
  eng <- nlp_engine(obj)
  if (!identical(c(options, list(...))$hessian_approximation, "limited-memory")) {
    .warn_dense_cumulative(.subset2(obj, "env"), "hessian")
  }
  sol <- .ipopt_run(eng$problem, start, eng$lower, eng$upper, eng$constraint_lower,
                    eng$constraint_upper, c(options, list(...)), warm, callback, eng$sense)
  if (all(is.finite(sol$x))) nlp_store_solution(obj, sol$x)
  # KKT check (sol$kkt) and its warnings; the solution keeps its problem for vcov() (R/kkt.R)
  sol <- .after_solve(obj, sol, start, c(options, list(...)))
  sol
}

#' Solve a problem handle with Ipopt
#'
#' The lower-level form of [nlp_solve()]: solves
#' `min f(x)` subject to `constraint_lower <= g(x) <= constraint_upper` and
#' `lower <= x <= upper`, where `f` and `g` are the objective and the stacked
#' constraints of a problem made by [kt_problem()]. Infinite bounds mean none.
#'
#' @param problem a problem handle from [kt_problem()].
#' @param start the starting point (one value per variable).
#' @param lower,upper variable bounds, recycled to the length of `start`.
#' @param constraint_lower,constraint_upper constraint bounds, recycled to the
#'   number of scalar constraints.
#' @param options,warm,callback,... as in [nlp_solve()].
#' @param sense `"minimize"`, or `"maximize"` when the problem's objective is
#'   the negated objective of a maximisation: the reported objective and
#'   history are then negated back.
#' @return A `ketrin_solution` (see [nlp_solve()]).
#' @export
ipopt_solve <- function(problem, start, lower = -Inf, upper = Inf, constraint_lower = -Inf,
                        constraint_upper = Inf, options = list(), warm = NULL, callback = NULL,
                        sense = c("minimize", "maximize"), ...) {
  sense <- match.arg(sense)
  if (missing(start)) {
    if (is.null(warm)) stop("`start` is missing, with no `warm` solution to take it from", call. = FALSE)
    start <- .warm_parts(warm)$x
  }
  if (!is.numeric(start)) stop("`start` must be a numeric vector", call. = FALSE)
  n <- length(start)
  # The number of scalar constraints, from one forward at the start.
  m <- tryCatch(length(kt_constraint_forward(problem, as.double(start))), error = function(e) {
    stop(sprintf("`start` does not fit `problem`: %s", conditionMessage(e)), call. = FALSE)
  })
  .ipopt_run(problem, start, .recycle(lower, n, "lower"), .recycle(upper, n, "upper"),
             .recycle(constraint_lower, m, "constraint_lower"),
             .recycle(constraint_upper, m, "constraint_upper"),
             c(options, list(...)), warm, callback, sense)
}

#' Whether ketrin was built with Ipopt
#'
#' @return `TRUE` when the package was built against Ipopt (found by
#'   `pkg-config ipopt` when it was installed), `FALSE` otherwise.
#' @export
ipopt_available <- function() nzchar(kt_ipopt_version())

.solver_name <- function(solver) {
  if (!is.character(solver) || length(solver) != 1L || is.na(solver)) {
    stop("`solver` must be a single string", call. = FALSE)
  }
  if (solver != "ipopt") stop(sprintf("unknown `solver` \"%s\"; available: \"ipopt\"", solver), call. = FALSE)
  if (!ipopt_available()) {
    stop("ketrin was built without Ipopt: install it (Debian/Ubuntu: apt-get install ",
         "coinor-libipopt-dev) and reinstall ketrin", call. = FALSE)
  }
  solver
}

.recycle <- function(v, n, what) {
  if (!is.numeric(v)) stop(sprintf("`%s` must be numeric", what), call. = FALSE)
  if (length(v) == n) return(as.double(v))
  if (length(v) == 1L) return(rep(as.double(v), n))
  stop(sprintf("`%s` has length %d, expected 1 or %d", what, length(v), n), call. = FALSE)
}

# x and the multipliers of a previous solution (or of a list shaped like one).
.warm_parts <- function(warm) {
  if (!is.list(warm)) stop("`warm` must be NULL or a previous solution", call. = FALSE)
  mult <- warm$multipliers
  if (!is.null(mult) && !is.list(mult)) stop("`warm$multipliers` must be a list", call. = FALSE)
  list(x = warm$x, z_lower = mult$lower, z_upper = mult$upper, lambda = mult$constraints)
}

.ipopt_run <- function(problem, start, lower, upper, cl, cu, options, warm, callback, sense) {
  if (!ipopt_available()) .solver_name("ipopt")
  if (!is.list(options)) stop("`options` must be a named list", call. = FALSE)
  if (length(options) && (is.null(names(options)) || any(!nzchar(names(options))))) {
    stop("every Ipopt option must be named", call. = FALSE)
  }
  w <- NULL
  if (!is.null(warm)) {
    p <- .warm_parts(warm)
    w <- Filter(function(v) !is.null(v) && all(is.finite(v)), p[c("z_lower", "z_upper", "lambda")])
    # A warm start gains from starting with a small barrier parameter and
    # keeping the given point and multipliers close to where they are;
    # `options` override these.
    if (length(w)) {
      defaults <- list(warm_start_init_point = "yes", mu_init = 1e-6,
                       warm_start_bound_push = 1e-6, warm_start_mult_bound_push = 1e-6)
      options <- c(options, defaults[setdiff(names(defaults), names(options))])
    }
  }
  for (b in list(c("lower", "upper"), c("constraint_lower", "constraint_upper"))) {
    lo <- if (b[1] == "lower") lower else cl
    up <- if (b[1] == "lower") upper else cu
    bad <- which(lo > up)
    if (length(bad)) {
      stop(sprintf("`%s` exceeds `%s` at entry %d (%g > %g)", b[1], b[2], bad[1], lo[bad[1]], up[bad[1]]),
           call. = FALSE)
    }
  }
  sign <- if (identical(sense, "maximize")) -1 else 1
  # The user's function sees the history row in the problem's sense; an error
  # in it stops the solve and is raised once Ipopt has returned.
  # Ctrl-C while it runs stops the solve as between iterations.
  failed <- NULL
  interrupted <- FALSE
  hook <- NULL
  if (!is.null(callback)) {
    if (!is.function(callback)) stop("`callback` must be NULL or a function", call. = FALSE)
    hook <- function(row) {
      row[["objective"]] <- sign * row[["objective"]]
      tryCatch(!isFALSE(callback(row)), error = function(e) {
        failed <<- e
        FALSE
      }, interrupt = function(e) {
        interrupted <<- TRUE
        FALSE
      })
    }
  }
  r <- kt_ipopt_solve(problem, as.double(start), as.double(lower), as.double(upper),
                      as.double(cl), as.double(cu), options, w, hook)
  if (!is.null(failed)) {
    stop(sprintf("`callback` failed at an Ipopt iteration: %s", conditionMessage(failed)), call. = FALSE)
  }
  if (interrupted) r$message <- "interrupted by the user: the result holds the last iterate"
  h <- as.data.frame(r$history)
  h$objective <- sign * h$objective
  h$mode <- factor(c("regular", "restoration")[h$mode + 1L], levels = c("regular", "restoration"))
  structure(list(
    x = r$x,
    objective = sign * r$objective,
    constraints = r$constraints,
    multipliers = r$multipliers,
    status = r$status,
    converged = r$status %in% c("Solve_Succeeded", "Solved_To_Acceptable_Level"),
    message = r$message,
    iterations = r$iterations,
    history = h,
    time = r$time,
    evaluations = r$evaluations,
    sense = sense,
    solver = paste("Ipopt", kt_ipopt_version())
  ), class = "ketrin_solution")
}

#' @export
print.ketrin_solution <- function(x, digits = getOption("digits"), ...) {
  cat(sprintf("ketrin solution (%s): %s\n", x$solver, x$status))
  if (nzchar(x$message)) cat("  ", x$message, "\n", sep = "")
  cat(sprintf("  objective    %s (%s)\n", format(x$objective, digits = digits), x$sense))
  cat(sprintf("  iterations   %d\n", x$iterations))
  t <- x$time
  share <- if (t[["total"]] > 0) 100 * t[["ketrin"]] / t[["total"]] else 0
  cat(sprintf("  time         %.3g s: Ipopt %.3g s, ketrin evaluations %.3g s (%.1f%%), structure %.3g s\n",
              t[["total"]], t[["ipopt"]], t[["ketrin"]], share, t[["structure"]]))
  n <- length(x$x)
  shown <- format(x$x[seq_len(min(n, 6L))], digits = digits)
  cat(sprintf("  x            [%d] %s%s\n", n, paste(shown, collapse = " "), if (n > 6L) " ..." else ""))
  if (length(x$constraints)) cat(sprintf("  constraints  %d values\n", length(x$constraints)))
  invisible(x)
}

#' @export
plot.ketrin_solution <- function(x, y, ...) {
  h <- x$history
  if (!nrow(h)) stop("the solution has no iteration history to plot", call. = FALSE)
  series <- cbind(inf_pr = h$inf_pr, inf_du = h$inf_du, mu = h$mu)
  series[!is.finite(series) | series <= 0] <- NA
  if (all(is.na(series))) stop("the iteration history has no positive values to plot on a log scale", call. = FALSE)
  graphics::matplot(h$iter, series, type = "o", log = "y", pch = 1:3, lty = 1, col = 1:3,
                    xlab = "iteration", ylab = "value (log scale)",
                    main = sprintf("Ipopt convergence: %s", x$status), ...)
  graphics::legend("topright", legend = c("primal infeasibility", "dual infeasibility", "barrier mu"),
                   pch = 1:3, lty = 1, col = 1:3, bty = "n")
  invisible(x)
}
